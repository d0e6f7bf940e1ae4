/*
 * Exercises the semaphore's counting, time-out, upper limit, failed creation and cross-thread
 * wake-up, then the counted life of the swap store. Errors a test expects go through CodeOf, which
 * uses them up, and each semaphore made is freed at the end of its test.
 */
#include "corelib/base/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corelib/base/list.h"
#include "corelib/base/path_record.h"
#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

uint32_t CodeOf(ErrorObject* error) { return EH_FreeAndGetCode(error); }

TEST(Semaphore, CountsWaitsAndReleases) {
  // Starts non-null so that the assertion below shows SEMA_New clearing it.
  ErrorObject* error = reinterpret_cast<ErrorObject*>(1);
  Semaphore* semaphore = SEMA_New(0, &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(CodeOf(SEMA_Wait(semaphore, 0)), kSemaphoreTimeout);
  ASSERT_EQ(SEMA_Release(semaphore), nullptr);
  ASSERT_EQ(SEMA_Release(semaphore), nullptr);
  uint32_t count = 99;
  ASSERT_EQ(SEMA_QueryCount(semaphore, &count), nullptr);
  // 0 plus two releases is 2; the wait below takes one and leaves 1.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(SEMA_Wait(semaphore, 0), nullptr);
  ASSERT_EQ(SEMA_QueryCount(semaphore, &count), nullptr);
  EXPECT_EQ(count, 1u);
  SEMA_Free(semaphore);
}

TEST(Semaphore, ReleasePastTheMaximumIsAnError) {
  ErrorObject* error = nullptr;
  Semaphore* semaphore = SEMA_New(kSemaphoreMaximum, &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(CodeOf(SEMA_Release(semaphore)), 0x880000u | 298u);
  uint32_t count = 0;
  ASSERT_EQ(SEMA_QueryCount(semaphore, &count), nullptr);
  // The refused release must not have moved the count from 1000.
  EXPECT_EQ(count, static_cast<uint32_t>(kSemaphoreMaximum));
  SEMA_Free(semaphore);
}

TEST(Semaphore, AFailedCreationAnswersErrors) {
  ErrorObject* error = nullptr;
  Semaphore* semaphore = SEMA_New(kSemaphoreMaximum + 1, &error);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(CodeOf(error), kSemaphoreNotCreated);
  uint32_t count = 7;
  EXPECT_EQ(CodeOf(SEMA_QueryCount(semaphore, &count)), kSemaphoreNotCreated);
  // The handle is checked before *count is written, so the 7 survives.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(CodeOf(SEMA_Wait(semaphore, -1)), kSemaphoreNotCreated);
  EXPECT_EQ(CodeOf(SEMA_Release(semaphore)), kSemaphoreNotCreated);
  SEMA_Free(semaphore);
}

TEST(Semaphore, AWaitForEverIsReleasedByAnotherThread) {
  ErrorObject* error = nullptr;
  Semaphore* semaphore = SEMA_New(0, &error);
  ASSERT_EQ(error, nullptr);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_EQ(SEMA_Wait(semaphore, -1), nullptr);
    woke = true;
  });
  // Either thread may come first: a release before the wait leaves count 1, which the wait then
  // takes, so no sleep is needed. The join must come before woke is read and the semaphore freed.
  ASSERT_EQ(SEMA_Release(semaphore), nullptr);
  waiter.join();
  EXPECT_TRUE(woke);
  SEMA_Free(semaphore);
}

TEST(SwapStore, CountedUsersAndItsDirectory) {
  // Without a store the directory given is freed (the leak checker sees it otherwise).
  PathRecord* orphan = PATH_New(1024);
  VMEM_SetDirectory(orphan);
  EXPECT_EQ(VMEM_Current(), nullptr);

  SwapStore* store = VMEM_Acquire();
  ASSERT_NE(store, nullptr);
  EXPECT_STREQ(PATH_GetText(store->directory), "\\");
  EXPECT_EQ(store->slots->capacity, 65535u);
  EXPECT_EQ(store->slots->element_size, 16);
  EXPECT_EQ(store->slots->elements_per_block, 10u);
  uint32_t count = 0;
  ASSERT_EQ(SEMA_QueryCount(store->guard, &count), nullptr);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(VMEM_Acquire(), store);
  PathRecord* directory = PATH_New(1024);
  ASSERT_EQ(PATH_SetText(directory, "C:\\TEMP"), 0);
  VMEM_SetDirectory(directory);
  EXPECT_STREQ(PATH_GetText(store->directory), "C:\\TEMP");
  // Two Acquires made use_count 2: this Release leaves 1 and the same store, the next reaches 0
  // and destroys it.
  VMEM_Release();
  EXPECT_EQ(VMEM_Current(), store);
  VMEM_Release();
  EXPECT_EQ(VMEM_Current(), nullptr);
}

}  // namespace
}  // namespace corelib
