// lmm::kernel::LogProduct: the sum of the logs of many positive factors without one log per
// factor.
//
// A running product, renormalised by exact powers of two so that it never overflows or
// underflows; a factor outside [2^-900, 2^900] adds its own log. The profiled deviance's
// log-determinants are sums of thousands of such logs (one per pivot or per group) per
// evaluation.
// Inputs: positive finite factors (the caller tests them). Memory: none beyond the object.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>

namespace veltra::lmm::kernel {

class LogProduct {
 public:
  // Adds the logs of the d diagonal entries of the d x d array f.
  void mul_diag(const double* f, std::size_t d) {
    double prod = 1.0;
    for (std::size_t i = 0; i < d; ++i) prod *= f[i * d + i];
    if (!(prod > 0x1p-900 && prod < 0x1p900)) {
      // An extreme block: its logs are summed one by one, so nothing over- or underflows.
      for (std::size_t i = 0; i < d; ++i) log_extra_ += std::log(f[i * d + i]);
      return;
    }
    mant_ *= prod;
    if (!(mant_ > 0x1p-100 && mant_ < 0x1p100)) {
      int e = 0;
      mant_ = std::frexp(mant_, &e);
      exp_ += e;
    }
  }
  // Adds log(v).
  void mul(double v) { mul_diag(&v, 1); }
  double log() const {
    return std::log(mant_) + static_cast<double>(exp_) * std::numbers::ln2 + log_extra_;
  }

 private:
  double mant_ = 1.0;
  long exp_ = 0;
  double log_extra_ = 0.0;
};

}  // namespace veltra::lmm::kernel
