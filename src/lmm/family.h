// Family blocks of the dense LMM kernel.
//
// A family is one primary group with its nested slots: the q primary effects of group g and,
// with a nested grouping, its np nested intercepts (d = q + np). Families share no rows, so the
// penalised system is block diagonal in them and each is reduced by one d x d Cholesky factor:
//   M_g = I + Lambda_f' Z_f' W Z_f Lambda_f              (d x d, Lambda_f = diag(Lambda_p, theta_n I))
//   B_g = [diag(c) Z_c' W Z_f ; [X~ y]' W Z_f] Lambda_f   (s x d, s = n_c + m)
//   C_g = B_g R_g^-1 with M_g = R_g' R_g, so C_g C_g' = B_g M_g^-1 B_g'.
// Reference: Bates, Maechler, Bolker & Walker (2015), "Fitting linear mixed-effects models using
// lme4", J. Stat. Softw. 67(1), section 3 (the penalised least-squares system), blocked by family.
//
// Storage: column-major with explicit leading dimension; M_g and R_g occupy the upper triangle
// (row <= column) of a d x d array (the factor convention of linalg/cholesky.h); T = Lambda_p'
// is upper triangular, column-major q x q. Random-effect columns: primary t of group g at
// t*G + g, nested slot j of group g at G*q + g*np + j, crossed column i at h + i.
// Inputs: statistics accumulated by LmmSuffStats (no extra grouping with slopes); q <= 8.
// Memory: all routines are allocation-free and write only the caller's slices.
#pragma once

#include <cstddef>
#include <span>

namespace veltra::lmm {

namespace kernel {
struct LmmSuffStats;
}

// out (q*q) <- Z_g' W Z_g of group g's primary columns, both triangles.
void primary_gram(const kernel::LmmSuffStats& stats, std::size_t g, std::size_t q,
                  std::span<double> out);

// Upper triangle of out (d*d, leading dimension d) <- M_g; the strict lower triangle is not
// written. gram is q*q scratch; t the q x q factor T = Lambda_p'.
void assemble_fam_a(std::span<double> out, std::span<double> gram, std::span<const double> t,
                    const kernel::LmmSuffStats& stats, std::size_t g, double theta_p,
                    double theta_n, std::size_t d, bool slopes);

// out (s*d, leading dimension s) <- B_g.
void assemble_fam_b(std::span<double> out, std::span<const double> crossed_scale,
                    std::span<const double> t, const kernel::LmmSuffStats& stats, std::size_t g,
                    double theta_p, double theta_n, std::size_t s, std::size_t n_c, bool slopes);

// b (rows x d, leading dimension rows) <- b R^-1, R the d x d upper factor (leading dimension d).
void fam_forward_solve(std::span<double> b, std::size_t rows, std::size_t d,
                       std::span<const double> r);

}  // namespace veltra::lmm
