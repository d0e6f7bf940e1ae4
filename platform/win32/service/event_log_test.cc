/*
 * Tests event reporting without touching syslog: the fixture installs a hook that copies each
 * record into a vector, and the tests compare those records, return values and GetLastError() with
 * what they expect.
 */
#include "platform/win32/service/event_log.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/core/machine.h"

namespace kel {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEventLogHookForTesting([this](const EventLogRecord& r) { records_.push_back(r); });
  }
  // The hook captures this fixture, so it must go before the fixture does; the failure count is
  // process-wide and would otherwise carry over into the next test.
  void TearDown() override {
    SetEventLogHookForTesting(nullptr);
    FailNextEventReports(0, 0);
  }
  std::vector<EventLogRecord> records_;
};

TEST_F(EventLogTest, ReportGoesOutUnderItsSource) {
  HANDLE h = RegisterEventSourceA(nullptr, "Kelmarsden Connection Manager");
  ASSERT_NE(h, 0u);
  const char* strings[] = {"Kelmarsden Connection Manager error: 5", "more"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].source, "Kelmarsden Connection Manager");
  EXPECT_EQ(records_[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records_[0].strings, (std::vector<std::string>{strings[0], strings[1]}));
  EXPECT_TRUE(DeregisterEventSource(h));
  // The first call closed the handle, so the second lookup finds no source.
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EventLogTest, Errors) {
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceA("\\\\ELSEWHERE-XYZ", "src"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  // The escaped literal is two backslashes, giving the "\\NAME" form of this computer's name.
  std::string own = "\\\\" + CurrentMachine()->name();
  HANDLE h = RegisterEventSourceA(own.c_str(), "src");
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventA(h + 1000, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 0, 0, nullptr,
                            nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // With a count of 1, the first report takes it to 0 and fails; the second finds 0 and reaches
  // the hook.
  FailNextEventReports(1, ERROR_DISK_FULL);
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  // The two rejected calls and the injected failure returned before the hook, leaving one record.
  EXPECT_EQ(records_.size(), 1u);
  DeregisterEventSource(h);
}

}  // namespace
}  // namespace kel
