#include "formula/regex.h"

#include <pcre2.h>

#include <cstdint>
#include <memory>

#include "fault.h"
#include "formula/text.h"
#include "message/format.h"

namespace veltra::formula::regex {

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

std::string pcre2_text(int code) {
  PCRE2_UCHAR buffer[256];
  int len = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (len < 0) return "unknown PCRE2 error";
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(len));
}

struct JitStackFree {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// Per-thread match state: the match-data block, sized for the largest group count a Regex
// accepts, and a JIT stack that grows on demand. A lazy repetition such as the slope list of
// (1 + x1 + ... | g) needs stack in proportion to its length; PCRE2's default 32 KiB runs out
// near a thousand slopes, 16 MiB serves formulas of about a million characters.
struct MatchState {
  MatchData data{pcre2_match_data_create(Match::max_groups + 1, nullptr)};
  std::unique_ptr<pcre2_jit_stack, JitStackFree> stack{
      pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr)};
  std::unique_ptr<pcre2_match_context, MatchContextFree> context{
      pcre2_match_context_create(nullptr)};

  MatchState() {
    if (!data || !context) throw Fault("formula pattern: out of memory for match data");
    if (stack) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  }
};

// Runs one match at `from`; fills `out` and returns true on a match, false on none.
//
// Subjects are valid UTF-8 (the header's contract), so PCRE2's own check is skipped: it re-reads
// the subject from `from` to its end at every call, which made every scan that calls this once
// per match quadratic in the length of the text (seconds for a few hundred kilobytes). What PCRE2
// still needs, a start offset on a character boundary, costs one byte to check.
bool match_at(const pcre2_code* code, std::string_view subject, std::size_t from, Match& out) {
  if (from > subject.size()) throw Fault("formula pattern: start offset beyond the subject");
  if (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) {
    throw Fault("formula pattern: start offset inside a character");
  }
  thread_local MatchState state;
  auto run = [&](std::uint32_t options) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                       options | PCRE2_NO_UTF_CHECK, state.data.get(), state.context.get());
  };
  int rc = run(0);
  // Past the JIT stack the interpreter still answers, with its frames on the heap.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(PCRE2_NO_JIT);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw Fault(message::format("formula pattern match failed: {}", pcre2_text(rc)));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data.get());
  // rc is one more than the highest group that took part; pairs past it are stale.
  std::size_t set = 2 * static_cast<std::size_t>(rc);
  for (std::size_t k = 0; k < out.spans.size(); ++k) {
    out.spans[k] = (k >= set || ovector[k] == PCRE2_UNSET) ? Match::unset : ovector[k];
  }
  return true;
}

void expand(std::string& out, std::string_view subject, const Match& m,
            std::string_view replacement) {
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
        replacement[i + 1] <= '9') {
      out.append(m.group(subject, static_cast<std::size_t>(replacement[i + 1] - '0')));
      ++i;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string_view Match::group(std::string_view subject, std::size_t g) const {
  if (!has(g)) return {};
  return subject.substr(spans[2 * g], spans[2 * g + 1] - spans[2 * g]);
}

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (code_ == nullptr) {
    throw Fault(message::format("formula pattern {:?} does not compile at {}: {}", pattern, offset,
                                pcre2_text(error)));
  }
  std::uint32_t groups = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups > Match::max_groups) {
    pcre2_code_free(code_);
    throw Fault(message::format("formula pattern {:?} has more than {} groups", pattern,
                                Match::max_groups));
  }
  // Machine code where PCRE2 offers it (same results, several times faster); the
  // interpreter remains when JIT is unavailable.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
  Match m;
  if (!match_at(code_, subject, from, m)) return std::nullopt;
  return m;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> all;
  std::size_t from = 0;
  Match m;
  while (from <= subject.size() && match_at(code_, subject, from, m)) {
    from = m.end();
    if (m.end() == m.start()) {
      // An empty match: step over one whole character so the next search cannot repeat it.
      if (from == subject.size()) {
        all.push_back(m);
        break;
      }
      text::next_code_point(subject, from);
    }
    all.push_back(m);
  }
  return all;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
  std::optional<Match> m = find(subject);
  if (!m) return std::string(subject);
  std::string out(subject.substr(0, m->start()));
  expand(out, subject, *m, replacement);
  out.append(subject.substr(m->end()));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::vector<Match> all = find_all(subject);
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const Match& m : all) {
    out.append(subject.substr(copied, m.start() - copied));
    expand(out, subject, m, replacement);
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace veltra::formula::regex
