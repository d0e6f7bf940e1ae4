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
#include <vector>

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

inline constexpr APIRET OS2_ERROR_WRITE_FAULT = 29;
inline constexpr APIRET OS2_ERROR_OPEN_FAILED = 110;
inline constexpr APIRET OS2_ERROR_DISK_FULL = 112;
inline constexpr APIRET OS2_ERROR_EAS_DIDNT_FIT = 275;

// Creates a directory; its parent must exist. OS2_ERROR_ACCESS_DENIED when the name exists,
// OS2_ERROR_PATH_NOT_FOUND when the parent does not.
APIRET DosMkDir(const char* path);

// Open actions of DosOpen that create.
inline constexpr uint16_t OPEN_ACTION_CREATE_IF_NEW = 0x10;
inline constexpr uint16_t OPEN_ACTION_REPLACE_IF_EXISTS = 0x02;

namespace kel::os2 {
// A file being restored. DosOpen with a creating action makes it without a name (O_TMPFILE in
// the target directory); only CommitFile gives it its name, so a write that never completes
// leaves neither a cut file under the name nor a changed original.
struct PendingFile {
  int fd = -1;
  int parent = -1;
  std::string leaf;
  bool replace = false;
};
// Action 0x10 (create if new, OS2_ERROR_OPEN_FAILED when the name exists) or 0x12 (create or
// replace). A directory, or a read-only file to replace (read-only holds for root too), is
// OS2_ERROR_ACCESS_DENIED; a full disk OS2_ERROR_DISK_FULL. Nothing outside the drive is ever
// reached and no symbolic link is followed.
APIRET DosOpen(const std::string& path, uint16_t open_flag, PendingFile* file);
// Writes n bytes; *written says how many went. A full disk is OS2_ERROR_DISK_FULL.
APIRET DosWrite(int fd, const void* data, uint32_t n, uint32_t* written);
// Gives the complete file its name (replacing what the open allowed). The descriptor stays open.
APIRET CommitFile(PendingFile* file);
// Closes the file; an uncommitted one vanishes.
void CloseFile(PendingFile* file);
// Sets the EAs on the open file or directory: OS2_ERROR_EAS_DIDNT_FIT when the file system
// has no room for them, OS2_ERROR_INVALID_NAME for a name no EA may have.
struct EaValue {
  std::string name, value;
};
APIRET SetEas(int fd, const std::vector<EaValue>& eas);

// Fault hooks for tests: after `write_budget` more bytes every write stops short with
// `write_error` (OS2_ERROR_DISK_FULL: a full disk); `ea_error` fails every EA set. Reset()
// clears them.
struct FileFaults {
  uint64_t write_budget = UINT64_MAX;
  APIRET write_error = OS2_ERROR_DISK_FULL;
  APIRET ea_error = NO_ERROR;
};
void SetFileFaults(const FileFaults& faults);
void ResetFileFaults();
}  // namespace kel::os2

namespace kel::os2 {
// Opens what the OS/2 path names, confined to its drive (O_PATH unless `flags` ask for more):
// a descriptor, or -1 with *error set.
int OpenOs2Path(const std::string& path, int flags, APIRET* error);
// Number of open searches (for leak checks in tests).
int OpenSearchCount();
}  // namespace kel::os2

#endif  // PLATFORM_OS2_OS2_FILES_H_
