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
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "lmm/groupings.h"
#include "lmm/kernel/suff_stats.h"
#include "lmm/scratch.h"
#include "sparse/workspace.h"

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
  std::unique_ptr<sparse::SparseLmmWorkspace> workspace;  // absent until the first fill
  Criterion criterion = Criterion::Reml;
};

// Which variant `for_layout` builds: the one the layout calls for, or one forced (the dense
// variant only holds layouts for which `needs_sparse_kernel` is false).
enum class KernelChoice : std::uint8_t { Auto, Dense, Sparse };

class LmmKernel {
 public:
  // The variant the layout calls for (or the forced one); the dense one with statistics and
  // scratch sized for p. Forcing the dense variant on a layout that needs the sparse one is a
  // Fault.
  static LmmKernel for_layout(std::size_t p, LmmGroupings layout, Criterion criterion,
                              KernelChoice choice = KernelChoice::Auto);

  bool is_dense() const { return std::holds_alternative<DenseLmmKernel>(variant_); }
  DenseLmmKernel& dense() { return std::get<DenseLmmKernel>(variant_); }
  const DenseLmmKernel& dense() const { return std::get<DenseLmmKernel>(variant_); }
  SparseLmmKernel& sparse() { return std::get<SparseLmmKernel>(variant_); }
  const SparseLmmKernel& sparse() const { return std::get<SparseLmmKernel>(variant_); }
  // The sparse workspace; a Fault when the kernel is dense or not yet filled.
  sparse::SparseLmmWorkspace& sparse_workspace();

  // Sparse variant: refills the values when the kernel already holds a workspace built from the
  // same group codes (n > 0), else builds a new one from the rows. row_factors: sqrt of the
  // normalised prior weights, or none; ones_column: the design's column of ones, if any.
  void fill_sparse(linalg::MatView design, std::span<const std::uint32_t> primary,
                   std::span<const std::vector<std::uint32_t>> extra, std::span<const double> y,
                   std::size_t n, std::size_t p,
                   std::optional<std::span<const double>> row_factors,
                   std::optional<std::size_t> ones_column = std::nullopt);

  // The profiled deviance at theta (+inf on numerical failure).
  double deviance(std::span<const double> theta);

 private:
  std::variant<DenseLmmKernel, SparseLmmKernel> variant_;
};

}  // namespace veltra::lmm
