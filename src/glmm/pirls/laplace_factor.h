// glmm::pirls::LaplaceFactor and the blocked layout's view, glmm::pirls::blocked::BlockedFactor.
//
// A PIRLS loop sees the penalized system I + Lambda'Z'WZ Lambda only through four operations of
// a factor view:
//   eta_from_mode(u, eta_fixed, eta, r, n) -> S   eta = eta_fixed + Z Lambda u, S = sum eta_i r_i
//   scatter(w, mu, eta, y, pw, n, step)           data part Lambda'Z'WZ Lambda (no identity) and
//                                                 right-hand side Lambda'Z'(pw s), s the scores
//   factor_logdet() -> optional half log-det      adds I, factors in place, sum of ln L_jj
//   solve_in_place()                              rhs <- (L L')^-1 rhs
// With one grouping factor the system is block diagonal: G dense q x q blocks, group g's modes
// at g*q .. g*q + q - 1. Block g occupies blocks[g*q*q ..], entry (r, c) at g*q*q + r*q + c,
// only the lower triangle accumulated; after factor_logdet it is L_g, zeros above the diagonal.
//
//   rows of group g           block g (lower triangle)        rhs for g
//   zl_i = Lambda' z_i   ->   sum_i w_i zl_i zl_i'      and    sum_i pw_i s_i zl_i
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), sections 3.5 and 5. Written once over the
// number type; the view owns nothing and borrows the workspace's buffers for one solve.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "family/family.h"
#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "linalg/cholesky.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::pirls {

template <class F, class T>
concept LaplaceFactor = requires(F f, std::span<const T> cu, std::span<T> mu_, std::span<const double> d,
                                 std::size_t n, DualStep<T>* step) {
  { f.eta_from_mode(cu, cu, mu_, d, n) } -> std::same_as<T>;
  { f.scatter(cu, cu, cu, d, d, n, step) };
  { f.factor_logdet() } -> std::same_as<std::optional<T>>;
  { f.solve_in_place() };
};

namespace blocked {

template <scalar::Scalar T>
struct BlockedFactor {
  std::span<T> blocks;
  std::span<T> rhs;
  std::span<const T> zl;
  std::span<const std::uint32_t> row_group;
  double dispersion = 0.0;  // the family parameter (negative-binomial shape)
  std::size_t q = 0;
  std::size_t n_groups = 0;
  std::size_t n_modes = 0;
  spec::Family family;

  T eta_from_mode(std::span<const T> u, std::span<const T> eta_fixed, std::span<T> eta,
                  std::span<const double> r, std::size_t n) const {
    check(n <= eta_fixed.size() && n <= eta.size() && n <= r.size() && n <= row_group.size() &&
              n * q <= zl.size(),
          "BlockedFactor::eta_from_mode: span shorter than n");
    T s = scalar::constant<T>(0.0);
    if (q == 1) {
      // One effect per group: the loop below with its inner loop of one term unrolled.
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = row_group[i];
        check(g < n_groups, "BlockedFactor: row group out of range");
        check(g + 1 <= u.size(), "BlockedFactor: mode shorter than G*q");
        T e = eta_fixed[i];
        e = e + zl[i] * u[g];
        eta[i] = e;
        s = s + e * scalar::constant<T>(r[i]);
      }
      return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = row_group[i];
      check(g < n_groups || q == 0, "BlockedFactor: row group out of range");
      check(g * q + q <= u.size(), "BlockedFactor: mode shorter than G*q");
      T e = eta_fixed[i];
      const T* z = zl.data() + i * q;
      const T* ug = u.data() + g * q;
      for (std::size_t k = 0; k < q; ++k) e = e + z[k] * ug[k];
      eta[i] = e;
      s = s + e * scalar::constant<T>(r[i]);
    }
    return s;
  }

  // shared (doubles, probit or cloglog, or empty): the pass's values of fill_pass_values, from
  // which the scores take the same bits without their own exponentials.
  void scatter(std::span<const T> w, std::span<const T> mu, std::span<const T> eta,
               std::span<const double> y, std::span<const double> pw, std::size_t n,
               DualStep<T>* step, std::span<const double> shared = {}) {
    const std::size_t qq = q * q;
    check(n_groups * qq <= blocks.size() && n_modes <= rhs.size(),
          "BlockedFactor::scatter: buffers shorter than the layout");
    check(n <= w.size() && n <= mu.size() && n <= eta.size() && n <= y.size() && n <= pw.size() &&
              n <= row_group.size() && n * q <= zl.size(),
          "BlockedFactor::scatter: span shorter than n");
    const T zero = scalar::constant<T>(0.0);
    std::fill(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n_groups * qq), zero);
    std::fill(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n_modes), zero);
    const bool second = step != nullptr && step->enabled;
    if (second) {
      check(n_groups * qq <= step->obs_blocks.size(), "BlockedFactor::scatter: step blocks too short");
      std::fill(step->obs_blocks.begin(),
                step->obs_blocks.begin() + static_cast<std::ptrdiff_t>(n_groups * qq), zero);
    }
    // Fixed block orders 1 and 2 let the compiler unroll the per-row loops.
    if (q == 1) return scatter_rows<1>(w, mu, eta, y, pw, n, second ? step : nullptr, shared);
    if (q == 2) return scatter_rows<2>(w, mu, eta, y, pw, n, second ? step : nullptr, shared);
    scatter_rows<0>(w, mu, eta, y, pw, n, second ? step : nullptr, shared);
  }

  std::optional<T> factor_logdet() {
    T sum = scalar::constant<T>(0.0);
    if (n_groups == 0 || q == 0) return sum;
    const std::size_t qq = q * q;
    check(n_groups * qq <= blocks.size(), "BlockedFactor::factor_logdet: blocks too short");
    const T one = scalar::constant<T>(1.0);
    for (std::size_t g = 0; g < n_groups; ++g) {
      std::span<T> b = blocks.subspan(g * qq, qq);
      for (std::size_t j = 0; j < q; ++j) b[j * (q + 1)] += one;
      if (!linalg::block_chol(b, q)) return std::nullopt;
      for (std::size_t j = 0; j < q; ++j) sum = sum + scalar::ln(b[j * (q + 1)]);
    }
    return sum;
  }

  void solve_in_place() {
    const std::size_t qq = q * q;
    for (std::size_t g = 0; g < n_groups; ++g) {
      workspace::glmm_block_solve<T>(std::span<const T>(blocks.subspan(g * qq, qq)), q,
                                     rhs.subspan(g * q, q));
    }
  }

 private:
  // The rows of scatter for block order Q (0: the view's q); step is given only when enabled.
  template <std::size_t Q>
  void scatter_rows(std::span<const T> w, std::span<const T> mu, std::span<const T> eta,
                    std::span<const double> y, std::span<const double> pw, std::size_t n,
                    DualStep<T>* step, std::span<const double> shared) {
    // Binomial logit and Poisson: the score at unit prior weight is y - mu.
    const bool residual_score = (family.tag == spec::FamilyTag::Binomial && family.link == 0) ||
                                family.tag == spec::FamilyTag::Poisson;
    const bool probit = family.tag == spec::FamilyTag::Binomial && family.link == 1;
    const bool cloglog = family.tag == spec::FamilyTag::Binomial && family.link > 1;
    std::optional<family::ProbitRows> probit_rows;
    std::optional<family::CloglogRows> cloglog_rows;
    if constexpr (std::is_same_v<T, double>) {
      if (probit && shared.empty()) probit_rows.emplace(eta, mu);
      if (probit && !shared.empty()) probit_rows.emplace(eta, mu, shared);
      if (cloglog && !shared.empty()) cloglog_rows.emplace(eta, mu, shared);
    }
    const std::size_t qn = Q != 0 ? Q : q;
    const std::size_t qq = qn * qn;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = row_group[i];
      check(g < n_groups, "BlockedFactor: row group out of range");
      T score;
      if (residual_score) {
        score = scalar::constant<T>(y[i]) - mu[i];
      } else if (probit_rows) {
        if constexpr (std::is_same_v<T, double>) score = probit_rows->score(i, y[i], 1.0);
      } else if (cloglog_rows) {
        if constexpr (std::is_same_v<T, double>) score = cloglog_rows->score(i, y[i], 1.0);
      } else {
        score = family::row_score(family, dispersion, y[i], 1.0, eta[i], mu[i]);
      }
      const T t = scalar::constant<T>(pw[i]) * score;
      const T* z = zl.data() + i * qn;
      T* rg = rhs.data() + g * qn;
      T* bg = blocks.data() + g * qq;
      for (std::size_t k = 0; k < qn; ++k) {
        rg[k] += t * z[k];
        const T a = w[i] * z[k];
        for (std::size_t c = 0; c <= k; ++c) bg[k * qn + c] += a * z[c];
      }
      if (step != nullptr) {
        const T o = family::observed_weight(family, dispersion, y[i], pw[i], eta[i], mu[i], w[i]);
        T* og = step->obs_blocks.data() + g * qq;
        for (std::size_t k = 0; k < qn; ++k) {
          const T a = o * z[k];
          for (std::size_t c = 0; c <= k; ++c) og[k * qn + c] += a * z[c];
        }
      }
    }
  }

  static void check(bool ok, const char* what) {
    if (!ok) throw Fault(what);
  }
};

}  // namespace blocked
}  // namespace veltra::glmm::pirls
