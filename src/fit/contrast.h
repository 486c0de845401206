// Results of the contrast tests on a finished fit (`Fit::contrast_t`, `Fit::contrast_f`).
//
// A single contrast l'b = 0 is a t test, several rows L b = 0 jointly an F test, on the fit's
// degrees-of-freedom record: Satterthwaite df per contrast where the pieces were computed, the
// residual df for a residual record, and a refusal (`NoDfReason`) where the fit kind has none.
// Reference for the Satterthwaite F: Kuznetsova, Brockhoff & Christensen (2017), lmerTest.
#pragma once

#include <vector>

#include "inference/contrast.h"
#include "inference/wald.h"

namespace veltra::fit {

struct ContrastT {
  std::vector<inference::wald::LinearNote> notes;
  double estimate = 0.0;
  double se = 0.0;
  double t = 0.0;
  double df = 0.0;
  double p_value = 0.0;
};

struct ContrastF {
  std::vector<inference::wald::LinearNote> notes;
  double f = 0.0;
  double num_df = 0.0;
  double den_df = 0.0;
  double p_value = 0.0;
};

}  // namespace veltra::fit
