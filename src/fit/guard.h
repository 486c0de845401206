// fit::guard: the one check every fit passes before it says "converged".
//
// Whatever road a fit took, its reported numbers must agree with each other and with the rows:
//
//   1. finite: the log-likelihood, every estimated coefficient, the standard error of every
//      reported coefficient (unless the fit says they are unavailable) and, where the fit has
//      one, its deviance (a mixed model's criterion; a least-squares fit's residual sum of
//      squares; a GLM's deviance);
//   2. the deviance (least squares: the weighted residual sum of squares) summed again from the
//      rows at the reported coefficients equals the reported one to the rounding the weights
//      allow: each row's linear predictor is known to 2^-40 of the sizes of its terms, which
//      moves the row's deviance by its score times that (and its weight times its square), and
//      the sum itself is known to 2^-20 of itself (a row whose terms there leave the doubles,
//      or a GLM row whose linear predictor there lies past its link's clamps, fails it too);
//   3. the scores at the reported coefficients balance on every column to the fitters' own
//      bound for a stop (1e-5 of the sum of their sizes), beyond that same rounding.
//
// Parts 2 and 3 hold for least squares and GLMs (the negative binomial at its estimated shape);
// a mixed model's criterion is not a sum over rows at its coefficients, and only part 1 applies.
// A fit that fails is reported not converged, its covariance NaN, with the first failure as its
// cause. Parts 2 and 3 cost one pass over the rows (a GLM's one family pass, as in one
// iteration), some 10-20% of an ordinary fit; `check` takes them only where rounding can make a
// fitter's numbers disagree with the rows: prior weights more than 2^16 apart (the heavy rows
// whose rounding, repeated or not, swamps the light ones'). Elsewhere part 1 alone runs.
//
// Reference for the scores: McCullagh & Nelder, Generalized Linear Models (2nd ed., 1989),
// section 2.5 (the score of a row: w (y - mu) mu' / V(mu)).
// Assumes the fit came from these rows: x n x p as fitted (aliased columns already out), y,
// the options' weights and offset. Scratch: a GLM's rows go a tile of 2048 at a time through
// buffers made once per call; the sums are p-vectors; the weights' median takes one copy of them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "fit/fit.h"
#include "fit/note.h"
#include "fit/options.h"
#include "spec/model.h"
#include "standardize/standardize.h"

namespace veltra::fit::guard {

// The rows a fit was fitted to.
struct Rows {
  const standardize::DesignColumns& x;
  std::span<const double> y;
  std::size_t n = 0;
  spec::Family family;
  bool mixed = false;  // random effects: only the finite part applies
};

// Why the fit's reported numbers contradict each other or the rows, or nothing (every part).
std::optional<note::FailureCause> contradiction(const Fit& fit, const Rows& rows,
                                                const FitOptions& options);

// Whether the rows' own sums are needed: prior weights more than 2^16 apart.
bool weights_far_apart(const FitOptions& options, std::size_t n);

// The guard itself: a fit with a `cause` its road found (it has no usable optimum), or one that
// contradicts itself (every part where `weights_far_apart`, else part 1), is not converged, has no covariance to test on, and says why (the road's
// cause first; a fit that already names one keeps it).
void check(Fit& fit, const Rows& rows, const FitOptions& options,
           std::optional<note::FailureCause> cause);

}  // namespace veltra::fit::guard
