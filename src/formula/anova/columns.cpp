// What each coefficient of a fit is (its term and levels): from the lowered design of a fresh fit,
// or read back from a stored fit's names against its formula.
//
// A stored fit keeps its coefficient names but not its data, and names alone do not say where
// one term's columns end and the next one's begin when a level name continues a variable's name
// ("ab" with level "c" beside "a" with level "bc"). The reading searches the ways of cutting the
// names into the terms' runs, in the design order, and keeps those in which every run is the
// product of its variables' level lists and every factor's levels agree across the terms (coded
// in full where the earlier terms do not span the term's margin, without the first level
// elsewhere, as the design codes them). A reading is only trusted when all readings agree;
// otherwise every reading is kept (up to a few), for a comparison whose other fit may decide.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fault.h"
#include "formula/anova/compare.h"
#include "formula/materialize.h"

namespace veltra::formula::anova {

namespace {

template <typename Level>
ColumnKey sorted_key(const std::vector<std::string>& vars, const Level* levels) {
  ColumnKey key;
  key.reserve(vars.size());
  for (std::size_t v = 0; v < vars.size(); ++v) key.emplace_back(vars[v], levels[v]);
  std::sort(key.begin(), key.end());
  return key;
}

// Levels from..end of a level list that a term's run keeps while the reading below it runs.
// The levels are views into the names read, which outlive the reading.
struct LevelRange {
  const std::vector<std::string_view>* list = nullptr;
  std::size_t from = 0;

  bool set() const { return list != nullptr; }
  friend bool operator==(const LevelRange& a, const LevelRange& b) {
    return std::equal(a.list->begin() + static_cast<std::ptrdiff_t>(a.from), a.list->end(),
                      b.list->begin() + static_cast<std::ptrdiff_t>(b.from), b.list->end());
  }
};

// What the reading has settled about one variable.
struct VarState {
  enum class Kind : std::uint8_t { Unknown, Numeric, Factor };
  Kind kind = Kind::Unknown;
  std::optional<std::string_view> first;  // the level a treatment coding leaves out
  LevelRange rest;                        // the levels after it (in the run that settled them)
};

// Readings up to this many are told apart one by one, more by a hashed set.
constexpr std::size_t kFewReadings = 8;
// Level lists up to this long are searched, longer ones hashed.
constexpr std::size_t kShortList = 16;
// Cuts in ways of ever more work are not worth a search: such names are left unread.
constexpr std::size_t kSearchBudget = 200000;
// The search recurses once per term and variable; past this many terms (a product of more than
// ten factors) the names are left unread rather than the stack risked.
constexpr std::size_t kMaxTerms = 1024;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The level lists of one term's run as they grow with the names it takes.
struct RunLists {
  std::vector<std::vector<std::string_view>> lists;  // per variable, in order of first appearance
  std::vector<std::unordered_set<std::string_view>> seen;  // the same, once a list is long
};

class Search {
 public:
  Search(const parse::ParsedFormula& formula, std::span<const std::string> names)
      : terms_(materialize::design_order(formula)), intercept_(formula.intercept), names_(names) {
    full_.resize(terms_.size());
    ids_.resize(terms_.size());
    runs_.resize(terms_.size());
    std::vector<std::string_view> seen_vars;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      const auto& vars = terms_[t];
      width_ = std::max(width_, vars.size());
      runs_[t].lists.resize(vars.size());
      runs_[t].seen.resize(vars.size());
      for (const std::string& v : vars) {
        const auto at = std::find(seen_vars.begin(), seen_vars.end(), v);
        ids_[t].push_back(static_cast<std::size_t>(at - seen_vars.begin()));
        if (at == seen_vars.end()) seen_vars.push_back(v);
      }
      full_[t].assign(vars.size(), false);
      if (vars.size() < 2) continue;
      // A factor of an interaction is coded in full unless an earlier term holds every other
      // variable of the term (its margin).
      for (std::size_t v = 0; v < vars.size(); ++v) {
        bool margin = false;
        for (std::size_t e = 0; e < t && !margin; ++e) {
          bool all = true;
          for (std::size_t o = 0; o < vars.size() && all; ++o) {
            if (o != v) all = std::find(terms_[e].begin(), terms_[e].end(), vars[o]) != terms_[e].end();
          }
          margin = all;
        }
        full_[t][v] = !margin;
      }
    }
    variables_ = seen_vars.size();
    // Per name, the last name before it with the same text: one pass over an open table of the
    // names by their hashes, each slot holding the latest name of its text.
    earlier_same_.assign(names.size(), kNone);
    std::size_t slots = 1;
    while (slots < 2 * names.size()) slots <<= 1;
    std::vector<std::size_t> latest(slots, kNone);
    for (std::size_t j = 0; j < names.size(); ++j) {
      std::size_t at = std::hash<std::string_view>{}(names[j]) & (slots - 1);
      while (latest[at] != kNone && names[latest[at]] != names[j]) at = (at + 1) & (slots - 1);
      earlier_same_[j] = latest[at];
      latest[at] = j;
    }
    term_of_.assign(names.size(), 0);
    levels_of_.assign(names.size() * width_, std::string_view());
    split_.resize(width_);
    split_first_.resize(width_);
  }

  ColumnReading run() {
    ColumnReading out;
    std::size_t first = 0;
    if (intercept_) {
      if (names_.empty() || names_[0] != "(Intercept)") {
        out.status = ColumnReading::Status::Unreadable;
        out.at = 0;
        return out;
      }
      first = 1;
    }
    if (terms_.size() > kMaxTerms) {
      out.status = ColumnReading::Status::Ambiguous;
      return out;
    }
    states_.assign(variables_, VarState{});
    descend(0, first, false);
    // Where the names read no way at all, the search runs again to find how far they read (the
    // name it reports): only a failed reading pays for that.
    if (found_.empty() && !done()) {
      blaming_ = true;
      spent_ = 0;
      deepest_ = 0;
      states_.assign(variables_, VarState{});
      descend(0, first, false);
    }
    if (ambiguous_ || spent_ > kSearchBudget) {
      out.status = ColumnReading::Status::Ambiguous;
      if (split_at_) out.two_ways.push_back(*split_at_);
    } else if (found_.empty()) {
      out.status = ColumnReading::Status::Unreadable;
      out.at = deepest_;
    } else if (found_.size() == 1) {
      // (each key moved out at its first use: a name's key is most often its own)
      out.keys.reserve(names_.size());
      std::vector<std::size_t> taken_at(table_.size(), kNone);
      for (std::uint32_t id : found_.front()) {
        if (taken_at[id] == kNone) {
          taken_at[id] = out.keys.size();
          out.keys.push_back(std::move(table_[id]));
        } else {
          out.keys.push_back(out.keys[taken_at[id]]);  // (reserved: no reallocation)
        }
      }
    } else {
      out.status = ColumnReading::Status::Ambiguous;
      for (std::size_t j = 0; j < names_.size(); ++j) {
        for (const std::vector<std::uint32_t>& other : found_) {
          if (other[j] != found_.front()[j]) {
            out.two_ways.push_back(j);
            break;
          }
        }
      }
      out.table = std::move(table_);
      out.readings = std::move(found_);
    }
    return out;
  }

 private:
  bool done() const { return ambiguous_ || spent_ > kSearchBudget; }

  std::string_view* levels_of(std::size_t j) { return levels_of_.data() + j * width_; }
  const std::string_view* levels_of(std::size_t j) const { return levels_of_.data() + j * width_; }

  // Counts the ways of reading `name` as v_0 l_0 ":" v_1 l_1 ... with the term's variables in
  // order, up to two (a level may hold ":" followed by the next variable's name); the first way
  // is left in `split_first_`.
  void split_name(std::string_view name, const std::vector<std::string>& vars, std::size_t v,
                  std::size_t& ways) {
    if (ways >= 2) return;
    const std::string& var = vars[v];
    if (name.substr(0, var.size()) != var) return;
    std::string_view rest = name.substr(var.size());
    if (v + 1 == vars.size()) {
      split_[v] = rest;
      if (ways == 0) std::copy(split_.begin(), split_.begin() + vars.size(), split_first_.begin());
      ++ways;
      return;
    }
    for (std::size_t at = rest.find(':'); at != std::string_view::npos; at = rest.find(':', at + 1)) {
      split_[v] = rest.substr(0, at);
      split_name(rest.substr(at + 1), vars, v + 1, ways);
      if (ways >= 2) return;
    }
  }

  // Term t's columns from name `at` on; returns whether any complete reading lies below.
  bool descend(std::size_t t, std::size_t at, bool factor_seen) {
    if (done()) return false;
    ++spent_;
    deepest_ = std::max(deepest_, at);
    if (t == terms_.size()) {
      if (at != names_.size()) return false;
      record();
      return true;
    }
    const auto& vars = terms_[t];
    const std::size_t k = vars.size();
    // (most runs tried end where no run of the next term starts)
    if (at == names_.size() || !names_[at].starts_with(vars.front())) return false;
    // The names from `at` on that read as columns of this term. Every prefix of m of them whose
    // level lists (each level in order of first appearance) multiply to m is tried as the term's
    // run; the lists grow with m, so they are kept as they grow. A path through the terms holds
    // one run of each, so each term keeps its lists from one run to the next.
    std::vector<std::vector<std::string_view>>& lists = runs_[t].lists;
    std::vector<std::unordered_set<std::string_view>>& seen = runs_[t].seen;
    for (std::size_t v = 0; v < k; ++v) {
      lists[v].clear();
      seen[v].clear();
      // (a run of one factor's levels is usually most of the names that remain)
      if (lists[v].capacity() == 0) lists[v].reserve(std::min<std::size_t>(names_.size() - at, 256));
    }
    // A level is looked up in its list while the list is short, in a set once it is long.
    const auto add = [&lists, &seen](std::size_t v, std::string_view level) {
      std::vector<std::string_view>& list = lists[v];
      if (list.size() < kShortList) {
        if (std::find(list.begin(), list.end(), level) == list.end()) list.push_back(level);
        return;
      }
      if (seen[v].empty()) seen[v].insert(list.begin(), list.end());
      if (seen[v].insert(level).second) list.push_back(level);
    };
    std::size_t count = 1;
    bool any = false;
    for (std::size_t j = at; j < names_.size() && !done(); ++j) {
      std::string_view* levels = levels_of(j);
      if (k == 1) {
        // One variable: its level is the rest of the name, new to the run exactly when the name
        // is. Once a level repeats, the run has fewer levels than names at every length on, so
        // no longer run is a product.
        if (!names_[j].starts_with(vars.front())) break;
        if (earlier_same_[j] != kNone && earlier_same_[j] >= at) break;
        levels[0] = std::string_view(names_[j]).substr(vars.front().size());
        term_of_[j] = t;
        lists[0].push_back(levels[0]);
        any = assign(t, 0, at, j - at + 1, lists, factor_seen) || any;
        continue;
      } else {
        std::size_t ways = 0;
        split_name(names_[j], vars, 0, ways);
        if (ways == 0) break;
        if (ways > 1) {
          // A level that holds ":" and the next variable's name: two readings of one name.
          ambiguous_ = true;
          split_at_ = j;
          return false;
        }
        std::copy(split_first_.begin(), split_first_.begin() + k, levels);
      }
      term_of_[j] = t;
      count = 1;
      for (std::size_t v = 0; v < k; ++v) {
        add(v, levels[v]);
        count = std::min(count * lists[v].size(), names_.size() + 1);
      }
      const std::size_t m = j - at + 1;
      if (count != m || !is_product(at, m, lists)) continue;
      any = assign(t, 0, at, m, lists, factor_seen) || any;
    }
    return any;
  }

  // Names at .. at + m as the product of the level lists, the earlier variable varying fastest.
  bool is_product(std::size_t at, std::size_t m,
                  const std::vector<std::vector<std::string_view>>& lists) const {
    if (lists.size() < 2) return true;  // m distinct levels of one variable
    // One list of m levels and the others of one: each name brought its level to the list, in
    // order, and shares the others' (a numeric variable times a factor, as x:f).
    std::size_t varying = 0;
    for (const auto& list : lists) varying += list.size() > 1 ? 1 : 0;
    if (varying <= 1) return true;
    for (std::size_t j = 0; j < m; ++j) {
      const std::string_view* levels = levels_of(at + j);
      std::size_t rest = j;
      for (std::size_t v = 0; v < lists.size(); ++v) {
        const std::size_t r = lists[v].size();
        if (levels[v] != lists[v][rest % r]) return false;
        rest /= r;
      }
    }
    return true;
  }

  // Settles the kinds and levels of term t's variables from variable v on, then reads on. A
  // variable's state is changed in place and put back on the way out.
  bool assign(std::size_t t, std::size_t v, std::size_t at, std::size_t m,
              const std::vector<std::vector<std::string_view>>& lists, bool factor_seen) {
    const auto& vars = terms_[t];
    if (v == vars.size()) return descend(t + 1, at + m, factor_seen);
    const std::size_t id = ids_[t][v];
    const std::vector<std::string_view>& list = lists[v];
    const bool blank = list.size() == 1 && list[0].empty();
    // A numeric variable first: a factor whose only coded level is named "" reads the same.
    if (blank && states_[id].kind != VarState::Kind::Factor) {
      const VarState saved = states_[id];
      states_[id].kind = VarState::Kind::Numeric;
      const bool any = assign(t, v + 1, at, m, lists, factor_seen);
      states_[id] = saved;
      if (any || done()) return any;
    }
    if (states_[id].kind == VarState::Kind::Numeric) return false;
    // Without an intercept the first factor of the design carries every level.
    const bool full = full_[t][v] || (!intercept_ && !factor_seen);
    VarState next = states_[id];
    next.kind = VarState::Kind::Factor;
    // The lists live with the runs being read, as long as the states that point into them: a
    // state is put back before its run moves on.
    if (full) {
      if (list.size() < 2) return false;
      if (next.first && *next.first != list[0]) return blame(v, at, m, list, 0);
      const LevelRange rest{&list, 1};
      if (next.rest.set() && !(next.rest == rest)) return blame_rest(v, at, m, next.rest, rest);
      next.first = list[0];
      next.rest = rest;
    } else {
      const LevelRange rest{&list, 0};
      if (next.rest.set() && !(next.rest == rest)) return blame_rest(v, at, m, next.rest, rest);
      next.rest = rest;
    }
    const VarState saved = states_[id];
    states_[id] = next;
    const bool any = assign(t, v + 1, at, m, lists, true);
    states_[id] = saved;
    return any;
  }

  // A run whose levels of variable v disagree with the levels the reading settled before: the
  // name that first departs from them (the one that carries the run's level `i`, or the name
  // after the run where the run ends short) is as far as this path reads.
  bool blame(std::size_t v, std::size_t at, std::size_t m,
             const std::vector<std::string_view>& list, std::size_t i) {
    if (!blaming_) return false;
    std::size_t culprit = at + m;
    if (i < list.size()) {
      for (std::size_t j = at; j < at + m; ++j) {
        if (levels_of(j)[v] == list[i]) {
          culprit = j;
          break;
        }
      }
    }
    deepest_ = std::max(deepest_, culprit);
    return false;
  }
  bool blame_rest(std::size_t v, std::size_t at, std::size_t m, const LevelRange& settled,
                  const LevelRange& run) {
    if (!blaming_) return false;
    const std::vector<std::string_view>& a = *settled.list;
    const std::vector<std::string_view>& b = *run.list;
    std::size_t i = 0;
    while (settled.from + i < a.size() && run.from + i < b.size() &&
           a[settled.from + i] == b[run.from + i]) {
      ++i;
    }
    return blame(v, at, m, b, run.from + i);
  }

  // Per term, the first term of its variable set (in any order). Only names whose text repeats
  // and readings past the first ask, so it is worked out at the first asking.
  std::size_t same_vars(std::size_t t) {
    if (same_vars_.empty()) {
      same_vars_.resize(terms_.size());
      std::map<std::vector<std::string_view>, std::size_t> first_of_vars;
      for (std::size_t u = 0; u < terms_.size(); ++u) {
        std::vector<std::string_view> sorted(terms_[u].begin(), terms_[u].end());
        std::sort(sorted.begin(), sorted.end());
        same_vars_[u] = first_of_vars.try_emplace(std::move(sorted), u).first->second;
      }
    }
    return same_vars_[t];
  }

  // A complete reading: per name, the key of its column (interned: a name read as the same
  // term has the same key in every reading). A term's name gives its variables' levels one way
  // (a name read two ways stops the search), so the key of a name read as a term is one per
  // variable set of the term and name text; it is built once.
  void record() {
    std::vector<std::uint32_t> ids(names_.size(), 0);
    if (found_.empty() && table_.empty()) {
      // The first reading (most often the only one): its keys in name order, a name read as the
      // same variable set as an earlier name of the same text taking that name's key.
      first_terms_.assign(term_of_.begin(), term_of_.end());
      for (std::size_t j = intercept_ ? 1 : 0; j < names_.size(); ++j) {
        const std::size_t t = term_of_[j];
        std::size_t e = earlier_same_[j];
        while (e != kNone && same_vars(term_of_[e]) != same_vars(t)) e = earlier_same_[e];
        if (e != kNone) {
          ids[j] = ids[e];
        } else {
          ids[j] = static_cast<std::uint32_t>(table_.size());
          table_.push_back(sorted_key(terms_[t], levels_of(j)));
        }
      }
    } else {
      if (key_ids_.empty()) {
        // A second reading: the first one's keys by variable set and name, to be met again.
        for (std::size_t j = intercept_ ? 1 : 0; j < names_.size(); ++j) {
          key_ids_.try_emplace(NameKey{same_vars(first_terms_[j]), names_[j]},
                               first_ids_[j]);
        }
      }
      for (std::size_t j = intercept_ ? 1 : 0; j < names_.size(); ++j) {
        const std::size_t t = term_of_[j];
        auto [known, added] = key_ids_.try_emplace(NameKey{same_vars(t), names_[j]},
                                                   static_cast<std::uint32_t>(table_.size()));
        if (added) table_.push_back(sorted_key(terms_[t], levels_of(j)));
        ids[j] = known->second;
      }
    }
    if (intercept_ && !names_.empty()) {
      if (!intercept_id_) {
        intercept_id_ = static_cast<std::uint32_t>(table_.size());
        table_.emplace_back();
      }
      ids[0] = *intercept_id_;
    }
    // (a few readings are compared one by one; past them a set of the readings answers)
    if (found_.size() < kFewReadings) {
      if (std::find(found_.begin(), found_.end(), ids) != found_.end()) return;
      if (found_.size() + 1 == kFewReadings) {
        recorded_.insert(found_.begin(), found_.end());
        recorded_.insert(ids);
      }
    } else if (!recorded_.insert(ids).second) {
      return;
    }
    // Past so many readings the names are left unread: no comparison sorts out so many.
    if (found_.size() == kMaxReadings) {
      ambiguous_ = true;
      found_.clear();
      return;
    }
    if (found_.empty()) first_ids_ = ids;
    found_.push_back(std::move(ids));
  }

  struct IdsHash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const {
      std::uint64_t h = 1469598103934665603ull;
      for (std::uint32_t x : v) h = (h ^ x) * 1099511628211ull;
      return static_cast<std::size_t>(h);
    }
  };

  std::vector<std::vector<std::string>> terms_;
  std::vector<std::vector<bool>> full_;  // per term and variable: coded in full if a factor
  std::vector<std::vector<std::size_t>> ids_;  // per term and variable: the variable's state
  std::size_t variables_ = 0;
  std::size_t width_ = 0;  // the most variables of a term
  bool intercept_ = true;
  std::span<const std::string> names_;
  std::vector<RunLists> runs_;                 // per term: the lists of its run on the path
  std::vector<VarState> states_;               // on the current path
  std::vector<std::size_t> earlier_same_;      // per name: the last earlier one equal to it
  std::vector<std::size_t> term_of_;           // per name on the current path
  std::vector<std::string_view> levels_of_;    // per name, `width_` levels on the current path
  std::vector<std::string_view> split_;        // a name's levels while it is cut
  std::vector<std::string_view> split_first_;  // the first complete cut
  std::vector<std::vector<std::uint32_t>> found_;  // the distinct readings found, as key ids
  std::vector<ColumnKey> table_;                    // the keys they use
  struct NameKey {
    std::size_t vars;  // the term's variable set (`same_vars_`)
    std::string_view name;
    bool operator==(const NameKey&) const = default;
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const {
      return std::hash<std::string_view>{}(k.name) ^ (k.vars * 0x9e3779b97f4a7c15ull);
    }
  };
  std::vector<std::size_t> same_vars_;  // per term: the first term of its variable set (same_vars)
  std::unordered_map<NameKey, std::uint32_t, NameKeyHash> key_ids_;  // each key's index in table_
  std::optional<std::uint32_t> intercept_id_;  // the intercept's
  std::vector<std::size_t> first_terms_;       // per name: its term in the first reading
  std::vector<std::uint32_t> first_ids_;       // per name: its key in the first reading
  std::unordered_set<std::vector<std::uint32_t>, IdsHash> recorded_;
  bool blaming_ = false;  // the second search of names that read no way: how far they read
  bool ambiguous_ = false;                     // two readings of one name, or too many
  std::optional<std::size_t> split_at_;        // the name that a level with ":" reads two ways
  std::size_t spent_ = 0;
  std::size_t deepest_ = 0;
};

}  // namespace

std::vector<ColumnKey> column_keys(const materialize::Lowered& lowered) {
  std::vector<ColumnKey> keys(lowered.p);
  for (const materialize::FixedTerm& term : lowered.terms) {
    const std::size_t k = term.vars.size();
    if (term.levels.size() != k) throw Fault("column_keys: one level list per variable of a term");
    std::vector<std::string> levels(k);
    for (std::size_t j = term.start; j < term.end && j < keys.size(); ++j) {
      std::size_t rest = j - term.start;
      for (std::size_t v = 0; v < k; ++v) {
        const std::vector<std::string>& coded = term.levels[v];
        if (coded.empty()) {
          levels[v].clear();
          continue;
        }
        levels[v] = coded[rest % coded.size()];
        rest /= coded.size();
      }
      keys[j] = sorted_key(term.vars, levels.data());
    }
  }
  return keys;
}

ColumnReading read_columns(const parse::ParsedFormula& formula,
                           std::span<const std::string> names) {
  return Search(formula, names).run();
}

}  // namespace veltra::formula::anova
