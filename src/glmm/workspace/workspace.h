// glmm::workspace::GlmmWorkspace: the whole mutable state of one GLMM fit, and its layout choice.
//
// The random-effect layout, the parameter vector (theta, the fixed effects, and a log dispersion
// for Gamma and negative binomial) with bounds, the BOBYQA solvers with their configurations,
// the gradient-search state and settings, the fixed-effect search scaling and every scratch
// buffer of the inner solves. Layout of the inner solve:
//   0 blocked     one grouping factor, one dense q x q block per cluster (q <= 8)
//   1 structured  + a nested intercept grouping and crossed intercept groupings (<= 6, <= 500
//                 crossed levels): dense cluster blocks and a crossed tail by Schur complement
//   2 packed rows anything else: a fixed number of nonzeros per row, one sparse system
//
// Reference: the layouts follow Bates et al., J. Stat. Softw. 67 (2015), section 3.7 (sparse
// structure of Lambda'Z'WZ Lambda); BOBYQA settings after Powell, DAMTP 2009/NA06.
// Inputs: a random-effect structure (Fault without one). Memory: every buffer is sized here, once
// per fit, so that objective evaluations do not allocate; records that later stages build (the
// quadrature index and gradient, the exact-gradient and exact-Hessian buffers, the packed sparse
// structure, the structured sparse tail) are added with the code that builds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "glmm/agq/gradient.h"
#include "glmm/agq/rules.h"
#include "glmm/assembled/assembly_bufs.h"
#include "glmm/derivative/dual_scratch.h"
#include "glmm/outcome.h"
#include "glmm/assembled/packed_hessian.h"
#include "glmm/assembled/packed_schur_gradient.h"
#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "glmm/pirls/structured.h"
#include "lmm/groupings.h"
#include "optim/bfgs.h"
#include "optim/bobyqa.h"
#include "spec/model.h"

namespace veltra::glmm::workspace {

enum : std::uint8_t { kLayoutBlocked = 0, kLayoutStructured = 1, kLayoutPacked = 2 };

// log-dispersion bounds: ln 1e-6 .. ln 1e6 (Gamma), ln 1e-3 .. ln 1e4 (negative-binomial shape)
inline constexpr double kGammaLogDispBound = 13.815510557964274;
inline constexpr double kNbLogShapeLower = -6.907755278982137;
inline constexpr double kNbLogShapeUpper = 9.210340371976184;

struct StructuredScratch {
  std::vector<double> blocks;         // G d^2
  std::vector<double> coupling;       // d min(6n, G T)
  std::vector<double> tail;           // T^2
  std::vector<double> zl;             // n_s d: rows of Z Lambda
  std::vector<double> extra_lambdas;  // 6
};

struct StructuredPattern {
  std::vector<std::uint32_t> extra_cols;     // 6 n_s
  std::vector<std::uint8_t> extra_counts;    // n_s
  std::vector<std::uint32_t> coupling_cols;  // 6 n_s
  std::vector<std::uint32_t> coupling_ptr;   // G + 1
  std::vector<std::uint32_t> extra_slots;    // 6 n_s
  std::optional<std::uint64_t> csr_mask;
  std::uint32_t csr_builds = 0;  // coupling index builds so far (it is rebuilt only on a new mask)
  // The sparse tail structure (built with the design, for T > 0), used by the double solves
  // unless `dense_tail` is set. With it, the tail holds S after a factorization, not its factor.
  std::optional<StructuredSchur> sparse_tail;
  bool dense_tail = false;

  // The coupling count of an index built with every crossed grouping present (mask 0), which
  // sizes the dual buffers of the exact derivatives; nothing when the index has another mask.
  std::optional<std::uint64_t> full_coupling_count(std::size_t n_groups) const {
    if (csr_mask && *csr_mask == 0 && coupling_ptr.size() > n_groups) return coupling_ptr[n_groups];
    return std::nullopt;
  }
};

struct BorderScratch {
  std::vector<double> gradient;  // p
  Eigen::MatrixXd border;        // p x p
  Eigen::MatrixXd coupling;      // p x nu
  Eigen::MatrixXd solved;        // nu x p
  Eigen::MatrixXd step;          // p x p
  AlignedDoubles factor_mem;     // p, rounded up to 8
  // Set while an evaluation runs whose caller reads `border` afterwards (it then belongs to the
  // returned point).
  bool read_after = false;
};

struct InferenceScratch {
  Eigen::MatrixXd joint;  // (n_theta + p)^2
  Eigen::MatrixXd beta_a, beta_b, beta_c, beta_d;  // p x p
  Eigen::MatrixXd theta_cov;  // n_theta^2, NaN
  std::vector<double> joint_vec;  // n_theta + p
  std::vector<double> rows;       // n
  std::vector<double> beta_1, beta_2, beta_3, beta_4;  // p
  double pivot_ratio = kNaN;
};

// The standard-error driver's state (glmm/se/se.h): the evaluation point of its deviance
// evaluations (the base point, the optimum, is `se_center`), the modes and means saved at the
// optimum, the matrices of the fixed-effect Schur complement, the cached hyper-dual buffers, and
// which Hessian route served last.
struct SeScratch {
  std::vector<double> eval;         // n_theta + p
  std::vector<double> saved_modes;  // max(n_modes, 1)
  std::vector<double> saved_means;  // n
  Eigen::MatrixXd m, n_mat, r, s;   // p x nu, nu x p, n x p, p x p (sized by their first use)
  std::unique_ptr<derivative::GlmmDualScratch> hyper;  // the hyper-dual route's (tags 5..9)
  std::uint64_t evaluations = 0;    // deviance evaluations of the last driver call
  std::uint8_t route = 0;           // the last route tried: 1 exact, 2 quadrature gradient,
                                    // 3 hyper-dual, 4 differences (0 none)
  std::uint8_t warm_start = 0;      // every evaluation restarts from the saved modes
  std::uint8_t not_pd = 0;          // the last driver call formed a finite Hessian that was not
                                    // positive definite (and so fell back)
  // Packed differences: du/dx, the modes' first-order change along each outer parameter at the
  // base point (n_modes x P, column k for parameter k), and whether the restarts read it.
  Eigen::MatrixXd mode_slopes;
  std::vector<double> slot_deriv;  // one packed row's d(values)/d theta_a
  std::uint8_t predicted = 0;
};

struct NbGroup {
  double count = 0.0;
  double multiplicity = 0.0;
};

struct LastStage {
  std::uint32_t payload = 0;
  std::uint8_t code = 255;  // none
};

// What the boundary refit of the last fit did: whether it ran, the deviance at its start (the
// pinned point), the lowest deviance its run saw, and whether its point was kept (lower than the
// start) or the start restored. Cleared at the start of every fit.
struct RefitRecord {
  double start = kNaN;
  double best = kNaN;
  std::uint64_t evaluations = 0;
  bool ran = false;
  bool kept = false;
};

struct GlmmWorkspace {
  lmm::LmmGroupings groupings;
  std::vector<NbGroup> nb_groups;
  PackedScratch packed;
  optim::bobyqa::Solver joint_solver;
  std::optional<optim::bobyqa::Solver> warm_joint_solver;
  std::vector<double> params, lower, upper;
  BetaScale beta_scale;
  std::vector<double> saved_params;
  optim::bobyqa::Solver theta_solver;
  std::optional<optim::bobyqa::Solver> warm_theta_solver;
  std::optional<optim::bobyqa::Solver> polish_solver;
  std::vector<double> theta_params, theta_lower, theta_upper;
  optim::bfgs::BfgsState bfgs;
  std::vector<double> search_point;
  std::optional<std::pair<std::vector<double>, double>> carried_inverse_hessian;
  PirlsScratch<double> pirls;
  std::vector<double> z_slopes;
  std::vector<double> prior_weights;
  std::vector<double> weights_work;
  std::vector<double> mode_best;
  Eigen::MatrixXd schur_rows;
  StructuredScratch structured;
  StructuredPattern pattern;
  std::vector<std::uint32_t> row_codes;
  std::vector<std::vector<std::uint32_t>> extra_codes;  // structured: each extra grouping's codes
  BorderScratch border;
  std::vector<double> beta_hat, beta_work, beta, beta_best;
  std::vector<double> mode_first, beta_first;
  pirls::ExactProfileBufs exact_profile;
  InferenceScratch inference;
  GlmmEstimates estimates;  // results of the last fit_glmm
  std::vector<double> se_center, se_steps;
  SeScratch se;
  std::optional<std::vector<double>> offset;
  std::vector<double> outer_scratch;
  agq::ClusterRowIndex agq_rows;  // rows by cluster for the quadrature objective, refilled in place
  // The gradient search's assembly buffers, rebuilt only when the model shape changes.
  std::optional<assembled::AssemblyBufs<double>> assembly;
  // Caches of the exact Hessian routes, empty until a route builds them; each route takes its
  // record out while it runs and puts it back on every way out.
  std::unique_ptr<derivative::GlmmDualScratch> dual_scratch;         // the dual widths
  std::unique_ptr<assembled::PackedGradientBufs> packed_gradient;    // the packed route
  // The gradient search's buffers on the Schur form of the packed layout.
  std::unique_ptr<assembled::PackedSchurGradientBufs> packed_schur_gradient;
  // The analytic quadrature gradient of the gradient search and of the standard errors' route
  // over it: built for (p, nagq) on first use and kept while that shape holds
  // (`quadrature_gradient`).
  std::optional<agq_gradient::AgqGd> agq_gradient;

  std::optional<double> held_dispersion;
  std::optional<double> start_dispersion;
  optim::bobyqa::Config joint_config;
  optim::bobyqa::Config theta_config;
  std::optional<double> pirls_tol;
  std::size_t row_block = 4096;
  std::uint8_t se_flags[3] = {0, 0, 0};
  LastStage last_stage;  // the gradient search: payload its gradient count, code its stop
  RefitRecord last_refit;
  double grad_decrement = std::numeric_limits<double>::quiet_NaN();
  std::uint8_t grad_outcome = 255;  // 0 accepted, 1 fallback, 3 polish; 255 no search
  double nb_shape = kNaN;
  // Per fit: nb_shape is the caller's (a start's shape, a parent fit's optimum), not the GLM's.
  bool nb_shape_given = false;
  double dispersion = 1.0;
  std::size_t n_modes = 0;
  std::size_t n_beta = 0;
  std::size_t n_theta = 0;
  std::size_t grad_max_iters = 200;
  std::size_t grad_max_halvings = 30;
  double grad_armijo = 1e-4;
  double grad_tol = 1e-6;
  double grad_max_step = 0.5;
  double grad_min_decrease = 1e-10;
  double eta_scale = 1.0;
  double response_scale = 1.0;
  double objective = std::numeric_limits<double>::infinity();
  std::uint32_t unconverged_solves = 0;
  std::uint64_t search_solves = 0;  // Laplace solves of the gradient search
  bool exact_gradient = true;  // false: the Laplace search has no gradient (tests and benches)
  bool grad_search_cold = false;
  bool grad_search_warm = false;
  // Per fit: a caller's covariance start is next to the optimum (fit::FitOptions).
  bool start_near_optimum = false;
  // Per fit: the start is the Laplace fit of the same model under heavy prior weights, the
  // quadrature optimum to O(1 / weight); the joint stage keeps it unless its search gains more
  // than the objective's rounding.
  bool start_from_laplace = false;
  std::uint8_t family = 0;
  std::uint8_t link = 0;
  std::uint8_t has_prior_weights = 0;
  std::uint8_t status_bytes[3] = {0, 0, 0};
  std::uint8_t fallback_flags[2] = {0, 0};
  std::uint8_t layout = kLayoutBlocked;
  std::uint8_t profile_mode = 0;
  std::uint8_t nagq = 1;
  // A quadrature fit under heavy prior weights starts from the Laplace fit of the same model:
  // that fit's workspace, built on the first such fit and kept for the next.
  std::unique_ptr<GlmmWorkspace> laplace_start;

  GlmmWorkspace(optim::bobyqa::Solver joint, optim::bobyqa::Solver theta)
      : joint_solver(std::move(joint)), theta_solver(std::move(theta)) {}

  // The layout for the model's random-effect structure, then from_groupings.
  static GlmmWorkspace for_cluster_spec_ext(std::size_t p, const spec::ModelSpec& spec, std::size_t n,
                                            std::span<const std::size_t> primary_slopes,
                                            std::span<const std::vector<std::size_t>> extra_slopes,
                                            std::uint8_t nagq);
  // Every field for the given layout.
  static GlmmWorkspace from_groupings(lmm::LmmGroupings groupings, std::uint8_t family,
                                      std::uint8_t link, std::size_t p, std::size_t n,
                                      std::uint8_t nagq, std::uint8_t layout);

  spec::Family family_of() const { return {static_cast<spec::FamilyTag>(family), link}; }
};

// The layout code that for_cluster_spec_ext chooses for these groupings.
std::uint8_t choose_layout(const lmm::LmmGroupings& groupings);

// The workspace's analytic quadrature gradient for (n_beta, nagq), rebuilt when its shape differs,
// with its row index refilled from the first n cluster codes.
agq_gradient::AgqGd& quadrature_gradient(GlmmWorkspace& ws, std::size_t n_beta,
                                         std::span<const std::uint32_t> cluster_codes);

// The sparse tail structure the double structured solves factor with (the pattern's, unless its
// dense-tail flag is set), or nullptr: then the tail matrix holds L_S after an evaluation, else S
// with its factor in the structure. Solves and inverses on that factorization take this.
inline StructuredSchur* tail_in_use(StructuredPattern& pattern) {
  return pattern.sparse_tail && !pattern.dense_tail ? &*pattern.sparse_tail : nullptr;
}

}  // namespace veltra::glmm::workspace
