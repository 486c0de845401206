// Inputs of the family pass tests: the ten family/link pairs and seeded rows for each, with the
// linear predictors at the clamp edges and tail thresholds of the pair cycled in among ordinary
// draws, and responses on the family's support (fractional binomial proportions included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "spec/model.h"

namespace veltra::testing {

struct PassPair {
  const char* name;
  spec::Family fam;
  double theta;  // read by the negative binomial only
};

inline const std::vector<PassPair>& pass_pairs() {
  using spec::Family;
  static const std::vector<PassPair> all = {
      {"gaussian", Family::gaussian(), 0.0},
      {"logit", Family::binomial(spec::BinomialLink::Logit), 0.0},
      {"probit", Family::binomial(spec::BinomialLink::Probit), 0.0},
      {"cloglog", Family::binomial(spec::BinomialLink::Cloglog), 0.0},
      {"poisson", Family::poisson(), 0.0},
      {"gamma_log", Family::gamma(spec::GammaLink::Log), 0.0},
      {"gamma_inverse", Family::gamma(spec::GammaLink::Inverse), 0.0},
      {"negative_binomial", Family::negative_binomial(), 2.5},
      {"inverse_gaussian_inverse_squared",
       Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared), 0.0},
      {"inverse_gaussian_log", Family::inverse_gaussian(spec::InverseGaussianLink::Log), 0.0},
  };
  return all;
}

struct PassRows {
  std::vector<double> eta, y, pw;
};

enum class Support { Real, Proportion, Count, Positive };

inline Support support_of(spec::Family fam) {
  switch (fam.tag) {
    case spec::FamilyTag::Gaussian:
      return Support::Real;
    case spec::FamilyTag::Binomial:
      return Support::Proportion;
    case spec::FamilyTag::Poisson:
    case spec::FamilyTag::NegativeBinomial:
      return Support::Count;
    default:
      return Support::Positive;
  }
}

// Gamma inverse and inverse Gaussian inverse-squared: eta held to [1e-75, 1e75].
inline bool reciprocal_link(spec::Family fam) {
  return (fam.tag == spec::FamilyTag::Gamma && fam.link == 1) ||
         (fam.tag == spec::FamilyTag::InverseGaussian && fam.link == 0);
}

// The linear predictors where the pair's clamps and tail thresholds sit, and beyond them.
inline std::vector<double> special_etas(spec::Family fam) {
  using spec::FamilyTag;
  if (fam.tag == FamilyTag::Gaussian) return {-1e3, -3.0, 0.0, 2.5, 1e3};
  if (fam.tag == FamilyTag::Binomial) {
    // Logit tails start near -27.6 and 9.2; probit near -7.03 and 3.72; cloglog near -27.6
    // and 2.22. The exponent clamps sit at +-700.
    return {-800.0, -700.5, -40.0, -27.7, -27.6, -10.0, -7.1, -7.0, -5.0, -0.0, 0.3,
            2.2,    2.3,    3.7,   3.8,   5.0,   9.2,   9.3,  10.0, 40.0, 700.5, 800.0};
  }
  if (reciprocal_link(fam)) {
    return {-1.0, -0.0, 0.0, 1e-80, 1e-75, 1e-60, 0.01, 1.0, 5.0, 1e70, 1e75, 1e80};
  }
  std::vector<double> etas = {-230.0000001, -230.0, -229.5, -100.0, 0.0, 100.0, 229.5,
                              230.0,        230.0000001, 300.0, 699.5, 700.0, 700.5, 800.0};
  // The inverse Gaussian deviance (y/mu - 1)^2 / y overflows once y/mu passes 1e154, so its
  // log link stops at -300; the other log links reach past the lower clamp.
  if (fam.tag == FamilyTag::InverseGaussian) {
    etas.push_back(-300.0);
  } else {
    for (double e : {-800.0, -700.5, -700.0, -699.5}) etas.push_back(e);
  }
  return etas;
}

// n rows: every third row takes the next special eta (when `specials`), the others are drawn
// around the ordinary range of the pair. Prior weights in [0, 3], every seventh 0.
inline PassRows pass_rows(const PassPair& pair, std::size_t n, std::uint64_t seed,
                          bool specials = true) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Support support = support_of(pair.fam);
  const std::vector<double> edge = special_etas(pair.fam);
  const bool reciprocal = reciprocal_link(pair.fam);
  PassRows r;
  std::size_t next_special = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double eta;
    if (specials && i % 3 == 1) {
      eta = edge[next_special++ % edge.size()];
    } else if (support == Support::Proportion) {
      eta = -12.0 + 24.0 * unit(rng);
    } else if (reciprocal) {
      eta = 0.05 + 3.0 * unit(rng);
    } else {
      eta = -6.0 + 12.0 * unit(rng);
    }
    double y = 0.0;
    switch (support) {
      case Support::Real:
        y = eta + 4.0 * (unit(rng) - 0.5);
        break;
      case Support::Proportion: {
        static constexpr double kProportions[] = {0.0, 1.0, 0.25, 0.7, 1.0, 0.0};
        y = kProportions[rng() % 6];
        break;
      }
      case Support::Count:
        y = static_cast<double>(rng() % 9);
        break;
      case Support::Positive:
        y = 0.05 + 6.0 * unit(rng);
        break;
    }
    r.eta.push_back(eta);
    r.y.push_back(y);
    r.pw.push_back(i % 7 == 3 ? 0.0 : 3.0 * unit(rng));
  }
  return r;
}

// Rounds the binomial responses of rows [0, rows) to 0 or 1; with rows = 64 the first block of
// the general path sees only 0/1 responses and the later ones fractional ones as well.
inline void binary_responses(PassRows& r, spec::Family fam, std::size_t rows) {
  if (fam.tag != spec::FamilyTag::Binomial) return;
  for (std::size_t i = 0; i < rows && i < r.y.size(); ++i) r.y[i] = r.y[i] >= 0.5 ? 1.0 : 0.0;
}

}  // namespace veltra::testing
