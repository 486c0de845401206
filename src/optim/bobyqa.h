// BOBYQA: bound-constrained minimisation without derivatives by quadratic interpolation.
//
// Computes an approximate minimiser of f over the box lower <= x <= upper from function values
// only. Follows M.J.D. Powell, "The BOBYQA algorithm for bound constrained optimization without
// derivatives", DAMTP 2009/NA06: a quadratic model interpolates f at npt points
// (n + 2 <= npt <= (n+1)(n+2)/2); the freedom left by the interpolation conditions is taken up
// by the least Frobenius norm of the change of the model's second derivative, with the inverse
// of the interpolation system kept in factored form (BMAT, ZMAT: Omega = Z Z'). Each iteration
// takes a truncated conjugate-gradient step in the box and the trust region, or a step that
// improves the geometry of the points (one that makes a Lagrange function large), and replaces
// one point by the new one through an update of the factored inverse.
//
// Departures from the paper, chosen for this program:
//   - Powell's rescue of the interpolation set is a rebuild here: when the updating formula's
//     denominator has become useless, the set is built afresh around the best point with radius
//     rho, which costs npt - 1 evaluations instead of fewer but is simple and robust;
//   - an optional restart policy: a run that has spent a fraction of the evaluations that
//     remained at its start is interrupted once and a new run starts from the best point with
//     radius rhobeg (at most `max_restarts` times);
//   - every evaluation goes through one moderation step (see `Solver::minimize`).
//
// Inputs: finite bounds after limiting to +-DBL_MAX/4, upper - lower >= 2 rhobeg (checked; status
// 5 otherwise). Memory: the solver owns every work array, sized once by `build` for its n and npt;
// a minimisation reuses them and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltra::optim::bobyqa {

// At most `max_restarts` restarts of a run from the best point with radius rhobeg, each once
// the run has spent `budget_fraction` of the evaluations that remained at its start.
// `rel_improvement_tol` and `stall_count` govern further restarts after the first and have no
// effect with one restart.
struct RestartPolicy {
  std::uint64_t max_restarts = 1;
  double rel_improvement_tol = 1e-6;
  std::uint64_t stall_count = 0;
  double budget_fraction = 0.125;
};

struct Config {
  std::optional<RestartPolicy> restart;
  // Stop (status 2) when the best value fell by at most abs + rel * max(|f|, 1) between two
  // reductions of rho. Absent: never.
  std::optional<double> rel_decrease_tol;
  std::optional<double> abs_decrease_tol;
  std::size_t npt = 0;
  double rhobeg = 0.5;
  double rhoend = 1e-6;
  std::uint64_t maxfun = 0;
  // Stop (status 3, as at maxfun) after this many evaluations, where the restart policy's
  // schedule still reads maxfun: the run is the one maxfun gives, cut short. 0: never.
  std::uint64_t stop_after = 0;
  double target = -std::numeric_limits<double>::infinity();
  // With npt = (n+1)(n+2)/2 the interpolant is a full quadratic; the switch then turns off the
  // comparison with the alternative least-Frobenius-norm model. No effect for smaller npt.
  bool fully_quadratic = false;
};

enum class Status : std::uint8_t {
  Converged = 0,          // rho reached rhoend
  TargetReached = 1,      // a value at or below the target
  DecreaseStop = 2,       // the decrease tolerances ended the run
  BudgetExhausted = 3,    // maxfun evaluations (or stop_after, or request_stop)
  Degenerate = 4,         // the model cannot continue (non-finite, denominators lost)
  InvalidArguments = 5,   // point or bounds refused, or an invalid configuration
  AllocationFailure = 6,  // building the work arrays failed
};

struct Result {
  double f = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t evaluations = 0;
  Status status = Status::InvalidArguments;
};

// A non-owning reference to an evaluation function double(point, rho).
class EvalRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EvalRef>)
  EvalRef(F& f)  // NOLINT: implicit on purpose, like a function reference
      : object_(static_cast<void*>(&f)), call_([](void* o, std::span<const double> x, double rho) {
          return static_cast<double>((*static_cast<F*>(o))(x, rho));
        }) {}
  double operator()(std::span<const double> x, double rho) const { return call_(object_, x, rho); }

 private:
  void* object_;
  double (*call_)(void*, std::span<const double>, double);
};

class Solver {
 public:
  // Checks the configuration (status 5 when invalid) and sizes every work array (status 6 when
  // that fails).
  static std::expected<Solver, Status> build(std::size_t n, const Config& config);

  // Minimises from x within [lower, upper]; x holds the best point evaluated on return (unchanged
  // on status 5). Evaluation rule: a point with a NaN coordinate is not passed to `eval` (its
  // value is NaN); otherwise `eval` sees a copy clamped to +-DBL_MAX. A NaN value becomes 1e30,
  // others are clamped to [-DBL_MAX, 1e30]. Every point counts as one evaluation.
  Result minimize(EvalRef eval, std::span<double> x, std::span<const double> lower,
                  std::span<const double> upper);

  std::size_t dimension() const { return n_; }
  // Ends the minimisation in progress before its next evaluation, with status 3 as at maxfun and
  // the best point so far, unless the run ends first on its own status: for an evaluation
  // function that has seen the search reach a point from which the caller need not follow it.
  // Each minimize starts without the request (a restart of the run keeps it).
  void request_stop() { stop_requested_ = true; }
  const Config& config() const { return config_; }

  // Times the interpolation set was rebuilt in the last minimisation because the updating
  // formula had lost its accuracy (diagnostics).
  std::uint64_t rebuilds() const { return rebuilds_; }

  // Largest |H W - I| over the interpolation system of the current model (test support: the
  // factored inverse must stay the inverse of the system that the points define).
  double inverse_residual() const;

 private:
  Solver() = default;

  Status run(std::span<const double> start, std::optional<double> f_start, bool& interrupted);
  bool evaluate_rel(std::span<const double> xrel, double rho, double& f, Status& stop);
  double evaluate_point(std::span<const double> point, double rho);
  bool build_model(double r, std::optional<double> f_base, double rho, Status& stop);
  void shift_gopt_to_xopt();
  void shift_base();
  double trsbox(double delta, double& crvmin);
  void hess_times(std::span<const double> v, std::span<double> out) const;
  double model_step_value() const;
  void altmov(std::size_t knew, double adelt, double& alpha, double& cauchy);
  double vlag_and_beta();
  void update_inverse(std::size_t knew, double beta, double denom);
  void update_model(std::size_t knew, double f, double diff);
  bool try_alternative_model(std::size_t& itest);
  bool model_finite() const;

  double& xpt(std::size_t k, std::size_t j) { return xpt_[k * n_ + j]; }
  double xpt(std::size_t k, std::size_t j) const { return xpt_[k * n_ + j]; }
  double& bmat(std::size_t r, std::size_t j) { return bmat_[r * n_ + j]; }
  double bmat(std::size_t r, std::size_t j) const { return bmat_[r * n_ + j]; }
  double& zmat(std::size_t k, std::size_t c) { return zmat_[k * nptm_ + c]; }
  double zmat(std::size_t k, std::size_t c) const { return zmat_[k * nptm_ + c]; }
  double& hq(std::size_t i, std::size_t j) { return hq_[i * n_ + j]; }
  double hq(std::size_t i, std::size_t j) const { return hq_[i * n_ + j]; }

  Config config_{};
  std::size_t n_ = 0;
  std::size_t npt_ = 0;
  std::size_t nptm_ = 0;  // npt - n - 1, the columns of Z

  // The interpolation problem, relative to the base point xbase_.
  std::vector<double> xbase_, xpt_, fval_, xopt_, gopt_, hq_, pq_, bmat_, zmat_, sl_, su_;
  std::size_t kopt_ = 0;
  double xoptsq_ = 0.0;

  // Step and update scratch.
  std::vector<double> xnew_, xalt_, d_, vlag_, wv_, hw_, gnew_, s_, hs_, hred_, hcol_, glag_,
      wstep_, xsav_, shift_w_, fdiff_, alt_pq_, alt_g_, nvec_a_, nvec_b_;
  std::vector<signed char> xbdi_;

  // The current call.
  std::vector<double> lower_, upper_, point_, eval_x_, best_x_, start_x_;
  std::uint64_t nf_ = 0;
  std::uint64_t rebuilds_ = 0;
  std::uint64_t interrupt_at_ = 0;
  bool may_interrupt_ = false;
  bool stop_requested_ = false;
  bool have_best_ = false;
  double best_f_ = 0.0;
  EvalRef* eval_ = nullptr;
};

}  // namespace veltra::optim::bobyqa
