// veltra::formula::regex: the small regular-expression facility the formula grammar needs.
//
// Computes: matches of a PCRE2 pattern compiled in UTF + UCP mode (Unicode property classes
// such as \p{Alphabetic} and \p{N}), with leftmost-first semantics and lazy quantifiers as
// PCRE2 implements them; `$` anchors at the very end of the text only (no final-newline
// exception), so every pattern behaves the same whatever the text ends with.
// Assumes: subjects are valid UTF-8 and start offsets fall on character boundaries. Matching
// does not check the text again (PCRE2_NO_UTF_CHECK): the formula parser validates the formula
// once at its entry and derives every subject from it by cutting at character boundaries, and
// the other public entries of formula::parse validate their argument first. An offset inside a
// character, a pattern that fails to compile and a match that exceeds PCRE2's backtracking
// limits are broken invariants and throw veltra::Fault.
// Scratch: one small match-data block per thread, reused by every match; a `Regex` owns its
// compiled code and is immutable after construction, so it can be shared across threads.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace veltra::formula::regex {

// One match: byte spans of the whole match (group 0) and of the capture groups.
struct Match {
  static constexpr std::size_t unset = static_cast<std::size_t>(-1);
  // Capture groups a pattern may have; the grammar's patterns use at most two.
  static constexpr std::size_t max_groups = 3;
  // spans[2g], spans[2g+1]: start and end of group g; both `unset` when the group took no part.
  std::array<std::size_t, 2 * (max_groups + 1)> spans;

  std::size_t start() const { return spans[0]; }
  std::size_t end() const { return spans[1]; }
  bool has(std::size_t group) const {
    return 2 * group + 1 < spans.size() && spans[2 * group] != unset;
  }
  // The text of a group in `subject`; empty when the group took no part in the match.
  std::string_view group(std::string_view subject, std::size_t g) const;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool is_match(std::string_view subject) const;
  // The leftmost match that starts at or after byte `from`.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  // All non-overlapping matches from the left; after an empty match the search moves on by
  // one character so that it always terminates.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replace the first match, or every non-overlapping match, by `replacement`, in which "$1"
  // stands for the text of capture group 1 (empty when it took no part).
  std::string replace(std::string_view subject, std::string_view replacement) const;
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  pcre2_real_code_8* code_;
};

}  // namespace veltra::formula::regex
