// The blocked inner solve of a probit or cloglog model shares the pass's values (the probit's
// densities from the family pass, the cloglog's exponentials and tail sides) between its
// observed weights and scores when the scratch has room for them. With or without that room the
// Laplace and quadrature deviances, the modes and the factors keep their bits, on every vector
// route, at ordinary variances and at ones that put most rows in the link's tails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "glmm/agq/agq.h"
#include "glmm/glmm_designs.h"
#include "glmm/pirls/profile_rows.h"
#include "glmm/workspace/scratch.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::glmm {
namespace {

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(BlockedSharedValues, DeviancesModesAndFactorsKeepTheirBits) {
  // Twelve groups of five rows; groups 0-2 all 1, 3-4 all 0, one row of group 5 at offset +30.
  const std::size_t groups = 12, n = 60;
  std::mt19937 gen(11);
  std::normal_distribution<double> nd(0.0, 1.0);
  testing::GlmmDesign d;
  d.n = n;
  d.p = 2;
  d.groups = groups;
  d.has_offset = d.weighted = true;
  d.x.resize(static_cast<Eigen::Index>(n), 2);
  d.offset.assign(n, 0.0);
  d.w.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t level = i / 5;
    d.g.push_back(static_cast<std::uint32_t>(level));
    d.x(static_cast<Eigen::Index>(i), 0) = 1.0;
    d.x(static_cast<Eigen::Index>(i), 1) = nd(gen);
    d.y.push_back(level < 3 ? 1.0 : level < 5 ? 0.0 : static_cast<double>(nd(gen) > 0.0));
    if (i % 7 == 0) d.w[i] = 2.0;
  }
  d.offset[27] = 30.0;
  const lmm::LmmGroupings groupings = testing::groupings_for(d);
  const agq::ClusterRowIndex index = agq::ClusterRowIndex::build(d.g, groups);
  // The family's own tolerance, as in a fit.
  deviance::BlockedInputs in = testing::blocked_inputs(d, groupings, 0.0);
  in.tolerance_given = false;

  for (const spec::Family fam : {spec::Family::binomial(spec::BinomialLink::Probit),
                                 spec::Family::binomial(spec::BinomialLink::Cloglog)}) {
    in.family = fam;
    for (const int route : {0, 1, 2, 3}) {
      simd_transcendental::force_two_lane_form(route == 1);
      simd_transcendental::force_row_form(route == 2);
      simd_transcendental::force_four_lane_form(route == 3);
      for (const std::uint8_t nagq : {1, 5}) {
        for (const double sd : {0.4, 3.0, 40.0}) {
          SCOPED_TRACE("link " + std::to_string(int(fam.link)) + ", route " +
                       std::to_string(route) + ", nodes " + std::to_string(nagq) + ", sd " +
                       std::to_string(sd));
          const std::vector<double> theta{sd};
          const auto run = [&](bool room) {
            auto s = workspace::PirlsScratch<double>::for_shape(n, groups, 1, groups, nagq);
            s.pass_values.assign(room ? pirls::pass_values_size(fam, n) : 0, 0.0);
            std::vector<double> beta{0.3, -0.5};
            std::vector<std::vector<double>> out;
            // A solve from zero modes, then one warm from those, as the outer search makes them.
            for (int k = 0; k < 2; ++k) {
              out.push_back({agq::agq_deviance<double>(in, theta, beta, s, nullptr, nagq, &index,
                                                       false)});
              out.push_back(s.u);
              out.push_back(std::vector<double>(s.blocks.begin(), s.blocks.begin() + groups));
            }
            return out;
          };
          const auto with = run(true), without = run(false);
          ASSERT_EQ(with.size(), without.size());
          EXPECT_TRUE(std::isfinite(with[0][0]));
          for (std::size_t k = 0; k < with.size(); ++k) EXPECT_TRUE(same(with[k], without[k])) << k;
        }
      }
    }
    simd_transcendental::force_two_lane_form(false);
    simd_transcendental::force_row_form(false);
    simd_transcendental::force_four_lane_form(false);
  }
}

}  // namespace
}  // namespace veltra::glmm
