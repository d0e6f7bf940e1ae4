/*
 * Matches text against a wildcard pattern by walking both in step and backing up to the latest
 * star on a mismatch. Construction copies the pattern, finds its last ']' and then checks once for
 * a set that never closes, so matching can refuse such a pattern at once. Both public match calls
 * reduce their input to a pointer and a limit for one shared loop, which asks for one pattern
 * element at a time. Matching changes no member.
 */
#include "cmgr/util/wildcard_pattern.h"

#include <cstring>

#include "cmgr/util/util_alloc.h"

namespace {

constexpr size_t kNoStar = static_cast<size_t>(-1);

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bounds and text characters order as signed bytes.
int Signed(char c) { return static_cast<int8_t>(c); }

}  // namespace

WildcardPattern::WildcardPattern(const char* pattern, uint32_t* code) {
  if (pattern == nullptr) pattern = "";
  size_t length = std::strlen(pattern);
  pattern_ = static_cast<char*>(UtilMalloc(length + 1));
  if (pattern_ == nullptr) {
    if (code != nullptr) *code = kWildcardErrNoMemory;
    return;
  }
  std::memcpy(pattern_, pattern, length + 1);
  length_ = length;
  last_close_ = length;
  for (size_t i = length; i > 0; --i) {
    if (pattern_[i - 1] == ']') {
      last_close_ = i - 1;
      break;
    }
  }
  // The scan reads length_ and last_close_, so both must be set first.
  never_ = HasUnterminatedSet();
  if (code != nullptr) *code = 0;
}

WildcardPattern::~WildcardPattern() { UtilFree(pattern_); }

WildcardPattern* WildcardPattern::New(const char* pattern, uint32_t* code) {
  WildcardPattern* object = new (std::nothrow) WildcardPattern(pattern, code);
  if (object == nullptr) {
    if (code != nullptr) *code = kWildcardErrNoMemory;
    return nullptr;
  }
  // The constructor cannot return a failure, so a null pattern_ is the sign that the copy failed.
  if (object->pattern_ == nullptr) {
    delete object;
    if (code != nullptr) *code = kWildcardErrNoMemory;
    return nullptr;
  }
  return object;
}

bool WildcardPattern::IsSetStart(size_t p) const {
  // A '[' opens a set only when a ']' stands somewhere after it (escapes do not count here).
  return last_close_ < length_ && last_close_ > p;
}

bool WildcardPattern::SameLetter(char pattern_char, char text_char) const {
  // Testing only the text character is enough: Lower leaves non-letters alone, so none of them can
  // equal a lower-cased letter.
  if (!case_sensitive_ && IsLetter(text_char)) return Lower(pattern_char) == Lower(text_char);
  return pattern_char == text_char;
}

// Parses members from left to right. How far it reads depends on the pattern alone, not on `c`;
// HasUnterminatedSet relies on this.
WildcardPattern::SetResult WildcardPattern::MatchSet(size_t p, char c, size_t* next) const {
  const char* s = pattern_;
  size_t q = p + 1;
  bool negated = false;
  if (q < length_ && s[q] == '^') {
    negated = true;
    ++q;
  }
  const bool fold = !case_sensitive_ && IsLetter(c);
  const int text = Signed(fold ? Lower(c) : c);
  bool in = false;
  bool first = true;
  // For "[]" the ']' is taken as the first member and the pattern then ends, giving kUnterminated;
  // "[]a]" accepts ']' and 'a'.
  for (;;) {
    // The first member may be a ']'; after it a ']' closes the set.
    if (!first && q < length_ && s[q] == ']') break;
    first = false;
    if (q >= length_) return SetResult::kUnterminated;
    char low = s[q];
    if (low == '\\' && escape_) {
      if (++q >= length_) return SetResult::kUnterminated;
      low = s[q];
    }
    ++q;
    char high = low;
    // In "[a-]" the '-' stands before ']', so 'a' is a single member and '-' becomes the next one.
    if (q < length_ && s[q] == '-' && !(q + 1 < length_ && s[q + 1] == ']')) {
      if (++q >= length_) return SetResult::kUnterminated;
      high = s[q];
      if (high == '\\' && escape_) {
        if (++q >= length_) return SetResult::kUnterminated;
        high = s[q];
      }
      ++q;
    }
    // After a hit the remaining members are still parsed, because *next needs the closing ']'.
    if (!in) {
      int lower_bound = Signed(fold ? Lower(low) : low);
      int upper_bound = Signed(fold ? Lower(high) : high);
      in = lower_bound <= text && text <= upper_bound;
    }
  }
  *next = q + 1;
  return in != negated ? SetResult::kIn : SetResult::kOut;
}

bool WildcardPattern::MatchOne(size_t p, char c, size_t* next) const {
  const char pc = pattern_[p];
  if (pc == '?') {
    *next = p + 1;
    return true;
  }
  if (pc == '[') {
    if (!IsSetStart(p)) {
      *next = p + 1;
      return c == '[';
    }
    return MatchSet(p, c, next) == SetResult::kIn;
  }
  if (pc == '\\' && escape_ && p + 1 < length_) {
    *next = p + 2;
    return SameLetter(pattern_[p + 1], c);
  }
  *next = p + 1;
  return SameLetter(pc, c);
}

bool WildcardPattern::HasUnterminatedSet() const {
  size_t p = 0;
  while (p < length_) {
    const char pc = pattern_[p];
    if (pc == '[' && IsSetStart(p)) {
      size_t next = 0;
      // Any character would do as the probe, since only the parse result counts.
      if (MatchSet(p, 'a', &next) == SetResult::kUnterminated) return true;
      p = next;
    } else if (pc == '\\' && escape_ && p + 1 < length_) {
      p += 2;
    } else {
      ++p;
    }
  }
  return false;
}

int16_t WildcardPattern::Match(const char* text) const {
  return MatchText(text == nullptr ? "" : text, static_cast<size_t>(-1));
}

int16_t WildcardPattern::Match(std::string_view text) const {
  // A view without data becomes the empty text with limit 0.
  return MatchText(text.data() == nullptr ? "" : text.data(),
                   text.data() == nullptr ? 0 : text.size());
}

// Every pattern element other than a star takes exactly one character, so backing up to the most
// recent star alone finds a match when there is one: each failure lets that star take one more
// character, which bounds the work by pattern length × text length.
int16_t WildcardPattern::MatchText(const char* text, size_t limit) const {
  if (pattern_ == nullptr || never_) return 0;
  // The limit is tested before the byte is read, so a view needs no terminator.
  auto at_end = [&](size_t i) { return i >= limit || text[i] == '\0'; };
  size_t p = 0;
  size_t t = 0;
  size_t star_p = kNoStar;
  size_t star_t = 0;
  for (;;) {
    if (p < length_ && pattern_[p] == '*') {
      while (p < length_ && pattern_[p] == '*') ++p;
      if (p == length_) return 1;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p == length_) {
      if (at_end(t)) return 1;
    } else {
      // Backing up cannot help here: a later start for the star leaves even less text for the
      // remaining elements.
      if (at_end(t)) return 0;
      size_t next = 0;
      if (MatchOne(p, text[t], &next)) {
        p = next;
        ++t;
        continue;
      }
    }
    // For "*ab" on "aab", 'b' fails against the second 'a'; star_t goes from 0 to 1, and "ab" then
    // matches from there. Without a star, or once it has taken all the text, there is nothing left
    // to try.
    if (star_p == kNoStar || at_end(star_t)) return 0;
    ++star_t;
    p = star_p;
    t = star_t;
  }
}
