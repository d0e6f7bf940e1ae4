// Threads: _beginthread, _beginthreadex and CreateThread over pthreads.
//
// A thread handle is signalled when the thread ends, so it can be waited on. Stack sizes the
// system asks for are hints: every thread gets at least 256 KiB (name lookups and PAM need it,
// and Linux refuses stacks under 16 KiB).
#ifndef PLATFORM_CORE_THREAD_H_
#define PLATFORM_CORE_THREAD_H_

#include <cstdint>

#include "platform/core/win_types.h"

struct SECURITY_ATTRIBUTES;

inline constexpr size_t kMinThreadStack = 256 * 1024;
inline constexpr DWORD STILL_ACTIVE = 259;

// The handle of a _beginthread thread closes itself when the thread ends, as the C run time's
// does; do not wait on it. Returns (uintptr_t)-1 on failure.
uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* argument);
// The handle stays valid until CloseHandle. Returns 0 on failure. Suspended starts are not
// supported (init_flags must be 0).
uintptr_t _beginthreadex(SECURITY_ATTRIBUTES* security, unsigned stack_size,
                         unsigned (*start)(void*), void* argument, unsigned init_flags,
                         unsigned* thread_id);
HANDLE CreateThread(SECURITY_ATTRIBUTES* security, size_t stack_size, DWORD (*start)(void*),
                    void* argument, DWORD flags, DWORD* thread_id);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);

// The kernel's thread id (gettid), so another process can check which process a thread is in.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

namespace kel {
// Number of threads started through this layer that are still running (for tests).
int LiveThreadCount();

// What a thread started through this layer carries over from its creator beyond what the kernel
// copies. Linux gives a new thread its creator's credentials; the security layer uses this hook
// so that a thread started by an impersonating thread runs as the process itself, as the
// platform's threads do.
//   capture  runs in the creating thread before the new thread exists; answers a context or null
//   start    runs first thing in the new thread, before its start routine, and owns the context
//   discard  frees a context whose thread could not be started
// All three must be set. One hook per process: setting one replaces the one before (answered,
// so that a caller may chain it); null removes it. The hook must outlive every thread start.
struct ThreadStartHook {
  void* (*capture)();
  void (*start)(void* context);
  void (*discard)(void* context);
};
const ThreadStartHook* SetThreadStartHook(const ThreadStartHook* hook);
}  // namespace kel

#endif  // PLATFORM_CORE_THREAD_H_
