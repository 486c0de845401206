// lmm::kernel::row_group_regressions: the tables of the group-regression route of reml_deviance
// formed from the data rows by orthogonal rotations, for prior weights far apart.
//
// precompute_group_regressions derives the within-group cross-products as the accumulated
// [X~ y]'W[X~ y] minus every group's regression sum of squares. A row weighted 2^k above the
// others dominates both, and their difference, of the size of the light rows, keeps only
// 52 - k bits: the deviance turns noisy from weights near 1e8 (its second differences, the
// Satterthwaite Hessian, first), wrong from about 1e12, and near 1e16 the fit settles at a
// variance of 0. Here every group's rows, with their weights, are rotated one at a time into an
// upper-triangular factor of [Z_g X~ y] (Givens rotations, in Gentleman's root-free form; stable
// for any spread of the row weights). Its Z block is the factor of the group Gram A_g, its Z-to-[X~ y] block holds the
// group regression, and its [X~ y] block is the factor of the within-group cross-products,
// which never appear as a difference. The route's deviance is then exact to rounding at any
// weight, and with one heavy row per group it tends to the fit through that row.
//
// The same tables as precompute_group_regressions (group_gram_inv, group_coef, within_gram,
// gram_half_logdet, n_regressions), for a single grouping with or without slopes (q <= 8; no
// nested or crossed grouping), and `rows_yy`, the weighted sum of squares of the response that
// the route's rounding test reads instead of the accumulated one. Sets `row_regressions`, which
// keeps precompute_group_regressions from overwriting the tables. With one random effect per
// group it also forms the classes of groups with equal Grams (scratch.row_classes), whose factor
// rows the deviance rotates in place of the groups' rows.
//
// Inputs: statistics accumulated from the same rows (their basis and response shift are used);
// x, y, primary and weights of at least n rows. Memory: the per-group factors live in
// scratch.row_factors, sized here once per fit; nothing is allocated per row.
#pragma once

#include <cstdint>
#include <span>

#include "linalg/view.h"
#include "lmm/kernel/suff_stats.h"
#include "lmm/scratch.h"

namespace veltra::lmm::kernel {

// Whether the largest positive weight is more than this times the smallest: the row route is
// then taken. Below it the cross-product route loses at most 16 bits, which the Satterthwaite
// stencil and the search tolerate.
inline constexpr double kRowRouteSpread = 0x1p16;

// Past this spread of the largest weight over the median the rows' rotations no longer resolve
// the lighter rows: a covariate's variation among them falls below 1e-22 of its weighted square
// (the test of a group-level column, below), and from about 2^100 below the rounding of the
// heaviest row's share within its group. On the seeded one-row design the fit was exact to 1e20
// and "converged" 0.35 off in the slope at 1e25.
inline constexpr double kRowRouteReach = 0x1p80;

// Whether the model's layout is one the row route serves.
bool row_route_layout(const LmmSuffStats& suff);

// False (tables untouched, row_regressions cleared) when the layout is not served, a group's
// random-effect columns are (nearly) collinear within it, a column's variation within the
// groups lies between the rotations' rounding and the test of a group-level column (it cannot
// be told from one), or a value is not finite; the caller then keeps the cross-product routes.
bool row_group_regressions(const LmmSuffStats& suff, LmmFitScratch& sc, linalg::MatView x,
                           std::span<const double> y, std::span<const std::uint32_t> primary,
                           std::span<const double> weights);

}  // namespace veltra::lmm::kernel
