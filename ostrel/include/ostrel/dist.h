// ostrel::dist: the interfaces shared by the distributions of ostrel.
//
// ContinuousCdf: a distribution with a survival function sf(x) = P(X > x). Sampler: a
// distribution that draws one variate from a Philox stream owned by the caller. Both are
// compile-time interfaces (concepts); the distributions are plain records.
#pragma once

#include <concepts>

#include "ostrel/random/philox.h"

namespace ostrel::dist {

template <class D>
concept ContinuousCdf = requires(const D& d, double x) {
  { d.sf(x) } -> std::convertible_to<double>;
};

template <class D>
concept Sampler = requires(const D& d, random::Philox4x32& stream) {
  { d.sample(stream) } -> std::convertible_to<double>;
};

}  // namespace ostrel::dist
