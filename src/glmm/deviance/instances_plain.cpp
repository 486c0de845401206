// The blocked PIRLS, its evaluation at the mode and the blocked Laplace deviance over the
// double number type: one translation unit per family of types keeps the build parallel.
#include "glmm/deviance/laplace_impl.h"

namespace veltra::glmm {

#define X(T) VELTRA_PIRLS_BLOCKED_DECL(, T)
namespace pirls {
X(double)
}  // namespace pirls
#undef X
#define X(T) VELTRA_BLOCKED_LAPLACE_DECL(, T)
namespace deviance {
X(double)
}  // namespace deviance
#undef X

}  // namespace veltra::glmm
