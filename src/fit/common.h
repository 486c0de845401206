// Shared pieces of the fit driver and the fit assembly.
#pragma once

#include <cstddef>

#include "spec/mod.h"

namespace veltra::fit::common {

// Number of covariance parameters of a structure: per block with k slope columns the packed
// lower triangle of a (k+1) x (k+1) factor, (k+1)(k+2)/2; 0 without a structure.
std::size_t theta_width(const spec::ReStructure* re);

}  // namespace veltra::fit::common
