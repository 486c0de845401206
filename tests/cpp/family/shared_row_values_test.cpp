// The per-row values a pass computes once and its kernels share: the probit's densities and the
// cloglog's e^eta, mu' and tail sides. Every lookup on them gives the bits of the computation it replaces
// (the probit's window, the cloglog's row formulas), at ordinary means, in both tails, at their
// edges, past the clamps and at NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "family/family.h"
#include "fault.h"
#include "simd_transcendental/family_pass.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::family_test {
namespace {

using spec::Family;

const Family kProbit = Family::binomial(spec::BinomialLink::Probit);
const Family kCloglog = Family::binomial(spec::BinomialLink::Cloglog);

bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// A pass: eta across the line (zeros, tiny values, both tail edges of each link, the clamps and
// beyond, NaN, then draws), each row's mean from the link except for a few rows whose mean sits
// exactly at a tail bound or is not the link's (an ordinary mean beside an eta past a clamp).
struct Pass {
  std::vector<double> eta, mu;
};

Pass make_pass(Family fam) {
  Pass p;
  p.eta = {0.0, -0.0, 1e-300, 0.3, -0.3, 2.2203, 2.2204, 2.5, -7.0, 3.7190, 3.7191, -7.034,
           -7.035, -27.6310, -27.6311, 40.0, -40.0, -700.0, -701.0, 700.0, 800.0,
           std::nan("")};
  std::mt19937 gen(29);
  std::normal_distribution<double> nd(0.0, 4.0);
  for (int k = 0; k < 400; ++k) p.eta.push_back(nd(gen));
  for (const double e : p.eta) p.mu.push_back(family::link_inv(fam, e));
  const std::vector<std::pair<double, double>> odd = {
      {0.4, 1e-12}, {0.4, 0.9999}, {-0.2, 0.99989}, {800.0, 0.5}, {-800.0, 0.25}, {1.0, std::nan("")}};
  for (const auto& [e, m] : odd) {
    p.eta.push_back(e);
    p.mu.push_back(m);
  }
  return p;
}

TEST(SharedRowValues, ProbitDensitiesGiveTheWindowsBits) {
  const Pass p = make_pass(kProbit);
  const std::size_t n = p.eta.size();
  for (const bool row_form : {false, true}) {
    simd_transcendental::force_row_form(row_form);
    std::vector<double> phi(n + 3, -1.0);
    family::ProbitRows::densities(p.eta, phi);
    EXPECT_EQ(phi[n], -1.0);  // nothing written past the rows
    family::ProbitRows windowed(p.eta, p.mu);
    family::ProbitRows shared(p.eta, p.mu, phi);
    for (std::size_t i = 0; i < n; ++i) {
      for (const double y : {0.0, 0.3, 1.0}) {
        for (const double w : {1.0, 0.37, 3.0, 0.0}) {
          SCOPED_TRACE(::testing::Message() << "row form " << row_form << " eta " << p.eta[i]
                                            << " mu " << p.mu[i] << " y " << y << " w " << w);
          EXPECT_TRUE(same(shared.score(i, y, w), windowed.score(i, y, w)));
          EXPECT_TRUE(same(shared.observed_weight(i, y, w, 0.7), windowed.observed_weight(i, y, w, 0.7)));
          EXPECT_TRUE(same(shared.observed_weight_eta_deriv(i, y, w),
                           windowed.observed_weight_eta_deriv(i, y, w)));
        }
      }
    }
    simd_transcendental::force_row_form(false);
  }
}

// The family pass hands the probit's densities over as it computes them for the weights: the
// same bits as ProbitRows' own, on every path; asked of another pair or too short, it faults.
TEST(SharedRowValues, TheProbitPassGivesTheDensitiesBits) {
  Pass p = make_pass(kProbit);
  const std::size_t n = p.eta.size();
  std::vector<double> y(n), pw(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(i % 2);
    pw[i] = 1.0 + static_cast<double>(i % 3);
  }
  // The machine's path, the forced 2-lane form, the forced row form and the forced 4-lane form.
  for (const int route : {0, 1, 2, 3}) {
    SCOPED_TRACE(route);
    simd_transcendental::force_two_lane_form(route == 1);
    simd_transcendental::force_row_form(route == 2);
    simd_transcendental::force_four_lane_form(route == 3);
    std::vector<double> eta = p.eta, mu(n), w(n), from_pass(n), own(n);
    simd_transcendental::family_pass(kProbit, eta, y, pw, 0.0, 0.0, true, mu, w, {}, from_pass);
    family::ProbitRows::densities(p.eta, own);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same(from_pass[i], own[i])) << "eta " << p.eta[i];
    simd_transcendental::force_two_lane_form(false);
    simd_transcendental::force_row_form(false);
    simd_transcendental::force_four_lane_form(false);
  }
  std::vector<double> eta = p.eta, mu(n), w(n), out(n), short_out(n - 1);
  EXPECT_THROW(simd_transcendental::family_pass(kCloglog, eta, y, pw, 0.0, 0.0, true, mu, w, {}, out), Fault);
  EXPECT_THROW(simd_transcendental::family_pass(kProbit, eta, y, pw, 0.0, 0.0, true, mu, w, {}, short_out),
               Fault);
}

TEST(SharedRowValues, CloglogValuesGiveTheRowFormulasBits) {
  const Pass p = make_pass(kCloglog);
  const std::size_t n = p.eta.size(), k = family::CloglogRows::kSlots;
  std::vector<double> v(n * k + 1, -1.0);
  family::CloglogRows::values(p.eta, p.mu, v);
  EXPECT_EQ(v[n * k], -1.0);  // nothing written past the rows
  const family::CloglogRows rows(p.eta, p.mu, v);
  std::size_t tails = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double eta = p.eta[i], mu = p.mu[i];
    tails += family::in_tail(kCloglog, eta, mu) ? 1 : 0;
    EXPECT_TRUE(same(v[i * k + family::CloglogRows::kMuEta], family::mu_eta(kCloglog, eta))) << "eta " << eta;
    for (const double y : {0.0, 0.3, 1.0}) {
      for (const double w : {1.0, 0.37, 3.0, 0.0}) {
        SCOPED_TRACE(::testing::Message() << "eta " << eta << " mu " << mu << " y " << y << " w " << w);
        EXPECT_TRUE(same(rows.score(i, y, w), family::row_score(kCloglog, 0.0, y, w, eta, mu)));
        EXPECT_TRUE(same(rows.observed_weight(i, y, w, 0.7),
                         family::observed_weight(kCloglog, 0.0, y, w, eta, mu, 0.7)));
        EXPECT_TRUE(same(rows.observed_weight_eta_deriv(i, y, w),
                         family::observed_weight_eta_deriv(kCloglog, 0.0, y, w, eta, mu)));
      }
    }
  }
  // Both kinds of row are in the table: tails on both sides (the series and the quotients).
  EXPECT_GT(tails, 20u);
  EXPECT_LT(tails, n - 100);
}

bool same(const dual::HyperDual<4>& a, const dual::HyperDual<4>& b) {
  if (!same(a.val, b.val)) return false;
  for (std::size_t k = 0; k < a.grad.size(); ++k)
    if (!same(a.grad[k], b.grad[k])) return false;
  for (std::size_t k = 0; k < a.hess.size(); ++k)
    if (!same(a.hess[k], b.hess[k])) return false;
  return true;
}

// A cloglog row's e^eta and e^-u - 1 computed once for its mean and its tail forms (a quadrature
// node's rows; the family pass's tail rows) give the bits of tail_row, link_inv and dev_resid_at
// called apart, in doubles and in the hyper-duals of the quadrature's derivatives: both tails,
// their edges, the series' edge of the tail form (e^eta = 1e-20), both sides of the eta where the
// mean is held at its upper bound, the clamps, beyond them and NaN.
template <class T>
void expect_cloglog_shared_bits() {
  std::vector<double> etas = make_pass(kCloglog).eta;
  for (const double e : {-46.051701859880914, -46.0517018598809, -46.05170185988092, -30.0,
                         3.3189419047683777, 3.318941904768378, 705.0, -705.0})
    etas.push_back(e);
  for (const double v : etas) {
    const T eta = scalar::variable<T>(v, 1);
    const T mu = family::link_inv(kCloglog, eta);
    for (const double y : {0.0, 0.3, 1.0}) {
      SCOPED_TRACE(::testing::Message() << "eta " << v << " y " << y);
      EXPECT_TRUE(same(family::cloglog_dev_resid_at(y, eta),
                       family::dev_resid_at(kCloglog, 0.0, y, eta, mu)));
      if (!family::in_tail(kCloglog, eta, mu)) continue;
      const family::CloglogTail<T> tail = family::cloglog_tail(y, eta);
      const std::array<T, 5> row = family::tail_row(kCloglog, 0.0, y, eta, mu);
      for (std::size_t k = 0; k < row.size(); ++k) EXPECT_TRUE(same(tail.row[k], row[k])) << k;
      EXPECT_TRUE(same(tail.deviance, family::dev_resid_at(kCloglog, 0.0, y, eta, mu)));
    }
  }
}

TEST(SharedRowValues, CloglogMeanAndTailShareTheirExponentials) {
  expect_cloglog_shared_bits<double>();
  expect_cloglog_shared_bits<dual::HyperDual<4>>();
}

TEST(SharedRowValues, ShortBuffersFault) {
  const std::vector<double> eta = {0.1, 0.2, 0.3}, mu = {0.5, 0.6, 0.7};
  std::vector<double> two(2), short_values(3 * family::CloglogRows::kSlots - 1),
      values(3 * family::CloglogRows::kSlots);
  EXPECT_THROW(family::ProbitRows::densities(eta, two), Fault);
  EXPECT_THROW(family::ProbitRows(eta, mu, two), Fault);
  EXPECT_THROW(family::CloglogRows::values(eta, mu, short_values), Fault);
  EXPECT_THROW(family::CloglogRows::values(eta, two, values), Fault);
  family::CloglogRows::values(eta, mu, values);
  const family::CloglogRows rows(eta, mu, short_values);
  EXPECT_THROW(rows.score(2, 1.0, 1.0), Fault);
  EXPECT_THROW(rows.observed_weight(3, 1.0, 1.0, 1.0), Fault);
  EXPECT_NO_THROW(rows.observed_weight_eta_deriv(1, 1.0, 1.0));
}

}  // namespace
}  // namespace veltra::family_test
