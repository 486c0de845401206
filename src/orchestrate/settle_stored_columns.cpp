// The readings of two stored fits' names settled against each other (settle_stored_columns), and
// the columns no two fits of one data set have (check_stored_columns).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "message/format.h"
#include "orchestrate/compare.h"

namespace veltra::orchestrate {

namespace {

// Comparisons of reading pairs past this much work (readings of one fit times readings of the
// other times their names) are not worth making: the names are left unread.
constexpr std::uint64_t kSettleBudget = 50000000;

// One side of a pair of fits as the check of their columns reads it.
struct Side {
  const std::vector<formula::anova::ColumnKey>& columns;
  const std::vector<std::string>& names;
  const std::vector<bool>& aliased;
};

// What makes two fits' columns no two fits of one data set have (see check_stored_columns), as
// the refusal's text; nothing when they agree.
std::optional<std::string> columns_contradiction(const Side& s0, const Side& s1) {
  // Per variable of one fit: its coded levels (none for a numeric column), each with the first
  // name that carries it and whether some column of it is estimated.
  struct Level {
    std::size_t at = 0;
    bool estimated = false;
  };
  using Levels = std::map<std::string, std::map<std::string, Level>>;
  const auto levels_of = [](const Side& side) {
    Levels out;
    for (std::size_t j = 0; j < side.columns.size(); ++j) {
      const bool kept = j >= side.aliased.size() || !side.aliased[j];
      for (const auto& [var, level] : side.columns[j]) {
        auto& levels = out[var];
        if (level.empty()) continue;
        Level& l = levels.try_emplace(level, Level{j, false}).first->second;
        l.estimated = l.estimated || kept;
      }
    }
    return out;
  };
  const Levels l0 = levels_of(s0);
  const Levels l1 = levels_of(s1);
  const std::vector<std::string>* names[2] = {&s0.names, &s1.names};
  const char* which[2] = {"first", "second"};
  for (const auto& [var, a] : l0) {
    const auto other = l1.find(var);
    if (other == l1.end()) continue;
    const auto& b = other->second;
    // One data set: a variable is a numeric column in both fits or a factor in both.
    if (a.empty() != b.empty()) {
      const int f = a.empty() ? 1 : 0;
      std::size_t j = static_cast<std::size_t>(-1);
      for (const auto& [level, l] : (f == 0 ? a : b)) j = std::min(j, l.at);
      return message::format(
          "StoredFit.coef_names of the {} model read {} as a factor ({:?} at index {}), where "
          "the {} model's read it as a numeric column; two fits of one data set agree on it",
          which[f], var, (*names[f])[j], j, which[1 - f]);
    }
    // A fit codes every level of a factor it declares, or all but its reference level, which
    // either fit may choose (R's relevel) and either may declare levels no row has (their
    // columns are aliased). So a level one fit estimates may be missing from the other's
    // columns only as the other's reference: one level at most.
    const auto missing = [](const std::map<std::string, Level>& x,
                            const std::map<std::string, Level>& y) {
      std::vector<std::size_t> out;
      for (const auto& [level, l] : x) {
        if (l.estimated && !y.contains(level)) out.push_back(l.at);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::size_t> in[2] = {missing(a, b), missing(b, a)};
    for (int f = 0; f < 2; ++f) {
      if (in[f].size() < 2) continue;
      const std::size_t i = in[f][0];
      const std::size_t j = in[f][1];
      return message::format(
          "StoredFit.coef_names of the {} model give the factor {} two estimated levels the {} "
          "model's do not code ({:?} at index {} and {:?} at index {}); two fits of one data set "
          "code the same levels but for each fit's reference level",
          which[f], var, which[1 - f], (*names[f])[i], i, (*names[f])[j], j);
    }
  }
  return std::nullopt;
}

std::vector<formula::anova::ColumnKey> keys_of(const StoredColumns& r, std::size_t reading) {
  std::vector<formula::anova::ColumnKey> out;
  out.reserve(r.readings[reading].size());
  for (std::uint32_t id : r.readings[reading]) out.push_back(r.table[id]);
  return out;
}

}  // namespace

void settle_stored_columns(formula::anova::Model& m0, StoredColumns r0, formula::anova::Model& m1,
                           StoredColumns r1) {
  const auto one = [](const StoredColumns& r) { return r.readings.size() == 1; };
  if (one(r0) && one(r1)) {
    m0.columns = keys_of(r0, 0);
    m1.columns = keys_of(r1, 0);
    return;
  }
  const auto names_of = [](const formula::anova::Model& m, const StoredColumns& r) {
    std::vector<std::string> out;
    for (std::size_t j : r.two_ways) out.push_back(m.coef_names[j]);
    return out;
  };
  const auto unread = [&] {
    m0.two_ways = names_of(m0, r0);
    m1.two_ways = names_of(m1, r1);
  };
  // Names of a fit that could not be read at all (too many readings) leave no test to form.
  if (r0.readings.empty() || r1.readings.empty()) return unread();
  // The larger model as the comparison decides it; a pair it refuses needs no columns.
  auto nested = formula::anova::nesting(m0, m1);
  if (!nested || nested->larger == formula::anova::kLargerNeither) return;
  const bool second_larger = nested->larger == formula::anova::kLargerSecond;
  formula::anova::Model& larger = second_larger ? m1 : m0;
  formula::anova::Model& smaller = second_larger ? m0 : m1;
  StoredColumns& rl = second_larger ? r1 : r0;
  StoredColumns& rs = second_larger ? r0 : r1;
  const std::uint64_t work = static_cast<std::uint64_t>(rl.readings.size()) *
                             rs.readings.size() *
                             (larger.coef_names.size() + smaller.coef_names.size() + 1);
  if (work > kSettleBudget) return unread();
  // One id per distinct key of the two fits: the smaller fit's table first, then the larger's
  // keys that it lacks.
  std::map<formula::anova::ColumnKey, std::uint32_t> ids;
  std::vector<std::uint32_t> small_id(rs.table.size());
  std::vector<std::uint32_t> large_id(rl.table.size());
  for (std::size_t i = 0; i < rs.table.size(); ++i) {
    small_id[i] = ids.try_emplace(rs.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  for (std::size_t i = 0; i < rl.table.size(); ++i) {
    large_id[i] = ids.try_emplace(rl.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  // Per smaller reading, its kept columns' ids marked with the reading's stamp; per pair, the
  // larger reading's kept columns that carry no mark are tested, and the pair covers when every
  // marked id is met.
  std::vector<std::size_t> mark(ids.size(), 0);
  std::vector<std::size_t> met(ids.size(), 0);
  std::size_t stamp = 0;
  std::optional<std::pair<std::size_t, std::size_t>> chosen;
  std::optional<std::pair<std::size_t, std::size_t>> first_covering;
  std::vector<std::size_t> chosen_tested;
  std::vector<std::size_t> tested;
  for (std::size_t b = 0; b < rs.readings.size(); ++b) {
    const std::vector<std::uint32_t>& small = rs.readings[b];
    const std::size_t base = ++stamp;
    std::size_t wanted = 0;
    for (std::size_t j = 0; j < small.size() && j < smaller.aliased.size(); ++j) {
      if (smaller.aliased[j]) continue;
      const std::uint32_t id = small_id[small[j]];
      if (mark[id] != base) ++wanted;
      mark[id] = base;
    }
    for (std::size_t a = 0; a < rl.readings.size(); ++a) {
      const std::vector<std::uint32_t>& large = rl.readings[a];
      const std::size_t seen = ++stamp;
      std::size_t hits = 0;
      tested.clear();
      for (std::size_t j = 0; j < large.size() && j < larger.aliased.size(); ++j) {
        if (larger.aliased[j]) continue;
        const std::uint32_t id = large_id[large[j]];
        if (mark[id] != base) {
          tested.push_back(j);
        } else if (met[id] != seen) {
          met[id] = seen;
          ++hits;
        }
      }
      if (hits != wanted) continue;
      // Two readings that no two fits of one data set have (a variable a factor in one and
      // numeric in the other, a factor's levels apart) are not the fits' columns.
      const std::vector<formula::anova::ColumnKey> kl = keys_of(rl, a);
      const std::vector<formula::anova::ColumnKey> ks = keys_of(rs, b);
      if (columns_contradiction(Side{kl, larger.coef_names, larger.aliased},
                                Side{ks, smaller.coef_names, smaller.aliased})) {
        if (!first_covering) first_covering = std::pair{a, b};
        continue;
      }
      if (!chosen) {
        chosen = std::pair{a, b};
        chosen_tested = tested;
      } else if (tested != chosen_tested) {
        return unread();
      }
    }
  }
  // No pair of readings agrees: the first that covers, whose contradiction the check of the
  // columns refuses; no pair covers: the Wald F cannot be formed on any of them, as on the first.
  if (!chosen) chosen = first_covering;
  const auto [a, b] = chosen.value_or(std::pair<std::size_t, std::size_t>{0, 0});
  larger.columns = keys_of(rl, a);
  smaller.columns = keys_of(rs, b);
}

std::expected<void, std::string> check_stored_columns(const formula::anova::Model& m0,
                                                      const formula::anova::Model& m1) {
  if (m0.columns.size() != m0.coef_names.size() || m1.columns.size() != m1.coef_names.size()) {
    return {};
  }
  if (auto text = columns_contradiction(Side{m0.columns, m0.coef_names, m0.aliased},
                                       Side{m1.columns, m1.coef_names, m1.aliased})) {
    return std::unexpected(std::move(*text));
  }
  return {};
}

}  // namespace veltra::orchestrate
