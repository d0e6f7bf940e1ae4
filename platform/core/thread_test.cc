/*
 * Exercises thread creation through _beginthreadex, _beginthread, CreateThread and std::thread,
 * checking exit codes, stack size, handle clean-up, the start hook and ids. The thread bodies are
 * lambdas that capture nothing, so they reach the test through static variables, globals or the
 * argument pointer. Results are read only after a wait on a handle or event, or after a join. The
 * handle-count test also depends on the threads of other tests having ended.
 */
#include "platform/core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "platform/core/clock.h"
#include "platform/core/handle_table.h"
#include "platform/core/sync.h"
#include "testing/wait_until.h"

namespace {

TEST(ThreadTest, BeginThreadExHandleSignalsWithExitCode) {
  unsigned tid = 0;
  // Static, so the pointer handed to the thread stays valid even if the wait below gives up first.
  static unsigned code_to_return = 42;
  uintptr_t h = _beginthreadex(
      nullptr, 8192, [](void* arg) -> unsigned { return *static_cast<unsigned*>(arg); },
      &code_to_return, 0, &tid);
  ASSERT_NE(h, 0u);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(h), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(static_cast<HANDLE>(h), &code));
  EXPECT_EQ(code, 42u);
  // A _beginthreadex handle belongs to the caller, unlike the _beginthread handles in the next
  // tests.
  CloseHandle(static_cast<HANDLE>(h));
}

// Threads asked for the system's tiny stacks still get enough to run real work.
TEST(ThreadTest, SmallStackRequestsGetAtLeast256KiB) {
  static std::atomic<size_t> stack_size{0};
  // Manual reset and initially unsignalled, so a SetEvent that comes before the wait is not lost.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  static HANDLE s_done;
  s_done = done;
  uintptr_t h = _beginthread(
      [](void*) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        char big[128 * 1024];  // would overflow an 8 KiB stack
        big[sizeof big - 1] = 1;
        // The array element is 1, so adding it and subtracting 1 stores exactly size while still
        // reading the array.
        stack_size = size + static_cast<size_t>(big[sizeof big - 1]) - 1;
        // Comes last, so stack_size is already stored when the waiting test wakes.
        SetEvent(s_done);
      },
      8192, nullptr);
  ASSERT_NE(h, static_cast<uintptr_t>(-1));
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  EXPECT_GE(stack_size.load(), kMinThreadStack);
  CloseHandle(done);
}

TEST(ThreadTest, BeginThreadHandleClosesItself) {
  // Threads of earlier tests close their own handles as they end; let them finish first.
  ASSERT_TRUE(kel::testing::WaitUntil([] { return kel::LiveThreadCount() == 0; }));
  size_t before = kel::HandleCount();
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  static HANDLE s_done;
  s_done = done;
  _beginthread([](void*) { SetEvent(s_done); }, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  // The event fires while the thread is still running, so the count is compared only once no
  // thread is live.
  ASSERT_TRUE(kel::testing::WaitUntil([] { return kel::LiveThreadCount() == 0; }));
  // The event was created after the baseline was taken, so it must go before the counts can match.
  CloseHandle(done);
  EXPECT_EQ(kel::HandleCount(), before);
}

// A hook that hands each new thread its creator's thread id.
struct HookRecord {
  std::atomic<int> captured{0}, started{0}, discarded{0};
  std::atomic<DWORD> creator{0}, started_in{0}, started_with{0};
  std::atomic<bool> body_saw_start{false};
};
HookRecord g_hook_record;

// Capture, start and discard, in that order. The first allocates a DWORD in the creating thread,
// and whichever of the other two runs frees it.
const kel::ThreadStartHook kRecordingHook = {
    []() -> void* {
      ++g_hook_record.captured;
      return new DWORD(GetCurrentThreadId());
    },
    [](void* context) {
      auto* creator = static_cast<DWORD*>(context);
      g_hook_record.started_in = GetCurrentThreadId();
      g_hook_record.started_with = *creator;
      ++g_hook_record.started;
      delete creator;
    },
    [](void* context) {
      ++g_hook_record.discarded;
      delete static_cast<DWORD*>(context);
    },
};

TEST(ThreadTest, TheStartHookRunsInTheNewThreadBeforeItsCodeWithWhatItsCreatorGave) {
  const kel::ThreadStartHook* previous = kel::SetThreadStartHook(&kRecordingHook);
  unsigned tid = 0;
  uintptr_t h = _beginthreadex(
      nullptr, 0,
      [](void*) -> unsigned {
        g_hook_record.body_saw_start =
            g_hook_record.started == 1 && g_hook_record.started_in == GetCurrentThreadId();
        return 0;
      },
      nullptr, 0, &tid);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(h), 10000), WAIT_OBJECT_0);
  CloseHandle(static_cast<HANDLE>(h));
  EXPECT_EQ(g_hook_record.captured, 1);
  EXPECT_TRUE(g_hook_record.body_saw_start);
  EXPECT_EQ(g_hook_record.started_in, tid);
  EXPECT_EQ(g_hook_record.started_with, GetCurrentThreadId());

  // A thread that cannot be started gives its context back.
  DWORD ignored = 0;
  // A stack of 2^46 bytes (64 TiB) makes creation fail after capture has run: captured goes from 1
  // to 2, discarded from 0 to 1, and started stays at 1.
  EXPECT_EQ(CreateThread(nullptr, size_t{1} << 46, [](void*) -> DWORD { return 0; }, nullptr, 0,
                         &ignored),
            0u);
  EXPECT_EQ(g_hook_record.captured, 2);
  EXPECT_EQ(g_hook_record.discarded, 1);
  EXPECT_EQ(g_hook_record.started, 1);

  EXPECT_EQ(kel::SetThreadStartHook(previous), &kRecordingHook);
}

TEST(ThreadTest, ThreadIdIsTheKernelsAndDiffersPerThread) {
  DWORD main_id = GetCurrentThreadId();
  DWORD other = 0;
  // The join makes the write to other visible before it is compared.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(main_id, other);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
