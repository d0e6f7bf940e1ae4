/*
 * Exercises events, semaphores, critical sections and interlocked calls through the exported
 * functions, as a caller would. Waits with a timeout of 0 probe an object's state without
 * blocking, though a successful probe still consumes an auto-reset signal or a semaphore count.
 * Threads are started just where blocking or exclusion is the point.
 */
#include "platform/core/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/core/win_error.h"

namespace {

TEST(EventTest, AutoResetReleasesOneWaitManualResetStays) {
  HANDLE autoe = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoe, 0), WAIT_OBJECT_0);
  // The first wait cleared the event, so the second finds nothing.
  EXPECT_EQ(WaitForSingleObject(autoe, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(autoe);
  CloseHandle(manual);
}

TEST(EventTest, WaitAnyReportsLowestSignalledIndex) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread setter([&] {
    // The pause gives the main thread time to block first; the expected result is the same if it
    // has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e[2]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
  setter.join();
  SetEvent(e[1]);
  // Events 1 and 2 are both set now, since manual-reset events survive the earlier wait, and the
  // lower index is reported.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Event 0 is still clear, so waiting for all must fail.
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
  for (auto h : e) CloseHandle(h);
}

TEST(EventTest, BadHandlesAndCounts) {
  HANDLE bogus = 0x1234;
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The count is checked before any handle is looked up, hence the parameter error despite the
  // bogus handle.
  EXPECT_EQ(WaitForMultipleObjects(0, &bogus, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetEvent(bogus));
}

TEST(CriticalSectionTest, IsRecursiveAndExcludesOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      EnterCriticalSection(&cs);
      // A second enter by the owner would deadlock if the lock were not recursive.
      EnterCriticalSection(&cs);
      ++counter;
      LeaveCriticalSection(&cs);
      LeaveCriticalSection(&cs);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads add 10000 each; a lost update would leave less.
  EXPECT_EQ(counter, 20000);
  DeleteCriticalSection(&cs);
}

TEST(InterlockedTest, ReturnsTheRightValues) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
  EXPECT_EQ(v, 11);
}

}  // namespace

TEST(Semaphore, CountsBetweenZeroAndItsMaximum) {
  EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateSemaphoreA(nullptr, -1, 1, nullptr), 0u);
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 2, nullptr);
  ASSERT_NE(semaphore, 0u);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  // The count was taken down to 0 above, so adding 2 lands exactly on the maximum, and the next
  // release has no room.
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  LONG count = 0;
  EXPECT_TRUE(QuerySemaphoreCount(semaphore, &count));
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(CloseHandle(semaphore));
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
