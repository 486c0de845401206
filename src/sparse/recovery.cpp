/*
 * Turns what sparse_schur_factor leaves in the workspace into the random-effect vector by
 * substitution alone, with no new factorisation. prepare_recovery_bufs has to run before the last
 * evaluation, because the elimination saves family factors and couplings, and the sparse tail's
 * full solution, only while the buffers exist. recover_ranef then has to run before another
 * evaluation overwrites the right-hand sides it reads.
 */
#include "sparse/recovery.h"

#include <limits>
#include <vector>

#include "fault.h"

namespace veltra::sparse {

namespace {

// NaN fails the first comparison, so it is rejected along with zero, negatives and infinity.
bool positive_finite(double v) { return v > 0.0 && v < std::numeric_limits<double>::infinity(); }

}  // namespace

void prepare_recovery_bufs(SparseLmmWorkspace& ws) {
  const std::size_t G = ws.n_groups();
  const std::size_t d = ws.d;
  RecoveryBufs rb;
  rb.fam_factors.assign(G * d * d, 0.0);
  rb.fam_coupling_ptr.assign(G + 1, 0);
  if (ws.tail) {
    for (std::size_t c = 0; c < G; ++c) {
      std::size_t t_c = 0;
      for (std::size_t ci = ws.clique_ptr[c]; ci < ws.clique_ptr[c + 1]; ++ci) {
        t_c += ws.blocks[ws.clique[ci]].size;
      }
      // With d = 2 and clique blocks of sizes 1 and 3, t_c is 4 and the family takes 8 values.
      // Without a sparse tail the offsets stay zero, as the coupling is read from
      // ws.tail_coupling.
      rb.fam_coupling_ptr[c + 1] = rb.fam_coupling_ptr[c] + d * t_c;
    }
    rb.fam_coupling.assign(rb.fam_coupling_ptr[G], 0.0);
  }
  ws.recovery_bufs = std::move(rb);
}

bool recover_ranef(SparseLmmWorkspace& ws, std::span<const double> beta_kernel) {
  if (!ws.recovery_bufs) {
    ws.ranef.clear();
    return false;
  }
  // Moving the buffers into a local frees them on each later exit, throws included; the reset is
  // needed because a moved-from optional still holds a value.
  const RecoveryBufs rb = std::move(*ws.recovery_bufs);
  ws.recovery_bufs.reset();
  const std::size_t p = ws.p;
  if (beta_kernel.size() < p) throw Fault("sparse recovery: fixed effects shorter than p");
  const std::size_t G = ws.n_groups();
  const std::size_t d = ws.d;
  const std::size_t q = ws.groupings.q;
  const std::size_t qn = ws.q_nested();
  const std::size_t np = ws.groupings.nested ? ws.groupings.np : 0;
  const std::size_t T = ws.tail_dim();
  const std::size_t base = G * d;
  const auto ei = [](std::size_t v) { return static_cast<Eigen::Index>(v); };
  if (rb.fam_factors.size() != G * d * d || rb.fam_coupling_ptr.size() != G + 1) {
    throw Fault("sparse recovery: buffers do not match the families");
  }
  std::vector<double> u(ws.groupings.n_re, 0.0);

  // Tail modes.
  if (T > 0) {
    if (ws.tail) {
      const Eigen::MatrixXd& s = ws.tail->solution;
      for (std::size_t t = 0; t < T; ++t) {
        double v = s(ei(t), ei(p));
        // Column p belongs to the response and columns 0 to p-1 to the fixed effects, so this
        // combination gives the solution for y - X~ beta without another solve.
        for (std::size_t j = 0; j < p; ++j) v -= s(ei(t), ei(j)) * beta_kernel[j];
        u[base + t] = v;
      }
    } else {
      const Eigen::MatrixXd& l = ws.tail_dense;
      for (std::size_t t = 0; t < T; ++t) {
        double v = ws.tail_rhs(ei(t), ei(p));
        for (std::size_t j = 0; j < p; ++j) v -= ws.tail_rhs(ei(t), ei(j)) * beta_kernel[j];
        u[base + t] = v;
      }
      // tail_rhs already carries L^-1, which leaves L'u = v. Row t of L' is column t of l, and t
      // runs downwards because it needs the finished modes above it.
      for (std::size_t t = T; t-- > 0;) {
        double v = u[base + t];
        for (std::size_t k = t + 1; k < T; ++k) v -= l(ei(k), ei(t)) * u[base + k];
        const double piv = l(ei(t), ei(t));
        if (!positive_finite(piv)) {
          ws.ranef.clear();
          return false;
        }
        u[base + t] = v / piv;
      }
    }
  }

  // Families.
  std::vector<double> r(d);
  for (std::size_t c = 0; c < G; ++c) {
    for (std::size_t l = 0; l < d; ++l) {
      const Eigen::Index row = ei(c * d + l);
      double v = ws.fam_rhs(row, ei(p));
      for (std::size_t j = 0; j < p; ++j) v -= ws.fam_rhs(row, ei(j)) * beta_kernel[j];
      r[l] = v;
    }
    if (T > 0 && ws.tail) {
      const std::size_t start = rb.fam_coupling_ptr[c];
      const std::size_t t_c = (rb.fam_coupling_ptr[c + 1] - start) / std::max<std::size_t>(d, 1);
      std::size_t col = 0;
      for (std::size_t ci = ws.clique_ptr[c]; ci < ws.clique_ptr[c + 1]; ++ci) {
        const LamBlock& b = ws.blocks[ws.clique[ci]];
        for (std::size_t i = 0; i < b.size; ++i, ++col) {
          // b.first counts from the start of u, families included, so base is not added here.
          const double ut = u[b.first + i];
          if (ut == 0.0) continue;
          for (std::size_t l = 0; l < d; ++l) r[l] -= ut * rb.fam_coupling[start + l * t_c + col];
        }
      }
    } else if (T > 0) {
      for (std::size_t l = 0; l < d; ++l) {
        const double* row = ws.tail_coupling.data() + (c * d + l) * T;
        double v = r[l];
        for (std::size_t t = 0; t < T; ++t) v -= u[base + t] * row[t];
        r[l] = v;
      }
    }
    const double* lg = rb.fam_factors.data() + c * d * d;
    for (std::size_t l = d; l-- > 0;) {
      double v = r[l];
      for (std::size_t k = l + 1; k < d; ++k) v -= lg[k * d + l] * r[k];
      const double piv = lg[l * d + l];
      if (!positive_finite(piv)) {
        ws.ranef.clear();
        return false;
      }
      r[l] = v / piv;
    }
    for (std::size_t a = 0; a < d; ++a) {
      // Primary modes are grouped by effect, nested ones by level. With G = 10, q = 2, np = 3, qn
      // = 2 and family c = 1, a = 1 goes to 11 and a = 5 to 20 + (3 + 1) * 2 + 1 = 29.
      const std::size_t at = a < q ? c + a * G : G * q + (c * np + (a - q) / qn) * qn + (a - q) % qn;
      u[at] = r[a];
    }
  }
  ws.ranef = std::move(u);
  return true;
}

}  // namespace veltra::sparse
