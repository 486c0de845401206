// Exact values, edge cases and faults of the exponential, logarithm, erfc and ln Phi kernels, on
// each form the machine has. Accuracy over many arguments is in accuracy_test.cpp, bitwise
// agreement of the forms in forms_test.cpp.
#include "simd_transcendental/simd_transcendental.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "common/reference.h"
#include "fault.h"
#include "simd_transcendental/forms.h"

namespace veltra::simd_transcendental {
namespace {

using test::bits;
using test::hex;
using test::on_each_form;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLnMinNormal = -708.3964185322641;  // ln 2^-1022, the logarithm's floor

// The path goes into the test log, so a CI run shows which form it checked.
TEST(SimdPath, LogNamesTheMachinePath) {
  std::cout << "[   path   ] simd_transcendental runs " << path_description() << std::endl;
  ::testing::Test::RecordProperty("simd_transcendental_path", path_description());
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool fma = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
  const bool avx2 = fma && __builtin_cpu_supports("avx2");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  EXPECT_EQ(active_path(), avx512 ? Path::EightLane
                           : avx2 ? Path::FourLane
                           : fma  ? Path::TwoLane
                                  : Path::Row);
  {
    test::FourLaneForm four;
    EXPECT_EQ(active_path(), avx2 ? Path::FourLane : fma ? Path::TwoLane : Path::Row);
    EXPECT_EQ(std::string(path_description()).rfind("4-lane", 0) == 0,
              active_path() == Path::FourLane);
  }
  {
    test::TwoLaneForm two;
    EXPECT_EQ(active_path(), fma ? Path::TwoLane : Path::Row);
  }
#elif defined(__aarch64__)
  EXPECT_EQ(active_path(), Path::TwoLane);
#endif
  {
    test::RowForm row;
    EXPECT_EQ(active_path(), Path::Row);
    EXPECT_EQ(std::string(path_description()).rfind("row form", 0), 0u);
    test::TwoLaneForm two;  // the row form wins over both
    EXPECT_EQ(active_path(), Path::Row);
  }
  EXPECT_EQ(std::string(path_description()).rfind("8-lane", 0) == 0,
            active_path() == Path::EightLane);
  {
    test::TwoLaneForm two;
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(std::string(path_description()).rfind("2-lane", 0) == 0,
              active_path() == Path::TwoLane);
#endif
  }
}

// Each value alone (the odd last element, row form), as both lanes of a pair, in every lane of
// a 4-lane or 8-lane register, and in every lane of a register with a pair and the odd element
// after it.
template <typename Fill>
void expect_fill_values(Fill fill, const std::vector<std::pair<double, double>>& cases) {
  on_each_form([&] {
    for (const auto& [x, want] : cases) {
      SCOPED_TRACE("x = " + hex(x));
      for (const std::size_t n : {1, 2, 4, 7, 8, 11}) {
        std::vector<double> v(n, x);
        fill(v);
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(bits(v[i]), bits(want)) << "n = " << n << ", element " << i << ": "
                                            << hex(v[i]) << " vs " << hex(want);
        }
      }
    }
  });
}

TEST(ExpKernel, ExactValuesAtZeroAndTheClampEdges) {
  const std::vector<std::pair<double, double>> cases = {
      {0.0, 1.0}, {-0.0, 1.0}, {700.0, 1.0142320547350045e+304}, {-700.0, 9.85967654375977e-305}};
  for (const auto& [x, want] : cases) EXPECT_EQ(exp_kernel(x), want) << x;
  expect_fill_values([](std::vector<double>& v) { exp_fill(v); }, cases);
  EXPECT_TRUE(std::isnormal(exp_kernel(-700.0)));
  EXPECT_TRUE(std::isnormal(exp_kernel(700.0)));
}

TEST(LnPosFill, ExactValuesAndTheFloor) {
  const std::vector<std::pair<double, double>> cases = {
      {1.0, 0.0},
      {2.0, 0.6931471805599453},
      {0.0, kLnMinNormal},
      {-0.0, kLnMinNormal},
      {-1.0, kLnMinNormal},
      {-kInf, kLnMinNormal},
      {5e-324, kLnMinNormal},
      {1e-310, kLnMinNormal},
      {std::numeric_limits<double>::min(), kLnMinNormal}};
  expect_fill_values([](std::vector<double>& v) { ln_pos_fill(v, v.size()); }, cases);
  // Above the floor the logarithm is ordinary.
  on_each_form([] {
    std::vector<double> v{2.0 * std::numeric_limits<double>::min()};
    ln_pos_fill(v, 1);
    EXPECT_GT(v[0], kLnMinNormal);
  });
}

// A significand exactly sqrt2 is halved (the test is >=): x = sqrt2 2^j is reduced to
// m = sqrt2/2 with exponent j + 1. Both reductions are accurate; they round differently at the
// exponents listed first, so there the halved one must come out bit for bit.
TEST(LnPosFill, SignificandEqualToSqrt2IsHalved) {
  constexpr double sqrt2 = 1.4142135623730951;
  constexpr double ln2_hi = 0.6931471803691238;
  constexpr double ln2_lo = 1.9082149292705877e-10;
  bool reductions_differ = false;
  for (int j : {-839, -313, -172, -71, -30, 3, 20, -1000, -1, 0, 1, 1000}) {
    const double x = std::ldexp(sqrt2, j);
    const double halved =
        std::fma(j + 1.0, ln2_hi, std::fma(j + 1.0, ln2_lo, log1p_kernel(sqrt2 * 0.5 - 1.0)));
    const double kept = std::fma(double(j), ln2_hi, std::fma(double(j), ln2_lo, log1p_kernel(sqrt2 - 1.0)));
    reductions_differ = reductions_differ || halved != kept;
    on_each_form([&] {
      SCOPED_TRACE("j = " + std::to_string(j));
      std::vector<double> v{x, x, x};
      ln_pos_fill(v, 3);
      for (double got : v) EXPECT_EQ(bits(got), bits(halved)) << hex(got) << " vs " << hex(halved);
    });
  }
  EXPECT_TRUE(reductions_differ) << "no exponent here tells the two reductions apart";
}

// The log1p step equals the array logarithm on [sqrt2/2, sqrt2), where the reduction leaves
// m = x and k = 0: ln_pos_fill writes f + (u - hfsq), log1p_kernel f - (hfsq - u).
TEST(Log1pKernel, MatchesTheArrayLogarithmWithoutReduction) {
  std::vector<double> xs;
  for (int i = 0; i <= 400; ++i) xs.push_back(0.7071067811865476 + i * (0.7071067811865475 / 400));
  xs.back() = std::nextafter(1.4142135623730951, 0.0);
  on_each_form([&] {
    std::vector<double> v = xs;
    ln_pos_fill(v, v.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      EXPECT_EQ(bits(v[i]), bits(log1p_kernel(xs[i] - 1.0))) << hex(xs[i]);
    }
  });
}

// log1p_fill: fl(1 + t) and its rounding error reduced against the table, within a few ulp of the
// library's log1p from 1e-300 up (where 1 + t rounds to 1 the result is t itself), on both forms.
TEST(Log1pFill, AccurateAcrossMagnitudesAndExactNearZero) {
  std::vector<double> ts = {1e-300, -1e-300, 1e-17, -1e-17, 0.0};
  for (double e = -50.0; e <= 30.0; e += 0.37) {
    ts.push_back(std::exp2(e));
    if (e < 0.0) ts.push_back(-0.999 * std::exp2(e));
  }
  on_each_form([&] {
    std::vector<double> v = ts;
    log1p_fill(v, v.size());
    for (std::size_t i = 0; i < ts.size(); ++i) {
      const double want = std::log1p(ts[i]);
      if (std::fabs(ts[i]) < 1e-16) {
        EXPECT_EQ(bits(v[i]), bits(ts[i])) << hex(ts[i]);
      } else {
        EXPECT_NEAR(v[i], want, 4e-16 * std::fabs(want)) << hex(ts[i]);
      }
    }
  });
  // At and below -1, the floor ln 2^-1022; at the top of the range (2^-k capped), ln t.
  on_each_form([&] {
    std::vector<double> v = {-1.0, -2.0, -1e300, std::numeric_limits<double>::max(), 0x1.8p1023};
    log1p_fill(v, v.size());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v[i], -708.3964185322641);
    EXPECT_NEAR(v[3], 709.782712893384, 1e-13);
    EXPECT_NEAR(v[4], 709.4950308209322, 1e-13);
  });
  std::vector<double> short_view(3, 1.0);
  EXPECT_THROW(log1p_fill(short_view, 4), Fault);
}

// Only values[0 .. n) change; a longer view keeps its tail.
TEST(ArrayFunctions, LeaveElementsBeyondNUntouched) {
  on_each_form([] {
    for (std::size_t n : {0u, 1u, 2u, 3u, 64u, 65u}) {
      SCOPED_TRACE("n = " + std::to_string(n));
      std::vector<double> v(n + 3, 0.75);
      ln_pos_fill(v, n);
      for (std::size_t i = n; i < v.size(); ++i) EXPECT_EQ(v[i], 0.75);
      std::vector<double> w(n + 3, 0.75);
      std::array<double, 128> scratch{};
      ln_phi_fill(w, n, scratch);
      for (std::size_t i = n; i < w.size(); ++i) EXPECT_EQ(w[i], 0.75);
    }
  });
}

TEST(ArrayFunctions, CountsBeyondTheirBuffersAreFaults) {
  std::vector<double> v(200, 1.0);
  std::array<double, 128> scratch{};
  EXPECT_NO_THROW(ln_phi_fill(v, 128, scratch));
  EXPECT_THROW(ln_phi_fill(v, 129, scratch), Fault);
  std::vector<double> short_view(10, 1.0);
  EXPECT_THROW(ln_phi_fill(short_view, 11, scratch), Fault);
  EXPECT_THROW(ln_pos_fill(short_view, 11), Fault);
  try {
    ln_phi_fill(v, 129, scratch);
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(), "ln_phi_fill: n must be at most 128");
  }
}

// The small-argument form of region 1: x^2 taken as 0, erfc = 1 - x a3/b3.
double small_argument_erfc(double x) { return 1.0 - x * 3209.3775891384694 / 2844.236833439171; }

// Values promised exactly by both erfc forms: 1 at 0, 2 and 0 from |x| = 26.543 on, the
// small-argument form, NaN for NaN.
std::vector<std::pair<double, double>> erfc_exact_cases() {
  return {{0.0, 1.0},
          {-0.0, 1.0},
          {26.543, 0.0},
          {26.6, 0.0},
          {1e300, 0.0},
          {kInf, 0.0},
          {-26.543, 2.0},
          {-27.0, 2.0},
          {-1e300, 2.0},
          {-kInf, 2.0},
          {1.11e-16, small_argument_erfc(1.11e-16)},
          {-1.11e-16, small_argument_erfc(-1.11e-16)},
          {1e-17, small_argument_erfc(1e-17)},
          {-5e-324, small_argument_erfc(-5e-324)}};
}

// Cody's rationals at the region bounds, evaluated in double arithmetic by the reference script.
struct ErfcBounds {
  double region1_at_bound, region1_at_minus_bound, region2_ratio_at_bound, region2_ratio_at_4,
      region3_ratio_at_4;
};

ErfcBounds erfc_bounds() {
  const veltra::testing::Reference r("simd_transcendental/erfc_bounds.txt");
  return {r.scalar("region1_at_0.46875"), r.scalar("region1_at_-0.46875"),
          r.scalar("region2_ratio_at_0.46875"), r.scalar("region2_ratio_at_4"),
          r.scalar("region3_ratio_at_4")};
}

TEST(ErfcCody, ExactValuesAndRegionBounds) {
  for (const auto& [x, want] : erfc_exact_cases()) {
    EXPECT_EQ(bits(erfc_cody(x)), bits(want)) << hex(x);
  }
  EXPECT_TRUE(std::isnan(erfc_cody(kNaN)));
  EXPECT_TRUE(std::isnan(erfc_cody(-kNaN)));

  // |x| = 0.46875 and 4 belong to the lower region (<=). At 0.46875 both regions' formulas
  // round to the same double, so only the value shows; at 4 the upper region's formula would
  // differ in the last bit.
  const ErfcBounds b = erfc_bounds();
  EXPECT_EQ(erfc_cody(0.46875), b.region1_at_bound);
  EXPECT_EQ(erfc_cody(-0.46875), b.region1_at_minus_bound);

  const double e16 = std::exp(-16.0) * std::exp(-0.0);  // c = 4 at a = 4
  EXPECT_EQ(erfc_cody(4.0), e16 * b.region2_ratio_at_4);
  EXPECT_EQ(erfc_cody(-4.0), 2.0 - e16 * b.region2_ratio_at_4);
  EXPECT_NE(e16 * b.region2_ratio_at_4, e16 * b.region3_ratio_at_4);
}

TEST(ScalarErfcBlend, ExactValuesAndRegionBoundsOnEachForm) {
  const ErfcBounds b = erfc_bounds();
  // Region 1 involves no exponential, so at the bound the blend equals Cody bit for bit; at 4
  // the blend's exponential is exp_kernel(-16) exp_kernel(-0).
  const double at4 = b.region2_ratio_at_4 * (exp_kernel(-16.0) * exp_kernel(-0.0));
  std::vector<std::pair<double, double>> cases = erfc_exact_cases();
  cases.push_back({0.46875, b.region1_at_bound});
  cases.push_back({-0.46875, b.region1_at_minus_bound});
  cases.push_back({4.0, at4});
  cases.push_back({-4.0, 2.0 - at4});
  on_each_form([&] {
    for (const auto& [x, want] : cases) {
      EXPECT_EQ(bits(scalar_erfc_blend(x)), bits(want)) << hex(x);
    }
    for (double nan : {kNaN, -kNaN}) {
      EXPECT_TRUE(std::isnan(scalar_erfc_blend(nan)));
      std::vector<double> v{nan, nan, nan};
      erfc_blend_fill(v);
      for (double got : v) EXPECT_TRUE(std::isnan(got));
    }
  });
  expect_fill_values([](std::vector<double>& v) { erfc_blend_fill(v); }, cases);
}

TEST(ErfcRegion3R, PolynomialAndItsTwoDerivatives) {
  const auto unit = erfc_region3_r(1.0, {1, 1, 1, 1, 1, 1});
  EXPECT_EQ(unit[0], 6.0);
  EXPECT_EQ(unit[1], 15.0);
  EXPECT_EQ(unit[2], 40.0);

  // Against the sums c_k z^k, k c_k z^(k-1), k (k-1) c_k z^(k-2).
  const std::array<double, 6> c = {0.5, -1.25, 2.0, 3.5, -0.75, 1.5};
  for (double z : {-2.0, 0.0, 0.03125, 0.5, 3.0}) {
    double p = 0, dp = 0, d2p = 0;
    for (int k = 0; k < 6; ++k) {
      const double ck = c[static_cast<std::size_t>(k)];
      p += ck * std::pow(z, k);
      if (k >= 1) dp += k * ck * std::pow(z, k - 1);
      if (k >= 2) d2p += k * (k - 1) * ck * std::pow(z, k - 2);
    }
    const auto got = erfc_region3_r(z, c);
    EXPECT_NEAR(got[0], p, 1e-13 * (1 + std::fabs(p))) << z;
    EXPECT_NEAR(got[1], dp, 1e-13 * (1 + std::fabs(dp))) << z;
    EXPECT_NEAR(got[2], d2p, 1e-13 * (1 + std::fabs(d2p))) << z;
  }
}

// The ascending coefficient vectors rebuild Cody's region 3: erfc(x) = exp(-x^2)/x
// (1/sqrt(pi) - z N3(z)/D3(z)), z = 1/x^2, checked against the system erfc. Tolerance: exp(-x^2)
// with x^2 rounded loses up to x^2 * 1.1e-16 relative (1.1e-14 at x = 10).
TEST(ErfcRegion3R, CoefficientVectorsRebuildRegionThree) {
  for (double x : {4.0, 4.5, 6.0, 10.0}) {
    const double z = 1.0 / (x * x);
    const double ratio = erfc_region3_r(z, kErfcRegion3Num)[0] / erfc_region3_r(z, kErfcRegion3Den)[0];
    const double got = std::exp(-x * x) / x * (0.5641895835477563 - z * ratio);
    EXPECT_NEAR(got / std::erfc(x), 1.0, 2e-14) << x;
  }
}

TEST(LnPhiFill, ExactValuesInBothTails) {
  constexpr double rsqrt2 = 0.7071067811865476;
  // Far right, 1 + b rounds to 1 and the result is -d itself.
  const double d10 = 0.5 * scalar_erfc_blend(10.0 * rsqrt2);
  const double d9 = 0.5 * scalar_erfc_blend(9.0 * rsqrt2);
  const std::vector<std::pair<double, double>> cases = {
      {0.0, -0.6931471805599453}, {-0.0, -0.6931471805599453}, {-40.0, kLnMinNormal},
      {-38.0, kLnMinNormal},      {-1e300, kLnMinNormal},      {-kInf, kLnMinNormal},
      {10.0, -d10},               {9.0, -d9},                  {40.0, 0.0},
      {kInf, 0.0}};
  ASSERT_LT(d10, 0x1p-53);
  on_each_form([&] {
    std::array<double, 128> scratch{};
    for (const auto& [x, want] : cases) {
      SCOPED_TRACE("x = " + hex(x));
      std::vector<double> v{x, x, x};
      ln_phi_fill(v, 3, scratch);
      for (double got : v) EXPECT_EQ(bits(got), bits(want)) << hex(got) << " vs " << hex(want);
    }
  });
}

}  // namespace
}  // namespace veltra::simd_transcendental
