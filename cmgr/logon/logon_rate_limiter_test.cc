/*
 * Runs the limiter on a manual clock that moves only when a test advances it, so a delay can be
 * read exactly as AllowedAt minus now.
 */
#include "cmgr/logon/logon_rate_limiter.h"

#include "gtest/gtest.h"
#include "platform/core/clock.h"

namespace {

class LogonRateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::SetManualClock(true); }
  void TearDown() override { kel::SetManualClock(false); }
  LogonRateLimiter limiter_;
};

TEST_F(LogonRateLimiterTest, EachFailureDoublesTheDelayUpToItsLimit) {
  EXPECT_LE(limiter_.AllowedAt(1000), kel::NowMs());
  uint64_t expected = LogonRateLimiter::kFirstDelayMs;
  // Ten failures go past the limit: 250, 500, 1000 and so on to 16000 at the seventh, then three
  // more that must stay there.
  for (int failure = 1; failure <= 10; ++failure) {
    SCOPED_TRACE(failure);
    limiter_.RecordFailure(1000);
    EXPECT_EQ(limiter_.AllowedAt(1000) - kel::NowMs(), expected);
    expected = std::min<uint64_t>(expected * 2, LogonRateLimiter::kMaxDelayMs);
  }
  EXPECT_EQ(limiter_.AllowedAt(1000) - kel::NowMs(), LogonRateLimiter::kMaxDelayMs);
}

TEST_F(LogonRateLimiterTest, AccountsAreSlowedDownApart) {
  limiter_.RecordFailure(1000);
  limiter_.RecordFailure(1000);
  EXPECT_GT(limiter_.AllowedAt(1000), kel::NowMs());
  EXPECT_LE(limiter_.AllowedAt(2000), kel::NowMs());
  limiter_.RecordFailure(2000);  // its own count, from the start
  EXPECT_EQ(limiter_.AllowedAt(2000) - kel::NowMs(), LogonRateLimiter::kFirstDelayMs);
}

TEST_F(LogonRateLimiterTest, ALongQuietForgetsTheFailures) {
  for (int i = 0; i < 6; ++i) limiter_.RecordFailure(7);
  // Six failures had brought the delay to 8000 ms. A quiet of exactly kForgetAfterMs is enough,
  // since the limiter compares with >=.
  kel::AdvanceClock(LogonRateLimiter::kForgetAfterMs);
  limiter_.RecordFailure(7);
  EXPECT_EQ(limiter_.AllowedAt(7) - kel::NowMs(), LogonRateLimiter::kFirstDelayMs);
}

}  // namespace
