/*
 * Turns the random-effect structure of a model into index arithmetic by running sums over the
 * groupings. The spec overload only copies its fields into a ReShape; from_shape does the work for
 * both entries. It first fixes the theta offsets, then places the effects in the random-effect
 * vector, and last lists the theta diagonals from those same offsets. The query methods derive
 * their sizes from the stored layout.
 */
#include "lmm/groupings.h"

#include <algorithm>

#include "fault.h"

namespace veltra::lmm {
namespace {

constexpr std::size_t tri(std::size_t k) { return k * (k + 1) / 2; }

}  // namespace

LmmGroupings LmmGroupings::from_cluster_spec_ext(
    const std::optional<spec::ReStructure>& re, std::size_t n,
    std::span<const std::size_t> primary_slopes,
    std::span<const std::vector<std::size_t>> extra_slopes) {
  std::optional<ReShape> shape;
  if (re) {
    shape.emplace();
    shape->primary_levels = re->primary_levels;
    shape->primary_blocked = re->primary_blocked;
    for (const auto& g : re->extra_groupings)
      shape->extra.push_back({g.slopes.size(), static_cast<std::uint32_t>(g.relation), g.levels});
  }
  return from_shape(shape, n, primary_slopes, extra_slopes);
}

LmmGroupings LmmGroupings::from_shape(const std::optional<ReShape>& re, std::size_t n,
                                      std::span<const std::size_t> primary_slopes,
                                      std::span<const std::vector<std::size_t>> extra_slopes) {
  if (!re) throw Fault("LmmGroupings::from_cluster_spec_ext requires re: Some (mixed model)");
  LmmGroupings g;
  const std::size_t c = std::max<std::size_t>(re->primary_levels, 1);
  // Rounds up, so a short last group still counts: 10 rows at 4 per group give 3 groups. The floor
  // of 1 on c keeps the division defined.
  g.n_groups = re->primary_blocked != 0 ? (n + c - 1) / c : c;
  g.q = primary_slopes.size() + 1;
  g.primary_slopes.assign(primary_slopes.begin(), primary_slopes.end());

  const auto& extra = re->extra;
  const std::size_t n_extra = extra.size();
  // Theta offsets follow declaration order, whatever the relation: q = 2 and extras of sizes 1 and
  // 2 give offsets 3 and 4.
  std::vector<std::size_t> offsets(n_extra);
  std::size_t o = tri(g.q);
  for (std::size_t i = 0; i < n_extra; ++i) {
    g.extra_q.push_back(extra[i].n_slopes + 1);
    offsets[i] = o;
    o += tri(g.extra_q[i]);
  }
  g.extra_offsets.assign(n_extra, 0);
  std::size_t q_n = 0;
  for (std::size_t i = 0; i < n_extra; ++i) {
    // The nested stretch directly follows the primary one even when a crossed grouping is declared
    // earlier, so effect order can differ from theta order.
    if (extra[i].relation == 1 && !g.nested) {
      g.nested = NestedFactor{offsets[i], g.extra_q[i], i};
      g.np = std::max<std::size_t>(extra[i].levels, 1);
      g.extra_offsets[i] = g.n_groups * g.q;
      q_n = g.extra_q[i];
    }
  }
  // Without a nested factor q_n and np are both 0 and the middle term vanishes. With 3 groups, q =
  // 2, q_n = 1 and np = 4, crossed effects start at 6 + 12 = 18.
  std::size_t running = g.n_groups * g.q + g.n_groups * q_n * g.np;
  for (std::size_t i = 0; i < n_extra; ++i) {
    if (g.nested && g.nested->extra == i) continue;
    const std::size_t levels = std::max<std::size_t>(extra[i].levels, 1);
    g.crossed.push_back(CrossedFactor{offsets[i], g.extra_q[i], levels, i});
    g.extra_offsets[i] = running;
    running += levels * g.extra_q[i];
  }
  g.n_re = running;
  g.extra_slopes_any = std::any_of(g.extra_q.begin(), g.extra_q.end(),
                                   [](std::size_t k) { return k >= 2; });
  g.extra_slopes.resize(n_extra);
  // Block sizes come from n_slopes, not from these lists; groupings past the end of a shorter list
  // keep an empty one.
  for (std::size_t i = 0; i < n_extra && i < extra_slopes.size(); ++i) g.extra_slopes[i] = extra_slopes[i];

  // Each packed column is one entry shorter than the last, so k = 3 from start 0 puts diagonals at
  // 0, 3 and 5 with lengths 3, 2 and 1.
  auto add_block = [&g](std::size_t start, std::size_t k) {
    std::size_t pos = start;
    for (std::size_t col = 0; col < k; ++col) {
      g.theta_diag.push_back(pos);
      g.theta_col_len.push_back(k - col);
      pos += k - col;
    }
  };
  add_block(0, g.q);
  for (std::size_t i = 0; i < n_extra; ++i) add_block(offsets[i], g.extra_q[i]);
  return g;
}

std::size_t LmmGroupings::n_theta() const {
  std::size_t t = tri(q);
  if (nested) t += tri(nested->q);
  for (const auto& c : crossed) t += tri(c.q);
  return t;
}

ThetaStartBounds LmmGroupings::blind_theta_and_bounds() const {
  const std::size_t nt = n_theta();
  ThetaStartBounds out{std::vector<double>(nt, 0.0), std::vector<double>(nt, -1000.0),
                       std::vector<double>(nt, 1000.0)};
  for (std::size_t d : theta_diag)
    if (d < nt) out.start[d] = 1.0;
  return out;
}

std::size_t LmmGroupings::primary_nested_width() const {
  return n_groups * q + (nested ? n_groups * nested->q * np : 0);
}

}  // namespace veltra::lmm
