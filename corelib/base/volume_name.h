// Volume names: the volume in front of a path, in one of six text forms.
//
//   1 'server/volume' or 'server/volume:'   4 '\\server\share'
//   2 'volume:'                             5 a drive 'X:' with a label
//   3 'server/volume:,name space'           6 '[tree]server/volume'
//
// The VOL_ functions return 0 or -1 (VOL_Parse the type found) and create no error objects; a
// call that fails leaves the record as it was. The stored separator between server and volume
// of types 1, 3 and 6 is always '/'. The class members pass the object to the VOL_ functions:
// the object is the record.
#ifndef CORELIB_BASE_VOLUME_NAME_H_
#define CORELIB_BASE_VOLUME_NAME_H_

#include <cstdint>

namespace corelib {

inline constexpr int kVolumeTextSize = 183;
inline constexpr int kMaxServerLength = 48;
inline constexpr int kMaxVolumeLength = 30;
inline constexpr int kMaxNameSpaceLength = 12;
// Buffers for VOL_GetServer and VOL_GetVolume hold this much.
inline constexpr int kVolumePartSize = kVolumeTextSize;

struct VolumeName {
  uint32_t type;
  uint8_t case_flag;  // 1: compare case-sensitively
  // For a drive: the letter, ':' and a NUL, then the label from the fourth byte on.
  char text[kVolumeTextSize];

  VolumeName();
  ~VolumeName() = default;
  VolumeName(const VolumeName& other);
  VolumeName& operator=(const VolumeName& other);
  char* GetServer(char* buffer) const;
  int Build(const char* first, const char* second, const char* third, uint32_t build_type);
};

VolumeName* VOL_New();
void VOL_Free(VolumeName* volume);
void VOL_Clear(VolumeName* volume);
void VOL_Copy(const VolumeName* source, VolumeName* target);
// The type recognised, or 0 with the record unchanged.
uint32_t VOL_Parse(VolumeName* volume, const char* text);
int VOL_Build(VolumeName* volume, const char* first, const char* second, const char* third,
              uint32_t type);
// Buffers hold kVolumePartSize characters.
char* VOL_GetServer(const VolumeName* volume, char* buffer);
char* VOL_GetVolume(const VolumeName* volume, char* buffer);
char* VOL_GetNameSpace(const VolumeName* volume, char* buffer);
int VOL_SetServer(VolumeName* volume, const char* server);
int VOL_SetVolume(VolumeName* volume, const char* part);
int VOL_IsDriveLetter(int character);

}  // namespace corelib

#endif  // CORELIB_BASE_VOLUME_NAME_H_
