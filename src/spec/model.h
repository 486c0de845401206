// The model handed to the fit driver: family with link, and the random-effect structure.
//
// Plain value types; they carry no behaviour beyond equality, debug text and deep copies.
// `Family` is two small codes (tag, link) so that every engine can switch on them cheaply.
// Theta, the covariance parameters of a structure, holds per block (primary grouping first,
// then the extra groupings in declaration order) the packed lower triangle of its relative
// covariance factor: (k+1)(k+2)/2 entries for a block with k slope columns.
// Owned by the request that built them; the fit entry borrows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltra::spec {

enum class BinomialLink : std::uint8_t { Logit = 0, Probit = 1, Cloglog = 2 };
enum class PoissonLink : std::uint8_t { Log = 0 };
enum class GammaLink : std::uint8_t { Log = 0, Inverse = 1 };
enum class InverseGaussianLink : std::uint8_t { InverseSquared = 0, Log = 1 };

enum class FamilyTag : std::uint8_t {
  Gaussian = 0,
  Binomial = 1,
  Poisson = 2,
  Gamma = 3,
  NegativeBinomial = 4,
  InverseGaussian = 5,
};

// A family and its link as two bytes. For Gaussian (identity), Poisson and NegativeBinomial
// (log only) the link byte carries nothing and no reader may depend on it.
struct Family {
  FamilyTag tag = FamilyTag::Gaussian;
  std::uint8_t link = 0;

  static constexpr Family gaussian() { return {FamilyTag::Gaussian, 0}; }
  static constexpr Family binomial(BinomialLink l) {
    return {FamilyTag::Binomial, static_cast<std::uint8_t>(l)};
  }
  static constexpr Family poisson() { return {FamilyTag::Poisson, 0}; }
  static constexpr Family gamma(GammaLink l) {
    return {FamilyTag::Gamma, static_cast<std::uint8_t>(l)};
  }
  static constexpr Family negative_binomial() { return {FamilyTag::NegativeBinomial, 0}; }
  static constexpr Family inverse_gaussian(InverseGaussianLink l) {
    return {FamilyTag::InverseGaussian, static_cast<std::uint8_t>(l)};
  }

  constexpr std::uint8_t tag_code() const { return static_cast<std::uint8_t>(tag); }
  // Whether the link byte means anything for this tag.
  constexpr bool has_link_choice() const {
    return tag == FamilyTag::Binomial || tag == FamilyTag::Gamma ||
           tag == FamilyTag::InverseGaussian;
  }
  // The link code as every engine reads it: 0 for the one-link families.
  constexpr std::uint8_t link_code() const { return has_link_choice() ? link : 0; }

  // Whether a response value lies in the family's support (a binomial response is the success
  // proportion), and that support as text ("in [0, 1]", ">= 0", "> 0"; empty for Gaussian).
  constexpr bool in_support(double y) const {
    switch (tag) {
      case FamilyTag::Binomial:
        return y >= 0.0 && y <= 1.0;
      case FamilyTag::Poisson:
      case FamilyTag::NegativeBinomial:
        return y >= 0.0;
      case FamilyTag::Gamma:
      case FamilyTag::InverseGaussian:
        return y > 0.0;
      case FamilyTag::Gaussian:
        break;
    }
    return true;
  }
  constexpr const char* support_text() const {
    switch (tag) {
      case FamilyTag::Binomial:
        return "in [0, 1]";
      case FamilyTag::Poisson:
      case FamilyTag::NegativeBinomial:
        return ">= 0";
      case FamilyTag::Gamma:
      case FamilyTag::InverseGaussian:
        return "> 0";
      case FamilyTag::Gaussian:
        break;
    }
    return "";
  }

  // Tags equal and, where a family has more than one link, links equal.
  friend constexpr bool operator==(const Family& a, const Family& b) {
    return a.tag == b.tag && (!a.has_link_choice() || a.link == b.link);
  }
};

// "Gaussian", "Binomial { link: Probit }", "NegativeBinomial { link: Log }", ...
std::string debug(const Family& family);

enum class Relation : std::uint32_t { Crossed = 0, NestedWithin = 1 };

// One extra grouping: its slope columns (its block also has an intercept), its relation to the
// primary grouping, and its level count (1 from lowering; the fit entry writes the real count).
struct Grouping {
  std::vector<std::uint32_t> slopes;
  Relation relation = Relation::Crossed;
  std::uint32_t levels = 1;

  friend bool operator==(const Grouping&, const Grouping&) = default;
};

// The random-effect structure. The primary grouping always has a random intercept; its block
// size is q = 1 + primary_slopes.size().
struct ReStructure {
  // Design columns with random slopes in the primary grouping, in declaration order.
  std::vector<std::uint32_t> primary_slopes;
  // Further groupings in declaration order; item i matches the i-th extra code list.
  std::vector<Grouping> extra_groupings;
  // 0 on every road; a non-zero value makes a layout builder read primary_levels as a number
  // of consecutive rows per level.
  std::uint32_t primary_blocked = 0;
  // Level count of the primary grouping: 1 from lowering, the real count from the fit entry.
  std::uint32_t primary_levels = 1;

  friend bool operator==(const ReStructure&, const ReStructure&) = default;
};

// The model handed to the fit driver; `re` absent for a fixed-effects model.
struct ModelSpec {
  std::optional<ReStructure> re;
  Family family;

  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

}  // namespace veltra::spec
