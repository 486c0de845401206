// Accuracy of the kernels: against the mpmath and scipy tables of
// tests/reference/simd_transcendental_reference.py, and over 10^6 seeded arguments against quad
// precision (checked against those tables first).
//
// Bounds: the coefficients are fixed, so the bounds are what they allow. exp within 1 ulp on
// [-700, 700] and ln within 1.5 ulp over the positive normal doubles (a transcription reached
// 0.97 and 1.22); erfc_cody and the blend within 1.5e-15 relative on [-6, 26] (they differ from
// each other by up to 5 ulp through their exponentials, so no tighter); ln Phi within 1e-14
// relative of scipy's log_ndtr on [-37, 8] (below about -37.5 the floor -708.396... is the
// designed result).
//
// ln Phi and scipy's log_ndtr both start from t = x/sqrt2 rounded to double. On the right,
// ln Phi(x) ~ -Phi(-x) and d ln Phi / d ln t ~ x^2 there, so that one rounding (up to 1.2e-16
// relative) moves both by up to x^2 * 1.2e-16 = 7.7e-15 relative at x = 8, the same way. The
// quad reference therefore takes the same rounded t, as scipy does; the error against the
// exact ln Phi(x) is checked too, with that allowance added.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/reference.h"
#include "simd_transcendental/forms.h"
#include "simd_transcendental/quad_reference.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::simd_transcendental {
namespace {

using test::hex;
using test::table_ulp_error;
using test::ulp_of;

// The table-driven log1p: final rounding, the rounding of r = z invc - 1 and the other parts.
constexpr double kLog1pUlpBound = 0.75;

double relative(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

void report(const std::string& what, double worst, double at) {
  std::cout << "[ accuracy ] " << what << ": worst " << worst << " at x = " << at << std::endl;
  ::testing::Test::RecordProperty(what, std::to_string(worst));
}

// Applies an in-place array function in blocks of at most 128 (the array logarithms' limit).
template <typename Fill>
std::vector<double> in_blocks(std::vector<double> v, Fill fill) {
  for (std::size_t i = 0; i < v.size(); i += 128) {
    const std::size_t n = std::min<std::size_t>(128, v.size() - i);
    fill(std::span<double>(v.data() + i, n), n);
  }
  return v;
}

std::vector<double> ln_phi_of(const std::vector<double>& xs) {
  return in_blocks(xs, [](std::span<double> block, std::size_t n) {
    std::array<double, 128> scratch;
    ln_phi_fill(block, n, scratch);
  });
}

std::vector<double> ln_of(const std::vector<double>& xs) {
  return in_blocks(xs, [](std::span<double> block, std::size_t n) { ln_pos_fill(block, n); });
}

std::vector<double> log1p_of(const std::vector<double>& ts) {
  std::vector<double> v = ts;
  log1p_fill(v, v.size());
  return v;
}

// ---------------------------------------------------------------- the reference tables

TEST(AccuracyTables, ExpWithinOneUlpOfMpmath) {
  const testing::Columns t = testing::read_csv("simd_transcendental/exp.csv");
  const auto& xs = t.at("x");
  test::on_each_form([&] {
    std::vector<double> got = xs;
    exp_fill(got);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      EXPECT_LE(table_ulp_error(got[i], t.at("exp")[i], t.at("remainder_ulp")[i]), 1.0) << hex(xs[i]);
    }
  });
}

TEST(AccuracyTables, LnWithinOneAndAHalfUlpOfMpmath) {
  const testing::Columns t = testing::read_csv("simd_transcendental/ln.csv");
  const auto& xs = t.at("x");
  test::on_each_form([&] {
    const std::vector<double> got = ln_of(xs);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (t.at("ln")[i] == 0.0) {
        EXPECT_EQ(got[i], 0.0);
        continue;
      }
      EXPECT_LE(table_ulp_error(got[i], t.at("ln")[i], t.at("remainder_ulp")[i]), 1.5) << hex(xs[i]);
    }
  });
}

// The table-driven log1p over (-1, 1.8e308): tiny t (returned as t), t next to -1, powers of
// two, either side of every table interval, seeded draws.
TEST(AccuracyTables, Log1pWithinBoundOfMpmath) {
  const testing::Columns t = testing::read_csv("simd_transcendental/log1p.csv");
  const auto& ts = t.at("t");
  test::on_each_form([&] {
    const std::vector<double> got = log1p_of(ts);
    double w = 0.0, at = 0.0;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      const double e = table_ulp_error(got[i], t.at("log1p")[i], t.at("remainder_ulp")[i]);
      if (!(e <= w)) w = e, at = ts[i];
      if (std::fabs(ts[i]) <= 0x1p-54) {
        EXPECT_EQ(got[i], ts[i]) << hex(ts[i]);
      }
    }
    report("log1p ulp (table)", w, at);
    EXPECT_LE(w, kLog1pUlpBound) << hex(at);
  });
}

TEST(AccuracyTables, ErfcFormsWithinBoundOfMpmath) {
  const testing::Columns t = testing::read_csv("simd_transcendental/erfc.csv");
  const auto& xs = t.at("x");
  const auto& want = t.at("erfc");
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_LE(relative(erfc_cody(xs[i]), want[i]), 1.5e-15) << hex(xs[i]);
  }
  test::on_each_form([&] {
    std::vector<double> got = xs;
    erfc_blend_fill(got);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      EXPECT_LE(relative(got[i], want[i]), 1.5e-15) << hex(xs[i]);
      EXPECT_EQ(scalar_erfc_blend(xs[i]), got[i]) << hex(xs[i]);
    }
  });
}

TEST(AccuracyTables, LnPhiWithinBoundOfScipyLogNdtr) {
  const testing::Columns t = testing::read_csv("simd_transcendental/ln_phi.csv");
  const auto& xs = t.at("x");
  test::on_each_form([&] {
    const std::vector<double> got = ln_phi_of(xs);
    double worst_scipy = 0.0, at = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double e = relative(got[i], t.at("log_ndtr")[i]);
      if (e > worst_scipy) worst_scipy = e, at = xs[i];
      EXPECT_LE(e, 1e-14) << hex(xs[i]);
      // Against the exact value, with the allowance for rounding t (header).
      EXPECT_LE(relative(got[i], t.at("ln_phi")[i]), 1e-14 + 1.2e-16 * xs[i] * xs[i]) << hex(xs[i]);
    }
    report("ln_phi vs scipy log_ndtr (table)", worst_scipy, at);
  });
}

// ---------------------------------------------------------------- 10^6 arguments, quad precision

#if VELTRA_TEST_HAVE_QUAD

constexpr std::size_t kDraws = 1000000;

// The quad references agree with the mpmath tables far below the bounds checked with them.
TEST(AccuracyQuad, ReferencesAgreeWithMpmath) {
  {
    const testing::Columns t = testing::read_csv("simd_transcendental/exp.csv");
    for (std::size_t i = 0; i < t.at("x").size(); ++i) {
      const auto truth = quad::exp(quad::Quad(t.at("x")[i]));
      const double rounded = t.at("exp")[i];
      const double remainder = static_cast<double>((truth - quad::Quad(rounded)) / quad::Quad(ulp_of(rounded)));
      EXPECT_NEAR(remainder, t.at("remainder_ulp")[i], 1e-5) << hex(t.at("x")[i]);
    }
  }
  {
    const testing::Columns t = testing::read_csv("simd_transcendental/ln.csv");
    for (std::size_t i = 0; i < t.at("x").size(); ++i) {
      const double rounded = t.at("ln")[i];
      if (rounded == 0.0) continue;
      const auto truth = quad::log(quad::Quad(t.at("x")[i]));
      const double remainder = static_cast<double>((truth - quad::Quad(rounded)) / quad::Quad(ulp_of(rounded)));
      EXPECT_NEAR(remainder, t.at("remainder_ulp")[i], 1e-5) << hex(t.at("x")[i]);
    }
  }
  {
    const testing::Columns t = testing::read_csv("simd_transcendental/erfc.csv");
    for (std::size_t i = 0; i < t.at("x").size(); ++i) {
      EXPECT_LE(quad::relative_error(t.at("erfc")[i], quad::erfc(quad::Quad(t.at("x")[i]))), 1.2e-16);
    }
  }
  {
    const testing::Columns t = testing::read_csv("simd_transcendental/ln_phi.csv");
    for (std::size_t i = 0; i < t.at("x").size(); ++i) {
      EXPECT_LE(quad::relative_error(t.at("ln_phi")[i], quad::ln_phi(t.at("x")[i])), 1.2e-16);
    }
  }
}

std::vector<double> uniform_draws(std::uint64_t seed, double lo, double hi) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> xs(kDraws);
  for (double& x : xs) x = u(rng);
  return xs;
}

// Worst error of got against truth(x) and where it occurs.
template <typename Error>
std::pair<double, double> worst(const std::vector<double>& xs, const std::vector<double>& got, Error error) {
  double w = 0.0, at = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double e = error(got[i], xs[i]);
    if (!(e <= w)) {
      w = e;
      at = xs[i];
    }
  }
  return {w, at};
}

TEST(AccuracyQuad, ExpWithinOneUlpOnAMillionArguments) {
  const std::vector<double> xs = uniform_draws(101, -700.0, 700.0);
  std::vector<double> got = xs;
  exp_fill(got);
  const auto [w, at] = worst(xs, got, [](double g, double x) { return quad::ulp_error(g, quad::exp(quad::Quad(x))); });
  report("exp ulp", w, at);
  EXPECT_LE(w, 1.0) << hex(at);
}

TEST(AccuracyQuad, LnWithinOneAndAHalfUlpOnAMillionPositiveNormals) {
  // A uniform exponent field and a uniform significand: every binade of the normals alike.
  std::mt19937_64 rng(102);
  std::vector<double> xs(kDraws);
  for (double& x : xs) {
    const std::uint64_t field = 1 + rng() % 2046;
    x = std::bit_cast<double>((field << 52) | (rng() >> 12));
  }
  const std::vector<double> got = ln_of(xs);
  const auto [w, at] = worst(xs, got, [](double g, double x) {
    return x == 1.0 ? std::fabs(g) : quad::ulp_error(g, quad::log(quad::Quad(x)));
  });
  report("ln ulp", w, at);
  EXPECT_LE(w, 1.5) << hex(at);
}

// log1p against quad precision: log(1 + t) is exact in quad for |t| >= 2^-40 (1 + t needs at
// most 93 bits); below, the series t - t^2/2 + t^3/3 is.
TEST(AccuracyQuad, Log1pWithinBoundOnAMillionArguments) {
  std::mt19937_64 rng(105);
  std::uniform_real_distribution<double> e(-60.0, 60.0);
  std::uniform_real_distribution<double> near(-0.75, 1.5);
  std::vector<double> ts(kDraws);
  for (std::size_t i = 0; i < kDraws; ++i) {
    if (i % 4 == 0) {
      ts[i] = near(rng);
    } else {
      const double x = std::exp2(e(rng));
      ts[i] = i % 4 == 1 ? -x / (1.0 + x) : x;  // (-1, 0) with its fine end near -1 too
    }
  }
  const std::vector<double> got = log1p_of(ts);
  const auto [w, at] = worst(ts, got, [](double g, double t) {
    const quad::Quad q(t);
    const quad::Quad truth =
        std::fabs(t) < 0x1p-40 ? q - q * q / quad::Quad(2) + q * q * q / quad::Quad(3) : quad::log(quad::Quad(1) + q);
    return quad::ulp_error(g, truth);
  });
  report("log1p ulp", w, at);
  EXPECT_LE(w, kLog1pUlpBound) << hex(at);
}

TEST(AccuracyQuad, ErfcFormsWithinBoundOnAMillionArguments) {
  const std::vector<double> xs = uniform_draws(103, -6.0, 26.0);
  std::vector<quad::Quad> truth(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) truth[i] = quad::erfc(quad::Quad(xs[i]));
  std::vector<double> cody(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) cody[i] = erfc_cody(xs[i]);
  std::vector<double> blend = xs;
  erfc_blend_fill(blend);
  double worst_cody = 0, worst_blend = 0, at_cody = 0, at_blend = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double ec = quad::relative_error(cody[i], truth[i]);
    const double eb = quad::relative_error(blend[i], truth[i]);
    if (!(ec <= worst_cody)) worst_cody = ec, at_cody = xs[i];
    if (!(eb <= worst_blend)) worst_blend = eb, at_blend = xs[i];
  }
  report("erfc_cody relative", worst_cody, at_cody);
  report("erfc blend relative", worst_blend, at_blend);
  EXPECT_LE(worst_cody, 1.5e-15) << hex(at_cody);
  EXPECT_LE(worst_blend, 1.5e-15) << hex(at_blend);
}

TEST(AccuracyQuad, LnPhiWithinBoundOnAMillionArguments) {
  const std::vector<double> xs = uniform_draws(104, -37.0, 8.0);
  const std::vector<double> got = ln_phi_of(xs);
  // ln Phi at t = x/sqrt2 rounded to double, as scipy's log_ndtr forms it.
  const auto [w, at] = worst(xs, got, [](double g, double x) {
    const double t = x * 0.7071067811865476;
    return quad::relative_error(g, quad::log(quad::erfc(-quad::Quad(t)) / quad::Quad(2)));
  });
  report("ln_phi relative (t rounded as scipy)", w, at);
  EXPECT_LE(w, 1e-14) << hex(at);
  const auto [w_exact, at_exact] = worst(xs, got, [](double g, double x) {
    return quad::relative_error(g, quad::ln_phi(x)) - 1.2e-16 * x * x;
  });
  report("ln_phi relative to exact, less the allowance for t", w_exact, at_exact);
  EXPECT_LE(w_exact, 1e-14) << hex(at_exact);
}

#endif  // VELTRA_TEST_HAVE_QUAD

}  // namespace
}  // namespace veltra::simd_transcendental
