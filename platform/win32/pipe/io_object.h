// ReadFile, WriteFile and GetOverlappedResult, which dispatch on the object a handle names.
//
// Every object that can be read or written through a handle (pipe instances and pipe clients
// here; files when they come) derives from IoObject and implements the three operations with the
// platform's conventions.
#ifndef PLATFORM_WIN32_PIPE_IO_OBJECT_H_
#define PLATFORM_WIN32_PIPE_IO_OBJECT_H_

#include <cstdint>

#include "platform/core/handle_table.h"
#include "platform/core/win_types.h"

// Internal holds the operation's status while it is not pending (0 or a Win32 error) and
// kOverlappedPending while it is; InternalHigh the bytes transferred.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
inline constexpr uintptr_t kOverlappedPending = 0x103;

namespace kel {

class IoObject : public KernelObject {
 public:
  virtual BOOL Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped) = 0;
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* bytes_written,
                     OVERLAPPED* overlapped) = 0;
  // FALSE with ERROR_IO_INCOMPLETE while pending and `wait` is FALSE.
  virtual BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) = 0;
};

}  // namespace kel

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
               OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD bytes, BOOL wait);

#endif  // PLATFORM_WIN32_PIPE_IO_OBJECT_H_
