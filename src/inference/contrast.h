// Inputs and refusals of the contrast tests on a fit with a Satterthwaite record.
//
// A contrast test reads the fit's coefficients and, from its Satterthwaite record, the covariance
// V of the kept coefficients, the derivatives J_m of V with respect to the variance parameters
// and the covariance A of those parameters (the residual variance last). V is proportional to the
// residual variance sigma^2, so its derivative there is V / sigma^2: `Inputs::make` appends it
// as the last jacobian. This module also holds the notes a contrast raises before it is tested
// (`aliased_notes`) and why a fit has no denominator df at all (`NoDfReason`).
//
// Reference: Kuznetsova, Brockhoff & Christensen, J. Stat. Softw. 82(13), 2017, section 3.
//
// Inputs: the fit's `lmm::satterthwaite::SatterthwaiteState`, borrowed. Contrast rows span all p
// coefficients; `restrict` maps them to the record's kept columns (`coef_index`).
// Memory: `Inputs` owns copies of the kept coefficients and the jacobians, and borrows the record.
// `Inputs::make` is this module's constructor of the inputs (named so because `new` is taken).
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "inference/contest.h"
#include "lmm/satterthwaite.h"

namespace veltra::inference::contrast {

// Why a fit offers no denominator degrees of freedom.
enum class NoDfReason : std::uint8_t {
  FitKindWithoutDf = 0,
  NotComputed = 1,
  NoRecord = 2,
  PassFailed = 3,
};

std::string_view display(NoDfReason reason);

// The reason a fit gives no df, from its Satterthwaite record (absent: the fit kind has none);
// none for a usable record.
std::optional<NoDfReason> no_df_reason(
    const std::optional<lmm::satterthwaite::SatterthwaiteState>& record);

// A note raised by a contrast before or while it is tested.
struct ContrastNote {
  // The contrast puts weight on aliased coefficient `index` (position among all p).
  struct Aliased {
    std::size_t index = 0;
    friend bool operator==(const Aliased&, const Aliased&) = default;
  };
  // The `rows` contrast rows span only `rank` directions of their covariance.
  struct Rank {
    std::size_t rank = 0;
    std::size_t rows = 0;
    friend bool operator==(const Rank&, const Rank&) = default;
  };
  std::variant<Aliased, Rank> kind;
  friend bool operator==(const ContrastNote&, const ContrastNote&) = default;
};

struct Inputs {
  Eigen::VectorXd beta;                    // kept coefficients, kept order
  std::vector<Eigen::MatrixXd> jacobians;  // the record's, then V / sigma2 when A has rows
  const lmm::satterthwaite::SatterthwaiteState* state = nullptr;  // borrowed

  // The inputs of a contrast test on `state`; beta_all has all p coefficients. An index of the
  // kept list outside beta_all is a Fault.
  static Inputs make(std::span<const double> beta_all,
                     const lmm::satterthwaite::SatterthwaiteState& state);
  // One contrast row over all p coefficients, restricted to the kept columns.
  static std::vector<double> restrict(const lmm::satterthwaite::SatterthwaiteState& state,
                                      std::span<const double> c);

  // The borrowed view the contest routines read; valid while this and the record live.
  contest::View view() const;
};

// Aliased notes for an L of rows x p entries (row after row): one per column outside the kept
// list with a non-zero entry in some row, ascending. None without a kept list or for p = 0.
std::vector<ContrastNote> aliased_notes(const lmm::satterthwaite::SatterthwaiteState& state,
                                        std::span<const double> l, std::size_t p);

}  // namespace veltra::inference::contrast
