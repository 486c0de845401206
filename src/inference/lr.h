// Notes of a likelihood-ratio comparison of two fitted models.
//
// A likelihood-ratio comparison explains its choices and doubts to the user with these notes:
// a larger model below its optimum, a boundary that makes the reference conservative or is
// ignored, why the exact restricted test was not run, mixed quadrature node counts, a Wald F that
// could not be formed and a log-likelihood that is not finite. The sentences are written by the
// comparison (formula/anova/compare.h), which knows both sides.
//
// Reference: Self and Liang (1987) for the 50:50 chi-bar mixture at one variance component on
// its boundary; Crainiceanu and Ruppert (2004) for the exact restricted test.
// Inputs and memory: plain values, no scratch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltra::inference::lr {

struct LrNote {
  // The larger model's log-likelihood lies below the smaller's by more than round-off;
  // `value` is 2(l1 - l0).
  struct NotAtOptimum {
    double value = 0.0;
    friend bool operator==(const NotAtOptimum&, const NotAtOptimum&) = default;
  };
  // A 50:50 chi-bar reference was used; `approximate` when other components sit at zero or the
  // larger model has further groupings.
  struct Conservative {
    bool approximate = false;
    friend bool operator==(const Conservative&, const Conservative&) = default;
  };
  // The random parts differ by more than one dimension.
  struct BoundaryIgnored {
    friend bool operator==(const BoundaryIgnored&, const BoundaryIgnored&) = default;
  };
  // The exact test was eligible but the larger fit keeps no design summary.
  struct NoDesignSummary {
    friend bool operator==(const NoDesignSummary&, const NoDesignSummary&) = default;
  };
  // The exact test was eligible but declined, for `reason` (one of the fixed texts of
  // inference/rlrt.h, which live as long as the process).
  struct ExactNotComputed {
    std::string_view reason;
    friend bool operator==(const ExactNotComputed&, const ExactNotComputed&) = default;
  };
  // Both fits approximate the likelihood with different quadrature node counts.
  struct NodeCounts {
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    friend bool operator==(const NodeCounts&, const NodeCounts&) = default;
  };
  // The Wald F was eligible but cannot be formed from the two fits; `two_ways` names the stored
  // coefficient names whose readings as columns give different tests (empty for any other
  // shortfall).
  struct WaldFUnavailable {
    std::vector<std::string> two_ways;
    friend bool operator==(const WaldFUnavailable&, const WaldFUnavailable&) = default;
  };
  // The statistic is NaN because a log-likelihood is not finite.
  struct NonFiniteLoglik {
    friend bool operator==(const NonFiniteLoglik&, const NonFiniteLoglik&) = default;
  };

  std::variant<NotAtOptimum, Conservative, BoundaryIgnored, NoDesignSummary, ExactNotComputed,
               NodeCounts, WaldFUnavailable, NonFiniteLoglik>
      kind;

  friend bool operator==(const LrNote&, const LrNote&) = default;
};

}  // namespace veltra::inference::lr
