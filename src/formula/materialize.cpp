// The fixed half of materialization: response, design columns, coefficient names, the X'Z
// cross product and the offset; the random half is in materialize_random.cpp.
#include "formula/materialize.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "fault.h"
#include "message/format.h"

namespace veltra::formula::materialize {

namespace {

// The table's promise to every routine here: lengths agree and codes index their levels.
void check_table(const Table& table) {
  // Runs before any step that reads a row. Later loops index a column by row and a level list by
  // code without testing either, so a bad table has to stop here as a Fault and not as an Error
  // returned to the caller.
  for (const auto& [name, column] : table.columns) {
    std::size_t length = column.is_factor() ? column.codes.size() : column.values.size();
    if (length != table.n_rows) {
      throw Fault(message::format("data table column {:?} has {} rows, the table {}", name, length,
                                  table.n_rows));
    }
    if (column.is_factor()) {
      // A code equal to the level count is already out of range: with three levels the codes 0, 1
      // and 2 pass and 3 is refused.
      for (std::uint32_t code : column.codes) {
        if (code >= column.levels.size()) {
          throw Fault(message::format("data table column {:?} has a code past its levels", name));
        }
      }
    }
  }
}

// A name that is not a column, such as the text of a transform, also gives false. Such a variable
// then takes the numeric path, where numeric_column either resolves the transform or returns the
// error.
bool is_factor_column(const Table& table, std::string_view name) {
  const Column* column = table.find(name);
  return column != nullptr && column->is_factor();
}

// Does no domain check of its own: the log of 0 gives minus infinity and the root of a negative
// number gives NaN. numeric_column tests the results and turns those into an error naming the row.
double apply(parse::Transform t, double x) {
  switch (t.kind) {
    case parse::Transform::Kind::Log:
      return std::log(x);
    case parse::Transform::Kind::Sqrt:
      return std::sqrt(x);
    case parse::Transform::Kind::Exp:
      return std::exp(x);
    case parse::Transform::Kind::Power:
      return t.k == 2 ? x * x : std::pow(x, static_cast<double>(t.k));
  }
  return x;
}

// Step 1: response, and the cbind totals that become the weights.
struct Response {
  std::vector<double> y;
  std::optional<std::vector<double>> weights;
};

// With a cbind pair, 3 successes and 1 failure give the response 0.75 and the weight 4. Without
// one, the response must be the exact name of a numeric column; its text is not tried as a
// transform, its values are copied unexamined and the weights stay unset.
std::expected<Response, Error> response_of(const parse::ParsedFormula& formula, const Table& table,
                                           std::uint8_t family_tag) {
  Response out;
  if (formula.cbind) {
    if (family_tag != static_cast<std::uint8_t>(spec::FamilyTag::Binomial)) {
      return std::unexpected(Error::cbind_family());
    }
    auto successes = numeric_column(formula.cbind->first, table);
    if (!successes) return std::unexpected(std::move(successes.error()));
    auto failures = numeric_column(formula.cbind->second, table);
    if (!failures) return std::unexpected(std::move(failures.error()));
    const std::vector<double>& s = *successes;
    const std::vector<double>& f = *failures;
    // Negative counts first over every row, then the totals (a NaN passes the first pass).
    for (std::size_t i = 0; i < table.n_rows; ++i) {
      if (s[i] < 0 || f[i] < 0) return std::unexpected(Error::cbind_negative(i));
    }
    std::vector<double> totals(table.n_rows);
    for (std::size_t i = 0; i < table.n_rows; ++i) {
      totals[i] = s[i] + f[i];
      // A row with no trials (0 and 0) is refused here because the total is the divisor below. The
      // test is written as a negation so that a NaN total, or one that overflowed to infinity,
      // fails it too.
      if (!(std::isfinite(totals[i]) && totals[i] > 0)) {
        return std::unexpected(Error::cbind_total(i));
      }
    }
    out.y.resize(table.n_rows);
    for (std::size_t i = 0; i < table.n_rows; ++i) out.y[i] = s[i] / totals[i];
    // Moved only after the loop above has divided by the totals.
    out.weights = std::move(totals);
    return out;
  }
  const Column* column = table.find(formula.response);
  if (column == nullptr) return std::unexpected(Error::no_such_column(formula.response));
  if (column->is_factor()) return std::unexpected(Error::non_numeric_response(formula.response));
  out.y = column->values;
  return out;
}

// Step 4: full (true) or treatment (false) coding per variable of each term.
std::vector<std::vector<bool>> coding_flags(const std::vector<std::vector<std::string>>& terms,
                                            const Table& table, bool intercept) {
  // Variables as bits, when there are at most 64 of them: the search for a margin among the
  // earlier terms then compares words, not names (a product of twelve factors has 4,095 terms).
  std::unordered_map<std::string_view, std::size_t> ids;
  for (const auto& vars : terms) {
    // Numbers the variables 0, 1, 2 and so on by first appearance, since the size is read before
    // the insertion and a repeated name keeps its number. The keys are views into the strings of
    // `terms`, which must stay unchanged while the map is in use.
    for (const std::string& v : vars) ids.try_emplace(v, ids.size());
  }
  // Shifting a 64-bit word by 64 or more is undefined, so with more variables the masks stay zero
  // and the search by name further down is used instead.
  const bool bits = ids.size() <= 64;
  std::vector<std::uint64_t> masks(terms.size(), 0);
  if (bits) {
    for (std::size_t t = 0; t < terms.size(); ++t) {
      for (const std::string& v : terms[t]) masks[t] |= std::uint64_t{1} << ids.at(v);
    }
  }
  std::vector<std::vector<bool>> flags;
  flags.reserve(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::vector<std::string>& vars = terms[t];
    std::vector<bool> term_flags(vars.size(), false);
    // A single-variable term keeps its false flag: its margin is empty, which the intercept
    // already spans. The case without an intercept is handled after this loop.
    if (vars.size() > 1) {
      for (std::size_t v = 0; v < vars.size(); ++v) {
        if (!is_factor_column(table, vars[v])) continue;
        // The margin of the term without this factor: fully coded unless an earlier term
        // already contains all of it.
        bool margin_present = false;
        if (bits) {
          // The variables at the term's other positions.
          std::uint64_t margin = 0;
          for (std::size_t o = 0; o < vars.size(); ++o) {
            if (o != v) margin |= std::uint64_t{1} << ids.at(vars[o]);
          }
          for (std::size_t e = 0; e < t && !margin_present; ++e) {
            // True when no bit of the margin is missing from the earlier term. Take factors a and
            // b with terms a, then a:b. For a the margin is b, which term a lacks, so a is fully
            // coded; for b the margin is a, which is present, so b is treatment coded.
            margin_present = (margin & ~masks[e]) == 0;
          }
          term_flags[v] = !margin_present;
          continue;
        }
        // The same subset test by name; both branches must give the same flags.
        for (std::size_t e = 0; e < t && !margin_present; ++e) {
          bool contains_all = true;
          for (std::size_t o = 0; o < vars.size() && contains_all; ++o) {
            if (o == v) continue;
            contains_all = std::find(terms[e].begin(), terms[e].end(), vars[o]) != terms[e].end();
          }
          margin_present = contains_all;
        }
        term_flags[v] = !margin_present;
      }
    }
    flags.push_back(std::move(term_flags));
  }
  if (!intercept) {
    // Without an intercept the first factor carries every level.
    for (std::size_t t = 0; t < terms.size(); ++t) {
      // Switches at most one flag, then returns. Terms arrive sorted by size, so a factor main
      // effect is found before any interaction. A second factor stays treatment coded, because the
      // first one's full set of indicators already sums to a column of ones.
      for (std::size_t v = 0; v < terms[t].size(); ++v) {
        if (is_factor_column(table, terms[t][v])) {
          flags[t][v] = true;
          return flags;
        }
      }
    }
  }
  return flags;
}


// Step 8's companion: for every design column, its column of Z. Both designs expand a term
// with its earlier variables varying fastest; a factor takes every level in Z, and in the design
// every level (full coding) or every level but the first (treatment coding).
std::vector<std::uint32_t> design_positions(const std::vector<std::vector<std::string>>& terms,
                                            const std::vector<std::vector<bool>>& flags,
                                            const Table& table, bool intercept, std::size_t p) {
  // Reads each design column number as mixed-radix digits, one per variable, and rebuilds it with
  // Z's level counts. It needs the same terms and flags the design was built from, and terms whose
  // factors have at least two levels, which the expansion in materialize has already enforced.
  std::vector<std::uint32_t> out;
  out.reserve(p);
  std::size_t z_first = 0;
  if (intercept) {
    out.push_back(0);
    z_first = 1;
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::vector<std::string>& vars = terms[t];
    std::vector<std::size_t> levels(vars.size(), 1);  // in Z
    std::vector<std::size_t> radix(vars.size(), 1);   // in the design
    std::vector<std::size_t> skip(vars.size(), 0);    // levels the design leaves out at the front
    std::size_t design_count = 1;
    std::size_t z_count = 1;
    for (std::size_t v = 0; v < vars.size(); ++v) {
      const Column* column = table.find(vars[v]);
      if (column != nullptr && column->is_factor()) {
        levels[v] = column->levels.size();
        // Under treatment coding digit 0 means the second level, hence the shift by one. Numeric
        // variables keep one level, radix 1 and no shift, so they add nothing to the position.
        skip[v] = flags[t][v] ? 0 : 1;
        radix[v] = levels[v] - skip[v];
      }
      design_count *= radix[v];
      z_count *= levels[v];
    }
    for (std::size_t q = 0; q < design_count; ++q) {
      std::size_t rest = q;
      std::size_t z = 0;
      std::size_t stride = 1;
      for (std::size_t v = 0; v < vars.size(); ++v) {
        // For factors f (2 levels) and g (3 levels), both treatment coded, the radices are 1 and
        // 2. Column q = 1 has digits 0 and 1, so levels 1 and 2, and lands at 1 * 1 + 2 * 2 = 5,
        // the last of the term's six Z columns.
        z += (rest % radix[v] + skip[v]) * stride;
        rest /= radix[v];
        stride *= levels[v];
      }
      const std::size_t at = z_first + z;
      // Checked before the narrowing cast, which would otherwise wrap silently to a wrong column.
      if (at > std::numeric_limits<std::uint32_t>::max()) {
        throw Fault("design_positions: the full-indicator design is too large to index");
      }
      out.push_back(static_cast<std::uint32_t>(at));
    }
    // Advances by the term's width in Z, not in the design, since Z holds the skipped baseline
    // levels as well.
    z_first += z_count;
  }
  if (out.size() != p) throw Fault("design_positions: one Z column per design column");
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> design_order(const parse::ParsedFormula& formula) {
  auto rank = [&](const std::string& v) {
    // A name absent from the formula's variable list gets the list's length as its rank and so
    // sorts after the known ones.
    auto at = std::find(formula.variables.begin(), formula.variables.end(), v);
    return static_cast<std::size_t>(at - formula.variables.begin());
  };
  std::vector<std::vector<std::string>> terms;
  terms.reserve(formula.fixed.size());
  for (const parse::Term& term : formula.fixed) {
    std::vector<std::string> vars = term.names;
    std::stable_sort(vars.begin(), vars.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    terms.push_back(std::move(vars));
  }
  // Stability keeps terms of equal size in formula order. coding_flags looks only at earlier terms
  // for a margin, so putting smaller terms first is what lets main effects count as margins of
  // their interactions.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return terms;
}

const Column* Table::find(std::string_view name) const {
  for (const auto& [column_name, column] : columns) {
    // The pointer refers into `columns` and is valid only while that vector is not changed.
    if (column_name == name) return &column;
  }
  return nullptr;
}

std::expected<std::vector<double>, Error> numeric_column(std::string_view text,
                                                         const Table& table) {
  // The exact name is tried first, so a column literally called log(x) wins over the transform of
  // x. Its values are returned unchecked; the finite test below covers transforms alone.
  if (const Column* column = table.find(text)) {
    if (column->is_factor())
      return std::unexpected(Error::wrong_kind(std::string(text), error::kNumericKind));
    return column->values;
  }
  auto transform = parse::parse_transform(text);
  if (!transform) return std::unexpected(Error::no_such_column(std::string(text)));
  const auto& [kind, inner] = *transform;
  const Column* column = table.find(inner);
  if (column == nullptr) return std::unexpected(Error::no_such_column(std::string(inner)));
  if (column->is_factor())
    return std::unexpected(Error::wrong_kind(std::string(inner), error::kNumericKind));
  std::vector<double> values(column->values.size());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = apply(kind, column->values[i]);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return std::unexpected(Error::not_finite(std::string(text), i));
  }
  return values;
}

std::expected<NamedColumns, Error> factor_dummies(std::string_view var,
                                                  const std::vector<std::string>& levels,
                                                  const std::vector<std::uint32_t>& codes,
                                                  bool full) {
  // Applies to full coding as well, so a one-level factor is refused whichever way it would be
  // coded.
  if (levels.size() < 2) return std::unexpected(Error::too_few_levels(std::string(var)));
  NamedColumns out;
  const std::size_t first = full ? 0 : 1;
  out.reserve(levels.size() - first);
  for (std::size_t level = first; level < levels.size(); ++level) {
    out.emplace_back(std::string(var) + levels[level], std::vector<double>(codes.size(), 0.0));
  }
  // One pass over the codes sets each row's 1 in its level's column (a pass per level compared
  // every code with every level).
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t level = codes[i];
    // With levels a, b, c and treatment coding, code 2 sets the second column and code 0 sets
    // nothing, leaving the baseline row all zeros. The lower bound also keeps the subtraction from
    // wrapping.
    if (level >= first && level < levels.size()) out[level - first].second[i] = 1.0;
  }
  return out;
}

std::expected<NamedColumns, Error> expand_var(std::string_view var, bool full, const Table& table) {
  const Column* column = table.find(var);
  if (column != nullptr && column->is_factor()) {
    return factor_dummies(var, column->levels, column->codes, full);
  }
  // `full` has no effect on this path: a numeric variable or transform gives one column named by
  // its text as written.
  auto values = numeric_column(var, table);
  if (!values) return std::unexpected(std::move(values.error()));
  NamedColumns out;
  out.emplace_back(std::string(var), std::move(*values));
  return out;
}

std::expected<NamedColumns, Error> interaction_columns(const std::vector<std::string>& vars,
                                                       const std::vector<bool>& full,
                                                       const Table& table) {
  if (vars.empty() || vars.size() != full.size()) {
    throw Fault("interaction_columns: one coding flag per variable is required");
  }
  auto first = expand_var(vars[0], full[0], table);
  if (!first) return first;
  NamedColumns columns = std::move(*first);
  for (std::size_t v = 1; v < vars.size(); ++v) {
    auto next = expand_var(vars[v], full[v], table);
    if (!next) return next;
    NamedColumns product;
    product.reserve(columns.size() * next->size());
    // The new variable is the outer loop, so the names run fB:gX, fC:gX, fB:gY, fC:gY.
    // design_positions and the levels recorded in FixedTerm decode columns by this order, so
    // swapping the loops would mislabel them.
    for (const auto& [c_name, c_values] : *next) {
      for (const auto& [a_name, a_values] : columns) {
        std::vector<double> values(a_values.size());
        const auto len = static_cast<Eigen::Index>(values.size());
        Eigen::Map<Eigen::ArrayXd>(values.data(), len) =
            Eigen::Map<const Eigen::ArrayXd>(a_values.data(), len) *
            Eigen::Map<const Eigen::ArrayXd>(c_values.data(), len);
        product.emplace_back(a_name + ":" + c_name, std::move(values));
      }
    }
    columns = std::move(product);
  }
  return columns;
}

std::expected<Lowered, Error> materialize(const parse::ParsedFormula& formula, const Table& table,
                                          std::uint8_t family_tag, std::uint8_t family_link) {
  check_table(table);
  const std::size_t n = table.n_rows;

  // 1. Response.
  auto response = response_of(formula, table, family_tag);
  if (!response) return std::unexpected(std::move(response.error()));

  // 2. Intercept column.
  NamedColumns design;
  if (formula.intercept) design.emplace_back("(Intercept)", std::vector<double>(n, 1.0));

  // 3-4. Design order of the terms and the coding of their factors.
  std::vector<std::vector<std::string>> terms = design_order(formula);
  std::vector<std::vector<bool>> flags = coding_flags(terms, table, formula.intercept);

  // 5. Term columns.
  Lowered out;
  NumericIndex numeric_index;
  FactorIndex factor_index;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::vector<std::string>& vars = terms[t];
    // Taken before the term's columns are appended, so it counts the intercept and all earlier
    // terms.
    std::size_t start = design.size();
    if (vars.size() == 1 && is_factor_column(table, vars[0])) {
      const Column& column = *table.find(vars[0]);
      auto dummies = factor_dummies(vars[0], column.levels, column.codes, flags[t][0]);
      if (!dummies) return std::unexpected(std::move(dummies.error()));
      auto& recorded = factor_index[vars[0]];
      // A fully coded factor has its first level's dummy left out of the record, so the entries
      // are the same levels under either coding. A three-level factor starting at column 0 records
      // columns 1 and 2.
      for (std::size_t d = flags[t][0] ? 1 : 0; d < dummies->size(); ++d) {
        recorded.emplace_back((*dummies)[d].first, static_cast<std::uint32_t>(start + d));
      }
      for (auto& named : *dummies) design.push_back(std::move(named));
    } else if (vars.size() == 1) {
      auto values = numeric_column(vars[0], table);
      if (!values) return std::unexpected(std::move(values.error()));
      numeric_index.emplace(vars[0], static_cast<std::uint32_t>(start));
      design.emplace_back(vars[0], std::move(*values));
    } else {
      auto columns = interaction_columns(vars, flags[t], table);
      if (!columns) return std::unexpected(std::move(columns.error()));
      for (auto& named : *columns) design.push_back(std::move(named));
    }
    FixedTerm term;
    term.label = message::join(vars, ":");
    term.vars = vars;
    for (std::size_t v = 0; v < vars.size(); ++v) {
      const Column* column = table.find(vars[v]);
      const bool factor = column != nullptr && column->is_factor();
      term.is_numeric.push_back(!factor);
      std::vector<std::string> coded;
      if (factor) coded.assign(column->levels.begin() + (flags[t][v] ? 0 : 1), column->levels.end());
      term.levels.push_back(std::move(coded));
    }
    term.start = start;
    term.end = design.size();
    out.terms.push_back(std::move(term));
  }

  // 6. Something to fit.
  if (design.empty()) return std::unexpected(Error::empty_design());

  // 7. Row-major design: one sequential pass over the rows, reading every column in step.
  const std::size_t p = design.size();
  out.x.resize(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = out.x.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) row[j] = design[j].second[i];
  }
  out.names.reserve(p);
  for (auto& named : design) out.names.push_back(std::move(named.first));
  // The values were copied into `x` and the names moved out, so the column copies are dropped
  // before the cross product is built.
  design.clear();

  // 8. X'Z with Z the full-indicator design.
  auto rdx = full_indicator_cross(out.terms, formula.intercept, table, out.x, p);
  if (!rdx) return std::unexpected(std::move(rdx.error()));
  out.rdx = std::move(*rdx);
  // Set after the whole `rdx` is assigned; done earlier, that assignment would overwrite it.
  out.rdx.design_columns = design_positions(terms, flags, table, formula.intercept, p);

  // 9. Random effects.
  auto re = lower_random_effects(formula.random, table, family_tag, family_link, n, numeric_index,
                                 factor_index);
  if (!re) return std::unexpected(std::move(re.error()));

  // 10. Offset.
  std::optional<std::vector<double>> offset;
  if (formula.offset) {
    auto values = numeric_column(*formula.offset, table);
    if (!values) return std::unexpected(std::move(values.error()));
    // numeric_column leaves a plain column unexamined, so the offset gets its own finite test, and
    // the error names it as offset(...).
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (!std::isfinite((*values)[i])) {
        return std::unexpected(
            Error::not_finite(message::format("offset({})", *formula.offset), i));
      }
    }
    offset = std::move(*values);
  }

  // 11. Default options.
  out.options = fit::FitOptions::for_design(p);
  out.options.weights = std::move(response->weights);
  out.options.offset = std::move(offset);
  out.y = std::move(response->y);
  out.ids = std::move(re->ids);
  out.re_groups = std::move(re->re_groups);
  out.notes = std::move(re->notes);
  out.spec = std::move(re->spec);
  out.n = n;
  out.p = p;
  out.intercept = formula.intercept;
  return out;
}

}  // namespace veltra::formula::materialize
