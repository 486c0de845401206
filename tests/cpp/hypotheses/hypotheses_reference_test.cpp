// Type I, II and III hypotheses of real designs against R (tests/reference/hypotheses.R):
// car::Anova F statistics of the same lm fit, and lmerTest's contrast matrices.
//
// A hypothesis is determined by its row space, so the F statistics are compared through the Wald
// statistic W = (Lb)'(L V L')^+ (Lb) on R's coefficients and covariance (F = W / rank), and
// matrices either entry by entry (where the construction fixes the rows) or by row space.
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/reference.h"
#include "formula/hypotheses/hypotheses.h"
#include "formula/materialize.h"
#include "formula/parse.h"
#include "inference/wald.h"

namespace veltra::formula::hypotheses {
namespace {

using testing::numbers;
using testing::split_tabs;

using materialize::Column;
using materialize::Lowered;
using materialize::Table;

using Rows = std::vector<std::vector<double>>;

struct AnovaRow {
  double f = 0.0;
  double df = 0.0;
};

struct Case {
  std::string name;
  std::string formula;
  Table table;
  std::vector<std::string> names;
  std::vector<double> coef;
  Rows vcov;
  std::map<std::string, AnovaRow> car2;
  std::map<std::string, AnovaRow> car3;
  std::map<std::string, Rows> l1, l2, l3;
};

std::vector<Case> read_cases() {
  std::ifstream in(std::string(VELTRA_REFERENCE_DIR) + "/hypotheses.txt");
  EXPECT_TRUE(in.good()) << "hypotheses.txt missing";
  std::vector<Case> cases;
  Case current;
  std::map<std::string, std::vector<std::string>> levels;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split_tabs(line);
    if (f.empty()) continue;
    const std::string& tag = f[0];
    if (tag == "case") {
      current = Case{};
      current.name = f[1];
    } else if (tag == "formula") {
      current.formula = f[1];
    } else if (tag == "rows") {
      current.table.n_rows = std::stoul(f[1]);
    } else if (tag == "numeric") {
      current.table.columns.emplace_back(f[1], Column::numeric(numbers(f, 2)));
    } else if (tag == "factor") {
      levels[f[1]] = std::vector<std::string>(f.begin() + 2, f.end());
    } else if (tag == "codes") {
      std::vector<std::uint32_t> codes;
      for (std::size_t i = 2; i < f.size(); ++i) codes.push_back(std::stoul(f[i]));
      current.table.columns.emplace_back(f[1], Column::factor(levels[f[1]], std::move(codes)));
    } else if (tag == "names") {
      current.names.assign(f.begin() + 1, f.end());
    } else if (tag == "coef") {
      current.coef = numbers(f, 1);
    } else if (tag == "vcov") {
      current.vcov.push_back(numbers(f, 1));
    } else if (tag == "car2" || tag == "car3") {
      (tag == "car2" ? current.car2 : current.car3)[f[1]] = {std::stod(f[2]), std::stod(f[3])};
    } else if (tag == "L1" || tag == "L2" || tag == "L3") {
      auto& target = tag == "L1" ? current.l1 : tag == "L2" ? current.l2 : current.l3;
      target[f[1]].push_back(numbers(f, 2));
    } else if (tag == "end") {
      cases.push_back(std::move(current));
    }
  }
  return cases;
}

struct Model {
  Lowered lowered;
  std::vector<std::size_t> kept;
  std::vector<bool> aliased;
};

Model lower(const Case& c) {
  auto parsed = parse::parse(c.formula);
  EXPECT_TRUE(parsed.has_value()) << c.formula;
  auto lowered = materialize::materialize(*parsed, c.table, 0, 0);
  EXPECT_TRUE(lowered.has_value()) << c.formula;
  Model m{std::move(*lowered), {}, {}};
  for (std::size_t j = 0; j < c.coef.size(); ++j) {
    m.aliased.push_back(std::isnan(c.coef[j]));
    if (!std::isnan(c.coef[j])) m.kept.push_back(j);
  }
  return m;
}

const TermHypothesis* find(const std::vector<TermHypothesis>& hs, const std::string& label) {
  for (const TermHypothesis& h : hs) {
    if (h.label == label) return &h;
  }
  return nullptr;
}

// The rows of a reference matrix at the kept columns, all-zero rows dropped (lmerTest keeps a
// unit row for an aliased column).
Eigen::MatrixXd kept_rows(const Rows& rows, const std::vector<std::size_t>& kept) {
  std::vector<Eigen::VectorXd> out;
  for (const auto& row : rows) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(kept.size()));
    for (std::size_t w = 0; w < kept.size(); ++w) v[static_cast<Eigen::Index>(w)] = row[kept[w]];
    if (v.cwiseAbs().sum() > 0.0) out.push_back(v);
  }
  Eigen::MatrixXd m(static_cast<Eigen::Index>(out.size()), static_cast<Eigen::Index>(kept.size()));
  for (std::size_t i = 0; i < out.size(); ++i) m.row(static_cast<Eigen::Index>(i)) = out[i];
  return m;
}

Eigen::MatrixXd kept_rows(const RowMatrix& l, const std::vector<std::size_t>& kept) {
  Rows rows(static_cast<std::size_t>(l.rows()),
            std::vector<double>(static_cast<std::size_t>(l.cols())));
  for (Eigen::Index i = 0; i < l.rows(); ++i) {
    for (Eigen::Index j = 0; j < l.cols(); ++j) rows[i][j] = l(i, j);
  }
  return kept_rows(rows, kept);
}

// Orthonormal basis (as columns) of the row space of a, by a relative singular-value cut.
Eigen::MatrixXd row_basis(const Eigen::MatrixXd& a) {
  if (a.rows() == 0) return Eigen::MatrixXd(a.cols(), 0);
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinV);
  const auto& s = svd.singularValues();
  Eigen::Index rank = 0;
  while (rank < s.size() && s[rank] > 1e-6 * s[0]) ++rank;
  return svd.matrixV().leftCols(rank);
}

// Row spaces agree: equal rank and each matrix's rows lie in the other's row space. The rows are
// rounded to 7 significant digits, so residues of 1e-6 relative are allowed.
void expect_same_row_space(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  const Eigen::MatrixXd qa = row_basis(a);
  const Eigen::MatrixXd qb = row_basis(b);
  ASSERT_EQ(qa.cols(), qb.cols()) << "ranks differ\n" << a << "\nvs\n" << b;
  if (a.rows() > 0) {
    const Eigen::MatrixXd ra = a.transpose() - qb * (qb.transpose() * a.transpose());
    EXPECT_LE(ra.norm(), 1e-6 * a.norm()) << a << "\nvs\n" << b;
  }
  if (b.rows() > 0) {
    const Eigen::MatrixXd rb = b.transpose() - qa * (qa.transpose() * b.transpose());
    EXPECT_LE(rb.norm(), 1e-6 * b.norm()) << a << "\nvs\n" << b;
  }
}

// F = W / rank on R's fit.
AnovaRow wald_f(const Case& c, const Model& m, const TermHypothesis& h) {
  const auto rows = static_cast<std::size_t>(h.l.rows());
  const inference::wald::LinearTest test = inference::wald::wald_chisq(
      c.coef, m.aliased, c.vcov, std::span<const double>(h.l.data(), h.l.size()), rows);
  EXPECT_TRUE(test.notes.empty() || test.df < static_cast<double>(rows)) << h.label;
  return {test.statistic / test.df, test.df};
}

void expect_anova(const Case& c, const Model& m, const std::vector<TermHypothesis>& hs,
                  const std::map<std::string, AnovaRow>& ref, double rel_tol) {
  ASSERT_EQ(ref.size(), hs.size());
  for (const auto& [label, row] : ref) {
    SCOPED_TRACE(label);
    const TermHypothesis* h = find(hs, label);
    ASSERT_NE(h, nullptr);
    ASSERT_GT(h->l.rows(), 0);
    const AnovaRow got = wald_f(c, m, *h);
    EXPECT_EQ(got.df, row.df);
    EXPECT_NEAR(got.f, row.f, rel_tol * row.f);
  }
}

class HypothesesReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cases_ = new std::vector<Case>(read_cases()); }
  static void TearDownTestSuite() {
    delete cases_;
    cases_ = nullptr;
  }
  static const std::vector<Case>& cases() { return *cases_; }

 private:
  static std::vector<Case>* cases_;
};
std::vector<Case>* HypothesesReference::cases_ = nullptr;

TEST_F(HypothesesReference, DesignsMatchR) {
  ASSERT_EQ(cases().size(), 12u);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = lower(c);
    EXPECT_EQ(m.lowered.names, c.names);
    EXPECT_EQ(c.vcov.size(), c.names.size());
  }
}

// Type I rows are fixed by the Doolittle factor: entry by entry, at the kept columns.
TEST_F(HypothesesReference, TypeOneMatchesLmerTest) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = lower(c);
    const std::vector<TermHypothesis> hs = Design::make(m.lowered, m.kept).type1();
    ASSERT_EQ(hs.size(), c.l1.size());
    for (const auto& [label, rows] : c.l1) {
      SCOPED_TRACE(label);
      const TermHypothesis* h = find(hs, label);
      ASSERT_NE(h, nullptr);
      const Eigen::MatrixXd ref = kept_rows(rows, m.kept);
      const Eigen::MatrixXd got = kept_rows(h->l, m.kept);
      ASSERT_EQ(got.rows(), ref.rows());
      // Same factorisation, summation order aside: agreement to rounding.
      EXPECT_LE((got - ref).cwiseAbs().maxCoeff(), 1e-9) << got << "\nvs\n" << ref;
    }
  }
}

// Designs whose type III hypotheses are not car's sum-to-zero ones, by definition:
// - y ~ x + x:f: x is not coded by contrasts inside x:f (no f main effect), so x:f does not
//   contain x and x is tested as the slope at f's first level, not the average slope;
// - y ~ 0 + f * g: without an intercept f's rows are its columns made orthogonal to f:g in the
//   reference design, which is not car's hypothesis "every f mean at the average of g is 0".
// Both agree with lmerTest's matrices, which the entry-by-entry check covers.
bool car_type3_differs(const std::string& name) {
  return name == "x_plus_xf" || name == "noint_fg";
}

// Type III through rdX: entry by entry against lmerTest (both round to 7 digits, so an entry may
// differ by one unit in the 7th digit), and F against car's type III on sum-to-zero contrasts.
TEST_F(HypothesesReference, TypeThreeMatchesLmerTestAndCar) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = lower(c);
    const std::vector<TermHypothesis> hs = type3_with(m.lowered, m.kept, zapsmall);
    ASSERT_EQ(hs.size(), c.l3.size());
    for (const auto& [label, rows] : c.l3) {
      SCOPED_TRACE(label);
      const TermHypothesis* h = find(hs, label);
      ASSERT_NE(h, nullptr);
      const Eigen::MatrixXd ref = kept_rows(rows, m.kept);
      const Eigen::MatrixXd got = kept_rows(h->l, m.kept);
      ASSERT_EQ(got.rows(), ref.rows());
      EXPECT_LE((got - ref).cwiseAbs().maxCoeff(), 2e-6 * ref.cwiseAbs().maxCoeff())
          << got << "\nvs\n"
          << ref;
    }
    // The rounded rows move the hypothesis by about 1e-7 relative.
    if (!c.car3.empty() && !car_type3_differs(c.name)) expect_anova(c, m, hs, c.car3, 1e-5);
  }
}

// zap only clears rounding residue, so it spans the same hypotheses as zapsmall.
TEST_F(HypothesesReference, TypeThreeZapSpansTheSameRows) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = lower(c);
    const auto rounded = type3_with(m.lowered, m.kept, zapsmall);
    const auto exact = type3_with(m.lowered, m.kept, zap);
    ASSERT_EQ(rounded.size(), exact.size());
    for (std::size_t t = 0; t < exact.size(); ++t) {
      SCOPED_TRACE(exact[t].label);
      expect_same_row_space(kept_rows(exact[t].l, m.kept), kept_rows(rounded[t].l, m.kept));
    }
  }
}

// Type II from the covariance is car's type II: the sum of squares of each term adjusted for the
// terms that do not contain it (all variables), tested on the full model's residual variance.
TEST_F(HypothesesReference, TypeTwoFromCovarianceMatchesCar) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = lower(c);
    const auto hs = type2_vcov(m.lowered, m.kept, c.vcov);
    // Different arithmetic of the same quantity (car compares residual sums of squares).
    expect_anova(c, m, hs, c.car2, 1e-8);
  }
}

// Type II from X'X: lmerTest's rows up to row space (it keeps Doolittle rows where a term has no
// containers, this construction unit rows).
TEST_F(HypothesesReference, TypeTwoFromCrossProductMatchesLmerTest) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = lower(c);
    const auto hs = type2_xtx(m.lowered, m.kept);
    ASSERT_EQ(hs.size(), c.l2.size());
    for (const auto& [label, rows] : c.l2) {
      SCOPED_TRACE(label);
      const TermHypothesis* h = find(hs, label);
      ASSERT_NE(h, nullptr);
      expect_same_row_space(kept_rows(h->l, m.kept), kept_rows(rows, m.kept));
    }
  }
}

// Every construction writes zeros at the aliased columns and at the intercept.
TEST_F(HypothesesReference, NoRowTouchesAliasedColumnsOrTheIntercept) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = lower(c);
    std::vector<std::vector<TermHypothesis>> all = {
        Design::make(m.lowered, m.kept).type1(), type2_vcov(m.lowered, m.kept, c.vcov),
        type2_xtx(m.lowered, m.kept), type3_with(m.lowered, m.kept, zapsmall)};
    for (const auto& hs : all) {
      for (const TermHypothesis& h : hs) {
        ASSERT_EQ(h.l.cols(), static_cast<Eigen::Index>(m.lowered.p));
        for (std::size_t j = 0; j < m.lowered.p; ++j) {
          const bool off = m.aliased[j] || (m.lowered.intercept && j == 0);
          if (off) {
            EXPECT_TRUE((h.l.col(static_cast<Eigen::Index>(j)).array() == 0.0).all())
                << h.label << " column " << j;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltra::formula::hypotheses
