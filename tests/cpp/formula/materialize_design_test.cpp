// Fixed designs against R's model.matrix, and the refusals of the fixed half of lowering.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/reference.h"
#include "formula/materialize.h"

namespace veltra::formula::materialize {
namespace {

using testing::numbers;
using testing::split_tabs;

// Formulas go through the parser and then through materialize, and the resulting Lowered is
// compared with numbers read from a reference file or with values worked out by hand. The
// reference test reads one table and many cases, then checks design matrix, column names and X'Z
// for each formula. The other tests share lower(), which folds a parse failure and a lowering
// failure into one Error type, so a refusal from either step can be compared by its displayed
// text. Row numbers in those texts count from zero.
constexpr std::uint8_t kGaussian = 0;
constexpr std::uint8_t kBinomial = 1;
constexpr std::uint8_t kPoisson = 2;

// One expected result. The outer vectors of rows and cross grow by one entry per file line, so
// names and znames give the widths that the test relies on when it indexes them.
struct Reference {
  std::string formula;
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  std::vector<std::string> znames;
  // Indexed as cross[j][k], with j a design column and k a name in znames.
  std::vector<std::vector<double>> cross;
};

// All cases are lowered against this one table, so a formula may use any column the file defines.
struct ReferenceFile {
  Table table;
  std::vector<Reference> cases;
};

// The first tab-separated field of a line is a tag that selects what the rest means. Line order
// matters: a factor line must precede its codes line, and a formula line must precede the names,
// row, znames and cross lines of its case.
ReferenceFile read_reference() {
  std::ifstream in(std::string(VELTRA_REFERENCE_DIR) + "/design_reference.txt");
  // A function that returns a value cannot use ASSERT_TRUE, so a missing file is only recorded
  // here. The loop then reads nothing, and the test's check on the number of cases stops it.
  EXPECT_TRUE(in.good()) << "design_reference.txt missing";
  ReferenceFile file;
  std::string line;
  Reference current;
  std::vector<std::string> pending_levels;
  while (std::getline(in, line)) {
    std::vector<std::string> f = split_tabs(line);
    // Guards the read of f[0] below.
    if (f.empty()) continue;
    const std::string& tag = f[0];
    if (tag == "rows") {
      file.table.n_rows = std::stoul(f[1]);
    } else if (tag == "numeric") {
      file.table.columns.emplace_back(f[1], Column::numeric(numbers(f, 2)));
    } else if (tag == "factor") {
      // Levels wait here until the codes line arrives. The column's name is taken from the codes
      // line, not from this one.
      pending_levels.assign(f.begin() + 2, f.end());
    } else if (tag == "codes") {
      std::vector<std::uint32_t> codes;
      for (std::size_t i = 2; i < f.size(); ++i) codes.push_back(std::stoul(f[i]));
      file.table.columns.emplace_back(f[1], Column::factor(pending_levels, std::move(codes)));
    } else if (tag == "formula") {
      // Starting from a fresh Reference clears the vectors, which otherwise would keep growing
      // with the lines of the previous case.
      current = Reference{f[1], {}, {}, {}, {}};
    } else if (tag == "names") {
      current.names.assign(f.begin() + 1, f.end());
    } else if (tag == "row") {
      current.rows.push_back(numbers(f, 1));
    } else if (tag == "znames") {
      current.znames.assign(f.begin() + 1, f.end());
    } else if (tag == "cross") {
      current.cross.push_back(numbers(f, 1));
    } else if (tag == "end") {
      // A case is stored only when its end line is reached, so an unterminated case is not
      // returned.
      file.cases.push_back(current);
    }
  }
  return file;
}

// Same libm on both sides; the tolerance only absorbs a differently ordered sum in X'Z.
bool close(double a, double b) { return std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(b)); }

TEST(MaterializeDesign, MatchesModelMatrix) {
  ReferenceFile ref = read_reference();
  // Without a minimum, an empty reference file would make the loop below run zero times and the
  // test pass.
  ASSERT_GE(ref.cases.size(), 10u);
  for (const Reference& c : ref.cases) {
    SCOPED_TRACE(c.formula);
    auto parsed = parse::parse(c.formula);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    auto lowered = materialize(*parsed, ref.table, kGaussian, 0);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().display();
    const Lowered& l = *lowered;
    // The sizes are asserted before the loops because the loops index l.x and c.rows without
    // bounds checks.
    ASSERT_EQ(l.names, c.names);
    ASSERT_EQ(l.p, c.names.size());
    ASSERT_EQ(l.n, c.rows.size());
    for (std::size_t i = 0; i < l.n; ++i) {
      for (std::size_t j = 0; j < l.p; ++j) {
        // x is stored row by row with p values per row: with p = 3, row 2 and column 1 are at
        // index 7.
        ASSERT_TRUE(close(l.x[i * l.p + j], c.rows[i][j]))
            << "row " << i << " column " << c.names[j] << ": " << l.x[i * l.p + j] << " vs "
            << c.rows[i][j];
      }
    }
    ASSERT_EQ(l.rdx.names, c.znames);
    ASSERT_EQ(static_cast<std::size_t>(l.rdx.cross.rows()), l.p);
    ASSERT_EQ(l.rdx.cols(), c.znames.size());
    for (std::size_t k = 0; k < c.znames.size(); ++k) {
      // Column k of X'Z has one entry per design column, which is why its length is compared with
      // p above.
      const Eigen::VectorXd column = l.rdx.column(k);
      for (std::size_t j = 0; j < l.p; ++j) {
        ASSERT_TRUE(close(column(static_cast<Eigen::Index>(j)), c.cross[j][k]))
            << c.names[j] << " x " << c.znames[k];
      }
    }
    // Every design column can be found among Z's names.
    for (const std::string& name : l.names) {
      EXPECT_NE(std::find(l.rdx.names.begin(), l.rdx.names.end(), name), l.rdx.names.end());
    }
  }
}

// A small hand-made table: f has levels A, B, C; g has X, Y; e lists a level no row uses.
Table small_table() {
  // Some cells are chosen to make one particular row fail: s is 0 at row 1, x is 0 at row 3, nx is
  // NaN at row 1 and o is infinite at row 4.
  Table t;
  t.n_rows = 6;
  t.columns.emplace_back("y", Column::numeric({1, 2, 3, 4, 5, 6}));
  t.columns.emplace_back("x", Column::numeric({0.5, 1, 2, 0, 3, 4}));
  t.columns.emplace_back("nx", Column::numeric({1, std::nan(""), 2, 3, 4, 5}));
  t.columns.emplace_back("s", Column::numeric({1, 0, 2, 3, 1, 1}));
  t.columns.emplace_back("fl", Column::numeric({2, 1, 2, 1, 3, 0}));
  t.columns.emplace_back("f", Column::factor({"A", "B", "C"}, {0, 1, 2, 0, 1, 2}));
  t.columns.emplace_back("g", Column::factor({"X", "Y"}, {0, 0, 1, 1, 0, 1}));
  t.columns.emplace_back("one", Column::factor({"only"}, {0, 0, 0, 0, 0, 0}));
  t.columns.emplace_back("e", Column::factor({"A", "B", "C"}, {0, 2, 0, 2, 0, 2}));
  // The 0.5 at row 1 matters for cbind(s, o): s is 0 there, so a zero would make row 1 the first
  // bad total. With 0.5 the totals run 1, 0.5, 2, 3 and then infinity, and row 4 is reported.
  t.columns.emplace_back(
      "o", Column::numeric({0, 0.5, 0, 0, std::numeric_limits<double>::infinity(), 0}));
  return t;
}

// Callers get one error type whichever step refused the formula.
std::expected<Lowered, Error> lower(std::string_view formula, const Table& table,
                                    std::uint8_t family = kGaussian) {
  auto parsed = parse::parse(formula);
  if (!parsed) return std::unexpected(Error::parse(parsed.error()));
  return materialize(*parsed, table, family, 0);
}

// Comparing the whole text pins down which problem is reported as well as the refusal itself. In
// sqrt(s) + log(s), for example, sqrt(0) is finite, so the term named must be log(s).
TEST(MaterializeDesign, Refusals) {
  Table t = small_table();
  struct Case {
    const char* formula;
    std::uint8_t family;
    std::string text;
  } cases[] = {
      {"y ~ q", kGaussian, "unknown column: q"},
      {"log(y) ~ x", kGaussian,
       "formula syntax error at position 0: expected a response column name, got 'log(y)'"},
      {"q ~ x", kGaussian, "unknown column: q"},
      {"f ~ x", kGaussian, "response column 'f' is not numeric"},
      {"y ~ log(q)", kGaussian, "unknown column: q"},
      {"y ~ log(f)", kGaussian, "column 'f' is not numeric"},
      {"y ~ x:log(f)", kGaussian, "column 'f' is not numeric"},
      {"y ~ one", kGaussian,
       "column 'one': contrasts can be applied only to factors with 2 or more levels"},
      {"y ~ 0", kGaussian,
       "the fixed design has no columns: '- 1' / '0 +' with no fixed-effect term"},
      {"y ~ -1", kGaussian,
       "the fixed design has no columns: '- 1' / '0 +' with no fixed-effect term"},
      // x has a zero at row 3; log(0) is -inf.
      {"y ~ log(x)", kGaussian, "term 'log(x)' is not finite at row 3"},
      {"y ~ sqrt(s) + log(s)", kGaussian, "term 'log(s)' is not finite at row 1"},
      {"y ~ x + offset(o)", kGaussian, "term 'offset(o)' is not finite at row 4"},
      {"y ~ x + offset(log(s))", kGaussian, "term 'log(s)' is not finite at row 1"},
      {"cbind(s, x) ~ g", kPoisson, "cbind(successes, failures) needs family = binomial"},
      {"cbind(s, q) ~ g", kBinomial, "unknown column: q"},
      {"cbind(s, o) ~ g", kBinomial,
       "cbind(): successes + failures must be positive and finite at every row; row 4 is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto lowered = lower(c.formula, t, c.family);
    // Reading error() from an expected that holds a value is undefined, so this must stop the test
    // first.
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().display(), c.text);
  }
}

// Row 1 has a total of 0 and row 2 has a negative count. The refusal names row 2, so the sign
// check must cover the rows before totals are judged; a single pass checking both per row would
// stop at row 1.
TEST(MaterializeDesign, CbindNegativeRowsAreFoundBeforeZeroTotals) {
  Table t;
  t.n_rows = 4;
  t.columns.emplace_back("s", Column::numeric({1, 0, 1, 2}));
  t.columns.emplace_back("f", Column::numeric({1, 0, -1, 2}));
  t.columns.emplace_back("x", Column::numeric({1, 2, 3, 4}));
  auto lowered = lower("cbind(s, f) ~ x", t, kBinomial);
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error().display(),
            "cbind(): successes and failures must be non-negative at every row; row 2 is not");
  // A NaN count passes the sign test and fails the total test.
  t.columns[1].second.values = {1, 1, std::nan(""), 2};
  // The new counts also raise the total of row 1 from 0 to 1. That leaves row 2, where 1 + NaN is
  // NaN, as the first row to fail.
  lowered = lower("cbind(s, f) ~ x", t, kBinomial);
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error().display(),
            "cbind(): successes + failures must be positive and finite at every row; row 2 is not");
}

TEST(MaterializeDesign, ResponseWeightsOffsetAndOptions) {
  Table t = small_table();
  auto lowered = lower("cbind(s, x) ~ g + offset(log(y))", t, kBinomial);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().display();
  const Lowered& l = *lowered;
  // Row by row s + x, for example 1 + 0.5 = 1.5 at row 0. For a cbind response the totals become
  // the weights.
  std::vector<double> totals = {1.5, 1, 4, 3, 4, 5};
  EXPECT_EQ(l.options.weights, totals);
  // The response becomes the proportion of successes: 1 of 1.5 at row 0, and 0 of 1 at row 1.
  EXPECT_DOUBLE_EQ(l.y[0], 1.0 / 1.5);
  EXPECT_DOUBLE_EQ(l.y[1], 0.0);
  ASSERT_TRUE(l.options.offset.has_value());
  EXPECT_DOUBLE_EQ((*l.options.offset)[1], std::log(2.0));
  // The design has two columns, the intercept and gY, and both are targets.
  EXPECT_EQ(l.options.targets, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(l.options.reml, fit::kRemlNotGiven);
  EXPECT_EQ(l.options.nagq, 1);
  EXPECT_TRUE(l.options.satterthwaite);
  EXPECT_FALSE(l.options.parallel_inner);
  EXPECT_FALSE(l.options.dispersion.has_value());
  EXPECT_EQ(l.spec.family, spec::Family::binomial(spec::BinomialLink::Logit));
  // With no random term there is no random-effect structure, and the group codes stay empty.
  EXPECT_FALSE(l.spec.re.has_value());
  EXPECT_TRUE(l.ids.primary.empty());

  // A NaN in a plain numeric column is not this step's concern.
  auto nan_ok = lower("y ~ nx", t);
  ASSERT_TRUE(nan_ok.has_value());
  // A plain response without an offset leaves both options absent rather than filled with ones or
  // zeros.
  EXPECT_FALSE(nan_ok->options.weights.has_value());
  EXPECT_FALSE(nan_ok->options.offset.has_value());
  EXPECT_TRUE(std::isnan(nan_ok->x[1 * 2 + 1]));
}

TEST(MaterializeDesign, TermsAndCoding) {
  Table t = small_table();
  auto lowered = lower("y ~ f*g", t);
  ASSERT_TRUE(lowered.has_value());
  // Column ranges are half open and start at 1 because the intercept is column 0. The width of a
  // term is the product of its label counts: f:g has 2 x 1 = 2 columns, hence 4 to 6.
  std::vector<FixedTerm> expected = {
      {"f", {"f"}, {false}, 1, 3, {{"B", "C"}}},
      {"g", {"g"}, {false}, 3, 4, {{"Y"}}},
      {"f:g", {"f", "g"}, {false, false}, 4, 6, {{"B", "C"}, {"Y"}}},
  };
  EXPECT_EQ(lowered->terms, expected);

  // Interactions list their variables in order of first appearance; main effects come first.
  lowered = lower("y ~ x:f + g + sqrt(x)", t);
  ASSERT_TRUE(lowered.has_value());
  // f gets all three levels in x:f because x alone is not a term of this model; sqrt(x) is a
  // different variable and does not count as x.
  EXPECT_EQ(lowered->names,
            (std::vector<std::string>{"(Intercept)", "gY", "sqrt(x)", "x:fA", "x:fB", "x:fC"}));
  // x:f is written first but is term 2, after g and sqrt(x).
  EXPECT_EQ(lowered->terms[2].is_numeric, (std::vector<bool>{true, false}));

  // A level no row uses keeps its all-zero dummy.
  lowered = lower("y ~ e", t);
  ASSERT_TRUE(lowered.has_value());
  EXPECT_EQ(lowered->names, (std::vector<std::string>{"(Intercept)", "eB", "eC"}));
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(lowered->x[i * 3 + 1], 0.0);
  // ... and shows up as an all-zero column of X'Z (an empty cell).
  auto cell = std::find(lowered->rdx.names.begin(), lowered->rdx.names.end(), "eB");
  // k is derived from this iterator, so a missing name must stop the test before column(k) is
  // read.
  ASSERT_NE(cell, lowered->rdx.names.end());
  const auto k = static_cast<std::size_t>(cell - lowered->rdx.names.begin());
  // A tolerance of 0.0 demands exact zeros, and column_is_zero must agree with that.
  EXPECT_TRUE(lowered->rdx.column(k).isZero(0.0));
  EXPECT_TRUE(lowered->rdx.column_is_zero(k));

  // Only the first factor switches to full coding without an intercept.
  lowered = lower("y ~ 0 + x + f + g", t);
  ASSERT_TRUE(lowered.has_value());
  // x is numeric and does not use up the full coding, so f still gets three columns while g keeps
  // only Y.
  EXPECT_EQ(lowered->names, (std::vector<std::string>{"x", "fA", "fB", "fC", "gY"}));
  EXPECT_FALSE(lowered->intercept);
}

}  // namespace
}  // namespace veltra::formula::materialize
