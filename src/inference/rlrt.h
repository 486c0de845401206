// Exact restricted likelihood-ratio test of one random intercept against a linear model.
//
// Under H0 (no between-group variance) the restricted likelihood-ratio statistic of
// y = X b + Z u + e against y = X b + e has a finite-sample distribution that depends only on the
// eigenvalues mu_s of Z'P0Z (P0 the residual projection of X). With w_s = Z_s^2 (m standard
// normal draws), R a chi-square on n - k - m degrees of freedom, and for each variance ratio
// lambda on a fixed grid
//   N = sum_s lambda mu_s / (1 + lambda mu_s) w_s,   D = R + sum_s w_s / (1 + lambda mu_s),
//   v(lambda) = (n - k) log1p(N / D) - sum_s log1p(lambda mu_s),
// one simulated statistic is T* = max over the grid of v(lambda) (>= 0, since v(0) = 0), and the
// p-value of an observed T is (#{T* >= T} + 1) / (nsim + 1).
//
// Reference: Crainiceanu and Ruppert, "Likelihood ratio tests in linear mixed models with one
// variance component", JRSS B 66 (2004), Theorem 1 and section 3 (the RLRT form); the grid of
// variance ratios is the one of RLRsim::RLRTSim.
//
// Inputs: the design enters only through a fit's design summary (rows per level, per-level
// column sums, X'X); every flaw of the summary is a `Decline`, never a fault.
// Determinism: draw i uses its own Philox4x32-10 stream (counter from i, key from the seed), so
// the draws do not depend on the block size or on nsim. Memory: each call owns its grid tables
// and one block of scratch; the grid of variance ratios is built once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/random/philox.h"

namespace veltra::inference::rlrt {

inline constexpr std::size_t kGridSize = 200;
// Draws per block of simulation scratch.
inline constexpr std::size_t kBlock = 1024;

// The variance ratios: 0, then exp(i h - 10) for i = 0 .. 198 with h the double nearest 1/11,
// so from exp(-10) to exp(8) in steps of e^(1/11). Built on first use, never freed.
struct LambdaGrid {
  const std::array<double, kGridSize>& values() const;
  double operator[](std::size_t i) const { return values()[i]; }
  static constexpr std::size_t size() { return kGridSize; }
};
inline constexpr LambdaGrid LAMBDA_GRID{};

// Why the exact test was not computed.
enum class Decline : std::uint8_t {
  TooManyGroups = 0,
  MalformedSummary = 1,
  NoResidualDf = 2,
  AbsorbedGrouping = 3,
  EigenFailure = 4,
};

// The reason's text, as the comparison quotes it.
std::string_view decline_text(Decline reason);

// The design reduced to what the null distribution depends on.
struct RlrtDesign {
  std::vector<double> mu;  // kept eigenvalues of Z'P0Z over the largest, decreasing, mu[0] = 1
  std::size_t n = 0;       // rows
  std::size_t k = 0;       // fixed-effect columns
  bool boundary = false;   // the fitted variance of the random intercept is exactly 0
};

// counts: rows per level (m_g); s: k column sums per level, level after level; c: X'X (k x k,
// column-major); first_block: the larger model's first variance block (empty when none).
std::expected<RlrtDesign, Decline> rlrt_design(std::span<const double> counts,
                                               std::span<const double> s,
                                               std::span<const double> c,
                                               std::span<const double> first_block);

// T = 2(l1 - l0), 0 when not positive or at the boundary, NaN when either log-likelihood is -inf
// or NaN.
double observed_statistic(double l1, double l0, bool boundary);

struct ExactOutcome {
  double statistic = 0.0;
  double p_value = 0.0;
  std::uint64_t nsim = 0;  // draws simulated: 0 when T is not positive
};

// The p-value of T under the design's null distribution; no simulation when T is not > 0
// (p 1 for T = 0, NaN otherwise). `block` is the number of draws per scratch block.
ExactOutcome exact_p(const RlrtDesign& design, double t, std::uint64_t nsim, std::uint64_t seed,
                     std::size_t block = kBlock);

// The simulated statistics T*_0 .. T*_{nsim-1} themselves.
std::vector<double> simulate(const RlrtDesign& design, std::uint64_t nsim, std::uint64_t seed,
                             std::size_t block = kBlock);

// The stream of draw i: counter (0, 0, low, high 32 bits of i ^ 0x524c52544e554c4c), the key of
// the seed.
ostrel::random::Philox4x32 draw_stream(std::uint64_t i, const ostrel::random::Key& key);

// One draw's inputs from its stream: w_s = Z_s^2 for s < w.size(), then R, a chi-square on
// resid_df - w.size() degrees of freedom (2 x a Gamma draw of half that shape), or exactly 0
// without touching the stream when resid_df equals w.size().
double draw_inputs(ostrel::random::Philox4x32& stream, std::span<double> w, std::size_t resid_df);

// The whole test on a design summary: reduction, statistic, simulation.
std::expected<ExactOutcome, Decline> exact_rlrt(std::span<const double> counts,
                                                std::span<const double> s,
                                                std::span<const double> c,
                                                std::span<const double> first_block, double l1,
                                                double l0, std::uint64_t nsim, std::uint64_t seed);

}  // namespace veltra::inference::rlrt
