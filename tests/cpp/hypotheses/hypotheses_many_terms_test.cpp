// Hypotheses of models with very many terms: containment computed over variable sets must agree
// with the name-by-name definition, and tables of thousands of terms must cost in proportion to
// the terms that can be tested.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fit/checks.h"
#include "formula/hypotheses/hypotheses.h"
#include "formula/materialize.h"
#include "linalg/qr_triangle.h"

namespace veltra::formula::hypotheses {
namespace {

using materialize::FixedTerm;
using materialize::Lowered;

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Containment as defined, name by name: a variable is coded when it is alone or an earlier term
// holds all the others; U contains T when T's coded variables are a proper subset of U's and
// their coded numeric variables are the same.
std::vector<std::vector<std::size_t>> literal_containers(const std::vector<FixedTerm>& terms) {
  std::vector<std::vector<std::string>> coded(terms.size()), numeric(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto& vars = terms[t].vars;
    for (std::size_t j = 0; j < vars.size(); ++j) {
      bool seen = vars.size() == 1;
      for (std::size_t u = 0; u < t && !seen; ++u) {
        bool all = true;
        for (const auto& other : vars) all = all && (other == vars[j] || has(terms[u].vars, other));
        seen = all;
      }
      if (!seen) continue;
      coded[t].push_back(vars[j]);
      if (terms[t].is_numeric[j]) numeric[t].push_back(vars[j]);
    }
    std::sort(numeric[t].begin(), numeric[t].end());
  }
  std::vector<std::vector<std::size_t>> out(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (std::size_t u = 0; u < terms.size(); ++u) {
      if (u == t || numeric[u] != numeric[t]) continue;
      bool subset = true, extra = false;
      for (const auto& v : coded[t]) subset = subset && has(coded[u], v);
      for (const auto& v : coded[u]) extra = extra || !has(coded[t], v);
      if (subset && extra) out[t].push_back(u);
    }
  }
  return out;
}

// A lowered model with the given terms (one column each), n rows of made-up numbers, and a
// reference design holding exactly the kept columns.
Lowered lowered_with(std::vector<FixedTerm> terms, std::size_t n, std::size_t kept) {
  Lowered l;
  l.n = n;
  l.p = terms.size() + 1;
  l.names.push_back("(Intercept)");
  for (std::size_t t = 0; t < terms.size(); ++t) {
    terms[t].start = t + 1;
    terms[t].end = t + 2;
    l.names.push_back(terms[t].label);
  }
  l.terms = std::move(terms);
  l.x.resize(n * l.p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < l.p; ++j) {
      l.x[i * l.p + j] = j == 0 ? 1.0 : std::sin(0.7 * static_cast<double>(i * l.p + j) + 0.3);
    }
  }
  l.rdx.names.assign(l.names.begin(), l.names.begin() + static_cast<long>(kept));
  for (std::size_t j = 0; j < kept; ++j) l.rdx.design_columns.push_back(static_cast<std::uint32_t>(j));
  l.rdx.cross =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(l.p), static_cast<Eigen::Index>(kept));
  for (std::size_t j = 0; j < l.p; ++j) {
    for (std::size_t c = 0; c < kept; ++c) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += l.x[i * l.p + j] * l.x[i * l.p + c];
      l.rdx.cross(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(c)) = s;
    }
  }
  return l;
}

// Every non-empty subset of `names`, as the terms of their product.
std::vector<FixedTerm> product_terms(const std::vector<std::string>& names) {
  std::vector<FixedTerm> terms;
  const std::size_t count = std::size_t{1} << names.size();
  std::vector<std::size_t> masks;
  for (std::size_t mask = 1; mask < count; ++mask) masks.push_back(mask);
  std::stable_sort(masks.begin(), masks.end(), [](std::size_t a, std::size_t b) {
    return __builtin_popcountll(a) < __builtin_popcountll(b);
  });
  for (std::size_t mask : masks) {
    FixedTerm term;
    for (std::size_t v = 0; v < names.size(); ++v) {
      if (mask >> v & 1) term.vars.push_back(names[v]);
    }
    term.is_numeric.assign(term.vars.size(), true);
    for (const auto& v : term.vars) term.label += (term.label.empty() ? "" : ":") + v;
    terms.push_back(std::move(term));
  }
  return terms;
}

TEST(ManyTerms, ContainmentMatchesTheNameByNameDefinition) {
  // Random term lists over a few factors and numeric variables, with margins sometimes missing
  // and orders shuffled, so that coding and containment take every branch.
  const std::vector<std::string> names = {"a", "b", "c", "x", "z", "w"};
  std::mt19937_64 rng(11);
  for (int iteration = 0; iteration < 2000; ++iteration) {
    std::vector<FixedTerm> terms;
    std::uniform_int_distribution<int> count(1, 12);
    for (int k = count(rng); k > 0; --k) {
      FixedTerm term;
      for (const auto& v : names) {
        if (rng() % 3 == 0) term.vars.push_back(v);
      }
      if (term.vars.empty()) term.vars.push_back(names[rng() % names.size()]);
      std::shuffle(term.vars.begin(), term.vars.end(), rng);
      for (const auto& v : term.vars) term.is_numeric.push_back(v == "x" || v == "z" || v == "w");
      terms.push_back(std::move(term));
    }
    const Lowered lowered = lowered_with(terms, 3, 1);
    const std::vector<std::size_t> kept = {0};
    ASSERT_EQ(Design::make(lowered, kept).containers, literal_containers(lowered.terms))
        << "iteration " << iteration;
  }
}

TEST(ManyTerms, TablesOfTwoTwelveNameProductsStayCheap) {
  // 8,190 terms on 3 rows: 3 kept columns, so only the intercept and two main effects can be
  // tested. Comparing the terms pair by pair, name by name, took several seconds per table; the
  // work is bounded here by counts, not by the clock (bench/hypotheses_bench.cpp times it).
  std::vector<std::string> a, b;
  for (int v = 0; v < 12; ++v) {
    a.push_back("a" + std::to_string(v));
    b.push_back("b" + std::to_string(v));
  }
  std::vector<FixedTerm> terms = product_terms(a);
  std::vector<FixedTerm> second = product_terms(b);
  terms.insert(terms.end(), second.begin(), second.end());
  const Lowered lowered = lowered_with(std::move(terms), 3, 3);
  const std::vector<std::size_t> kept = {0, 1, 2};
  const std::vector<std::vector<double>> vcov = {{2.0, 0.3, 0.1}, {0.3, 1.0, 0.2}, {0.1, 0.2, 1.5}};
  const std::uint64_t t_count = lowered.terms.size();
  std::size_t widest = 0;
  for (const FixedTerm& term : lowered.terms) widest = std::max(widest, term.vars.size());

  // Only a0 and a1 own kept columns (1 and 2): two terms can be tested.
  const std::uint64_t testable = 2;
  struct Table {
    const char* name;
    std::vector<TermHypothesis> (*build)(const Lowered&, const std::vector<std::size_t>&,
                                         const std::vector<std::vector<double>>&);
    bool containment;  // the table reads the containment of every pair of terms
    // Terms with rows. Type II from the covariance adjusts a0 for the terms of b, whose columns
    // span the three rows (a fit keeps 0, 1, 2 and aliases them), so a0 and a1 add nothing.
    std::uint64_t tested;
  };
  const std::vector<Table> builds = {
      {"type III",
       [](const Lowered& l, const std::vector<std::size_t>& k,
          const std::vector<std::vector<double>>&) { return type3_with(l, k, zapsmall); },
       true, testable},
      {"type II from X'X",
       [](const Lowered& l, const std::vector<std::size_t>& k,
          const std::vector<std::vector<double>>&) { return type2_xtx(l, k); },
       true, testable},
      {"type II from the covariance",
       [](const Lowered& l, const std::vector<std::size_t>& k,
          const std::vector<std::vector<double>>& v) { return type2_vcov(l, k, v); },
       false, 0},
  };
  for (const Table& build : builds) {
    SCOPED_TRACE(build.name);
    const WorkCount before = work_count();
    const std::vector<TermHypothesis> table = build.build(lowered, kept, vcov);
    const WorkCount after = work_count();
    ASSERT_EQ(table.size(), lowered.terms.size());
    for (std::size_t t = 0; t < table.size(); ++t) {
      SCOPED_TRACE(table[t].label);
      EXPECT_EQ(table[t].l.cols(), static_cast<Eigen::Index>(lowered.p));
      EXPECT_EQ(table[t].l.rows() > 0, t < build.tested);
    }
    // The containment compares every pair of terms and looks for each coded variable's margin
    // among the earlier terms, each comparison one row of bits (one word for these 24 names):
    // at most (widest + 1) T^2 comparisons. Beyond it, a testable term may scan the others once;
    // the 8,188 terms without kept columns scan nothing. Work growing faster in the term count,
    // or a scan per untestable term, is what made these tables take seconds.
    const std::uint64_t pair_bound =
        (build.containment ? (widest + 1) * t_count * t_count : 0) + testable * t_count;
    EXPECT_LE(after.term_pairs - before.term_pairs, pair_bound);
    // Only the testable terms are adjusted for others: no factorisation or projection for the
    // rest.
    EXPECT_LE(after.adjusted_terms - before.adjusted_terms, testable);
  }
}

TEST(ManyTerms, TypeIIModelsCostInTheSizeOfEachTermsContainingColumns) {
  // y ~ a0 * ... * a8 with one column per term on 120 rows: the first 120 columns are generic and
  // kept (up to most of the three-way terms), the 392 others aliased, each the column of a main
  // effect plus half the intercept, so every model of a term reaches aliased columns and the
  // smaller models of the main effects hold the main effects themselves (they add nothing) while
  // the interactions add one each. The kept columns of a term's smaller model are coordinate axes of
  // the kept span, so the rank questions and the rows of the term are of the size of D, its and
  // its containing terms' kept columns: beyond one set of coordinates per aliased column, each
  // term costs in |D|^2 (k + p + |D|), not in k^2 per candidate column (which made a table of
  // ten factors take 25 s). With the fit's triangle handed in, the kept columns are not folded
  // again.
  std::vector<std::string> names;
  for (int v = 0; v < 9; ++v) names.push_back("a" + std::to_string(v));
  const std::size_t n = 120;
  Lowered lowered = lowered_with(product_terms(names), n, n);
  std::vector<std::size_t> kept(n);
  std::iota(kept.begin(), kept.end(), std::size_t{0});
  const std::size_t k = kept.size();
  const std::size_t p = lowered.p;
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  for (std::size_t i = 0; i < n; ++i) {
    double* row = lowered.x.data() + i * p;
    for (std::size_t j = 1; j < n; ++j) row[j] = normal(rng);
    for (std::size_t j = n; j < p; ++j) row[j] = row[1 + j % 9] + 0.5 * row[0];
  }
  // A covariance of the kept coefficients: (X_K'X_K)^-1.
  Eigen::MatrixXd xk(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t s = 0; s < k; ++s) xk(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(s)) = lowered.x[i * p + s];
  }
  const Eigen::MatrixXd v = (xk.transpose() * xk).inverse();
  std::vector<std::vector<double>> vcov(p, std::vector<double>(p, 0.0));
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) vcov[a][b] = v(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
  }
  // The bound, from D of every term with kept columns (term t holds column t + 1).
  double bound = static_cast<double>(p - k) * static_cast<double>(2 * n * (k + 1) + k * k) +
                 static_cast<double>(k * k * k);
  std::size_t testable = 0;
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    if (t + 1 >= k) continue;
    ++testable;
    double d = 0.0;
    for (std::size_t u = 0; u < lowered.terms.size() && u + 1 < k; ++u) {
      const auto& tv = lowered.terms[t].vars;
      const auto& uv = lowered.terms[u].vars;
      if (std::all_of(tv.begin(), tv.end(), [&](const std::string& x) { return has(uv, x); })) d += 1.0;
    }
    bound += 8.0 * (static_cast<double>(k + p) + d) * d * d;
  }
  // With the triangle of the fit's aliasing walk, the aliased columns' coordinates come from it
  // (a triangular solve each) instead of a pass over the rows.
  const double per_aliased_pass = static_cast<double>(p - k) * static_cast<double>(2 * n * (k + 1));
  enum class Handed { None, Folded, Walked };
  for (const Handed handed : {Handed::None, Handed::Folded, Handed::Walked}) {
    SCOPED_TRACE(handed == Handed::None ? "no triangle" : handed == Handed::Folded ? "the kept columns' triangle" : "the fit's walk");
    if (handed == Handed::Folded) {
      lowered.triangle = std::make_shared<const linalg::QrTriangle>(linalg::qr_triangle(lowered.x, n, p, kept));
    } else if (handed == Handed::Walked) {
      fit::common::AliasedColumns walk = fit::common::find_aliased(lowered.x, n, p);
      ASSERT_EQ(walk.kept.columns, kept);
      ASSERT_EQ(walk.kept.left_out.size(), p - k);
      lowered.triangle = std::make_shared<const linalg::QrTriangle>(std::move(walk.kept));
    }
    const WorkCount before = work_count();
    const std::vector<Type2Model> models = type2_models(lowered, kept);
    const std::vector<TermHypothesis> rows = type2_vcov(lowered, kept, vcov);
    const WorkCount after = work_count();
    ASSERT_EQ(models.size(), lowered.terms.size());
    std::size_t tested = 0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
      EXPECT_EQ(static_cast<std::size_t>(rows[t].l.rows()), models[t].added.size()) << rows[t].label;
      tested += models[t].added.empty() ? 0 : 1;
    }
    EXPECT_EQ(tested, testable - 9);
    const double work = static_cast<double>(after.qr_work - before.qr_work);
    // Two constructions (the models, then the rows, which find the models again); a fold of the
    // kept columns costs n k^2 each, and there is none when the fit's triangle is there.
    const double folds = handed != Handed::None ? 0.0 : 2.0 * static_cast<double>(n * k * k);
    const double passes = handed == Handed::Walked ? 2.0 * per_aliased_pass : 0.0;
    EXPECT_LE(work, 2.0 * bound + folds - passes) << testable << " testable terms";
  }
}

}  // namespace
}  // namespace veltra::formula::hypotheses
