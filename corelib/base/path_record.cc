/*
 * Edits, walks and compares paths inside one fixed buffer per record. Incoming text is split into
 * volume and path part, which are then stored separately, so either can be replaced without moving
 * the other. Walking back only puts NULs into the buffer and lowers `end`; `extent` remembers how
 * far the hidden text reaches, so walking forward can undo it. Whatever writes a new path part
 * must also reset `extent` and the saved character, because both describe the old text.
 */
#include "corelib/base/path_record.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/base/memory.h"
#include "corelib/base/volume_name.h"

namespace corelib {
namespace {

constexpr uint16_t kStart = kPathPartStart;

// A null or zero-sized target means that no copy is wanted. Otherwise at most size - 1 characters
// are copied and a NUL follows: 5 bytes receive "aver" from "averylongname".
void CopyComponent(char* component, size_t size, const char* from, size_t length) {
  if (component == nullptr || size == 0) return;
  length = std::min(length, size - 1);
  std::memcpy(component, from, length);
  component[length] = '\0';
}

// Goes by `end`, so it also holds for a rooted path whose components are all hidden.
bool VisibleRootOnly(const PathRecord* r) {
  return r->end == kStart + 1 && r->buffer[kStart] == r->separator;
}

int CompareN(const PathRecord* r, const char* a, const char* b, size_t n) {
  return (r->flags & 1) ? std::strncmp(a, b, n) : strncasecmp(a, b, n);
}

// The volume text has no NUL of its own, so callers that need a string get a copy cut at byte 81.
std::string VolumeText(const PathRecord* r) {
  return std::string(r->buffer + r->volume_start, kStart - r->volume_start);
}

}  // namespace

PathRecord* PATH_New(uint32_t capacity) {
  auto* record = static_cast<PathRecord*>(AllocOrExit(sizeof(PathRecord)));
  PATH_Init(record, capacity);
  return record;
}

void PATH_Init(PathRecord* record, uint32_t capacity) {
  // The cap keeps buffer_size within 16 bits: 65453 + 82 = 65535.
  capacity = std::min<uint32_t>(capacity, UINT16_MAX - 82);
  std::memset(record, 0, sizeof(*record));
  record->buffer_size = static_cast<uint16_t>(capacity + 82);
  record->buffer = static_cast<char*>(AllocOrExit(record->buffer_size));
  std::memset(record->buffer, 0, record->buffer_size);
  record->volume_start = record->end = record->extent = kStart;
  record->separator = '\\';
}

void PATH_InitDefault(PathRecord* record) { PATH_Init(record, kDefaultPathCapacity); }

// Leaves the record itself alone, as it may be embedded in another object; PATH_Free is for
// records from PATH_New.
void PATH_Destroy(PathRecord* record) {
  FreeMemory(record->buffer);
  record->buffer = nullptr;
  FreeMemory(record->text_cache);
  record->text_cache = nullptr;
  record->cache_size = 0;
}

void PATH_Free(PathRecord* record) {
  if (record == nullptr) return;
  PATH_Destroy(record);
  FreeMemory(record);
}

int PATH_Copy(const PathRecord* source, PathRecord* target) {
  // Hidden components are copied too, so the text up to `extent` and its NUL must fit. The check
  // comes before the first write, and a refused target is unchanged.
  if (source->extent >= target->buffer_size) return -1;
  target->separator = source->separator;
  target->saved_character = source->saved_character;
  target->volume_start = source->volume_start;
  target->end = source->end;
  target->extent = source->extent;
  target->naming_type = source->naming_type;
  target->flags = (target->flags & ~3u) | (source->flags & 3u);
  target->check_flags = source->check_flags;
  target->max_component_length = source->max_component_length;
  target->check_function = source->check_function;
  target->check_data = source->check_data;
  // The source's cache pointer is not taken over: each record frees its own in PATH_Destroy, and a
  // shared one would be freed twice.
  FreeMemory(target->text_cache);
  target->text_cache = nullptr;
  target->cache_size = 0;
  std::memcpy(target->buffer, source->buffer, source->extent + 1u);
  return 0;
}

PathRecord* PATH_Clone(const PathRecord* source) {
  // One more than the source's capacity: 1106 - 81 = 1025. The source's `extent` lies inside its
  // own buffer, so the copy below fits and its result needs no check.
  PathRecord* clone = PATH_New(source->buffer_size - 81u);
  PATH_Copy(source, clone);
  return clone;
}

const char* PATH_GetText(const PathRecord* record) { return record->buffer + record->volume_start; }
const char* PATH_GetPathPart(const PathRecord* record) { return record->buffer + kStart; }

int PATH_SetPathPart(PathRecord* r, const char* text) {
  const size_t length = std::strlen(text);
  // Stops one character short of the capacity. With capacity 8 the buffer has 90 bytes and 90 - 81
  // = 9, so 7 characters pass and 8 are refused; PATH_Append can still fill the last place.
  if (length + 1 >= static_cast<size_t>(r->buffer_size - kStart)) return -1;
  std::memcpy(r->buffer + kStart, text, length + 1);
  r->end = static_cast<uint16_t>(kStart + length);
  // A lone separator is the root and must stay.
  if (length > 1 && text[length - 1] == r->separator) {
    --r->end;
    r->buffer[r->end] = '\0';
  }
  PATH_DropHidden(r);
  return 0;
}

int PATH_SetText(PathRecord* r, const char* caller_text) {
  if (std::strlen(caller_text) > kMaxPathText) return -1;
  // A copy, cut at the split point for the volume parse.
  std::string text(caller_text);
  const size_t size = text.size();
  size_t split;
  // The volume ends at the separator after the share: "\\SRV\SHARE\dir" is split at index 11.
  if (size >= 2 && text[0] == '\\' && text[1] == '\\') {
    size_t server_end = text.find('\\', 2);
    size_t share_end = server_end == std::string::npos ? std::string::npos : text.find('\\', server_end + 1);
    split = share_end == std::string::npos ? size : share_end;
  } else if (size_t colon = text.find(':'); colon != std::string::npos) {
    split = colon + 1;
    // A comma right after the colon still belongs to the volume: "SRV/SYS:,4\x" is split at index
    // 10, in front of the separator.
    if (split < size && text[split] == ',') {
      size_t next = text.find(r->separator, split);
      split = next == std::string::npos ? size : next;
    }
  } else {
    split = 0;
  }

  if (split == 0) {
    // The path part is stored before the old volume is given up, so a text that does not fit
    // changes neither.
    if (PATH_SetPathPart(r, text.c_str()) != 0) return -1;
    r->volume_start = kStart;
    return 0;
  }
  VolumeName volume;
  VOL_Parse(&volume, text.substr(0, split).c_str());
  if (PATH_SetVolume(r, &volume) != 0) return -1;
  if (split == size) {
    PATH_Truncate(r, kStart);
    return 0;
  }
  std::string rest = text.substr(split);
  // Volumes of types 1 and 2 get a rooted path part: "SYS:PUBLIC" becomes "SYS:\PUBLIC", while
  // "C:dir" stays relative.
  if ((volume.type == 1 || volume.type == 2) && rest[0] != r->separator) {
    PATH_SetRoot(r);
    return PATH_Append(r, rest.c_str());
  }
  return PATH_SetPathPart(r, rest.c_str());
}

int PATH_Append(PathRecord* r, const char* text) {
  const char sep = r->separator;
  const char* t = text;
  int stepped = 0;
  // Leading ".." steps only hide components, so a failure can show the same number again and
  // restore the path. This works only while nothing has been dropped or overwritten.
  auto fail = [&]() {
    PATH_StepForwardN(r, stepped);
    return -1;
  };
  while (t[0] == '.') {
    if (t[1] == '.' && (t[2] == sep || t[2] == '\0')) {
      if (PATH_StepBack(r, nullptr, 0) == nullptr) return fail();
      t += 2;
      if (*t == sep) ++t;
      ++stepped;
    } else if (t[1] == sep) {
      t += 2;
    } else if (t[1] == '\0') {
      t += 1;
    } else {
      break;
    }
  }
  // Nothing visible is left to join to, so the rest becomes the path part as it is: "rel" with
  // "..\x" gives "x".
  if (r->end == kStart) return PATH_SetPathPart(r, t) == 0 ? 0 : fail();
  if (*t == sep) ++t;
  if (*t == '\0') {
    PATH_DropHidden(r);
    return 0;
  }
  size_t count = std::strlen(t);
  if (t[count - 1] == sep) --count;
  // A bare root already ends in the separator, so none is added after it.
  const bool root_only = VisibleRootOnly(r);
  const size_t need = count + (root_only ? 0 : 1);
  // `end` may reach the buffer's last byte, where the NUL goes. In 90 bytes, "\abcde" ends at 87;
  // adding "f" and a separator gives 89 and fits, while another "g" would need 91.
  if (r->end + need >= r->buffer_size) return fail();
  // Must come before the write: a saved character left behind would later be put back into the new
  // text.
  PATH_DropHidden(r);
  char* at = r->buffer + r->end;
  if (!root_only) *at++ = sep;
  std::memmove(at, t, count);
  r->end = r->extent = static_cast<uint16_t>(r->end + need);
  r->buffer[r->end] = '\0';
  return 0;
}

int PATH_Prepend(PathRecord* r, const char* text) {
  const char sep = r->separator;
  // Tested with `extent`, so hidden components still count as content. An empty path or a bare
  // root is simply replaced by the prefix.
  if (r->extent == kStart || (r->extent == kStart + 1 && r->buffer[kStart] == sep)) {
    return PATH_SetPathPart(r, text);
  }
  size_t length = std::strlen(text);
  if (length > 1 && text[length - 1] == sep) --length;
  const bool rooted = r->buffer[kStart] == sep;
  // A rooted part brings its own separator to the joint.
  const size_t need = rooted ? length : length + 1;
  if (need == 0 || need >= static_cast<size_t>(r->buffer_size - r->end)) return -1;
  PATH_DropHidden(r);
  std::string old(r->buffer + kStart, r->end - kStart);
  std::memmove(r->buffer + kStart, text, length);
  r->end = r->extent = static_cast<uint16_t>(kStart + length);
  PATH_Truncate(r, static_cast<uint16_t>(kStart + length));
  return PATH_Append(r, old.c_str());
}

// Returns the path part that is left, or null when nothing can be hidden. For "\a\b" with `end` at
// 85, the first call puts a NUL on the separator at byte 83. The second must keep the root
// separator, so it saves the 'a' from byte 82 and puts the NUL there. A relative first component
// has no separator before it and gives up its first character in the same way.
char* PATH_StepBack(PathRecord* r, char* component, size_t component_size) {
  if (r->end == kStart || VisibleRootOnly(r)) {
    CopyComponent(component, component_size, "", 0);
    return nullptr;
  }
  char* buffer = r->buffer;
  int p = r->end - 1;
  while (p >= kStart && buffer[p] != r->separator) --p;
  if (p > kStart) {
    CopyComponent(component, component_size, buffer + p + 1, r->end - p - 1);
    r->end = static_cast<uint16_t>(p);
    buffer[p] = '\0';
  } else if (p == kStart) {
    CopyComponent(component, component_size, buffer + kStart + 1, r->end - kStart - 1);
    r->saved_character = buffer[kStart + 1];
    buffer[kStart + 1] = '\0';
    r->end = kStart + 1;
  } else {
    CopyComponent(component, component_size, buffer + kStart, r->end - kStart);
    r->saved_character = buffer[kStart];
    buffer[kStart] = '\0';
    r->end = kStart;
  }
  return buffer + kStart;
}

char* PATH_StepForward(PathRecord* r) {
  if (r->end >= r->extent) return nullptr;
  char* buffer = r->buffer;
  char* result;
  // After this the byte at `end` is no longer NUL, so the test below adds no separator in front of
  // a first component.
  if (r->saved_character != '\0') {
    buffer[r->end] = r->saved_character;
    r->saved_character = '\0';
  }
  if (buffer[r->end] == '\0') {
    buffer[r->end] = r->separator;
    result = buffer + r->end + 1;
  } else {
    result = buffer + r->end;
  }
  uint16_t at = r->end + 1;
  while (at < r->extent && buffer[at] != '\0') ++at;
  r->end = at;
  return result;
}

int PATH_StepForwardAll(PathRecord* r) {
  if (r->end >= r->extent) return 0;
  char* buffer = r->buffer;
  if (r->saved_character != '\0') {
    buffer[r->end] = r->saved_character;
    r->saved_character = '\0';
  } else if (buffer[r->end] == '\0') {
    buffer[r->end] = r->separator;
  }
  // The component at `end` is the first; each further NUL before `extent` stands in front of
  // another. A rewound "\a\b" gives 2.
  int count = 1;
  for (uint16_t at = r->end + 1; at < r->extent; ++at) {
    if (buffer[at] == '\0') {
      buffer[at] = r->separator;
      ++count;
    }
  }
  r->end = r->extent;
  return count;
}

int PATH_StepForwardN(PathRecord* r, int n) {
  int shown = 0;
  while (shown < n && r->end < r->extent && PATH_StepForward(r) != nullptr) ++shown;
  return shown;
}

int PATH_RewindToRoot(PathRecord* r) {
  // A waiting saved character means that the first component is hidden already, so there is
  // nothing left to rewind.
  if (VisibleRootOnly(r) || r->saved_character != '\0') return 0;
  int hidden = 0;
  while (PATH_StepBack(r, nullptr, 0) != nullptr) ++hidden;
  return hidden;
}

// At the root the answer is null, yet components hidden earlier are still dropped.
char* PATH_RemoveLast(PathRecord* r, char* component, size_t component_size) {
  char* result = PATH_StepBack(r, component, component_size);
  PATH_DropHidden(r);
  return result;
}

void PATH_DropHidden(PathRecord* r) {
  r->extent = r->end;
  r->saved_character = '\0';
}

void PATH_Truncate(PathRecord* r, uint16_t position) {
  if (position >= r->buffer_size) return;
  // A cut inside the hidden text leaves the visible end where it is and only pulls `extent` back.
  if (r->end == r->extent || position < r->end) r->end = position;
  r->buffer[position] = '\0';
  r->extent = position;
  // With nothing hidden any more, no first character waits to be put back.
  if (r->end == r->extent) r->saved_character = '\0';
}

void PATH_SetRoot(PathRecord* r) {
  PATH_Truncate(r, kStart);
  r->buffer[kStart] = r->separator;
  r->buffer[kStart + 1] = '\0';
  r->end = r->extent = kStart + 1;
}

int PATH_IsRooted(const PathRecord* r) { return r->buffer[kStart] == r->separator ? 1 : 0; }

int PATH_IsRootOnly(const PathRecord* r) {
  return r->buffer[kStart] == r->separator && r->buffer[kStart + 1] == '\0' ? 1 : 0;
}

int PATH_ComponentCount(const PathRecord* r) {
  if (r->end == kStart || PATH_IsRootOnly(r)) return 0;
  // A rooted path has one separator for each component and a relative path one fewer, so "\a\b"
  // and "a\b" both give 2.
  int count = static_cast<int>(std::count(r->buffer + kStart, r->buffer + r->end, r->separator));
  return PATH_IsRooted(r) ? count : count + 1;
}

const char* PATH_GetLastComponent(const PathRecord* r) {
  for (int p = r->end - 1; p >= kStart; --p) {
    if (r->buffer[p] == r->separator) return r->buffer + p + 1;
  }
  return r->buffer + kStart;
}

int PATH_ComparePathPart(const PathRecord* r, const char* text) {
  const char* part = r->buffer + kStart;
  return (r->flags & 1) ? std::strcmp(part, text) : strcasecmp(part, text);
}

// The volume runs into the path part without a NUL, so the comparisons are bounded by length. If
// one text is a prefix of the other, the shorter sorts first: "\\SRV\SH" comes before
// "\\SRV\SHARE".
int PATH_CompareVolumeText(const PathRecord* r, const char* text) {
  const size_t la = kStart - r->volume_start;
  const size_t lb = std::strlen(text);
  const char* a = r->buffer + r->volume_start;
  if (la == lb) return la == 0 ? 0 : CompareN(r, a, text, la);
  if (lb > la) {
    int c = CompareN(r, a, text, la);
    return c != 0 ? c : -1;
  }
  int c = CompareN(r, a, text, lb);
  return c != 0 ? c : 1;
}

// The path part decides and the volume only breaks ties. Whether case matters is taken from the
// flags of a alone.
int PATH_Compare(const PathRecord* a, const PathRecord* b) {
  int c = PATH_ComparePathPart(a, b->buffer + kStart);
  if (c != 0) return c;
  return PATH_CompareVolumeText(a, VolumeText(b).c_str());
}

int PATH_SetVolume(PathRecord* r, const VolumeName* volume) {
  if (volume->type == 0 || volume->type == 3 || volume->type == 6) return -1;
  const size_t length = strnlen(volume->text, sizeof(volume->text));
  if (length > kStart) return -1;
  // Aligned to end at byte 80: "C:" fills bytes 79 and 80, and the path part does not move.
  std::memcpy(r->buffer + kStart - length, volume->text, length);
  r->volume_start = static_cast<uint16_t>(kStart - length);
  return 0;
}

void PATH_GetVolume(const PathRecord* r, VolumeName* volume) {
  VOL_Parse(volume, VolumeText(r).c_str());
  volume->case_flag = static_cast<uint8_t>(r->flags & 1);
}

}  // namespace corelib
