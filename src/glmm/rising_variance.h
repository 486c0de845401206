// glmm: the look after a binomial optimum whose groupings hold levels with all responses 0 or
// all 1. Such a level's indicator separates the data by itself and its mode runs out as its
// variance grows: the likelihood can rise again further out than where a search from the
// default start settled, or keep rising up to a variance's limit. The driver restarts its
// stages further out only where a cheap look says that a higher point can lie there.
//
// - `profile_falls_along_ray`: the profile (fixed effects profiled) at every covariance entry
//   kLookFactors times the settled one, in turn, until it is below the settled value (a restart
//   then pays) or, further out, above it by kLookCeiling.
// - `profile_falls_along_groupings`: on fits of several groupings, the profile where one
//   grouping's entries alone are kGroupingFactors times the settled ones, until it is below
//   the settled value.
// - `upper_bound_entry`: the covariance entry that sits on its upper bound, if any.
//
// Inputs: theta, lower and upper of equal lengths (Fault otherwise); `point` is the caller's
// scratch of that length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fault.h"

namespace veltra::glmm::rising {

// The look's factors. 0 is the fit without random effects: on one seeded design the settled
// interior point lay below it (glmmTMB and lme4 end there), and the restart 5 times out reached
// it. On seeded families with a level at one end every restart that reached a higher optimum
// had the profile below at one of these points (where it dipped it was often by a few tenths,
// between points above; one dip lay between 1.5 and 2), and none of the others had. 1.1: on
// two small-group designs the profile dipped only just past the settled point, and the restart
// from there reached a second optimum 0.12-0.26 higher (0.4% more evaluations on 330 designs).
inline constexpr double kLookFactors[] = {0.0, 1.1, 1.5, 1.75, 2.0, 3.0, 5.0, 10.0, 25.0};
// The look's factors for one grouping's entries alone, the others' kept, on fits of several
// groupings where the fixed effects alone hold a row of a level at one end far from its response
// (its modes carry it). Two crossed small-group designs with a row at the link's clamp settled
// where the ray's points all lay above the profile's value, while a point with one grouping's
// standard deviations 2 (probit) or 0.2 (cloglog) times the settled ones lay 0.45 and 0.045
// deviance units below; the restart from there reached optima 0.31 and 0.05 log-likelihood units
// higher, which glmmTMB confirms.
inline constexpr double kGroupingFactors[] = {0.2, 2.0};
// Deviance units above the settled objective at which the look stops: where the profile rose
// that far, on seeded designs, it did not come back down below the settled value (none that
// dipped had risen by more than 2.1 first).
inline constexpr double kLookCeiling = 3.0;

// Whether `profile` (a callable from a covariance point and its factor to the objective there)
// is below `below` at one of the look's points along theta; the points beyond one whose value
// is above `ceiling` or not finite are not looked at. `evaluations` counts the calls. Without
// `at_zero` the point without random effects is left out (its value does not depend on theta:
// a look from a higher point than one whose look it did not fall below cannot find it below).
template <class Profile>
bool profile_falls_along_ray(std::span<const double> theta, std::span<const double> lower,
                             std::span<const double> upper, double below, double ceiling,
                             std::span<double> point, Profile&& profile,
                             std::uint64_t& evaluations, bool at_zero = true) {
  if (lower.size() != theta.size() || upper.size() != theta.size() ||
      point.size() != theta.size()) {
    throw Fault("profile_falls_along_ray: spans of different lengths");
  }
  for (double factor : kLookFactors) {
    if (factor == 0.0 && !at_zero) continue;
    for (std::size_t j = 0; j < theta.size(); ++j) {
      const double v = factor * theta[j];
      point[j] = v < lower[j] ? lower[j] : (v > upper[j] ? upper[j] : v);
    }
    ++evaluations;
    const double value = profile(std::span<const double>(point), factor);
    if (value < below) return true;
    // A point whose solve fails says nothing; the points beyond it are further out still.
    if (factor > 0.0 && !(value <= ceiling)) return false;
  }
  return false;
}

// One grouping's entries of theta: [offset, offset + count).
struct EntryRange {
  std::size_t offset = 0, count = 0;
};

// Whether `profile` is below `below` at one of the points where one grouping's entries alone
// are kGroupingFactors times theta's (clamped to their bounds), for each grouping in turn; the
// point found stays in `point`. Fits of one grouping have no such points (its ray is the
// look's).
template <class Profile>
bool profile_falls_along_groupings(std::span<const double> theta, std::span<const double> lower,
                                   std::span<const double> upper,
                                   std::span<const EntryRange> groupings, double below,
                                   std::span<double> point, Profile&& profile,
                                   std::uint64_t& evaluations) {
  if (lower.size() != theta.size() || upper.size() != theta.size() ||
      point.size() != theta.size()) {
    throw Fault("profile_falls_along_groupings: spans of different lengths");
  }
  if (groupings.size() < 2) return false;
  for (const EntryRange& range : groupings) {
    if (range.offset + range.count > theta.size()) {
      throw Fault("profile_falls_along_groupings: a grouping past theta's end");
    }
    for (double factor : kGroupingFactors) {
      for (std::size_t j = 0; j < theta.size(); ++j) point[j] = theta[j];
      for (std::size_t j = range.offset; j < range.offset + range.count; ++j) {
        const double v = factor * theta[j];
        point[j] = v < lower[j] ? lower[j] : (v > upper[j] ? upper[j] : v);
      }
      ++evaluations;
      if (profile(std::span<const double>(point), 1.0) < below) return true;
    }
  }
  return false;
}

// The first entry of theta on or past its upper bound.
std::optional<std::size_t> upper_bound_entry(std::span<const double> theta,
                                             std::span<const double> upper);

}  // namespace veltra::glmm::rising
