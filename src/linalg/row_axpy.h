// veltra::linalg::row_axpy for doubles: y[c] += a x[c] over a contiguous run, the inner loop of
// the dense inverse's first stage (cholesky.h: spd_upper_inverse_blocked), on the widest vector
// route the processor has.
//
// Every route computes each element as one multiply, then one add (never a fused multiply-add;
// the engine is built with -ffp-contract=off), so all routes give the scalar loop's numbers bit
// for bit; only the speed differs. The route is decided once, on first use, from the processor's
// features: 8 lanes (AVX-512), 4 lanes (AVX2) or the scalar loop. The kernels are aligned to a
// cache line so that their speed does not depend on where the linker places them.
#pragma once

#include <cstddef>
#include <optional>

namespace veltra::linalg {

// y[c] += a * x[c] for c < n; y and x do not overlap. Chosen over cholesky.h's template for
// doubles (a non-template overload), so the dense factor's code stays one template.
void row_axpy(double* y, const double& a, const double* x, std::size_t n);

enum class AxpyRoute { Scalar, Lanes4, Lanes8 };

// Whether this processor (and build) has the route.
bool axpy_route_available(AxpyRoute r);
// The route row_axpy takes: the widest available, or the one force_axpy_route set.
AxpyRoute axpy_route();
// Tests: run row_axpy on `r` where the processor has it (its widest otherwise); nullopt sets the
// machine's choice back.
void force_axpy_route(std::optional<AxpyRoute> r);
// Tests: row_axpy on one named route (the widest available when the processor lacks it).
void row_axpy_on(AxpyRoute r, double* y, double a, const double* x, std::size_t n);

}  // namespace veltra::linalg
