/*
 * Checks the handle table through its public calls, using an object that counts its closes, and
 * checks that the last error belongs to one thread. The table is shared by the whole process, so
 * the tests compare handles with one another and do not expect particular numbers.
 */
#include "platform/core/handle_table.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/core/win_error.h"

namespace kel {
namespace {

// The counter lives outside the object, because closing the handle may drop the last reference and
// destroy the Probe.
struct Probe : KernelObject {
  explicit Probe(int* closes) : closes(closes) {}
  void OnClose() override { ++*closes; }
  int* closes;
};

TEST(HandleTableTest, HandlesAreDistinct32BitValuesBelowThePredefinedKeys) {
  int closes = 0;
  std::set<HANDLE> seen;
  for (int i = 0; i < 100; ++i) {
    HANDLE h = InsertHandle(std::make_shared<Probe>(&closes));
    ASSERT_NE(h, 0u);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_LT(h, 0x80000000u);
    ASSERT_TRUE(seen.insert(h).second);
  }
  for (HANDLE h : seen) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(closes, 100);
}

TEST(HandleTableTest, LookupByTypeAndCloseTwice) {
  int closes = 0;
  HANDLE h = InsertHandle(std::make_shared<Probe>(&closes));
  EXPECT_NE(LookupHandleAs<Probe>(h), nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(LookupHandle(h), nullptr);
  // Cleared first, so the error read below must come from the second close.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(closes, 1);
}

TEST(HandleTableTest, ClosedNumberIsNotReusedAtOnce) {
  int closes = 0;
  HANDLE a = InsertHandle(std::make_shared<Probe>(&closes));
  CloseHandle(a);
  HANDLE b = InsertHandle(std::make_shared<Probe>(&closes));
  EXPECT_NE(a, b);
  CloseHandle(b);
}

TEST(LastErrorTest, IsPerThread) {
  SetLastError(234);
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), 234u);
}

}  // namespace
}  // namespace kel
