/*
 * Sets limits and a restart policy on an optimiser configuration, letting two environment
 * variables replace the limits. A variable's text is read once per process, split at its first 'n'
 * into a coefficient and a count, and evaluated for the given size. Text that does not parse gives
 * nullopt, and the configuration keeps the value it had. npt is settled before maxfun, whose floor
 * depends on it.
 */
#include "lmm/budget.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "fault.h"
#include "formula/text.h"

namespace veltra::lmm {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded, so b must already be lower case. The cast keeps bytes above 127 from reaching
// tolower as negative values, which is undefined.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// A decimal floating-point number, whole text: optional sign, digits with an optional point
// and fraction (at least one digit), optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_coefficient(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The grammar is checked; from_chars rounds correctly and does not depend on the locale. Out
  // of range, strtod gives the limit (infinity or zero).
  double v = 0.0;
  // from_chars accepts no leading plus, so the sign was stripped above and is put back on return.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// One or more digits after an optional single plus sign, at most 2^64 - 1.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // This also refuses a minus sign, a second plus and an empty count.
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// ceil(x) as a count: negative and NaN give 0, 2^64 or more gives 2^64 - 1.
std::uint64_t saturating_count(double x) {
  const double c = std::ceil(x);
  if (std::isnan(c) || c <= 0.0) return 0;
  // The bound is 2^64; converting a double that large to uint64_t is undefined, so it is caught
  // before the cast.
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// An empty value or invalid UTF-8 counts as unset. The text is copied because later changes to the
// environment may invalidate getenv's pointer.
std::optional<std::string> read_formula_variable(std::string_view name) {
  const std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (text.empty() || !formula::text::valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

// Both parts are required: "2n" and "n+2" give nullopt. The product is rounded up before the count
// is added, so "1.5n+2" at n = 5 gives 7.5, then 8, then 10.
std::optional<std::uint64_t> eval_formula(std::string_view text, std::uint64_t n) {
  const std::size_t at = text.find('n');
  if (at == std::string_view::npos) return std::nullopt;
  const std::optional<double> c = parse_coefficient(text.substr(0, at));
  if (!c) return std::nullopt;
  const std::optional<std::uint64_t> k = parse_count(text.substr(at + 1));
  if (!k) return std::nullopt;
  return saturating_count(*c * static_cast<double>(n)) + *k;  // wraps modulo 2^64
}

// The returned view points into a static string, so it outlives the call, and a variable changed
// after its first read here has no effect. A name other than the two known ones throws.
std::optional<std::string_view> env_formula(std::string_view name) {
  // One once-cell per variable; function-local statics are initialised under a once-guard.
  if (name == kNptFormulaVar) {
    static const std::optional<std::string> text = read_formula_variable(kNptFormulaVar);
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }
  if (name == kMaxFunFormulaVar) {
    static const std::optional<std::string> text = read_formula_variable(kMaxFunFormulaVar);
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }
  throw Fault("env_formula: unknown variable");
}

void apply_campaign_overrides(optim::bobyqa::Config& config, std::size_t n) {
  const std::uint64_t nn = n;
  config.maxfun = 1000 * nn;
  config.fully_quadratic = false;
  if (const auto text = env_formula(kNptFormulaVar)) {
    if (const auto v = eval_formula(*text, nn)) {
      // Keeps npt between n + 2 and (n + 1)(n + 2) / 2 for n of at least 1: at n = 3 the range is
      // 5 to 10, so "0n+1" is raised to 5 and "9n+0" is cut to 10.
      config.npt = static_cast<std::size_t>(std::min(std::max(*v, nn + 2), (nn + 1) * (nn + 2) / 2));
    }
  }
  if (const auto text = env_formula(kMaxFunFormulaVar)) {
    if (const auto v = eval_formula(*text, nn)) {
      // At least one more than npt, whether npt was just replaced or came in with the
      // configuration: with npt = 7, a formula giving 4 becomes 8.
      config.maxfun = std::max<std::uint64_t>(*v, static_cast<std::uint64_t>(config.npt) + 1);
    }
  }
  config.restart = optim::bobyqa::RestartPolicy{
      .max_restarts = 1, .rel_improvement_tol = 1e-6, .stall_count = 0, .budget_fraction = 0.125};
}

}  // namespace veltra::lmm
