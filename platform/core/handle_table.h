// The process-wide table of 32-bit handles.
//
// Kernel objects (events, threads, mutexes, pipes, registry keys, modules, ...) are reference
// counted C++ objects; a HANDLE is a 32-bit number that names one of them in this table, so that
// handles fit the 32-bit fields of the system's messages and records. Pointers never leave the
// process. The table lives in the platform's shared library, so every library of a process sees
// the same handles.
//
// Thread safety: every function here may be called from any thread.
#ifndef PLATFORM_CORE_HANDLE_TABLE_H_
#define PLATFORM_CORE_HANDLE_TABLE_H_

#include <memory>

#include "platform/core/win_types.h"

namespace kel {

// Base of every object a handle can name. Waitable objects override the *Locked operations,
// which the wait functions call while holding the dispatcher lock (sync.h).
class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  // True for objects a wait function accepts.
  virtual bool IsWaitable() const { return false; }
  // REQUIRES: dispatcher lock held. Whether a wait on this object would be satisfied now.
  virtual bool IsSignaledLocked() const { return false; }
  // REQUIRES: dispatcher lock held and IsSignaledLocked(). Takes the signal (auto-reset events
  // reset, mutexes become owned).
  virtual void AcquireLocked() {}
  // Objects whose wait cannot run under the dispatcher (cross-process mutexes) implement their
  // own single-object wait here and return true from HasOwnWait.
  virtual bool HasOwnWait() const { return false; }
  virtual DWORD OwnWait(DWORD /*milliseconds*/) { return WAIT_FAILED; }
  // Called when the handle is closed (the object may live on in other references).
  virtual void OnClose() {}
};

// Enters an object and returns its new handle, never 0 nor INVALID_HANDLE_VALUE, and never a
// value at or above 0x80000000 (the predefined registry keys live there). Returns 0 when the
// table is full; the caller reports that in its own terms.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object a handle names, or null.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Removes the handle; returns the object it named (null when none). Does not call OnClose.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// Number of live handles (for leak checks in tests).
size_t HandleCount();

}  // namespace kel

// Closes a handle: the object's OnClose runs and the table forgets the number. FALSE with
// ERROR_INVALID_HANDLE for a number the table does not know.
BOOL CloseHandle(HANDLE handle);

#endif  // PLATFORM_CORE_HANDLE_TABLE_H_
