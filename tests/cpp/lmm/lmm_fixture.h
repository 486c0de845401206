// Shared helpers of the LMM kernel tests: simulated and reference data sets, kernel set-up, a
// brute-force profiled deviance from explicit matrices.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/dense_deviance.h"
#include "lmm/groupings.h"
#include "lmm/kernel/deviance.h"
#include "lmm/lmm_kernel.h"

namespace veltra::lmm::testing {

// A model's data: design (column-major n x p), response, ids and optional weights.
struct Data {
  Eigen::MatrixXd x;
  std::vector<double> y;
  std::vector<std::uint32_t> primary;
  std::vector<std::vector<std::uint32_t>> extra;
  std::vector<double> weights;  // empty: unweighted
};

// Layout description: primary levels and slopes, then extra groupings (intercept only).
struct Shape {
  std::uint32_t groups = 1;
  std::vector<std::size_t> slopes;
  struct Extra {
    std::uint32_t relation;  // 0 crossed, 1 nested
    std::uint32_t levels;
  };
  std::vector<Extra> extra;
};

inline LmmGroupings layout_of(const Shape& s, std::size_t n) {
  spec::ReStructure re;
  re.primary_levels = s.groups;
  for (std::size_t v : s.slopes) re.primary_slopes.push_back(static_cast<std::uint32_t>(v));
  for (const auto& e : s.extra)
    re.extra_groupings.push_back({{}, static_cast<spec::Relation>(e.relation), e.levels});
  return LmmGroupings::from_cluster_spec_ext(std::optional(re), n, s.slopes, {});
}

struct Setup {
  bool rotate = true;
  bool weights = true;          // use Data::weights when present
  bool intercept_regressions = false;
};

// A dense kernel with the data accumulated (rotated into the kernel basis unless told otherwise)
// and both precomputations run.
inline LmmKernel make_kernel(const Shape& shape, const Data& d, Criterion crit, Setup setup = {}) {
  const auto n = static_cast<std::size_t>(d.x.rows());
  LmmKernel k = LmmKernel::for_layout(static_cast<std::size_t>(d.x.cols()), layout_of(shape, n), crit);
  auto& dk = k.dense();
  dk.stats->reset();
  std::optional<std::span<const double>> w;
  if (setup.weights && !d.weights.empty()) w = std::span<const double>(d.weights);
  dk.stats->add_rows_multi(linalg::view_of(d.x), d.y, d.primary, d.extra, w);
  if (setup.rotate) dk.stats->rotate_to_kernel_basis();
  kernel::precompute_balanced_collapse(*dk.stats, *dk.scratch);
  kernel::precompute_group_regressions(*dk.stats, *dk.scratch, setup.intercept_regressions);
  return k;
}

// The deviance through the family route (the cell and group-regression routes switched off).
inline double family_route_deviance(LmmKernel& k, std::span<const double> theta) {
  auto& sc = *k.dense().scratch;
  const auto nc = sc.n_cell_families, nr = sc.n_regressions;
  sc.n_cell_families = 0;
  sc.n_regressions = 0;
  const double v = k.deviance(theta);
  sc.n_cell_families = nc;
  sc.n_regressions = nr;
  return v;
}

// Brute force: Z and Lambda formed explicitly, the full penalised system factored by Eigen.
// Intercept-only extra groupings; weights optional. Same deviance definition (no constant).
inline double brute_force_deviance(const Shape& shape, const Data& d, std::span<const double> theta,
                                   Criterion crit) {
  const auto lay = layout_of(shape, static_cast<std::size_t>(d.x.rows()));
  const Eigen::Index n = d.x.rows();
  const auto W = static_cast<Eigen::Index>(lay.n_re);
  const auto G = static_cast<Eigen::Index>(lay.n_groups);
  const auto q = static_cast<Eigen::Index>(lay.q);
  Eigen::MatrixXd z = Eigen::MatrixXd::Zero(n, W);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Index g = d.primary[i];
    z(i, g) = 1.0;
    for (Eigen::Index t = 1; t < q; ++t) z(i, t * G + g) = d.x(i, static_cast<Eigen::Index>(lay.primary_slopes[t - 1]));
    for (std::size_t k = 0; k < lay.n_extra(); ++k)
      z(i, static_cast<Eigen::Index>(lay.extra_offsets[k] + d.extra[k][i])) = 1.0;
  }
  Eigen::MatrixXd lam = Eigen::MatrixXd::Zero(W, W);
  for (Eigen::Index g = 0; g < G; ++g) {
    std::size_t pos = 0;
    for (Eigen::Index c = 0; c < q; ++c)
      for (Eigen::Index r = c; r < q; ++r) lam(r * G + g, c * G + g) = theta[pos++];
  }
  for (std::size_t k = 0; k < lay.n_extra(); ++k) {
    const std::size_t off = lay.extra_offsets[k];
    std::size_t toff = 0, count = 0;
    if (lay.nested && lay.nested->extra == k) {
      toff = lay.nested->theta_offset;
      count = lay.n_groups * lay.np;
    } else {
      for (const auto& c : lay.crossed)
        if (c.extra == k) toff = c.theta_offset, count = c.levels;
    }
    for (std::size_t l = 0; l < count; ++l)
      lam(static_cast<Eigen::Index>(off + l), static_cast<Eigen::Index>(off + l)) = theta[toff];
  }
  const auto s = veltra::testing::dense_deviance(z, lam, d.x, d.y, d.weights, crit == Criterion::Reml);
  return s ? s->deviance : std::numeric_limits<double>::infinity();
}

// Random data for a layout: design [1, x1, ..., x_{p-1}], group sizes from `sizes`
// (cycled); crossed ids uniform over their levels, nested slots cycling within each group (so
// equal group sizes give equal slot weights).
inline Data simulate(const Shape& shape, std::size_t p, const std::vector<int>& sizes,
                     unsigned seed, bool weighted = false) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.5, 2.0);
  Data d;
  std::vector<std::uint32_t> prim;
  for (std::uint32_t g = 0; g < shape.groups; ++g)
    for (int r = 0; r < sizes[g % sizes.size()]; ++r) prim.push_back(g);
  const auto n = static_cast<Eigen::Index>(prim.size());
  d.primary = prim;
  d.x.resize(n, static_cast<Eigen::Index>(p));
  std::vector<double> b(shape.groups * 4);
  for (auto& v : b) v = z(rng);
  d.extra.resize(shape.extra.size());
  std::vector<std::uint32_t> row_in_group(shape.groups, 0);
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::uint32_t rank = row_in_group[prim[i]]++;
    d.x(i, 0) = 1.0;
    for (Eigen::Index j = 1; j < static_cast<Eigen::Index>(p); ++j) d.x(i, j) = 1.5 + z(rng) + 0.3 * j;
    double y = 1.0 + 0.5 * (p > 1 ? d.x(i, 1) : 0.0) + b[prim[i]] + 0.7 * z(rng);
    if (p > 1) y += 0.4 * b[prim[i] + shape.groups] * d.x(i, 1);
    for (std::size_t k = 0; k < shape.extra.size(); ++k) {
      const std::uint32_t levels = shape.extra[k].levels;
      const std::uint32_t code =
          shape.extra[k].relation == 1
              ? prim[i] * levels + rank % levels
              : std::uniform_int_distribution<std::uint32_t>(0, levels - 1)(rng);
      d.extra[k].push_back(code);
      y += 0.3 * std::sin(1.0 + code);
    }
    d.y.push_back(y);
    if (weighted) d.weights.push_back(u(rng));
  }
  return d;
}

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Reads one of the reference data sets written by tests/reference/lmm_deviance.R.
inline Data read_reference_data(const std::string& name, std::uint32_t nested_levels) {
  std::ifstream in(std::string(VELTRA_REFERENCE_DIR) + "/lmm_deviance/" + name + ".csv");
  if (!in) throw std::runtime_error("missing reference data " + name);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> cols(6);
  while (std::getline(in, line)) {
    auto f = split(line, ',');
    for (int j = 0; j < 6; ++j) cols[j].push_back(std::stod(f[j]));
  }
  Data d;
  const auto n = static_cast<Eigen::Index>(cols[0].size());
  d.x.resize(n, 3);
  d.extra.resize(1);
  for (Eigen::Index i = 0; i < n; ++i) {
    d.y.push_back(cols[0][i]);
    d.x(i, 0) = 1.0;
    d.x(i, 1) = cols[1][i];
    d.x(i, 2) = cols[2][i];
    const auto g = static_cast<std::uint32_t>(cols[3][i]);
    d.primary.push_back(g);
    if (nested_levels > 0)
      d.extra[0].push_back(g * nested_levels + static_cast<std::uint32_t>(cols[4][i]));
    else
      d.extra[0].push_back(static_cast<std::uint32_t>(cols[5][i]));
  }
  return d;
}

}  // namespace veltra::lmm::testing
