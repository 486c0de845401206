// The structured Laplace deviance over doubles, and the packed M rows over doubles and the Dual
// types (the hyper-dual instances are in structured_hyper.cpp).
#include "glmm/structured_deviance_impl.h"

namespace veltra::glmm {

namespace workspace {

std::uint64_t zero_lambda_mask(const lmm::LmmGroupings& groupings, std::span<const double> params) {
  std::uint64_t mask = 0;
  for (std::size_t e = 0; e < groupings.crossed.size(); ++e) {
    const std::size_t p = groupings.crossed[e].theta_offset;
    if (p >= params.size()) throw Fault("zero_lambda_mask: theta position beyond the parameters");
    if (params[p] == 0.0) mask |= std::uint64_t{1} << e;
  }
  return mask;
}

#define VELTRA_PACKED_M(T)                                                                      \
  template void build_packed_m<T>(const lmm::LmmGroupings&, std::span<const T>,                 \
                                  std::span<const double>,                                      \
                                  std::span<const std::vector<std::uint32_t>>, std::span<T>,    \
                                  std::span<const std::uint32_t>, std::span<T>, std::span<T>,   \
                                  std::span<std::uint32_t>, std::span<std::uint8_t>, std::size_t);
VELTRA_PACKED_M(double)
VELTRA_PACKED_M(dual::Dual<4>)
VELTRA_PACKED_M(dual::Dual<5>)
VELTRA_PACKED_M(dual::Dual<6>)
VELTRA_PACKED_M(dual::Dual<8>)
VELTRA_PACKED_M(dual::Dual<12>)
#undef VELTRA_PACKED_M

}  // namespace workspace

namespace deviance {
VELTRA_STRUCTURED_LAPLACE_DECL(, double)
}  // namespace deviance

}  // namespace veltra::glmm
