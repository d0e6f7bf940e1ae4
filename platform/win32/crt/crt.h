// The C run time's file calls on Windows paths ('C:\dir\file', '\dir', relative names), as the
// shared library and the programs make them, over the Win32 file layer.
//
// A relative or driveless path is made a full drive path first, from the current directory (the
// process's directory as a drive path, 'C:\work'); the file layer then resolves it under the
// drive's directory, confined to it, finding existing names without case. Opening never follows a
// symbolic link (the platform's files have none, and a link planted in a shared directory must not
// redirect a write); files it creates get mode 0600 (the library's own: debug, temporary,
// databases). Text modes ("wt", "at", "rt") read and write plain LF.
//
// Names glibc already has (fopen, remove) live in namespace kel::crt only; the run time's own
// names (_access, _stat, _getcwd, _open, _close) are global. Failures set errno as the run time
// does: ENOENT for a missing file, directory or drive and for share names (reached through the
// network, not the run time), EACCES where access is denied, EEXIST for an exclusive creation
// onto an existing name.
//
// Thread safety: every call may be made from any thread.
#ifndef PLATFORM_WIN32_CRT_CRT_H_
#define PLATFORM_WIN32_CRT_CRT_H_

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/core/win_types.h"

namespace kel::crt {

FILE* fopen(const char* path, const char* mode);
// Removes a file (never a directory).
int remove(const char* path);

// strftime in the C locale whatever the process's locale, so names of months and days stay
// English as the system prints them.
size_t strftime(char* buffer, size_t size, const char* format, const struct tm* time);

// The full drive path ('C:\dir\file') a path names, or false with errno set.
bool FullDrivePath(const char* path, std::string* full);
// The full drive path, or the path as given when none can be made (the Win32 file calls, which
// take full drive paths, then report it): for callers that pass relative names to those calls.
std::string DrivePathOf(const char* path);
// The current directory as a drive path ('C:\work'); false with ENOENT when it lies on no drive.
bool CurrentDrivePath(std::string* drive_path);
// The drive path of a Linux path (absolute, or relative to the current directory) under one of
// the machine's drives; false with ENOENT when it lies on none.
bool DrivePathOfHostPath(const std::string& host, std::string* drive_path);

}  // namespace kel::crt

// _access modes.
inline constexpr int _A_EXIST = 0;
inline constexpr int _A_WRITE = 2;
inline constexpr int _A_READ = 4;
int _access(const char* path, int mode);

inline constexpr uint32_t _S_IFDIR = 0x4000;
inline constexpr uint32_t _S_IFREG = 0x8000;
inline constexpr uint32_t _S_IREAD = 0x0100;
inline constexpr uint32_t _S_IWRITE = 0x0080;
// The fields the library reads (the time fields' names are macros of the Linux headers).
struct _stat {
  uint32_t st_mode;
  int32_t st_size;
  uint32_t modified;  // seconds since 1970
};
int _stat(const char* path, struct _stat* result);

// The full drive path, or the path as given when none can be made (the Win32 file calls, which
// take full drive paths, then report it): for callers that pass relative names to those calls.
std::string DrivePathOf(const char* path);
// The current directory as a drive path ('C:\work'); null with ERANGE when it does not fit the
// buffer, ENOENT when it lies on no drive.
char* _getcwd(char* buffer, int size);

inline constexpr int _O_RDONLY = 0x0000;
inline constexpr int _O_WRONLY = 0x0001;
inline constexpr int _O_RDWR = 0x0002;
inline constexpr int _O_APPEND = 0x0008;
inline constexpr int _O_CREAT = 0x0100;
inline constexpr int _O_TRUNC = 0x0200;
inline constexpr int _O_EXCL = 0x0400;
inline constexpr int _O_TEXT = 0x4000;
inline constexpr int _O_BINARY = 0x8000;
// Share modes of _sopen, kept in the machine's share table while the descriptor is open: an
// open that conflicts with a standing one (of this or another process) fails with EACCES, and so
// does removing a file that an open holds. A process that ends, even killed, holds nothing.
inline constexpr int _SH_DENYRW = 0x10;
inline constexpr int _SH_DENYWR = 0x20;
inline constexpr int _SH_DENYRD = 0x30;
inline constexpr int _SH_DENYNO = 0x40;
int _sopen(const char* path, int flags, int share, int permission = 0);
// _sopen with _SH_DENYNO.
int _open(const char* path, int flags, int permission = 0);
int _close(int descriptor);
// Offsets are 32-bit, as the run time's; a position past 2 GB answers -1 with EINVAL.
int32_t _lseek(int descriptor, int32_t offset, int origin);
int32_t _read(int descriptor, void* buffer, uint32_t count);
int32_t _write(int descriptor, const void* buffer, uint32_t count);

// The system's text for a Win32 error code (FORMAT_MESSAGE_FROM_SYSTEM; other sources and
// inserts are not offered): the length copied, its terminator not counted, or 0 with
// ERROR_MR_MID_NOT_FOUND (317) for a code without a text, ERROR_INSUFFICIENT_BUFFER when the
// text does not fit.
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language, LPSTR buffer,
                     DWORD size, void* arguments);

#endif  // PLATFORM_WIN32_CRT_CRT_H_
