#include "platform/win32/pipe/io_object.h"

#include "platform/core/win_error.h"

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read, OVERLAPPED* overlapped) {
  auto object = kel::LookupHandleAs<kel::IoObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Read(buffer, size, bytes_read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
               OVERLAPPED* overlapped) {
  auto object = kel::LookupHandleAs<kel::IoObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Write(buffer, size, bytes_written, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD bytes, BOOL wait) {
  auto object = kel::LookupHandleAs<kel::IoObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->OverlappedResult(overlapped, bytes, wait);
}
