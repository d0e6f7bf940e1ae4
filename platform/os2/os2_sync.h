// Threads, RAM semaphores and sleeps of the OS/2 Control Program, on the platform's threads and
// injectable clock.
//
// A RAM semaphore is a word in the caller's memory that is either set or clear: DosSemSet sets
// it, DosSemClear clears it and wakes its waiters, DosSemWait waits until it is clear. Here the
// word is a RamSemaphore object; waits run on the platform clock, so tests can shorten or step
// them.
//
// Thread safety: every call from any thread.
#ifndef PLATFORM_OS2_OS2_SYNC_H_
#define PLATFORM_OS2_OS2_SYNC_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/os2/os2_types.h"

struct RamSemaphore {
  std::mutex mu;
  std::condition_variable_any cv;
  bool set = false;  // guarded by mu
};
using HSEM = RamSemaphore*;

APIRET DosSemSet(HSEM sem);
APIRET DosSemClear(HSEM sem);
// Waits until the semaphore is clear: NO_ERROR, or OS2_ERROR_SEM_TIMEOUT after `timeout_ms` of
// virtual time (SEM_INDEFINITE_WAIT: no limit; SEM_IMMEDIATE_RETURN: only a look).
APIRET DosSemWait(HSEM sem, int32_t timeout_ms);
// Sets the semaphore and then waits until it is clear.
APIRET DosSemSetWait(HSEM sem, int32_t timeout_ms);

// Starts `start(argument)` on a thread of its own. `stack_size` is a hint: every thread gets at
// least the platform's minimum. The thread's id goes to *tid. OS2_ERROR_MAX_THRDS_REACHED when
// no thread can be made (also through the fault hook).
APIRET DosCreateThread(void (*start)(void*), void* argument, TID* tid, uint32_t stack_size);

// Sleeps `milliseconds` of virtual time.
APIRET DosSleep(uint32_t milliseconds);

namespace kel::os2 {
// Test hook: the next `count` thread creations fail.
void FailThreadCreationsForTesting(int count);
}  // namespace kel::os2

#endif  // PLATFORM_OS2_OS2_SYNC_H_
