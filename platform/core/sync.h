// Events, waits, critical sections and interlocked operations.
//
// Waitable objects inside a process share one dispatcher lock and one condition variable, as a
// kernel's dispatcher does: a state change wakes every waiter, which re-checks its objects. That
// keeps WaitForMultipleObjects simple and correct; the system never waits on many objects at
// once in a hot path.
#ifndef PLATFORM_CORE_SYNC_H_
#define PLATFORM_CORE_SYNC_H_

#include <condition_variable>
#include <mutex>

#include "platform/core/handle_table.h"
#include "platform/core/win_types.h"

namespace kel {

std::mutex& DispatcherLock();
std::condition_variable_any& DispatcherCondition();
// Wakes every waiter to re-check its objects. Callers change state under DispatcherLock first.
void WakeAllWaiters();

class Event : public KernelObject {
 public:
  Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), signaled_(initial_state) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return signaled_; }
  void AcquireLocked() override {
    if (!manual_reset_) signaled_ = false;
  }
  void Set();
  void Reset();

 private:
  const bool manual_reset_;
  bool signaled_;  // guarded by DispatcherLock()
};

// A counting semaphore: signalled while its count is above 0; a wait takes one count.
class Semaphore : public KernelObject {
 public:
  Semaphore(LONG initial, LONG maximum) : count_(initial), maximum_(maximum) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return count_ > 0; }
  void AcquireLocked() override { --count_; }
  // False (nothing changed) when the count would pass the maximum.
  bool Release(LONG count, LONG* previous);
  LONG CountNow() const;

 private:
  LONG count_;  // guarded by DispatcherLock()
  const LONG maximum_;
};

}  // namespace kel

struct SECURITY_ATTRIBUTES;

// Names are accepted and ignored: the system only uses unnamed events.
HANDLE CreateEventA(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Names are accepted and ignored, as for events. 0 with ERROR_INVALID_PARAMETER unless
// 0 <= initial <= maximum and maximum > 0.
HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* attributes, LONG initial, LONG maximum, LPCSTR name);
// Adds count; FALSE with ERROR_TOO_MANY_POSTS (298) when that would pass the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);
// The semaphore's current count (the platform's semaphore query); FALSE with
// ERROR_INVALID_HANDLE for a handle that names no semaphore.
BOOL QuerySemaphoreCount(HANDLE semaphore, LONG* count);

// WAIT_OBJECT_0 (+ index), WAIT_ABANDONED (+ index), WAIT_TIMEOUT or WAIT_FAILED with
// ERROR_INVALID_HANDLE / ERROR_INVALID_PARAMETER as the last error.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds);

// A recursive lock that lives inside the owner's object, as the platform's does.
struct CRITICAL_SECTION {
  std::recursive_mutex* mutex = nullptr;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

LONG InterlockedIncrement(volatile LONG* value);
LONG InterlockedDecrement(volatile LONG* value);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value);

#endif  // PLATFORM_CORE_SYNC_H_
