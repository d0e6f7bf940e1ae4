// The supervisor with real service processes (kel_test_service) and the kelsvc program.
#include "platform/win32/service/service_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/service/service_database.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

// The longest a test waits for what must happen; a wait ends as soon as it has.
constexpr DWORD kWaitMs = 60000;

class ServiceSupervisorTest : public ::testing::Test {
 protected:
  void Register(const std::string& arguments, DWORD start = kServiceStartDemand) {
    ServiceConfig config;
    config.name = "Test Service";
    // The quotes keep a program path with spaces in one piece; the arguments follow outside them.
    config.image_path = std::string("\"") + KEL_TEST_SERVICE + "\" " + arguments;
    config.start = start;
    ASSERT_EQ(WriteServiceConfig(config), 0u);
  }
  std::vector<DWORD> States(const ServiceSupervisor& s) {
    std::vector<DWORD> states;
    for (const SERVICE_STATUS& st : s.History()) states.push_back(st.dwCurrentState);
    return states;
  }
  // Outlives the supervisors, which are local to each test body and so are destroyed first.
  testing::TempMachine machine_;
};

TEST_F(ServiceSupervisorTest, StartsControlsAndSeesTheEnd) {
  const std::string args_file = machine_.root() + "/args";
  Register("--exit 0 --args-file " + args_file);
  ServiceSupervisor supervisor("Test Service");
  ASSERT_EQ(supervisor.Start({"extra"}), 0u);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  EXPECT_GT(supervisor.pid(), 0);
  SERVICE_STATUS status{};
  // Goes through only because the service's last status accepts shutdown. The service stays
  // running afterwards, so the stop below can still be delivered.
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_SHUTDOWN, &status), 0u);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
  // Waits for the end rather than for the stopped status, because wait_status is valid only then
  // and the process has finished writing its arguments file.
  ASSERT_TRUE(supervisor.WaitForEnd(kWaitMs));
  EXPECT_EQ(supervisor.Status().dwCurrentState, SERVICE_STOPPED);
  // Zero shows that the service's own stopped report was kept; a missing one would give
  // kServiceProcessAborted.
  EXPECT_EQ(supervisor.Status().dwWin32ExitCode, 0u);
  EXPECT_TRUE(WIFEXITED(supervisor.wait_status()));
  EXPECT_EQ(WEXITSTATUS(supervisor.wait_status()), 0);
  std::ifstream in(args_file);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "Test Service");
  EXPECT_EQ(second, "extra");
  // The claim is not given back when the service ends, so one supervisor object starts at most one
  // process.
  EXPECT_EQ(supervisor.Start(), ERROR_SERVICE_ALREADY_RUNNING);
}

TEST_F(ServiceSupervisorTest, StartsFromTwoThreadsStartOneProcess) {
  Register("--exit 0");
  for (int round = 0; round < 5; ++round) {
    ServiceSupervisor supervisor("Test Service");
    // Starts at 1, which matches neither expected result, so a value that was never stored fails
    // the test.
    DWORD results[2] = {1, 1};
    std::thread first([&] { results[0] = supervisor.Start(); });
    std::thread second([&] { results[1] = supervisor.Start(); });
    first.join();
    second.join();
    // Either thread may win. Sorting puts the 0 first, so {ERROR_SERVICE_ALREADY_RUNNING, 0} and
    // its reverse pass alike.
    std::sort(results, results + 2);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
    SERVICE_STATUS status{};
    ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
    ASSERT_TRUE(supervisor.WaitForEnd(kWaitMs));
  }
}

TEST_F(ServiceSupervisorTest, ProcessThatEndsWithoutStoppingIsReportedAborted) {
  Register("--abort");
  ServiceSupervisor supervisor("Test Service");
  // Start succeeds although the process aborts, because the dispatcher announced the service
  // before the end came.
  ASSERT_EQ(supervisor.Start(), 0u);
  ASSERT_TRUE(supervisor.WaitForEnd(kWaitMs));
  EXPECT_EQ(supervisor.Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(supervisor.Status().dwWin32ExitCode, kServiceProcessAborted);
}

TEST_F(ServiceSupervisorTest, ProgramWithoutDispatcher) {
  Register("--no-dispatcher");
  ServiceSupervisor supervisor("Test Service");
  // The program itself can be run, so Spawn succeeds; its exit then closes the channel before any
  // started message, and Begin sees ended_ without started_.
  EXPECT_EQ(supervisor.Start(), kServiceProcessAborted);
  EXPECT_TRUE(supervisor.WaitForEnd(kWaitMs));
}

TEST_F(ServiceSupervisorTest, TerminateSignalStopsTheService) {
  Register("--exit 7");
  ServiceSupervisor supervisor("Test Service");
  ASSERT_EQ(supervisor.Start(), 0u);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  // Goes straight to the process and bypasses Control with its checks. Exit code 7 below proves
  // that the service stopped in its own way instead of being cut off, which would give
  // kServiceProcessAborted.
  supervisor.Signal(SIGTERM);
  ASSERT_TRUE(supervisor.WaitForEnd(kWaitMs));
  EXPECT_EQ(States(supervisor).back(), SERVICE_STOPPED);
  EXPECT_EQ(supervisor.Status().dwWin32ExitCode, 7u);
}

// Each of these fails before Begin, so no monitor thread starts and the claim is given back. The
// disabled service is refused from its configuration, before its image path is even resolved.
TEST_F(ServiceSupervisorTest, StartRefusals) {
  ServiceSupervisor missing("No Such Service");
  EXPECT_EQ(missing.Start(), ERROR_SERVICE_DOES_NOT_EXIST);
  Register("", kServiceStartDisabled);
  ServiceSupervisor disabled("Test Service");
  EXPECT_EQ(disabled.Start(), ERROR_SERVICE_DISABLED);
  ServiceConfig config;
  config.name = "Broken";
  config.image_path = "/nonexistent/program";
  ASSERT_EQ(WriteServiceConfig(config), 0u);
  ServiceSupervisor broken("Broken");
  EXPECT_EQ(broken.Start(), ERROR_FILE_NOT_FOUND);
}

// kelsvc run prints each status and passes a stop given on its standard input.
TEST_F(ServiceSupervisorTest, KelsvcRunReportsEveryStatus) {
  Register("--exit 0");
  int to_child[2], from_child[2];
  // Copies made by dup2 do not inherit close-on-exec, so after exec the child keeps only
  // descriptors 0 and 1 of these pipes. Otherwise it would hold the write end of its own input and
  // never see that input close.
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execl(KEL_SVC, KEL_SVC, "run", "Test Service", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  // If the parent kept this end, fgets would wait forever after kelsvc had exited.
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  std::string text;
  char line[512];
  bool stop_sent = false;
  // Reads until kelsvc closes its output, collecting everything for the checks below. stop_sent
  // limits the test to one stop even if running is printed more than once.
  while (fgets(line, sizeof line, out)) {
    text += line;
    // A stop while the start is pending would be refused: send it once the service runs.
    if (!stop_sent && strstr(line, "status state=RUNNING") != nullptr) {
      ASSERT_EQ(write(to_child[1], "stop\n", 5), 5);
      stop_sent = true;
    }
  }
  fclose(out);
  // Left open until the output has ended, so kelsvc does not meet end of input while the service
  // is still running.
  close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // The supervisor's initial status has check point 0, so a 1 here must come from the service's
  // own report.
  EXPECT_NE(text.find("status state=START_PENDING checkpoint=1"), std::string::npos) << text;
  EXPECT_NE(text.find("control stop result=0"), std::string::npos) << text;
  EXPECT_NE(text.find("status state=STOP_PENDING"), std::string::npos) << text;
  EXPECT_NE(text.find("ended state=STOPPED win32_exit=0"), std::string::npos) << text;
}

}  // namespace
}  // namespace kel
