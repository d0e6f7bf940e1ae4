// StringBuffer: the growable heap text in which a TSA entry hands a text of its own making back
// to its caller (GetNameSpaceTypeInfo, CatDataSetName, SeparateDataSetName).
//
// One malloc block: a signed 16-bit capacity, then the text and its terminator. A buffer made for
// a requested size S is S + 3 bytes with capacity S - 2. Texts are shorter than 32,767 bytes:
// anything that would need a larger buffer is refused (null result), never wrapped.
//
// The buffer is always held through a pointer the operations may replace; a null pointer means
// no buffer yet. Whoever ends up holding it frees it with FreeStringBuffer, whichever library
// made it (all use the same C heap). Every failure answers null and leaves the buffer as it was.
#ifndef TSARESP_PROTOCOL_STRING_BUFFER_H_
#define TSARESP_PROTOCOL_STRING_BUFFER_H_

#include <cstdint>

struct StringBuffer {
  int16_t capacity;
  // The text follows at byte 2.
};

inline constexpr int32_t kStringBufferMaxSize = 32767;
inline constexpr int32_t kStringBufferDefaultSize = 256;

inline char* StringBufferText(StringBuffer* buffer) {
  return reinterpret_cast<char*>(buffer) + sizeof(int16_t);
}
inline const char* StringBufferText(const StringBuffer* buffer) {
  return reinterpret_cast<const char*>(buffer) + sizeof(int16_t);
}

// Makes *buffer a buffer for requested size `size` (0 or less: 256 for a new buffer, the old
// capacity + 256 for an existing one), carrying over the text already held; the size is raised
// so that the new buffer always holds that text. Answers the new buffer, or null when `buffer`
// is null, the size exceeds kStringBufferMaxSize or memory runs out.
StringBuffer* AllocStringBuffer(StringBuffer** buffer, int32_t size);

// Replaces the text by `length` bytes of `text` (-1: all of it), growing the buffer as needed.
// Answers the buffer's text, or null when `text` or `buffer` is null, the length is invalid or too
// large, or memory runs out.
char* CopyToStringBuffer(StringBuffer** buffer, const char* text, int32_t length);

// Appends `length` bytes of `text` (-1: all of it); a missing buffer starts empty. Answers as
// CopyToStringBuffer.
char* AppendToStringBuffer(StringBuffer** buffer, const char* text, int32_t length);

// Copies `first`, then appends each of the count - 1 further texts (const char*) that is not
// null. Answers the buffer's text, or null when a copy or an append fails.
char* CopyStringsToBuffer(uint8_t count, StringBuffer** buffer, const char* first, ...);

// Frees *buffer when there is one and nulls the pointer.
void FreeStringBuffer(StringBuffer** buffer);

#endif  // TSARESP_PROTOCOL_STRING_BUFFER_H_
