/*
 * Builds waiting on a flag under a mutex: setting raises it without waking anyone, clearing lowers
 * it and wakes the waiters, and a wait blocks while it is up. Threads come from _beginthread,
 * behind a count of failures that tests arm. A null semaphore is refused before anything is
 * locked.
 */
#include "platform/os2/os2_sync.h"

#include <atomic>

#include "platform/core/clock.h"
#include "platform/core/thread.h"

namespace kel::os2 {
namespace {
std::atomic<int> g_failing_creations{0};
}  // namespace

void FailThreadCreationsForTesting(int count) { g_failing_creations = count; }

}  // namespace kel::os2

APIRET DosSemSet(HSEM sem) {
  if (sem == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(sem->mu);
  sem->set = true;
  return NO_ERROR;
}

APIRET DosSemClear(HSEM sem) {
  if (sem == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(sem->mu);
    sem->set = false;
  }
  sem->cv.notify_all();
  return NO_ERROR;
}

APIRET DosSemWait(HSEM sem, int32_t timeout_ms) {
  if (sem == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(sem->mu);
  // Any negative value means no limit, so -1 and -5 act alike.
  const DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return kel::WaitWithTimeout(sem->cv, lock, limit, [sem] { return !sem->set; })
             ? NO_ERROR
             : OS2_ERROR_SEM_TIMEOUT;
}

// The two steps lock separately: a clear landing between them ends the wait at once, while one
// before the set is lost.
APIRET DosSemSetWait(HSEM sem, int32_t timeout_ms) {
  APIRET rc = DosSemSet(sem);
  return rc != NO_ERROR ? rc : DosSemWait(sem, timeout_ms);
}

APIRET DosCreateThread(void (*start)(void*), void* argument, TID* tid, uint32_t stack_size) {
  int failing = kel::os2::g_failing_creations.load();
  while (failing > 0) {
    // A failed exchange reloads `failing`, so racing threads never spend the same failure twice.
    if (kel::os2::g_failing_creations.compare_exchange_weak(failing, failing - 1))
      return OS2_ERROR_MAX_THRDS_REACHED;
  }
  const unsigned stack = stack_size < kMinThreadStack ? kMinThreadStack : stack_size;
  const uintptr_t handle = _beginthread(start, stack, argument);
  if (handle == static_cast<uintptr_t>(-1)) return OS2_ERROR_MAX_THRDS_REACHED;
  if (tid != nullptr) *tid = static_cast<TID>(handle);
  return NO_ERROR;
}

APIRET DosSleep(uint32_t milliseconds) {
  kel::SleepMs(milliseconds);
  return NO_ERROR;
}
