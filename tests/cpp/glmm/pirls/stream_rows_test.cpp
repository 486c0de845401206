// Streamed rows of the structured layout: a zero / fill / scatter sweep equals the in-memory
// scatter, ranges of any length give the dual assembly the same gradient, the range protocol
// at n = 4097, and the nested-grouping fault.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fault.h"
#include "glmm/assemble_models.h"
#include "glmm/pirls/stream_rows.h"

namespace veltra::glmm::pirls::blocked_extras {
namespace {

using D4 = dual::Dual<4>;
using testing::AsmModel;

// Seeds coordinate j with a unit derivative in direction j for the first four coordinates and
// makes the rest constants, since Dual<4> carries four directions. With six coordinates, 4 and 5
// enter as plain values, so no result has a derivative with respect to them.
std::vector<D4> seeded(const std::vector<double>& x) {
  std::vector<D4> v;
  for (std::size_t j = 0; j < x.size(); ++j)
    v.push_back(j < 4 ? scalar::variable<D4>(x[j], j) : scalar::constant<D4>(x[j]));
  return v;
}

std::vector<double> point_of(const AsmModel& m, std::size_t row) {
  return testing::reference_point("glmm_structured", m, row);
}

// The stream's source for a solved dual state.
StreamSource<D4> source_of(const AsmModel& m, const testing::AsmState<D4>& s, const std::vector<D4>& xd) {
  StreamSource<D4> src;
  src.dims = StructuredDims::of(m.groupings);
  src.family = m.family;
  src.family_param = m.shape;
  src.x = linalg::view_of(m.x);
  src.beta = s.beta;
  if (m.offset) src.offset = std::span<const double>(*m.offset);
  src.y = m.y;
  src.pw = s.pw;
  src.slopes = m.slopes;
  src.row_cluster = m.cluster;
  src.extra_codes = m.codes;
  // The nested scale is read from xd, not from the solved state, so xd has to be the very point s
  // was solved at; otherwise the rows would mix two parameter values. Without a nested grouping
  // both fields keep their initial state.
  if (m.nested) {
    src.nested_index = 0;
    src.nested_lambda = xd[m.groupings.nested->theta_offset];
  }
  src.extra_lambdas = s.lambdas;
  src.extra_cols = s.pattern.extra_cols;
  src.extra_counts = s.pattern.extra_counts;
  src.extra_slots = s.pattern.extra_slots;
  // The mode comes from the finished solve, so the streamed rows are evaluated at the same u that
  // produced the in-memory weights, mu and eta.
  src.u = s.scratch.u;
  return src;
}

// Compares the value and all four derivatives, each on its own scale taken from a: relative above
// magnitude 1, absolute below. With tol 1e-12, a value of 200 may differ by 2e-10 and a value of
// 0.01 by 1e-12.
bool same(const D4& a, const D4& b, double tol) {
  if (std::abs(a.val - b.val) > tol * std::max(1.0, std::abs(a.val))) return false;
  for (int k = 0; k < 4; ++k)
    if (std::abs(a.grad[k] - b.grad[k]) > tol * std::max(1.0, std::abs(a.grad[k]))) return false;
  return true;
}

// Builds the normal-equation pieces twice from one solved state, once by the factor view over all
// rows and once range by range, then compares them entry by entry with their derivatives.
TEST(StreamRows, SweepEqualsTheInMemoryScatter) {
  for (const char* name : {"cbind_slope", "nested_poisson", "probit_crossed"}) {
    SCOPED_TRACE(name);
    const AsmModel m = testing::structured_model(name);
    const std::vector<double> x = point_of(m, 1);
    const std::vector<D4> xd = seeded(x);
    auto s = testing::solve<D4>(m, xd, 1e-12);
    ASSERT_TRUE(s->outcome.converged);
    const StructuredDims dims = StructuredDims::of(m.groupings);
    // The last entry of coupling_ptr is the total number of coupling slots over the m.g clusters;
    // each slot takes d values, hence the d * rr size of the coupling buffer.
    const std::size_t d = dims.d(), t = dims.t, nm = dims.n_modes(), rr = s->pattern.coupling_ptr[m.g];
    // In memory: the rows the solve left (observed weights at the mode).
    StructuredFactor<D4> view;
    // The extra element keeps every buffer non-empty even when a dimension is zero, for example t
    // = 0. The comparisons below stop at the real sizes and never look at this padding.
    std::vector<D4> blocks(m.g * d * d + 1), coupling(d * rr + 1), tail(t * t + 1), rhs(nm + 1), scores(m.n);
    view.blocks = blocks;
    view.coupling = coupling;
    view.tail = tail;
    view.rhs = rhs;
    view.scores = scores;
    view.zl = s->zl;
    view.extra_lambdas = s->lambdas;
    view.extra_cols = s->pattern.extra_cols;
    view.extra_counts = s->pattern.extra_counts;
    view.coupling_cols = s->pattern.coupling_cols;
    view.coupling_ptr = s->pattern.coupling_ptr;
    view.extra_slots = s->pattern.extra_slots;
    view.dims = dims;
    view.row_cluster = m.cluster;
    view.dispersion = m.shape;
    view.family = m.family;
    view.weighted = m.weighted;
    view.scatter(s->scratch.weights, s->scratch.mu, s->scratch.eta, m.y, s->pw, m.n, nullptr);
    // Streamed in ranges of 7 rows.
    StreamRows<D4> rows = StreamRows<D4>::for_shape(7, d, m.q);
    // for_shape receives sizes only, so the q by q primary lambda of the solve has to be copied in
    // before the first fill.
    std::copy(s->scratch.lambda.begin(), s->scratch.lambda.begin() + static_cast<std::ptrdiff_t>(m.q * m.q),
              rows.primary_lambda.begin());
    const StreamSource<D4> src = source_of(m, *s, xd);
    // Starting from 9.0 rather than zero makes the clearing visible: an entry that stream_zero
    // missed would be off by 9 in the comparisons.
    std::vector<D4> sb(blocks.size(), D4(9.0)), sc(coupling.size(), D4(9.0)), st(tail.size(), D4(9.0)),
        sr(rhs.size(), D4(9.0));
    // Cleared once, ahead of the loop, because the ranges accumulate into the same buffers;
    // clearing inside the loop would keep only the last range's rows.
    stream_zero<D4>(dims, s->pattern.coupling_ptr, sb, sc, st, sr, nm, nullptr);
    D4 deviance(0.0);
    // The last range is cut at m.n: 17 rows would give [0, 7), [7, 14) and [14, 17).
    for (std::size_t start = 0; start < m.n; start += 7) {
      const std::size_t end = std::min(m.n, start + 7);
      const auto r = stream_fill<D4>(rows, src, start, end, true, m.weighted ? 1 : 0);
      EXPECT_FALSE(r.flag);
      deviance += r.deviance;
      // Scatter must directly follow the fill of the same range, since rows holds one range at a
      // time and the next fill replaces it.
      stream_scatter<D4>(rows, src, s->pattern.coupling_ptr, start, end, sb, sc, st, sr, nullptr, m.weighted);
    }
    for (std::size_t k = 0; k < m.g * d * d; ++k) EXPECT_TRUE(same(sb[k], blocks[k], 1e-12)) << "block " << k;
    for (std::size_t k = 0; k < d * rr; ++k) EXPECT_TRUE(same(sc[k], coupling[k], 1e-12)) << "coupling " << k;
    for (std::size_t k = 0; k < t * t; ++k) EXPECT_TRUE(same(st[k], tail[k], 1e-12)) << "tail " << k;
    for (std::size_t k = 0; k < nm; ++k) EXPECT_TRUE(same(sr[k], rhs[k], 1e-12)) << "rhs " << k;
    // Strict upper triangles stay zero.
    for (std::size_t c = 0; c < m.g; ++c)
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = a + 1; b < d; ++b) EXPECT_EQ(sb[c * d * d + a * d + b].val, 0.0);
    for (std::size_t a = 0; a < t; ++a)
      for (std::size_t b = a + 1; b < t; ++b) EXPECT_EQ(st[a * t + b].val, 0.0);
    // The ranges' deviances add up to the solve's deviance at the mode.
    const double dev_mode = (s->outcome.penalized_deviance - [&] {
      D4 n2(0.0);
      // The solve reports the deviance plus the squared length of u, while the streamed sum has no
      // penalty, so the squared length is taken off before comparing.
      for (std::size_t k = 0; k < nm; ++k) n2 += s->scratch.u[k] * s->scratch.u[k];
      return n2;
    }()).val;
    EXPECT_NEAR(deviance.val, dev_mode, 1e-9 * std::abs(dev_mode));
  }
}

TEST(StreamRows, EmptyRangeChangesNothing) {
  const AsmModel m = testing::structured_model("crossed_poisson");
  const std::vector<D4> xd = seeded(point_of(m, 0));
  auto s = testing::solve<D4>(m, xd, 1e-10);
  StreamRows<D4> rows = StreamRows<D4>::for_shape(4, m.d(), m.q);
  // A marker value: it survives only if the empty range [5, 5) writes no row.
  rows.range_eta[0] = D4(3.0);
  const StreamSource<D4> src = source_of(m, *s, xd);
  const auto r = stream_fill<D4>(rows, src, 5, 5, true, 0);
  EXPECT_EQ(r.deviance.val, 0.0);
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(rows.range_eta[0].val, 3.0);
  // One single-element vector can stand in for all four destinations because an empty range must
  // not write to any of them.
  std::vector<D4> b(1, D4(2.0));
  stream_scatter<D4>(rows, src, s->pattern.coupling_ptr, 5, 5, b, b, b, b, nullptr, false);
  EXPECT_EQ(b[0].val, 2.0);
  // Five rows are asked of a block made for four.
  EXPECT_THROW(stream_fill<D4>(rows, src, 0, 5, true, 0), Fault);  // longer than the row block
}

// The gradient through a stream of `block` rows; with passes > 1 the assembly runs again on the
// stream the previous pass left at its last range.
template <class T>
std::vector<T> streamed_gradient(const AsmModel& m, const testing::AsmState<T>& s, std::size_t block,
                                 const std::vector<T>& xd, assembled::RowStream<T>* keep = nullptr,
                                 std::size_t passes = 1) {
  // The row block is local to this call and must outlive each assembly below, which reaches it
  // through st.rows.
  StreamRows<T> rows = StreamRows<T>::for_shape(block, m.d(), m.q);
  std::copy(s.scratch.lambda.begin(), s.scratch.lambda.begin() + static_cast<std::ptrdiff_t>(m.q * m.q),
            rows.primary_lambda.begin());
  assembled::RowStream<T> st;
  // Mode 1 goes together with nested_lambda, set below from the same xd the state was solved at; a
  // nested model streamed with mode 0 faults.
  st.mode = m.nested ? 1 : 0;
  st.rows = &rows;
  st.beta = s.beta;
  if (m.nested) st.nested_lambda = xd[m.groupings.nested->theta_offset];
  if (m.offset) st.offset = std::span<const double>(*m.offset);
  st.pass_option = m.weighted ? 1 : 0;
  auto in = testing::assemble_inputs(m, s);
  auto bufs = testing::assembly_bufs<T>(m);
  std::vector<T> g(m.n_params());
  // Every pass reuses st, bufs and g, so a later pass starts from whatever the earlier one left in
  // them; the gradient returned is that of the last pass.
  for (std::size_t k = 0; k < passes; ++k) EXPECT_TRUE(assembled::assemble<T>(in, bufs, g, &st));
  if (keep != nullptr) {
    *keep = st;
    // The copy would otherwise point at the local row block after return. Callers may read first
    // and end from it, but have to set rows again before streaming.
    keep->rows = nullptr;
  }
  return g;
}

TEST(StreamRows, GradientDoesNotDependOnTheRangeLength) {
  for (const char* name : {"cbind_slope", "nested_poisson", "probit_crossed"}) {
    SCOPED_TRACE(name);
    const AsmModel m = testing::structured_model(name);
    const std::vector<D4> xd = seeded(point_of(m, 1));
    auto s = testing::solve<D4>(m, xd, 1e-12);
    ASSERT_TRUE(s->outcome.converged);
    auto in = testing::assemble_inputs(m, *s);
    auto bufs = testing::assembly_bufs<D4>(m);
    std::vector<D4> ref(m.n_params());
    ASSERT_TRUE(assembled::assemble<D4>(in, bufs, ref));
    // The lengths cover one row at a time, several ranges, exactly one full range, and a block
    // with five rows left unused.
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, m.n, m.n + 5}) {
      SCOPED_TRACE(block);
      assembled::RowStream<D4> st;
      const std::vector<D4> g = streamed_gradient(m, *s, block, xd, &st);
      for (std::size_t j = 0; j < g.size(); ++j) EXPECT_TRUE(same(g[j], ref[j], 1e-10)) << j;
      // The last range read stays with the stream.
      EXPECT_EQ(st.end, m.n);
      // Start of the last range. Using n - 1 keeps exact multiples right: with block 7, n = 20
      // gives 14 and n = 21 also gives 14, not an empty range at 21.
      EXPECT_EQ(st.first, block >= m.n ? 0 : ((m.n - 1) / block) * block);
    }
  }
}

// The doubles form of stream_fill (vectorised family pass) serves the double assembly alike.
TEST(StreamRows, DoubleAssemblyReadsTheSameRowsThroughAStream) {
  for (const char* name : {"nested_poisson", "probit_crossed"}) {
    SCOPED_TRACE(name);
    const AsmModel m = testing::structured_model(name);
    const std::vector<double> x = point_of(m, 1);
    auto s = testing::solve<double>(m, x, 1e-12);
    ASSERT_TRUE(s->outcome.converged);
    auto in = testing::assemble_inputs(m, *s);
    auto bufs = testing::assembly_bufs<double>(m);
    std::vector<double> ref(m.n_params());
    ASSERT_TRUE(assembled::assemble<double>(in, bufs, ref));
    assembled::RowStream<double> st;
    const std::vector<double> g = streamed_gradient<double>(m, *s, 7, x, &st);
    for (std::size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], ref[j], 1e-10 * std::max(1.0, std::abs(ref[j]))) << j;
    EXPECT_EQ(st.end, m.n);
    // A stream kept from an earlier assembly (left at its last range) starts again from row 0.
    const std::vector<double> again = streamed_gradient<double>(m, *s, 7, x, nullptr, 2);
    // Exact equality, unlike the tolerance against ref: the second pass repeats the same
    // arithmetic over the same ranges, so any difference would come from state left by the first.
    for (std::size_t j = 0; j < g.size(); ++j) EXPECT_EQ(again[j], g[j]) << j;
  }
}

TEST(StreamRows, RowBlockOf4096OnTheSmallestStreamedCase) {
  // n = 4097: ranges [0, 4096) and [4096, 4097).
  const AsmModel m = testing::synthetic_model(spec::Family::poisson(), 1, 12, 241, 17);
  // 241 * 17 = 4097, one row more than the block of 4096, so the second range holds a single row.
  ASSERT_EQ(m.n, 4097u);
  std::vector<double> x = testing::synthetic_point(m);
  const std::vector<D4> xd = seeded(x);
  auto s = testing::solve<D4>(m, xd, 1e-12);
  ASSERT_TRUE(s->outcome.converged);
  auto in = testing::assemble_inputs(m, *s);
  auto bufs = testing::assembly_bufs<D4>(m);
  std::vector<D4> ref(m.n_params());
  ASSERT_TRUE(assembled::assemble<D4>(in, bufs, ref));
  assembled::RowStream<D4> st;
  const std::vector<D4> g = streamed_gradient(m, *s, 4096, xd, &st);
  EXPECT_EQ(st.first, 4096u);
  EXPECT_EQ(st.end, 4097u);
  for (std::size_t j = 0; j < g.size(); ++j) EXPECT_TRUE(same(g[j], ref[j], 1e-10)) << j;
}

// Both entry points, the assembly with a mode 0 stream and a direct fill, have to reject a nested
// model whose nested scale was not supplied. The message is compared too, so a fault raised for
// another reason does not pass.
TEST(StreamRows, NestedSlotsNeedTheNestedLambda) {
  const AsmModel m = testing::structured_model("nested_poisson");
  const std::vector<D4> xd = seeded(point_of(m, 0));
  auto s = testing::solve<D4>(m, xd, 1e-10);
  StreamRows<D4> rows = StreamRows<D4>::for_shape(16, m.d(), m.q);
  assembled::RowStream<D4> st;
  st.mode = 0;
  st.rows = &rows;
  st.beta = s->beta;
  auto in = testing::assemble_inputs(m, *s);
  auto bufs = testing::assembly_bufs<D4>(m);
  std::vector<D4> g(m.n_params());
  try {
    assembled::assemble<D4>(in, bufs, g, &st);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "np > 0");
  }
  StreamSource<D4> src = source_of(m, *s, xd);
  src.nested_index.reset();
  try {
    // Three rows fit easily in the block of 16, which rules out the range-length fault as the
    // cause.
    stream_fill<D4>(rows, src, 0, 3, true, 0);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "np > 0");
  }
}

}  // namespace
}  // namespace veltra::glmm::pirls::blocked_extras
