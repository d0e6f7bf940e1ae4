#include "tsaresp/kelsmapi/connect_throttle.h"

#include <gtest/gtest.h>

#include "platform/core/clock.h"

namespace {

class ConnectThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::SetTimeScale(1000); }
  void TearDown() override { kel::SetTimeScale(1); }
};

TEST_F(ConnectThrottleTest, EachFailureWaitsTwiceAsLongAndTheFifthCloses) {
  ConnectThrottle throttle;
  const uint32_t expected_ms[] = {500, 1000, 2000, 4000};
  for (uint32_t wait : expected_ms) {
    const uint64_t before = kel::NowMs();
    EXPECT_FALSE(throttle.OnFailure());
    EXPECT_GE(kel::NowMs() - before, wait);
  }
  // The last failure is answered at once and ends the connection. Measured in real time: a
  // fast clock would turn a moment's scheduling delay on a busy machine into seconds, and a
  // wrong 8 s wait still shows.
  kel::SetTimeScale(1);
  const uint64_t before = kel::NowMs();
  EXPECT_TRUE(throttle.OnFailure());
  EXPECT_LT(kel::NowMs() - before, 4000u);
  EXPECT_TRUE(throttle.OnFailure());  // stays closed
}

TEST_F(ConnectThrottleTest, SuccessStartsTheCountAgain) {
  ConnectThrottle throttle;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(throttle.OnFailure());
  throttle.OnSuccess();
  EXPECT_EQ(throttle.failures(), 0u);
  // Four more failures leave the connection open; the fifth in a row closes it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(throttle.OnFailure());
  EXPECT_TRUE(throttle.OnFailure());
}

TEST(ConnectThrottleDelayTest, DelaysDouble) {
  EXPECT_EQ(ConnectThrottle::DelayMs(1), 500u);
  EXPECT_EQ(ConnectThrottle::DelayMs(2), 1000u);
  EXPECT_EQ(ConnectThrottle::DelayMs(4), 4000u);
}

}  // namespace
