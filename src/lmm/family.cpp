/*
 * Turns the accumulated cross-products and the current theta into the blocks of one group, then
 * eliminates that group from the rest of the system. The statistics are only read, so a new theta
 * needs new blocks but no new pass over the data. assemble_fam_a calls primary_gram itself when
 * there are slopes; assemble_fam_b can run before or after it. The block from assemble_fam_a must
 * be factored before fam_forward_solve, which takes the resulting upper factor and overwrites the
 * block from assemble_fam_b.
 */
#include "lmm/family.h"

#include "fault.h"
#include "lmm/kernel/suff_stats.h"
#include "lmm/scratch.h"

namespace veltra::lmm {

void primary_gram(const kernel::LmmSuffStats& stats, std::size_t g, std::size_t q,
                  std::span<double> out) {
  const auto& lay = stats.groupings;
  const std::size_t G = lay.n_groups;
  if (q > MAX_PRIMARY_Q || out.size() < q * q || g >= G) throw Fault("primary_gram: bad shape");
  for (std::size_t i = 0; i < q * q; ++i) out[i] = 0.0;
  if (q == 0) return;
  out[0] = stats.level_weight(static_cast<Eigen::Index>(g));
  for (std::size_t t = 1; t < q; ++t) {
    // Primary column 0 is the intercept, so slope t sits at t - 1 in primary_slopes.
    const auto kt = static_cast<Eigen::Index>(lay.primary_slopes[t - 1]);
    const double v0 = stats.x_z(kt, static_cast<Eigen::Index>(g));
    out[t * q] = v0;
    out[t] = v0;
    // Each slope pair is read once and mirrored. With G = 10, g = 3 and u = 2 the column read is
    // 23.
    for (std::size_t u = 1; u <= t; ++u) {
      const double v = stats.x_z(kt, static_cast<Eigen::Index>(g + u * G));
      out[u * q + t] = v;
      out[t * q + u] = v;
    }
  }
}

void assemble_fam_a(std::span<double> out, std::span<double> gram, std::span<const double> t,
                    const kernel::LmmSuffStats& stats, std::size_t g, double theta_p,
                    double theta_n, std::size_t d, bool slopes) {
  const auto& lay = stats.groupings;
  const std::size_t q = lay.q;
  const std::size_t G = lay.n_groups;
  const std::size_t np = lay.np;
  if (q > MAX_PRIMARY_Q || d != q + np || out.size() < d * d || (slopes && t.size() < q * q))
    throw Fault("assemble_fam_a: bad shape");
  const auto& lw = stats.level_weight;
  if (slopes) {
    primary_gram(stats, g, q, gram);
    double v[MAX_PRIMARY_Q];
    for (std::size_t c = 0; c < q; ++c) {
      // v = row c of T * Gamma (T upper: T[c][a] = 0 for a < c).
      for (std::size_t k = 0; k < q; ++k) {
        double acc = 0.0;
        // The sum starts at a = c because T is zero below its diagonal; the loop over k below
        // starts at j for the same reason.
        for (std::size_t a = c; a < q; ++a) acc += t[a * q + c] * gram[k * q + a];
        v[k] = acc;
      }
      for (std::size_t j = 0; j <= c; ++j) {
        double acc = 0.0;
        for (std::size_t k = j; k < q; ++k) acc += v[k] * t[k * q + j];
        // Row j <= column c, the upper triangle. The added 1 is the identity of the penalty, which
        // keeps the diagonal positive even where theta is 0.
        out[c * d + j] = acc + (j == c ? 1.0 : 0.0);
      }
    }
  } else {
    // With theta_p = 0.5 and a group weight of 8 this is 0.25 * 8 + 1 = 3.
    out[0] = theta_p * theta_p * lw(static_cast<Eigen::Index>(g)) + 1.0;
  }
  for (std::size_t j = 0; j < np; ++j) {
    const std::size_t k = q + j;
    // With G = 10, q = 2, np = 4, group 3 and slot 1 this is 20 + 12 + 1 = 33.
    const std::size_t nj = G * q + g * np + j;
    const double wj = lw(static_cast<Eigen::Index>(nj));
    double* col = out.data() + k * d;
    // Slots of one group share no rows, so their cross-products are 0. They are written out
    // because the buffer may still hold an earlier block.
    for (std::size_t r = q; r < q + np; ++r) col[r] = 0.0;
    col[k] = theta_n * theta_n * wj + 1.0;
    if (slopes) {
      double o[MAX_PRIMARY_Q];
      // Each row of the slot also lies in group g, so its product with the group's intercept is
      // the slot's own weight.
      o[0] = wj;
      for (std::size_t s = 1; s < q; ++s)
        o[s] = stats.x_z(static_cast<Eigen::Index>(lay.primary_slopes[s - 1]),
                         static_cast<Eigen::Index>(nj));
      for (std::size_t l = 0; l < q; ++l) {
        double acc = 0.0;
        for (std::size_t s = l; s < q; ++s) acc += t[s * q + l] * o[s];
        col[l] = theta_n * acc;
      }
    } else {
      col[0] = theta_p * theta_n * wj;
    }
  }
}

void assemble_fam_b(std::span<double> out, std::span<const double> crossed_scale,
                    std::span<const double> t, const kernel::LmmSuffStats& stats, std::size_t g,
                    double theta_p, double theta_n, std::size_t s, std::size_t n_c, bool slopes) {
  const auto& lay = stats.groupings;
  const std::size_t q = lay.q;
  const std::size_t G = lay.n_groups;
  const std::size_t np = lay.np;
  const std::size_t d = q + np;
  const std::size_t m = stats.xy_dim;
  if (q > MAX_PRIMARY_Q || s != n_c + m || out.size() < s * d || crossed_scale.size() < n_c ||
      (slopes && t.size() < q * q))
    throw Fault("assemble_fam_b: bad shape");
  const std::size_t W = lay.n_re;
  if (n_c > 0) {
    const double* czz = stats.crossed_zz.data();
    const double* cszz = stats.crossed_slope_zz.data();
    for (std::size_t i = 0; i < n_c; ++i) {
      const double ci = crossed_scale[i];
      // Column i of the crossed products, indexed by random-effect column; the slope products have
      // the same layout in an array of their own.
      const double* zcol = czz + i * W;
      if (slopes) {
        const double* scol = cszz + i * W;
        double zeta[MAX_PRIMARY_Q];
        zeta[0] = zcol[g];
        for (std::size_t u = 1; u < q; ++u) zeta[u] = scol[g + u * G];
        for (std::size_t j = 0; j < q; ++j) {
          double acc = 0.0;
          for (std::size_t u = j; u < q; ++u) acc += t[u * q + j] * zeta[u];
          out[j * s + i] = ci * acc;
        }
      } else {
        out[i] = theta_p * ci * zcol[g];
      }
      // Nested slots carry intercepts alone, so this line serves both cases.
      for (std::size_t j = 0; j < np; ++j) out[(q + j) * s + i] = theta_n * ci * zcol[G * q + g * np + j];
    }
  }
  const double* xyz = stats.xy_z.data();
  for (std::size_t j = 0; j < q; ++j) {
    // The first n_c rows of each column belong to the crossed effects; the fixed effects and the
    // response follow.
    double* ocol = out.data() + j * s + n_c;
    if (slopes) {
      for (std::size_t r = 0; r < m; ++r) {
        double acc = 0.0;
        for (std::size_t u = j; u < q; ++u) acc += t[u * q + j] * xyz[(g + u * G) * m + r];
        ocol[r] = acc;
      }
    } else {
      const double* zc = xyz + g * m;
      for (std::size_t r = 0; r < m; ++r) ocol[r] = theta_p * zc[r];
    }
  }
  for (std::size_t j = 0; j < np; ++j) {
    double* ocol = out.data() + (q + j) * s + n_c;
    const double* zc = xyz + (G * q + g * np + j) * m;
    for (std::size_t r = 0; r < m; ++r) ocol[r] = theta_n * zc[r];
  }
}

// Solves X R = B in place, columns left to right, since column i needs the finished columns before
// it. For R with rows (2, 1) and (0, 4) and a row (6, 11) of b: 6 / 2 = 3, then (11 - 1 * 3) / 4 =
// 2.
void fam_forward_solve(std::span<double> b, std::size_t rows, std::size_t d,
                       std::span<const double> r) {
  if (d == 0 || rows == 0) return;
  if (b.size() < rows * d || r.size() < d * d) throw Fault("fam_forward_solve: bad shape");
  for (std::size_t i = 0; i < d; ++i) {
    double* ci = b.data() + i * rows;
    const double* rcol = r.data() + i * d;
    for (std::size_t j = 0; j < i; ++j) {
      const double f = rcol[j];
      const double* cj = b.data() + j * rows;
      for (std::size_t k = 0; k < rows; ++k) ci[k] -= f * cj[k];
    }
    // The diagonal of R must be nonzero; the shape check above does not look at it.
    const double inv = 1.0 / rcol[i];
    for (std::size_t k = 0; k < rows; ++k) ci[k] *= inv;
  }
}

}  // namespace veltra::lmm
