// The quadrature deviance over the dual and hyper-dual number types: exact gradients and
// Hessians of the same deviance along the seeded directions (row-by-row node loop only).
#include "glmm/agq/impl.h"

namespace veltra::glmm::agq {

#define X(T) VELTRA_AGQ_DECL(, T)
X(dual::Dual<4>)
X(dual::Dual<5>)
X(dual::Dual<6>)
X(dual::Dual<8>)
X(dual::Dual<12>)
X(dual::HyperDual<4>)
X(dual::HyperDual<5>)
X(dual::HyperDual<6>)
X(dual::HyperDual<8>)
X(dual::HyperDual<12>)
#undef X

}  // namespace veltra::glmm::agq
