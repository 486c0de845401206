// lmm::LmmKernel: the object that turns theta into the profiled REML/ML deviance.
//
// Two variants. The dense one owns the sufficient statistics and the dense scratch and evaluates
// kernel::reml_deviance. The sparse one serves the layouts the dense statistics cannot hold:
// a primary block above 8, more than 6 extra groupings, an extra grouping with slopes, or more
// than 500 crossed levels in total (`needs_sparse_kernel`). Its workspace is built by the
// sparse LMM code at accumulation; until then an evaluation is a broken invariant (Fault).
//
// Memory: the kernel owns its statistics and scratch (boxed); evaluations allocate nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <variant>

#include "lmm/groupings.h"
#include "lmm/kernel/suff_stats.h"
#include "lmm/scratch.h"

namespace veltra::lmm {

// Crossed levels above which the dense kernel hands over to the sparse one.
inline constexpr std::size_t MAX_DENSE_CROSSED_LEVELS = 500;

// True when the layout needs the sparse kernel (see the header comment).
bool needs_sparse_kernel(const LmmGroupings& layout);

struct DenseLmmKernel {
  std::unique_ptr<kernel::LmmSuffStats> stats;
  std::unique_ptr<LmmFitScratch> scratch;
};

struct SparseLmmKernel {
  std::unique_ptr<LmmGroupings> groupings;
};

class LmmKernel {
 public:
  // The variant the layout calls for; the dense one with statistics and scratch sized for p.
  static LmmKernel for_layout(std::size_t p, LmmGroupings layout, Criterion criterion);

  bool is_dense() const { return std::holds_alternative<DenseLmmKernel>(variant_); }
  DenseLmmKernel& dense() { return std::get<DenseLmmKernel>(variant_); }
  const DenseLmmKernel& dense() const { return std::get<DenseLmmKernel>(variant_); }
  SparseLmmKernel& sparse() { return std::get<SparseLmmKernel>(variant_); }

  // The profiled deviance at theta (+inf on numerical failure).
  double deviance(std::span<const double> theta);

 private:
  std::variant<DenseLmmKernel, SparseLmmKernel> variant_;
};

}  // namespace veltra::lmm
