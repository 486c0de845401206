// The optimizer layer of the mixed-model drivers: the objective interface and the BOBYQA
// minimisation wrapper.
//
// `bobyqa_minimize` runs a prebuilt `bobyqa::Solver` (optim/bobyqa.h) over any `Objective`; it
// adds no scaling and no bound handling of its own. The solver owns every work array, so
// repeated minimisations on one solver allocate nothing. Objectives are borrowed for the call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "optim/bobyqa.h"

namespace veltra::optim {

// A function to be minimised. `value` returns none when the point cannot be evaluated
// acceptably. `radius` is the optimizer's current resolution rho when the call comes from
// `bobyqa_minimize` (rhobeg first, then falling towards rhoend); an objective may use it to set
// its own accuracy, and callers outside the optimizer pass any value.
class Objective {
 public:
  virtual ~Objective() = default;
  virtual std::optional<double> value(std::span<const double> x, double radius) = 0;
};

// What a gradient search needs besides values: the gradient at the point of the most recent
// `value` (false when none is available) and an optional starting curvature (coordinate,
// positive value) for the diagonal of the inverse-Hessian approximation.
class GradObjective : public Objective {
 public:
  virtual bool gradient(std::span<double> out) = 0;
  virtual std::optional<std::pair<std::size_t, double>> start_curvature() { return std::nullopt; }
};

// Makes a function double(point, radius) an Objective; its value is always present.
template <class F>
class ValueFn final : public Objective {
 public:
  explicit ValueFn(F f) : f_(std::move(f)) {}
  std::optional<double> value(std::span<const double> x, double radius) override {
    return static_cast<double>(f_(x, radius));
  }

 private:
  F f_;
};
template <class F>
ValueFn(F) -> ValueFn<F>;

// Minimises `objective` from x within [lower, upper]; x holds the best point on return. A value
// of none is handed to the optimizer as NaN (which it sees as 1e30). The result is the solver's:
// best value, evaluation count (every point evaluated, restarts included) and stop status.
bobyqa::Result bobyqa_minimize(bobyqa::Solver& solver, Objective& objective, std::span<double> x,
                               std::span<const double> lower, std::span<const double> upper);

}  // namespace veltra::optim
