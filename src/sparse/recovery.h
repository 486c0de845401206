// Conditional modes of the spherical random effects from the sparse kernel's final evaluation.
//
// u solves (Lambda'Z'WZ Lambda + I) u = Lambda'Z'W(y - X~ beta) in the kernel basis. The
// evaluation at the final theta left every part of the block factor: the tail's solution (or
// its dense factor and right-hand sides), each family's right-hand sides, and, in the recovery
// buffers prepared before it, each family's factor L_c and coupling W~_c. The tail modes come
// first; each family then subtracts them through its coupling and back-substitutes with L_c.
// Reference: Bates, Maechler, Bolker & Walker (2015), J. Stat. Softw. 67(1), section 3.5.
//
// Output order: that of the workspace's random-effect vector (sparse/workspace.h).
// Memory: the recovery buffers are allocated by `prepare_recovery_bufs` (once per fit) and
// released by `recover_ranef`, which also allocates the new random-effect vector.
#pragma once

#include <span>

#include "sparse/workspace.h"

namespace veltra::sparse {

// Zeroed recovery buffers sized for the workspace's families and cliques.
void prepare_recovery_bufs(SparseLmmWorkspace& ws);

// Fills ws.ranef (n_re modes) from the last evaluation, beta in the kernel basis. Without
// recovery buffers, or on a pivot that is not a finite number > 0, ws.ranef becomes empty and
// the result is false. The recovery buffers are released in every case.
bool recover_ranef(SparseLmmWorkspace& ws, std::span<const double> beta_kernel);

}  // namespace veltra::sparse
