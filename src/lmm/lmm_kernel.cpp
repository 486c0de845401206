#include "lmm/lmm_kernel.h"

#include "fault.h"
#include "lmm/kernel/deviance.h"

namespace veltra::lmm {

bool needs_sparse_kernel(const LmmGroupings& layout) {
  std::size_t crossed_levels = 0;
  for (const auto& c : layout.crossed) crossed_levels += c.levels;
  return layout.q > MAX_PRIMARY_Q || layout.n_extra() > kernel::MAX_EXTRA_GROUPINGS ||
         layout.extra_slopes_any || crossed_levels > MAX_DENSE_CROSSED_LEVELS;
}

LmmKernel LmmKernel::for_layout(std::size_t p, LmmGroupings layout, Criterion criterion) {
  LmmKernel k;
  if (needs_sparse_kernel(layout)) {
    k.variant_ = SparseLmmKernel{std::make_unique<LmmGroupings>(std::move(layout))};
    return k;
  }
  auto stats = std::make_unique<kernel::LmmSuffStats>(
      kernel::LmmSuffStats::with_groupings(p, std::move(layout)));
  auto scratch = std::make_unique<LmmFitScratch>(LmmFitScratch::for_stats(*stats, criterion));
  k.variant_ = DenseLmmKernel{std::move(stats), std::move(scratch)};
  return k;
}

double LmmKernel::deviance(std::span<const double> theta) {
  if (auto* d = std::get_if<DenseLmmKernel>(&variant_))
    return kernel::reml_deviance(theta, *d->stats, *d->scratch);
  throw Fault("sparse LMM kernel used before accumulate_lmm_rows");
}

}  // namespace veltra::lmm
