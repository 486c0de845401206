// ProbitRows: the window of normal densities and the per-row probit quantities built on it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "family/family_cases.h"
#include "fault.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::family_test {
namespace {

const Family kProbit = Family::binomial(spec::BinomialLink::Probit);

// A pass of n rows: ordinary rows with a few tail rows (|eta| beyond about 3.72 or 7.03) mixed
// in, the means from the link.
struct Pass {
  std::vector<double> eta, mu, y, W;
};

Pass make_pass(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 2.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Pass p;
  for (std::size_t i = 0; i < n; ++i) {
    const double eta = i % 17 == 5 ? -12.0 + 0.1 * static_cast<double>(i % 7) : normal(rng);
    p.eta.push_back(eta);
    p.mu.push_back(family::link_inv(kProbit, eta));
    p.y.push_back(i % 3 == 0 ? std::round(unit(rng)) : unit(rng));
    p.W.push_back(fisher_at(kProbit, 0.0, p.y.back(), eta).w);
  }
  return p;
}

bool tail(double mu) { return mu <= 1e-12 || mu >= 0.9999; }

TEST(ProbitRows, WindowRefills) {
  const Pass p = make_pass(200, 1);
  family::ProbitRows rows(p.eta, p.mu);
  EXPECT_EQ(rows.length(), 0u);

  // The first ordinary lookup fills from its row.
  ASSERT_FALSE(tail(p.mu[7]));
  rows.score(7, p.y[7], 1.0);
  EXPECT_EQ(rows.start(), 7u);
  EXPECT_EQ(rows.length(), 64u);
  // Rows inside the window read it.
  rows.observed_weight(40, p.y[40], 1.0, p.W[40]);
  rows.observed_weight_eta_deriv(70, p.y[70], 1.0);
  EXPECT_EQ(rows.start(), 7u);
  // The first row past it refills there.
  ASSERT_FALSE(tail(p.mu[71]));
  rows.score(71, p.y[71], 1.0);
  EXPECT_EQ(rows.start(), 71u);
  // A row before start refills from that row (the unsigned difference wraps).
  ASSERT_FALSE(tail(p.mu[70]));
  rows.score(70, p.y[70], 1.0);
  EXPECT_EQ(rows.start(), 70u);
  EXPECT_EQ(rows.length(), 64u);
  // The last rows: a refill at n - 10 holds 10.
  ASSERT_FALSE(tail(p.mu[190]));
  rows.score(190, p.y[190], 1.0);
  EXPECT_EQ(rows.start(), 190u);
  EXPECT_EQ(rows.length(), 10u);
  for (std::size_t i = 190; i < 200; ++i) rows.score(i, p.y[i], 1.0);
  EXPECT_EQ(rows.start(), 190u);
}

TEST(ProbitRows, TailRowsNeverTouchTheWindow) {
  const std::vector<double> eta = {-9.0, 8.0, 0.3, 4.0};
  std::vector<double> mu;
  for (const double e : eta) mu.push_back(family::link_inv(kProbit, e));
  // Means exactly at the tail bounds count as tail rows too.
  mu[2] = 0.9999;
  mu[3] = 1e-12;
  family::ProbitRows rows(eta, mu);
  for (std::size_t i = 0; i < eta.size(); ++i) {
    rows.score(i, 1.0, 2.0);
    rows.observed_weight(i, 0.3, 2.0, 5.0);
    rows.observed_weight_eta_deriv(i, 0.3, 2.0);
  }
  EXPECT_EQ(rows.length(), 0u);
  // score with y = 1 on a tail row is w lambda(eta); the observed weight ignores W.
  EXPECT_EQ(rows.score(2, 1.0, 2.0), 2.0 * family::probit_side(0.3)[1]);
  EXPECT_EQ(rows.observed_weight(2, 0.3, 2.0, 5.0), rows.observed_weight(2, 0.3, 2.0, -7.0));
}

TEST(ProbitRows, AgreesWithTheRowFormulas) {
  const Pass p = make_pass(300, 2);
  family::ProbitRows rows(p.eta, p.mu);
  for (std::size_t i = 0; i < p.eta.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + " eta " + std::to_string(p.eta[i]));
    const double w = 1.0 + 0.01 * static_cast<double>(i % 5);
    // The window's density comes from the own exponential kernel (within 1 ulp of exp).
    const double score = family::row_score(kProbit, 0.0, p.y[i], w, p.eta[i], p.mu[i]);
    EXPECT_TRUE(near_rel(rows.score(i, p.y[i], w), score, 1e-13, 1e-2 * p.W[i]));
    const double obs =
        family::observed_weight(kProbit, 0.0, p.y[i], w, p.eta[i], p.mu[i], w * p.W[i]);
    EXPECT_TRUE(near_rel(rows.observed_weight(i, p.y[i], w, w * p.W[i]), obs, 1e-12));
    const double dobs =
        family::observed_weight_eta_deriv(kProbit, 0.0, p.y[i], w, p.eta[i], p.mu[i]);
    EXPECT_TRUE(near_rel(rows.observed_weight_eta_deriv(i, p.y[i], w), dobs, 1e-12, 1e-2 * obs));
  }
}

TEST(ProbitRows, OrdinaryRowEdges) {
  const std::vector<double> eta = {0.4, 40.0};
  // The second row's mean is not its link's: it exposes the density floor of the window.
  const std::vector<double> mu = {family::link_inv(kProbit, 0.4), 0.5};
  family::ProbitRows rows(eta, mu);
  EXPECT_EQ(rows.score(0, mu[0], 3.0), 0.0);
  EXPECT_EQ(rows.observed_weight(0, mu[0], 3.0, 0.625), 0.625);
  // Past |eta| = sqrt(1400) the exponent stops at -700: phi is e^-700/sqrt(2 pi), never 0.
  const double floor_phi = std::exp(-700.0) * 0.3989422804014327;
  EXPECT_TRUE(near_rel(rows.score(1, 1.0, 1.0), 0.5 * floor_phi / 0.25, 1e-15));
  EXPECT_GT(rows.score(1, 1.0, 1.0), 3.9e-305);
}

TEST(ProbitRows, EveryFormAgreesBitForBit) {
  const Pass p = make_pass(517, 3);
  // route 0: the machine's path, 1: the forced 2-lane form, 2: the forced row form, 3: the
  // forced 4-lane form.
  auto run = [&](int route) {
    simd_transcendental::force_two_lane_form(route == 1);
    simd_transcendental::force_row_form(route == 2);
    simd_transcendental::force_four_lane_form(route == 3);
    family::ProbitRows rows(p.eta, p.mu);
    std::vector<double> out;
    for (std::size_t i = 0; i < p.eta.size(); ++i) {
      out.push_back(rows.score(i, p.y[i], 1.5));
      out.push_back(rows.observed_weight(i, p.y[i], 1.5, p.W[i]));
      out.push_back(rows.observed_weight_eta_deriv(i, p.y[i], 1.5));
    }
    simd_transcendental::force_two_lane_form(false);
    simd_transcendental::force_row_form(false);
    simd_transcendental::force_four_lane_form(false);
    return out;
  };
  SCOPED_TRACE(simd_transcendental::path_description());
  const std::vector<double> machine = run(0), two_lane = run(1), row = run(2), four_lane = run(3);
  ASSERT_EQ(machine.size(), row.size());
  ASSERT_EQ(four_lane.size(), row.size());
  ASSERT_EQ(two_lane.size(), row.size());
  for (std::size_t k = 0; k < row.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(machine[k]), std::bit_cast<std::uint64_t>(row[k]))
        << "entry " << k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(two_lane[k]), std::bit_cast<std::uint64_t>(row[k]))
        << "entry " << k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(four_lane[k]), std::bit_cast<std::uint64_t>(row[k]))
        << "entry " << k;
  }
}

TEST(ProbitRows, RowsBeyondThePassFault) {
  const std::vector<double> eta = {0.1, 0.2, 0.3};
  const std::vector<double> mu = {0.5, 0.6};  // shorter than eta
  family::ProbitRows rows(eta, mu);
  EXPECT_THROW(rows.score(2, 1.0, 1.0), Fault);
  EXPECT_THROW(rows.observed_weight(3, 1.0, 1.0, 1.0), Fault);
  EXPECT_THROW(rows.observed_weight_eta_deriv(7, 1.0, 1.0), Fault);
  EXPECT_THROW(rows.fill(4), Fault);
  rows.fill(3);  // the end itself: an empty window
  EXPECT_EQ(rows.length(), 0u);
}

}  // namespace
}  // namespace veltra::family_test
