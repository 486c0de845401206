// Step 9 of the parse: the random-effect terms.
//
// Five stages, each with one pattern, pull terms out of a working copy of the right side: find
// the leftmost match, record it, remove it, search again. Done literally (search from the start
// of a text that is copied after every removal) that costs the length of the text per term, so
// a formula of many terms took seconds. Here the working text is a gap buffer and a search
// resumes where a match could still start; the result is the literal one.
//
// Where a search resumes. Every match of the five patterns starts with '(', holds exactly one
// '|' (slope texts and names exclude it) and ends at the first ')' after it, and whether a span
// matches depends on that span alone (no anchors, no look-around). So after the leftmost match
// at text position s is removed, a match that starts before s must run across s: it starts at a
// '(' of an unfinished term left of s and ends in the text right of s. `term_continuation` tells
// in one anchored look whether the text right of s can finish any term at all; only when it can
// does the search step back, to the earliest '(' whose text up to s could still open a term
// (looking back no further than a second '|', a ')' that closes no parenthesised piece of a
// slope list, or a second unclosed '('). Otherwise it resumes at s.
#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>

#include "fault.h"
#include "formula/parse.h"
#include "formula/parse_detail.h"
#include "formula/regex.h"
#include "formula/text.h"

namespace veltra::formula::parse {

namespace {

using regex::Match;
using regex::Regex;

#define ID VELTRA_FORMULA_ID

const Regex& re_nested() {
  static const Regex re("\\(1\\|(" ID ")/(" ID ")\\)");
  return re;
}
const Regex& re_slope() {
  static const Regex re(detail::kSlopePattern);
  return re;
}
const Regex& re_islope() {
  static const Regex re(detail::kIslopePattern);
  return re;
}
const Regex& re_interaction() {
  static const Regex re("\\(1\\|(" ID "):(" ID ")\\)");
  return re;
}
const Regex& re_int() {
  static const Regex re("\\(1\\|(" ID ")\\)");
  return re;
}
// Every text that is the rest of a match of one of the five patterns above cut after its first
// character, possibly followed by more text: the rest of a slope list (perhaps from inside a
// parenthesised piece), '|', the grouping (one name, or two joined by '/' or ':') and ')'; or
// the rest of the grouping and ')'. The look is anchored, so it reads no further than the first
// '|' or ')' that ends such a rest.
const Regex& term_continuation() {
  static const Regex re(
      "^(?:(?:[^|()]*+\\))?(?:[^|()]++|\\([^|()]*+\\))*+\\|" ID "(?:[/:]" ID ")?\\)"
      "|[_\\p{Alphabetic}\\p{N}]*(?:[/:]" ID ")?\\))");
  return re;
}

#undef ID

constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

// The working text: bytes buf_[0, gap_begin_) then buf_[gap_end_, size). A search runs on the
// right part, so the text from the search start on is moved there first; a removal moves the
// bytes before the match to the left part and widens the gap over the match. Each byte carries
// its offset in the right side, so a match made of one unbroken piece of it knows where it
// stands there. The positions of '(', ')' and '|' in the left part are kept in order, so that a
// look back for an open term steps over everything else at no cost.
class Working {
 public:
  explicit Working(std::string_view rhs) : buf_(rhs), origin_(rhs.size()) {
    for (std::size_t i = 0; i < origin_.size(); ++i) origin_[i] = i;
  }

  std::string_view right() const {
    return std::string_view(buf_).substr(gap_end_);
  }
  std::size_t left_size() const { return gap_begin_; }
  char left_at(std::size_t i) const { return buf_[i]; }
  // Ascending positions of the '(', ')' and '|' bytes of the left part.
  const std::vector<std::size_t>& marks() const { return marks_; }

  // Makes text position `from` (at most the left part's size) the first byte of the right part.
  void resume_at(std::size_t from) {
    if (from > gap_begin_) throw Fault("random-effect scan: resume point beyond the left part");
    const std::size_t count = gap_begin_ - from;
    if (count == 0) return;  // (an empty text's buffers may be null, which memmove refuses)
    std::memmove(buf_.data() + gap_end_ - count, buf_.data() + from, count);
    std::memmove(origin_.data() + gap_end_ - count, origin_.data() + from,
                 count * sizeof(std::size_t));
    gap_begin_ = from;
    gap_end_ -= count;
    while (!marks_.empty() && marks_.back() >= from) marks_.pop_back();
  }

  // The offset in the right side of right()[a, b) when those bytes are one unbroken piece of it.
  std::size_t origin_of(std::size_t a, std::size_t b) const {
    const std::size_t* o = origin_.data() + gap_end_;
    for (std::size_t i = a + 1; i < b; ++i) {
      if (o[i] != o[i - 1] + 1) return kNoPosition;
    }
    return b > a ? o[a] : kNoPosition;
  }

  // Removes right()[a, b); right()[0, a) joins the left part.
  void remove(std::size_t a, std::size_t b) {
    for (std::size_t i = 0; i < a; ++i) {
      const char c = buf_[gap_end_ + i];
      if (c == '(' || c == ')' || c == '|') marks_.push_back(gap_begin_ + i);
    }
    if (a > 0) {
      std::memmove(buf_.data() + gap_begin_, buf_.data() + gap_end_, a);
      std::memmove(origin_.data() + gap_begin_, origin_.data() + gap_end_,
                   a * sizeof(std::size_t));
    }
    gap_begin_ += a;
    gap_end_ += b;
  }

  std::string text() const {
    std::string out(buf_, 0, gap_begin_);
    out.append(right());
    return out;
  }

 private:
  std::string buf_;
  std::vector<std::size_t> origin_;
  std::vector<std::size_t> marks_;
  std::size_t gap_begin_ = 0;
  std::size_t gap_end_ = 0;
};

// The earliest text position before the left part's end at which a term could start that runs
// on into the right part; the left part's size when there is none. Looks back from the end over
// the '(', ')' and '|' of the left part (other characters neither open nor end a term).
std::size_t earliest_open_term(const Working& w) {
  const std::vector<std::size_t>& marks = w.marks();
  std::size_t found = w.left_size();
  int bars = 0;
  int unclosed = 0;
  for (std::size_t k = marks.size(); k > 0;) {
    const std::size_t at = marks[--k];
    const char c = w.left_at(at);
    if (c == '|') {
      // A term holds one '|': no term reaches back over two.
      if (++bars == 2) break;
    } else if (c == ')') {
      // Inside a term a ')' only closes a parenthesised piece of a slope list, "(...)" without
      // '|', '(' or ')' inside; any other ')' ends every term that contains it.
      if (k == 0 || w.left_at(marks[k - 1]) != '(') break;
      --k;
    } else {
      // The term's own '(' and at most one open piece of its slope list.
      found = at;
      if (++unclosed == 2) break;
    }
  }
  return found;
}

struct Entry {
  std::uint8_t stage_class;
  std::size_t position;
  RandomEffect effect;
};

// One (grouping key, entry) produced by a stage's builder.
struct Built {
  std::string key;
  RandomEffect effect;
};

// Turns one match (read from the text it was found in) into its entries or an error.
using BuildStage = std::expected<std::vector<Built>, ParseError> (*)(const Match&,
                                                                      std::string_view);

// Runs one extraction stage to exhaustion: find the leftmost match in the working text, record
// its entries, remove it, repeat.
//
// The entry's position is the offset of the match's text in the right side, as its first
// occurrence there. A match of one unbroken piece of the right side stands at its own offset,
// and no earlier copy of its text can exist in a parse that succeeds: such a copy would be a
// match of the same stage (no text matches two of the patterns, and two matches of them either
// coincide or do not overlap), so it would declare the same grouping twice. A match pieced
// together by removals (as (1|h) in (1|(1|g)h)) likewise occurs in the right side only as such a
// duplicate. Where a parse fails the positions are never read.
std::expected<void, ParseError> extract_stage(Working& working, std::set<std::string>& keys,
                                              std::vector<Entry>& entries, const Regex& re,
                                              std::uint8_t stage_class, BuildStage build) {
  std::size_t from = 0;  // no match starts before this text position
  while (true) {
    working.resume_at(from);
    const std::string_view right = working.right();
    std::optional<Match> m = re.find(right);
    if (!m) break;
    const std::size_t position = working.origin_of(m->start(), m->end());
    std::expected<std::vector<Built>, ParseError> built = build(*m, right);
    if (!built) return std::unexpected(std::move(built.error()));
    for (Built& b : *built) {
      if (!keys.insert(b.key).second) return std::unexpected(ParseError::duplicate_grouping(b.key));
      entries.push_back(Entry{stage_class, position, std::move(b.effect)});
    }
    working.remove(m->start(), m->end());
    from = working.left_size();
    if (from > 0 && !working.right().empty() && term_continuation().is_match(working.right())) {
      from = earliest_open_term(working);
    }
  }
  return {};
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back(':');
  out.append(b);
  return out;
}

// A slope list in written order without "1" pieces, empty pieces or repeats.
std::vector<std::string> slope_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> slopes;
  std::unordered_set<std::string_view> seen;
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece == "1") continue;
    if (seen.insert(piece).second) slopes.emplace_back(piece);
  }
  return slopes;
}

}  // namespace

std::expected<std::pair<std::vector<RandomEffect>, std::string>, ParseError> extract_random_effects(
    std::string_view rhs) {
  if (!text::valid_utf8(rhs)) throw Fault("formula text is not valid UTF-8");
  Working working(rhs);
  std::set<std::string> keys;
  std::vector<Entry> entries;
  using Result = std::expected<std::vector<Built>, ParseError>;
  using detail::split_trimmed;

  auto nested = [](const Match& m, std::string_view w) -> Result {
    std::string outer(m.group(w, 1));
    std::string inner_key = joined(outer, m.group(w, 2));
    std::vector<Built> out;
    out.push_back(Built{outer, RandomEffect::intercept(outer)});
    out.push_back(Built{inner_key, RandomEffect::intercept(inner_key, outer)});
    return out;
  };
  auto slope = [](const Match& m, std::string_view w) -> Result {
    std::string group(m.group(w, 2));
    std::vector<std::string_view> pieces = split_trimmed(m.group(w, 1), '+');
    bool any = std::any_of(pieces.begin(), pieces.end(), [](auto p) { return !p.empty(); });
    if (!any) return std::unexpected(ParseError::empty_slope(group));
    std::vector<std::string> slopes = slope_pieces(pieces);
    std::vector<Built> out;
    if (slopes.empty()) {
      out.push_back(Built{group, RandomEffect::intercept(group)});
    } else {
      out.push_back(Built{group, RandomEffect::with_slopes(group, std::move(slopes))});
    }
    return out;
  };
  auto islope = [](const Match& m, std::string_view w) -> Result {
    std::string group(m.group(w, 2));
    std::vector<Built> out;
    out.push_back(Built{
        group, RandomEffect::with_slopes(group, slope_pieces(split_trimmed(m.group(w, 1), '+')))});
    return out;
  };
  auto interaction = [](const Match& m, std::string_view w) -> Result {
    std::string group = joined(m.group(w, 1), m.group(w, 2));
    std::vector<Built> out;
    out.push_back(Built{group, RandomEffect::intercept(group)});
    return out;
  };
  auto intercept = [](const Match& m, std::string_view w) -> Result {
    std::string group(m.group(w, 1));
    std::vector<Built> out;
    out.push_back(Built{group, RandomEffect::intercept(group)});
    return out;
  };

  // Nested pairs first (class 0), then every other kind by its place in the formula.
  struct Stage {
    const Regex& re;
    std::uint8_t stage_class;
    BuildStage build;
  };
  const Stage stages[] = {{re_nested(), 0, nested},
                          {re_slope(), 1, slope},
                          {re_islope(), 1, islope},
                          {re_interaction(), 1, interaction},
                          {re_int(), 1, intercept}};
  for (const Stage& stage : stages) {
    if (auto r = extract_stage(working, keys, entries, stage.re, stage.stage_class, stage.build);
        !r) {
      return std::unexpected(r.error());
    }
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.stage_class != b.stage_class) return a.stage_class < b.stage_class;
    return a.position < b.position;
  });
  std::vector<RandomEffect> random;
  random.reserve(entries.size());
  for (Entry& e : entries) random.push_back(std::move(e.effect));
  return std::pair{std::move(random), clean_residual_plusses(working.text())};
}

}  // namespace veltra::formula::parse
