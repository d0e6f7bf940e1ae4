#include "platform/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/sync.h"

namespace kel {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetManualClock(false);
    SetTimeScale(1);
  }
};

TEST_F(ClockTest, ManualClockStandsStillUntilAdvanced) {
  SetManualClock(true);
  uint64_t start = NowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(NowMs(), start);
  AdvanceClock(960'000);
  EXPECT_EQ(NowMs(), start + 960'000);
  EXPECT_EQ(GetTickCount(), static_cast<DWORD>(start + 960'000));
}

TEST_F(ClockTest, ManualTimedWaitEndsOnlyWhenTimeIsAdvanced) {
  SetManualClock(true);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD result = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    started = true;
    result = WaitForSingleObject(event, 60'000);
    ended = true;
  });
  // The wait's deadline is taken when it begins: advance only once the thread is there (its
  // start may take long on a busy machine), then give it a moment to enter the wait.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  AdvanceClock(59'999);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(ended);
  AdvanceClock(1);
  waiter.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(ClockTest, ScaledClockShortensSleeps) {
  SetTimeScale(1000);
  auto real_start = std::chrono::steady_clock::now();
  uint64_t start = NowMs();
  Sleep(300'000);
  EXPECT_GE(NowMs() - start, 300'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
}

// Reads take no lock while tests step and rescale the clock: a reader must never see time go
// back, nor a reading that mixes two segments (in manual mode every reading is a value the
// stepping thread made: whole steps of 1000 ms from the start).
TEST_F(ClockTest, ReadsDuringStepsAndRescalesNeverGoBack) {
  SetManualClock(true);
  const uint64_t start = NowMs();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<bool> stepping{true};  // cleared before the clock runs again
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load()) {
        const uint64_t now = NowMs();
        if (now < last || (stepping.load() && (now - start) % 1000 != 0)) bad.fetch_add(1);
        last = now;
      }
    });
  for (int i = 0; i < 20'000; ++i) AdvanceClock(1000);
  // A running clock, fast enough that each microsecond is a virtual millisecond, stepped and
  // rescaled: a reading that took one segment's base with another's start would count the
  // time since then twice and a later reading would be smaller.
  stepping = false;
  SetManualClock(false);
  for (int i = 0; i < 20'000; ++i) {
    SetTimeScale(i % 2 ? 1'000'000 : 100'000);
    AdvanceClock(1000);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(NowMs(), start + 40'000'000);
}

TEST_F(ClockTest, WallTimeFollowsTheVirtualClock) {
  SetManualClock(true);
  time_t before = WallNow();
  AdvanceClock(3'600'000);
  EXPECT_GE(WallNow() - before, 3600);
  EXPECT_LE(WallNow() - before, 3601);
}

TEST_F(ClockTest, FileTimeIsHundredNanosecondsSince1601) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_NEAR(static_cast<double>(ticks / 10000000ull - 11644473600ull),
              static_cast<double>(WallNow()), 2.0);
}

}  // namespace
}  // namespace kel
