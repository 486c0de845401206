// Structured-layout kernels against dense Eigen: coupling index, scatter, factorization with
// dense and sparse tails, the three downdate paths, solves, the per-component tail inverse and
// the dual instances.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "dual/dual.h"
#include "fault.h"
#include "glmm/pirls/structured.h"

namespace veltra::glmm::pirls::blocked_extras {
namespace {

using workspace::StructuredSchur;

// A random structured design: rows in clusters, d = q + np values of Z Lambda per row (one nested
// slot set), one entry per crossed grouping with disjoint level ranges in the tail.
struct Design {
  StructuredDims dims;
  std::size_t n = 0;
  std::vector<std::uint32_t> row_cluster, extra_cols, coupling_cols, coupling_ptr, extra_slots;
  std::vector<std::uint8_t> extra_counts;
  std::vector<double> zl, lambdas, w, y, pw, mu, eta, scores;
  std::vector<double> blocks, coupling, tail, rhs;

  // Design for G clusters, q primary effects, np nested slots and crossed groupings with the given
  // level counts; rows_per_cluster rows in each cluster; with probability skip a row has no
  // crossed entries.
  static Design make(std::size_t g, std::size_t q, std::size_t np, std::vector<std::size_t> levels,
                     std::size_t rows_per_cluster, unsigned seed, double skip = 0.1) {
    Design s;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    std::uniform_real_distribution<double> pos(0.2, 1.5);
    s.dims = {g, q, np, 0};
    for (std::size_t l : levels) s.dims.t += l;
    const std::size_t d = s.dims.d();
    s.n = g * rows_per_cluster;
    s.row_cluster.resize(s.n);
    s.extra_cols.assign(6 * s.n, 0);
    s.extra_counts.assign(s.n, 0);
    s.extra_slots.assign(6 * s.n, 99);
    s.zl.assign(s.n * d, 0.0);
    for (std::size_t l = 0; l < levels.size(); ++l) s.lambdas.push_back(pos(rng));
    for (std::size_t i = 0; i < s.n; ++i) {
      s.row_cluster[i] = static_cast<std::uint32_t>((i * 7 + seed) % g);
      for (std::size_t k = 0; k < q; ++k) s.zl[i * d + k] = k == 0 ? 0.8 : unif(rng);
      if (np > 0) s.zl[i * d + q + rng() % np] = 0.6;
      if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) < skip) continue;
      std::size_t off = 0;
      for (std::size_t l = 0; l < levels.size(); ++l) {
        s.extra_cols[6 * i + l] = static_cast<std::uint32_t>(off + rng() % levels[l]);
        off += levels[l];
      }
      s.extra_counts[i] = static_cast<std::uint8_t>(levels.size());
    }
    s.coupling_cols.assign(6 * s.n + 1, 0);
    s.coupling_ptr.assign(g + 1, 0);
    build_coupling_csr(s.row_cluster, s.extra_cols, s.extra_counts, g, s.n, s.coupling_cols,
                       s.coupling_ptr, s.extra_slots);
    for (std::size_t i = 0; i < s.n; ++i) {
      s.w.push_back(pos(rng));
      s.y.push_back(static_cast<double>(rng() % 2));
      s.pw.push_back(1.0);
      s.mu.push_back(0.3 + 0.4 * std::uniform_real_distribution<double>(0.0, 1.0)(rng));
      s.eta.push_back(std::log(s.mu.back() / (1.0 - s.mu.back())));
    }
    s.scores.assign(s.n, 0.0);
    s.blocks.assign(g * d * d + 1, 0.0);
    s.coupling.assign(d * s.coupling_ptr[g] + 1, 0.0);
    s.tail.assign(s.dims.t * s.dims.t + 1, 0.0);
    s.rhs.assign(s.dims.n_modes() + 1, 0.0);
    return s;
  }

  template <class T>
  StructuredFactor<T> view(std::vector<T>& b, std::vector<T>& c, std::vector<T>& t, std::vector<T>& r,
                           std::vector<T>& sc, const std::vector<T>& z, const std::vector<T>& lam,
                           StructuredSchur* sparse) const {
    StructuredFactor<T> f;
    f.blocks = b;
    f.coupling = c;
    f.tail = t;
    f.rhs = r;
    f.scores = sc;
    f.zl = z;
    f.extra_lambdas = lam;
    f.extra_cols = extra_cols;
    f.extra_counts = extra_counts;
    f.coupling_cols = coupling_cols;
    f.coupling_ptr = coupling_ptr;
    f.extra_slots = extra_slots;
    f.dims = dims;
    f.row_cluster = row_cluster;
    f.sparse_tail = sparse;
    f.family = {spec::FamilyTag::Binomial, 0};
    return f;
  }

  StructuredFactor<double> view(StructuredSchur* sparse = nullptr) {
    return view<double>(blocks, coupling, tail, rhs, scores, zl, lambdas, sparse);
  }

  // Z Lambda in system order (n x (G d + T)).
  Eigen::MatrixXd z_system() const {
    const std::size_t d = dims.d();
    Eigen::MatrixXd z = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n),
                                              static_cast<Eigen::Index>(dims.n_modes()));
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<Eigen::Index>(i);
      for (std::size_t j = 0; j < d; ++j) z(r, static_cast<Eigen::Index>(row_cluster[i] * d + j)) = zl[i * d + j];
      for (std::size_t l = 0; l < extra_counts[i]; ++l)
        z(r, static_cast<Eigen::Index>(dims.g * d + extra_cols[6 * i + l])) = lambdas[l];
    }
    return z;
  }

  Eigen::MatrixXd dense_system() const {
    const Eigen::MatrixXd z = z_system();
    Eigen::VectorXd wv = Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(n));
    return Eigen::MatrixXd::Identity(z.cols(), z.cols()) + z.transpose() * wv.asDiagonal() * z;
  }

  // The scattered system plus I, read back into a dense symmetric matrix (system order).
  Eigen::MatrixXd read_back() const {
    const std::size_t d = dims.d(), g = dims.g, t = dims.t;
    Eigen::MatrixXd m = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(dims.n_modes()),
                                                  static_cast<Eigen::Index>(dims.n_modes()));
    const auto put = [&](std::size_t a, std::size_t b, double v) {
      m(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += v;
      if (a != b) m(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a)) += v;
    };
    for (std::size_t c = 0; c < g; ++c) {
      for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = 0; k <= j; ++k) put(c * d + j, c * d + k, blocks[c * d * d + j * d + k]);
      const std::size_t a = coupling_ptr[c], mc = coupling_ptr[c + 1] - a;
      for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = 0; k < mc; ++k)
          put(g * d + coupling_cols[a + k], c * d + j, coupling[d * a + j * mc + k]);
    }
    for (std::size_t a = 0; a < t; ++a)
      for (std::size_t b = 0; b <= a; ++b) put(g * d + a, g * d + b, tail[a * t + b]);
    return m;
  }

  bool strict_upper_zero() const {
    const std::size_t d = dims.d(), t = dims.t;
    for (std::size_t c = 0; c < dims.g; ++c)
      for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = j + 1; k < d; ++k)
          if (blocks[c * d * d + j * d + k] != 0.0) return false;
    for (std::size_t a = 0; a < t; ++a)
      for (std::size_t b = a + 1; b < t; ++b)
        if (tail[a * t + b] != 0.0) return false;
    return true;
  }
};

template <class T>
std::vector<T> lift(const std::vector<double>& v) {
  std::vector<T> out;
  for (double x : v) out.emplace_back(x);
  return out;
}

double half_logdet(const Eigen::MatrixXd& m) {
  const Eigen::LLT<Eigen::MatrixXd> llt(m);
  return llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
}

StructuredSchur schur_for(const Design& s, std::optional<std::size_t> dense_from = std::nullopt) {
  return workspace::build_structured_schur(s.dims.t, s.coupling_cols, s.coupling_ptr, s.dims.d(), dense_from);
}

TEST(CouplingCsr, ListsSlotsAndEdgeCases) {
  // Rows: cluster 1 touches 5, 2, 5; cluster 0 none; cluster 2 touches 3 only; row 3 has count 0.
  const std::vector<std::uint32_t> cl = {1, 1, 2, 1, 0};
  std::vector<std::uint32_t> cols(30, 0);
  cols[0] = 5; cols[1] = 2;
  cols[6] = 5;
  cols[12] = 3; cols[13] = 3 + 0;  // second entry of row 2 unused: count 1
  cols[18] = 7;                     // count 0: ignored
  const std::vector<std::uint8_t> counts = {2, 1, 1, 0, 0};
  std::vector<std::uint32_t> ccols(8, 77), ptr(4, 77), slots(30, 99);
  build_coupling_csr(cl, cols, counts, 3, 5, ccols, ptr, slots);
  EXPECT_EQ(ptr, (std::vector<std::uint32_t>{0, 0, 2, 3}));
  EXPECT_EQ(ccols[0], 2u);
  EXPECT_EQ(ccols[1], 5u);
  EXPECT_EQ(ccols[2], 3u);
  EXPECT_EQ(slots[0], 1u);
  EXPECT_EQ(slots[1], 0u);
  EXPECT_EQ(slots[6], 1u);   // same column, same slot
  EXPECT_EQ(slots[12], 0u);  // single-column list
  EXPECT_EQ(slots[13], 99u);
  EXPECT_EQ(slots[18], 99u);  // count 0: untouched

  // Rows in another order give the same lists.
  const std::vector<std::uint32_t> cl2 = {2, 1, 1, 1, 0};
  std::vector<std::uint32_t> cols2(30, 0);
  cols2[0] = 3; cols2[6] = 5; cols2[7] = 2; cols2[12] = 5;
  const std::vector<std::uint8_t> counts2 = {1, 2, 1, 0, 0};
  std::vector<std::uint32_t> ccols2(8, 0), ptr2(4, 0), slots2(30, 0);
  build_coupling_csr(cl2, cols2, counts2, 3, 5, ccols2, ptr2, slots2);
  EXPECT_EQ(ptr2, ptr);
  EXPECT_TRUE(std::equal(ccols.begin(), ccols.begin() + 3, ccols2.begin()));

  std::vector<std::uint32_t> p0(1, 5);
  build_coupling_csr({}, {}, {}, 0, 0, ccols, p0, slots);
  EXPECT_EQ(p0[0], 0u);
  std::vector<std::uint32_t> short_ptr(3);
  EXPECT_THROW(build_coupling_csr(cl, cols, counts, 3, 5, ccols, short_ptr, slots), Fault);
  const std::vector<std::uint32_t> bad_cluster = {3, 0, 0, 0, 0};
  EXPECT_THROW(build_coupling_csr(bad_cluster, cols, counts, 3, 5, ccols, ptr, slots), Fault);
}

struct Shape {
  const char* name;
  std::size_t g, q, np;
  std::vector<std::size_t> levels;
  std::size_t rows;
};

class StructuredShapes : public ::testing::TestWithParam<Shape> {};

// Scatter + I = I + Lambda'Z'WZ Lambda; half log-determinant and solves in every tail mode.
TEST_P(StructuredShapes, ScatterFactorSolveMatchDense) {
  const Shape& sh = GetParam();
  Design s = Design::make(sh.g, sh.q, sh.np, sh.levels, sh.rows, 11);
  const Eigen::MatrixXd m = s.dense_system();
  const double want = half_logdet(m);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  Eigen::VectorXd b(m.rows());
  for (Eigen::Index i = 0; i < b.size(); ++i) b(i) = unif(rng);
  const Eigen::VectorXd x_want = m.llt().solve(b);

  // Sparse structure: its own split, every column in the dense block, every column sparse.
  std::vector<std::optional<std::size_t>> splits = {std::nullopt, std::size_t{0}, std::size_t{100000}};
  for (int mode = 0; mode < 1 + static_cast<int>(splits.size()); ++mode) {
    SCOPED_TRACE(mode);
    std::optional<StructuredSchur> schur;
    if (mode > 0) schur = schur_for(s, splits[static_cast<std::size_t>(mode - 1)]);
    StructuredFactor<double> f = s.view(schur ? &*schur : nullptr);
    f.scatter(s.w, s.mu, s.eta, s.y, s.pw, s.n, nullptr);
    EXPECT_TRUE(s.strict_upper_zero());
    EXPECT_LT((s.read_back() - m).cwiseAbs().maxCoeff(), 1e-12);
    // scores: binomial logit without prior weights
    for (std::size_t i = 0; i < s.n; ++i) ASSERT_EQ(s.scores[i], s.y[i] - s.mu[i]);
    const std::optional<double> h = f.factor_logdet();
    ASSERT_TRUE(h.has_value());
    EXPECT_NEAR(*h, want, 1e-10 * (1.0 + std::abs(want)));
    for (Eigen::Index i = 0; i < b.size(); ++i) s.rhs[static_cast<std::size_t>(i)] = b(i);
    f.solve_in_place();
    for (Eigen::Index i = 0; i < b.size(); ++i) EXPECT_NEAR(s.rhs[static_cast<std::size_t>(i)], x_want(i), 1e-10);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StructuredShapes,
    ::testing::Values(Shape{"crossed_q1", 12, 1, 0, {7, 3}, 9},
                      Shape{"crossed_q2", 10, 2, 0, {9}, 8},
                      Shape{"nested_no_tail", 8, 1, 3, {}, 6},
                      Shape{"nested_and_crossed", 9, 2, 2, {5, 4, 2}, 10},
                      Shape{"tail_of_one", 6, 1, 0, {1}, 5},
                      Shape{"wide_tail", 30, 1, 0, {120, 80}, 12},
                      Shape{"d8", 5, 3, 5, {20}, 12}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StructuredFactor, EtaFromModeMatchesDense) {
  Design s = Design::make(7, 2, 2, {5, 3}, 6, 5);
  const std::size_t d = s.dims.d(), g = s.dims.g;
  std::vector<double> u(s.dims.n_modes()), ef(s.n), eta(s.n), r(s.n);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  for (double& v : u) v = unif(rng);
  for (std::size_t i = 0; i < s.n; ++i) {
    ef[i] = unif(rng);
    r[i] = unif(rng);
  }
  // Mode order -> system order.
  Eigen::VectorXd us(static_cast<Eigen::Index>(u.size()));
  for (std::size_t c = 0; c < g; ++c)
    for (std::size_t k = 0; k < d; ++k)
      us(static_cast<Eigen::Index>(c * d + k)) = k < s.dims.q ? u[c * s.dims.q + k] : u[g * s.dims.q + c * s.dims.np + k - s.dims.q];
  for (std::size_t t = 0; t < s.dims.t; ++t) us(static_cast<Eigen::Index>(g * d + t)) = u[g * d + t];
  const Eigen::VectorXd want = s.z_system() * us;
  StructuredFactor<double> f = s.view();
  const double sum = f.eta_from_mode(u, ef, eta, r, s.n);
  double want_sum = 0.0;
  for (std::size_t i = 0; i < s.n; ++i) {
    EXPECT_NEAR(eta[i], want(static_cast<Eigen::Index>(i)) + ef[i], 1e-13);
    want_sum += eta[i] * r[i];
  }
  EXPECT_NEAR(sum, want_sum, 1e-12);
  EXPECT_EQ(f.eta_from_mode(u, ef, eta, r, 0), 0.0);
}

// A row with two entries in tail columns K1 < K2 adds only to the lower triangle; zero weights
// leave an all-zero system (the identity comes with factor_logdet).
TEST(StructuredScatter, TriangleRuleAndZeroWeights) {
  Design s = Design::make(3, 1, 0, {4, 4}, 4, 2, 0.0);
  std::vector<double> zero(s.n, 0.0);
  StructuredFactor<double> f = s.view();
  f.scatter(zero, s.mu, s.eta, s.y, s.pw, s.n, nullptr);
  for (std::size_t i = 0; i < s.dims.g; ++i) EXPECT_EQ(s.blocks[i], 0.0);
  for (double v : std::vector<double>(s.tail.begin(), s.tail.end() - 1)) EXPECT_EQ(v, 0.0);
  for (std::size_t k = 0; k < s.coupling_ptr[s.dims.g]; ++k) EXPECT_EQ(s.coupling[k], 0.0);
  // Empty rows: everything zero, scores untouched.
  s.scores.assign(s.n, 42.0);
  f.scatter(s.w, s.mu, s.eta, s.y, s.pw, 0, nullptr);
  EXPECT_EQ(s.scores[0], 42.0);
}

// The three downdate paths give the same Schur complement; d = 1 with 257 coupled columns spans
// two tiles of the single-column path.
TEST(TailKernel, DowndatePathsAgree) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  for (std::size_t d : {1u, 2u, 5u}) {
    SCOPED_TRACE(d);
    const std::size_t m = d == 1 ? 257 : 40;
    const std::size_t t = m + 13;
    std::vector<std::uint32_t> cols;
    for (std::size_t k = 0; k < m; ++k) cols.push_back(static_cast<std::uint32_t>(k + (k > 100 ? 13 : 0)));
    // A_c = L L' with a well-conditioned L; B_c random.
    Eigen::MatrixXd a = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(d)) * 2.0;
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < i; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = 0.3 * unif(rng);
    const Eigen::MatrixXd l = a.llt().matrixL();
    std::vector<double> lc(d * d, 0.0), bc(d * m);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j <= i; ++j) lc[i * d + j] = l(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    for (double& v : bc) v = unif(rng);
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> bm(bc.data(), static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(m));
    const Eigen::MatrixXd p = bm.transpose() * a.llt().solve(Eigen::MatrixXd(bm));
    std::vector<double> base(t * t, 0.0);
    for (std::size_t i = 0; i < t * t; ++i) base[i] = unif(rng);

    // Single-column path (d = 1) or dense path (no structure), then the sparse path.
    std::vector<double> dense = base, sparse_tail = base;
    TailKernel<double>::tail_downdate(lc, d, bc, t, cols, nullptr, dense);
    const std::vector<std::uint32_t> ptr = {0, static_cast<std::uint32_t>(m)};
    StructuredSchur schur = workspace::build_structured_schur(t, cols, ptr, d);
    TailKernel<double>::tail_downdate(lc, d, bc, t, cols, &schur, sparse_tail);
    // The Dual path (dense for every d) on the same values.
    auto lc4 = lift<dual::Dual<4>>(lc), bc4 = lift<dual::Dual<4>>(bc), tail4 = lift<dual::Dual<4>>(base);
    TailKernel<dual::Dual<4>>::tail_downdate(lc4, d, bc4, t, cols, nullptr, tail4);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < t; ++k) {
        const std::size_t pos = cols[i] * t + k;
        const bool lower_touched = k <= cols[i] && std::find(cols.begin(), cols.end(), k) != cols.end();
        double want = base[pos];
        if (lower_touched) {
          const auto kk = static_cast<Eigen::Index>(std::find(cols.begin(), cols.end(), k) - cols.begin());
          want -= p(static_cast<Eigen::Index>(i), kk);
        }
        ASSERT_NEAR(dense[pos], want, 1e-12) << i << "," << k;
        ASSERT_NEAR(sparse_tail[pos], want, 1e-12);
        ASSERT_NEAR(tail4[pos].val, want, 1e-12);
      }
    }
  }
  // Coupling columns out of order or repeated in the single-column path: a Fault (a repeated
  // column must not pass for a consecutive run: {0, 0, 2} spans three positions).
  std::vector<double> lc = {1.0}, bc = {1.0, 1.0, 1.0}, tail(9, 0.0);
  const std::vector<std::uint32_t> desc = {2, 1}, repeated = {0, 0, 2};
  EXPECT_THROW(TailKernel<double>::tail_downdate(lc, 1, bc, 3, desc, nullptr, tail), Fault);
  EXPECT_THROW(TailKernel<double>::tail_downdate(lc, 1, bc, 3, repeated, nullptr, tail), Fault);
  // A block order above 8 in the dense path.
  std::vector<double> l9(81, 0.0), b9(9, 1.0);
  const std::vector<std::uint32_t> one = {0};
  EXPECT_THROW(TailKernel<double>::tail_downdate(l9, 9, b9, 3, one, nullptr, tail), Fault);
}

// S^-1 per connected component (1, 8 and 9 members) in the sparse mode, against the dense
// inverse; entries between components keep the zeros of the output; the fallback rewrites all.
TEST(TailKernel, InversePerComponentAndFallback) {
  const std::size_t t = 1 + 8 + 9;
  // Components: {0}, {1..8}, {9..17}, each from one cluster's list.
  std::vector<std::uint32_t> ccols, ptr = {0};
  for (std::uint32_t k = 0; k < 1; ++k) ccols.push_back(k);
  ptr.push_back(static_cast<std::uint32_t>(ccols.size()));
  for (std::uint32_t k = 1; k < 9; ++k) ccols.push_back(k);
  ptr.push_back(static_cast<std::uint32_t>(ccols.size()));
  for (std::uint32_t k = 9; k < 18; ++k) ccols.push_back(k);
  ptr.push_back(static_cast<std::uint32_t>(ccols.size()));
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> unif(-0.2, 0.2);
  Eigen::MatrixXd s = Eigen::MatrixXd::Zero(t, t);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t a = ptr[c]; a < ptr[c + 1]; ++a)
      for (std::size_t b = ptr[c]; b <= a; ++b) {
        const double v = a == b ? 2.0 + unif(rng) : unif(rng);
        s(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = s(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a)) = v;
      }
  const Eigen::MatrixXd inv = s.inverse();
  std::vector<double> tail(t * t, 0.0);
  for (std::size_t a = 0; a < t; ++a)
    for (std::size_t b = 0; b <= a; ++b) tail[a * t + b] = s(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
  StructuredSchur schur = workspace::build_structured_schur(t, ccols, ptr, 1);
  ASSERT_EQ(schur.comp_ptr.size(), 4u);
  ASSERT_TRUE(TailKernel<double>::tail_factor(tail, t, &schur).has_value());
  std::vector<double> work(t), out(t * t, 0.0);
  TailKernel<double>::tail_inverse(tail, t, &schur, work, out);
  for (std::size_t a = 0; a < t; ++a)
    for (std::size_t b = 0; b < t; ++b) EXPECT_NEAR(out[a * t + b], inv(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)), 1e-13);
  EXPECT_EQ(out[0 * t + 1], 0.0);
  const double s00 = std::sqrt(s(0, 0));
  EXPECT_EQ(out[0], (1.0 / s00) / s00);

  // Dense mode on the factored dense tail gives the same inverse.
  std::vector<double> dtail = tail;
  ASSERT_TRUE(TailKernel<double>::tail_factor(dtail, t, nullptr).has_value());
  std::vector<double> dout(t * t, 0.0);
  TailKernel<double>::tail_inverse(dtail, t, nullptr, work, dout);
  for (std::size_t i = 0; i < t * t; ++i) EXPECT_NEAR(dout[i], out[i], 1e-13);

  // A component that no longer factors (its entries spoiled after the factorization) sends the
  // call to the whole factor: every entry rewritten, also those of finished components.
  tail[17 * t + 17] = -1.0;
  std::vector<double> fout(t * t, 7.0);
  TailKernel<double>::tail_inverse(tail, t, &schur, work, fout);
  for (std::size_t a = 0; a < t; ++a)
    for (std::size_t b = 0; b < t; ++b) EXPECT_NEAR(fout[a * t + b], inv(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)), 1e-13);

  // T = 0: nothing written, the dense factor gives 0.
  std::vector<double> empty;
  EXPECT_EQ(*TailKernel<double>::tail_factor(empty, 0, nullptr), 0.0);
}

// With pairs_only, a component the structure lists by pairs gets its diagonal and each pair of
// columns that share a cluster equal to the whole inverse bit for bit, the other entries left
// alone; one where nearly every pair is coupled is inverted whole. Rows: few columns a cluster,
// the same few pairs met in many clusters, and dense clusters.
TEST(TailKernel, PairsOnlyMatchTheWholeInverse) {
  const struct {
    const char* name;
    std::size_t t, clusters, max_cols, window;  // a cluster's columns drawn from [base, base + window)
    bool by_pairs;
  } rows[] = {{"few columns a cluster", 60, 120, 3, 60, true},
              {"pairs repeated across clusters", 40, 400, 3, 4, true},
              {"dense clusters", 40, 60, 20, 40, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (unsigned seed = 0; seed < 5; ++seed) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      const std::size_t t = r.t;
      std::vector<std::uint32_t> ccols, ptr = {0};
      // A chain through every column keeps one component.
      for (std::uint32_t k = 0; k + 1 < t; ++k) {
        ccols.push_back(k);
        ccols.push_back(k + 1);
        ptr.push_back(static_cast<std::uint32_t>(ccols.size()));
      }
      for (std::size_t c = 0; c < r.clusters; ++c) {
        const std::uint32_t base = static_cast<std::uint32_t>(rng() % (t - r.window + 1));
        const std::size_t a = 1 + rng() % r.max_cols;
        std::vector<std::uint32_t> l;
        while (l.size() < std::min(a, r.window)) {
          const std::uint32_t v = base + static_cast<std::uint32_t>(rng() % r.window);
          if (std::find(l.begin(), l.end(), v) == l.end()) l.push_back(v);
        }
        std::sort(l.begin(), l.end());
        ccols.insert(ccols.end(), l.begin(), l.end());
        ptr.push_back(static_cast<std::uint32_t>(ccols.size()));
      }
      std::uniform_real_distribution<double> unif(-0.3, 0.3);
      Eigen::MatrixXd s = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(t));
      for (std::size_t c = 0; c + 1 < ptr.size(); ++c) {
        std::vector<double> b(ptr[c + 1] - ptr[c]);
        for (double& v : b) v = unif(rng);
        for (std::size_t x = ptr[c]; x < ptr[c + 1]; ++x)
          for (std::size_t y = ptr[c]; y < ptr[c + 1]; ++y)
            s(ccols[x], ccols[y]) += b[x - ptr[c]] * b[y - ptr[c]];
      }
      std::vector<double> tail(t * t, 0.0);
      for (std::size_t a = 0; a < t; ++a)
        for (std::size_t b = 0; b <= a; ++b) tail[a * t + b] = s(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
      StructuredSchur schur = workspace::build_structured_schur(t, ccols, ptr, 1);
      ASSERT_EQ(schur.comp_ptr.size(), 2u);
      EXPECT_EQ(schur.comp_by_pairs[0] != 0, r.by_pairs);
      ASSERT_TRUE(TailKernel<double>::tail_factor(tail, t, &schur).has_value());
      const double kMark = -7.0;
      std::vector<double> work(t), whole(t * t, 0.0), part(t * t, kMark);
      TailKernel<double>::tail_inverse(tail, t, &schur, work, whole);
      TailKernel<double>::tail_inverse(tail, t, &schur, work, part, true);
      const Eigen::MatrixXd inv = s.inverse();
      std::vector<char> read(t * t, 0);
      for (std::size_t a = 0; a < t; ++a) read[a * t + a] = 1;
      for (std::size_t c = 0; c + 1 < ptr.size(); ++c)
        for (std::size_t x = ptr[c]; x < ptr[c + 1]; ++x)
          for (std::size_t y = ptr[c]; y < ptr[c + 1]; ++y) read[ccols[x] * t + ccols[y]] = 1;
      std::size_t left = 0;
      for (std::size_t a = 0; a < t; ++a)
        for (std::size_t b = 0; b < t; ++b) {
          const std::size_t i = a * t + b;
          EXPECT_NEAR(whole[i], inv(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)), 1e-12);
          if (read[i] != 0 || !r.by_pairs) {
            EXPECT_EQ(part[i], whole[i]) << a << "," << b;
          } else {
            EXPECT_EQ(part[i], kMark) << a << "," << b;
            ++left;
          }
        }
      if (r.by_pairs) EXPECT_GT(left, 0u);
    }
  }
}

// Failures: a cluster block or the Schur complement not positive definite gives absent; an
// infinite log-determinant in the sparse mode too.
TEST(StructuredFactor, FailuresAreAbsent) {
  Design s = Design::make(4, 1, 0, {3}, 4, 1, 0.0);
  StructuredFactor<double> f = s.view();
  f.scatter(s.w, s.mu, s.eta, s.y, s.pw, s.n, nullptr);
  std::vector<double> blocks = s.blocks, tail = s.tail, coupling = s.coupling;
  s.blocks[2] = -5.0;  // cluster 2
  EXPECT_FALSE(f.factor_logdet().has_value());
  for (int sparse_mode = 0; sparse_mode < 2; ++sparse_mode) {
    std::optional<StructuredSchur> schur;
    if (sparse_mode) schur = schur_for(s);
    s.blocks = blocks;
    s.tail = tail;
    s.tail[0] = -10.0;  // S not positive definite, every block is
    StructuredFactor<double> g = s.view(schur ? &*schur : nullptr);
    EXPECT_FALSE(g.factor_logdet().has_value());
    s.blocks = blocks;
    s.tail = tail;
    s.tail[0] = std::numeric_limits<double>::infinity();
    StructuredFactor<double> h = s.view(schur ? &*schur : nullptr);
    EXPECT_FALSE(h.factor_logdet().has_value());
  }
  // G = 0: the tail alone.
  std::vector<double> t2 = {4.0, 0.0, 1.0, 9.0};
  const std::vector<std::uint32_t> ptr0 = {0};
  const auto h = structured_factor<double>({0, 1, 0, 2}, {}, {}, t2, {}, ptr0, nullptr);
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(*h, std::log(2.0) + 0.5 * std::log(9.0 - 0.25), 1e-14);
}

// The dual instances: value parts equal the double results; the derivative of the half
// log-determinant with respect to one crossed lambda matches central differences, in Dual and
// HyperDual arithmetic (second derivative against differences of the first).
TEST(StructuredFactor, DualInstancesCarryDerivatives) {
  Design s = Design::make(8, 2, 1, {6, 4}, 7, 21);
  const auto logdet_at = [&](double lam0) {
    Design c = s;
    c.lambdas[0] = lam0;
    StructuredFactor<double> f = c.view();
    f.scatter(c.w, c.mu, c.eta, c.y, c.pw, c.n, nullptr);
    return *f.factor_logdet();
  };
  const auto run = [&]<class T>(T) {
    std::vector<T> b(s.blocks.size()), c(s.coupling.size()), t(s.tail.size()), r(s.rhs.size()), sc(s.n);
    std::vector<T> zl = lift<T>(s.zl), lam = lift<T>(s.lambdas);
    std::vector<T> w = lift<T>(s.w), mu = lift<T>(s.mu), eta = lift<T>(s.eta);
    lam[0].grad[0] = 1.0;
    StructuredFactor<T> f = s.view<T>(b, c, t, r, sc, zl, lam, nullptr);
    f.scatter(w, mu, eta, s.y, s.pw, s.n, nullptr);
    return *f.factor_logdet();
  };
  const double h = 1e-5;
  const double l0 = s.lambdas[0];
  const double fd1 = (logdet_at(l0 + h) - logdet_at(l0 - h)) / (2 * h);
  const double fd2 = (logdet_at(l0 + h) - 2 * logdet_at(l0) + logdet_at(l0 - h)) / (h * h);
  const auto d4 = run(dual::Dual<4>{});
  EXPECT_NEAR(d4.val, logdet_at(l0), 1e-12);
  EXPECT_NEAR(d4.grad[0], fd1, 1e-6 * (1 + std::abs(fd1)));
  EXPECT_EQ(d4.grad[1], 0.0);
  const auto h4 = run(dual::HyperDual<4>{});
  EXPECT_NEAR(h4.val, logdet_at(l0), 1e-12);
  EXPECT_NEAR(h4.grad[0], fd1, 1e-6 * (1 + std::abs(fd1)));
  EXPECT_NEAR(h4.hess[0], fd2, 1e-3 * (1 + std::abs(fd2)));
}

// Solve with the factors of a system returns the vector it was built from; Dual values agree.
TEST(StructuredSolve, DualValuePartEqualsDouble) {
  Design s = Design::make(6, 1, 2, {5}, 6, 4);
  StructuredFactor<double> f = s.view();
  f.scatter(s.w, s.mu, s.eta, s.y, s.pw, s.n, nullptr);
  auto b = lift<dual::Dual<5>>(s.blocks), c = lift<dual::Dual<5>>(s.coupling), t = lift<dual::Dual<5>>(s.tail);
  ASSERT_TRUE(f.factor_logdet().has_value());
  for (std::size_t j = 0; j < s.dims.t; ++j) t[j * s.dims.t + j] = t[j * s.dims.t + j] + dual::Dual<5>(1.0);
  for (std::size_t cl = 0; cl < s.dims.g; ++cl)
    for (std::size_t j = 0; j < s.dims.d(); ++j) {
      auto& e = b[cl * s.dims.d() * s.dims.d() + j * s.dims.d() + j];
      e = e + dual::Dual<5>(1.0);
    }
  ASSERT_TRUE(structured_factor<dual::Dual<5>>(s.dims, b, c, t, s.coupling_cols, s.coupling_ptr, nullptr));
  std::vector<double> x(s.dims.n_modes());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i));
  auto xd = lift<dual::Dual<5>>(x);
  std::copy(x.begin(), x.end(), s.rhs.begin());
  f.solve_in_place();
  structured_ainv_solve<dual::Dual<5>>(s.dims, b, c, t, s.coupling_cols, s.coupling_ptr, nullptr, xd);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(xd[i].val, s.rhs[i], 1e-13);
}

}  // namespace
}  // namespace veltra::glmm::pirls::blocked_extras
