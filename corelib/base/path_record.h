// Path records: a volume text and a path part in one buffer.
//
// Buffer layout: bytes 0-80 are the volume area, the volume text right-aligned so that it ends
// at byte 80 and runs straight into the path part, which begins at byte 81 and ends with a NUL at
// `end`. The full text is the string at `volume_start`. The path part holds at most capacity
// characters (buffer size - 82). Components between `end` and `extent` are hidden by the walk
// operations (PATH_StepBack...): the separator in front of each is a NUL; the first character of
// a hidden first component is kept in `saved_character` instead.
//
// The functions return 0 or -1 (never error objects); a -1 leaves the record as it was unless the
// function says otherwise. Creation never fails: memory comes from AllocOrExit. Strings returned
// point into the record's buffer and stay valid until the record changes.
#ifndef CORELIB_BASE_PATH_RECORD_H_
#define CORELIB_BASE_PATH_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace corelib {

struct VolumeName;

inline constexpr uint16_t kPathPartStart = 81;
inline constexpr uint32_t kDefaultPathCapacity = 1024;
// The longest text PATH_SetText takes: a volume area and a default path part.
inline constexpr size_t kMaxPathText = 1105;

struct PathRecord {
  uint16_t volume_start;
  uint16_t end;
  uint16_t extent;
  uint16_t buffer_size;
  uint8_t check_flags;
  uint8_t max_component_length;
  int (*check_function)(const char* component, uint32_t data);
  uint32_t check_data;
  uint32_t naming_type;
  uint32_t flags;  // bit 0: compare case-sensitively
  char separator;
  char saved_character;
  char* text_cache;
  uint16_t cache_size;
  char* buffer;
};

PathRecord* PATH_New(uint32_t capacity);
void PATH_Init(PathRecord* record, uint32_t capacity);
void PATH_InitDefault(PathRecord* record);
void PATH_Destroy(PathRecord* record);
void PATH_Free(PathRecord* record);
int PATH_Copy(const PathRecord* source, PathRecord* target);
PathRecord* PATH_Clone(const PathRecord* source);

const char* PATH_GetText(const PathRecord* record);
const char* PATH_GetPathPart(const PathRecord* record);
// Parses a copy of text: the caller's text may be read-only. When the volume is accepted but
// the path part does not fit, the result is -1 and the new volume stays.
int PATH_SetText(PathRecord* record, const char* text);
int PATH_SetPathPart(PathRecord* record, const char* text);
int PATH_Append(PathRecord* record, const char* text);
int PATH_Prepend(PathRecord* record, const char* text);

// The component hidden or removed is copied into `component`, cut to component_size (null and 0
// for none).
char* PATH_StepBack(PathRecord* record, char* component, size_t component_size);
char* PATH_StepForward(PathRecord* record);
int PATH_StepForwardAll(PathRecord* record);
int PATH_StepForwardN(PathRecord* record, int n);
int PATH_RewindToRoot(PathRecord* record);
char* PATH_RemoveLast(PathRecord* record, char* component, size_t component_size);
void PATH_DropHidden(PathRecord* record);
void PATH_Truncate(PathRecord* record, uint16_t position);
void PATH_SetRoot(PathRecord* record);

int PATH_IsRooted(const PathRecord* record);
int PATH_IsRootOnly(const PathRecord* record);
int PATH_ComponentCount(const PathRecord* record);
const char* PATH_GetLastComponent(const PathRecord* record);

int PATH_Compare(const PathRecord* a, const PathRecord* b);
int PATH_ComparePathPart(const PathRecord* record, const char* text);
int PATH_CompareVolumeText(const PathRecord* record, const char* text);

// -1 for volume types 0, 3 and 6; the path part is untouched.
int PATH_SetVolume(PathRecord* record, const VolumeName* volume);
// Parses the volume text into volume, which is not cleared first.
void PATH_GetVolume(const PathRecord* record, VolumeName* volume);

}  // namespace corelib

#endif  // CORELIB_BASE_PATH_RECORD_H_
