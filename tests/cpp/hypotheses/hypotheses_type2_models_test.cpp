// Type II rows as the comparison of two models: for designs with empty cells (columns of the
// terms containing a term aliased in the full model), the models of `type2_models` have the rank
// of the terms not containing each term and of those with it, and the Wald statistic of the rows
// of `type2_vcov` equals the difference of the two models' projections of the full fit's
// linear predictor, in the metric of the covariance (least squares and a weighted metric).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "formula/hypotheses/hypotheses.h"
#include "formula/materialize.h"
#include "formula/parse.h"

namespace veltra::formula::hypotheses {
namespace {

using materialize::Column;
using materialize::Lowered;
using materialize::Table;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

struct Case {
  const char* name;
  std::vector<std::vector<std::uint32_t>> cells;  // filled cells of factors A, B, C
  std::vector<std::uint32_t> levels;               // levels of A, B, C
  std::uint32_t reps;                              // rows per filled cell
};

// A 2 x 3 x 2 factorial whose empty cells alias five columns of the terms with C, designs with
// a quarter to a third of their cells empty, 2 and 3 factors, and a 4 x 2 x 4 layout (one row per
// listed cell) where two of A:C's nine columns are aliased and A:C adds rank 6, not the 3 of its
// kept columns alone.
const Case kCases[] = {
    {"reproducer", {{0, 0, 1}, {0, 1, 0}, {0, 2, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}, {1, 2, 0}}, {2, 3, 2}, 2},
    {"3x3 two empty", {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 2, 0}, {2, 1, 0}, {2, 2, 0}, {0, 2, 0}}, {3, 3, 1}, 2},
    {"2x3x3 third empty",
     {{0, 0, 0}, {0, 0, 1}, {0, 1, 2}, {0, 2, 0}, {0, 2, 2}, {1, 0, 2}, {1, 1, 0}, {1, 1, 1},
      {1, 2, 1}, {1, 2, 2}, {0, 1, 1}, {1, 0, 0}},
     {2, 3, 3}, 3},
    {"A:C own columns aliased",
     {{0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 3}, {0, 1, 1}, {0, 1, 2},
      {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 3}, {1, 1, 0}, {1, 1, 2},
      {1, 1, 2}, {1, 1, 2}, {2, 0, 1}, {2, 0, 1}, {2, 0, 2}, {2, 0, 2}, {2, 0, 2}, {2, 0, 3},
      {2, 0, 3}, {2, 0, 3}, {2, 1, 1}, {2, 1, 1}, {2, 1, 2}, {2, 1, 3}, {2, 1, 3}, {3, 0, 2},
      {3, 0, 2}, {3, 0, 2}, {3, 0, 3}, {3, 1, 0}, {3, 1, 2}, {3, 1, 2}, {3, 1, 3}},
     {4, 2, 4}, 1},
};

Table table(const Case& c) {
  Table t;
  std::vector<std::vector<std::uint32_t>> codes(3);
  std::vector<double> y;
  std::mt19937 rng(17);
  for (const auto& cell : c.cells) {
    for (std::uint32_t r = 0; r < c.reps; ++r) {
      for (int f = 0; f < 3; ++f) codes[f].push_back(cell[f]);
      y.push_back(static_cast<double>(rng() % 1000) / 100.0);
    }
  }
  t.n_rows = y.size();
  const char* names[] = {"A", "B", "C"};
  for (int f = 0; f < 3; ++f) {
    std::vector<std::string> levels;
    for (std::uint32_t k = 0; k < c.levels[f]; ++k) levels.push_back(std::string(names[f]) + std::to_string(k));
    t.columns.emplace_back(names[f], Column::factor(levels, codes[f]));
  }
  t.columns.emplace_back("y", Column::numeric(y));
  return t;
}

Lowered lower(const Case& c) {
  const std::string formula = c.levels[2] > 1 ? "y ~ A * B * C" : "y ~ A * B";
  auto parsed = parse::parse(formula);
  EXPECT_TRUE(parsed.has_value());
  auto lowered = materialize::materialize(*parsed, table(c), 0, 0);
  EXPECT_TRUE(lowered.has_value()) << c.name;
  return std::move(*lowered);
}

Eigen::MatrixXd design(const Lowered& l, const std::vector<std::size_t>& cols) {
  Eigen::MatrixXd x(idx(l.n), idx(cols.size()));
  for (std::size_t i = 0; i < l.n; ++i) {
    for (std::size_t c = 0; c < cols.size(); ++c) x(idx(i), idx(c)) = l.x[i * l.p + cols[c]];
  }
  return x;
}

int rank(const Eigen::MatrixXd& x) {
  if (x.cols() == 0) return 0;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(x);
  qr.setThreshold(1e-9);
  return static_cast<int>(qr.rank());
}

// The columns a least-squares fit keeps: each column not in the span of those kept before it.
std::vector<std::size_t> kept_columns(const Lowered& l) {
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < l.p; ++j) {
    std::vector<std::size_t> with = kept;
    with.push_back(j);
    if (rank(design(l, with)) > static_cast<int>(kept.size())) kept.push_back(j);
  }
  return kept;
}

// Columns of the terms not containing term t (with columns of no term), and of those with t.
void two_models(const Lowered& l, std::size_t t, std::vector<std::size_t>& small,
                std::vector<std::size_t>& large) {
  small.clear();
  large.clear();
  const auto& vars = l.terms[t].vars;
  for (std::size_t j = 0; j < l.p; ++j) {
    bool containing = false;
    std::size_t owner = l.terms.size();
    for (std::size_t u = 0; u < l.terms.size(); ++u) {
      if (l.terms[u].start <= j && j < l.terms[u].end) owner = u;
    }
    if (owner < l.terms.size() && owner != t) {
      const auto& uv = l.terms[owner].vars;
      containing = std::all_of(vars.begin(), vars.end(),
                               [&](const std::string& v) { return std::find(uv.begin(), uv.end(), v) != uv.end(); });
    }
    if (containing) continue;
    large.push_back(j);
    if (owner != t) small.push_back(j);
  }
}

// ||P u||^2, P the projection on the columns of x.
double projected(const Eigen::MatrixXd& x, const Eigen::VectorXd& u) {
  if (x.cols() == 0) return 0.0;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(x);
  qr.setThreshold(1e-9);
  const Eigen::Index r = qr.rank();
  const Eigen::MatrixXd q = qr.householderQ() * Eigen::MatrixXd::Identity(x.rows(), r);
  return (q.transpose() * u).squaredNorm();
}

class Type2Models : public ::testing::TestWithParam<Case> {};

TEST_P(Type2Models, RanksAreThoseOfTheTwoModels) {
  const Lowered l = lower(GetParam());
  const std::vector<std::size_t> kept = kept_columns(l);
  ASSERT_LT(kept.size(), l.p) << "the design must alias some column";
  const auto models = type2_models(l, kept);
  ASSERT_EQ(models.size(), l.terms.size());
  for (std::size_t t = 0; t < l.terms.size(); ++t) {
    SCOPED_TRACE(l.terms[t].label);
    std::vector<std::size_t> small, large;
    two_models(l, t, small, large);
    const auto& m = models[t];
    const bool has_kept = std::any_of(kept.begin(), kept.end(), [&](std::size_t j) {
      return l.terms[t].start <= j && j < l.terms[t].end;
    });
    if (!has_kept) {  // nothing to test
      EXPECT_TRUE(m.smaller.empty() && m.added.empty());
      continue;
    }
    EXPECT_TRUE(std::is_sorted(m.smaller.begin(), m.smaller.end()));
    EXPECT_TRUE(std::is_sorted(m.added.begin(), m.added.end()));
    // Independent columns spanning each model, the added ones from t itself.
    std::vector<std::size_t> both = m.smaller;
    both.insert(both.end(), m.added.begin(), m.added.end());
    EXPECT_EQ(rank(design(l, m.smaller)), static_cast<int>(m.smaller.size()));
    EXPECT_EQ(rank(design(l, both)), static_cast<int>(both.size()));
    EXPECT_EQ(static_cast<int>(m.smaller.size()), rank(design(l, small)));
    EXPECT_EQ(static_cast<int>(both.size()), rank(design(l, large)));
    for (std::size_t j : m.added) {
      EXPECT_TRUE(l.terms[t].start <= j && j < l.terms[t].end);
    }
  }
}

// With V = (X_K' W X_K)^-1 for row weights W (W = 1: least squares), the rows' Wald statistic
// is ||P_large u||^2 - ||P_small u||^2 with u = W^1/2 X_K b, the projections in W^1/2 X, for any
// coefficients b: the comparison of the two models in the fit's metric.
TEST_P(Type2Models, WaldOfTheRowsIsTheComparisonInTheMetric) {
  const Lowered l = lower(GetParam());
  const std::vector<std::size_t> kept = kept_columns(l);
  const Eigen::MatrixXd xk = design(l, kept);
  std::mt19937 rng(5);
  auto uniform = [&] { return static_cast<double>(rng() % 10000) / 10000.0; };
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "least squares");
    Eigen::VectorXd w = Eigen::VectorXd::Ones(idx(l.n));
    if (weighted) {
      for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = 0.2 + 3.0 * uniform();
    }
    const Eigen::VectorXd sw = w.cwiseSqrt();
    const Eigen::MatrixXd info = xk.transpose() * w.asDiagonal() * xk;
    const Eigen::MatrixXd v = info.inverse();
    std::vector<std::vector<double>> vcov(l.p, std::vector<double>(l.p, std::nan("")));
    for (std::size_t a = 0; a < kept.size(); ++a) {
      for (std::size_t b = 0; b < kept.size(); ++b) vcov[kept[a]][kept[b]] = v(idx(a), idx(b));
    }
    Eigen::VectorXd beta(idx(l.p));
    for (Eigen::Index j = 0; j < beta.size(); ++j) beta[j] = uniform() * 4.0 - 2.0;
    Eigen::VectorXd bk(idx(kept.size()));
    for (std::size_t a = 0; a < kept.size(); ++a) bk[idx(a)] = beta[idx(kept[a])];
    const Eigen::VectorXd u = sw.asDiagonal() * (xk * bk);
    const auto hs = type2_vcov(l, kept, vcov);
    for (std::size_t t = 0; t < l.terms.size(); ++t) {
      SCOPED_TRACE(l.terms[t].label);
      std::vector<std::size_t> small, large;
      two_models(l, t, small, large);
      const Eigen::MatrixXd xs = sw.asDiagonal() * design(l, small);
      const Eigen::MatrixXd xl = sw.asDiagonal() * design(l, large);
      const int df = rank(xl) - rank(xs);
      const RowMatrix& lt = hs[t].l;
      ASSERT_EQ(lt.rows(), df);
      if (df == 0) continue;
      Eigen::MatrixXd lk(lt.rows(), idx(kept.size()));
      for (std::size_t a = 0; a < kept.size(); ++a) lk.col(idx(a)) = lt.col(idx(kept[a]));
      const Eigen::VectorXd lb = lk * bk;
      const double wald = lb.dot((lk * v * lk.transpose()).ldlt().solve(lb));
      const double want = projected(xl, u) - projected(xs, u);
      EXPECT_NEAR(wald, want, 1e-9 * std::max(1.0, std::abs(want)));
      // Zero at the columns the fit aliased.
      for (std::size_t j = 0; j < l.p; ++j) {
        if (std::find(kept.begin(), kept.end(), j) == kept.end()) {
          EXPECT_EQ(lt.col(idx(j)).cwiseAbs().maxCoeff(), 0.0);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EmptyCells, Type2Models, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string s = info.param.name;
                           std::replace_if(s.begin(), s.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return s;
                         });

}  // namespace
}  // namespace veltra::formula::hypotheses
