/*
 * Picks a dense or a sparse evaluator of the deviance from the random-effects layout and forwards
 * evaluations to the one held. The dense variant is sized at construction, while the sparse one
 * holds only the layout until fill_sparse gives it a workspace, so that call must precede
 * deviance.
 */
#include "lmm/lmm_kernel.h"

#include "fault.h"
#include "lmm/kernel/deviance.h"
#include "sparse/schur.h"

namespace veltra::lmm {

bool needs_sparse_kernel(const LmmGroupings& layout) {
  std::size_t crossed_levels = 0;
  for (const auto& c : layout.crossed) crossed_levels += c.levels;
  return layout.q > MAX_PRIMARY_Q || layout.n_extra() > kernel::MAX_EXTRA_GROUPINGS ||
         layout.extra_slopes_any || crossed_levels > MAX_DENSE_CROSSED_LEVELS;
}

LmmKernel LmmKernel::for_layout(std::size_t p, LmmGroupings layout, Criterion criterion,
                                KernelChoice choice) {
  LmmKernel k;
  const bool needs_sparse = needs_sparse_kernel(layout);
  // Only a forced dense choice can conflict with the layout; a forced sparse one is accepted for
  // any.
  if (choice == KernelChoice::Dense && needs_sparse) {
    throw Fault("LmmKernel: the dense kernel cannot hold this layout");
  }
  if (choice == KernelChoice::Sparse || (choice == KernelChoice::Auto && needs_sparse)) {
    k.variant_ = SparseLmmKernel{std::make_unique<LmmGroupings>(std::move(layout)), nullptr, criterion};
    return k;
  }
  auto stats = std::make_unique<kernel::LmmSuffStats>(
      kernel::LmmSuffStats::with_groupings(p, std::move(layout)));
  // The scratch is sized from the finished statistics, so they must be built first.
  auto scratch = std::make_unique<LmmFitScratch>(LmmFitScratch::for_stats(*stats, criterion));
  k.variant_ = DenseLmmKernel{std::move(stats), std::move(scratch)};
  return k;
}

double LmmKernel::deviance(std::span<const double> theta) {
  if (auto* d = std::get_if<DenseLmmKernel>(&variant_))
    return kernel::reml_deviance(theta, *d->stats, *d->scratch);
  return sparse::sparse_deviance(sparse_workspace(), theta);
}

sparse::SparseLmmWorkspace& LmmKernel::sparse_workspace() {
  auto* s = std::get_if<SparseLmmKernel>(&variant_);
  if (s == nullptr || !s->workspace) throw Fault("sparse LMM kernel used before accumulate_lmm_rows");
  return *s->workspace;
}

void LmmKernel::fill_sparse(linalg::MatView design, std::span<const std::uint32_t> primary,
                            std::span<const std::vector<std::uint32_t>> extra,
                            std::span<const double> y, std::size_t n, std::size_t p,
                            std::optional<std::span<const double>> row_factors,
                            std::optional<std::size_t> ones_column) {
  SparseLmmKernel& s = sparse();
  // Equal dimensions and group codes let the existing workspace stay, with only its values
  // replaced; with n = 0 a new one is built.
  if (s.workspace && s.workspace->p == p && s.workspace->n == n && n > 0 &&
      s.workspace->same_codes(primary, extra)) {
    s.workspace->fill_values(design, primary, extra, y, row_factors, ones_column);
    return;
  }
  // Dropping the old workspace first avoids holding two at once. If build throws, the kernel is
  // left unfilled and deviance raises a Fault.
  s.workspace.reset();
  s.workspace = std::make_unique<sparse::SparseLmmWorkspace>(sparse::SparseLmmWorkspace::build(
      *s.groupings, design, primary, extra, y, n, p, row_factors, s.criterion,
      sparse::MAX_DENSE_TAIL, ones_column));
}

}  // namespace veltra::lmm
