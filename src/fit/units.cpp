#include "fit/units.h"

#include <algorithm>
#include <cmath>

namespace veltra::fit::units {

std::vector<double> beta_at(std::span<const double> beta, std::span<const double> unit) {
  std::vector<double> out(beta.begin(), beta.end());
  if (unit.empty()) return out;
  for (std::size_t j = 0; j < out.size() && j < unit.size(); ++j) out[j] *= unit[j];
  return out;
}

std::vector<int> rows_at(std::span<const double> l, std::size_t rows, std::span<const double> unit,
                         std::vector<double>& out) {
  out.assign(l.begin(), l.end());
  std::vector<int> exponents(rows, 0);
  if (rows == 0) return exponents;
  const std::size_t p = l.size() / rows;
  auto unit_exponent = [&](std::size_t j) { return j < unit.size() ? std::ilogb(unit[j]) : 0; };
  for (std::size_t r = 0; r < rows; ++r) {
    std::span<double> row(out.data() + r * p, p);
    // The exponent of the row's largest entry once divided by its unit; then every entry moved
    // by its unit and that exponent in one step (exact for a power of two, unless the result
    // falls below the normal doubles).
    bool any = false;
    int top = 0;
    for (std::size_t j = 0; j < p; ++j) {
      if (row[j] == 0.0) continue;
      const int e = std::ilogb(row[j]) - unit_exponent(j);
      top = any ? std::max(top, e) : e;
      any = true;
    }
    exponents[r] = top;
    for (std::size_t j = 0; j < p; ++j) {
      if (row[j] != 0.0) row[j] = std::ldexp(row[j], -unit_exponent(j) - top);
    }
  }
  return exponents;
}

inference::wald::LinearTest wald_chisq(std::span<const double> beta,
                                       const std::vector<bool>& aliased,
                                       const std::vector<std::vector<double>>& vcov,
                                       std::span<const double> unit,
                                       const std::vector<std::vector<double>>& unit_vcov,
                                       std::span<const double> l, std::size_t rows) {
  if (unit.empty()) return inference::wald::wald_chisq(beta, aliased, vcov, l, rows);
  std::vector<double> scaled;
  rows_at(l, rows, unit, scaled);
  // A row's nonzero entry that its rescaling pushed below the doubles is still a tested
  // coefficient: an aliased one stops the test as it does on the caller's scale.
  for (std::size_t j = 0; j < aliased.size(); ++j) {
    if (!aliased[j]) continue;
    for (std::size_t r = 0; r < rows; ++r) {
      if (l[r * aliased.size() + j] != 0.0 && scaled[r * aliased.size() + j] == 0.0) {
        return inference::wald::wald_chisq(beta, aliased, vcov, l, rows);
      }
    }
  }
  return inference::wald::wald_chisq(beta_at(beta, unit), aliased, unit_vcov, scaled, rows);
}

}  // namespace veltra::fit::units
