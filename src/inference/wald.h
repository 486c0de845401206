// Wald chi-square test of L b = 0, and the records every linear test reports in.
//
// `wald_chisq` tests the hypothesis on the non-aliased coefficients only:
//   d = L_K b_K,  C = L_K V_KK L_K',  W = d' C^+ d,  df = r,  p = P(chi2_df > W),
// with C^+ over the r leading eigen-directions of C, r the number of rows of L_K that are
// independent by the fit's own rank rule (`row_rank::independent_rows`): a hypothesis with
// dependent rows is tested on the directions it actually spans (and says so in a `Rank` note),
// and a direction of a nearly aliased column, whose variance is large, is tested like any other.
// Both questions are asked in units where the quantities are comparable, so that no answer
// depends on the units of a column: the rank with every coefficient at its standard error (as
// the fit's QR asks it of columns of unit norm), the decomposition of C with every row at the
// standard error of its estimate. Powers of two near those standard errors scale exactly, and
// W does not depend on the rows' scale. Only a direction whose eigenvalue is lost in the
// rounding of the scaled C is left out.
// `LinearTest` is the result of any linear test (per-term rows, Wald comparison of two fits);
// `LinearNote` carries its notes and their sentences; `Reference` names the distribution.
//
// Reference: Wald (1943).
//
// Inputs: p coefficients, p aliased flags, p x p covariance rows, L as rows x p values row after
// row; shapes and a non-finite L are Faults (a broken caller), aliased columns touched by L and
// non-finite covariances are results with NaN values. Memory: small rows x rows scratch per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "inference/contrast.h"

namespace veltra::inference::wald {

// Codes of `LinearTest::test`.
inline constexpr std::uint8_t kTestF = 0;
inline constexpr std::uint8_t kTestChisq = 1;
inline constexpr std::uint8_t kTestLrt = 2;

// Codes of `Reference::F::den_df_kind`.
inline constexpr std::uint8_t kDenDfSatterthwaite = 0;
inline constexpr std::uint8_t kDenDfResidual = 1;

// The reference distribution of a test; the variant index is its tag.
struct Reference {
  struct Chisq {
    std::uint64_t df = 0;
    friend bool operator==(const Chisq&, const Chisq&) = default;
  };
  // 50:50 chi-square mixture; df is its lower degrees of freedom.
  struct Chibar {
    std::uint64_t df = 0;
    friend bool operator==(const Chibar&, const Chibar&) = default;
  };
  // Simulated null distribution.
  struct Exact {
    std::uint64_t nsim = 0;
    std::uint64_t seed = 0;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  struct F {
    double df = 0.0;
    double den_df = 0.0;
    std::uint8_t den_df_kind = kDenDfSatterthwaite;
    friend bool operator==(const F&, const F&) = default;
  };

  std::variant<Chisq, Chibar, Exact, F> kind;

  static Reference chisq(std::uint64_t df) { return {Chisq{df}}; }
  static Reference chibar(std::uint64_t df) { return {Chibar{df}}; }
  static Reference exact(std::uint64_t nsim, std::uint64_t seed) { return {Exact{nsim, seed}}; }
  static Reference f(double df, double den_df, std::uint8_t den_df_kind) {
    return {F{df, den_df, den_df_kind}};
  }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
  friend bool operator==(const Reference&, const Reference&) = default;
};

// A note of a linear test; the variant index is its tag.
struct LinearNote {
  // Coefficient `index` (among all p) is aliased and the hypothesis touches it.
  struct Aliased {
    std::size_t index = 0;
    friend bool operator==(const Aliased&, const Aliased&) = default;
  };
  // The `rows` hypothesis rows span `rank` directions of their covariance.
  struct Rank {
    std::size_t rank = 0;
    std::size_t rows = 0;
    friend bool operator==(const Rank&, const Rank&) = default;
  };
  struct NoDf {
    contrast::NoDfReason reason = contrast::NoDfReason::FitKindWithoutDf;
    friend bool operator==(const NoDf&, const NoDf&) = default;
  };
  struct LrRefitFailed {
    friend bool operator==(const LrRefitFailed&, const LrRefitFailed&) = default;
  };
  struct LrRandomSlope {
    friend bool operator==(const LrRandomSlope&, const LrRandomSlope&) = default;
  };
  struct LrRefitHigher {
    friend bool operator==(const LrRefitHigher&, const LrRefitHigher&) = default;
  };
  // The term's kept columns lie in the span of the terms the hypothesis adjusts it for (a type II
  // row of a term whose columns other terms span), so it adds nothing to test.
  struct Spanned {
    friend bool operator==(const Spanned&, const Spanned&) = default;
  };

  // The statistic is 0 / 0 or not finite: a covariance of zero against tested coefficients of
  // zero (an exact fit), or values that are not finite.
  struct NotFinite {
    friend bool operator==(const NotFinite&, const NotFinite&) = default;
  };

  std::variant<Aliased, Rank, NoDf, LrRefitFailed, LrRandomSlope, LrRefitHigher, NotFinite, Spanned>
      kind;

  // The same note, from a contrast test's note.
  static LinearNote from(const contrast::ContrastNote& note);
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
  // The note's sentence; only `Aliased` reads `names` (the coefficient names, all p).
  std::string text(std::span<const std::string> names) const;
  friend bool operator==(const LinearNote&, const LinearNote&) = default;
};

struct LinearTest {
  std::vector<LinearNote> notes;
  Reference reference;
  double statistic = 0.0;
  double df = 0.0;
  double p_value = 0.0;
  std::uint8_t test = kTestChisq;
};

// Wald chi-square test of L b = 0; rows >= 1 (see the header comment for the contract).
LinearTest wald_chisq(std::span<const double> beta, const std::vector<bool>& aliased,
                      const std::vector<std::vector<double>>& vcov, std::span<const double> l,
                      std::size_t rows);

}  // namespace veltra::inference::wald
