/*
 * Builds the engine state and buffers for one fit. build_workspace checks the model's shape first.
 * It then has make_kind choose the variant alternative from the family tag and the presence of
 * random effects, and finally fills in what only models with random effects need. Groupings reach
 * the mixed-model engines as slope index lists, the primary one apart from the extra ones.
 */
#include "fit/workspace.h"

#include <algorithm>
#include <utility>

#include "fit/checks.h"

namespace veltra::fit::core {

namespace {

// Dereferences model.re without a test, so the caller must already know that the model has random
// effects; make_kind calls it only after its branch for models without them has returned.
LmmKind make_lmm_kind(const spec::ModelSpec& model, std::size_t n, std::size_t p,
                      const FitOptions& options) {
  const spec::ReStructure& re = *model.re;
  std::vector<std::size_t> primary(re.primary_slopes.begin(), re.primary_slopes.end());
  std::vector<std::vector<std::size_t>> extra;
  for (const spec::Grouping& g : re.extra_groupings) {
    extra.emplace_back(g.slopes.begin(), g.slopes.end());
  }
  lmm::LmmGroupings layout = lmm::LmmGroupings::from_cluster_spec_ext(model.re, n, primary, extra);
  // Every criterion other than maximum likelihood maps to REML here, so a criterion added to the
  // options would silently become REML unless this choice is extended.
  const lmm::Criterion criterion = criterion_of(options, model) == Criterion::MaximumLikelihood
                                       ? lmm::Criterion::Ml
                                       : lmm::Criterion::Reml;
  // The response buffer has n zeros only when an offset is given; without one it is empty and must
  // not be indexed.
  return LmmKind{lmm::LmmWorkspace::build(p, std::move(layout), criterion, options.targets.size()),
                 std::vector<double>(options.offset ? n : 0, 0.0)};
}

// The negative-binomial test comes first because that family uses one alternative with or without
// random effects. After it, the absence of random effects selects the least-squares or GLM state,
// and the Gaussian tag separates the LMM from the GLMM.
FitKind make_kind(const spec::ModelSpec& model, std::size_t n, std::size_t p,
                  const FitOptions& options) {
  const spec::FamilyTag tag = model.family.tag;
  if (tag == spec::FamilyTag::NegativeBinomial) {
    NegativeBinomialKind nb;
    // The pointer stays null without random effects, with no columns, or with n <= p: n = 5 and p
    // = 5 gives no GLMM workspace. Code that uses this state has to test the pointer first.
    if (model.re && p >= 1 && n > p) {
      const spec::ReStructure& re = *model.re;
      std::vector<std::size_t> primary(re.primary_slopes.begin(), re.primary_slopes.end());
      std::vector<std::vector<std::size_t>> extra;
      for (const spec::Grouping& g : re.extra_groupings) extra.emplace_back(g.slopes.begin(), g.slopes.end());
      nb.glmm = std::make_unique<glmm::workspace::GlmmWorkspace>(
          glmm::workspace::GlmmWorkspace::for_cluster_spec_ext(p, model, n, primary, extra,
                                                               options.nagq));
    }
    return nb;
  }
  if (!model.re) {
    if (tag == spec::FamilyTag::Gaussian) {
      return OlsKind{ols::OlsScratch(n, p, options.targets.size(), options.weights.has_value())};
    }
    return GlmKind{glm::GlmScratchBuf::make(n, p, options.targets.size())};
  }
  if (tag == spec::FamilyTag::Gaussian) return make_lmm_kind(model, n, p, options);
  GlmmKind kind;
  // A degenerate design still yields a GlmmKind, but with an empty optional, so the variant's
  // alternative alone does not show that a workspace exists.
  if (p >= 1 && n > p) {
    const spec::ReStructure& re = *model.re;
    std::vector<std::size_t> primary(re.primary_slopes.begin(), re.primary_slopes.end());
    std::vector<std::vector<std::size_t>> extra;
    for (const spec::Grouping& g : re.extra_groupings) {
      extra.emplace_back(g.slopes.begin(), g.slopes.end());
    }
    kind.glmm.emplace(glmm::workspace::GlmmWorkspace::for_cluster_spec_ext(p, model, n, primary,
                                                                           extra, options.nagq));
  }
  return kind;
}

// The largest random-effect block size: the primary block or any extra block.
std::size_t largest_block(const spec::ReStructure& re) {
  // A block is one larger than its slope count. With one primary slope and an extra grouping of
  // two slopes, the sizes are 2 and 3, and the result is 3.
  std::size_t m = re.primary_slopes.size() + 1;
  for (const spec::Grouping& g : re.extra_groupings) m = std::max(m, g.slopes.size() + 1);
  return m;
}

}  // namespace

FitWorkspace build_workspace(const spec::ModelSpec& model, std::optional<std::size_t> promoted,
                             std::size_t n, std::size_t p, const FitOptions& options) {
  // Must run before the initializer below, which already sizes engine buffers from the model, p
  // and nagq.
  common::assert_model_shape(model, p, options.nagq);
  FitWorkspace ws{
      .promoted = promoted,
      .scaling = standardize::ColumnScaling::identity_for(p),
      .start = {},
      .kind = make_kind(model, n, p, options),
      .level_capacity = {},
      .targets = options.targets,
      .beta_caller = std::vector<double>(std::max<std::size_t>(p, 1), 0.0),
      .theta_scratch = {},
      .spec = model,
      .design = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(std::max<std::size_t>(n, 1)),
                                      static_cast<Eigen::Index>(std::max<std::size_t>(p, 1))),
      .n_max = n,
      .p = p,
      .primary_levels = 0,
      .target_count = options.targets.size(),
      .has_weights = options.weights.has_value(),
      .has_offset = options.offset.has_value(),
      .parallel_inner = options.parallel_inner,
      .criterion = criterion_of(options, model),
      .nagq = options.nagq,
  };
  // Reserving sets capacity only; both start vectors still have size 0 after the build.
  ws.start.beta.reserve(p);
  ws.start.theta.reserve(96);
  if (model.re) {
    const spec::ReStructure& re = *model.re;
    for (std::uint32_t c : re.primary_slopes) ws.scaling.slope.at(c) = true;
    for (const spec::Grouping& g : re.extra_groupings) {
      for (std::uint32_t c : g.slopes) ws.scaling.slope.at(c) = true;
      // A nested grouping's codes are padded slots, np per primary level: its layout holds
      // np * G of them.
      const std::size_t primary = std::max<std::uint32_t>(re.primary_levels, 1);
      // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic. Three
      // nested levels under 10 primary levels give 30 slots, while a grouping that is not nested
      // keeps its own 3. The floor of 1 on the primary count prevents a zero product when that
      // count is 0.
      ws.level_capacity.push_back(g.relation == spec::Relation::NestedWithin
                                      ? std::size_t{g.levels} * primary
                                      : std::size_t{g.levels});
    }
    ws.primary_levels = re.primary_levels;
    const std::size_t m = largest_block(re);
    // For a largest block of 3 this is 27 doubles. Without random effects the vector stays empty.
    ws.theta_scratch.assign(3 * m * m, 0.0);
  }
  return ws;
}

}  // namespace veltra::fit::core
