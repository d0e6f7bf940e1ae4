// Fuzzes WildcardPattern matching with a pattern and a text taken from the input: the bytes up to
// the first NUL are the pattern, the rest the text (which may hold further NULs; the match ends at
// the first). Besides not crashing, not reading past the exact-size text and finishing quickly
// for any pattern, the match keeps two properties that hold for every pattern:
//   - a match survives a star in front of the pattern;
//   - swapping the case of the text's letters does not change the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cmgr/util/wildcard_pattern.h"

namespace {

std::string SwapCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  size_t pattern_length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
  std::string pattern(bytes, pattern_length);
  size_t text_offset = nul ? pattern_length + 1 : size;

  // The text in a heap buffer of exactly its size, with no terminator behind it.
  size_t text_length = size - text_offset;
  std::unique_ptr<char[]> text(new char[text_length == 0 ? 1 : text_length]);
  if (text_length != 0) std::memcpy(text.get(), bytes + text_offset, text_length);
  std::string_view view(text.get(), text_length);

  uint32_t code = 0;
  WildcardPattern wildcard(pattern.c_str(), &code);
  if (code != 0) return 0;
  int16_t result = wildcard.Match(view);
  if (result != 0 && result != 1) std::abort();

  std::string terminated(view.substr(0, view.find('\0')));
  if (wildcard.Match(terminated.c_str()) != result) std::abort();
  if (wildcard.Match(SwapCase(terminated).c_str()) != result) std::abort();

  WildcardPattern starred(("*" + pattern).c_str(), nullptr);
  if (result == 1 && starred.Match(view) != 1) std::abort();
  return 0;
}
