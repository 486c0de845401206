// The structured layout's kernels over the hyper-dual types.
#include "glmm/structured_impl.h"

namespace veltra::glmm::pirls::blocked_extras {

#define VELTRA_STRUCTURED_DEFINE(T) VELTRA_STRUCTURED_DECL(, T)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<4>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<5>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<6>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<8>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<12>)
#undef VELTRA_STRUCTURED_DEFINE

}  // namespace veltra::glmm::pirls::blocked_extras
