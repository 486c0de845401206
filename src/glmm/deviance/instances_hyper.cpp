// The blocked PIRLS, its evaluation at the mode and the blocked Laplace deviance over the
// hyper-dual types: one translation unit per family of types keeps the build parallel.
#include "glmm/deviance/laplace_impl.h"

namespace veltra::glmm {

#define X(T) VELTRA_PIRLS_BLOCKED_DECL(, T)
namespace pirls {
X(dual::HyperDual<4>) X(dual::HyperDual<5>) X(dual::HyperDual<6>) X(dual::HyperDual<8>) X(dual::HyperDual<12>)
}  // namespace pirls
#undef X
#define X(T) VELTRA_BLOCKED_LAPLACE_DECL(, T)
namespace deviance {
X(dual::HyperDual<4>) X(dual::HyperDual<5>) X(dual::HyperDual<6>) X(dual::HyperDual<8>) X(dual::HyperDual<12>)
}  // namespace deviance
#undef X

}  // namespace veltra::glmm
