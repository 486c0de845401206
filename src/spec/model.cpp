/*
 * Builds a family's debug text from two switch lookups, tag then link, both returning string
 * literals, so only the joined result allocates.
 */
#include "spec/model.h"

namespace veltra::spec {

namespace {

const char* link_name(const Family& family) {
  switch (family.tag) {
    case FamilyTag::Binomial:
      switch (family.link) {
        case 0: return "Logit";
        case 1: return "Probit";
        // Any code other than 0 or 1 lands here, so link 2 and an out-of-range 7 both print
        // Cloglog.
        default: return "Cloglog";
      }
    case FamilyTag::Gamma:
      return family.link == 0 ? "Log" : "Inverse";
    case FamilyTag::InverseGaussian:
      return family.link == 0 ? "InverseSquared" : "Log";
    // Poisson and NegativeBinomial ignore the link byte, so equal families print alike.
    default:
      return "Log";
  }
}

const char* tag_name(FamilyTag tag) {
  switch (tag) {
    case FamilyTag::Gaussian: return "Gaussian";
    case FamilyTag::Binomial: return "Binomial";
    case FamilyTag::Poisson: return "Poisson";
    case FamilyTag::Gamma: return "Gamma";
    case FamilyTag::NegativeBinomial: return "NegativeBinomial";
    case FamilyTag::InverseGaussian: return "InverseGaussian";
  }
  return "Gaussian";
}

}  // namespace

std::string debug(const Family& family) {
  std::string out = tag_name(family.tag);
  // Must precede the link lookup, which would label Gaussian "Log".
  if (family.tag == FamilyTag::Gaussian) return out;
  out += " { link: ";
  out += link_name(family);
  out += " }";
  return out;
}

}  // namespace veltra::spec
