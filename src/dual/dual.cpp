// The one translation unit that instantiates the dual types; every other includer sees the
// extern declarations in dual.h and inlines or links against these.
#include "dual/dual.h"

namespace veltra::dual {

#define VELTRA_DUAL_INSTANTIATE(N)                            \
  template struct Dual<N>;                                    \
  template Dual<N> chain1<N>(const Dual<N>&, double, double); \
  template Dual<N> sqrt<N>(const Dual<N>&);
#define VELTRA_HYPER_DUAL_INSTANTIATE(N)                                            \
  template struct HyperDual<N>;                                                     \
  template HyperDual<N> chain2<N>(const HyperDual<N>&, double, double, double);     \
  template HyperDual<N> sqrt<N>(const HyperDual<N>&);
VELTRA_DUAL_WIDTHS(VELTRA_DUAL_INSTANTIATE)
VELTRA_HYPER_DUAL_WIDTHS(VELTRA_HYPER_DUAL_INSTANTIATE)

}  // namespace veltra::dual
