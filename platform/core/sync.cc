/*
 * Turns calls on handles into state changes and waits on shared kernel objects. The exported
 * functions resolve a handle to a reference, and Event and Semaphore then change their fields
 * under the dispatcher lock and notify once it is released. A multi-object wait runs one predicate
 * under that lock which both tests and consumes signals, so two waiters cannot take the same one.
 * Critical sections and interlocked operations stand apart: they use their own mutex or compiler
 * atomics and leave the dispatcher alone.
 */
#include "platform/core/sync.h"

#include <vector>

#include "platform/core/clock.h"
#include "platform/core/win_error.h"

namespace kel {

// Allocated on first use and never deleted, so threads still running during process exit do not
// meet a destroyed mutex.
std::mutex& DispatcherLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::condition_variable_any& DispatcherCondition() {
  static auto* cv = new std::condition_variable_any;
  return *cv;
}

void WakeAllWaiters() {
  // Taking the lock orders the wake-up after any state change made under it.
  { std::lock_guard<std::mutex> lock(DispatcherLock()); }
  DispatcherCondition().notify_all();
}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    signaled_ = true;
  }
  // Wakes everyone even for an auto-reset event, because waiters on other objects sleep on the
  // same condition and a single wake-up could go to one of them. The first waiter to acquire the
  // event clears it; the rest sleep again.
  DispatcherCondition().notify_all();
}

void Event::Reset() {
  // No notification is needed: clearing a signal cannot complete a wait.
  std::lock_guard<std::mutex> lock(DispatcherLock());
  signaled_ = false;
}

bool Semaphore::Release(LONG count, LONG* previous) {
  {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    // Comparing with the room left, rather than adding first, keeps count_ + count from
    // overflowing. With maximum 2 and count_ 0, releasing 2 passes; a further 1 exceeds the room
    // of 0 and is refused.
    if (count <= 0 || count > maximum_ - count_) return false;
    if (previous != nullptr) *previous = count_;
    count_ += count;
  }
  DispatcherCondition().notify_all();
  return true;
}

LONG Semaphore::CountNow() const {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  return count_;
}

}  // namespace kel

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES*, LONG initial, LONG maximum, LPCSTR) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HANDLE h = kel::InsertHandle(std::make_shared<kel::Semaphore>(initial, maximum));
  if (h == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
  auto s = kel::LookupHandleAs<kel::Semaphore>(semaphore);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!s->Release(count, previous)) {
    // Release answers a bare false for both causes, so the count is looked at again to pick the
    // error.
    SetLastError(count <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

BOOL QuerySemaphoreCount(HANDLE semaphore, LONG* count) {
  auto s = kel::LookupHandleAs<kel::Semaphore>(semaphore);
  if (!s || count == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *count = s->CountNow();
  return TRUE;
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, LPCSTR) {
  HANDLE h = kel::InsertHandle(std::make_shared<kel::Event>(manual_reset != 0, initial_state != 0));
  if (h == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

BOOL SetEvent(HANDLE event) {
  auto e = kel::LookupHandleAs<kel::Event>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = kel::LookupHandleAs<kel::Event>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = kel::LookupHandle(handle);
  if (!object || !object->IsWaitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Objects with a wait of their own bypass the dispatcher; WaitForMultipleObjects refuses them,
  // even in a list with others.
  if (object->HasOwnWait()) return object->OwnWait(milliseconds);
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The references keep the objects alive even when another thread closes a handle meanwhile.
  std::vector<std::shared_ptr<kel::KernelObject>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = kel::LookupHandle(handles[i]);
    if (!object || !object->IsWaitable() || object->HasOwnWait()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  std::unique_lock<std::mutex> lock(kel::DispatcherLock());
  // Stays the answer unless the predicate succeeds and overwrites it.
  DWORD result = WAIT_TIMEOUT;
  // Has side effects: a true result means the signals are already consumed, so it must run with
  // the dispatcher lock held.
  auto ready = [&] {
    if (wait_all) {
      // Two passes, so that nothing is acquired until every object is signalled. A wait that times
      // out with one object missing leaves the others untouched.
      for (auto& o : objects)
        if (!o->IsSignaledLocked()) return false;
      for (auto& o : objects) o->AcquireLocked();
      result = WAIT_OBJECT_0;
      return true;
    }
    // The lowest signalled index wins, and only that object is acquired; later ones keep their
    // signal for the next wait.
    for (DWORD i = 0; i < count; ++i) {
      if (objects[i]->IsSignaledLocked()) {
        objects[i]->AcquireLocked();
        result = WAIT_OBJECT_0 + i;
        return true;
      }
    }
    return false;
  };
  kel::WaitWithTimeout(kel::DispatcherCondition(), lock, milliseconds, ready);
  return result;
}

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  section->mutex = new std::recursive_mutex;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  delete section->mutex;
  section->mutex = nullptr;
}

// The section must be initialized first, and each enter needs a matching leave from the same
// thread.
void EnterCriticalSection(CRITICAL_SECTION* section) { section->mutex->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* section) { section->mutex->unlock(); }

LONG InterlockedIncrement(volatile LONG* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(volatile LONG* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Answers the old value either way: on a mismatch the builtin stores the current value in
// comparand, and on a match comparand already equals it. With 9 in the target and comparand 8, the
// target stays 9 and 9 is returned.
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
