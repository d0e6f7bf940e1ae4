// BackupRead and BackupWrite: a file or directory as a series of NT backup streams, each a
// 20-byte header (32-bit stream id, 32-bit attributes, 64-bit size, 32-bit name size in bytes,
// little-endian), the name, then the data.
//
// BackupRead gives, in this order: the data of a file (BACKUP_DATA, holes read as zeros without
// reading them), its extended attributes when it has any (BACKUP_EA_DATA, the list of ea_list.h,
// user xattrs), and, with `process_security`, its security (BACKUP_SECURITY_DATA, a self-relative
// descriptor: owner S-1-22-1-uid, group S-1-22-2-gid, a DACL from the mode and the POSIX ACLs,
// inheritable entries from a directory's default ACL, and entries for SIDs Linux cannot name
// kept from an earlier restore; those grant nothing here). A directory has no data stream.
//
// BackupWrite applies such streams: data from offset 0 (a 4 KiB block of zeros becomes a hole),
// extended attributes (the list replaces the file's EAs), security (owner, group, mode, ACLs;
// SIDs Linux cannot name are kept in the file's user.kel:security xattr), and a link stream,
// whose data is a UTF-16 path ("C:\DIR\NAME", its drive the handle's) that becomes another
// name of the file. Alternate data streams and other ids are read past. A malformed header or
// stream gives ERROR_INVALID_DATA (13); a name that would leave the drive never reaches a call.
//
// The context is the calls' own: 0 before the first call, freed by a call with `abort` TRUE. A
// context given to the wrong call or handle gives ERROR_INVALID_PARAMETER.
#ifndef PLATFORM_WIN32_FILES_BACKUP_H_
#define PLATFORM_WIN32_FILES_BACKUP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/win_types.h"

inline constexpr DWORD BACKUP_DATA = 1;
inline constexpr DWORD BACKUP_EA_DATA = 2;
inline constexpr DWORD BACKUP_SECURITY_DATA = 3;
inline constexpr DWORD BACKUP_ALTERNATE_DATA = 4;
inline constexpr DWORD BACKUP_LINK = 5;
inline constexpr DWORD ERROR_READ_FAULT = 30;

BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD bytes_to_read, LPDWORD bytes_read, BOOL abort,
                BOOL process_security, LPVOID* context);
BOOL BackupWrite(HANDLE file, BYTE* buffer, DWORD bytes_to_write, LPDWORD bytes_written,
                 BOOL abort, BOOL process_security, LPVOID* context);

namespace kel {

// Fault hooks for tests, process-wide; a negative value turns the fault off.
// BackupRead fails with ERROR_READ_FAULT once this many data bytes of a file were given.
void SetBackupReadFaultForTesting(int64_t fail_after_data_bytes);
// BackupWrite fails with ERROR_DISK_FULL (112) once this many data bytes were written.
void SetBackupWriteFaultForTesting(int64_t fail_after_data_bytes);

// The descriptor BackupRead gives for an open file, and its application by BackupWrite.
// `names`, when given, is the file's xattr name list as just read (NUL-separated): the access
// and default ACLs and the kept foreign entries are then read only where it names them.
DWORD ReadFileSecurity(int fd, std::string* descriptor, const std::string* names = nullptr);
DWORD ApplyFileSecurity(int fd, std::string_view descriptor);

// The stream decoder of BackupWrite, apart from the file it writes to: feeds `bytes` and calls
// `on_stream` with each whole header (id, attributes, size, name) and `on_data` with the data.
// Exposed so that the decoder can be fuzzed.
class BackupStreamDecoder {
 public:
  struct Header {
    DWORD id = 0;
    DWORD attributes = 0;
    uint64_t size = 0;
    std::string name;  // raw UTF-16LE bytes
  };
  virtual ~BackupStreamDecoder() = default;
  // 0, or the code that ended the stream (the decoder takes nothing more afterwards). `consumed`
  // counts the bytes taken.
  DWORD Feed(const BYTE* bytes, size_t size, size_t* consumed);

 protected:
  virtual DWORD OnStream(const Header& header) = 0;
  virtual DWORD OnData(const BYTE* bytes, size_t size) = 0;
  // After the last data byte of a stream (also for a stream of size 0).
  virtual DWORD OnStreamEnd() = 0;

 private:
  enum class Phase { kHeader, kName, kData };
  Phase phase_ = Phase::kHeader;
  BYTE header_bytes_[20] = {};
  size_t have_ = 0;
  uint32_t name_size_ = 0;
  Header header_;
  uint64_t remaining_ = 0;
  DWORD failed_ = 0;
};

}  // namespace kel

#endif  // PLATFORM_WIN32_FILES_BACKUP_H_
