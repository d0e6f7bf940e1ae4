// The kernel object behind a file handle, shared by the file, find and backup calls.
#ifndef PLATFORM_WIN32_FILES_FILE_OBJECT_H_
#define PLATFORM_WIN32_FILES_FILE_OBJECT_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/core/machine.h"
#include "platform/core/share_table.h"
#include "platform/win32/files/files.h"
#include "platform/win32/pipe/io_object.h"

namespace kel {

class BackupReadState;
class BackupWriteState;

class Win32File : public IoObject {
 public:
  Win32File(int fd, bool directory, DriveEntry drive, DWORD access,
            std::unique_ptr<ShareEntry> share);
  ~Win32File() override;

  BOOL Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped) override;
  BOOL Write(const void* buffer, DWORD size, DWORD* bytes_written,
             OVERLAPPED* overlapped) override;
  BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) override;

  int fd() const { return fd_; }
  bool directory() const { return directory_; }
  const DriveEntry& drive() const { return drive_; }
  DWORD access() const { return access_; }

 private:
  int fd_;
  bool directory_;
  DriveEntry drive_;
  DWORD access_;
  std::unique_ptr<ShareEntry> share_;
};

// The file a handle names; null with ERROR_INVALID_HANDLE set.
std::shared_ptr<Win32File> FileOf(HANDLE handle);

// The Win32 attributes of an open object: the stored DOS bits, DIRECTORY, NORMAL for none.
DWORD Win32AttributesOf(int fd, const struct stat& st);
// The same from stored DOS bits already read.
DWORD Win32AttributesOfBits(uint32_t bits, bool directory);
FILETIME FileTimeOf(uint64_t value);
uint64_t ValueOf(const FILETIME& time);
FILETIME FileTimeOfTimespec(const struct timespec& ts);
// "/proc/self/fd/N": what path-based calls use for an O_PATH descriptor.
std::string ProcFdPath(int fd);
// An errno of a write as the system sees it: ENOSPC 112, EFBIG 39, others mapped.
DWORD WriteErrorOf(int err);

}  // namespace kel

#endif  // PLATFORM_WIN32_FILES_FILE_OBJECT_H_
