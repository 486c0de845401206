// The cloglog deviance formed from the linear predictor for a finished fit's report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "family/cloglog_deviance.h"
#include "family/family_cases.h"
#include "fault.h"

namespace veltra::family_test {
namespace {

// Four roundings relative, times u = e^eta: the double e^eta carries one rounding, and
// ln(1 - e^-u) moves by u times a relative change of u (the function's own condition), so near
// mu = 1 (u = 37 at eta = 3.6) no form computed from eta can do better.
double tolerance(double eta) { return 4.0 * 0x1p-53 * std::max(1.0, std::exp(eta)); }

TEST(CloglogDeviance, LnMuMatchesMpmath) {
  const Table t("cloglog_ln_mu.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t.describe(i));
    const double eta = t.at(i, "eta");
    EXPECT_TRUE(near_rel(family::cloglog_ln_mu(eta), t.at(i, "ln_mu"), tolerance(eta)));
  }
}

// One row at a time, unit weight and weight 1e16 (a y = 1 row near mu = 1 whose ln mu was taken
// from the double 1 - e^-u put up to 1 into a deviance of that weight). Relative to the size of
// the row's terms: at y = 1/4 the two sides cancel to a seventh of their size near eta = -1.
TEST(CloglogDeviance, RowsMatchMpmath) {
  const Table t("cloglog_ln_mu.csv");
  const struct {
    double y;
    const char* column;
  } responses[] = {{0.0, "dev_y0"}, {0.25, "dev_y025"}, {1.0, "dev_y1"}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double eta = t.at(i, "eta");
    for (const auto& r : responses) {
      for (const double w : {1.0, 1e16}) {
        SCOPED_TRACE(t.describe(i) + " y=" + std::to_string(r.y) + " w=" + std::to_string(w));
        const std::vector<double> y{r.y};
        const std::vector<double> e{eta};
        const std::vector<double> pw{w};
        const double got = family::cloglog_deviance(y, e, std::span<const double>(pw));
        const double y_side = r.y > 0.0 ? r.y * (std::fabs(std::log(r.y)) +
                                                  std::fabs(t.at(i, "ln_mu"))) : 0.0;
        const double terms = 2.0 * w * (y_side + (1.0 - r.y) * (std::fabs(std::log1p(-r.y)) +
                                                                std::exp(eta)));
        // A subnormal e^eta (eta below -708) is rounded to the least normal double.
        const double least = w * std::numeric_limits<double>::min() / tolerance(eta);
        EXPECT_TRUE(near_rel(got, w * t.at(i, r.column), tolerance(eta), std::max(terms, least)));
      }
    }
  }
}

TEST(CloglogDeviance, WeightsAndEdges) {
  // Unweighted is weight 1; a row of weight 0 adds nothing, even where its e^eta overflows.
  const std::vector<double> y{1.0, 0.0, 0.25, 0.0};
  const std::vector<double> eta{3.6, -2.0, 0.5, 800.0};
  const std::vector<double> w{1.0, 1.0, 1.0, 0.0};
  const double weighted = family::cloglog_deviance(y, eta, std::span<const double>(w));
  const std::span<const double> first(y.data(), 3);
  EXPECT_EQ(weighted, family::cloglog_deviance(first, std::span<const double>(eta.data(), 3),
                                               std::nullopt));
  EXPECT_TRUE(std::isfinite(weighted));
  EXPECT_THROW(family::cloglog_deviance(y, std::span<const double>(eta.data(), 2), std::nullopt),
               Fault);
}

// The other two links need no second form: the passes' tail deviance of a y = 1 row already
// takes ln mu from eta (logit -ln(1 + e^-eta), probit log1p(-Phi(-eta))), so a y = 1 row of any
// weight keeps its digits near mu = 1. Four roundings times eta^2 relative: the probit's erfc
// argument eta / sqrt 2 carries one rounding, which erfc's e^(-t^2) multiplies by 2 t^2.
TEST(CloglogDeviance, OtherLinksKeepTheirDigitsNearOne) {
  const Table t("success_near_one.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t.describe(i));
    const Family fam = Family::binomial(t.at(i, "link") == 0.0 ? spec::BinomialLink::Logit
                                                                : spec::BinomialLink::Probit);
    const double eta = t.at(i, "eta");
    const double mu = family::link_inv(fam, eta);
    const double got = family::dev_resid_at(fam, 0.0, 1.0, eta, mu);
    EXPECT_TRUE(near_rel(got, t.at(i, "dev_y1"), 4.0 * 0x1p-53 * std::max(1.0, eta * eta)));
  }
}

}  // namespace
}  // namespace veltra::family_test
