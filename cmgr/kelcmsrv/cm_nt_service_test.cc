// The service program's life under a supervisor in this process, against a connection manager
// of the tests' own.
#include "cmgr/kelcmsrv/cm_nt_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/kelcmnt/connect_manager_base.h"
#include "platform/core/clock.h"
#include "platform/win32/service/event_log.h"
#include "platform/win32/service/service_supervisor.h"

namespace {

// Waits in real time (the platform clock may be stepped by the test) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// A connection manager whose Start answers what the test says, and whose Start and Stop each
// wait for a gate of their own when it is closed.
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
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return stop_gate_open; });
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
  void OpenStop() {
    std::lock_guard<std::mutex> lock(mu);
    stop_gate_open = true;
    cv.notify_all();
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  uint32_t start_result = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = true;
  bool stop_gate_open = true;
};

FakeManager* g_manager = nullptr;
// Runs in the service's start-up hook, when set.
std::function<void()> g_on_init;

// The program's service with the tests' start-up hook.
class HookedService : public CmNtService {
 public:
  HookedService() : CmNtService(CmServiceWorker, kCmControlsAccepted, kCmWaitHintMs) {}
  void OnInit(DWORD, LPSTR*) override {
    if (g_on_init) g_on_init();
  }
};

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
    manager_.OpenStop();
    if (program_.joinable()) program_.join();
    g_on_init = nullptr;
    kel::SetManualClock(false);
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
      HookedService service;
      start_answer_ = service.Start(kCmServiceName);
    });
    supervisor_ = supervisor;
    ASSERT_EQ(supervisor->Attach(pair[0]), 0u);
  }

  // How many reports of `state` (with `check_point`, unless it is -1) the supervisor has seen.
  static size_t Reports(const kel::ServiceSupervisor& s, DWORD state, int64_t check_point = -1) {
    size_t n = 0;
    for (const SERVICE_STATUS& st : s.History())
      if (st.dwCurrentState == state && (check_point < 0 || st.dwCheckPoint == check_point)) ++n;
    return n;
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
    ASSERT_TRUE(supervisor_->WaitForEnd(60000));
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
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 60000));
  ASSERT_TRUE(WaitUntil([&] { return manager_.starts != 0; }));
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

TEST_F(CmNtServiceTest, InterrogateAsSoonAsRunningIsReportedAnswersRunning) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    kel::ServiceSupervisor supervisor(kCmServiceName);
    RunService(&supervisor);
    ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 60000));
    SERVICE_STATUS status{};
    ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_INTERROGATE, &status), 0u);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
    JoinProgram();
    if (HasFailure()) break;
  }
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
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 60000));
  ASSERT_TRUE(WaitUntil([&] { return manager_.starts != 0; }));
  SERVICE_STATUS status{};
  std::thread control([&] { supervisor.Control(SERVICE_CONTROL_STOP, &status); });
  ASSERT_TRUE(WaitUntil([&] { return Reports(supervisor, SERVICE_STOP_PENDING) != 0; }));
  // The stop waits for the start in progress; then the start fails, and the worker's own Exit
  // runs after the control handler's.
  EXPECT_EQ(manager_.stops, 0);
  manager_.Open();
  control.join();
  JoinProgram();
  EXPECT_EQ(supervisor.Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_GE(manager_.stops, 1);
  EXPECT_EQ(Reports(supervisor, SERVICE_STOPPED), 1u);
}

TEST_F(CmNtServiceTest, StopDuringStartUpStartsNothing) {
  // SIGTERM reaches the control handler while the service is still starting.
  g_on_init = [this] {
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return manager_.stops != 0; }));
  };
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  JoinProgram();
  EXPECT_EQ(manager_.starts, 0);
  const std::vector<DWORD> states = States(supervisor);
  const auto stop_pending = std::find(states.begin(), states.end(), SERVICE_STOP_PENDING);
  ASSERT_NE(stop_pending, states.end());
  // Nothing after the stop request says the service is still starting or runs.
  EXPECT_EQ(std::count(stop_pending, states.end(), SERVICE_START_PENDING), 0);
  EXPECT_EQ(std::count(states.begin(), states.end(), SERVICE_RUNNING), 0);
  EXPECT_EQ(supervisor.Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(supervisor.Status().dwWin32ExitCode, 0u);
}

TEST_F(CmNtServiceTest, SecondStopWhileStoppingChangesNothing) {
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 60000));
  manager_.stop_gate_open = false;
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return manager_.stops != 0; }));
  // Another SIGTERM while the connection manager stops: its handler has queued it for the
  // dispatcher by the time kill returns, and the dispatcher, busy with the first stop, meets it
  // once the manager is down.
  kill(getpid(), SIGTERM);
  manager_.OpenStop();
  JoinProgram();
  EXPECT_EQ(manager_.stops, 1);
  EXPECT_EQ(Reports(supervisor, SERVICE_STOP_PENDING, 1), 1u);
  const SERVICE_STATUS last = supervisor.Status();
  EXPECT_EQ(last.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(last.dwWin32ExitCode, 0u);
  EXPECT_EQ(Reports(supervisor, SERVICE_STOPPED), 1u);
}

TEST_F(CmNtServiceTest, StopPendingCheckPointAdvancesWhileTheManagerStops) {
  kel::ServiceSupervisor supervisor(kCmServiceName);
  RunService(&supervisor);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, 60000));
  // Time stands still but for the steps the test takes; the manager stops when told.
  kel::SetManualClock(true);
  manager_.stop_gate_open = false;
  SERVICE_STATUS status{};
  std::thread control([&] { supervisor.Control(SERVICE_CONTROL_STOP, &status); });
  // Each half wait hint (2,500 ms) that passes while the manager stops is one more check point.
  ASSERT_TRUE(WaitUntil([&] {
    kel::AdvanceClock(kCmWaitHintMs / 2);
    return Reports(supervisor, SERVICE_STOP_PENDING) >= 3;
  }));
  manager_.OpenStop();
  control.join();
  JoinProgram();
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
  ASSERT_TRUE(supervisor.WaitForEnd(60000));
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
  ASSERT_TRUE(WaitUntil([&] { return manager_.starts != 0; }));
  // Started, it waits for the signal only.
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
