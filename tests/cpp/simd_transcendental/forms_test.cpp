// The 8-lane, 4-lane, 2-lane and row forms give the same bits: the machine's path and the forced
// 4-lane and 2-lane forms against the forced row form, for the lengths where registers, pairs and
// the odd last element meet (0 to 17, around 64 and 128), with region bounds, clamp edges and signed zeros in
// every lane position. NaN inputs are left out of the row comparison (the row form may differ
// there); the 8-lane, 4-lane and 2-lane forms agree on them too.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "simd_transcendental/forms.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::simd_transcendental {
namespace {

using test::bits;
using test::hex;

constexpr double kInf = std::numeric_limits<double>::infinity();

// x and its two neighbours, with both signs.
void add_around(std::vector<double>& out, double x) {
  for (double v : {std::nextafter(x, 0.0), x, std::nextafter(x, kInf)}) {
    out.push_back(v);
    out.push_back(-v);
  }
}

struct Kernel {
  const char* name;
  std::function<void(std::vector<double>&)> fill;  // the whole vector, in place
  std::vector<double> specials;
  std::function<double(std::mt19937_64&)> draw;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> ks;

  std::vector<double> exp_specials = {0.0, -0.0, 1.0, -1.0, 1e-300, -1e-300};
  add_around(exp_specials, 700.0);
  add_around(exp_specials, 0.34657359027997264);  // ln2 / 2, where k changes
  ks.push_back({"exp_fill", [](std::vector<double>& v) { exp_fill(v); },
                [&] {
                  std::vector<double> s;
                  for (double x : exp_specials) {
                    if (std::fabs(x) <= 700.0) s.push_back(x);
                  }
                  return s;
                }(),
                [](std::mt19937_64& g) { return std::uniform_real_distribution<double>(-700, 700)(g); }});

  constexpr double sqrt2 = 1.4142135623730951;
  std::vector<double> ln_specials = {0.0, -0.0, -1.0, -kInf, 5e-324, 1e-310, 1.0, 2.0, 0.5,
                                     std::numeric_limits<double>::max(), std::ldexp(sqrt2, 300),
                                     std::ldexp(sqrt2, -1000)};
  // sqrt2 2^j with j where halving the significand and keeping it round differently
  for (int j : {-839, -313, -172, -71, -30, 3, 20}) ln_specials.push_back(std::ldexp(sqrt2, j));
  add_around(ln_specials, std::numeric_limits<double>::min());
  add_around(ln_specials, sqrt2);
  add_around(ln_specials, sqrt2 / 2);
  add_around(ln_specials, 1.0);
  ks.push_back({"ln_pos_fill", [](std::vector<double>& v) { ln_pos_fill(v, v.size()); },
                ln_specials, [](std::mt19937_64& g) {
                  // log-uniform over the positive normals, with some non-positive values
                  const double e = std::uniform_real_distribution<double>(-1020, 1020)(g);
                  const double x = std::exp2(e);
                  return (g() % 16 == 0) ? -x : x;
                }});

  // 1 + t rounding to 1 (t returned as itself), to sqrt2 and to the smallest normal (the
  // logarithm's floor); the table entries with c = 1 and their neighbours (t = -2^-9, 2^-8), t
  // next to and at or below -1, and u of 2^1023 and more (where 2^-k is capped).
  std::vector<double> log1p_specials = {0.0, -0.0, 1e-17, -1e-17, 1e-300, -0.5, -1.0, 1e300,
                                        std::nextafter(-1.0, 0.0), -2.0, -3.5, -1e300, -kInf,
                                        5e-324, std::numeric_limits<double>::max(), 1.3e308,
                                        0x1p1023, 0.375, -0.3125};
  add_around(log1p_specials, 0x1p-53);
  add_around(log1p_specials, sqrt2 - 1.0);
  add_around(log1p_specials, 0x1p-9);
  add_around(log1p_specials, 0x1p-8);
  ks.push_back({"log1p_fill", [](std::vector<double>& v) { log1p_fill(v, v.size()); },
                log1p_specials, [](std::mt19937_64& g) {
                  const double x = std::exp2(std::uniform_real_distribution<double>(-60, 40)(g));
                  return (g() % 3 == 0) ? -0.9 * std::min(x, 1.0) : x;
                }});

  std::vector<double> erfc_specials = {0.0, -0.0, kInf, -kInf, 1e300, -1e300, 5e-324, -5e-324,
                                       26.45, -26.45, 26.5, -26.5};
  for (double b : {0.46875, 4.0, 26.543, 1.11e-16, 26.4575131106459}) add_around(erfc_specials, b);
  ks.push_back({"erfc_blend_fill", [](std::vector<double>& v) { erfc_blend_fill(v); },
                erfc_specials,
                [](std::mt19937_64& g) { return std::uniform_real_distribution<double>(-30, 30)(g); }});

  std::vector<double> phi_specials = {0.0, -0.0, kInf, -kInf, -37.5, -37.477, -38.0, -40.0,
                                      8.0, 9.0, 10.0, 40.0, -1e300};
  for (double b : {0.46875, 4.0, 26.543}) add_around(phi_specials, b * 1.4142135623730951);
  ks.push_back({"ln_phi_fill",
                [](std::vector<double>& v) {
                  std::array<double, 128> scratch;
                  scratch.fill(7.0);
                  ln_phi_fill(v, v.size(), scratch);
                },
                phi_specials,
                [](std::mt19937_64& g) { return std::uniform_real_distribution<double>(-40, 10)(g); }});
  return ks;
}

// Every form on a copy of `input`; every element's bits must agree (with the row form only
// when `with_row`).
void expect_forms_agree(const Kernel& k, const std::vector<double>& input, bool with_row = true) {
  std::vector<double> machine = input;
  k.fill(machine);
  std::vector<double> four_lane = input;
  {
    test::FourLaneForm forced;
    k.fill(four_lane);
  }
  std::vector<double> two_lane = input;
  {
    test::TwoLaneForm forced;
    k.fill(two_lane);
  }
  std::vector<double> row = input;
  if (with_row) {
    test::RowForm forced;
    k.fill(row);
  }
  for (std::size_t i = 0; i < input.size(); ++i) {
    ASSERT_EQ(bits(machine[i]), bits(four_lane[i]))
        << k.name << " n = " << input.size() << " element " << i << " x = " << hex(input[i])
        << ": machine path " << hex(machine[i]) << ", 4-lane form " << hex(four_lane[i]);
    ASSERT_EQ(bits(machine[i]), bits(two_lane[i]))
        << k.name << " n = " << input.size() << " element " << i << " x = " << hex(input[i])
        << ": machine path " << hex(machine[i]) << ", 2-lane form " << hex(two_lane[i]);
    if (!with_row) continue;
    ASSERT_EQ(bits(machine[i]), bits(row[i]))
        << k.name << " n = " << input.size() << " element " << i << " x = " << hex(input[i])
        << ": machine path " << hex(machine[i]) << ", row form " << hex(row[i]);
  }
}

TEST(Forms, EveryFormAgreesBitForBit) {
  SCOPED_TRACE(std::string("machine path: ") + path_description());
  std::mt19937_64 rng(20260318);
  for (const Kernel& k : kernels()) {
    SCOPED_TRACE(k.name);
    const std::vector<double>& sp = k.specials;
    // Every special alone (the odd last element) and in both lanes of a pair.
    for (double x : sp) {
      expect_forms_agree(k, {x});
      expect_forms_agree(k, {x, -x});
      expect_forms_agree(k, {k.draw(rng), x, x});
    }
    std::vector<std::size_t> lengths = {63, 64, 65, 127, 128};
    for (std::size_t n = 0; n <= 17; ++n) lengths.push_back(n);
    for (std::size_t n : lengths) {
      // The specials slide through the array so each meets every lane of an 8-lane register,
      // the pair after the last one and the odd end.
      for (std::size_t shift = 0; shift < 9; ++shift) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t j = (i + shift) % (sp.size() + 5);
          v[i] = j < sp.size() ? sp[j] : k.draw(rng);
        }
        expect_forms_agree(k, v);
      }
    }
    // NaN and the infinities in every position of the lengths around one 4-lane or 8-lane
    // register: the vector forms take the same steps on them.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t n = 1; n <= 17; ++n) {
      for (std::size_t at = 0; at < n; ++at) {
        for (double odd : {kNaN, -kNaN, kInf, -kInf}) {
          std::vector<double> v(n);
          for (double& x : v) x = k.draw(rng);
          v[at] = odd;
          expect_forms_agree(k, v, false);
        }
      }
    }
    // Many ordinary arguments.
    for (int rep = 0; rep < 200; ++rep) {
      std::vector<double> v(128);
      for (double& x : v) x = k.draw(rng);
      expect_forms_agree(k, v);
    }
  }
}

// scalar_erfc_blend takes the FMA3-built row form where the machine has it, the std::fma one
// when forced; both equal the array form's lanes.
TEST(Forms, ScalarBlendMatchesEachForm) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-30, 30);
  std::vector<double> xs = {0.0, -0.0, 0.46875, -0.46875, 4.0, -4.0, 26.543, -26.543, 1e-17, kInf};
  for (int i = 0; i < 20000; ++i) xs.push_back(u(rng));
  std::vector<double> lanes = xs;
  erfc_blend_fill(lanes);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double machine = scalar_erfc_blend(xs[i]);
    double row;
    {
      test::RowForm forced;
      row = scalar_erfc_blend(xs[i]);
    }
    ASSERT_EQ(bits(machine), bits(row)) << hex(xs[i]);
    ASSERT_EQ(bits(machine), bits(lanes[i])) << hex(xs[i]);
  }
}

// The inline steps as another file compiles them equal the array forms.
TEST(Forms, InlineStepsMatchTheArrayForms) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-700, 700);
  std::vector<double> xs(4097);
  for (double& x : xs) x = u(rng);
  xs[0] = 0.0;
  xs[1] = 700.0;
  xs[2] = -700.0;
  test::on_each_form([&] {
    std::vector<double> v = xs;
    exp_fill(v);
    for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(bits(v[i]), bits(exp_kernel(xs[i]))) << hex(xs[i]);
  });
}

}  // namespace
}  // namespace veltra::simd_transcendental
