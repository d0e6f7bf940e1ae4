// WildcardPattern: decides whether a name matches a pattern of the connection manager.
//
// Patterns filter service records by name, type and version, the network's server names and the
// host names registered with the IPX proxy; they often arrive from the network. Syntax, always
// matched against the whole text, one byte per character:
//
//   *        any run of characters, the empty one too (consecutive stars count as one)
//   ?        exactly one character
//   [set]    one character in the set; [^set] one character not in it. Members are single
//            characters or ranges low-high; a ']' first in the set (after the '^') is a member;
//            "-]" at the end is a literal '-'. A set that the pattern ends inside never matches.
//            A '[' with no ']' anywhere after it is an ordinary character.
//   \c       the character c itself; a '\' that ends the pattern stands for itself
//
// Letters (A-Z, a-z) compare without regard to case; in a set a letter of the text is lower-cased
// and compared with the lower-cased bounds. Range bounds and text characters compare as signed
// 8-bit values, so bytes 0x80-0xFF sort below 0x00-0x7F.
//
// Matching takes time proportional to pattern length × text length whatever the pattern, needs
// no memory and never reads the text past its terminator.
#ifndef CMGR_UTIL_WILDCARD_PATTERN_H_
#define CMGR_UTIL_WILDCARD_PATTERN_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmgr/util/util_alloc.h"

// The pattern's copy could not be allocated.
inline constexpr uint32_t kWildcardErrNoMemory = 0xFFFEFFFD;

class WildcardPattern : public UtilAllocated {
 public:
  // Keeps its own copy of `pattern` (a null pattern is the empty one). *code is 0, or
  // kWildcardErrNoMemory when the copy cannot be allocated; such an object matches nothing.
  // `code` may be null.
  WildcardPattern(const char* pattern, uint32_t* code);
  // A heap object, deleted by the caller; null with kWildcardErrNoMemory when the object or its
  // copy cannot be allocated.
  static WildcardPattern* New(const char* pattern, uint32_t* code);
  ~WildcardPattern();
  WildcardPattern(const WildcardPattern&) = delete;
  WildcardPattern& operator=(const WildcardPattern&) = delete;

  // 1 when the whole text matches the whole pattern, else 0. A null text is the empty one.
  int16_t Match(const char* text) const;
  // The text ends at its first NUL or at the end of the view, whichever comes first.
  int16_t Match(std::string_view text) const;

  // The pattern's text, or null when its copy could not be made.
  const char* Pattern() const { return pattern_; }


 private:
  enum class SetResult { kIn, kOut, kUnterminated };

  int16_t MatchText(const char* text, size_t limit) const;
  // The character at `p` against `c`: a literal, a '?', a '[' or an escape. *next is the position
  // behind that pattern element. False on a mismatch.
  bool MatchOne(size_t p, char c, size_t* next) const;
  // The set whose '[' stands at `p`: whether `c` is accepted, and *next behind its ']'.
  SetResult MatchSet(size_t p, char c, size_t* next) const;
  bool IsSetStart(size_t p) const;
  bool SameLetter(char pattern_char, char text_char) const;
  // True when some set of the pattern is never closed, so that nothing matches.
  bool HasUnterminatedSet() const;

  // Both modes are fixed at construction: case-insensitive, backslash escapes on.
  const int16_t case_sensitive_ = 0;
  const int16_t escape_ = 1;
  char* pattern_ = nullptr;
  size_t length_ = 0;
  // Position of the pattern's last ']', or length_ when there is none: a '[' before it opens a
  // set.
  size_t last_close_ = 0;
  bool never_ = false;
};

#endif  // CMGR_UTIL_WILDCARD_PATTERN_H_
