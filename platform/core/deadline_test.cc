#include "platform/core/deadline.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/core/clock.h"
#include "testing/wait_until.h"

namespace {

using kel::testing::WaitUntil;

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::SetManualClock(true); }
  void TearDown() override { kel::SetManualClock(false); }
};

TEST_F(DeadlineTest, ExpiresOnTheSteppedClockInOrderAndNotWhenCancelled) {
  std::atomic<int> calls{0};
  kel::Deadline first([&] { ++calls; });
  kel::Deadline second([&] { ++calls; });
  kel::Deadline cancelled([&] { ++calls; });
  const uint64_t start = kel::NowMs();
  first.ArmAt(start + 1000);
  second.ArmAt(start + 2000);
  cancelled.ArmAt(start + 1000);
  cancelled.Cancel();
  kel::AdvanceClock(1500);
  ASSERT_TRUE(WaitUntil([&] { return first.expired(); }));
  // The pass that expired the first saw the others: the second was not due, the cancelled one
  // was not armed.
  EXPECT_FALSE(second.expired());
  EXPECT_FALSE(cancelled.expired());
  EXPECT_EQ(calls.load(), 1);
  // Armed again later, the second moves; an expired deadline is not armed again.
  second.ArmAt(start + 3000);
  first.ArmAt(start + 1600);
  kel::AdvanceClock(600);  // 2100: past the second's first time, not its new one
  kel::Deadline marker([&] { ++calls; });
  marker.ArmAt(start + 2100);
  ASSERT_TRUE(WaitUntil([&] { return marker.expired(); }));
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(calls.load(), 2);
  kel::AdvanceClock(1000);
  ASSERT_TRUE(WaitUntil([&] { return second.expired(); }));
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(DeadlineTest, ADestroyedDeadlineNeverRuns) {
  std::atomic<int> calls{0};
  const uint64_t start = kel::NowMs();
  {
    kel::Deadline gone([&] { ++calls; });
    gone.ArmAt(start + 10);
  }
  kel::Deadline marker([] {});
  marker.ArmAt(start + 10);
  kel::AdvanceClock(20);
  ASSERT_TRUE(WaitUntil([&] { return marker.expired(); }));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(DeadlineTest, AForkChildHasATimerOfItsOwn) {
  // The parent's timer thread runs (it has expired a deadline), and it holds one armed.
  kel::Deadline started([] {});
  started.ArmAt(kel::NowMs() + 1);
  kel::AdvanceClock(1);
  ASSERT_TRUE(WaitUntil([&] { return started.expired(); }));
  std::atomic<int> parent_calls{0};
  kel::Deadline pending([&] { ++parent_calls; });
  pending.ArmAt(kel::NowMs() + 100);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What was armed before the fork stays the parent's; what the child arms fires here.
    kel::Deadline own([] {});
    own.ArmAt(kel::NowMs() + 10);
    kel::AdvanceClock(200);
    const bool fired = WaitUntil([&] { return own.expired(); });
    _exit(fired && parent_calls == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(pending.expired());
}

}  // namespace
