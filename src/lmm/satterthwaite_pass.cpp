// The Satterthwaite stencil pass on a fitted linear mixed model's kernel: the scratch, the
// contrast covariance at the kernel's last point, the recentring of the response and the stencil
// itself.
//
// Evaluation counts: gradient route 1 + 2K deviances and 2K gradients; deviance route
// 1 + 2K + K(K-1) deviances; 2K contrast covariances either way (at the centre it is the
// identity by construction).
#include <algorithm>
#include <cmath>

#include "fault.h"
#include "lmm/kernel/deviance.h"
#include "lmm/pg_grad.h"
#include "lmm/re_map.h"
#include "lmm/satterthwaite.h"
#include "sparse/schur.h"
#include "sparse/workspace.h"

namespace veltra::lmm::satterthwaite {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// Replaces y by y - X~ beta~ in every cross-product of the dense statistics that involves the
// response, keeping the replaced entries. The profiled deviance and C are invariant under this
// shift; the kernel then works with residual-sized numbers instead of a small difference of
// large ones.
void recentre_dense(DenseLmmKernel& dense, std::span<const double> beta, StencilScratch& sc) {
  kernel::LmmSuffStats& st = *dense.stats;
  const auto p = static_cast<Eigen::Index>(st.p());
  if (beta.size() < static_cast<std::size_t>(p)) throw Fault("stencil_pass: beta shorter than p");
  Eigen::MatrixXd& g = st.xy_gram;
  Eigen::MatrixXd& xz = st.xy_z;
  sc.saved_gram_row = g.row(p).head(p + 1).transpose();
  sc.saved_zy = xz.row(p).transpose();
  // X'(y - X b): the Gram matrix holds its lower triangle only.
  for (Eigen::Index k = 0; k < p; ++k) {
    double v = g(p, k);
    for (Eigen::Index j = 0; j < p; ++j) {
      v -= beta[static_cast<std::size_t>(j)] * (j <= k ? g(k, j) : g(j, k));
    }
    g(p, k) = v;
  }
  // (y - Xb)'(y - Xb) = y'y - sum_k b_k (X'y_k + X'(y - Xb)_k).
  double yy = g(p, p);
  for (Eigen::Index k = 0; k < p; ++k) {
    yy -= beta[static_cast<std::size_t>(k)] * (sc.saved_gram_row(k) + g(p, k));
  }
  g(p, p) = yy;
  // Z'(y - Xb).
  for (Eigen::Index c = 0; c < xz.cols(); ++c) {
    double v = xz(p, c);
    for (Eigen::Index k = 0; k < p; ++k) v -= beta[static_cast<std::size_t>(k)] * xz(k, c);
    xz(p, c) = v;
  }
  kernel::precompute_balanced_collapse(st, *dense.scratch);
  kernel::precompute_group_regressions(st, *dense.scratch);
}

// Puts back what recentre_dense replaced, bit for bit, and redoes the precomputations.
void restore_dense(DenseLmmKernel& dense, const StencilScratch& sc) {
  kernel::LmmSuffStats& st = *dense.stats;
  const auto p = static_cast<Eigen::Index>(st.p());
  st.xy_gram.row(p).head(p + 1) = sc.saved_gram_row.transpose();
  st.xy_z.row(p) = sc.saved_zy.transpose();
  kernel::precompute_balanced_collapse(st, *dense.scratch);
  kernel::precompute_group_regressions(st, *dense.scratch);
}

// The same for the sparse workspace: the response column of Z'W[X~ y] (rows of width p + 1) and
// the response row and column of [X~ y]'W[X~ y] (both triangles are stored).
void recentre_sparse(sparse::SparseLmmWorkspace& ws, std::span<const double> beta,
                     StencilScratch& sc) {
  const auto p = static_cast<Eigen::Index>(ws.p);
  const std::size_t width = ws.n_rhs;
  if (width == 0) throw Fault("chunk size must be non-zero");
  if (beta.size() < ws.p) throw Fault("stencil_pass: beta shorter than p");
  Eigen::MatrixXd& g = ws.xy_gram;
  sc.saved_gram_row = g.row(p).head(p + 1).transpose();
  for (Eigen::Index k = 0; k < p; ++k) {
    double v = g(p, k);
    for (Eigen::Index j = 0; j < p; ++j) v -= beta[static_cast<std::size_t>(j)] * g(k, j);
    g(p, k) = v;
    g(k, p) = v;
  }
  double yy = g(p, p);
  for (Eigen::Index k = 0; k < p; ++k) {
    yy -= beta[static_cast<std::size_t>(k)] * (sc.saved_gram_row(k) + g(p, k));
  }
  g(p, p) = yy;
  const std::size_t rows = ws.zt_xy.size() / width;
  sc.saved_zy.resize(static_cast<Eigen::Index>(rows));
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = ws.zt_xy.data() + i * width;
    sc.saved_zy(static_cast<Eigen::Index>(i)) = row[ws.p];
    double v = row[ws.p];
    for (std::size_t k = 0; k < ws.p; ++k) v -= beta[k] * row[k];
    row[ws.p] = v;
  }
}

void restore_sparse(sparse::SparseLmmWorkspace& ws, const StencilScratch& sc) {
  const auto p = static_cast<Eigen::Index>(ws.p);
  ws.xy_gram.row(p).head(p + 1) = sc.saved_gram_row.transpose();
  ws.xy_gram.col(p).head(p + 1) = sc.saved_gram_row;
  const std::size_t width = ws.n_rhs;
  for (Eigen::Index i = 0; i < sc.saved_zy.size(); ++i) {
    ws.zt_xy[static_cast<std::size_t>(i) * width + ws.p] = sc.saved_zy(i);
  }
}

// What the pass reads of either kernel variant.
struct KernelFacts {
  const kernel::DesignQr* design_qr = nullptr;
  std::size_t p = 0;
  std::size_t n = 0;
  bool reml = true;
  bool gradient = false;  // the dense kernel's group regressions are in force
};

KernelFacts facts_of(LmmKernel& kernel) {
  KernelFacts f;
  if (kernel.is_dense()) {
    const DenseLmmKernel& dense = kernel.dense();
    f.design_qr = &dense.stats->design_qr;
    f.p = dense.stats->p();
    f.n = dense.stats->n_rows;
    f.reml = dense.scratch->criterion == static_cast<std::uint8_t>(Criterion::Reml);
    f.gradient = dense.scratch->n_regressions > 0;
  } else {
    const sparse::SparseLmmWorkspace& ws = kernel.sparse_workspace();
    f.design_qr = &ws.design_qr;
    f.p = ws.p;
    f.n = ws.n;
    f.reml = ws.criterion == Criterion::Reml;
  }
  return f;
}

double kernel_sigma2(const LmmKernel& kernel) {
  if (kernel.is_dense()) return kernel.dense().scratch->sigma2;
  const auto& ws = kernel.sparse().workspace;
  if (!ws) throw Fault("sparse LMM kernel used before accumulate_lmm_rows");
  return ws->sigma2;
}

// A pair of matrices from the pool (or a fresh one when it is empty).
MatrixPair take_matrices(StencilScratch& sc, Eigen::Index p) {
  if (sc.cov_pool.empty()) return {Eigen::MatrixXd::Zero(p, p), Eigen::MatrixXd::Zero(p, p)};
  MatrixPair out = std::move(sc.cov_pool.back());
  sc.cov_pool.pop_back();
  return out;
}

VectorPair take_vectors(StencilScratch& sc) {
  if (sc.pair_pool.empty()) return {};
  VectorPair out = std::move(sc.pair_pool.back());
  sc.pair_pool.pop_back();
  return out;
}

// Returns the collected covariance and gradient pairs to their pools.
void recycle(StencilScratch& sc, Collected& c) {
  for (MatrixPair& m : c.cov_pairs) sc.cov_pool.push_back(std::move(m));
  c.cov_pairs.clear();
  for (VectorPair& v : sc.grad_pairs) sc.pair_pool.push_back(std::move(v));
  sc.grad_pairs.clear();
  c.steps.clear();
  c.dev_pairs.clear();
}

struct Stencil {
  LmmKernel& kernel;
  std::span<const double> theta_hat;
  double sigma2_hat;  // the kernel's residual variance at theta^
  double step_scale;  // PassInputs::step_scale
  std::span<const double> reach;  // block_reach of theta^
  StencilScratch& sc;
  Collected& c;

  // The deviance at theta^ + a e_i + b e_j (j may equal i with b = 0); theta_work is restored.
  double deviance_at(std::size_t i, double a, std::size_t j, double b) {
    sc.theta_work[i] = theta_hat[i] + a;
    if (b != 0.0) sc.theta_work[j] = theta_hat[j] + b;
    const double d = kernel.deviance(sc.theta_work);
    sc.theta_work[i] = theta_hat[i];
    sc.theta_work[j] = theta_hat[j];
    return d;
  }

  // The gradient route; false when an evaluation was unusable (the caller then restarts on the
  // deviance route).
  bool gradient_route() {
    DenseLmmKernel& dense = kernel.dense();
    const std::size_t k_count = c.active.size();
    const auto p = static_cast<Eigen::Index>(sc.solve.rows());
    for (std::size_t k = 0; k < k_count; ++k) {
      const std::size_t u = c.active[k];
      c.steps.push_back(stencil_step(theta_hat[u], reach[u], kGradientStep, step_scale));
    }
    // The pooled gradients hold the K active components.
    const auto ek = static_cast<Eigen::Index>(k_count);
    for (VectorPair& v : sc.pair_pool) {
      v.first.resize(ek);
      v.second.resize(ek);
    }
    for (std::size_t k = 0; k < k_count; ++k) {
      const std::size_t u = c.active[k];
      const double h = c.steps[k];
      MatrixPair cov = take_matrices(sc, p);
      VectorPair grad = take_vectors(sc);
      double d[2];
      for (int side = 0; side < 2; ++side) {
        d[side] = deviance_at(u, side == 0 ? h : -h, u, 0.0);
        if (!std::isfinite(d[side]) ||
            !pg_grad::pg_gradient(*dense.stats, *dense.scratch, sc.gradient)) {
          sc.cov_pool.push_back(std::move(cov));
          sc.pair_pool.push_back(std::move(grad));
          return false;
        }
        Eigen::VectorXd& g = side == 0 ? grad.first : grad.second;
        g.resize(ek);
        for (std::size_t l = 0; l < k_count; ++l) {
          g(static_cast<Eigen::Index>(l)) = sc.gradient[c.active[l]];
        }
        unit_c_at_into(kernel, sc.centre_factor, sigma2_hat, sc.solve,
                       side == 0 ? cov.first : cov.second);
      }
      c.dev_pairs.emplace_back(d[0], d[1]);
      c.cov_pairs.push_back(std::move(cov));
      sc.grad_pairs.push_back(std::move(grad));
    }
    return true;
  }

  void deviance_route() {
    const std::size_t k_count = c.active.size();
    const auto p = static_cast<Eigen::Index>(sc.solve.rows());
    for (std::size_t k = 0; k < k_count; ++k) {
      const std::size_t u = c.active[k];
      c.steps.push_back(stencil_step(theta_hat[u], reach[u], kDevianceStep, step_scale));
    }
    for (std::size_t k = 0; k < k_count; ++k) {
      const std::size_t u = c.active[k];
      const double h = c.steps[k];
      MatrixPair cov = take_matrices(sc, p);
      const double plus = deviance_at(u, h, u, 0.0);
      unit_c_at_into(kernel, sc.centre_factor, sigma2_hat, sc.solve, cov.first);
      const double minus = deviance_at(u, -h, u, 0.0);
      unit_c_at_into(kernel, sc.centre_factor, sigma2_hat, sc.solve, cov.second);
      c.dev_pairs.emplace_back(plus, minus);
      c.cov_pairs.push_back(std::move(cov));
    }
    for (std::size_t i = 0; i < k_count; ++i) {
      for (std::size_t j = i + 1; j < k_count; ++j) {
        const std::size_t ui = c.active[i];
        const std::size_t uj = c.active[j];
        const double plus = deviance_at(ui, c.steps[i], uj, c.steps[j]);
        const double minus = deviance_at(ui, -c.steps[i], uj, -c.steps[j]);
        c.mixed_pairs.emplace_back(plus, minus);
      }
    }
  }
};

}  // namespace

StencilScratch StencilScratch::make(std::size_t p, std::size_t n_theta) {
  const auto ep = static_cast<Eigen::Index>(p);
  StencilScratch sc;
  sc.contrast_rows = Eigen::MatrixXd::Zero(ep, ep);
  sc.centre_factor = Eigen::MatrixXd::Zero(ep, ep);
  sc.unit_row.assign(p, 0.0);
  sc.solve = Eigen::MatrixXd::Zero(ep, ep);
  sc.theta_work.reserve(n_theta);
  sc.gradient.assign(n_theta, 0.0);
  sc.grad_pairs.reserve(n_theta);
  sc.pair_pool.reserve(n_theta);
  sc.cov_pool.reserve(n_theta);
  const auto en = static_cast<Eigen::Index>(n_theta);
  for (std::size_t k = 0; k < n_theta; ++k) {
    sc.pair_pool.emplace_back(Eigen::VectorXd::Zero(en), Eigen::VectorXd::Zero(en));
    sc.cov_pool.emplace_back(Eigen::MatrixXd::Zero(ep, ep), Eigen::MatrixXd::Zero(ep, ep));
  }
  return sc;
}

namespace {

// The factor the kernel's last deviance evaluation left; its leading p x p block is L_X.
const Eigen::MatrixXd& fixed_factor(const LmmKernel& kernel) {
  if (kernel.is_dense()) return kernel.dense().scratch->xy_factor;
  const auto& ws = kernel.sparse().workspace;
  if (!ws) throw Fault("sparse LMM kernel used before accumulate_lmm_rows");
  return ws->r_factor;
}

}  // namespace

void unit_c_at_into(const LmmKernel& kernel, const Eigen::MatrixXd& centre_factor,
                    double sigma2_hat, Eigen::MatrixXd& m, Eigen::MatrixXd& out) {
  const Eigen::MatrixXd& lx = fixed_factor(kernel);
  // The ratio first: a response far from unit scale cannot overflow the products.
  const double ratio = kernel_sigma2(kernel) / sigma2_hat;
  const Eigen::Index p = m.rows();
  // M = L_X^-1 L^ is lower triangular: column i starts at row i.
  for (Eigen::Index i = 0; i < p; ++i) {
    for (Eigen::Index j = 0; j < i; ++j) m(j, i) = 0.0;
    for (Eigen::Index j = i; j < p; ++j) {
      double v = centre_factor(j, i);
      for (Eigen::Index k = i; k < j; ++k) v -= lx(j, k) * m(k, i);
      m(j, i) = v / lx(j, j);
    }
  }
  // (M'M)(i, j) for i <= j sums rows j..p-1.
  for (Eigen::Index j = 0; j < p; ++j) {
    for (Eigen::Index i = 0; i <= j; ++i) {
      const double v = ratio * m.col(i).tail(p - j).dot(m.col(j).tail(p - j));
      out(i, j) = v;
      out(j, i) = v;
    }
  }
}

std::vector<double> block_reach(const LmmGroupings& layout, std::span<const double> theta) {
  std::vector<double> reach(theta.size(), 0.0);
  for (const re_map::BlockRef& b : re_map::theta_blocks(layout)) {
    const std::size_t end = std::min(b.offset + b.k * (b.k + 1) / 2, theta.size());
    double largest = 0.0;
    for (std::size_t i = b.offset; i < end; ++i) largest = std::fmax(largest, std::fabs(theta[i]));
    for (std::size_t i = b.offset; i < end; ++i) reach[i] = largest;
  }
  return reach;
}

std::vector<std::size_t> active_entries(const LmmGroupings& layout, std::span<const double> theta) {
  std::vector<std::size_t> active;
  active.reserve(theta.size());
  // theta_diag and theta_col_len list every factor column of every block in theta order.
  for (std::size_t m = 0; m < layout.theta_diag.size(); ++m) {
    const std::size_t at = layout.theta_diag[m];
    const std::size_t len = layout.theta_col_len[m];
    if (at + len > theta.size()) throw Fault("active_entries: theta shorter than the layout");
    bool all_zero = true;
    for (std::size_t i = 0; i < len; ++i) all_zero = all_zero && theta[at + i] == 0.0;
    if (all_zero) continue;
    for (std::size_t i = 0; i < len; ++i) active.push_back(at + i);
  }
  return active;
}

SatterthwaiteState stencil_pass(LmmKernel& kernel, const LmmGroupings& layout,
                                const PassInputs& inputs) {
  if (inputs.scaling == nullptr) throw Fault("stencil_pass: no column scaling");
  const std::size_t n_theta = inputs.theta.size();

  // Residual df of the criterion.
  const KernelFacts before = facts_of(kernel);
  const std::size_t p = before.p;
  const auto ep = static_cast<Eigen::Index>(p);
  const double n = static_cast<double>(before.n);
  const double m = before.reml ? std::max(n - static_cast<double>(p), 0.0) : n;

  StencilScratch sc = StencilScratch::make(p, n_theta);
  Collected c;
  c.active = active_entries(layout, inputs.theta);
  c.steps.reserve(n_theta);
  c.dev_pairs.reserve(n_theta);
  c.mixed_pairs.reserve(n_theta * (n_theta - (n_theta > 0 ? 1 : 0)) / 2);
  c.cov_pairs.reserve(n_theta);
  c.centre_cov = Eigen::MatrixXd::Zero(ep, ep);

  if (kernel.is_dense()) {
    recentre_dense(kernel.dense(), inputs.beta_kernel, sc);
  } else {
    recentre_sparse(kernel.sparse_workspace(), inputs.beta_kernel, sc);
  }
  // The dense precomputations ran again: the route is decided on the recentred data.
  const KernelFacts facts = facts_of(kernel);

  // Contrast rows: coefficient j of the caller's columns, at its unit (the covariances of a
  // column far from unit scale stay within the doubles), on the standardized columns, then in
  // the kernel basis.
  std::span<double> unit(sc.unit_row);
  for (std::size_t j = 0; j < p; ++j) {
    inputs.scaling->unit_row(j, unit);
    facts.design_qr->solve_row(unit);
    for (std::size_t i = 0; i < p; ++i) {
      sc.contrast_rows(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = unit[i];
    }
  }

  // Centre. C and its derivatives are formed for the rows L_X(theta^)' / sigma^, where C at the
  // estimate is the identity; the caller's coefficient j is then the row
  // sigma^ (L_X(theta^)^-1 contrast_rows(j, .)')' of the basis.
  sc.theta_work.assign(inputs.theta.begin(), inputs.theta.end());
  c.centre_dev = kernel.deviance(sc.theta_work);
  const double sigma2_hat = std::isfinite(c.centre_dev) ? kernel_sigma2(kernel) : kNaN;
  const Eigen::MatrixXd& factor = fixed_factor(kernel);
  for (Eigen::Index j = 0; j < ep; ++j) {
    for (Eigen::Index i = 0; i < ep; ++i) sc.centre_factor(i, j) = i >= j ? factor(i, j) : 0.0;
  }
  c.basis.resize(ep, ep);
  const double sigma_hat = std::sqrt(sigma2_hat);
  for (Eigen::Index r = 0; r < ep; ++r) {
    for (Eigen::Index j = 0; j < ep; ++j) {
      double v = sc.contrast_rows(r, j);
      for (Eigen::Index k = 0; k < j; ++k) v -= factor(j, k) * c.basis(r, k);
      c.basis(r, j) = v / factor(j, j);
    }
  }
  c.basis *= sigma_hat;
  c.centre_cov.setIdentity();
  c.sigma2 = std::isfinite(c.centre_dev) ? 1.0 : kNaN;
  c.resid_df = m;

  const std::vector<double> reach = block_reach(layout, inputs.theta);
  Stencil stencil{kernel, inputs.theta, sigma2_hat, inputs.step_scale, reach, sc, c};
  bool gradient_done = false;
  if (facts.gradient) {
    gradient_done = stencil.gradient_route();
    if (!gradient_done) recycle(sc, c);
  }
  if (gradient_done) {
    c.grad_pairs = std::move(sc.grad_pairs);
  } else {
    stencil.deviance_route();
  }

  if (kernel.is_dense()) {
    restore_dense(kernel.dense(), sc);
  } else {
    restore_sparse(kernel.sparse_workspace(), sc);
  }

  SatterthwaiteState state;
  assemble(state, c);
  return state;
}

}  // namespace veltra::lmm::satterthwaite
