// The checker earns its place only if it fails on broken derivatives: each kernel below breaks
// one thing in its dual instantiations, and the checker's complaints must name that thing.
#include "common/derivative_checker.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "scalar/scalar.h"

namespace veltra::scalar {
namespace {

std::vector<std::string> failures_of(const std::function<void()>& run) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

bool any_mentions(const std::vector<std::string>& messages, const std::string& word) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(word) != std::string::npos; });
}

// exp(p0 p1) + p2 with the dual derivative factors (f1, f2) scaled: scale 1 is the true kernel.
// `nudge` moves the dual value part by a few ulps; `mask_nan` returns a NaN constant for NaN.
struct Broken {
  double f1_scale = 1.0, f2_scale = 1.0;
  bool nudge = false, mask_nan = false, leak = false;

  template <class T>
  void operator()(std::span<const T> p, std::span<T> out) const {
    const T u = p[0] * p[1];
    const double v = value(u);
    T e;
    if constexpr (std::same_as<T, double>) {
      e = exp(u);
    } else {
      const double f = std::exp(v);
      e = lift(u, nudge ? f * (1.0 + 1e-15) : f, f1_scale * f, f2_scale * f);
      // A derivative written into the last direction, seeded or not.
      if (leak) e += constant<T>(1e-3) * variable<T>(0.0, Traits<T>::width - 1);
    }
    out[0] = e * p[2];
    if constexpr (!std::same_as<T, double>) {
      if (mask_nan && std::isnan(value(out[0]))) {
        out[0] = constant<T>(std::numeric_limits<double>::quiet_NaN());
      }
    }
  }
};

const std::vector<double> kAt = {0.7, -1.2, 1.5};

TEST(DerivativeChecker, PassesTheTrueKernel) {
  EXPECT_TRUE(failures_of([] { testing::check_derivatives(Broken{}, kAt, 1); }).empty());
}

struct Fault {
  const char* what;
  Broken kernel;
  const char* named;      // what the complaints must mention
  const char* not_named;  // and what they must not (empty: no constraint)
};

TEST(DerivativeChecker, NamesEachBrokenPart) {
  const Fault faults[] = {
      {"first derivative 1% off", {1.01, 1.0}, "gradient 0 of output", ""},
      {"second derivative 1% off", {1.0, 1.01}, "Hessian", "gradient 0 of output"},
      // The differences resolve errors just above the 1e-7 tolerance.
      {"first derivative 1e-6 off", {1.0 + 1e-6, 1.0}, "gradient 0 of output", ""},
      {"second derivative 1e-6 off", {1.0, 1.0 + 1e-6}, "Hessian", "gradient 0 of output"},
      {"value off in the last digits", {.nudge = true}, "value:", "Hessian"},
      {"NaN masked by a constant", {.mask_nan = true}, "propagation: NaN output", "value:"},
      {"derivative leaked into an unseeded direction", {.leak = true}, "unseeded", ""},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const std::vector<std::string> messages =
        failures_of([&] { testing::check_derivatives(f.kernel, kAt, 1); });
    EXPECT_TRUE(any_mentions(messages, f.named)) << messages.size() << " failures";
    if (*f.not_named != '\0') {
      EXPECT_FALSE(any_mentions(messages, f.not_named));
    }
  }
}

TEST(DerivativeChecker, RefusesANonFiniteCheckPoint) {
  const std::vector<std::string> messages = failures_of(
      [] { testing::check_derivatives(Broken{}, std::vector<double>{800.0, 1.0, 1.0}, 1); });
  EXPECT_TRUE(any_mentions(messages, "check point"));
}

}  // namespace
}  // namespace veltra::scalar
