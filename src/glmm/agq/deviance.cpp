// The quadrature deviance over doubles.
#include "glmm/agq/impl.h"

namespace veltra::glmm::agq {

VELTRA_AGQ_DECL(, double)

}  // namespace veltra::glmm::agq
