// The Win32 file calls over Linux files: opening with share modes, finding, attributes and
// times, locks, size, delete, directories, rename and the 8.3 path of a name.
//
// Paths are resolved under their drive's directory (drive_path.h): nothing a path says leads out
// of the drive. The attributes read-only, hidden, system and archive and the creation time live
// in xattrs of the file (platform/core/file_xattrs.h); share modes in the machine's share table
// (platform/core/share_table.h), so opens in two processes see each other and a killed process
// holds nothing. FILE_FLAG_BACKUP_SEMANTICS opens directories and never follows a symbolic link
// on the way; without it a link is followed, but only within the drive. Find* lists directories
// and regular files only (a symbolic link or device is none of the system's data sets), "." and
// ".." first for any directory but a drive's root.
//
// Errors map as the system branches on them: 2 no such file, 3 no such directory on the way,
// 5 access denied, 32 sharing violation, 39 / 112 disk full, 80 CREATE_NEW onto an existing file,
// 183 a directory or rename target that exists, 206 a name too long, 123 a name no file may have.
//
// Results follow the platform: BOOL or a handle (INVALID_HANDLE_VALUE) with the last error set on
// failure. Handles are closed with CloseHandle (find handles with FindClose). Every call may be
// made from any thread; one handle is used by one thread at a time.
#ifndef PLATFORM_WIN32_FILES_FILES_H_
#define PLATFORM_WIN32_FILES_FILES_H_

#include <cstdint>

#include "platform/core/win_types.h"
#include "platform/win32/files/drives.h"
#include "platform/win32/files/file_names.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/security/security.h"

inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_GENERIC_READ = 0x00120089;
inline constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
inline constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;
inline constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;

inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x00000001;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x00000002;

inline constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

// Opens or creates a file or (with FILE_FLAG_BACKUP_SEMANTICS) a directory. The access is
// checked by the kernel against the calling thread's identity; READ_CONTROL, WRITE_DAC and
// WRITE_OWNER need no data access of their own. CREATE_NEW onto an existing file gives 80, a
// directory opened without backup semantics 5. `attributes` and `template_file` are not used;
// FILE_ATTRIBUTE_* bits of `flags_and_attributes` are stored on a file that is created.
HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
// CreateFileA (pipe.h) is this call for every name that is not a pipe, the name in code page 1252.

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

DWORD GetFileAttributesW(LPCWSTR name);
DWORD GetFileAttributesA(LPCSTR name);
// Only READONLY, HIDDEN, SYSTEM and ARCHIVE are kept (NORMAL clears them all).
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
// Null times are left as they are.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);
// The serial is the drive's; the file index is the inode number.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
// The file ends at the current position (cut or extended).
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);

// Byte-range locks (open-file-description locks: per handle, released by CloseHandle and by the
// end of the process). Without LOCKFILE_FAIL_IMMEDIATELY the call waits; a conflict given
// LOCKFILE_FAIL_IMMEDIATELY fails with ERROR_LOCK_VIOLATION (33).
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high,
                OVERLAPPED* overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high,
                  OVERLAPPED* overlapped);

// A read-only file gives 5; one open without FILE_SHARE_DELETE 32.
BOOL DeleteFileW(LPCWSTR name);
BOOL DeleteFileA(LPCSTR name);
BOOL CreateDirectoryW(LPCWSTR name, SECURITY_ATTRIBUTES* attributes);
BOOL CreateDirectoryA(LPCSTR name, SECURITY_ATTRIBUTES* attributes);
BOOL RemoveDirectoryW(LPCWSTR name);
BOOL RemoveDirectoryA(LPCSTR name);
// Within one drive (another drive gives ERROR_NOT_SAME_DEVICE, 17); an existing target 183.
BOOL MoveFileA(LPCSTR existing, LPCSTR target);
// MOVEFILE_REPLACE_EXISTING replaces an existing target file in the same rename.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);

// The path with each component that exists as its 8.3 alias; the size needed (with the NUL)
// when the buffer is too small.
DWORD GetShortPathNameA(LPCSTR long_path, LPSTR short_path, DWORD size);

inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;

namespace kel {

// The file calls' own CreateFileA, reached through the pipe area's for names that are not pipes.
HANDLE CreateDiskFileA(LPCSTR name, DWORD desired_access, DWORD share_mode,
                       SECURITY_ATTRIBUTES* attributes, DWORD creation_disposition,
                       DWORD flags_and_attributes, HANDLE template_file);

}  // namespace kel

#endif  // PLATFORM_WIN32_FILES_FILES_H_
