// The structured layout's Laplace deviance over the first-order dual types: the dual re-solve of
// the modes of the exact Hessian.
#include "glmm/deviance/structured_impl.h"

namespace veltra::glmm {

namespace deviance {
#define VELTRA_DEFINE(T) VELTRA_STRUCTURED_LAPLACE_DECL(, T)
VELTRA_DEFINE(dual::Dual<4>)
VELTRA_DEFINE(dual::Dual<5>)
VELTRA_DEFINE(dual::Dual<6>)
VELTRA_DEFINE(dual::Dual<8>)
VELTRA_DEFINE(dual::Dual<12>)
#undef VELTRA_DEFINE
}  // namespace deviance

}  // namespace veltra::glmm
