#include "inference/wald.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fault.h"
#include "reference_file.h"

namespace veltra::inference::wald {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Rows = std::vector<std::vector<double>>;

std::string fault_text(const auto& call) {
  try {
    call();
  } catch (const Fault& f) {
    return f.text();
  }
  return "no fault";
}

void expect_untested(const LinearTest& t) {
  EXPECT_TRUE(std::isnan(t.statistic));
  EXPECT_TRUE(std::isnan(t.df));
  EXPECT_TRUE(std::isnan(t.p_value));
  EXPECT_EQ(t.reference, Reference::chisq(0));
  EXPECT_EQ(t.test, kTestChisq);
}

TEST(WaldChisq, IdentityHypothesis) {
  const std::vector<double> b{3.0, 4.0};
  const LinearTest t =
      wald_chisq(b, {false, false}, Rows{{1, 0}, {0, 1}}, std::vector<double>{1, 0, 0, 1}, 2);
  EXPECT_TRUE(t.notes.empty());
  EXPECT_DOUBLE_EQ(t.statistic, 25.0);
  EXPECT_EQ(t.df, 2.0);
  EXPECT_NEAR(t.p_value, std::exp(-12.5), 1e-14 * std::exp(-12.5));
  EXPECT_EQ(t.reference, Reference::chisq(2));
  EXPECT_EQ(t.test, kTestChisq);
}

TEST(WaldChisq, SingularCovarianceTestsTheSpannedDirection) {
  const std::vector<double> b{3.0, 4.0};
  const LinearTest t =
      wald_chisq(b, {false, false}, Rows{{1, 1}, {1, 1}}, std::vector<double>{1, 0, 0, 1}, 2);
  ASSERT_EQ(t.notes.size(), 1u);
  EXPECT_EQ(t.notes[0], (LinearNote{LinearNote::Rank{1, 2}}));
  EXPECT_NEAR(t.statistic, 12.25, 1e-13);  // (3 + 4)^2 / 4
  EXPECT_EQ(t.df, 1.0);
  EXPECT_EQ(t.reference, Reference::chisq(1));
  // chi2(1) upper tail at 12.25 = erfc(sqrt(12.25 / 2)), scipy.stats.chi2.sf(12.25, 1).
  EXPECT_NEAR(t.p_value, 0.0004652581580710503, 1e-12 * 0.000465);
}

TEST(WaldChisq, ZeroHypothesisHasRankZero) {
  const std::vector<double> b{3.0, 4.0};
  const LinearTest t =
      wald_chisq(b, {false, false}, Rows{{1, 0}, {0, 1}}, std::vector<double>{0, 0, -0.0, 0}, 2);
  ASSERT_EQ(t.notes.size(), 1u);
  EXPECT_EQ(t.notes[0], (LinearNote{LinearNote::Rank{0, 2}}));
  EXPECT_EQ(t.statistic, 0.0);
  EXPECT_EQ(t.df, 0.0);
  EXPECT_TRUE(std::isnan(t.p_value));
  EXPECT_EQ(t.reference, Reference::chisq(0));
}

TEST(WaldChisq, AliasedColumnsTouchedByTheHypothesis) {
  const std::vector<double> b{1.0, kNaN, 2.0, kNaN};
  const Rows v{
      {1, kNaN, 0, kNaN}, {kNaN, kNaN, kNaN, kNaN}, {0, kNaN, 1, kNaN}, {kNaN, kNaN, kNaN, kNaN}};
  const std::vector<bool> aliased{false, true, false, true};
  // Column 3 is touched by both rows, column 1 by the second only: each named once, ascending.
  const std::vector<double> l{1, 0, 0, 2, 0, -1, 1, 5};
  const LinearTest t = wald_chisq(b, aliased, v, l, 2);
  ASSERT_EQ(t.notes.size(), 2u);
  EXPECT_EQ(t.notes[0], (LinearNote{LinearNote::Aliased{1}}));
  EXPECT_EQ(t.notes[1], (LinearNote{LinearNote::Aliased{3}}));
  expect_untested(t);

  // A hypothesis that leaves the aliased columns at zero (minus zero included) is tested on the
  // others, whatever their NaN estimates and covariances.
  const LinearTest kept =
      wald_chisq(b, aliased, v, std::vector<double>{1, -0.0, 0, 0, 0, 0, 1, 0}, 2);
  EXPECT_TRUE(kept.notes.empty());
  EXPECT_DOUBLE_EQ(kept.statistic, 5.0);
  EXPECT_EQ(kept.df, 2.0);
  EXPECT_NEAR(kept.p_value, std::exp(-2.5), 1e-14);
}

TEST(WaldChisq, NonFiniteCovarianceGivesNaNWithoutNotes) {
  // NaN, and +inf: a variance past the largest double is no evidence of size 0 (statistic 0,
  // p 1), so it gives no finite test either.
  const std::vector<double> b{1.0, 2.0};
  for (double v : {kNaN, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    const LinearTest t =
        wald_chisq(b, {false, false}, Rows{{1, 0}, {0, v}}, std::vector<double>{0, 1}, 1);
    EXPECT_TRUE(t.notes.empty());
    expect_untested(t);
  }
}

TEST(WaldChisq, BrokenCallsAreFaults) {
  const std::vector<double> b{1.0, 2.0};
  const Rows v{{1, 0}, {0, 1}};
  const std::vector<double> l{1, 0};
  EXPECT_EQ(fault_text([&] { wald_chisq(b, {false}, v, l, 1); }),
            "assertion `left == right` failed: wald_chisq: aliased must have p entries\n"
            "  left: 1\n right: 2");
  EXPECT_EQ(fault_text([&] {
              wald_chisq(b, {false, false}, Rows{{1, 0}}, l, 1);
            }),
            "wald_chisq: vcov must be p \u00d7 p");
  EXPECT_EQ(fault_text([&] {
              wald_chisq(b, {false, false}, Rows{{1, 0}, {0}}, l, 1);
            }),
            "wald_chisq: vcov must be p \u00d7 p");
  EXPECT_EQ(fault_text([&] {
              wald_chisq(b, {false, false}, v, l, 2);
            }),
            "assertion `left == right` failed: wald_chisq: l must have rows\u00b7p elements\n"
            "  left: 2\n right: 4");
  EXPECT_EQ(fault_text([&] {
              wald_chisq(b, {false, false}, v, std::vector<double>{1, kNaN}, 1);
            }),
            "wald_chisq: l must be finite");
}

// Two coefficients whose covariance is nearly singular (the estimates of two nearly aliased
// columns): both directions are tested, however small the variance along one of them relative to
// the other (here 5e-11, below any cut on the eigenvalues of L V L' but for their rounding).
TEST(WaldChisq, TestsEveryDirectionOfANearlyAliasedPair) {
  for (double delta : {1e-4, 1e-7, 1e-10}) {
    SCOPED_TRACE(delta);
    const double a = 1.0 - delta;
    const std::vector<double> b{1.0, 0.0};
    const LinearTest t = wald_chisq(b, {false, false}, Rows{{1.0, a}, {a, 1.0}},
                                    std::vector<double>{1, 0, 0, 1}, 2);
    // b' V^-1 b = 1 / (1 - a^2), with 1 - a exact.
    const double want = 1.0 / ((1.0 - a) * (1.0 + a));
    EXPECT_TRUE(t.notes.empty());
    EXPECT_EQ(t.df, 2.0);
    EXPECT_NEAR(t.statistic, want, 1e-15 / delta * want);
  }
}

// The coefficients of columns in small or large units (x times 1e-8 has a coefficient 1e8 times
// as large, with 1e16 times the variance): the test is the one at unit scale. Each case once lost
// the small directions below the rounding cut of the unscaled L V L'. Coefficients b_j = s_j,
// variances s_j^2 and correlation 0.3 between the first two: W = (2 - 2 (0.3)) / (1 - 0.09) + 1
// on 3 df at every s.
TEST(WaldChisq, TestsEveryDirectionAtAnyUnits) {
  for (double scale : {1.0, 1e5, 1e8, 1e-8, 1e12, 1e-12}) {
    SCOPED_TRACE(scale);
    const std::vector<double> s{scale, 1.0, 1.0};
    const std::vector<double> b{s[0], s[1], s[2]};
    Rows v(3, std::vector<double>(3, 0.0));
    for (std::size_t i = 0; i < 3; ++i) v[i][i] = s[i] * s[i];
    v[0][1] = v[1][0] = 0.3 * s[0] * s[1];
    const LinearTest t = wald_chisq(b, {false, false, false}, v,
                                    std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}, 3);
    const double want = (2.0 - 2.0 * 0.3) / (1.0 - 0.09) + 1.0;
    EXPECT_TRUE(t.notes.empty());
    EXPECT_EQ(t.df, 3.0);
    EXPECT_NEAR(t.statistic, want, 1e-13 * want);
    // A row mixing the two scales, beside the first unit row: still two directions.
    const LinearTest mixed = wald_chisq(b, {false, false, false}, v,
                                        std::vector<double>{1, 0, 0, 1.0 / scale, 1, 0}, 2);
    EXPECT_TRUE(mixed.notes.empty());
    EXPECT_EQ(mixed.df, 2.0);
  }
}

TEST(WaldChisq, MatchesStatsmodelsWaldTest) {
  const auto ref = testing::read_reference("wald_chisq.txt");
  ASSERT_FALSE(ref.empty()) << "missing tests/reference/wald_chisq.txt";
  const Eigen::MatrixXd& beta = ref.at("beta");
  const Eigen::MatrixXd& vcov = ref.at("vcov");
  const auto p = static_cast<std::size_t>(beta.cols());
  const std::vector<double> b(beta.data(), beta.data() + p);
  Rows v(p, std::vector<double>(p));
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      v[i][j] = vcov(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }
  for (const char* name :
       {"single", "pair", "combination", "all", "duplicate", "dependent", "tiny"}) {
    SCOPED_TRACE(name);
    const Eigen::MatrixXd& lm = ref.at(std::string(name) + ".L");
    const Eigen::MatrixXd& out = ref.at(std::string(name) + ".out");
    const auto rows = static_cast<std::size_t>(lm.rows());
    std::vector<double> l;
    for (Eigen::Index r = 0; r < lm.rows(); ++r) {
      for (Eigen::Index c = 0; c < lm.cols(); ++c) l.push_back(lm(r, c));
    }
    const LinearTest t = wald_chisq(b, std::vector<bool>(p, false), v, l, rows);
    // Both sides pseudo-invert the same small well-conditioned matrix, by different routes
    // (eigen-decomposition here, SVD in numpy): observed 3e-15 on W, 1.4e-13 on p.
    EXPECT_NEAR(t.statistic, out(0, 0), 1e-12 * out(0, 0));
    EXPECT_EQ(t.df, out(0, 1));
    EXPECT_NEAR(t.p_value, out(0, 2), 1e-11 * out(0, 2));
    const auto rank = static_cast<std::size_t>(out(0, 1));
    if (rank < rows) {
      ASSERT_EQ(t.notes.size(), 1u);
      EXPECT_EQ(t.notes[0], (LinearNote{LinearNote::Rank{rank, rows}}));
    } else {
      EXPECT_TRUE(t.notes.empty());
    }
  }
}

TEST(LinearNote, Texts) {
  const std::vector<std::string> names{"(Intercept)", "x", "f:b"};
  struct Case {
    LinearNote note;
    std::uint8_t tag;
    std::string text;
  } cases[] = {
      {{LinearNote::Aliased{2}},
       0,
       "The coefficient f:b is aliased, so the hypothesis was not tested."},
      {{LinearNote::Aliased{3}},
       0,
       "A tested coefficient is aliased, so the hypothesis was not tested."},
      {{LinearNote::Rank{1, 2}},
       1,
       "The 2 tested coefficients span 1 directions of their covariance; the F is on those 1."},
      {{LinearNote::NoDf{contrast::NoDfReason::NotComputed}},
       2,
       "No denominator df (Satterthwaite degrees of freedom were not computed for this fit), so "
       "the hypothesis was not tested."},
      {{LinearNote::LrRefitFailed{}},
       3,
       "A model refitted for this term's likelihood-ratio test did not converge, or its "
       "log-likelihood is not finite, so the statistic and its p-value are NaN."},
      {{LinearNote::LrRandomSlope{}},
       4,
       "Likelihood-ratio test not available: the term's column carries a random slope, so the row "
       "is the Wald chi-squared test."},
      {{LinearNote::LrRefitHigher{}},
       5,
       "The model refitted under the term's hypothesis reached a higher log-likelihood than the "
       "larger model of this row, by more than round-off: the larger model did not reach its "
       "optimum. The statistic is set to 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.note.text(names), c.text);
    EXPECT_EQ(c.note.tag(), c.tag);
  }
  EXPECT_EQ((LinearNote{LinearNote::Aliased{0}}.text({})),
            "A tested coefficient is aliased, so the hypothesis was not tested.");
}

TEST(LinearNote, CopiesContrastNotesOneToOne) {
  EXPECT_EQ(LinearNote::from({contrast::ContrastNote::Aliased{4}}),
            (LinearNote{LinearNote::Aliased{4}}));
  EXPECT_EQ(LinearNote::from({contrast::ContrastNote::Rank{1, 3}}),
            (LinearNote{LinearNote::Rank{1, 3}}));
}

TEST(Reference, TagsFollowTheVariantOrder) {
  EXPECT_EQ(Reference::chisq(2).tag(), 0);
  EXPECT_EQ(Reference::chibar(1).tag(), 1);
  EXPECT_EQ(Reference::exact(10000, 20261008).tag(), 2);
  EXPECT_EQ(Reference::f(2.0, 10.5, kDenDfResidual).tag(), 3);
}

}  // namespace
}  // namespace veltra::inference::wald
