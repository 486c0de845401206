// Per-term tables from lowered requests and fit records made by hand.
//
// The Wald chi-square road is the one every non-Gaussian fit takes; its reference is a Poisson
// GLM fitted by R's glm(), whose coefficients and covariance fill the fit record, against
// car::Anova's Wald tables (tests/reference/hypotheses.R writes hypotheses_wald.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/reference.h"
#include "fit/fit.h"
#include "formula/anova/anova.h"
#include "orchestrate/flatten.h"
#include "orchestrate/request.h"

namespace veltra::orchestrate {
namespace {

using formula::anova::TermTable;
using inference::wald::Reference;
using lmm::satterthwaite::SatterthwaiteState;
using testing::numbers;
using testing::split_tabs;

struct ChisqRow {
  double statistic = 0.0;
  double df = 0.0;
  double p = 0.0;
};

struct WaldCase {
  std::string formula;
  NumericColumnMap numeric;
  FactorColumnMap factors;
  std::vector<std::string> names;
  std::vector<double> coef;
  std::vector<std::vector<double>> vcov;
  std::map<std::string, ChisqRow> car2, car3;
};

WaldCase read_wald_case() {
  std::ifstream in(std::string(VELTRA_REFERENCE_DIR) + "/hypotheses_wald.txt");
  EXPECT_TRUE(in.good()) << "hypotheses_wald.txt missing";
  WaldCase c;
  std::map<std::string, std::vector<std::string>> levels;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split_tabs(line);
    if (f.empty()) continue;
    const std::string& tag = f[0];
    if (tag == "formula") {
      c.formula = f[1];
    } else if (tag == "numeric") {
      c.numeric.emplace_back(f[1], numbers(f, 2));
    } else if (tag == "factor") {
      levels[f[1]] = std::vector<std::string>(f.begin() + 2, f.end());
    } else if (tag == "codes") {
      FactorColumnData data{levels[f[1]], {}};
      for (std::size_t i = 2; i < f.size(); ++i) data.codes.push_back(std::stoul(f[i]));
      c.factors.emplace_back(f[1], std::move(data));
    } else if (tag == "names") {
      c.names.assign(f.begin() + 1, f.end());
    } else if (tag == "coef") {
      c.coef = numbers(f, 1);
    } else if (tag == "vcov") {
      c.vcov.push_back(numbers(f, 1));
    } else if (tag == "car2" || tag == "car3") {
      (tag == "car2" ? c.car2 : c.car3)[f[1]] = {std::stod(f[2]), std::stod(f[3]),
                                                 std::stod(f[4])};
    }
  }
  return c;
}

Prepared prepare(const std::string& formula, NumericColumnMap numeric, FactorColumnMap factors,
                 spec::Family family) {
  auto table = table_of(std::move(numeric), std::move(factors));
  EXPECT_TRUE(table.has_value()) << table.error();
  auto prepared = lower_with(formula, *table, family, "hessian", 1, std::nullopt, std::nullopt,
                             std::nullopt, true, std::nullopt);
  EXPECT_TRUE(prepared.has_value()) << prepared.error();
  return std::move(*prepared);
}

// A fit record as a GLM without denominator df leaves it: estimates, covariance, no aliasing,
// no Satterthwaite record.
fit::Fit glm_record(const std::vector<double>& beta, const std::vector<std::vector<double>>& vcov) {
  fit::Fit f;
  f.beta = beta;
  f.vcov = vcov;
  f.diagnostics.aliased.assign(beta.size(), false);
  f.diagnostics.converged = true;
  f.dispersion = 1.0;
  f.objective = fit::kObjectiveMaximumLikelihood;
  return f;
}

const TermTable& table_of_result(const TermTableResult& r) {
  if (const auto* text = std::get_if<std::string>(&r)) ADD_FAILURE() << *text;
  static const TermTable kEmpty;
  const auto* t = std::get_if<TermTable>(&r);
  return t ? *t : kEmpty;
}

class PoissonWald : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    case_ = new WaldCase(read_wald_case());
    prepared_ = new Prepared(
        prepare(case_->formula, case_->numeric, case_->factors, spec::Family::poisson()));
  }
  static void TearDownTestSuite() {
    delete prepared_;
    delete case_;
  }
  static WaldCase* case_;
  static Prepared* prepared_;
};
WaldCase* PoissonWald::case_ = nullptr;
Prepared* PoissonWald::prepared_ = nullptr;

TEST_F(PoissonWald, DesignMatchesR) {
  EXPECT_EQ(prepared_->lowered.names, case_->names);
  EXPECT_EQ(prepared_->lowered.n, 200u);
  ASSERT_EQ(case_->coef.size(), case_->names.size());
  ASSERT_EQ(case_->vcov.size(), case_->names.size());
  EXPECT_EQ(case_->car2.size(), 4u);
  EXPECT_EQ(case_->car3.size(), 4u);
}

// Type II on R's treatment-coded fit is car's type II (1e-8: the same quantity by another
// arithmetic). Type III on the same fit is car's type III on the sum-to-zero refit: the same
// maximum, and our hypotheses are rounded to 7 significant digits, which moves a statistic by
// up to about 1e-7 relative (the p-value of g moves by 3e-7 here). Degrees of freedom are exact; a chi-square row carries no sums of squares.
TEST_F(PoissonWald, WaldTablesMatchCar) {
  const fit::Fit f = glm_record(case_->coef, case_->vcov);
  for (bool type3 : {false, true}) {
    for (std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{0}}) {
      SCOPED_TRACE(std::string(type3 ? "III" : "II") + (kind == 1 ? " Wald" : " auto"));
      const TermTableResult result = build_term_table(*prepared_, f, type3, kind);
      const TermTable& table = table_of_result(result);
      EXPECT_EQ(table.type3, type3);
      EXPECT_EQ(table.test, inference::wald::kTestChisq);
      EXPECT_EQ(table.reason, kind == 1 ? formula::anova::kReasonRequested
                                        : formula::anova::kReasonNoRandomEffects);
      EXPECT_EQ(table.names, case_->names);
      EXPECT_TRUE(table.notes.empty());
      const auto& ref = type3 ? case_->car3 : case_->car2;
      const double tol = type3 ? 1e-6 : 1e-8;
      ASSERT_EQ(table.rows.size(), ref.size());
      std::vector<std::string> labels;
      for (const auto& row : table.rows) {
        SCOPED_TRACE(row.label);
        labels.push_back(row.label);
        const auto it = ref.find(row.label);
        ASSERT_NE(it, ref.end());
        const ChisqRow& want = it->second;
        const auto& r = row.result;
        EXPECT_EQ(r.test, inference::wald::kTestChisq);
        EXPECT_EQ(r.reference, Reference::chisq(static_cast<std::uint64_t>(want.df)));
        EXPECT_EQ(r.df, want.df);
        EXPECT_NEAR(r.statistic, want.statistic, tol * want.statistic);
        EXPECT_NEAR(r.p_value, want.p, tol * want.p);
        EXPECT_TRUE(r.notes.empty());
        EXPECT_FALSE(row.sum_sq.has_value());
        EXPECT_FALSE(row.mean_sq.has_value());
      }
      EXPECT_EQ(labels, (std::vector<std::string>{"x", "f", "g", "f:g"}));
      // The dictionary columns of chi-square rows: no denominator df, no sums of squares.
      const TermColumns cols = term_columns(table);
      EXPECT_EQ(cols.kind, std::vector<std::string>(4, "chisq"));
      EXPECT_EQ(cols.den_df_kind, std::vector<std::string>(4, ""));
      for (const auto* column : {&cols.den_df, &cols.sum_sq, &cols.mean_sq}) {
        for (double v : *column) EXPECT_TRUE(std::isnan(v));
      }
      EXPECT_EQ(cols.test, "chisq");
      EXPECT_EQ(cols.reason, kind == 1 ? "requested" : "no_random_effects");
      EXPECT_EQ(cols.ss_type, type3 ? "III" : "II");
    }
  }
}

// A design column without its rdX column is a broken invariant of the type III construction:
// that table alone holds the internal-error text.
TEST_F(PoissonWald, MissingRdxColumnFailsOnlyTheTypeThreeTable) {
  Prepared broken = *prepared_;
  auto& rdx = broken.lowered.rdx;
  const auto& names = broken.lowered.names;
  const auto at = std::find(names.begin(), names.end(), "fB");
  ASSERT_NE(at, names.end());
  rdx.design_columns.at(static_cast<std::size_t>(at - names.begin())) =
      static_cast<std::uint32_t>(rdx.cols());

  const fit::Fit f = glm_record(case_->coef, case_->vcov);
  const TermTableResult type3 = build_term_table(broken, f, true, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(type3));
  EXPECT_EQ(std::get<std::string>(type3),
            "internal error while building the per-term table (please report it): design column "
            "fB is not an rdX column");
  const TermTableResult type2 = build_term_table(broken, f, false, 1);
  EXPECT_EQ(table_of_result(type2).rows.size(), 4u);
}

// Refusals of a whole table, decided before any hypothesis is built.
TEST_F(PoissonWald, RefusedTables) {
  fit::Fit laplace = glm_record(case_->coef, case_->vcov);
  laplace.objective = fit::kObjectiveLaplace;
  laplace.objective_nodes = 1;
  Prepared five_nodes = *prepared_;
  five_nodes.lowered.options.nagq = 5;

  fit::Fit with_record = glm_record(case_->coef, case_->vcov);
  with_record.satterthwaite = SatterthwaiteState::residual(Eigen::MatrixXd::Identity(7, 7), 193.0);

  struct Case {
    const char* name;
    const Prepared* prepared;
    const fit::Fit* fit;
    std::uint8_t kind;
    const char* text;
  } cases[] = {
      {"Laplace fit, refits at 5 nodes", &five_nodes, &laplace, 2,
       "the fit's quadrature node count is 1 and the refits of its likelihood-ratio rows would "
       "use 5 (a count of 1 is the Laplace approximation), so each row would compare two "
       "approximations of the likelihood. Fit the model with a node count of 5, or ask for the "
       "Wald test."},
      {"Wald rows of an F table", prepared_, &with_record, 1,
       "per-term tests on this fit are F tests on the residual df; Wald chi-squared rows are not "
       "available, so leave the test at its default."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool type3 : {true, false}) {
      const TermTableResult r = build_term_table(*c.prepared, *c.fit, type3, c.kind);
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.text);
    }
  }
}

// y ~ x + f with the covariance of f's two coefficients of rank 1: the term's two rows span
// one direction, in a Wald chi-square table and in an F table on residual df alike.
TEST(TermTable, RankNoteOfADegenerateTerm) {
  std::vector<double> x, y;
  std::vector<std::uint32_t> codes;
  for (int i = 0; i < 12; ++i) {
    x.push_back(0.25 * i - 1.0);
    y.push_back(std::sin(1.0 + i));
    codes.push_back(static_cast<std::uint32_t>(i % 3));
  }
  const Prepared prepared = prepare("y ~ x + f", {{"y", y}, {"x", x}},
                                    {{"f", {{"a", "b", "c"}, codes}}}, spec::Family::gaussian());
  ASSERT_EQ(prepared.lowered.names, (std::vector<std::string>{"(Intercept)", "x", "fb", "fc"}));
  const std::vector<std::vector<double>> vcov = {
      {1.0, 0.0, 0.0, 0.0}, {0.0, 0.5, 0.0, 0.0}, {0.0, 0.0, 1.0, 1.0}, {0.0, 0.0, 1.0, 1.0}};
  fit::Fit wald = glm_record({0.5, 1.0, 2.0, 1.0}, vcov);
  fit::Fit f_rows = wald;
  Eigen::MatrixXd cov(4, 4);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) cov(i, j) = vcov[i][j];
  }
  f_rows.satterthwaite = SatterthwaiteState::residual(cov, 8.0);

  const std::string rank_line =
      "The 2 tested coefficients span 1 directions of their covariance; the F is on those 1.";
  for (const auto& [name, f, kind] :
       {std::tuple{"Wald", &wald, std::uint8_t{1}}, std::tuple{"F", &f_rows, std::uint8_t{0}}}) {
    for (bool type3 : {true, false}) {
      SCOPED_TRACE(std::string(name) + (type3 ? " III" : " II"));
      const TermTableResult r = build_term_table(prepared, *f, type3, kind);
      const TermColumns cols = term_columns(table_of_result(r));
      ASSERT_EQ(cols.label, (std::vector<std::string>{"x", "f"}));
      EXPECT_TRUE(cols.row_notes[0].empty());
      EXPECT_EQ(cols.row_notes[1], std::vector<std::string>{rank_line});
      EXPECT_EQ(cols.num_df[1], 1.0);
      EXPECT_TRUE(std::isfinite(cols.statistic[1]));
    }
  }
}

}  // namespace
}  // namespace veltra::orchestrate
