/*
 * Passes handle calls on to the object behind the handle. ReadFile and WriteFile go through
 * IoTarget first, and only a usable target reaches the object's own virtual method, which then
 * decides the result and the last error. The shared_ptr held during the call keeps the object
 * alive if another thread closes the handle meanwhile.
 */
#include "platform/win32/pipe/io_object.h"

#include "platform/core/win_error.h"

namespace {

// The object a read or write goes to; null, with the last error set, for a bad handle or buffer.
std::shared_ptr<kel::IoObject> IoTarget(HANDLE file, const void* buffer, DWORD size) {
  auto object = kel::LookupHandleAs<kel::IoObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A null buffer is accepted with size 0, so implementations must not touch it then.
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return object;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read, OVERLAPPED* overlapped) {
  auto object = IoTarget(file, buffer, size);
  return object ? object->Read(buffer, size, bytes_read, overlapped) : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
               OVERLAPPED* overlapped) {
  auto object = IoTarget(file, buffer, size);
  return object ? object->Write(buffer, size, bytes_written, overlapped) : FALSE;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD bytes, BOOL wait) {
  auto object = kel::LookupHandleAs<kel::IoObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->OverlappedResult(overlapped, bytes, wait);
}
