// Contrast tests of fixed effects with Satterthwaite denominator degrees of freedom.
//
// `contest_1d` tests one contrast c'b = 0 by a t test; `contest_md` tests several contrasts
// L b = 0 jointly by an F test, one Satterthwaite approximation per eigen-direction of L V L'.
// For a contrast w the Satterthwaite df is nu = 2 (w'Vw)^2 / (g'Ag) with g_m = w' J_m w, J_m the
// derivative of V with respect to the m-th variance parameter and A the covariance of those
// parameters. Several directions combine as E = sum nu_i / (nu_i - 2), df = 2E / (E - q).
//
// Reference: Kuznetsova, Brockhoff & Christensen, "lmerTest package: tests in linear mixed
// effects models", J. Stat. Softw. 82(13), 2017, eqs. (5) to (8); Fai & Cornelius (1996).
//
// Inputs: a `View` of borrowed inputs over the k kept (estimable) coefficients; contrast rows
// are already restricted to those columns. V and the jacobians may be held in other coordinates
// than the coefficients (`basis`, row j = coefficient j there): a contrast c is then tested on
// basis'c, where V and the jacobians are well conditioned, and its estimate is still c'b.
// Per direction, df = 2 / (h'Ah) with h = g / (w'Vw): the same number as 2 (w'Vw)^2 / (g'Ag)
// without squaring a variance, which leaves the double range for a response far from unit scale.
// Memory: each call allocates only its small q x q and q x k results.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <span>

namespace veltra::inference::contest {

// What the contrast tests read, borrowed from the caller.
struct View {
  const Eigen::VectorXd& beta;                 // k kept coefficients
  const Eigen::MatrixXd& v;                    // k x k covariance of beta
  const Eigen::MatrixXd& a;                    // m x m covariance of the variance parameters
  std::span<const Eigen::MatrixXd> jacobians;  // m matrices k x k: dV / d(parameter m)
  // k x r: row j is coefficient j in the coordinates of v and the jacobians (r x r); null when
  // they are the coefficients' own.
  const Eigen::MatrixXd* basis = nullptr;
};

struct ContrastT {
  double estimate = 0.0;  // c'b
  double se = 0.0;        // sqrt(c'Vc)
  double df = 0.0;        // Satterthwaite
  double t = 0.0;
  double p_value = 0.0;  // two-sided
};

struct ContrastF {
  double f = 0.0;
  double num_df = 0.0;
  double den_df = 0.0;
  double p_value = 0.0;
};

// Single contrast; `c` has k entries. df and p are meaningless when `a` has no rows (the caller
// then uses the residual df).
ContrastT contest_1d(const View& view, std::span<const double> c);

// At least two contrast rows (q0 x k). As many eigen-directions of L V L' are tested, largest
// first, as the rows span by the fit's rank rule (`row_rank::independent_rows`), less any lost in
// the rounding of the product (not above q0 2^-52 times the largest); num_df is the number kept. An eigen refusal gives all
// four values NaN.
ContrastF contest_md(const View& view, const Eigen::MatrixXd& rows);

// The denominator df of several directions from their per-direction df: one value as is; all
// consecutive values within 1e-8 their mean; any value at most 2 gives 2; else 2E / (E - q).
double combine_den_df(std::span<const double> nu);

// Upper tail of F(num_df, den_df) at f: NaN for NaN f, num_df not positive or den_df not finite
// and positive; 1 for f <= 0; 0 for infinite f.
double f_p_value(double f, double num_df, double den_df);

// Two-sided Student t p-value min(2 P(T > |t|), 1): NaN for NaN t or df not finite and positive;
// 0 for infinite t.
double t_p_value(double t, double df);

}  // namespace veltra::inference::contest
