// The readings of two stored fits' names settled against each other (settle_stored_columns), and
// the columns no two fits of one data set have (check_stored_columns).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "message/format.h"
#include "orchestrate/compare.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate {

namespace {

// Comparisons of reading pairs past this much work (readings of one fit times readings of the
// other times their names) are not worth making: the names are left unread.
constexpr std::uint64_t kSettleBudget = 50000000;
// Up to this many readings of the smaller fit are made once for every reading of the larger.
constexpr std::size_t kKeptReadings = 64;

// One side of a pair of fits as the check of their columns reads it.
struct Side {
  const std::vector<formula::anova::ColumnKey>& columns;
  const std::vector<std::string>& names;
  const std::vector<bool>& aliased;
};

// Two short texts (names of variables and levels) equal, compared in place rather than by a
// call for each pair.
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// One (variable, level) of a fit's columns: the first column that carries it and whether some
// column of it is estimated. The views point into the fit's keys; `var` indexes the variables
// of both fits, `hash` is the level's.
struct VarLevel {
  std::uint32_t var = 0;
  std::size_t hash = 0;
  std::string_view level;  // empty for a numeric variable
  std::size_t at = 0;
  bool estimated = false;
};

// The order of (variable, level) pairs that both fits' lists share: by variable, then by the
// level's hash, its text deciding only between equal hashes (a set order, not the levels').
bool before(const VarLevel& a, const VarLevel& b) {
  if (a.var != b.var) return a.var < b.var;
  if (a.hash != b.hash) return a.hash < b.hash;
  if (!same_text(a.level, b.level)) return a.level < b.level;
  return a.at < b.at;
}

// A fit's variables as its columns read them: every (factor, level) once, in the order of
// `before`, and the numeric variables; `vars` gathers the factors' names.
struct FitVars {
  std::vector<VarLevel> levels;
  std::vector<std::string_view> numeric;
};
FitVars fit_vars(const Side& side, std::vector<std::string_view>& vars) {
  std::size_t count = 0;
  for (const formula::anova::ColumnKey& key : side.columns) count += key.size();
  FitVars out;
  std::vector<VarLevel> all;
  all.reserve(count);
  const std::hash<std::string_view> hash;
  std::size_t last = 0;  // (a run of columns names one factor: its index is tried first)
  for (std::size_t j = 0; j < side.columns.size(); ++j) {
    const bool kept = j >= side.aliased.size() || !side.aliased[j];
    for (const auto& [var, level] : side.columns[j]) {
      if (level.empty()) {
        const auto known = [&var](std::string_view v) { return same_text(v, var); };
        if (std::none_of(out.numeric.begin(), out.numeric.end(), known)) {
          out.numeric.push_back(var);
        }
        continue;
      }
      // (a design has few variables: found by a look along them)
      if (last >= vars.size() || !same_text(vars[last], var)) {
        last = 0;
        while (last < vars.size() && !same_text(vars[last], var)) ++last;
        if (last == vars.size()) vars.push_back(var);
      }
      all.push_back({static_cast<std::uint32_t>(last), hash(level), level, j, kept});
    }
  }
  std::sort(all.begin(), all.end(),
            [](const VarLevel& a, const VarLevel& b) { return before(a, b); });
  out.levels.reserve(all.size());
  for (const VarLevel& e : all) {
    if (!out.levels.empty() && out.levels.back().var == e.var &&
        same_text(out.levels.back().level, e.level)) {
      out.levels.back().estimated = out.levels.back().estimated || e.estimated;
    } else {
      out.levels.push_back(e);
    }
  }
  return out;
}

// One factor's levels as a fit's columns run through them: the distinct levels in the order the
// columns first bring them, each term's columns going over that order again, a level held over a
// run of columns or the list begun again from its first level. Every level the columns carry is
// in the list and every entry of the list is one they carry, so fits whose lists agree factor by
// factor code the same levels. `len` and `at` follow the second fit's columns along the first's
// list.
struct LevelCycle {
  std::string_view var;
  std::vector<std::string_view> list;
  std::size_t at = 0;
  std::size_t len = 0;
  std::size_t other_at = 0;
  std::size_t other_len = 0;
};

// The next level of a factor's columns along `list`, of which `len` entries are met so far and
// `at` was the last; past them the list grows by the level (`grow`) or must have it next. False
// where the columns leave the list's order.
bool follow(std::vector<std::string_view>& list, std::size_t& len, std::size_t& at,
            std::string_view level, bool grow) {
  if (len > 0) {
    if (same_text(list[at], level)) return true;
    if (at + 1 < len && same_text(list[at + 1], level)) {
      ++at;
      return true;
    }
    if (same_text(list[0], level)) {
      at = 0;
      return true;
    }
    if (at + 1 != len) return false;
  }
  if (grow) {
    list.push_back(level);
  } else if (len == list.size() || !same_text(list[len], level)) {
    return false;
  }
  at = len++;
  return true;
}

// Whether two fits' columns code the same levels of the same factors, as their level lists
// (LevelCycle) agree; false may also mean the columns run through their levels in another order.
// Fits that code the same levels have no columns of two data sets (the refusals need a factor
// that one fit lacks or a level that one fit does not code).
bool same_levels(const Side& s0, const Side& s1) {
  std::vector<LevelCycle> cycles;
  cycles.reserve(4);
  const auto find = [&cycles](std::size_t& last, std::string_view var) {
    if (last < cycles.size() && same_text(cycles[last].var, var)) return true;
    for (last = 0; last < cycles.size(); ++last) {
      if (same_text(cycles[last].var, var)) return true;
    }
    return false;
  };
  std::size_t last = 0;
  for (const formula::anova::ColumnKey& key : s0.columns) {
    for (const auto& [var, level] : key) {
      if (level.empty()) continue;
      if (!find(last, var)) cycles.push_back(LevelCycle{var, {}, 0, 0, 0, 0});
      LevelCycle& c = cycles[last];
      if (!follow(c.list, c.len, c.at, level, true)) return false;
    }
  }
  last = 0;
  for (const formula::anova::ColumnKey& key : s1.columns) {
    for (const auto& [var, level] : key) {
      if (level.empty()) continue;
      if (!find(last, var)) return false;
      LevelCycle& c = cycles[last];
      if (!follow(c.list, c.other_len, c.other_at, level, false)) return false;
    }
  }
  for (const LevelCycle& c : cycles) {
    if (c.other_len != c.list.size()) return false;
  }
  return true;
}

// What makes two fits' columns no two fits of one data set have (see check_stored_columns), as
// the refusal's text (empty where `text` is false: only whether there is one); nothing when
// they agree.
std::optional<std::string> columns_contradiction(const Side& s0, const Side& s1,
                                                 bool text = true) {
  // (most pairs code the same levels: one pass over each fit's columns tells)
  if (same_levels(s0, s1)) return std::nullopt;
  std::vector<std::string_view> vars;
  const FitVars fv[2] = {fit_vars(s0, vars), fit_vars(s1, vars)};
  const std::vector<std::string>* names[2] = {&s0.names, &s1.names};
  const char* which[2] = {"first", "second"};
  using Run = std::span<const VarLevel>;
  // Per factor, its levels in each fit (empty where the fit has no such factor).
  std::vector<Run> runs[2];
  for (int f = 0; f < 2; ++f) {
    const std::vector<VarLevel>& l = fv[f].levels;
    runs[f].assign(vars.size(), Run());
    for (std::size_t i = 0; i < l.size();) {
      const std::size_t from = i;
      while (i < l.size() && l[i].var == l[from].var) ++i;
      runs[f][l[from].var] = Run(l.data() + from, i - from);
    }
  }
  const auto numeric_in = [&fv](int f, std::string_view var) {
    return std::find(fv[f].numeric.begin(), fv[f].numeric.end(), var) != fv[f].numeric.end();
  };
  // The variables of both fits, by name: each a factor in both, or a factor in one fit and a
  // numeric column in the other.
  std::vector<std::uint32_t> shared;
  for (std::uint32_t v = 0; v < vars.size(); ++v) {
    const bool in0 = !runs[0][v].empty() || numeric_in(0, vars[v]);
    const bool in1 = !runs[1][v].empty() || numeric_in(1, vars[v]);
    if (in0 && in1) shared.push_back(v);
  }
  std::sort(shared.begin(), shared.end(),
            [&vars](std::uint32_t a, std::uint32_t b) { return vars[a] < vars[b]; });
  for (const std::uint32_t v : shared) {
    const std::string_view var = vars[v];
    const Run r[2] = {runs[0][v], runs[1][v]};
    // One data set: a variable is a numeric column in both fits or a factor in both.
    if (r[0].empty() != r[1].empty()) {
      const int f = r[0].empty() ? 1 : 0;
      std::size_t j = static_cast<std::size_t>(-1);
      for (const VarLevel& e : r[f]) j = std::min(j, e.at);
      if (!text) return std::string();
      return message::format(
          "StoredFit.coef_names of the {} model read {} as a factor ({:?} at index {}), where "
          "the {} model's read it as a numeric column; two fits of one data set agree on it",
          which[f], var, (*names[f])[j], j, which[1 - f]);
    }
    // A fit codes every level of a factor it declares, or all but its reference level, which
    // either fit may choose (R's relevel) and either may declare levels no row has (their
    // columns are aliased). So a level one fit estimates may be missing from the other's
    // columns only as the other's reference: one level at most.
    const auto missing = [](Run x, Run y) {
      std::vector<std::size_t> out;
      std::size_t k = 0;
      for (const VarLevel& e : x) {
        while (k < y.size() && before(y[k], e) && !same_text(y[k].level, e.level)) ++k;
        if (e.estimated && (k == y.size() || !same_text(y[k].level, e.level))) {
          out.push_back(e.at);
        }
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::size_t> in[2] = {missing(r[0], r[1]), missing(r[1], r[0])};
    for (int f = 0; f < 2; ++f) {
      if (in[f].size() < 2) continue;
      const std::size_t a = in[f][0];
      const std::size_t b = in[f][1];
      if (!text) return std::string();
      return message::format(
          "StoredFit.coef_names of the {} model give the factor {} two estimated levels the {} "
          "model's do not code ({:?} at index {} and {:?} at index {}); two fits of one data set "
          "code the same levels but for each fit's reference level",
          which[f], var, which[1 - f], (*names[f])[a], a, (*names[f])[b], b);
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

// The keys of the one reading of `r`, its table itself where the reading takes each key once,
// in order (names read one way).
std::vector<formula::anova::ColumnKey> only_reading(StoredColumns r) {
  const std::vector<std::uint32_t>& ids = r.readings[0];
  bool in_order = ids.size() == r.table.size();
  for (std::size_t j = 0; j < ids.size() && in_order; ++j) in_order = ids[j] == j;
  return in_order ? std::move(r.table) : keys_of(r, 0);
}

}  // namespace

bool settle_stored_columns(formula::anova::Model& m0, StoredColumns r0, formula::anova::Model& m1,
                           StoredColumns r1) {
  const auto one = [](const StoredColumns& r) { return r.readings.size() == 1; };
  if (one(r0) && one(r1)) {
    m0.columns = only_reading(std::move(r0));
    m1.columns = only_reading(std::move(r1));
    return false;
  }
  const auto names_of = [](const formula::anova::Model& m, const StoredColumns& r) {
    std::vector<std::string> out;
    for (std::size_t j : r.two_ways) out.push_back(m.coef_names[j]);
    return out;
  };
  const auto unread = [&] {
    m0.two_ways = names_of(m0, r0);
    m1.two_ways = names_of(m1, r1);
    return false;
  };
  // Names of a fit that could not be read at all (too many readings) leave no test to form.
  if (r0.readings.empty() || r1.readings.empty()) return unread();
  // The larger model as the comparison decides it; a pair it refuses needs no columns.
  auto nested = formula::anova::nesting(m0, m1);
  if (!nested || nested->larger == formula::anova::kLargerNeither) return false;
  const bool second_larger = nested->larger == formula::anova::kLargerSecond;
  formula::anova::Model& larger = second_larger ? m1 : m0;
  formula::anova::Model& smaller = second_larger ? m0 : m1;
  StoredColumns& rl = second_larger ? r1 : r0;
  StoredColumns& rs = second_larger ? r0 : r1;
  const std::uint64_t work = static_cast<std::uint64_t>(rl.readings.size()) *
                             rs.readings.size() *
                             (larger.coef_names.size() + smaller.coef_names.size() + 1);
  if (work > kSettleBudget) return unread();
  // Every pair of readings is tried as the two fits' columns. A pair that no two fits of one
  // data set have (a variable a factor in one and numeric in the other, a factor's levels apart)
  // is not theirs. Of the others, those whose smaller columns lie among the larger ones (in the
  // larger fit's coding of a factor coded from another reference level) give the tested columns,
  // and they must all give the same; where they do not, the pairs whose reference levels no data
  // set gives are set aside (`references_apart`, read only then: most names read one way in one
  // fit at least, and few pairs are left) and the others must.
  using Pair = std::pair<std::size_t, std::size_t>;
  struct Candidate {
    Pair pair;
    std::vector<std::size_t> tested;
  };
  std::vector<Candidate> testing;  // the pairs that fit and give a test, in order
  std::optional<Pair> first_open;           // where none gives a test: the first pair that fits
  std::optional<Pair> first_contradicting;  // where none fits: the first pair
  // (a pair that gives no test is read for its contradiction only where no pair gives one)
  std::vector<Pair> untested;
  const auto fits = [&] {
    return !columns_contradiction(Side{larger.columns, larger.coef_names, larger.aliased},
                                  Side{smaller.columns, smaller.coef_names, smaller.aliased},
                                  false);
  };
  const auto read_pair = [&](std::size_t a, std::size_t b) {
    auto tested = formula::anova::added_columns(larger, smaller);
    if (!tested) {
      untested.push_back(Pair{a, b});
    } else if (fits()) {
      testing.push_back(Candidate{Pair{a, b}, std::move(*tested)});
    } else if (!first_contradicting) {
      first_contradicting = Pair{a, b};
    }
  };
  // One id per distinct key of the two fits, so that a pair's keys are first compared as
  // integers: a pair whose smaller fit estimates main effects of two levels of a factor that the
  // larger does not code, or of one where the larger's main effects code no level the smaller's
  // do not, gives no test in any coding, and is passed over before its keys are made (most pairs
  // of readings that are not the fits' own).
  std::map<formula::anova::ColumnKey, std::uint32_t> ids;
  std::vector<std::uint32_t> small_id(rs.table.size());
  std::vector<std::uint32_t> large_id(rl.table.size());
  for (std::size_t i = 0; i < rs.table.size(); ++i) {
    small_id[i] = ids.try_emplace(rs.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  for (std::size_t i = 0; i < rl.table.size(); ++i) {
    large_id[i] = ids.try_emplace(rl.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  std::vector<std::size_t> coded(ids.size(), 0);
  std::vector<std::size_t> coded_small(ids.size(), 0);
  std::size_t stamp = 0;
  std::vector<std::pair<std::string_view, std::string_view>> lacking;
  std::unordered_set<std::string_view> small_levels;
  std::vector<Pair> open;  // the pairs read further, in order
  for (std::size_t a = 0; a < rl.readings.size(); ++a) {
    const std::vector<std::uint32_t>& large = rl.readings[a];
    for (std::uint32_t id : large) coded[large_id[id]] = a + 1;
    for (std::size_t b = 0; b < rs.readings.size(); ++b) {
      const std::vector<std::uint32_t>& small = rs.readings[b];
      lacking.clear();
      bool apart = false;
      for (std::size_t j = 0; j < small.size() && j < smaller.aliased.size() && !apart; ++j) {
        if (smaller.aliased[j] || coded[small_id[small[j]]] == a + 1) continue;
        const formula::anova::ColumnKey& key = rs.table[small[j]];
        if (key.size() != 1 || key[0].second.empty()) continue;
        const auto& [var, level] = key[0];
        for (const auto& [other_var, other_level] : lacking) {
          apart = apart || (other_var == var && other_level != level);
        }
        lacking.emplace_back(var, level);
      }
      // A main-effect level the larger fit lacks is the larger fit's reference only where the
      // larger fit's main effects code a level the smaller's do not (the smaller's reference),
      // and, where the larger fit codes the level nowhere, one such level only.
      if (!apart && !lacking.empty()) {
        ++stamp;
        for (std::uint32_t id : small) coded_small[small_id[id]] = stamp;
        for (const auto& [var, level] : lacking) {
          small_levels.clear();
          for (std::uint32_t id : small) {
            for (const auto& [v, l] : rs.table[id]) {
              if (v == var) small_levels.insert(l);
            }
          }
          bool other = false;
          bool anywhere = false;
          std::size_t nowhere_in_small = 0;
          for (std::size_t j = 0; j < large.size(); ++j) {
            const formula::anova::ColumnKey& key = rl.table[large[j]];
            for (const auto& [v, l] : key) anywhere = anywhere || (v == var && l == level);
            if (key.size() != 1 || key[0].first != var) continue;
            other = other || coded_small[large_id[large[j]]] != stamp;
            const bool kept = j >= larger.aliased.size() || !larger.aliased[j];
            if (kept && !small_levels.contains(key[0].second)) ++nowhere_in_small;
          }
          apart = apart || !other || (!anywhere && nowhere_in_small > 1);
        }
      }
      if (apart) {
        untested.push_back(Pair{a, b});
      } else {
        open.push_back(Pair{a, b});
      }
    }
  }
  // One pair left that fits: the fits' columns, whatever it tests.
  if (open.size() == 1) {
    larger.columns = keys_of(rl, open[0].first);
    smaller.columns = keys_of(rs, open[0].second);
    if (fits()) return true;
  }
  // (the smaller fit's readings, most often one, are made once where they are few, and lent to
  // the model while a pair is read)
  const bool keep_small = rs.readings.size() <= kKeptReadings;
  std::vector<std::vector<formula::anova::ColumnKey>> small_keys(keep_small ? rs.readings.size()
                                                                            : 1);
  for (std::size_t b = 0; keep_small && b < rs.readings.size(); ++b) small_keys[b] = keys_of(rs, b);
  for (std::size_t o = 0; o < open.size(); ++o) {
    const auto [a, b] = open[o];
    if (o == 0 || open[o - 1].first != a) larger.columns = keys_of(rl, a);
    std::vector<formula::anova::ColumnKey>& keys = small_keys[keep_small ? b : 0];
    if (!keep_small) keys = keys_of(rs, b);
    smaller.columns.swap(keys);
    read_pair(a, b);
    smaller.columns.swap(keys);
  }
  for (std::size_t u = 0; u < untested.size() && testing.empty() && !first_open; ++u) {
    const auto [a, b] = untested[u];
    larger.columns = keys_of(rl, a);
    smaller.columns = keys_of(rs, b);
    if (fits()) {
      first_open = untested[u];
    } else if (!first_contradicting || untested[u] < *first_contradicting) {
      first_contradicting = untested[u];
    }
  }
  const auto agree = [](const std::vector<Candidate>& c) {
    return std::all_of(c.begin(), c.end(),
                       [&c](const Candidate& e) { return e.tested == c.front().tested; });
  };
  if (!agree(testing)) {
    std::vector<Candidate> plausible;
    for (Candidate& c : testing) {
      larger.columns = keys_of(rl, c.pair.first);
      smaller.columns = keys_of(rs, c.pair.second);
      if (!detail::references_apart(larger.columns, larger.aliased, smaller.columns,
                                    smaller.aliased)) {
        plausible.push_back(std::move(c));
      }
    }
    if (plausible.empty() || !agree(plausible)) {
      larger.columns.clear();
      smaller.columns.clear();
      return unread();
    }
    testing = std::move(plausible);
  }
  // No pair gives a test: the first that fits, on which the Wald F cannot be formed, else the
  // first, whose contradiction the check of the columns refuses.
  const Pair fallback = first_open.value_or(first_contradicting.value_or(Pair{0, 0}));
  const Pair chosen = !testing.empty() ? testing.front().pair : fallback;
  larger.columns = keys_of(rl, chosen.first);
  smaller.columns = keys_of(rs, chosen.second);
  return !testing.empty() || first_open.has_value();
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
