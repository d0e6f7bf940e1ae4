// The dispatcher, handler and status reports of a service in this process, supervised over a
// socket pair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/service/service.h"
#include "platform/win32/service/service_supervisor.h"
#include "testing/wait_until.h"

namespace kel {
namespace {

// The longest a test waits for what must happen; a wait ends as soon as it has.
constexpr DWORD kWaitMs = 60000;

// The service of these tests: reports start pending, waits for the gate, reports running,
// and stops on the stop control.
struct TestService {
  // Handler holds this for its whole body and Main from the gate wait to its end, so their status
  // reports cannot interleave.
  std::mutex mu;
  std::condition_variable cv;
  // Open by default, so Main passes straight on to running. A test that needs a lasting start
  // pending closes it before StartService.
  bool gate_open = true;
  bool stop = false;
  SERVICE_STATUS_HANDLE handle = 0;
  SERVICE_STATUS status{};
  std::vector<DWORD> controls;
  std::vector<std::string> args;
};
// Main and Handler are plain function pointers without a context argument, so they find the
// fixture's service here. It must stay set until the dispatcher thread has been joined.
TestService* g_service = nullptr;

// Fills the shared status and sends it. Only start pending accepts no controls; the other states
// accept stop. Stop pending with check point 1, for example, goes out with SERVICE_ACCEPT_STOP and
// a wait hint of 3000, while running and stopped carry a hint of 0.
void Report(DWORD state, DWORD check_point) {
  SERVICE_STATUS& s = g_service->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  s.dwCheckPoint = check_point;
  s.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
  SetServiceStatus(g_service->handle, &s);
}

// The stop pending report and the stop flag are handled under one lock, so Main cannot wake and
// report stopped before stop pending has gone out.
void Handler(DWORD control) {
  std::lock_guard<std::mutex> lock(g_service->mu);
  g_service->controls.push_back(control);
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, 1);
    g_service->stop = true;
    g_service->cv.notify_all();
  } else {
    // Sends the last status again unchanged, so an interrogate of a running service adds a second
    // running entry to the supervisor's history.
    SetServiceStatus(g_service->handle, &g_service->status);
  }
}

// argv[0] is the name the supervisor sends in its start request, not the name in the dispatcher's
// table: the first test sees "Test Service" although the table says "Test".
void Main(DWORD argc, LPSTR* argv) {
  for (DWORD i = 0; i < argc; ++i) g_service->args.push_back(argv[i]);
  g_service->handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (g_service->handle == 0) return;
  Report(SERVICE_START_PENDING, 1);
  std::unique_lock<std::mutex> lock(g_service->mu);
  // Waiting releases mu, so Handler can still answer an interrogate while the gate is closed.
  g_service->cv.wait(lock, [] { return g_service->gate_open; });
  Report(SERVICE_RUNNING, 0);
  g_service->cv.wait(lock, [] { return g_service->stop; });
  Report(SERVICE_STOPPED, 0);
}

class ServiceDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { g_service = &service_; }
  // Opens both of Main's waits before joining, even when a failed assertion left the test early;
  // otherwise the join could block forever. g_service is cleared last because Main and Handler use
  // it until the thread ends.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(service_.mu);
      service_.gate_open = true;
      service_.stop = true;
      service_.cv.notify_all();
    }
    if (dispatcher_.joinable()) dispatcher_.join();
    g_service = nullptr;
  }

  // Starts the dispatcher on a thread and supervises it.
  void StartService(ServiceSupervisor* supervisor, std::vector<std::string> args = {}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // The dispatcher's end has to be in place before the thread starts and looks for it.
    SetServiceChannelForTesting(pair[1]);
    dispatcher_ = std::thread([this] {
      char name[] = "Test";
      SERVICE_TABLE_ENTRYA table[] = {{name, Main}, {nullptr, nullptr}};
      dispatched_ = StartServiceCtrlDispatcherA(table);
    });
    // Attach returns 0 only when the dispatcher has announced the service, so the thread must
    // already be running; called first, it would use up its whole start wait. It also takes
    // ownership of pair[0].
    ASSERT_EQ(supervisor->Attach(pair[0], args), 0u);
  }

  TestService service_;
  std::thread dispatcher_;
  std::atomic<BOOL> dispatched_{FALSE};
};

TEST_F(ServiceDispatcherTest, StartRunInterrogateStop) {
  ServiceSupervisor supervisor("Test Service");
  StartService(&supervisor, {"one", "two"});
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  // Main fills args before it reports running, so the list is complete once the wait above
  // succeeds.
  EXPECT_EQ(service_.args, (std::vector<std::string>{"Test Service", "one", "two"}));

  SERVICE_STATUS status{};
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_INTERROGATE, &status), 0u);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // Refused by the supervisor itself, since the running status accepts only stop. The handler
  // never sees it, which is why pause is absent from the controls checked below.
  EXPECT_EQ(supervisor.Control(SERVICE_CONTROL_PAUSE, &status), ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_STOPPED, kWaitMs));
  dispatcher_.join();
  EXPECT_TRUE(dispatched_);

  std::vector<DWORD> states;
  for (const SERVICE_STATUS& s : supervisor.History()) states.push_back(s.dwCurrentState);
  // In order: the supervisor's initial status, Main's start pending, Main's running, the
  // interrogate's repeat, Handler's stop pending and Main's stopped.
  EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_START_PENDING,
                                        SERVICE_RUNNING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                        SERVICE_STOPPED}));
  EXPECT_EQ(service_.controls,
            (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
  EXPECT_EQ(supervisor.Control(SERVICE_CONTROL_INTERROGATE, &status), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceDispatcherTest, OnlyInterrogateWhileStartIsPending) {
  // Needs no lock, as the dispatcher thread does not exist yet.
  service_.gate_open = false;
  ServiceSupervisor supervisor("Test");
  StartService(&supervisor);
  // The service's own start-pending report has come once its check point is 1.
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return supervisor.Status().dwCheckPoint == 1; }));
  SERVICE_STATUS status{};
  EXPECT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(supervisor.Control(SERVICE_CONTROL_INTERROGATE, &status), 0u);
  {
    std::lock_guard<std::mutex> lock(service_.mu);
    service_.gate_open = true;
    service_.cv.notify_all();
  }
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  EXPECT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_STOPPED, kWaitMs));
}

TEST_F(ServiceDispatcherTest, TerminateSignalArrivesAsStopControl) {
  ServiceSupervisor supervisor("Test");
  StartService(&supervisor);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  // The default action of SIGTERM would end the whole test process, so this relies on the
  // dispatcher handling the signal by the time the service runs.
  raise(SIGTERM);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_STOPPED, kWaitMs));
  dispatcher_.join();
  EXPECT_EQ(service_.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
}

TEST_F(ServiceDispatcherTest, LosingTheSupervisorStopsTheService) {
  {
    // Destroying the supervisor shuts its socket down while the service runs. There is no child
    // process to kill, so the lost channel alone must make the dispatcher deliver a stop.
    ServiceSupervisor supervisor("Test");
    StartService(&supervisor);
    ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  }
  dispatcher_.join();
  EXPECT_TRUE(dispatched_);
  EXPECT_EQ(service_.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
}

TEST_F(ServiceDispatcherTest, WithoutSupervisor) {
  char name[] = "Test";
  SERVICE_TABLE_ENTRYA table[] = {{name, Main}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  SERVICE_TABLE_ENTRYA empty[] = {{nullptr, nullptr}};
  // The table is checked before the channel: there is still no supervisor, yet the error is about
  // the parameter.
  EXPECT_FALSE(StartServiceCtrlDispatcherA(empty));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("Test", Handler), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(0x53430001u, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceDispatcherTest, FailedStatusReportReachesNobody) {
  // Set before the service starts, because Main's first report follows right after its
  // registration. Report ignores the result of SetServiceStatus, so Main carries on to running.
  FailServiceCalls(ServiceCall::kSetStatus, 0, 1, ERROR_INVALID_DATA);
  ServiceSupervisor supervisor("Test");
  StartService(&supervisor);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  std::vector<DWORD> states;
  for (const SERVICE_STATUS& s : supervisor.History()) states.push_back(s.dwCurrentState);
  // The supervisor's own start pending, then running: the service's start pending was refused.
  EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
  SERVICE_STATUS status{};
  EXPECT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_STOPPED, kWaitMs));
}

}  // namespace
}  // namespace kel
