// The OS/2 file model a scan needs: directory searches (DosFindFirst, DosFindFirst2,
// DosFindNext, DosFindClose) and path queries (DosQPathInfo level 1) over the machine's drives.
//
// An OS/2 path "X:\DIR\NAME" names DIR/NAME below drive X's directory. Every lookup is confined
// to the drive (openat2 with RESOLVE_IN_ROOT and RESOLVE_NO_SYMLINKS: ".." stays on the drive,
// no link is followed) and finds names without regard to case, the exact name first. Symbolic
// links and special files are invisible. Searches return one entry a call in the file system's
// order and hold no listing. Read-only, hidden, system and archived and the creation time are
// the platform's file metadata (platform/core/file_xattrs.h); dates are local DOS dates,
// clamped to 1980-2107.
//
// Thread safety: every call from any thread; a search handle belongs to its caller.
#ifndef PLATFORM_OS2_OS2_FILES_H_
#define PLATFORM_OS2_OS2_FILES_H_

#include <cstdint>
#include <string>

#include "platform/os2/os2_types.h"

using HDIR = uint16_t;
inline constexpr HDIR HDIR_CREATE = 0xFFFF;

inline constexpr APIRET OS2_ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET OS2_ERROR_NO_MORE_FILES = 18;
inline constexpr APIRET OS2_ERROR_BUFFER_OVERFLOW = 111;

inline constexpr uint16_t FILE_READONLY = 0x01;
inline constexpr uint16_t FILE_HIDDEN = 0x02;
inline constexpr uint16_t FILE_SYSTEM = 0x04;
inline constexpr uint16_t FILE_DIRECTORY = 0x10;
inline constexpr uint16_t FILE_ARCHIVED = 0x20;

// Level-1 find record.
struct FILEFINDBUF {
  uint16_t fdateCreation, ftimeCreation;
  uint16_t fdateLastAccess, ftimeLastAccess;
  uint16_t fdateLastWrite, ftimeLastWrite;
  uint32_t cbFile;
  uint32_t cbFileAlloc;
  uint16_t attrFile;
  uint8_t cchName;
  char achName[256];
};

// Level-1 path information.
struct FILESTATUS {
  uint16_t fdateCreation, ftimeCreation;
  uint16_t fdateLastAccess, ftimeLastAccess;
  uint16_t fdateLastWrite, ftimeLastWrite;
  uint32_t cbFile;
  uint32_t cbFileAlloc;
  uint16_t attrFile;
};

// Starts a search of `spec` (a path whose last component is a pattern: "*", "*.TXT", or "."
// for the directory itself). Entries are those whose attributes fit `attribute_mask`: hidden,
// system and directory entries only when the mask has their bit. NO_ERROR with the first entry
// and *count 1; OS2_ERROR_NO_MORE_FILES (the handle is still made and must be closed),
// OS2_ERROR_PATH_NOT_FOUND, OS2_ERROR_INVALID_DRIVE.
APIRET DosFindFirst2(const char* spec, HDIR* handle, uint16_t attribute_mask, FILEFINDBUF* buffer,
                     uint16_t size, uint16_t* count, uint16_t level);
APIRET DosFindFirst(const char* spec, HDIR* handle, uint16_t attribute_mask, FILEFINDBUF* buffer,
                    uint16_t size, uint16_t* count);
APIRET DosFindNext(HDIR handle, FILEFINDBUF* buffer, uint16_t size, uint16_t* count);
APIRET DosFindClose(HDIR handle);

// Level 1 only: NO_ERROR, OS2_ERROR_FILE_NOT_FOUND, OS2_ERROR_PATH_NOT_FOUND,
// OS2_ERROR_INVALID_DRIVE.
APIRET DosQPathInfo(const char* path, uint16_t level, FILESTATUS* status, uint16_t size);

inline constexpr APIRET OS2_ERROR_NOT_SAME_DEVICE = 17;

// Deletes a file: NO_ERROR, OS2_ERROR_FILE_NOT_FOUND, OS2_ERROR_PATH_NOT_FOUND, or
// OS2_ERROR_ACCESS_DENIED (a directory, or a read-only file: read-only holds for every caller,
// root too).
APIRET DosDelete(const char* path);
// Removes an empty directory; OS2_ERROR_ACCESS_DENIED when it holds entries, is read-only or
// is a drive root.
APIRET DosRmDir(const char* path);
// Renames within one drive and never replaces: OS2_ERROR_ACCESS_DENIED when the new name
// exists, OS2_ERROR_NOT_SAME_DEVICE across drives.
APIRET DosMove(const char* old_path, const char* new_path);

namespace kel::os2 {
// Opens what the OS/2 path names, confined to its drive (O_PATH unless `flags` ask for more):
// a descriptor, or -1 with *error set.
int OpenOs2Path(const std::string& path, int flags, APIRET* error);
// Number of open searches (for leak checks in tests).
int OpenSearchCount();
}  // namespace kel::os2

#endif  // PLATFORM_OS2_OS2_FILES_H_
