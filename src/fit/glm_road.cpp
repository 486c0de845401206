#include "fit/glm_road.h"

#include <limits>

namespace veltra::fit::glm_road {

namespace {

std::optional<std::span<const double>> opt_span(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

}  // namespace

GlmPayload run(glm::GlmScratchBuf& scratch, spec::Family family, linalg::MatView design,
               std::span<const double> y, std::size_t n, const FitOptions& options,
               std::span<const std::uint32_t> targets, const standardize::ColumnScaling& scaling) {
  const std::optional<std::span<const double>> w = opt_span(options.weights);
  return GlmPayload{veltra::glm::glm_irls_fit_mapped(
                        family, design, y, targets, std::numeric_limits<double>::quiet_NaN(),
                        std::nullopt, w, opt_span(options.offset), scratch.views(n), scaling),
                    family};
}

Fit assemble(const GlmPayload& pay, std::span<const double> beta, std::span<const double> y,
             std::size_t n, std::size_t p, std::uint8_t family_tag, const FitOptions& options,
             const standardize::ColumnScaling& scaling) {
  return glm::glm_view_to_fit(pay.outcome, std::vector<double>(beta.begin(), beta.end()), y,
                              pay.family.tag == static_cast<spec::FamilyTag>(family_tag)
                                  ? pay.family
                                  : spec::Family{static_cast<spec::FamilyTag>(family_tag), 0},
                              n, p,
                              std::numeric_limits<double>::quiet_NaN(), options, scaling);
}

Fit run_negative_binomial(linalg::MatView design, std::span<const double> y, std::size_t n,
                          std::size_t p, std::optional<double> start_theta,
                          const FitOptions& options, const standardize::ColumnScaling& scaling) {
  return glm::fit_glm_nb(design, y, n, p, start_theta, options, scaling).first;
}

}  // namespace veltra::fit::glm_road
