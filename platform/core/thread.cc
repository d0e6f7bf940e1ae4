/*
 * Runs start routines on detached pthreads and exposes each thread as a waitable kernel object.
 * The three exported starters wrap their routine in a common body and pass it to Start, which
 * creates the handle, captures the hook's context and hands a StartBlock to Trampoline. Trampoline
 * owns that block, runs the hook and the body, then publishes the exit code under the dispatcher
 * lock. Waiters and GetExitCodeThread see the result through the Thread object, which outlives the
 * block while a handle or reference remains.
 */
#include "platform/core/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/core/sync.h"
#include "platform/core/win_error.h"

namespace kel {
namespace {

std::atomic<int> g_live_threads{0};
std::atomic<const ThreadStartHook*> g_start_hook{nullptr};

class Thread : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return done_; }
  void Finish(DWORD code) {
    {
      // Code and flag change under one lock, so nobody who sees the thread as done can read a
      // stale exit code.
      std::lock_guard<std::mutex> lock(DispatcherLock());
      exit_code_ = code;
      done_ = true;
    }
    DispatcherCondition().notify_all();
  }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    // A routine that itself returns 259 cannot be told from a running thread here; waiting on the
    // handle can tell.
    return done_ ? exit_code_ : STILL_ACTIVE;
  }
  // Stays 0 until the new thread stores its id; Start polls for that change.
  std::atomic<DWORD> tid{0};

 private:
  bool done_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
};

struct StartBlock {
  std::function<DWORD()> body;
  std::shared_ptr<Thread> thread;
  HANDLE self_closing_handle = 0;  // closed when the thread ends
  const ThreadStartHook* hook = nullptr;
  void* hook_context = nullptr;  // what hook->capture answered; hook->start owns it
  pthread_mutex_t started_mu = PTHREAD_MUTEX_INITIALIZER;
};

void* Trampoline(void* raw) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
  // The creator fills in the handle after pthread_create; wait until it has.
  pthread_mutex_lock(&block->started_mu);
  pthread_mutex_unlock(&block->started_mu);
  block->thread->tid = static_cast<DWORD>(syscall(SYS_gettid));
  if (block->hook != nullptr) block->hook->start(block->hook_context);
  DWORD code = block->body();
  // Signals the object before the handle may close and before the live count drops, so a thread no
  // longer counted has already published its exit code.
  block->thread->Finish(code);
  if (block->self_closing_handle != 0) CloseHandle(block->self_closing_handle);
  g_live_threads.fetch_sub(1);
  return nullptr;
}

// Returns the handle (0 on failure, last error set).
HANDLE Start(size_t stack_size, std::function<DWORD()> body, bool self_closing, DWORD* tid) {
  auto thread = std::make_shared<Thread>();
  HANDLE handle = InsertHandle(thread);
  if (handle == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The block takes its own reference to the Thread, so the object survives even if the caller
  // closes the handle while the body runs.
  auto* block = new StartBlock{std::move(body), thread, self_closing ? handle : 0};
  // Loaded once and kept in the block, so capture, start and discard come from the same hook even
  // if another is installed meanwhile.
  block->hook = g_start_hook.load();
  if (block->hook != nullptr) block->hook_context = block->hook->capture();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins these threads; their end is observed through the handle.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_size < kMinThreadStack ? kMinThreadStack : stack_size);
  // Held across pthread_create, so the new thread stops at its first step until the creator lets
  // go.
  pthread_mutex_lock(&block->started_mu);
  pthread_t id;
  // Counted before creation, because a short thread could otherwise subtract itself first and
  // drive the count below zero.
  g_live_threads.fetch_add(1);
  int rc = pthread_create(&id, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the block over, so everything done so far is undone here, the hook's context
    // included.
    g_live_threads.fetch_sub(1);
    pthread_mutex_unlock(&block->started_mu);
    if (block->hook != nullptr) block->hook->discard(block->hook_context);
    delete block;
    RemoveHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  pthread_mutex_unlock(&block->started_mu);
  // Polls through the local reference, as the new thread may already have finished and freed the
  // block.
  if (tid) {
    // The new thread records its kernel id first thing.
    while (thread->tid.load() == 0) sched_yield();
    *tid = thread->tid.load();
  }
  return handle;
}

}  // namespace

int LiveThreadCount() { return g_live_threads.load(); }

const ThreadStartHook* SetThreadStartHook(const ThreadStartHook* hook) {
  return g_start_hook.exchange(hook);
}

}  // namespace kel

uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* argument) {
  HANDLE h = kel::Start(
      stack_size,
      [start, argument]() -> DWORD {
        start(argument);
        return 0;
      },
      true, nullptr);
  // Failure is -1 for this function, unlike the 0 of the other two starters.
  return h == 0 ? static_cast<uintptr_t>(-1) : h;
}

uintptr_t _beginthreadex(SECURITY_ATTRIBUTES*, unsigned stack_size, unsigned (*start)(void*),
                         void* argument, unsigned init_flags, unsigned* thread_id) {
  if (init_flags != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  DWORD tid = 0;
  HANDLE h = kel::Start(
      stack_size, [start, argument]() -> DWORD { return start(argument); }, false,
      thread_id ? &tid : nullptr);
  // Start leaves tid alone on failure, so the caller then reads 0.
  if (thread_id) *thread_id = tid;
  return h;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES*, size_t stack_size, DWORD (*start)(void*),
                    void* argument, DWORD flags, DWORD* thread_id) {
  if (flags != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  return kel::Start(
      stack_size, [start, argument]() -> DWORD { return start(argument); }, false, thread_id);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto t = kel::LookupHandleAs<kel::Thread>(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exit_code = t->ExitCode();
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
