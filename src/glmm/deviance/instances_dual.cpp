// The blocked PIRLS, its evaluation at the mode and the blocked Laplace deviance over the
// first-order dual types: one translation unit per family of types keeps the build parallel.
#include "glmm/deviance/laplace_impl.h"

namespace veltra::glmm {

#define X(T) VELTRA_PIRLS_BLOCKED_DECL(, T)
namespace pirls {
X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>) X(dual::Dual<12>)
}  // namespace pirls
#undef X
#define X(T) VELTRA_BLOCKED_LAPLACE_DECL(, T)
namespace deviance {
X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>) X(dual::Dual<12>)
}  // namespace deviance
#undef X

}  // namespace veltra::glmm
