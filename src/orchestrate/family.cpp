/*
 * Turns the text words of a request into typed values by exact, case-sensitive comparison, and
 * hands back an error text quoting the rejected word when nothing matches.
 */
#include "orchestrate/family.h"

#include "message/format.h"

namespace veltra::orchestrate {

std::expected<spec::Family, std::string> family_from_str(std::string_view family,
                                                         std::string_view link) {
  using spec::Family;
  auto unsupported = [&](const char* word) {
    return std::unexpected(message::format("unsupported {} link {:?}", word, link));
  };
  // Returns before the link is read, so "gaussian" with "log" gives the same Family as with any
  // other link.
  if (family == "gaussian") return Family::gaussian();
  if (family == "binomial") {
    if (link == "logit") return Family::binomial(spec::BinomialLink::Logit);
    if (link == "probit") return Family::binomial(spec::BinomialLink::Probit);
    if (link == "cloglog") return Family::binomial(spec::BinomialLink::Cloglog);
    return unsupported("binomial");
  }
  if (family == "poisson") {
    // One link only, so the factory takes no link argument; the check just rejects other words.
    if (link == "log") return Family::poisson();
    return unsupported("poisson");
  }
  if (family == "gamma") {
    if (link == "log") return Family::gamma(spec::GammaLink::Log);
    if (link == "inverse") return Family::gamma(spec::GammaLink::Inverse);
    return unsupported("gamma");
  }
  if (family == "negativebinomial") {
    if (link == "log") return Family::negative_binomial();
    return unsupported("negativebinomial");
  }
  if (family == "inversegaussian") {
    if (link == "inverse_squared") return Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared);
    if (link == "log") return Family::inverse_gaussian(spec::InverseGaussianLink::Log);
    return unsupported("inversegaussian");
  }
  // Reached only by an unmatched family word, since each block above returns on a bad link.
  return std::unexpected(message::format("unknown family {:?}", family));
}

std::expected<std::uint8_t, std::string> anova_test_code(std::string_view word) {
  // These numbers match the kinds build_table_body tests in flatten.cpp (0 automatic, 1
  // chi-square, 2 likelihood ratio), so renumber both together.
  if (word == "auto") return 0;
  if (word == "Wald") return 1;
  if (word == "LRT") return 2;
  return std::unexpected(
      message::format("anova_test must be \"auto\", \"Wald\" or \"LRT\", got {:?}", word));
}

}  // namespace veltra::orchestrate
