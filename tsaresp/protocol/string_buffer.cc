// Growable heap texts.
#include "tsaresp/protocol/string_buffer.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Sizes are computed in 32 bits: a request above the 16-bit capacity is refused, not wrapped.
constexpr int32_t kSlack = 32;
// Two bytes for the capacity and one spare: a size of 256 takes 259 bytes, states a capacity of
// 254 and leaves 257 for text.
constexpr uint32_t kBlockOverhead = 3;

// The length of `text` to use, or -1 when it cannot be held.
int32_t TextLength(const char* text, int32_t length) {
  if (length == -1) {
    // Scanning stops one byte past the limit, which is enough to tell that a text is too long.
    const size_t n = strnlen(text, kStringBufferMaxSize + 1);
    return n > static_cast<size_t>(kStringBufferMaxSize) ? -1 : static_cast<int32_t>(n);
  }
  return length < 0 || length > kStringBufferMaxSize ? -1 : length;
}

}  // namespace

StringBuffer* AllocStringBuffer(StringBuffer** buffer, int32_t size) {
  if (buffer == nullptr) return nullptr;
  StringBuffer* old = *buffer;
  int32_t held = 0;
  if (old == nullptr) {
    if (size <= 0) size = kStringBufferDefaultSize;
  } else {
    if (size <= 0) size = old->capacity + kStringBufferDefaultSize;
    held = static_cast<int32_t>(strlen(StringBufferText(old)));
    // The text carried over keeps its room whatever the size asked for.
    if (size < held + 2) size = held + 2;
  }
  // Checked before the old block is touched, and low enough that size - 2, at most 32,765, fits
  // the 16-bit capacity.
  if (size > kStringBufferMaxSize) return nullptr;
  StringBuffer* fresh = static_cast<StringBuffer*>(malloc(size + kBlockOverhead));
  if (fresh == nullptr) return nullptr;
  fresh->capacity = static_cast<int16_t>(size - 2);
  char* text = StringBufferText(fresh);
  if (old != nullptr) {
    // held + 1 includes the terminator. The old block goes only after the copy, and text pointers
    // obtained from it earlier are dead from then on.
    memcpy(text, StringBufferText(old), held + 1);
    free(old);
  } else {
    text[0] = '\0';
  }
  *buffer = fresh;
  return fresh;
}

char* CopyToStringBuffer(StringBuffer** buffer, const char* text, int32_t length) {
  if (buffer == nullptr || text == nullptr) return nullptr;
  length = TextLength(text, length);
  if (length < 0) return nullptr;
  // Grows unless more than 32 bytes remain: with capacity 254, a text of 221 stays and one of 222
  // gets a buffer of size 478.
  if (*buffer == nullptr || length + kSlack >= (*buffer)->capacity) {
    if (AllocStringBuffer(buffer, length + kStringBufferDefaultSize) == nullptr) return nullptr;
  }
  char* out = StringBufferText(*buffer);
  memmove(out, text, length);
  out[length] = '\0';
  return out;
}

char* AppendToStringBuffer(StringBuffer** buffer, const char* text, int32_t length) {
  if (buffer == nullptr || text == nullptr) return nullptr;
  length = TextLength(text, length);
  if (length < 0) return nullptr;
  const int32_t held =
      *buffer == nullptr ? 0 : static_cast<int32_t>(strlen(StringBufferText(*buffer)));
  // The sums are formed in 32 bits: 20,000 held and 20,000 more ask for 40,257, which
  // AllocStringBuffer refuses with the old text intact.
  if (*buffer == nullptr || (*buffer)->capacity < held + length + 1 + kSlack) {
    if (AllocStringBuffer(buffer, held + length + kStringBufferDefaultSize + 1) == nullptr) {
      return nullptr;
    }
  }
  char* out = StringBufferText(*buffer);
  memmove(out + held, text, length);
  out[held + length] = '\0';
  return out;
}

char* CopyStringsToBuffer(uint8_t count, StringBuffer** buffer, const char* first, ...) {
  char* result = CopyToStringBuffer(buffer, first, -1);
  if (result == nullptr) return nullptr;
  va_list texts;
  va_start(texts, first);
  for (int i = 1; i < count; ++i) {
    // A null must be passed as a const char*, since a plain 0 may arrive as an int. It still
    // counts towards `count`.
    const char* next = va_arg(texts, const char*);
    if (next == nullptr) continue;
    result = AppendToStringBuffer(buffer, next, -1);
    // Leaves the loop rather than the function so that va_end runs.
    if (result == nullptr) break;
  }
  va_end(texts);
  return result;
}

void FreeStringBuffer(StringBuffer** buffer) {
  if (buffer == nullptr || *buffer == nullptr) return;
  free(*buffer);
  *buffer = nullptr;
}
