// The structured layout's kernels, packed M rows and Laplace deviance over the hyper-dual types.
#include "glmm/deviance/structured_impl.h"

namespace veltra::glmm {

namespace pirls::blocked_extras {
// The same five widths appear in the kernels, packed rows and deviance lists below, since the
// deviance over a type calls the other two over that same type. Add or drop a width in all three
// together.
#define VELTRA_STRUCTURED_DEFINE(T) VELTRA_STRUCTURED_DECL(, T)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<4>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<5>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<6>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<8>)
VELTRA_STRUCTURED_DEFINE(dual::HyperDual<12>)
#undef VELTRA_STRUCTURED_DEFINE
}  // namespace pirls::blocked_extras

namespace workspace {
// The parameter list repeats that of build_packed_m in structured_impl.h. An explicit
// instantiation must match its template, so a changed parameter there has to be changed here too.
#define VELTRA_PACKED_M(T)                                                                      \
  template void build_packed_m<T>(const lmm::LmmGroupings&, std::span<const T>,                 \
                                  std::span<const double>,                                      \
                                  std::span<const std::vector<std::uint32_t>>, std::span<T>,    \
                                  std::span<const std::uint32_t>, std::span<T>, std::span<T>,   \
                                  std::span<std::uint32_t>, std::span<std::uint8_t>, std::size_t);
VELTRA_PACKED_M(dual::HyperDual<4>)
VELTRA_PACKED_M(dual::HyperDual<5>)
VELTRA_PACKED_M(dual::HyperDual<6>)
VELTRA_PACKED_M(dual::HyperDual<8>)
VELTRA_PACKED_M(dual::HyperDual<12>)
#undef VELTRA_PACKED_M
}  // namespace workspace

namespace deviance {
// Over hyper-duals the linearised shortcut of structured_pirls is compiled out, so the modes come
// from the full iteration.
#define VELTRA_DEFINE(T) VELTRA_STRUCTURED_LAPLACE_DECL(, T)
VELTRA_DEFINE(dual::HyperDual<4>)
VELTRA_DEFINE(dual::HyperDual<5>)
VELTRA_DEFINE(dual::HyperDual<6>)
VELTRA_DEFINE(dual::HyperDual<8>)
VELTRA_DEFINE(dual::HyperDual<12>)
#undef VELTRA_DEFINE
}  // namespace deviance

}  // namespace veltra::glmm
