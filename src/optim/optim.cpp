/*
 * Bridges the optional-returning objective to a solver callback that yields a plain double, so a
 * missing value travels as a quiet NaN.
 */
#include "optim/optim.h"

#include <limits>

namespace veltra::optim {

bobyqa::Result bobyqa_minimize(bobyqa::Solver& solver, Objective& objective, std::span<double> x,
                               std::span<const double> lower, std::span<const double> upper) {
  auto eval = [&objective](std::span<const double> point, double rho) {
    return objective.value(point, rho).value_or(std::numeric_limits<double>::quiet_NaN());
  };
  return solver.minimize(eval, x, lower, upper);
}

}  // namespace veltra::optim
