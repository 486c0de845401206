// The plain-double family pass: its rows against the family formulas, its deviance against the
// row deviances, the fast path against the general path, the 8-lane, 4-lane and 2-lane forms
// against the row form bit for bit, the edge rows, NaN, short arrays and allocation.
#include "simd_transcendental/family_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/counting_allocator.h"
#include "common/family_pass_cases.h"
#include "family/family.h"
#include "fault.h"
#include "simd_transcendental/forms.h"
#include "spec/model.h"

namespace veltra::simd_transcendental {
namespace {

using spec::Family;
using test::bits;
using test::hex;
using test::on_each_form;
using testing::pass_pairs;
using testing::pass_rows;
using testing::PassPair;
using testing::PassRows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Family kLogit = Family::binomial(spec::BinomialLink::Logit);
const Family kProbit = Family::binomial(spec::BinomialLink::Probit);
const Family kCloglog = Family::binomial(spec::BinomialLink::Cloglog);
const Family kIgLog = Family::inverse_gaussian(spec::InverseGaussianLink::Log);

// One pass over copies of the rows; eta comes back as the pass left it.
struct PassRun {
  std::vector<double> eta, mu, w, z;
  FamilyPassResult result;
};

struct Options {
  bool prior_weights = false;
  bool general = true;
  bool want_z = true;
  double s = 0.0;
};

PassRun run_pass(Family fam, double theta, const PassRows& rows, const Options& o) {
  PassRun r;
  const std::size_t n = rows.eta.size();
  r.eta = rows.eta;
  r.mu.assign(n, -1.0);
  r.w.assign(n, -1.0);
  if (o.want_z) r.z.assign(n, -1.0);
  const std::span<const double> pw =
      o.prior_weights ? std::span<const double>(rows.pw) : std::span<const double>();
  r.result = family_pass(fam, r.eta, rows.y, pw, theta, o.s, o.general, r.mu, r.w, r.z);
  return r;
}

double sum_y_eta(const PassRows& rows) {
  double s = 0.0;
  for (std::size_t i = 0; i < rows.eta.size(); ++i) s += rows.y[i] * rows.eta[i];
  return s;
}


// ---------------------------------------------------------------- rows and deviance

TEST(FamilyPass, RowsMatchTheFamilyFormulas) {
  // Against family::link_inv and family::irls_weight_and_resid (system exp and erfc_cody, mu'
  // from mu_eta, tail rows by tail_row): w = max(pw W, floor), z = eta_c + r, the floor 1e-300
  // or a tail row's family::tail_weight_floor. The own exponential and erfc differ from the
  // system's by an ulp or so, to 1e-12 relative; the working residual (y - mu)/mu' also carries the rounding of y - mu, about eps (|y| + |mu|)
  // / |mu'|.
  for (const PassPair& pair : pass_pairs()) {
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE(std::string(pair.name) + (weighted ? ", prior weights" : ""));
      const PassRows rows = pass_rows(pair, 301, 11);
      on_each_form([&] {
        const PassRun run = run_pass(pair.fam, pair.theta, rows, {.prior_weights = weighted});
        for (std::size_t i = 0; i < rows.eta.size(); ++i) {
          SCOPED_TRACE("row " + std::to_string(i) + ", eta " + hex(rows.eta[i]) + ", y " +
                       std::to_string(rows.y[i]));
          const double eta_c = run.eta[i];
          const double y = rows.y[i];
          const double pw = weighted ? rows.pw[i] : 1.0;
          const family::IrlsWeightResid<double> ref =
              family::irls_weight_and_resid(pair.fam, pair.theta, y, eta_c);
          EXPECT_EQ(ref.mu, family::link_inv(pair.fam, eta_c));
          // Below e^-700 the logit mean holds its exponent at -700 (about 1e-304) where the
          // system exponential goes on towards 0; both rows are tail rows.
          EXPECT_NEAR(run.mu[i], ref.mu, 1e-12 * std::fabs(ref.mu) + 1e-303);
          const bool tail = family::in_tail(pair.fam, eta_c, ref.mu);
          const double w_ref =
              std::max(pw * ref.w, tail ? family::tail_weight_floor(pair.fam) : 1e-300);
          EXPECT_NEAR(run.w[i], w_ref, 1e-12 * w_ref);
          const double rounding =
              tail ? 0.0
                   : 1e-13 * (std::fabs(y) + std::fabs(ref.mu)) /
                         std::fabs(family::mu_eta(pair.fam, eta_c));
          const double z_ref = eta_c + ref.r;
          if (!std::isfinite(z_ref)) {  // cloglog held at 700 with y < 1: no weight, score -e^700
            EXPECT_EQ(run.z[i], z_ref);
            continue;
          }
          EXPECT_NEAR(run.z[i], z_ref, 1e-12 * (std::fabs(eta_c) + std::fabs(ref.r)) + rounding);
        }
      });
    }
  }
}

TEST(FamilyPass, GeneralDevianceIsTheSumOfRowDeviances) {
  // The pass's deviance (binomial and negative binomial in 64-row blocks on the block
  // logarithm) against sum pw dev_resid_at at the pass's own eta and mu, in row order. Both
  // are sums of terms accurate to a few ulps; 1e-13 relative.
  // Binomial responses: fractional throughout, 0/1 in the first block only (one logarithm per
  // row there), and 0/1 throughout.
  for (const PassPair& pair : pass_pairs()) {
    for (const std::size_t n : {std::size_t{201}, std::size_t{202}}) {
      for (const std::size_t binary : {std::size_t{0}, std::size_t{64}, n}) {
      for (const bool weighted : {false, true}) {
        SCOPED_TRACE(std::string(pair.name) + ", n = " + std::to_string(n) +
                     (weighted ? ", prior weights" : "") + ", 0/1 responses in the first " +
                     std::to_string(binary));
        PassRows rows = pass_rows(pair, n, 5 + n);
        testing::binary_responses(rows, pair.fam, binary);
        on_each_form([&] {
          const PassRun run = run_pass(pair.fam, pair.theta, rows, {.prior_weights = weighted});
          // A count below the clamp adds 2 y (-700 - eta) at its unclamped eta.
          const bool counts = pair.fam.tag == spec::FamilyTag::Poisson ||
                              pair.fam.tag == spec::FamilyTag::NegativeBinomial;
          double want = 0.0;
          for (std::size_t i = 0; i < n; ++i) {
            const double pw = weighted ? rows.pw[i] : 1.0;
            want += pw * family::dev_resid_at(pair.fam, pair.theta, rows.y[i], run.eta[i],
                                              run.mu[i]);
            if (counts && rows.y[i] > 0.0 && rows.eta[i] < -700.0) {
              want += pw * 2.0 * rows.y[i] * (-700.0 - rows.eta[i]);
            }
          }
          ASSERT_TRUE(std::isfinite(want));
          EXPECT_NEAR(run.result.deviance, want, 1e-13 * std::fabs(want));
        });
      }
      }
    }
  }
}

TEST(FamilyPass, FastPathDiffersFromTheGeneralPathByTheResponseEntropy) {
  // D_general - D_fast = 2 sum [y ln y + (1 - y) ln(1 - y)], which is 0 for 0/1 responses.
  // Rounding: each deviance is a sum of terms of order |eta|; 1e-13 of the larger.
  const PassPair logit{"logit", kLogit, 0.0};
  for (const bool fractional : {false, true}) {
    for (const std::size_t n : {0, 1, 64, 301}) {
      SCOPED_TRACE(std::string(fractional ? "fractional y" : "0/1 y") + ", n = " +
                   std::to_string(n));
      PassRows rows = pass_rows(logit, n, 17);
      double entropy = 0.0;
      for (double& y : rows.y) {
        if (!fractional) y = y >= 0.5 ? 1.0 : 0.0;
        if (y > 0.0 && y < 1.0) entropy += y * std::log(y) + (1.0 - y) * std::log(1.0 - y);
      }
      const double s = sum_y_eta(rows);
      on_each_form([&] {
        const PassRun general = run_pass(kLogit, 0.0, rows, {});
        const PassRun fast = run_pass(kLogit, 0.0, rows, {.general = false, .s = s});
        const double scale =
            std::max(std::fabs(general.result.deviance), std::fabs(fast.result.deviance));
        EXPECT_NEAR(general.result.deviance - fast.result.deviance, 2.0 * entropy, 1e-13 * scale);
        EXPECT_FALSE(fast.result.flag);
        // The fast path neither clamps nor writes eta.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits(fast.eta[i]), bits(rows.eta[i]));
      });
    }
  }
}

// ---------------------------------------------------------------- the two forms

// Every row's outputs and the result of two runs, bit for bit.
void expect_same_bits(const PassRun& got, const PassRun& want, std::size_t n, bool want_z,
                      const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.result.flag, want.result.flag);
  EXPECT_EQ(bits(got.result.deviance), bits(want.result.deviance))
      << hex(got.result.deviance) << " vs " << hex(want.result.deviance);
  const auto same = [](double a, double b) {
    EXPECT_EQ(bits(a), bits(b)) << hex(a) << " vs " << hex(b);
  };
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    same(got.eta[i], want.eta[i]);
    same(got.mu[i], want.mu[i]);
    same(got.w[i], want.w[i]);
    if (want_z) same(got.z[i], want.z[i]);
  }
}

TEST(FamilyPassForms, EveryFormGivesTheSameBits) {
  // Every pair, the fast path, with and without prior weights and working response, for the
  // lengths where 8-lane and 4-lane registers, pairs, 64-row blocks and the odd last row meet:
  // the machine's path and the forced 4-lane and 2-lane forms against the forced row form. NaN
  // and the infinities are left out of that comparison (the row form may differ on them) and
  // checked between the vector forms, which take the same steps, in every position of the
  // lengths around one or two registers.
  if (active_path() == Path::Row) {
    GTEST_SKIP() << "no 2-lane unit: " << path_description();
  }
  struct Variant {
    PassPair pair;
    bool general;
  };
  std::vector<Variant> variants;
  for (const PassPair& pair : pass_pairs()) variants.push_back({pair, true});
  variants.push_back({{"logit fast path", kLogit, 0.0}, false});
  // 0-40: every count of rows left after the 4-lane packs (8 rows; the fast path's 12) and
  // after the last whole register, several times, so that a sum taken in another order shows;
  // the 8-lane packs' 16 and 24 rows at least once.
  std::vector<std::size_t> lengths = {63, 64, 65, 127, 128, 1000};
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const Variant& v : variants) {
    for (const std::size_t n : lengths) {
      PassRows rows = pass_rows(v.pair, n, 100 + n);
      testing::binary_responses(rows, v.pair.fam, n / 2);  // 0/1 blocks and mixed ones
      for (const bool weighted : {false, true}) {
        for (const bool want_z : {false, true}) {
          SCOPED_TRACE(std::string(v.pair.name) + ", n = " + std::to_string(n) +
                       (weighted ? ", prior weights" : "") + (want_z ? ", z" : ""));
          const Options o{weighted, v.general, want_z, sum_y_eta(rows)};
          const PassRun machine = run_pass(v.pair.fam, v.pair.theta, rows, o);
          PassRun four_lane;
          {
            test::FourLaneForm forced;
            four_lane = run_pass(v.pair.fam, v.pair.theta, rows, o);
          }
          PassRun two_lane;
          {
            test::TwoLaneForm forced;
            two_lane = run_pass(v.pair.fam, v.pair.theta, rows, o);
          }
          PassRun row;
          {
            test::RowForm forced;
            row = run_pass(v.pair.fam, v.pair.theta, rows, o);
          }
          expect_same_bits(machine, row, n, want_z, "machine path against the row form");
          expect_same_bits(four_lane, row, n, want_z, "4-lane form against the row form");
          expect_same_bits(two_lane, row, n, want_z, "2-lane form against the row form");
          if (n < 1 || n > 17 || weighted) continue;
          for (std::size_t at = 0; at < n; ++at) {
            for (const double odd : {kNaN, kInf, -kInf}) {
              SCOPED_TRACE("eta " + hex(odd) + " at row " + std::to_string(at));
              PassRows odd_rows = rows;
              odd_rows.eta[at] = odd;
              const Options oo{false, v.general, want_z, sum_y_eta(odd_rows)};
              const PassRun wide = run_pass(v.pair.fam, v.pair.theta, odd_rows, oo);
              PassRun four;
              {
                test::FourLaneForm forced;
                four = run_pass(v.pair.fam, v.pair.theta, odd_rows, oo);
              }
              test::TwoLaneForm forced;
              const PassRun narrow = run_pass(v.pair.fam, v.pair.theta, odd_rows, oo);
              expect_same_bits(wide, four, n, want_z, "machine path against the 4-lane form");
              expect_same_bits(wide, narrow, n, want_z, "machine path against the 2-lane form");
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------- edge rows

// One row through the pass.
struct OneRow {
  double eta_in, eta_out, mu, w, z;
  FamilyPassResult result;
};

OneRow one_row(Family fam, double theta, double eta, double y, bool general = true) {
  OneRow r{eta, eta, 0.0, 0.0, 0.0, {}};
  std::array<double, 1> e{eta}, yy{y}, mu{}, w{}, z{};
  r.result = family_pass(fam, e, yy, {}, theta, y * eta, general, mu, w, z);
  r.eta_out = e[0];
  r.mu = mu[0];
  r.w = w[0];
  r.z = z[0];
  return r;
}

TEST(FamilyPassEdges, SmallUnitDeviancesKeepTheirDigits) {
  // One block of three equal rows (a lane pair and the odd last row): each unit deviance to
  // 1e-14 of dev_resid_at, including those far below 1 (a 0/1 response with mu near it, a
  // count near its mean), where the rounding of 1 - mu or 1 + ratio would otherwise show.
  const Family poisson = Family::poisson();
  const Family negbin = Family::negative_binomial();
  struct Case {
    Family fam;
    double theta;
    std::vector<double> etas, ys;
  };
  const std::vector<Case> cases = {
      {kLogit, 0.0, {-25.0, -18.0, -9.0, -0.8, 0.0, 0.8, 4.0, 9.0}, {0.0, 1.0, 0.25}},
      {kProbit, 0.0, {-6.5, -4.0, -1.0, 0.3, 2.5, 3.5}, {0.0, 1.0, 0.75}},
      {kCloglog, 0.0, {-25.0, -9.0, -1.0, 0.5, 2.0}, {0.0, 1.0, 0.5}},
      {poisson, 0.0, {-20.0, -3.0, 0.0, 1.0986, 3.7}, {0.0, 1.0, 3.0, 40.0}},
      {negbin, 2.0, {-20.0, -3.0, 0.0, 1.0986, 3.7}, {0.0, 1.0, 3.0, 40.0}},
  };
  on_each_form([&] {
    for (const Case& c : cases) {
      for (const double eta0 : c.etas) {
        for (const double y0 : c.ys) {
          SCOPED_TRACE(spec::debug(c.fam) + ", eta " + std::to_string(eta0) + ", y " +
                       std::to_string(y0));
          std::vector<double> eta(3, eta0), y(3, y0), mu(3), w(3), z(3);
          const FamilyPassResult r = family_pass(c.fam, eta, y, {}, c.theta, 0.0, true, mu, w, z);
          const double unit = family::dev_resid_at(c.fam, c.theta, y0, eta[0], mu[0]);
          const double want = (unit + unit) + unit;
          EXPECT_NEAR(r.deviance, want, 1e-14 * want);
        }
      }
    }
  });
}

TEST(FamilyPassEdges, CloglogMeansKeepTheirDigitsBelowTheSeriesEdge) {
  // The complementary log-log mean -expm1(-e^eta) to 1e-15 wherever it is above its lower hold
  // of 1e-12 (1 - e^-g rounds to 4.7e-16 of it just above the edge), on both sides of the series edge e^eta = 0.125 and of the hold (eta -27.63),
  // and a success row's unit deviance -2 ln mu to 1e-14 from there down to the clamp. The mean
  // 1 - e^-g once kept only the digits of g above the rounding of 1: five at eta = -25.
  const std::vector<double> etas = {-700.0, -60.0, -36.0, -27.7, -27.631, -27.6, -25.0, -24.5,
                                    -20.0, -12.0, -5.0, -2.0795, -2.0794, -1.0, 0.0, 1.0};
  on_each_form([&] {
    for (const double eta0 : etas) {
      for (const double y0 : {1.0, 0.0}) {
        SCOPED_TRACE("eta " + std::to_string(eta0) + ", y " + std::to_string(y0));
        std::vector<double> eta(3, eta0), y(3, y0), mu(3), w(3), z(3);
        const FamilyPassResult r = family_pass(kCloglog, eta, y, {}, 0.0, 0.0, true, mu, w, z);
        const double exact = -std::expm1(-std::exp(eta0));
        const double want_mu = std::max(exact, 1e-12);
        for (const double m : mu) EXPECT_NEAR(m, want_mu, 1e-15 * want_mu);
        const double unit = y0 > 0.0 ? -2.0 * std::log(exact) : 2.0 * std::exp(eta0);
        EXPECT_NEAR(r.deviance, 3.0 * unit, 1e-14 * 3.0 * unit + 1e-300);
      }
    }
  });
}

TEST(FamilyPassEdges, NoRows) {
  on_each_form([] {
    for (const PassPair& pair : pass_pairs()) {
      SCOPED_TRACE(pair.name);
      const FamilyPassResult r =
          family_pass(pair.fam, {}, {}, {}, pair.theta, 1.5, true, {}, {}, {});
      EXPECT_FALSE(r.flag);
      EXPECT_EQ(r.deviance, 0.0);
    }
    const FamilyPassResult fast = family_pass(kLogit, {}, {}, {}, 0.0, 1.5, false, {}, {}, {});
    EXPECT_FALSE(fast.flag);
    EXPECT_EQ(fast.deviance, 2.0 * (0.0 - 1.5));
  });
}

TEST(FamilyPassEdges, ClampsAndTheFlag) {
  struct Case {
    const char* what;
    Family fam;
    double eta, y;
    bool flag;
    double eta_out;
  };
  const Family poisson = Family::poisson();
  const Family gamma_inverse = Family::gamma(spec::GammaLink::Inverse);
  const Family ig_inverse_squared =
      Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared);
  const Family nb = Family::negative_binomial();
  const Case cases[] = {
      {"poisson above", poisson, 800.0, 3.0, true, 700.0},
      {"poisson below, y = 0", poisson, -800.0, 0.0, false, -700.0},
      {"poisson below, y = 1", poisson, -800.0, 1.0, false, -700.0},
      {"poisson at the bound", poisson, 700.0, 3.0, false, 700.0},
      {"negative binomial above", nb, 700.5, 0.0, true, 700.0},
      {"gamma inverse at -1", gamma_inverse, -1.0, 1.0, true, 1e-75},
      {"gamma inverse above", gamma_inverse, 1e80, 1.0, true, 1e75},
      {"inverse-squared at 0", ig_inverse_squared, 0.0, 1.0, true, 1e-75},
      {"cloglog above, y = 1", kCloglog, 800.0, 1.0, false, 700.0},
      {"cloglog above, y = 0.5", kCloglog, 800.0, 0.5, true, 700.0},
      {"cloglog below, y = 0", kCloglog, -800.0, 0.0, false, -700.0},
      // A success below the clamp keeps the model, as a count does: ln mu is eta there.
      {"cloglog below, y = 1", kCloglog, -800.0, 1.0, false, -700.0},
      {"logit never", kLogit, 800.0, 0.0, false, 800.0},
      {"probit never", kProbit, -800.0, 1.0, false, -800.0},
  };
  on_each_form([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const OneRow r = one_row(c.fam, 1.5, c.eta, c.y);
      EXPECT_EQ(r.result.flag, c.flag);
      EXPECT_EQ(r.eta_out, c.eta_out);
    }
    EXPECT_EQ(one_row(poisson, 0.0, 800.0, 3.0).mu, 1.0142320547350045e+304);
    // The count below the clamp: its deviance at the unclamped eta, 2 (y ln y - y - y eta),
    // with y = 2 and eta = -800 (prior weight 1) and with a prior weight of 0.5.
    const double want = 2.0 * (2.0 * std::log(2.0) - 2.0 + 1600.0);
    EXPECT_NEAR(one_row(poisson, 0.0, -800.0, 2.0).result.deviance, want, 1e-12 * want);
    std::array<double, 1> e{-800.0}, yy{2.0}, pw{0.5}, mu{}, w{}, z{};
    const FamilyPassResult half = family_pass(poisson, e, yy, pw, 0.0, 0.0, true, mu, w, z);
    EXPECT_FALSE(half.flag);
    EXPECT_NEAR(half.deviance, 0.5 * want, 1e-12 * want);
    EXPECT_EQ(one_row(gamma_inverse, 0.0, -1.0, 1.0).mu, 1.0 / 1e-75);
    // A success at eta = -800: its deviance -2 ln mu = 1600, the clamped row's 1400 and the
    // 2 y (-700 - eta) = 200 beyond it.
    EXPECT_NEAR(one_row(kCloglog, 0.0, -800.0, 1.0).result.deviance, 1600.0, 1e-9);
  });
}

TEST(FamilyPassEdges, TailRowsTakeTheirWeightAndResponseFromTailRow) {
  struct Case {
    const char* what;
    Family fam;
    double theta, eta, y;
    bool tail;
  };
  const Family nb = Family::negative_binomial();
  const Case cases[] = {
      {"probit -10", kProbit, 0.0, -10.0, 1.0, true},
      {"logit 40", kLogit, 0.0, 40.0, 0.0, true},
      {"negative binomial 230", nb, 0.7, 230.0, 4.0, false},
      {"negative binomial 230.0000001", nb, 0.7, 230.0000001, 4.0, true},
      {"negative binomial -230.0000001", nb, 0.7, -230.0000001, 4.0, true},
      // The inverse Gaussian log weight 1/mu near 1e-301 (y near 1e300) is a true weight of the
      // fit, floored only at the smallest normal double.
      {"inverse Gaussian log 692", kIgLog, 0.0, 692.0, 3e300, true},
      {"inverse Gaussian log 231", kIgLog, 0.0, 231.0, 2e100, true},
      {"inverse Gaussian log -692", kIgLog, 0.0, -692.0, 3e-300, true},
  };
  on_each_form([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const OneRow r = one_row(c.fam, c.theta, c.eta, c.y);
      EXPECT_EQ(family::in_tail(c.fam, r.eta_out, r.mu), c.tail);
      if (c.tail) {
        const std::array<double, 5> t = family::tail_row(c.fam, c.theta, c.y, r.eta_out, r.mu);
        const double w_floor = family::tail_weight_floor(c.fam);
        EXPECT_EQ(r.w, std::max(t[1], w_floor));
        EXPECT_EQ(r.z, t[0] / std::max(t[1], w_floor) + r.eta_out);
      } else {
        // The row table: W = mu^2/(mu + mu^2/theta), z = eta + (y - mu)/mu.
        const double mu = exp_kernel(c.eta);
        EXPECT_EQ(r.mu, mu);
        EXPECT_EQ(r.w, (mu * mu) / (mu + (mu * mu) / c.theta));
        EXPECT_EQ(r.z, c.eta + (c.y - mu) / mu);
      }
    }
    EXPECT_LT(one_row(kIgLog, 0.0, 692.0, 3e300).w, 1e-300);
    // The probit mean at -10 is held at 1e-12; logit 40 rounds to 1.
    EXPECT_EQ(one_row(kProbit, 0.0, -10.0, 1.0).mu, 1e-12);
    EXPECT_EQ(one_row(kLogit, 0.0, 40.0, 0.0).mu, 1.0);
  });
}

// Cloglog tail rows take their weight, working response and deviance from one e^eta and one
// expm1: the bits of tail_row and dev_resid_at, the deviance summed in the pass's order (row by
// row within a block of 64, then the block's successes below the clamp). The etas are drawn:
// on a regular grid a change of that order can leave the sum as it was.
TEST(FamilyPassEdges, CloglogTailRowsKeepTheRowFormulasBits) {
  std::vector<double> eta0 = {-800.0, -700.0, -60.0, -46.0517018598809, -46.05170185988092,
                              -30.0, -27.7, 2.3, 3.0, 3.5, 5.0};
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> low(-60.0, -28.0);
  std::uniform_real_distribution<double> high(2.25, 3.5);
  for (std::size_t k = 0; eta0.size() < 300; ++k) eta0.push_back(k % 2 == 0 ? low(gen) : high(gen));
  const std::size_t n = eta0.size();
  std::vector<double> y(n), pw(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = i % 3 == 0 ? 0.3 : static_cast<double>(i % 2);
    pw[i] = 0.5 + static_cast<double>(i % 4);
  }
  const double floor = family::tail_weight_floor(kCloglog);
  on_each_form([&] {
    std::vector<double> eta = eta0, mu(n), w(n), z(n);
    const FamilyPassResult r = family_pass(kCloglog, eta, y, pw, 0.0, 0.0, true, mu, w, z);
    double want = 0.0;
    for (std::size_t b = 0; b < n; b += 64) {
      double below = 0.0;
      for (std::size_t i = b; i < std::min(n, b + 64); ++i) {
        SCOPED_TRACE("eta " + hex(eta0[i]));
        ASSERT_TRUE(family::in_tail(kCloglog, eta[i], mu[i]));
        const std::array<double, 5> t = family::tail_row(kCloglog, 0.0, y[i], eta[i], mu[i]);
        EXPECT_EQ(bits(w[i]), bits(std::max(pw[i] * t[1], floor)));
        EXPECT_EQ(bits(z[i]), bits(t[0] / std::max(t[1], floor) + eta[i]));
        want += pw[i] * family::dev_resid_at(kCloglog, 0.0, y[i], eta[i], mu[i]);
        if (eta0[i] < -700.0 && y[i] > 0.0) below += pw[i] * (2.0 * y[i] * (-700.0 - eta0[i]));
      }
      if (below != 0.0) want += below;
    }
    EXPECT_EQ(bits(r.deviance), bits(want));
  });
}

TEST(FamilyPassEdges, FastPathWeightFloor) {
  on_each_form([] {
    // e^-700 / (1 + e^-700)^2 is about 9.9e-305: raised to the floor.
    const OneRow low = one_row(kLogit, 0.0, -745.0, 0.0, false);
    EXPECT_EQ(low.w, 1e-300);
    EXPECT_EQ(low.mu, exp_kernel(-700.0) * (1.0 / (1.0 + exp_kernel(-700.0))));
    const OneRow high = one_row(kLogit, 0.0, 800.0, 1.0, false);
    EXPECT_EQ(high.mu, 1.0);
    EXPECT_EQ(high.w, 1e-300);
    EXPECT_EQ(high.eta_out, 800.0);
    // Far right the weight is e^-eta to full precision, not 1 - mu rounded to nothing.
    const OneRow right = one_row(kLogit, 0.0, 40.0, 1.0, false);
    EXPECT_NEAR(right.w, 4.248354255291589e-18, 1e-15 * 4.248354255291589e-18);
  });
}

TEST(FamilyPassEdges, NaNLinearPredictorsPassTheClampsAndRaiseNoFlag) {
  const std::vector<Family> families = {Family::poisson(), Family::gamma(spec::GammaLink::Inverse),
                                        Family::negative_binomial(), kCloglog, kProbit, kLogit};
  on_each_form([&] {
    for (const Family fam : families) {
      SCOPED_TRACE(spec::debug(fam));
      // NaN in both lanes of a pair and as the odd last row.
      std::vector<double> eta{0.5, kNaN, kNaN}, y{1.0, 1.0, 1.0}, mu(3), w(3), z(3);
      const FamilyPassResult r = family_pass(fam, eta, y, {}, 1.0, 0.0, true, mu, w, z);
      EXPECT_FALSE(r.flag);
      EXPECT_TRUE(std::isnan(r.deviance));
      for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(std::isnan(eta[i]));
        EXPECT_TRUE(std::isnan(mu[i]));
        EXPECT_EQ(w[i], 1e-300);
        EXPECT_TRUE(std::isnan(z[i]));
      }
    }
  });
}

TEST(FamilyPassEdges, ShortArraysAreFaults) {
  std::vector<double> eta(5, 0.1), y(5, 1.0), pw(5, 1.0), mu(5), w(5), z(5), short4(4);
  const Family poisson = Family::poisson();
  EXPECT_THROW(family_pass(poisson, eta, short4, {}, 0.0, 0.0, true, mu, w, z), Fault);
  EXPECT_THROW(family_pass(poisson, eta, y, short4, 0.0, 0.0, true, mu, w, z), Fault);
  EXPECT_THROW(family_pass(poisson, eta, y, pw, 0.0, 0.0, true, short4, w, z), Fault);
  EXPECT_THROW(family_pass(poisson, eta, y, pw, 0.0, 0.0, true, mu, short4, z), Fault);
  EXPECT_THROW(family_pass(poisson, eta, y, pw, 0.0, 0.0, true, mu, w, short4), Fault);
  EXPECT_THROW(family_pass(Family::gaussian(), eta, short4, {}, 0.0, 0.0, true, mu, w, {}), Fault);
  EXPECT_THROW(family_pass(kLogit, eta, y, {}, 0.0, 0.0, false, mu, short4, {}), Fault);
  // The fast path reads y only for the working response; an empty z needs no y.
  EXPECT_NO_THROW(family_pass(kLogit, eta, {}, {}, 0.0, 0.0, false, mu, w, {}));
  EXPECT_THROW(family_pass(kLogit, eta, {}, {}, 0.0, 0.0, false, mu, w, z), Fault);
  EXPECT_NO_THROW(family_pass(poisson, eta, y, {}, 0.0, 0.0, true, mu, w, {}));
}

TEST(FamilyPassEdges, AllocatesNothing) {
  for (const PassPair& pair : pass_pairs()) {
    SCOPED_TRACE(pair.name);
    const PassRows rows = pass_rows(pair, 1000, 3);
    std::vector<double> eta = rows.eta, mu(1000), w(1000), z(1000);
    on_each_form([&] {
      const std::uint64_t before = testing::allocation_count();
      family_pass(pair.fam, eta, rows.y, rows.pw, pair.theta, 0.0, true, mu, w, z);
      family_pass(pair.fam, eta, rows.y, {}, pair.theta, 0.0, false, mu, w, z);
      EXPECT_EQ(testing::allocation_count(), before);
    });
  }
}

}  // namespace
}  // namespace veltra::simd_transcendental
