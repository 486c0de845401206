// glm::balanced_within_levels: a cheap proof that a binomial design of fixed effects and one
// grouping's level indicators separates nothing, before glm::separable's QR and simplex.
//
// A row whose response is 1 and a row of the same level whose response is 0 give, in Stiemke's
// alternative (glm/separation.h), the difference of their design rows: the indicators cancel,
// and what is left is the difference of their fixed-effect rows. When every row with a positive
// weight lies in a level holding both responses, positive weights on such pairs that sum their
// differences to 0 prove that no direction moves every row toward its response. The fixed-effect
// columns that are constant within every level (the intercept, a level's own covariates) cancel
// from every pair; with none left the differences are all 0, and with one left they balance
// exactly when one pair's difference is positive and another's negative (the signs of computed
// differences are exact, so the proof does not hang on rounding).
//
// false means "not shown", never "separated": designs with an interior response, a level with one
// response only, two or more columns varying within levels, a difference too small against the
// column's size to be told from rounding, or a value that is not finite are left to
// glm::separable. Rows with a zero prior weight take no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "linalg/view.h"

namespace veltra::glm {

// x: n x p fixed-effect design; y: 0/1 responses (n = y.size()); level: each row's level code,
// below n_levels; prior_weights: optional, at least n values.
bool balanced_within_levels(linalg::MatView x, std::span<const double> y,
                            std::span<const std::uint32_t> level, std::size_t n_levels,
                            std::optional<std::span<const double>> prior_weights);

}  // namespace veltra::glm
