#include "inference/contest.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/forced_routes.h"
#include "fault.h"
#include "reference_file.h"

namespace veltra::inference::contest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One lmerTest model as contestMD and contest1D read them.
struct LmerModel {
  Eigen::VectorXd beta;
  Eigen::MatrixXd v;
  Eigen::MatrixXd a;
  std::vector<Eigen::MatrixXd> jacobians;

  View view() const { return {beta, v, a, jacobians}; }
};

LmerModel lmer_model(const std::map<std::string, Eigen::MatrixXd>& ref, const std::string& model) {
  LmerModel out;
  out.beta = ref.at(model + ".beta").col(0);
  out.v = ref.at(model + ".V");
  out.a = ref.at(model + ".A");
  for (Eigen::Index m = 0; m < out.a.rows(); ++m) {
    out.jacobians.push_back(ref.at(model + ".J" + std::to_string(m)));
  }
  return out;
}

// lmerTest computes the same formulas from the same 17-digit inputs; what differs is summation
// order, the eigen routine and the distribution functions (observed: 1e-14 at most).
void expect_close(double actual, double expected, double rel) {
  EXPECT_NEAR(actual, expected, rel * std::fabs(expected)) << "expected " << expected;
}

const char* const kModels[] = {"slope", "crossed"};

TEST(Contest1d, MatchesLmerTestContest1D) {
  const auto ref = testing::read_reference("contest_lmertest.txt");
  ASSERT_FALSE(ref.empty()) << "missing tests/reference/contest_lmertest.txt";
  for (const char* model : kModels) {
    const LmerModel p = lmer_model(ref, model);
    for (const char* contrast : {"slope", "diff", "mixed", "level"}) {
      SCOPED_TRACE(std::string(model) + " " + contrast);
      const std::string key = std::string(model) + ".t." + contrast;
      const Eigen::VectorXd c = ref.at(key + ".L").row(0).transpose();
      const Eigen::MatrixXd& out = ref.at(key + ".out");
      const ContrastT t = contest_1d(p.view(), std::span<const double>(c.data(), c.size()));
      expect_close(t.estimate, out(0, 0), 1e-13);
      expect_close(t.se, out(0, 1), 1e-13);
      expect_close(t.df, out(0, 2), 1e-12);
      expect_close(t.t, out(0, 3), 1e-13);
      expect_close(t.p_value, out(0, 4), 1e-12);
    }
  }
}

TEST(ContestMd, MatchesLmerTestContestMD) {
  const auto ref = testing::read_reference("contest_lmertest.txt");
  ASSERT_FALSE(ref.empty());
  for (const char* model : kModels) {
    const LmerModel p = lmer_model(ref, model);
    // "duplicate" and "zero_row" keep one direction; "dependent" keeps two of three.
    for (const char* contrast : {"two", "three", "all", "dependent", "duplicate", "zero_row"}) {
      SCOPED_TRACE(std::string(model) + " " + contrast);
      const std::string key = std::string(model) + ".f." + contrast;
      const Eigen::MatrixXd& l = ref.at(key + ".L");
      const Eigen::MatrixXd& out = ref.at(key + ".out");
      const ContrastF f = contest_md(p.view(), l);
      // One kept direction: lmerTest takes the t test of the rotated row, whose variance equals
      // the eigenvalue used here up to round-off.
      expect_close(f.f, out(0, 0), 1e-12);
      EXPECT_EQ(f.num_df, out(0, 1));
      expect_close(f.den_df, out(0, 2), 1e-12);
      expect_close(f.p_value, out(0, 3), 1e-11);
    }
  }
}

// Two rows on a nearly singular covariance (two nearly aliased columns): both directions are
// tested, F = b' V^-1 b / 2, however small the variance along one of them relative to the other.
TEST(ContestMd, TestsEveryDirectionOfANearlyAliasedPair) {
  for (double delta : {1e-4, 1e-7, 1e-10}) {
    SCOPED_TRACE(delta);
    const double a = 1.0 - delta;
    const Eigen::VectorXd beta = (Eigen::VectorXd(2) << 1.0, 0.0).finished();
    const Eigen::MatrixXd v = (Eigen::MatrixXd(2, 2) << 1.0, a, a, 1.0).finished();
    const Eigen::MatrixXd acov = Eigen::MatrixXd::Identity(1, 1);
    const std::vector<Eigen::MatrixXd> jac{Eigen::MatrixXd::Identity(2, 2)};
    const View view{beta, v, acov, jac};
    const ContrastF f = contest_md(view, Eigen::MatrixXd::Identity(2, 2));
    const double want = 0.5 / ((1.0 - a) * (1.0 + a));
    EXPECT_EQ(f.num_df, 2.0);
    EXPECT_NEAR(f.f, want, 1e-15 / delta * want);
    EXPECT_TRUE(std::isfinite(f.den_df) && f.den_df > 0.0);
  }
}

TEST(ContestMd, NothingLeftToTest) {
  const Eigen::VectorXd beta = Eigen::VectorXd::Ones(2);
  const Eigen::MatrixXd v = Eigen::MatrixXd::Identity(2, 2);
  const Eigen::MatrixXd a = Eigen::MatrixXd::Identity(1, 1);
  const std::vector<Eigen::MatrixXd> jac{Eigen::MatrixXd::Identity(2, 2)};
  const View view{beta, v, a, jac};
  const ContrastF f = contest_md(view, Eigen::MatrixXd::Zero(3, 2));
  EXPECT_TRUE(std::isnan(f.f));
  EXPECT_EQ(f.num_df, 0.0);
  EXPECT_TRUE(std::isnan(f.den_df));
  EXPECT_TRUE(std::isnan(f.p_value));

  // A non-finite covariance, NaN or a variance past the largest double (which would read as F 0
  // and p 1), gives no test: all four NaN, and NaN t and p in one dimension.
  for (double value : {kNaN, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(value);
    Eigen::MatrixXd bad = v;
    bad(1, 1) = value;
    const ContrastF g = contest_md(View{beta, bad, a, jac}, Eigen::MatrixXd::Identity(2, 2));
    EXPECT_TRUE(std::isnan(g.f));
    EXPECT_TRUE(std::isnan(g.num_df));
    EXPECT_TRUE(std::isnan(g.den_df));
    EXPECT_TRUE(std::isnan(g.p_value));
    const std::vector<double> second{0.0, 1.0};
    const ContrastT t = contest_1d(View{beta, bad, a, jac}, second);
    EXPECT_TRUE(std::isnan(t.t));
    EXPECT_TRUE(std::isnan(t.p_value));
  }
}

TEST(ContestMd, PerDirectionDfFromTheEigenDirections) {
  // V = diag(4, 1), one variance parameter with A = [1] and J = diag(2, 1): the directions are
  // the coordinate axes, nu_1 = 2 * 16 / 2^2 = 8 and nu_2 = 2 * 1 / 1 = 2, so the combined df is
  // exactly 2; F = (b1^2 / 4 + b2^2 / 1) / 2.
  const Eigen::VectorXd beta = (Eigen::VectorXd(2) << 2.0, 1.0).finished();
  const Eigen::MatrixXd v = Eigen::Vector2d(4.0, 1.0).asDiagonal();
  const Eigen::MatrixXd a = Eigen::MatrixXd::Identity(1, 1);
  const std::vector<Eigen::MatrixXd> jac{Eigen::MatrixXd(Eigen::Vector2d(2.0, 1.0).asDiagonal())};
  const ContrastF f = contest_md(View{beta, v, a, jac}, Eigen::MatrixXd::Identity(2, 2));
  EXPECT_DOUBLE_EQ(f.f, 1.0);
  EXPECT_EQ(f.num_df, 2.0);
  EXPECT_EQ(f.den_df, 2.0);
  // F(2, 2): sf(x) = 1 / (1 + x).
  EXPECT_NEAR(f.p_value, 0.5, 1e-15);
}

// Without variance parameters the sum over the kept eigen-directions is taken from a Cholesky
// factor of L V L' when every direction is kept and the rows are many; the cases hold one where
// all are (40 rows on a well-conditioned V), one where they are dependent, and one where a
// direction's variance is lost in the rounding of L V L' and left out, on every route of the
// dense factor (L V L' and the Cholesky factor take it). Each F is checked against the eigen-directions
// of L V L' as the definition reads (relative 1e-12: the two routes round differently).
TEST(ContestMd, WithoutVarianceParametersTheKeptDirectionsDecide) {
  struct Case {
    std::string name;
    Eigen::MatrixXd v;
    Eigen::MatrixXd l;
    double num_df;
  };
  const Eigen::Index k = 48;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(k, k);
  for (Eigen::Index i = 0; i < k; ++i) {
    for (Eigen::Index j = 0; j < k; ++j) {
      const auto x = static_cast<double>(i);
      const auto y = static_cast<double>(j);
      a(i, j) = std::sin(1.3 * x * x + 0.7 * y * y * y + x * y + 1.0);
    }
  }
  const Eigen::MatrixXd spd = a * a.transpose() + Eigen::MatrixXd::Identity(k, k);
  Eigen::MatrixXd rows = a.topRows(40);
  Eigen::MatrixXd dependent = rows;
  dependent.row(39) = rows.row(0) - 2.0 * rows.row(3);
  Eigen::VectorXd lost_scale = Eigen::VectorXd::Ones(k);
  lost_scale(2) = 1e-12;  // the variance of coefficient 2 is 1e-24 of the others'
  const Eigen::MatrixXd lost = lost_scale.asDiagonal() * spd * lost_scale.asDiagonal();
  Eigen::MatrixXd axes = Eigen::MatrixXd::Zero(3, k);
  for (Eigen::Index i = 0; i < 3; ++i) axes(i, i + 1) = 1.0;
  const std::vector<Case> cases{
      {"every direction kept", spd, rows, 40.0},
      {"dependent rows", spd, dependent, 39.0},
      {"a direction lost in rounding", lost, axes, 2.0},
  };
  Eigen::VectorXd beta(k);
  for (Eigen::Index j = 0; j < k; ++j) beta(j) = 0.3 * static_cast<double>(j) - 1.0;
  const Eigen::MatrixXd none(0, 0);
  const std::vector<Eigen::MatrixXd> no_jacobians;
  for (const auto& routes : testing::route_cases()) {
    const testing::ForcedRoutes scope(routes);
    SCOPED_TRACE(routes.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const ContrastF f = contest_md(View{beta, c.v, none, no_jacobians}, c.l);
      ASSERT_EQ(f.num_df, c.num_df);
      const Eigen::MatrixXd s = c.l * c.v * c.l.transpose();
      const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (s + s.transpose()));
      const Eigen::VectorXd lb = c.l * beta;
      double sum = 0.0;
      const Eigen::Index q = s.rows();
      for (Eigen::Index i = q - 1; i >= q - static_cast<Eigen::Index>(c.num_df); --i) {
        const double e = eig.eigenvectors().col(i).dot(lb);
        sum += e * e / eig.eigenvalues()(i);
      }
      EXPECT_NEAR(f.f, sum / c.num_df, 1e-12 * sum / c.num_df);
    }
  }
}

TEST(CombineDenDf, Rules) {
  const double e = 10.0 / 8.0 + 20.0 / 18.0;
  struct Case {
    const char* name;
    std::vector<double> nu;
    double expected;
  } cases[] = {
      {"one direction", {7.5}, 7.5},
      {"within 1e-8: the mean", {10.0, 10.0 + 1e-9}, 10.0 + 0.5e-9},
      {"one at 2", {12.0, 2.0}, 2.0},
      {"one below 2", {1.5, 30.0, 40.0}, 2.0},
      {"moments", {10.0, 20.0}, 2.0 * e / (e - 2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(combine_den_df(c.nu), c.expected);
  }
  EXPECT_TRUE(std::isnan(combine_den_df({})));
}

TEST(Contest1d, WithoutVarianceParametersTheDfIsNotUsable) {
  const Eigen::VectorXd beta = (Eigen::VectorXd(2) << 1.0, 3.0).finished();
  const Eigen::MatrixXd v = Eigen::Vector2d(4.0, 9.0).asDiagonal();
  const Eigen::MatrixXd a(0, 0);
  const std::vector<double> c{0.0, 1.0};
  const ContrastT t = contest_1d(View{beta, v, a, {}}, c);
  EXPECT_EQ(t.estimate, 3.0);
  EXPECT_EQ(t.se, 3.0);
  EXPECT_EQ(t.t, 1.0);
  EXPECT_FALSE(t.df > 0.0);
  EXPECT_TRUE(std::isnan(t.p_value));
}

// The same lmerTest models held in other coordinates: V and the jacobians of a basis B (row j =
// coefficient j there), or scaled as a response far from unit scale scales them (V and every J
// by s^2, beta by s). Every test must be the one lmerTest gives; the scaled rows gave NaN df
// while the variances' squares left the double range.
TEST(ContestCoordinates, BasisAndScaleLeaveTheTestsAsTheyAre) {
  const auto ref = testing::read_reference("contest_lmertest.txt");
  ASSERT_FALSE(ref.empty());
  struct Case {
    const char* what;
    bool basis;
    double scale;
  };
  for (const Case& k : {Case{"basis", true, 1.0}, Case{"response x 1e80", false, 1e80},
                        Case{"response x 1e-80", false, 1e-80},
                        Case{"basis, response x 1e150", true, 1e150}}) {
    for (const char* model : kModels) {
      SCOPED_TRACE(std::string(k.what) + " " + model);
      const LmerModel p = lmer_model(ref, model);
      const Eigen::Index n = p.v.rows();
      // A unit lower triangular B far from the identity: V = B V_B B'.
      Eigen::MatrixXd b = Eigen::MatrixXd::Identity(n, n);
      if (k.basis) {
        for (Eigen::Index i = 0; i < n; ++i) {
          for (Eigen::Index j = 0; j < i; ++j) b(i, j) = 5.0 * static_cast<double>(i - 2 * j);
        }
      }
      const Eigen::MatrixXd b_inv =
          b.triangularView<Eigen::UnitLower>().solve(Eigen::MatrixXd::Identity(n, n));
      const double s2 = k.scale * k.scale;
      LmerModel q = p;
      q.beta *= k.scale;
      q.v = s2 * (b_inv * p.v * b_inv.transpose());
      for (Eigen::MatrixXd& j : q.jacobians) j = s2 * (b_inv * j * b_inv.transpose());
      View view = q.view();
      if (k.basis) view.basis = &b;
      for (const char* contrast : {"slope", "diff", "mixed", "level"}) {
        SCOPED_TRACE(contrast);
        const std::string key = std::string(model) + ".t." + contrast;
        const Eigen::VectorXd c = ref.at(key + ".L").row(0).transpose();
        const Eigen::MatrixXd& out = ref.at(key + ".out");
        const ContrastT t = contest_1d(view, std::span<const double>(c.data(), c.size()));
        expect_close(t.df, out(0, 2), 1e-9);
        expect_close(t.t, out(0, 3), 1e-9);
        expect_close(t.p_value, out(0, 4), 1e-8);
      }
      for (const char* contrast : {"two", "three", "all", "dependent"}) {
        SCOPED_TRACE(contrast);
        const std::string key = std::string(model) + ".f." + contrast;
        const ContrastF f = contest_md(view, ref.at(key + ".L"));
        const Eigen::MatrixXd& out = ref.at(key + ".out");
        expect_close(f.f, out(0, 0), 1e-9);
        EXPECT_EQ(f.num_df, out(0, 1));
        expect_close(f.den_df, out(0, 2), 1e-9);
        expect_close(f.p_value, out(0, 3), 1e-8);
      }
    }
  }
  // A basis whose rows do not match the coefficients is a broken invariant.
  const LmerModel p = lmer_model(ref, "slope");
  const Eigen::MatrixXd short_basis = Eigen::MatrixXd::Identity(p.v.rows() - 1, p.v.rows());
  View view = p.view();
  view.basis = &short_basis;
  const Eigen::VectorXd c = Eigen::VectorXd::Ones(p.v.rows());
  EXPECT_THROW(contest_1d(view, std::span<const double>(c.data(), c.size())), Fault);
}

TEST(PValues, EdgeRules) {
  EXPECT_TRUE(std::isnan(f_p_value(kNaN, 2, 10)));
  EXPECT_TRUE(std::isnan(f_p_value(3.0, 0, 10)));
  EXPECT_TRUE(std::isnan(f_p_value(3.0, 2, kInf)));
  EXPECT_TRUE(std::isnan(f_p_value(3.0, 2, 0.0)));
  EXPECT_EQ(f_p_value(0.0, 2, 10), 1.0);
  EXPECT_EQ(f_p_value(-1.0, 2, 10), 1.0);
  EXPECT_EQ(f_p_value(kInf, 2, 10), 0.0);
  EXPECT_NEAR(f_p_value(1.0, 2, 2), 0.5, 1e-15);
  // scipy.stats.f.sf(3.5, 3, 12.5)
  EXPECT_NEAR(f_p_value(3.5, 3, 12.5), 0.048084811952171166, 1e-13);

  EXPECT_TRUE(std::isnan(t_p_value(kNaN, 10)));
  EXPECT_TRUE(std::isnan(t_p_value(2.0, kInf)));
  EXPECT_TRUE(std::isnan(t_p_value(2.0, -1.0)));
  EXPECT_EQ(t_p_value(-kInf, 10), 0.0);
  EXPECT_EQ(t_p_value(0.0, 10), 1.0);
  // 2 * scipy.stats.t.sf(2.5, 10), whatever the sign.
  EXPECT_NEAR(t_p_value(2.5, 10), 0.03144684423660882, 1e-14);
  EXPECT_NEAR(t_p_value(-2.5, 10), 0.03144684423660882, 1e-14);
}

}  // namespace
}  // namespace veltra::inference::contest
