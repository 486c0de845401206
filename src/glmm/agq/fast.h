// glmm::agq_fast: closed-form node sums of the one-effect quadrature deviance for binomial-logit,
// binomial-probit, Poisson, Gamma-log and negative-binomial models.
//
// For node k of cluster j the linear predictor of every row of the cluster moves by the same
// delta_jk = lambda a_jk, a_jk = sqrt(2) z_k / L_j, so each row's change of -(1/2) pw d is a
// function of delta alone, with coefficients fixed at the mode:
//   Poisson      -b delta - a (e^delta - 1),             a = pw mu,         b = -pw y
//   Gamma-log    -b delta - a (e^-delta - 1),            a = pw y / mu,     b = pw
//   logit, NB    -b delta - a ln(1 + p (e^(s delta) - 1)) (the side with the smaller exponent)
//   probit       W1 [ln Phi(s(eta + delta)) - ln Phi(s eta)] + W2 [ln Phi(-s(eta + delta)) - ...]
// evaluated on blocks of at most 128 values with the engine's exponential and logarithm kernels
// instead of an inverse link and a unit deviance per row and node. A row whose predictor could
// leave the range where the closed form is accurate (spread and magnitude tests) is evaluated
// exactly at every node; a Poisson or Gamma-log cluster whose rows all stay within |eta| <= 200
// collapses to two sums A = sum a, B = sum b (no row visited at any node).
//
// Reference: Pinheiro & Bates (1995), Liu & Pierce (1994) for the quadrature itself; the closed
// forms are the families' log-likelihoods written in the shift of eta.
//
// Scratch: the row scratch (grown, never shrunk), the exact-row list (emptied each call) and the
// quadrature work area of the caller (slices 1 to 3 of G doubles: spread, range, node sums;
// slice 3 must be zero on entry). Nothing else allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "glmm/agq/rules.h"
#include "spec/model.h"

namespace veltra::glmm::agq_fast {

enum class Route : std::uint8_t { None, Bounded, Unbounded, Probit };

// The fast route of a family and link: logit and negative binomial bounded, Poisson and
// Gamma-log unbounded, binomial probit its own; every other pair none (the generic loop).
Route route_of(spec::Family family);

struct SplitRows {
  std::span<double> a, b, c, d, e;
};

// Four spans of n doubles and a fifth of e, from the start of buffer, grown with zeros to
// 4n + e when shorter (never shrunk; present values stay).
SplitRows split_rows(std::vector<double>& buffer, std::size_t n, std::size_t e);

// What the node sums read at the mode, borrowed.
struct FastInputs {
  spec::Family family;
  double shape = 0.0;                      // negative-binomial shape
  std::span<const double> eta, mu, y, prior_weights, eta_fixed;  // n each
  std::span<const std::uint32_t> cluster;  // n, each below G
  std::span<const double> modes, factors;  // G each (q = 1)
  double lambda = 0.0;
  agq::GhRule rule;
  std::size_t n = 0;
  std::size_t g = 0;
};

// S_j of every cluster into slice 3 of `work` (7 G doubles), for the logit, negative binomial
// (bounded) and Poisson, Gamma-log (unbounded) kinds. With an index the clusters are taken one by
// one, without one node by node over all rows.
void scalar_sums(const FastInputs& in, bool bounded, const agq::ClusterRowIndex* index,
                 std::vector<double>& row_scratch, std::vector<std::uint32_t>& exact_rows,
                 std::span<double> work);

// The same for binomial probit.
void probit_sums(const FastInputs& in, const agq::ClusterRowIndex* index,
                 std::vector<double>& row_scratch, std::vector<std::uint32_t>& exact_rows,
                 std::span<double> work);

// What the node sums of two or three effects read at the mode, borrowed.
struct VectorInputs {
  spec::Family family;
  double shape = 0.0;
  std::size_t q = 2;
  std::span<const double> eta, mu, y, prior_weights, eta_fixed;  // n each
  std::span<const double> slopes;          // q - 1 per row
  std::span<const double> modes;           // q per cluster
  std::span<const double> factors;         // q*q per cluster, row-major lower triangle
  std::span<const double> lambda;          // q*q row-major lower triangle
  std::span<const double> grid;            // (q + 1) per point: coordinates, then log weight
  std::size_t n_points = 0;
  double zmax = 0.0;                       // largest |node| of the rule
  std::size_t n = 0;
  std::size_t g = 0;
};

// S_j of every cluster (written to sums, G entries) for the logit, negative binomial, Poisson
// and Gamma-log kinds with q = 2 or 3: each row's shift at grid point z is
// delta = sqrt(2) (L_j^-1 Lambda' z_i) . z with z_i = (1, slopes), bounded over the grid by
// sqrt(2) zmax |L_j^-1 Lambda' z_i|_1, which decides fast and exact rows as for one effect
// (no collapse: every row moves by its own shift). An exact row's terms at the mode are formed
// once per evaluation, and a point whose summand the exact rows still to come cannot lift above
// the exponential's underflow skips them (it adds 0 either way). Row scratch: 7 n doubles.
void vector_sums(const VectorInputs& in, const agq::ClusterRowIndex& index,
                 std::vector<double>& row_scratch, std::span<double> sums);

}  // namespace veltra::glmm::agq_fast
