// The service program's life under a supervisor in this process, against a connection manager
// of the tests' own.
#include "cmgr/kelcmsrv/cm_nt_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/kelcmnt/connect_manager_base.h"
#include "platform/core/clock.h"
#include "platform/win32/service/event_log.h"
#include "platform/win32/service/service_supervisor.h"

namespace {

// A connection manager whose Start answers what the test says, optionally after a gate opens,
// and whose Stop can take a while.
class FakeManager : public ConnectManagerBase {
 public:
  uint32_t Start() override {
    starts++;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return gate_open; });
    return start_result;
  }
  uint32_t Stop() override {
    stops++;
    if (stop_ms > 0) usleep(stop_ms * 1000);
    return 0;
  }
  uint32_t GetIpxProxyConfig(char*, uint32_t, int16_t*) override { return 0; }
  uint32_t GetIpxProxy(IpxProxy**) override { return kCmErrNoIpxProxy; }
  uint32_t ListServers(const char*, StringList**) override { return 0; }
  uint32_t GetPortmap(PortmapService**) override { return kCmErrNoPortmap; }
  uint32_t SetIpxProxyConfig(const char*, int16_t) override { return 0; }

  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    gate_open = true;
    cv.notify_all();
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  uint32_t start_result = 0;
  int stop_ms = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = true;
};

FakeManager* g_manager = nullptr;

}  // namespace

ConnectManagerBase* SMTargetGlobal() { return g_manager; }

namespace {

class CmNtServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_manager = &manager_;
    kel::SetEventLogHookForTesting([this](const kel::EventLogRecord& r) {
      std::lock_guard<std::mutex> lock(events_mu_);
      events_.push_back(r);
    });
  }
  void TearDown() override {
    manager_.Open();
    if (program_.joinable()) program_.join();
    kel::SetEventLogHookForTesting(nullptr);
    kel::FailServiceCalls(kel::ServiceCall::kSetStatus, 0, 0, 0);
    kel::FailServiceCalls(kel::ServiceCall::kRegisterHandler, 0, 0, 0);
    g_manager = nullptr;
  }

  // Runs the program's service mode on a thread, supervised by `supervisor`.
  void RunService(kel::ServiceSupervisor* supervisor) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    kel::SetServiceChannelForTesting(pair[1]);
    program_ = std::thread([this] {
      CmNtService service(CmServiceWorker, kCmControlsAccepted, kCmWaitHintMs);
      start_answer_ = service.Start(kCmServiceName);
    });
    supervisor_ = supervisor;
    ASSERT_EQ(supervisor->Attach(pair[0]), 0u);
  }

  static std::vector<DWORD> States(const kel::ServiceSupervisor& s) {
    std::vector<DWORD> states;
    for (const SERVICE_STATUS& st : s.History()) states.push_back(st.dwCurrentState);
    return states;
  }
  std::vector<std::string> EventTexts() {
    std::lock_guard<std::mutex> lock(events_mu_);
    std::vector<std::string> texts;
    for (const auto& e : events_) {
      EXPECT_EQ(e.source, kCmServiceName);
      for (const auto& s : e.strings) texts.push_back(s);
    }
    return texts;
  }

  // Waits until the program has ended and the supervisor has seen all it reported.
  void JoinProgram() {
    program_.join();
    ASSERT_TRUE(supervisor_->WaitForEnd(10000));
  }

  FakeManager manager_;
  std::thread program_;
  kel::ServiceSupervisor* supervisor_ = nullptr;
  std::atomic<BOOL> start_answer_{-1};
  std::mutex events_mu_;
  std::vector<kel::EventLogRecord> events_;
};

TEST_F(CmNtServiceTest, StartsRunsAndStopsWithExitCodeZero) {
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 10000));
  for (int i = 0; i < 500 && manager_.starts == 0; ++i) usleep(2000);
  EXPECT_EQ(manager_.starts, 1);

  SERVICE_STATUS status{};
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_INTERROGATE, &status), 0u);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_SHUTDOWN, &status), 0u);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(manager_.stops, 0);

  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
  JoinProgram();
  EXPECT_EQ(start_answer_, 1);
  EXPECT_EQ(manager_.stops, 1);

  const std::vector<SERVICE_STATUS> history = supervisor.History();
  ASSERT_GE(history.size(), 8u);
  // The service's own reports: start pending 1, 2, 3 with the wait hint and no controls.
  for (DWORD i = 1; i <= 3; ++i) {
    EXPECT_EQ(history[i].dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(history[i].dwCheckPoint, i);
    EXPECT_EQ(history[i].dwWaitHint, kCmWaitHintMs);
    EXPECT_EQ(history[i].dwControlsAccepted, 0u);
  }
  EXPECT_EQ(history[4].dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(history[4].dwControlsAccepted, 5u);
  const SERVICE_STATUS& last = history.back();
  EXPECT_EQ(last.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(last.dwWin32ExitCode, 0u);
  EXPECT_EQ(last.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(history[history.size() - 2].dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_TRUE(EventTexts().empty());
}

TEST_F(CmNtServiceTest, FailedStartStopsWithTheServiceSpecificCode) {
  manager_.start_result = kCmErrNoListener;
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  JoinProgram();
  EXPECT_EQ(start_answer_, 1);
  const SERVICE_STATUS last = supervisor.Status();
  EXPECT_EQ(last.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(last.dwServiceSpecificExitCode, kCmErrNoListener);
  EXPECT_GE(manager_.stops, 1);
  const auto texts = EventTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Kelmarsden Connection Manager error: 1066");
  EXPECT_NE(texts[1].find("0xFFFE0603"), std::string::npos) << texts[1];
  // A stop request that finds the service gone is refused, not harmful.
  SERVICE_STATUS status{};
  EXPECT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(CmNtServiceTest, StopWhileStartIsInProgress) {
  manager_.gate_open = false;
  manager_.start_result = kCmErrNoListener;
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 10000));
  SERVICE_STATUS status{};
  std::thread control([&] { supervisor.Control(SERVICE_CONTROL_STOP, &status); });
  while (manager_.stops == 0) usleep(1000);
  // Start now fails: the worker's own Exit runs after the control handler's.
  manager_.Open();
  control.join();
  JoinProgram();
  EXPECT_EQ(supervisor.Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_GE(manager_.stops, 1);
  std::vector<DWORD> states = States(supervisor);
  EXPECT_EQ(std::count(states.begin(), states.end(), SERVICE_STOPPED), 1);
}

TEST_F(CmNtServiceTest, StopPendingCheckPointAdvancesWhileTheManagerStops) {
  kel::SetTimeScale(50);  // a half wait hint (2,500 ms) passes in 50 ms
  manager_.stop_ms = 400;
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 100000));
  SERVICE_STATUS status{};
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
  JoinProgram();
  kel::SetTimeScale(1);
  std::vector<DWORD> check_points;
  for (const SERVICE_STATUS& s : supervisor.History())
    if (s.dwCurrentState == SERVICE_STOP_PENDING) check_points.push_back(s.dwCheckPoint);
  ASSERT_GE(check_points.size(), 3u);
  for (size_t i = 0; i < check_points.size(); ++i) EXPECT_EQ(check_points[i], i + 1);
  EXPECT_EQ(supervisor.Status().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(CmNtServiceTest, FailedStatusReportIsLoggedWithItsOwnError) {
  kel::FailServiceCalls(kel::ServiceCall::kSetStatus, 0, 1, ERROR_INVALID_HANDLE);
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  JoinProgram();
  EXPECT_EQ(supervisor.Status().dwWin32ExitCode, ERROR_INVALID_HANDLE);
  EXPECT_EQ(States(supervisor),
            (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(EventTexts(), std::vector<std::string>{"Kelmarsden Connection Manager error: 6"});
  EXPECT_EQ(manager_.stops, 1);
  EXPECT_EQ(manager_.starts, 0);
}

TEST_F(CmNtServiceTest, HandlerThatCannotBeRegistered) {
  kel::FailServiceCalls(kel::ServiceCall::kRegisterHandler, 0, 1, ERROR_INVALID_NAME);
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  JoinProgram();
  EXPECT_EQ(EventTexts(), std::vector<std::string>{"Kelmarsden Connection Manager error: 123"});
  EXPECT_EQ(manager_.stops, 1);
  ASSERT_TRUE(supervisor.WaitForEnd(10000));
}

TEST_F(CmNtServiceTest, WithoutServiceControlManager) {
  CmNtService service(CmServiceWorker, kCmControlsAccepted, kCmWaitHintMs);
  EXPECT_EQ(service.Start(kCmServiceName), 0);
  EXPECT_EQ(EventTexts(), std::vector<std::string>{"Kelmarsden Connection Manager error: 1063"});
  EXPECT_EQ(manager_.starts, 0);
}

TEST_F(CmNtServiceTest, ConsoleRunsUntilTerminateSignal) {
  std::atomic<int> result{-1};
  std::thread console([&] { result = RunConsole(); });
  while (manager_.starts == 0) usleep(1000);
  usleep(20000);
  EXPECT_EQ(result, -1);
  kill(getpid(), SIGTERM);
  console.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(manager_.stops, 1);
}

TEST_F(CmNtServiceTest, ConsoleFailedStartEndsWithNonZero) {
  manager_.start_result = kCmErrNoListener;
  EXPECT_EQ(RunConsole(), 1);
  EXPECT_EQ(manager_.stops, 1);
}

}  // namespace
