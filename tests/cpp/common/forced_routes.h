// The vector routes a test runs on: the machine's own, or the narrower ones forced for the
// whole process (the scalar gather/scatter loops of the sparse tail, the 4-lane or Eigen route
// of the dense Cholesky, with the dense inverse's row update on the matching width). A scope
// object: the switches are set back to the machine's choice when it ends, also when an assertion
// leaves the test early, so no later test inherits them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "linalg/dense_llt.h"
#include "linalg/row_axpy.h"
#include "sparse/gather_scatter.h"

namespace veltra::testing {

struct Routes {
  std::string name;
  bool scalar_gather_scatter = false;
  std::optional<linalg::DenseLlt::Route> dense;  // none: the machine's widest
};

// The machine's routes first, then the scalar gather/scatter loops alone (bit for bit the same
// results as the wide ones), then with the 4-lane dense route, then with Eigen's.
inline std::vector<Routes> route_cases() {
  using R = linalg::DenseLlt::Route;
  return {{"machine", false, std::nullopt},
          {"scalar gather/scatter", true, std::nullopt},
          {"scalar gather/scatter, 4-lane dense", true, R::Fused},
          {"scalar gather/scatter, plain dense", true, R::Plain}};
}

class ForcedRoutes {
  // The row update of the same width as the dense route (bit for bit the same results on all).
  static std::optional<linalg::AxpyRoute> axpy_route_for(std::optional<linalg::DenseLlt::Route> d) {
    using R = linalg::DenseLlt::Route;
    if (!d) return std::nullopt;
    return *d == R::Plain ? linalg::AxpyRoute::Scalar
           : *d == R::Fused ? linalg::AxpyRoute::Lanes4
                            : linalg::AxpyRoute::Lanes8;
  }

 public:
  explicit ForcedRoutes(const Routes& r) {
    sparse::force_scalar_gather_scatter(r.scalar_gather_scatter);
    linalg::DenseLlt::force_route(r.dense);
    linalg::force_axpy_route(axpy_route_for(r.dense));
    // The kernels ask these two at every call: a switch that did not take would leave the
    // comparisons holding the machine's routes against themselves.
    EXPECT_EQ(sparse::gather_scatter_active(),
              sparse::gather_scatter_available() && !r.scalar_gather_scatter);
    if (r.dense) {
      EXPECT_EQ(linalg::DenseLlt::route(), *r.dense);
    }
  }
  ~ForcedRoutes() {
    sparse::force_scalar_gather_scatter(false);
    linalg::DenseLlt::force_route(std::nullopt);
    linalg::force_axpy_route(std::nullopt);
  }
  ForcedRoutes(const ForcedRoutes&) = delete;
  ForcedRoutes& operator=(const ForcedRoutes&) = delete;
};

}  // namespace veltra::testing
