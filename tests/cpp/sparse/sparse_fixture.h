// Shared helpers of the sparse LMM tests: a model description with slopes on any grouping,
// seeded data for it, and the profiled deviance and conditional modes by brute force (Z and
// Lambda formed explicitly, the whole penalised system factored densely).
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "common/dense_deviance.h"
#include "lmm/groupings.h"
#include "lmm/scratch.h"

namespace veltra::sparse::testing {

struct Extra {
  std::uint32_t relation = 0;  // 0 crossed, 1 nested
  std::uint32_t levels = 1;    // nested: slots per primary group
  // Column indices into x. The intercept is implied and comes first, so {1} gives every level two
  // effects: the intercept and a slope on x column 1.
  std::vector<std::size_t> slopes;
};

struct Model {
  std::uint32_t groups = 1;
  std::vector<std::size_t> slopes;
  std::vector<Extra> extra;
};

struct Data {
  Eigen::MatrixXd x;  // n x p, column 0 all ones
  std::vector<double> y;
  std::vector<std::uint32_t> primary;
  std::vector<std::vector<std::uint32_t>> extra;
  std::vector<double> weights;  // empty: unweighted
  std::vector<double> row_factors;  // sqrt(weights)
};

// The slopes travel twice, as 32-bit values inside the spec and as size_t lists beside it. Both
// are filled from the same Model fields in the same order, and extra_slopes must stay parallel to
// extra_groupings.
inline lmm::LmmGroupings layout_of(const Model& m, std::size_t n) {
  spec::ReStructure re;
  re.primary_levels = m.groups;
  for (std::size_t v : m.slopes) re.primary_slopes.push_back(static_cast<std::uint32_t>(v));
  std::vector<std::vector<std::size_t>> extra_slopes;
  for (const auto& e : m.extra) {
    spec::Grouping gr;
    for (std::size_t v : e.slopes) gr.slopes.push_back(static_cast<std::uint32_t>(v));
    // An unchecked cast, so the numbers in Extra::relation have to equal the enumerator values.
    gr.relation = static_cast<spec::Relation>(e.relation);
    gr.levels = e.levels;
    re.extra_groupings.push_back(gr);
    extra_slopes.push_back(e.slopes);
  }
  return lmm::LmmGroupings::from_cluster_spec_ext(std::optional(re), n, m.slopes, extra_slopes);
}

// rows_per_group rows in every primary group; crossed codes uniform; nested slots cycling.
inline Data simulate(const Model& m, std::size_t p, std::size_t rows_per_group, unsigned seed,
                     bool weighted = false) {
  // One generator feeds every draw, so adding, dropping or reordering a draw changes all data
  // after it for the same seed.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.5, 2.0);
  Data d;
  const std::size_t n = m.groups * rows_per_group;
  d.x.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  d.extra.resize(m.extra.size());
  // One table serves all groupings. Codes are scaled, shifted and wrapped modulo 4096 to index it,
  // so large designs reuse effects instead of reading past the end.
  std::vector<double> level_effect(4096);
  for (auto& v : level_effect) v = z(rng);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows of a group are contiguous: with 3 rows per group, row 7 is group 2, rank 1.
    const auto g = static_cast<std::uint32_t>(i / rows_per_group);
    const auto rank = static_cast<std::uint32_t>(i % rows_per_group);
    const auto ii = static_cast<Eigen::Index>(i);
    d.x(ii, 0) = 1.0;
    for (Eigen::Index j = 1; j < static_cast<Eigen::Index>(p); ++j) d.x(ii, j) = z(rng) + 0.2 * static_cast<double>(j);
    double y = 1.0 + 0.5 * (p > 1 ? d.x(ii, 1) : 0.0) + level_effect[g % 4096] + 0.8 * z(rng);
    if (p > 1) y += 0.3 * level_effect[(g + 7) % 4096] * d.x(ii, 1);
    d.primary.push_back(g);
    for (std::size_t k = 0; k < m.extra.size(); ++k) {
      const std::uint32_t levels = m.extra[k].levels;
      // Nested codes are global, not per group: with 3 slots, rank 4 in group 2 gets 2 * 3 + 1 =
      // 7. Slots go unused when a group has fewer rows than slots, and a crossed level may never
      // be drawn. levels must be at least 1.
      const std::uint32_t code = m.extra[k].relation == 1
                                     ? g * levels + rank % levels
                                     : std::uniform_int_distribution<std::uint32_t>(0, levels - 1)(rng);
      d.extra[k].push_back(code);
      y += 0.5 * level_effect[(code * 13 + k) % 4096];
      if (!m.extra[k].slopes.empty()) y += 0.3 * level_effect[(code * 5 + 3) % 4096] * d.x(ii, static_cast<Eigen::Index>(m.extra[k].slopes[0]));
    }
    d.y.push_back(y);
    // The weight comes from the shared generator, so weighted and unweighted data from one seed
    // differ after the first row.
    if (weighted) {
      d.weights.push_back(u(rng));
      d.row_factors.push_back(std::sqrt(d.weights.back()));
    }
  }
  return d;
}

struct Brute {
  double deviance = std::numeric_limits<double>::infinity();
  Eigen::VectorXd u;  // spherical conditional modes at the GLS fixed effects
};

// Z (n x n_re) in the layout's random-effect order and Lambda from theta.
inline Brute brute_force(const Model& m, const Data& d, std::span<const double> theta,
                         lmm::Criterion crit) {
  // Z and Lambda are full n x W and W x W matrices, which suits small models only.
  const auto lay = layout_of(m, static_cast<std::size_t>(d.x.rows()));
  const Eigen::Index n = d.x.rows();
  const Eigen::Index p = d.x.cols();
  const auto W = static_cast<Eigen::Index>(lay.n_re);
  const std::size_t G = lay.n_groups;
  const std::size_t q = lay.q;
  Eigen::MatrixXd z = Eigen::MatrixXd::Zero(n, W);
  Eigen::MatrixXd lam = Eigen::MatrixXd::Zero(W, W);
  // Writes the lower triangle of one k x k block; idx maps its rows and columns to positions in
  // Lambda, which need not be adjacent.
  auto put_block = [&](const std::vector<std::size_t>& idx, std::size_t toff, std::size_t k) {
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t r = c; r < k; ++r)
        lam(static_cast<Eigen::Index>(idx[r]), static_cast<Eigen::Index>(idx[c])) =
            theta[lmm::theta_index(toff, k, r, c)];
  };
  for (std::size_t g = 0; g < G; ++g) {
    std::vector<std::size_t> idx;
    // Primary effects are stored term by term: with G = 20 and q = 2, group 3 owns positions 3 and
    // 23.
    for (std::size_t t = 0; t < q; ++t) idx.push_back(g + t * G);
    put_block(idx, 0, q);
  }
  for (std::size_t e = 0; e < lay.n_extra(); ++e) {
    const std::size_t k = lay.extra_q[e];
    std::size_t toff = 0;
    std::size_t count = 0;
    if (lay.nested && lay.nested->extra == e) {
      toff = lay.nested->theta_offset;
      count = G * lay.np;
    } else {
      for (const auto& c : lay.crossed)
        if (c.extra == e) toff = c.theta_offset, count = c.levels;
    }
    for (std::size_t l = 0; l < count; ++l) {
      std::vector<std::size_t> idx;
      // Extra effects are stored level by level, unlike the primary ones: with offset 40 and k =
      // 2, level 4 owns 48 and 49.
      for (std::size_t j = 0; j < k; ++j) idx.push_back(lay.extra_offsets[e] + l * k + j);
      put_block(idx, toff, k);
    }
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::size_t g = d.primary[static_cast<std::size_t>(i)];
    z(i, static_cast<Eigen::Index>(g)) = 1.0;
    for (std::size_t t = 1; t < q; ++t)
      z(i, static_cast<Eigen::Index>(g + t * G)) = d.x(i, static_cast<Eigen::Index>(lay.primary_slopes[t - 1]));
    for (std::size_t e = 0; e < lay.n_extra(); ++e) {
      const std::size_t k = lay.extra_q[e];
      const std::size_t at = lay.extra_offsets[e] + d.extra[e][static_cast<std::size_t>(i)] * k;
      z(i, static_cast<Eigen::Index>(at)) = 1.0;
      for (std::size_t j = 1; j < k; ++j)
        z(i, static_cast<Eigen::Index>(at + j)) = d.x(i, static_cast<Eigen::Index>(lay.extra_slopes[e][j - 1]));
    }
  }
  const auto s = veltra::testing::dense_deviance(z, lam, d.x, d.y, d.weights, crit == lmm::Criterion::Reml);
  Brute out;
  // Without a result the caller gets an infinite deviance and an empty u.
  if (!s) return out;
  out.deviance = s->deviance;
  const Eigen::MatrixXd& l = s->l;
  const Eigen::MatrixXd& zl = s->zl;
  const Eigen::MatrixXd& xy = s->xy;
  const Eigen::VectorXd& sw = s->sw;
  // The factor is ordered random effects, fixed effects, response, so the response is its last
  // row.
  const Eigen::Index dim = W + p + 1;
  // beta from the [X y] block, then u from the random-effect block.
  const Eigen::MatrixXd lx = l.block(W, W, p, p);
  const Eigen::VectorXd ry = l.block(dim - 1, W, 1, p).transpose();
  // That row's fixed-effect part is already forward-solved, so one back substitution gives beta.
  const Eigen::VectorXd beta = lx.transpose().triangularView<Eigen::Upper>().solve(ry);
  const Eigen::MatrixXd sys = s->a.topLeftCorner(W, W);
  // The response column of xy is already scaled by sw, so X beta needs the same scaling before
  // subtraction.
  const Eigen::VectorXd rhs = zl.transpose() * (xy.col(p) - sw.asDiagonal() * d.x * beta);
  out.u = sys.llt().solve(rhs);
  return out;
}

}  // namespace veltra::sparse::testing
