#include "os2agent/agent_main.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "platform/core/clock.h"
#include "platform/os2/os2_module.h"
#include "testing/temp_machine.h"
#include "testing/wait_until.h"

namespace os2agent {
namespace {

class AgentMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFlagsForTesting();
    SetTextModule(0);
    SetStatusSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    SetStatusSinkForTesting(nullptr);
    kel::os2::SetModuleDirectoryForTesting("");
    SetTextModule(0);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  kel::testing::TempMachine machine_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A UI thread whose window never appears: it never acknowledges its start.
void SilentUi(void*) {}

TEST_F(AgentMainTest, AUiThreadThatNeverAnswersEndsWithStatus2) {
  kel::SetManualClock(true);
  std::atomic<int> status{-1};
  std::thread agent([&] { status = RunAgent(SilentUi, "/no/config"); });
  // Time moves only when the test steps it, so the hand-shake cannot time out early however
  // slow the machine is; the bounded wait fails loudly if the agent never ends.
  const bool ended = kel::testing::WaitUntil([&] {
    kel::AdvanceClock(1000);
    return status != -1;
  });
  kel::SetManualClock(false);  // an agent still waiting now ends by real time, so join returns
  agent.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(status.load(), kExitUiNoAnswer);
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), LoadText(kTextExitCaption) + ": " + LoadText(kTextUiNoAnswer));
  EXPECT_EQ(ExitCodeFor(kExitUiNoAnswer), 2);
}

TEST_F(AgentMainTest, AMissingResourceModuleEndsAtOnceWithStatus5) {
  kel::testing::TempDir empty;
  kel::os2::SetModuleDirectoryForTesting(empty.path());
  EXPECT_EQ(RunAgent(ConsoleThread, "/no/config"), kExitNormal);
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "MORVANE: Error: Unable to load this file.");
  EXPECT_EQ(ExitCodeFor(kExitNormal), 0);
}

TEST_F(AgentMainTest, ExitCodesAndMessagesFollowTheStatus) {
  struct {
    int16_t status;
    int code;
    uint32_t caption, text;  // 0: no message
  } cases[] = {
      {0, 0, 0, 0},
      {1, 1, kTextExitCaption, kTextUiNotCreated},
      {3, 3, kTextExitCaption, kTextListenerNotCreated},
      {4, 4, kTextExitCaption, kTextListenerNoAnswer},
      {5, 0, 0, 0},
      {6, 6, kTextListeningFailedCaption, kTextListeningFailed},
      {8, 8, kTextExitCaption, kTextEndpointNotOpened},
      {7, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitCodeFor(c.status), c.code) << c.status;
    lines_.clear();
    ShowExitMessage(c.status);
    if (c.text == 0) {
      EXPECT_TRUE(Lines().empty()) << c.status;
    } else {
      EXPECT_EQ(Lines(), std::vector<std::string>{LoadText(c.caption) + ": " + LoadText(c.text)})
          << c.status;
    }
  }
}

TEST_F(AgentMainTest, LoadTextFallsBackToText992ThenToTheBuiltInTexts) {
  // Without the module: the built-in text of the id, or nothing.
  EXPECT_EQ(LoadText(kTextEndpointNotOpened).empty(), false);
  EXPECT_EQ(LoadText(kTextNameSpaceOs2), "");
  HMODULE16 module = 0;
  char failed[16];
  ASSERT_EQ(DosLoadModule(failed, sizeof failed, kTextModuleName, &module), NO_ERROR);
  SetTextModule(module);
  EXPECT_EQ(LoadText(kTextNameSpaceOs2), "OS/2");
  EXPECT_EQ(LoadText(12345), LoadText(kTextNoText));
  EXPECT_FALSE(LoadText(kTextNoText).empty());
  // Completion-code texts are the SMS texts by the code's low byte.
  EXPECT_NE(LoadText(kTextCompletionBase | 0xFF).find("denied"), std::string::npos);
  char buffer[kTextSize];
  LoadText(buffer, kTextWindowTitle);
  EXPECT_STREQ(buffer, "OS/2 Target Service Agent");
  SetTextModule(0);
  DosFreeModule(module);
}

}  // namespace
}  // namespace os2agent
