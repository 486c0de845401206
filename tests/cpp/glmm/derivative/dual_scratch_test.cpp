// The cached dual-number scratch of the exact Hessian routes: sizes, the row-block partition,
// the quadrature length and the matching rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "fault.h"
#include "glmm/derivative/dual_scratch.h"

namespace veltra::glmm::derivative {
namespace {

using Blocks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Cluster ids with the given row counts, cluster by cluster.
std::vector<std::uint32_t> ids_with(const std::vector<std::uint32_t>& rows) {
  std::vector<std::uint32_t> ids;
  // A cluster with zero rows adds no id, so its number is skipped in the result: rows {2, 0, 1}
  // give ids 0, 0, 2.
  for (std::uint32_t c = 0; c < rows.size(); ++c) ids.insert(ids.end(), rows[c], c);
  return ids;
}

// Running row totals with a leading 0, one entry more than there are clusters: rows {3, 2, 4, 1}
// give {0, 3, 5, 9, 10}. Cluster c owns rows [o[c], o[c + 1]), and an empty cluster repeats an
// offset.
std::vector<std::uint32_t> offsets_of(const std::vector<std::uint32_t>& rows) {
  std::vector<std::uint32_t> o{0};
  for (auto r : rows) o.push_back(o.back() + r);
  return o;
}

TEST(DualScratch, QuadratureLength) {
  // From q = 2 on, the expected lengths follow 2g + (q + 1) nAGQ^q: 34 + 3 * 0 = 34 here, 34 + 3 *
  // 25 = 109 next, and 6 + 4 * 125 = 506 in the last case.
  EXPECT_EQ(agq_len(17, 2, 0), 34u);
  EXPECT_EQ(agq_len(17, 2, 5), 109u);
  // With q = 1 the length is 7 per group whatever nAGQ is; that nAGQ is 7 here too is a
  // coincidence.
  EXPECT_EQ(agq_len(10, 1, 7), 70u);
  // No groups still leave one entry, not an empty buffer.
  EXPECT_EQ(agq_len(0, 1, 9), 1u);
  EXPECT_EQ(agq_len(3, 3, 5), 506u);
}

TEST(DualScratch, RowBlockPartition) {
  // A block takes whole clusters and closes once it holds at least b rows, so it may overshoot:
  // with b = 3, clusters of 2 and 4 rows share a block of 6. Leftover clusters, empty ones
  // included, form the last block. With b = 0 every cluster closes its own block, even one without
  // rows.
  const struct {
    std::vector<std::uint32_t> rows;
    std::uint64_t b;
    Blocks blocks;
    std::uint64_t max_rows, max_clusters;
  } cases[] = {
      {{3, 2, 4, 1}, 3, {{0, 1}, {1, 3}, {3, 4}}, 6, 2},
      {{3, 2, 4, 1}, 5, {{0, 2}, {2, 4}}, 5, 2},
      {{3, 2, 4, 1, 0, 0}, 3, {{0, 1}, {1, 3}, {3, 6}}, 6, 3},
      {{0, 0, 6}, 2, {{0, 3}}, 6, 3},
      {{2, 0, 1}, 0, {{0, 1}, {1, 2}, {2, 3}}, 2, 1},
      {{}, 3, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    // Starts with a stale entry, so the comparison also shows that the partition replaces the old
    // contents; the case without clusters must end empty.
    Blocks blocks{{9, 9}};
    const std::vector<std::uint32_t> off = offsets_of(c.rows);
    const RowBlockPartition part = row_block_partition(off, c.rows.size(), c.b, blocks);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(part.max_rows, c.max_rows);
    EXPECT_EQ(part.max_clusters, c.max_clusters);
  }
  // n = 4097 rows in clusters of 1: blocks [0, 4096) and [4096, 4097).
  const std::vector<std::uint32_t> ones(4097, 1);
  Blocks blocks;
  row_block_partition(offsets_of(ones), ones.size(), 4096, blocks);
  EXPECT_EQ(blocks, (Blocks{{0, 4096}, {4096, 4097}}));
}

// The sizes differ from one another, so that most buffer lengths below reveal which factors they
// were built from. h must stay g * d + t, here 108.
DualShape structured_shape() {
  DualShape s;
  s.params = 6;
  s.n_beta = 3;
  s.n = 13;
  s.g = 17;
  s.q = 2;
  s.d = 5;
  s.t = 23;
  s.h = 17 * 5 + 23;
  s.extras = true;
  s.nagq = 1;
  s.observed = true;
  return s;
}

TEST(DualScratch, FreshBuffersAreZeroAndSizedFromTheShape) {
  DualShape s = structured_shape();
  const std::vector<std::uint32_t> ids(13, 0);
  // The first argument selects the number type of the buffers: 3 gives Dual<8> here, and other
  // tests use 0 for Dual<4>, 1 for Dual<5> and 7 for HyperDual<6>.
  GlmmDualScratch sc = GlmmDualScratch::build(3, s, ids);
  auto& b = sc.as<dual::Dual<8>>();
  // The coupling holds d values per stored pair, and the pair count is capped below the full g * t
  // = 17 * 23 = 391.
  EXPECT_EQ(b.structured.coupling.size(), 390u);  // 5 min(78, 391)
  EXPECT_EQ(b.step.coupling.size(), 390u);
  EXPECT_EQ(b.structured.zl_rows.size(), 13u * 5u);
  // One q x q block per group, 2 * 2 values for each of 17.
  EXPECT_EQ(b.step.obs_blocks.size(), 4u * 17u);
  EXPECT_EQ(b.step.step.size(), s.h);
  EXPECT_EQ(b.params.size(), 6u);
  EXPECT_EQ(b.asm_bufs.coupling.size(), 390u);
  EXPECT_EQ(b.row_block, nullptr);
  for (const auto& v : b.structured.blocks) {
    EXPECT_EQ(v.val, 0.0);
    for (double gi : v.grad) EXPECT_EQ(gi, 0.0);
  }
  EXPECT_TRUE(sc.matches_shape(s));
  // A known pair count replaces the bound: 5 * 29 = 145.
  s.c_known = 29;
  EXPECT_EQ(GlmmDualScratch::build(3, s, ids).as<dual::Dual<8>>().structured.coupling.size(), 145u);
  // An index that selects no number type faults, and so does asking for a type other than the one
  // built.
  EXPECT_THROW(GlmmDualScratch::build(10, s, ids), Fault);
  EXPECT_THROW(sc.as<dual::Dual<4>>(), Fault);
}

TEST(DualScratch, PackedShapeShrinksTheBlockedBuffers) {
  DualShape s = structured_shape();
  // A nonzero k switches to the packed layout: the blocked buffers drop to one entry or none,
  // while the packed set gets n * k row values and a full h x h matrix.
  s.k = 4;
  const std::vector<std::uint32_t> ids(13, 0);
  GlmmDualScratch sc = GlmmDualScratch::build(1, s, ids);
  auto& b = sc.as<dual::Dual<5>>();
  EXPECT_EQ(b.structured.blocks.size(), 1u);
  EXPECT_EQ(b.structured.coupling.size(), 1u);
  EXPECT_EQ(b.structured.tail.size(), 1u);
  EXPECT_EQ(b.structured.zl_rows.size(), 1u);
  EXPECT_TRUE(b.step.obs_blocks.empty() && b.step.step.empty() && b.step.tail.empty());
  EXPECT_TRUE(b.pirls.eta.empty());
  EXPECT_EQ(b.pirls.agq_work.size(), 1u);
  EXPECT_EQ(b.asm_bufs.packed.row_k_vals.size(), 13u * 4u);
  EXPECT_EQ(b.asm_bufs.packed.hh_obs.size(), s.h * s.h);
  EXPECT_TRUE(sc.matches_shape(s));
  // The shrunken buffers cannot serve a blocked request of otherwise equal shape.
  DualShape plain = s;
  plain.k = 0;
  EXPECT_FALSE(sc.matches_shape(plain));
}

TEST(DualScratch, MatchingRule) {
  DualShape s;
  s.params = 5;
  s.n_beta = 2;
  s.n = 20;
  s.g = 6;
  s.q = 3;
  s.d = 3;
  s.t = 4;
  s.h = 22;
  s.extras = true;
  s.observed = true;
  s.c_known = 9;  // C* = 27
  const std::vector<std::uint32_t> ids(20, 1);
  const GlmmDualScratch sc = GlmmDualScratch::build(1, s, ids);
  DualShape other = s;
  // The coupling only has to be large enough: 3 * 8 = 24 fits in the 27 entries held, while 3 * 10
  // = 30 does not.
  other.c_known = 8;
  EXPECT_TRUE(sc.matches_shape(other));
  other.c_known = 10;
  EXPECT_FALSE(sc.matches_shape(other));
  other.c_known.reset();  // 3 min(120, 24) = 72
  EXPECT_FALSE(sc.matches_shape(other));
  other = s;
  other.n = 21;
  EXPECT_FALSE(sc.matches_shape(other));
  // q >= 2: the quadrature length depends on nAGQ; q <= 1 it does not.
  other = s;
  // The length needed grows from 12 + 4 * 1 = 16 to 12 + 4 * 125 = 512.
  other.nagq = 5;
  EXPECT_FALSE(sc.matches_shape(other));
  DualShape one = s;
  one.q = 1;
  one.d = 1;
  one.h = 10;
  const GlmmDualScratch sc1 = GlmmDualScratch::build(1, one, ids);
  one.nagq = 7;
  EXPECT_TRUE(sc1.matches_shape(one));
}

TEST(DualScratch, RowBlockedBuffersMatchOnlyRowBlockedRequests) {
  const std::vector<std::uint32_t> rows{3, 2, 4, 1};
  const std::vector<std::uint32_t> ids = ids_with(rows);
  DualShape s;
  s.params = 4;
  s.n_beta = 3;
  s.n = ids.size();
  s.g = 4;
  s.q = 1;
  s.d = 1;
  s.h = 4;
  s.observed = true;
  s.row_blocked = true;
  s.row_block_size = 3;
  GlmmDualScratch sc = GlmmDualScratch::build(0, s, ids);
  auto& b = sc.as<dual::Dual<4>>();
  ASSERT_NE(b.row_block, nullptr);
  EXPECT_EQ(b.row_block->row_blocks, (Blocks{{0, 1}, {1, 3}, {3, 4}}));
  EXPECT_EQ(b.row_block->max_rows, 6u);
  EXPECT_EQ(b.row_block->max_clusters, 2u);
  EXPECT_EQ(b.asm_bufs.param_u.size(), 1u);
  EXPECT_TRUE(bufs_match_shape(b, s));
  // matches_shape refuses even the shape these buffers were built from; bufs_match_shape is the
  // check that accepts row-blocked requests, and it refuses plain buffers for them below.
  EXPECT_FALSE(sc.matches_shape(s));  // a plain request
  DualShape plain = s;
  plain.row_blocked = false;
  const GlmmDualScratch sp = GlmmDualScratch::build(0, plain, ids);
  EXPECT_TRUE(sp.matches_shape(plain));
  EXPECT_FALSE(bufs_match_shape(const_cast<GlmmDualScratch&>(sp).as<dual::Dual<4>>(), s));
}

// The shape from the groupings: d counts the nested slots of a cluster, T the crossed levels.
TEST(DualScratch, ShapeOfTheGroupings) {
  const struct {
    const char* what;
    std::uint32_t relation, levels;
    std::vector<std::size_t> primary_slopes;
    std::uint64_t q, d, t;
  } cases[] = {
      {"crossed, a primary slope", 0, 7, {1}, 2, 2, 7},
      {"nested, two slots", 1, 2, {}, 1, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lmm::ReShape re;
    re.primary_levels = 5;
    re.extra.push_back({0, c.relation, c.levels});
    // The second grouping has an intercept only. Crossed, its 7 levels go to the tail: h = 5 * 2 +
    // 7 = 17. Nested, its two slots join the primary intercept in each cluster: d = 1 + 2 = 3 and
    // h = 15.
    const lmm::LmmGroupings g = lmm::LmmGroupings::from_shape(re, 40, c.primary_slopes, {});
    const DualShape s = DualShape::of(g, 6, 2, g.n_re, 40, 3, true);
    EXPECT_EQ(s.g, 5u);
    EXPECT_EQ(s.q, c.q);
    EXPECT_EQ(s.d, c.d);
    EXPECT_EQ(s.t, c.t);
    EXPECT_EQ(s.h, 5 * c.d + c.t);
    EXPECT_TRUE(s.extras);
    EXPECT_EQ(s.params, 6u);
    EXPECT_EQ(s.n_beta, 2u);
    EXPECT_EQ(s.nagq, 3);
    EXPECT_TRUE(s.observed);
    EXPECT_EQ(s.k, 0u);
    EXPECT_FALSE(s.c_known || s.row_blocked || s.streamed);
  }
  // Without a second grouping d is just q, there is no tail and extras is off.
  lmm::ReShape one;
  one.primary_levels = 4;
  const DualShape s = DualShape::of(lmm::LmmGroupings::from_shape(one, 8, {}, {}), 3, 2, 4, 8, 1, false);
  EXPECT_EQ(s.d, 1u);
  EXPECT_EQ(s.t, 0u);
  EXPECT_FALSE(s.extras);
}

TEST(DualScratch, HyperDualScratchHasNoAssemblySet) {
  DualShape s = structured_shape();
  const std::vector<std::uint32_t> ids(13, 0);
  GlmmDualScratch sc = GlmmDualScratch::build(7, s, ids);
  auto& b = sc.as<dual::HyperDual<6>>();
  EXPECT_TRUE(b.asm_bufs.param_u.empty());
  EXPECT_EQ(b.row_block, nullptr);
  EXPECT_TRUE(sc.matches_shape(s));
  EXPECT_EQ(sc.mode_bufs.saved_modes.size(), s.h);
  // A zero size still keeps one saved mode.
  const GlmmModeBufs m = GlmmModeBufs::for_shape(0);
  EXPECT_EQ(m.saved_modes.size(), 1u);
  EXPECT_TRUE(m.point_modes.empty());
}

}  // namespace
}  // namespace veltra::glmm::derivative
