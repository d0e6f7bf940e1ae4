// Mutexes: CreateMutexA, OpenMutexA, ReleaseMutex, waited with WaitForSingleObject.
//
// A mutex is a robust, process-shared, recursive pthread mutex in shared memory, so a named one
// is one lock for every process of the machine:
//   - owned by a thread; the owning thread may wait on it again (recursion) and must release it
//     as often as it obtained it; another thread's ReleaseMutex answers FALSE, ERROR_NOT_OWNER;
//   - when the owner (thread or process) ends while holding it, the next wait obtains it and
//     answers WAIT_ABANDONED instead of WAIT_OBJECT_0;
//   - timed waits run on the platform's injectable clock (clock.h), so tests can shorten them.
//
// A named mutex lives in POSIX shared memory under a name derived from the machine root and the
// mutex name, so two simulated machines never share one. The object belongs to the machine's
// owner (the owner of the machine root: root on a real machine) and is mode 0600: a process of
// any other account cannot open it (ERROR_ACCESS_DENIED), so no other account can hold the lock
// and stall the machine's users of it. An object under the name that is not owned that way (left
// by another account) is refused the same way. The shared memory disappears when the last process
// that uses it closes it, or when a process closes it after the machine's directories were
// removed. A process uses it from its first open until it closes the last handle or ends,
// however it ends; a forked child uses it too, until it ends or starts another program.
//
// Security attributes are accepted and ignored: the access rule above replaces them.
//
// A mutex cannot be given to WaitForMultipleObjects (ERROR_INVALID_HANDLE); only
// WaitForSingleObject waits on it.
//
// Thread safety: every call may be made from any thread.
#ifndef PLATFORM_WIN32_SYNC_MUTEX_H_
#define PLATFORM_WIN32_SYNC_MUTEX_H_

#include <string>

#include "platform/core/win_types.h"

struct SECURITY_ATTRIBUTES;

inline constexpr DWORD SYNCHRONIZE = 0x00100000u;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x00000001u;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;

// Creates the mutex, or opens it when one of that name exists already (then GetLastError() is
// ERROR_ALREADY_EXISTS and `initial_owner` is ignored; otherwise it is 0). With `initial_owner`
// the creating thread owns the new mutex. A null name makes a mutex of this process alone.
// Returns 0 on failure: ERROR_ACCESS_DENIED (not the machine owner's, see above),
// ERROR_FILENAME_EXCED_RANGE (name over 260 characters), or the system's error.
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, LPCSTR name);

// Opens an existing named mutex; 0 with ERROR_FILE_NOT_FOUND when none exists. `access` and
// `inherit` are accepted and ignored.
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);

// Gives up one level of the calling thread's ownership. FALSE with ERROR_NOT_OWNER when the
// calling thread does not own the mutex, ERROR_INVALID_HANDLE for a handle that is not a mutex.
BOOL ReleaseMutex(HANDLE mutex);

namespace kel {
// The shared-memory name (for shm_open) of the named mutex `name` on the current machine. Every
// name of one machine starts with NamedObjectPrefix(), which tests use to clear what a process
// they killed left behind.
std::string NamedMutexShmName(const std::string& name);
std::string NamedObjectPrefix();
// Test hook: removes from shared memory every named object of the current machine that is still
// there, and answers how many there were (after every process closed its handles: none). Objects
// this process has open stay usable.
int RemoveNamedObjectsForTesting();
}  // namespace kel

#endif  // PLATFORM_WIN32_SYNC_MUTEX_H_
