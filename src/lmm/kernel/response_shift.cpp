#include "lmm/kernel/response_shift.h"

#include <algorithm>
#include <cmath>

#include "fault.h"

namespace veltra::lmm::kernel {

ResponseShift ResponseShift::for_dims(std::size_t p) {
  ResponseShift s;
  s.coef.assign(p, 0.0);
  return s;
}

void ResponseShift::clear() {
  ones_column.reset();
  centre = 0.0;
  rounding_ss = 0.0;
  std::fill(coef.begin(), coef.end(), 0.0);
  has_coef = false;
}

namespace {

constexpr double kEps = 0x1p-52;

struct Summary {
  double nearest = 0.0;      // a value of y near its weighted mean; NaN when the mean overflows
  double rounding_ss = 0.0;  // sum w (eps y)^2
};

// Rows searched for the value nearest the mean: any value centres exactly, and one from a
// sample spread over all rows (sorted data included) lies close enough to the mean to keep the
// centred values small, at a cost independent of n.
constexpr std::size_t kNearestSample = 1024;

// weight_of(i): the weight of row i. Among equally near values the first is taken; without
// `nearest` only rounding_ss is formed.
template <class WeightOf>
Summary summarise(std::span<const double> y, WeightOf weight_of, bool nearest) {
  Summary out;
  if (y.empty()) return out;
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double w = weight_of(i);
    sum += w * y[i];
    total += w;
    const double r = kEps * y[i];
    out.rounding_ss += w * r * r;
  }
  const double mean = sum / total;
  out.nearest = mean;
  if (!nearest || !std::isfinite(mean)) return out;
  double best_gap = std::abs(y[0] - mean);
  out.nearest = y[0];
  const std::size_t stride = std::max<std::size_t>(1, y.size() / kNearestSample);
  for (std::size_t i = stride; i < y.size(); i += stride) {
    const double gap = std::abs(y[i] - mean);
    if (gap < best_gap) {
      best_gap = gap;
      out.nearest = y[i];
    }
  }
  return out;
}

// Takes the summary into the shift (cleared before).
void take(ResponseShift& shift, const Summary& s, std::optional<std::size_t> ones) {
  shift.rounding_ss = s.rounding_ss;
  if (!ones) return;
  if (*ones >= shift.coef.size()) throw Fault("ResponseShift: column of ones beyond the design");
  // A mean that overflows leaves the response as it is: any shift is exact, none is required.
  if (!std::isfinite(s.nearest)) return;
  shift.ones_column = ones;
  shift.centre = s.nearest;
}

}  // namespace

void ResponseShift::centre_on(std::span<const double> y,
                              std::optional<std::span<const double>> weights,
                              std::optional<std::size_t> ones) {
  clear();
  Summary s;
  if (weights) {
    if (weights->size() < y.size()) throw Fault("ResponseShift: weights shorter than y");
    s = summarise(y, [&](std::size_t i) { return (*weights)[i]; }, ones.has_value());
  } else {
    s = summarise(y, [](std::size_t) { return 1.0; }, ones.has_value());
  }
  if (!y.empty()) take(*this, s, ones);
}

void ResponseShift::centre_on_roots(std::span<const double> y,
                                    std::optional<std::span<const double>> roots,
                                    std::optional<std::size_t> ones) {
  clear();
  Summary s;
  if (roots) {
    if (roots->size() < y.size()) throw Fault("ResponseShift: row factors shorter than y");
    s = summarise(y, [&](std::size_t i) { return (*roots)[i] * (*roots)[i]; }, ones.has_value());
  } else {
    s = summarise(y, [](std::size_t) { return 1.0; }, ones.has_value());
  }
  if (!y.empty()) take(*this, s, ones);
}

double ResponseShift::rounding_floor(double yy, double factor) const {
  const double m = static_cast<double>(coef.size() + 1);
  return factor * std::max(kEps * yy, m * rounding_ss);
}

void ResponseShift::add_to(std::span<double> beta) const {
  if (beta.size() < coef.size()) throw Fault("ResponseShift: beta shorter than p");
  if (has_coef) {
    for (std::size_t j = 0; j < coef.size(); ++j) beta[j] += coef[j];
  }
  if (ones_column) beta[*ones_column] += centre;
}

}  // namespace veltra::lmm::kernel
