// veltra::formula::hypotheses: hypothesis matrices of the fixed terms.
//
// Computes, for every fixed term of a lowered model, a matrix L with one column per fixed-effect
// coefficient whose rows span the term's effect, so that the per-term tests test L b = 0:
//   - type I (sequential): rows of the unit lower Doolittle factor of X'X;
//   - type II from the coefficient covariance (`type2_vcov`): for term T and the columns C of the
//     terms containing it, L = [I, -V_TC V_CC^-1] over (T, C); L b is T's estimate with the
//     containing coefficients fixed at 0, so the Wald statistic is the sum of squares of T
//     adjusted for every term that does not contain it. Where that model reaches columns the
//     full fit aliased (empty cells), the rows are the estimates of T's columns in the model of
//     the terms not containing T and T over every design column (`type2_models`), on the rank T
//     adds;
//   - type II from X'X (`type2_xtx`): the Doolittle rows of T with the columns reordered so that
//     T comes after every unrelated term and before the terms containing it;
//   - type III (`type3_with`): the coefficients of the full-indicator reference design rdX on
//     the model's columns, L = (X'X)^-1 X' rdX transposed, with each term's columns made
//     orthogonal to those of the terms containing it (Gram-Schmidt), then rounded.
// Reference: Goodnight, "Tests of hypotheses in fixed-effects linear models", Comm. Statist.
// Theory Methods 9 (1980) 167-180 (Doolittle rows, type II and type III estimable functions);
// Kuznetsova, Brockhoff & Christensen, J. Stat. Softw. 82(13) (2017) (type III from the
// full-indicator design, containment of terms).
// Containment: `type2_vcov` counts U as containing T when U's variables include all of T's (as
// car does); `type2_xtx` and `type3_with` use `Design::containers`, which compares the variables
// coded by contrasts and asks for equal numeric variables (x:f contains x but not f).
//
// Inputs: a `materialize::Lowered` (X row-major n x p, names, terms with their column ranges,
// the X'rdX cross product) and the caller's kept (non-aliased) coefficient indices, ascending,
// each below p. Everything is computed on the kept columns; the columns of the other
// coefficients are zero in every L. The orchestration passes `Prepared::lowered`.
// Memory: each call builds its own `Design` (which borrows the lowered model and the kept list
// and owns the k x k cross product and triangle) and returns owned results; nothing is shared.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "formula/materialize.h"
#include "linalg/view.h"

namespace veltra::formula::hypotheses {

// Row after row, so `l.data()` is the rows x p array that the contrast and Wald tests read.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct TermHypothesis {
  std::string label;
  RowMatrix l;  // rows x p; column j belongs to coefficient j; zero at columns not kept
};

// The kept columns of one model, the containment of its terms and the triangle of X_K.
struct Design {
  std::vector<std::vector<std::size_t>> cols;        // per term: its kept positions, ascending
  std::vector<std::vector<std::size_t>> containers;  // per term: terms containing it, ascending
  const materialize::Lowered* lowered = nullptr;     // borrowed
  std::span<const std::size_t> kept;                 // borrowed kept coefficient indices
  // R of a QR of X_K with every column divided by its norm (`norms`, 1 for a zero column): the
  // Doolittle rows of X'X and the type III solves are read off it, so they neither square the
  // condition of X_K nor depend on the units of its columns.
  Eigen::MatrixXd r_unit;  // k x k, upper triangular, unit-norm columns
  Eigen::VectorXd norms;   // k

  // X_K'X_K (k x k, unweighted) = D R_u'R_u D from the triangle, formed when asked: the tables
  // read the triangle, and a product of k^3 multiply-adds per design is not theirs to pay.
  Eigen::MatrixXd xtx() const;

  // A kept index at or beyond p is a Fault.
  static Design make(const materialize::Lowered& lowered, std::span<const std::size_t> kept);

  // A rows x p hypothesis from rows over kept positions (entries beyond k are ignored).
  TermHypothesis hypothesis(const std::string& label,
                            const std::vector<std::vector<double>>& rows) const;

  // Sequential hypotheses: one Doolittle row per kept column of each term.
  std::vector<TermHypothesis> type1() const;
};

// The work of the hypothesis constructions on the calling thread since it started, read by tests
// that bound it without a clock: `term_pairs` counts pairs of terms whose variable sets were
// compared (one bit-row operation each: containment, the margins of the coded variables, the
// terms including another); `adjusted_terms` counts terms whose rows were adjusted for other
// terms (one Doolittle factor, covariance solve or orthogonalisation each); `qr_work` counts the
// multiply-adds of the QR work (n k^2 for a triangle of the kept columns folded here because the
// fit handed none, and in the type II models the coordinates of columns the fit aliased, the
// per-term triangles, projections and solves).
struct WorkCount {
  std::uint64_t term_pairs = 0;
  std::uint64_t adjusted_terms = 0;
  std::uint64_t qr_work = 0;
};
WorkCount& work_count();

// The unit lower Doolittle factor L of X_K'X_K in the column order of `r_unit` (its R factor
// with unit-norm columns, `norms` the columns' norms): L[j, i] = R[i, j] / R[i, i]. A kept column
// is never aliased, so its pivot is never taken for zero; a multiplier is 0 when |R[i, j]| is
// below 1e-6 of ||R[i.., j]|| (the part of column j the columns before i leave: a pair orthogonal
// once those are removed). Unlike the factor of X'X, every entry is accurate to the rounding of X
// itself, and neither the origin (after a column of ones) nor the units of a column move it.
Eigen::MatrixXd doolittle_from_triangle(const Eigen::MatrixXd& r_unit, const Eigen::VectorXd& norms);

// The unit lower Doolittle factor L of a square matrix (A = L U). Small values are judged on A
// scaled to unit diagonal (S = D^-1/2 A D^-1/2, D = diag |a_ii|): multipliers under a pivot of S
// below 1e-6 in absolute value are 0, and so is every entry whose counterpart in S's factor is
// below 1e-6. The result therefore does not depend on the units of the columns.
Eigen::MatrixXd doolittle_l(const Eigen::MatrixXd& a);

// The two models behind the type II row of each term T: the terms that do not contain T (with
// the columns of no term, such as the intercept), and those terms with T. Both are lists of
// linearly independent design columns, ascending, taken over all p columns: a column aliased in
// the full model (an empty cell aliases columns of the terms containing T, and of T itself) still
// belongs to the model without those terms, where it can add rank. `smaller` spans the first
// model (its kept columns, then the others that add rank); `added` holds T's columns, kept or
// not, that add rank to it (its kept ones taken first), so its size is the rank T adds and
// `smaller` with `added` spans the second. A column not kept counts by its part in the span of
// the kept columns (a column outside that span, which the fit would not have aliased, is left
// out). The kept columns of the smaller model are coordinate axes of that span, so the other
// columns are judged on the kept coordinates of T and the terms containing it alone. With every
// column of both models kept no QR is needed; a term without kept columns gets two empty lists
// (nothing to test).
// Containment as in `type2_vcov`: U contains T when U's variables include all of T's.
struct Type2Model {
  std::vector<std::size_t> smaller;
  std::vector<std::size_t> added;
};
std::vector<Type2Model> type2_models(const materialize::Lowered& lowered,
                                     std::span<const std::size_t> kept);

// Type II from the coefficient covariance; `vcov` holds p rows of p entries (by coefficient
// index). A covariance block that is not positive definite gives NaN entries.
// Each term's rows estimate its coefficients in the model of `type2_models` (the terms not
// containing it, and it) from the full fit's coefficients, in the metric of the covariance
// (generalised least squares with V^-1 as the information): L = (P'GP)^-1 P'G restricted to the
// rows of T's added columns, P the added and `smaller` columns in the kept coefficients'
// coordinates, G = V_KK^-1. The Wald test of L is then the comparison of those two models (for
// least squares, with the full model's error), invariant to the origin and units of every other
// column. The kept columns of `smaller` are taken out first (in G they leave V_DD^-1 on the other
// kept coordinates D), so every solve is of the size of T's and its containing terms' kept
// columns. Where both models use kept columns only, this is L = [I, -V_TC V_CC^-1] over T's kept
// columns and those C of the terms containing it, solved directly. With `models_out`, the models
// of `type2_models` are left there too.
std::vector<TermHypothesis> type2_vcov(const materialize::Lowered& lowered,
                                       std::span<const std::size_t> kept,
                                       const std::vector<std::vector<double>>& vcov,
                                       std::vector<Type2Model>* models_out = nullptr);

// Type II from X'X. With fewer than two kept columns or terms: the type I hypotheses.
std::vector<TermHypothesis> type2_xtx(const materialize::Lowered& lowered,
                                      std::span<const std::size_t> kept);

// The rounding applied to type III matrices: `zap` or `zapsmall`.
using Rounding = void (*)(linalg::MutMatView);

// Type III through the reference design. With fewer than two kept columns or terms: type I.
// A kept coefficient whose name is not an rdX column is a Fault; a singular X_K'X_K gives every
// term no rows.
// L is solved cell by cell of the full-indicator design on the unit-scaled R factor. A cell's
// coefficient on a kept column is exactly 0 unless the two carry the same numeric variables, so
// no true entry of L carries units; a coefficient below 1e-11 of the cell's norm over the
// column's is the rounding residue of other columns' units and is set to 0. Each contained term's
// columns are then made orthogonal to the unrounded columns of the terms containing it. The
// rounding is applied to what is read out: L as a whole for the rows of terms without
// containers, each term's residual as a whole for the others (its scale is therefore set by
// unit-free entries, never by a column in other units).
std::vector<TermHypothesis> type3_with(const materialize::Lowered& lowered,
                                       std::span<const std::size_t> kept, Rounding rounding);
// The same with the size up to which L (rdX columns x kept columns) is formed itself; beyond it
// the construction runs on the cells of the full-indicator design, L's columns being combinations
// of cells. Both give the same matrices, rounded the same way, to the rounding of the arithmetic.
std::vector<TermHypothesis> type3_with(const materialize::Lowered& lowered,
                                       std::span<const std::size_t> kept, Rounding rounding,
                                       std::size_t explicit_entries);

// With mx the largest absolute entry (NaN skipped) and s = 10^max(0, 7 - ceil(log10 mx)):
// `zapsmall` rounds every entry to a multiple of 1/s (7 significant digits relative to mx, halves
// away from zero; x s within 1e-4 of a half counts as that half, so two computations of an exact
// half such as 2^-8 at 7 digits round it alike; a largest entry within 1e-12 of its logarithm
// above a power of ten counts as that power); `zap` sets to +0 the entries that would round to 0 and leaves the rest exactly.
// Nothing changes when mx is 0, infinite or so small that s overflows.
void zap(linalg::MutMatView m);
void zapsmall(linalg::MutMatView m);

// Columns of `l` whose entries all equal zero (NaN does not), ascending; all of them without rows.
std::vector<std::size_t> untouched_columns(linalg::MatView l);

// Refusal of `null_directions` (its only code).
inline constexpr std::uint8_t kNullDirectionsRefused = 1;

// Orthonormal basis (c x d) of the directions that l (r x c) does not constrain: eigenvectors of
// l'l whose eigenvalue is at most 1e-8 times the largest. An eigen refusal (a non-finite entry,
// no convergence) is `kNullDirectionsRefused`.
std::expected<Eigen::MatrixXd, std::uint8_t> null_directions(linalg::MatView l);

// The matrix made of the columns `columns` of `m`, in that order. An index beyond m is a Fault.
Eigen::MatrixXd type3_null_basis(linalg::MatView m, std::span<const std::size_t> columns);

}  // namespace veltra::formula::hypotheses
