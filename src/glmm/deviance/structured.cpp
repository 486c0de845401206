// The structured Laplace deviance over doubles, and the packed M rows over doubles and the Dual
// types (the hyper-dual instances are in structured_hyper.cpp).
#include "glmm/deviance/structured_impl.h"

#include "glmm/pirls/profile_rows.h"

#include <array>

namespace veltra::glmm {

namespace workspace {

// Prepares the coupling pattern of the structured layout and computes the fixed-effect step of its
// inner solve over doubles. Level codes become tail columns first, and the coupling index and the
// sparse tail are then built from those columns. In the solve, the border is formed from the
// current factor and weights, solved in place, and applied to beta and the modes. The step travels
// between these stages in bs.border_grad, which holds the gradient before the solve and the step
// after it, so their order is fixed.
std::uint64_t zero_lambda_mask(const lmm::LmmGroupings& groupings, std::span<const double> params) {
  std::uint64_t mask = 0;
  for (std::size_t e = 0; e < groupings.crossed.size(); ++e) {
    const std::size_t p = groupings.crossed[e].theta_offset;
    if (p >= params.size()) throw Fault("zero_lambda_mask: theta position beyond the parameters");
    // Crossed lambdas 0.5, 0, 0 set bits 1 and 2 and give the mask 6.
    if (params[p] == 0.0) mask |= std::uint64_t{1} << e;
  }
  return mask;
}

void prepare_structured_pattern(StructuredPattern& pattern, const lmm::LmmGroupings& g,
                                std::span<const std::vector<std::uint32_t>> extra_codes,
                                std::span<const std::uint32_t> cluster_ids, std::size_t n) {
  const pirls::blocked_extras::StructuredDims dims = pirls::blocked_extras::StructuredDims::of(g);
  // Counts the system entries ahead of the tail. Subtracting it makes tail columns start at 0:
  // with front 20, a grouping at offset 25 puts its code 3 in column 8.
  const std::uint32_t front = static_cast<std::uint32_t>(dims.g * dims.d());
  // Each row owns exactly six column slots, so a seventh crossed grouping would spill into the
  // next row's. All checks run before the first write, so a Fault leaves the pattern as it was.
  if (cluster_ids.size() < n || pattern.extra_cols.size() < 6 * n || pattern.extra_counts.size() < n ||
      g.crossed.size() > 6)
    throw Fault("prepare_structured_pattern: buffers shorter than the rows");
  for (const auto& cr : g.crossed)
    if (cr.extra >= extra_codes.size() || cr.extra >= g.extra_offsets.size() || extra_codes[cr.extra].size() < n)
      throw Fault("prepare_structured_pattern: codes shorter than the rows");
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t l = 0;
    for (const auto& cr : g.crossed) {
      pattern.extra_cols[6 * i + l] =
          extra_codes[cr.extra][i] + static_cast<std::uint32_t>(g.extra_offsets[cr.extra]) - front;
      ++l;
    }
    pattern.extra_counts[i] = static_cast<std::uint8_t>(l);
  }
  pirls::build_coupling_csr(cluster_ids, pattern.extra_cols, pattern.extra_counts, dims.g, n,
                            pattern.coupling_cols, pattern.coupling_ptr, pattern.extra_slots);
  // Mask 0 records that no grouping was left out of this index; an evaluation with another set of
  // zero lambdas has to rebuild it.
  pattern.csr_mask = 0;
  ++pattern.csr_builds;
  // Dropped first, so that a pattern reused for a model without crossed levels does not keep the
  // previous tail. The new one reads the coupling index and therefore has to follow its build.
  pattern.sparse_tail.reset();
  if (dims.t > 0) {
    pattern.sparse_tail = build_structured_schur(dims.t, pattern.coupling_cols, pattern.coupling_ptr, dims.d());
  }
}

#define VELTRA_PACKED_M(T)                                                                      \
  template void build_packed_m<T>(const lmm::LmmGroupings&, std::span<const T>,                 \
                                  std::span<const double>,                                      \
                                  std::span<const std::vector<std::uint32_t>>, std::span<T>,    \
                                  std::span<const std::uint32_t>, std::span<T>, std::span<T>,   \
                                  std::span<std::uint32_t>, std::span<std::uint8_t>, std::size_t);
VELTRA_PACKED_M(double)
VELTRA_PACKED_M(dual::Dual<4>)
VELTRA_PACKED_M(dual::Dual<5>)
VELTRA_PACKED_M(dual::Dual<6>)
VELTRA_PACKED_M(dual::Dual<8>)
VELTRA_PACKED_M(dual::Dual<12>)
#undef VELTRA_PACKED_M

}  // namespace workspace

namespace deviance {

namespace structured_detail {

// The factor in the view must belong to the same weights w. The view's right-hand side is
// overwritten, so a Newton step still held there has to be consumed before this call.
void beta_border(const StructuredInputs& in, pirls::blocked_extras::StructuredFactor<double>& view,
                 std::span<const double> w, std::span<const double> eta, std::span<const double> mu,
                 std::span<const double> u_prev, pirls::BetaStep& bs, linalg::MutMatView xa) {
  const auto& dims = view.dims;
  const std::size_t n = in.n, p = in.x.cols, g = dims.g, d = dims.d();
  const std::size_t gd = g * d, nm = dims.n_modes();
  const linalg::MutMatView& cross = bs.coupling;
  const linalg::MutMatView& solved = bs.solved_coupling;
  pirls::detail::require(cross.rows >= p && cross.cols >= nm && solved.rows >= nm && solved.cols >= p &&
                             bs.border.rows >= p && bs.border.cols >= p && bs.border_grad.size() >= p &&
                             xa.rows >= n && xa.cols >= p && xa.row_stride == 1 && solved.row_stride == 1,
                         "structured beta step: buffers do not fit the shape");
  // C = Lambda'Z'WX (p x N, mode order), every product (W_i X(i, j)) z_m.
  for (std::size_t m = 0; m < nm; ++m)
    for (std::size_t j = 0; j < p; ++j) cross(j, m) = 0.0;
  // A row touches only the d modes of its own cluster and its crossed tail entries, so the cost
  // grows with d plus the crossed count instead of all modes. The zl rows and extra lambdas
  // already contain Lambda.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = view.row_cluster[i];
    const double* z = view.zl.data() + i * d;
    const std::size_t e = view.extra_counts[i];
    for (std::size_t j = 0; j < p; ++j) {
      const double a = w[i] * in.x(i, j);
      for (std::size_t k = 0; k < d; ++k) cross(j, dims.mode_of(c, k)) += a * z[k];
      for (std::size_t l = 0; l < e; ++l) cross(j, gd + view.extra_cols[6 * i + l]) += a * view.extra_lambdas[l];
    }
  }
  // V = (I + Lambda'Z'WZ Lambda)^-1 C, column by column through the system order.
  std::span<double> rhs = view.rhs;
  // With 3 clusters, q = 2 and one nested level each, d is 3: cluster 1 fills system entries 3 to
  // 5, while its nested mode lies among modes 6 to 8. Hence the mapping on the way in and back.
  // The tail starts at gd in both orders and is copied straight.
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t c = 0; c < g; ++c)
      for (std::size_t k = 0; k < d; ++k) rhs[c * d + k] = cross(j, dims.mode_of(c, k));
    for (std::size_t t = 0; t < dims.t; ++t) rhs[gd + t] = cross(j, gd + t);
    // One factorization serves all p columns; the solution replaces rhs, which is why every column
    // reloads it in full.
    view.solve_in_place();
    for (std::size_t c = 0; c < g; ++c)
      for (std::size_t k = 0; k < d; ++k) solved(dims.mode_of(c, k), j) = rhs[c * d + k];
    for (std::size_t t = 0; t < dims.t; ++t) solved(gd + t, j) = rhs[gd + t];
  }
  // Xa = X - Z Lambda V, subtracted term by term.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = view.row_cluster[i];
    const double* z = view.zl.data() + i * d;
    const std::size_t e = view.extra_counts[i];
    for (std::size_t j = 0; j < p; ++j) {
      double v = in.x(i, j);
      for (std::size_t k = 0; k < d; ++k) v = v - z[k] * solved(dims.mode_of(c, k), j);
      for (std::size_t l = 0; l < e; ++l) v = v - view.extra_lambdas[l] * solved(gd + view.extra_cols[6 * i + l], j);
      xa(i, j) = v;
    }
  }
  // Border Xa'W Xa + V'V and gradient Xa's + V'u_prev.
  pirls::ProfileScores scores(in.family, in.shape, in.y, in.prior_weights, eta, mu);
  // This sum equals X'WX - C'V, the system left for beta once the modes are eliminated, but
  // without subtracting two large matrices. For one row with X = 2, W = 1 and Z Lambda = 1: C = 2,
  // V = 1, Xa = 1, and 1 + 1 matches 4 - 2.
  const linalg::MatView xv{xa.data, n, p, xa.row_stride, xa.col_stride};
  const linalg::MatView vv{solved.data, nm, p, solved.row_stride, solved.col_stride};
  std::array<std::span<const double>, pirls::kBorderMaxCols> cols{};
  // The size test comes first because cols has room for kBorderMaxCols columns only; wider or
  // non-contiguous designs take the plain loops.
  if (p <= pirls::kBorderMaxCols && pirls::border_cols(xv, cols)) {
    pirls::BorderAcc acc;
    acc.add_rows(std::span<const std::span<const double>>(cols.data(), p), n,
                 [&](std::size_t i) { return w[i]; }, [&](std::size_t i) { return scores.at(i); });
    // Reusing cols is possible because the data rows are already accumulated.
    if (!pirls::border_cols(vv, cols)) throw Fault("structured beta step: the solved columns are contiguous");
    // The rows of V act as extra observations with weight 1 and score u_prev. These must be the
    // modes that eta and mu were evaluated at, not the ones after the Newton step.
    acc.add_rows(std::span<const std::span<const double>>(cols.data(), p), nm, u_prev);
    acc.write(p, bs.border, bs.border_grad);
  } else {
    // Only the lower triangle is computed and then mirrored, so the border is exactly symmetric.
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = 0; k <= j; ++k) {
        double h = 0.0;
        for (std::size_t i = 0; i < n; ++i) h += (w[i] * xv(i, j)) * xv(i, k);
        for (std::size_t m = 0; m < nm; ++m) h += vv(m, j) * vv(m, k);
        bs.border(j, k) = h;
        bs.border(k, j) = h;
      }
      bs.border_grad[j] = 0.0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double si = scores.at(i);
      for (std::size_t j = 0; j < p; ++j) bs.border_grad[j] += xv(i, j) * si;
    }
    for (std::size_t m = 0; m < nm; ++m)
      for (std::size_t j = 0; j < p; ++j) bs.border_grad[j] += vv(m, j) * u_prev[m];
  }
}

// The Newton step in u held beta fixed, so u has to give way when beta moves. Together the two
// updates shift the linear predictor by Xa times the step. With V = 1 and a step of 0.5, beta
// gains 0.5 and u loses 0.5.
void apply_beta_step(std::size_t n_modes, std::size_t p, std::span<double> u, std::span<double> beta,
                     const pirls::BetaStep& bs) {
  const linalg::MatView vv{bs.solved_coupling.data, n_modes, p, bs.solved_coupling.row_stride,
                           bs.solved_coupling.col_stride};
  for (std::size_t j = 0; j < p; ++j) beta[j] += bs.border_grad[j];
  for (std::size_t m = 0; m < n_modes; ++m) {
    double v = 0.0;
    for (std::size_t j = 0; j < p; ++j) v += vv(m, j) * bs.border_grad[j];
    u[m] -= v;
  }
}

bool beta_step(const StructuredInputs& in, pirls::blocked_extras::StructuredFactor<double>& view,
               std::span<const double> w, std::span<const double> eta, std::span<const double> mu,
               std::span<double> u, std::span<const double> u_prev, std::span<double> beta,
               pirls::BetaStep& bs, linalg::MutMatView xa, pirls::TrustState& trust) {
  const std::size_t p = in.x.cols;
  beta_border(in, view, w, eta, mu, u_prev, bs, xa);
  // On failure neither beta nor u has been touched, so the caller still has the plain Newton step
  // in u; the border buffers, however, no longer hold their earlier contents.
  if (!pirls::border_solve(bs.border, bs.border_grad.first(p), bs.solve_scratch, nullptr, trust)) return false;
  apply_beta_step(view.dims.n_modes(), p, u, beta, bs);
  return true;
}

}  // namespace structured_detail

StructuredInputs structured_inputs(const DevianceData& data, double shape, double tolerance,
                                   bool tolerance_given, std::span<const double> prior_weights) {
  StructuredInputs in;
  in.family = data.family_of();
  in.groupings = data.groupings;
  in.shape = shape;
  in.tolerance = tolerance;
  in.tolerance_given = tolerance_given;
  in.slopes = data.z_values;
  in.extra_codes = data.extra_codes;
  in.x = data.x;
  in.y = data.response;
  // Taken from the argument and not from data, because a Gamma dispersion may have been divided
  // into a separate buffer. The result only borrows these views, so that buffer must outlive the
  // solve.
  in.prior_weights = prior_weights;
  in.rows_flag = data.rows_flag != 0;
  in.cluster_ids = data.group_of_row;
  in.offset = data.offset;
  in.n = data.n_rows;
  return in;
}

// The empty first argument drops the header's extern, which makes this the instantiation that
// callers over doubles link against.
VELTRA_STRUCTURED_LAPLACE_DECL(, double)
}  // namespace deviance

}  // namespace veltra::glmm
