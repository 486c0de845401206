// The number-type instances of the family row formulas, and the window fill of ProbitRows.
#include "family/family.h"

#include <algorithm>

namespace veltra::family {

VELTRA_FAMILY_FOR_EACH_TYPE(template)

void ProbitRows::fill(std::size_t row) {
  if (row > eta_.size()) throw Fault("ProbitRows: row index out of bounds");
  const std::size_t count = std::min<std::size_t>(eta_.size() - row, kWindow);
  for (std::size_t k = 0; k < count; ++k) {
    const double eta = eta_[row + k];
    // -eta^2/2, held at -700 for the kernel: beyond |eta| = sqrt(1400) an entry stays at
    // e^-700/sqrt(2 pi) and never reaches 0.
    window_[k] = std::max(eta * (eta * -0.5), -700.0);
  }
  simd_transcendental::exp_fill(std::span<double>(window_.data(), count));
  for (std::size_t k = 0; k < count; ++k) window_[k] *= detail::kInvSqrt2Pi;
  start_ = row;
  length_ = count;
}

}  // namespace veltra::family
