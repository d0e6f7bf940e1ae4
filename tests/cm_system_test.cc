// The connection manager as it runs: kelcmsrv in its own process on a machine of its own,
// spoken to over real TCP on the machine's loopback address, in the console and as a service
// under the machine's supervisor.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/errors/error_text.h"
#include "cmgr/kelcmnt/testdata/cm_tcp_client.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/transport/sm_transport.h"
#include "platform/win32/service/service_database.h"
#include "platform/win32/service/service_supervisor.h"
#include "testing/throwaway_account.h"
#include "tests/child_process.h"
#include "tools/cm_protocol_client.h"

namespace {

using kel::testing::ChildProcess;

// Drives a connection manager process from outside and checks what clients, the stored service
// records, the log and the exit codes show. The fixture gives each test a machine and a handle on
// its records; records, a service registration or a held port are put in place before the manager
// starts, and tests that connect wait for the listener first. Test and manager meet in the
// machine's stored state and on TCP, so a change the other process makes in its own time is polled
// for with a deadline. Console tests start the program as a child and read its exit code; service
// tests go through the supervisor and read the reported status.
const char kCmServiceName[] = "Kelmarsden Connection Manager";
// The longest the tests wait for something that must happen (a busy machine may take long); a
// wait ends as soon as it has.
constexpr DWORD kWaitMs = 60000;

// Whether `done` holds within kWaitMs.
template <class Done>
bool WaitUntil(Done done) {
  // The steady clock does not jump when the system time is set, so such a change can neither cut
  // the wait short nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // The condition is tried before the deadline is looked at, so one that already holds returns
  // without a sleep. It runs again about every 10 ms, up to some 6000 times in 60 s, so it must be
  // cheap and repeatable.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(10000);
  }
  return true;
}

using Client = CmTcpClient;
using PortHolder = CmPortHolder;

// With both transports off the manager cannot be created, which is a different failure from a port
// that is already taken.
kel::testing::MachineOptions NoProtocols() {
  kel::testing::MachineOptions options;
  options.tcp = false;
  options.spx = false;
  return options;
}

class CmSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t code = 0;
    // New hands over a raw pointer that registry_ owns from here. The machine already exists,
    // because members are constructed before SetUp runs.
    registry_.reset(ServicesRegistry::New(&code));
    // A fatal failure in SetUp skips the test body, so the tests use registry_ without checking
    // it.
    ASSERT_NE(registry_, nullptr);
  }

  // Returns as soon as the process is started, before it listens, so callers wait for the listener
  // before they connect. The child takes its machine from the environment of this moment; a test
  // that wants another machine makes it first.
  std::unique_ptr<ChildProcess> StartConsole() {
    return ChildProcess::Start({KEL_CMSRV, "console"});
  }
  void RegisterService() {
    kel::ServiceConfig config;
    config.name = kCmServiceName;
    // The quotes keep a path with spaces together as one program name.
    config.image_path = std::string("\"") + KEL_CMSRV + "\"";
    config.start = kel::kServiceStartAuto;
    ASSERT_EQ(kel::WriteServiceConfig(config), 0u);
  }
  // Waits until the stored use count of `name` is `count`.
  bool WaitForUseCount(const char* name, int64_t count) {
    // The manager lowers a count in its own process some time after a client has gone, so a single
    // read could come too early.
    return WaitUntil([&] { return StoredUseCount(registry_.get(), name) == count; });
  }

  // Declared before registry_, so it is destroyed after it and the registry handle closes while
  // its machine still exists.
  CmTestMachine machine_;
  std::unique_ptr<ServicesRegistry> registry_;
};

// A single connection passes through queries, a refused connect and an unknown procedure before it
// is handed to a service. The hand-over comes last because the manager no longer answers on the
// connection afterwards.
TEST_F(CmSystemTest, ConsoleServesTheProtocolOverTcp) {
  ASSERT_EQ(AddServiceRecord(registry_.get(), EchoServiceSpec()), 0u);
  TestRecordSpec other;
  other.name = "Other Thing";
  other.type = "XYZ";
  other.version = "2.5";
  ASSERT_EQ(AddServiceRecord(registry_.get(), other), 0u);
  auto server = StartConsole();
  ASSERT_NE(server, nullptr);
  // Passing the child lets the wait end early when the manager dies at start, and its output then
  // explains the failure.
  ASSERT_TRUE(kel::testing::WaitForListener(machine_.address(), server.get(), kWaitMs))
      << server->Output();

  // Reached by the machine's computer name, through the network's hosts table.
  SMTransport* raw = nullptr;
  ASSERT_EQ(ConnectToConnectionManager(machine_.machine().name().c_str(), &raw), 0u);
  std::unique_ptr<SMTransport> transport(raw);
  uint32_t error = 0;
  auto client = CmProtocolClient::New(transport.get(), &error);

  _SMVersion version;
  ASSERT_EQ(client->Version(&version), 0u);
  EXPECT_EQ(version.serviceMajor, 1);
  EXPECT_EQ(version.serviceMinor, 0);
  EXPECT_EQ(version.osMajor, 4);
  EXPECT_EQ(version.osMinor, 0);
  EXPECT_STREQ(version.osName, "Windows NT");

  std::vector<std::string> names;
  ASSERT_EQ(client->ListServices("*", "*", "*", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"Echo File System", "Other Thing"}));
  // The type SMA leaves out the XYZ record; the pattern 1.* takes version 1.0 and would not take
  // 2.5.
  ASSERT_EQ(client->ListServices("", "SMA", "1.*", &names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"Echo File System"});
  // A pattern without a match is a success with an empty list, and the name left in `names` by the
  // call before must be gone.
  ASSERT_EQ(client->ListServices("none*", "", "", &names), 0u);
  EXPECT_TRUE(names.empty());

  // A refused connect must leave the session with the manager, which the Version call after it
  // shows.
  EXPECT_EQ(client->ConnectService("No Such Service", "", ""), kCmErrRegistryNoMoreRecords);
  ASSERT_EQ(client->Version(&version), 0u);

  RpcMessage* message = client->message();
  // A procedure number the manager does not serve gets a reply numbered 0xFFFF without payload,
  // and the session goes on.
  message->BeginMessage(7);
  message->WriteString("anything");
  ASSERT_EQ(message->EndMessage(), 0u);
  uint16_t procedure = RpcMessage::kAnyProcedure;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  EXPECT_EQ(procedure, 0xFFFF);
  uint8_t byte;
  EXPECT_NE(message->ReadUInt8(&byte), 0u);  // empty payload
  // Ends the reply before the next request uses the same message object, though there was nothing
  // in it to read.
  message->FinishRead();
  ASSERT_EQ(client->Version(&version), 0u);

  // The service's responder owns the connection from now on.
  ASSERT_EQ(client->ConnectService("Echo File System", "SMA", "1.0"), 0u);
  // Read without waiting: the count must already be raised when ConnectService returns.
  EXPECT_EQ(StoredUseCount(registry_.get(), "Echo File System"), 1);
  message->BeginMessage(1);
  message->WriteString("to the responder");
  ASSERT_EQ(message->EndMessage(), 0u);
  procedure = 1;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  char text[32];
  // The length goes in as the room for characters: 31 of the 32 bytes, which leaves one for the
  // terminating null. The echoed text takes 16.
  uint32_t length = 31;
  ASSERT_EQ(message->ReadString(text, &length), 0u);
  EXPECT_STREQ(text, "to the responder");
  message->FinishRead();

  // The client was built on transport.get(), so it goes first. Dropping the transport closes the
  // connection, and that lets the use count fall back to 0.
  client.reset();
  transport.reset();
  EXPECT_TRUE(WaitForUseCount("Echo File System", 0));

  // Wait would report 128 + 15 = 143 if the signal itself had killed the process, so exit code 0
  // shows that the manager caught it and shut down.
  server->Signal(SIGTERM);
  int exit_code = -1;
  ASSERT_TRUE(server->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 0) << server->Output();
  EXPECT_NE(server->Output().find("has stopped"), std::string::npos) << server->Output();
}

// Use counts are kept in the stored records and outlive the process that raised them, so the next
// manager has to set them back when it starts.
TEST_F(CmSystemTest, AManagerKilledWithLiveSessionsLeavesNoUseCountsAfterItsRestart) {
  ASSERT_EQ(AddServiceRecord(registry_.get(), EchoServiceSpec()), 0u);
  TestRecordSpec idle;
  idle.name = "Idle Thing";
  ASSERT_EQ(AddServiceRecord(registry_.get(), idle), 0u);
  auto server = StartConsole();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(kel::testing::WaitForListener(machine_.address(), server.get(), kWaitMs))
      << server->Output();
  std::vector<std::unique_ptr<Client>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<Client>(machine_.address()));
    ASSERT_EQ(sessions.back()->protocol->ConnectService("Echo File System", "", ""), 0u) << i;
  }
  ASSERT_TRUE(WaitForUseCount("Echo File System", 3));
  // SIGKILL cannot be caught, so no shutdown code gets a chance to lower the counts.
  server->Signal(SIGKILL);
  int code = 0;
  // The first process must be gone before the second starts, or it could still hold the port.
  ASSERT_TRUE(server->Wait(kWaitMs, &code));
  sessions.clear();
  EXPECT_EQ(StoredUseCount(registry_.get(), "Echo File System"), 3);  // nobody lowered them

  auto again = StartConsole();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(kel::testing::WaitForListener(machine_.address(), again.get(), kWaitMs))
      << again->Output();
  // Also read without waiting: the counts must be back at 0 by the time the new manager accepts
  // connections.
  EXPECT_EQ(StoredUseCount(registry_.get(), "Echo File System"), 0);
  EXPECT_EQ(StoredUseCount(registry_.get(), "Idle Thing"), 0);
  // And counting starts again from there.
  Client session(machine_.address());
  ASSERT_EQ(session.protocol->ConnectService("Echo File System", "", ""), 0u);
  EXPECT_TRUE(WaitForUseCount("Echo File System", 1));
  again->Signal(SIGTERM);
  again->Wait(kWaitMs, &code);
}

TEST_F(CmSystemTest, HundredClientsAreServedAndTheHundredAndFirstIsClosed) {
  auto server = StartConsole();
  ASSERT_TRUE(kel::testing::WaitForListener(machine_.address(), server.get(), kWaitMs));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Client>(machine_.address()));
    // The answered call proves that the manager has taken this connection in before the next one
    // comes, so the extra client really is number 101.
    ASSERT_EQ(clients.back()->Version(), 0u) << i;
  }
  Client extra(machine_.address());
  // The TCP connect itself succeeds; the refusal shows in the first call.
  ASSERT_NE(extra.transport, nullptr);
  EXPECT_NE(extra.Version(), 0u);
  for (auto& c : clients) EXPECT_EQ(c->Version(), 0u);
  // A client that comes once the manager has seen one leave is served; until then each is
  // closed at once.
  clients.back().reset();
  // Each try needs a new Client, because a refused connection is closed for good. The temporary
  // goes at the end of the expression, so a successful try gives its place back.
  EXPECT_TRUE(WaitUntil([&] { return Client(machine_.address()).Version() == 0; }));
  server->Signal(SIGTERM);
  int exit_code = -1;
  ASSERT_TRUE(server->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 0);
}

TEST_F(CmSystemTest, ConsoleStartWithoutListenerEndsWithNonZero) {
  // The port has to be taken before the manager starts; otherwise it would listen and run until
  // the wait gave up.
  PortHolder holder(machine_.address());
  ASSERT_TRUE(holder.held());
  auto server = StartConsole();
  int exit_code = -1;
  ASSERT_TRUE(server->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 1);
  // The console prints the code in capital hex digits and the log in small ones, hence the two
  // spellings.
  EXPECT_NE(server->Output().find("0xFFFE0603"), std::string::npos) << server->Output();
  const std::string log = machine_.ReadLog();
  EXPECT_NE(log.find("ERROR: 0xfffe0603"), std::string::npos) << log;
  EXPECT_NE(log.find(FindErrorText(kCmErrNoListener)), std::string::npos) << log;
}

TEST_F(CmSystemTest, LibraryLoadIsRefusedWhenTheManagerCannotBeMade) {
  // Made after the fixture's machine, so this is the one the child finds in its environment and
  // writes its log on.
  CmTestMachine bare(NoProtocols());
  auto server = StartConsole();
  int exit_code = -1;
  ASSERT_TRUE(server->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(server->Output().find("could not be created: 0xFFFE0602"), std::string::npos)
      << server->Output();
  EXPECT_NE(bare.ReadLog().find("ERROR: 0xfffe0602"), std::string::npos) << bare.ReadLog();
}

TEST_F(CmSystemTest, RunsAsAServiceUnderTheSupervisor) {
  RegisterService();
  kel::ServiceSupervisor supervisor(kCmServiceName);
  ASSERT_EQ(supervisor.Start(), 0u);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  // Reporting SERVICE_RUNNING and accepting connections are checked separately. The supervisor
  // owns the process, so there is no ChildProcess to pass.
  ASSERT_TRUE(kel::testing::WaitForListener(machine_.address(), nullptr, kWaitMs));
  Client client(machine_.address());
  EXPECT_EQ(client.Version(), 0u);

  SERVICE_STATUS status{};
  // The shutdown control is answered with success but leaves the service running; the stop control
  // is what ends it.
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_SHUTDOWN, &status), 0u);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_EQ(supervisor.Control(SERVICE_CONTROL_STOP, &status), 0u);
  ASSERT_TRUE(supervisor.WaitForEnd(kWaitMs));

  std::vector<DWORD> states;
  // Repeated reports of one state are folded together: START_PENDING, START_PENDING, RUNNING
  // becomes START_PENDING, RUNNING. The test thus fixes the order of the states and not how often
  // each is reported.
  for (const SERVICE_STATUS& s : supervisor.History())
    if (states.empty() || states.back() != s.dwCurrentState) states.push_back(s.dwCurrentState);
  EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                        SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  const SERVICE_STATUS last = supervisor.Status();
  EXPECT_EQ(last.dwWin32ExitCode, 0u);
  EXPECT_EQ(last.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(WIFEXITED(supervisor.wait_status()) && WEXITSTATUS(supervisor.wait_status()) == 0);
  EXPECT_EQ(ConnectCmTcp(machine_.address()), -1);
}

TEST_F(CmSystemTest, TerminateSignalStopsTheService) {
  RegisterService();
  kel::ServiceSupervisor supervisor(kCmServiceName);
  ASSERT_EQ(supervisor.Start(), 0u);
  ASSERT_TRUE(supervisor.WaitForState(SERVICE_RUNNING, kWaitMs));
  ASSERT_TRUE(kel::testing::WaitForListener(machine_.address(), nullptr, kWaitMs));
  // The signal goes to the process directly and not through a service control, yet must end in the
  // same clean stopped state.
  supervisor.Signal(SIGTERM);
  ASSERT_TRUE(supervisor.WaitForEnd(kWaitMs));
  EXPECT_EQ(supervisor.Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(supervisor.Status().dwWin32ExitCode, 0u);
}

TEST_F(CmSystemTest, FailedServiceStartStopsWithTheCodeAndLogsIt) {
  RegisterService();
  PortHolder holder(machine_.address());
  ASSERT_TRUE(holder.held());
  kel::ServiceSupervisor supervisor(kCmServiceName);
  // Start succeeds although the service is going to fail; the failure arrives later, through the
  // reported status.
  ASSERT_EQ(supervisor.Start(), 0u);
  ASSERT_TRUE(supervisor.WaitForEnd(kWaitMs));
  const SERVICE_STATUS last = supervisor.Status();
  EXPECT_EQ(last.dwCurrentState, SERVICE_STOPPED);
  // This Win32 code says that the real reason stands in dwServiceSpecificExitCode.
  EXPECT_EQ(last.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(last.dwServiceSpecificExitCode, kCmErrNoListener);
  // The service program itself ends normally.
  EXPECT_TRUE(WIFEXITED(supervisor.wait_status()) && WEXITSTATUS(supervisor.wait_status()) == 0);
  const std::string log = machine_.ReadLog();
  EXPECT_NE(log.find("ERROR: 0xfffe0603"), std::string::npos) << log;
  EXPECT_NE(log.find(FindErrorText(kCmErrNoListener)), std::string::npos) << log;
}

TEST_F(CmSystemTest, CommandLineClientAsksVersionAndServices) {
  // The record comes from the records tool; the connection manager lists what it stored.
  auto add = ChildProcess::Start({KEL_SERVICES, "add", "Echo File System", "SMA", "1.0",
                                  "KELTESTTSA.DLL", "KELTESTECHO.DLL"});
  int exit_code = -1;
  ASSERT_TRUE(add->Wait(kWaitMs, &exit_code));
  ASSERT_EQ(exit_code, 0) << add->Output();
  // No manager runs yet, so the tool reads the stored records by itself.
  auto list = ChildProcess::Start({KEL_SERVICES, "list"});
  ASSERT_TRUE(list->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(list->Output(),
            "Echo File System\tSMA\t1.0\tuse count 0\tKELTESTTSA.DLL\tKELTESTECHO.DLL\n");
  auto server = StartConsole();
  ASSERT_TRUE(kel::testing::WaitForListener(machine_.address(), server.get(), kWaitMs));
  auto version = ChildProcess::Start({KEL_CLI, "version"});
  ASSERT_TRUE(version->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(version->Output(), "connection manager 1.0 on Windows NT 4.0\n");
  // The small "echo*" finds "Echo File System", so the pattern match ignores case.
  auto services = ChildProcess::Start({KEL_CLI, "--host", machine_.machine().name(), "services",
                                       "echo*"});
  ASSERT_TRUE(services->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(services->Output(), "Echo File System\n");
  // A loopback address where no manager of this test listens, so the client must fail with 1 and
  // not hang.
  auto nowhere = ChildProcess::Start({KEL_CLI, "--host", "127.255.255.254", "version"});
  ASSERT_TRUE(nowhere->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 1);
}

TEST_F(CmSystemTest, TheRecordsToolRunByAnotherAccountSaysTheAccountIsWhy) {
  // Changing to another account takes root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another account";
  kel::testing::ThrowawayAccount account("kelsvc");
  if (!account.ok()) GTEST_SKIP() << "could not make a throwaway account";
  const std::string root = machine_.machine().root();
  // Opens the machine's directory and its parent to other accounts, so that the tool gets as far
  // as the records and its complaint is about their owner.
  ASSERT_EQ(chmod(root.substr(0, root.rfind('/')).c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Forked by hand because the child has to change its account between fork and exec.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    // 100 and 101 tell a failed account change or exec from the tool's own exit code 1. _exit
    // keeps the child from running the test program's exit handlers.
    if (!account.BecomeInChild()) _exit(100);
    execl(KEL_SERVICES, KEL_SERVICES, "list", static_cast<char*>(nullptr));
    _exit(101);
  }
  // While the parent holds the write end open, the read loop below would never see the end of the
  // pipe.
  close(out[1]);
  std::string text;
  char buffer[512];
  // Read to the end before waitpid: a child blocked on a full pipe could not exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("0xFFFE0409"), std::string::npos) << text;
  EXPECT_NE(text.find("belong to its owner, account root; this program runs as account " +
                      account.name()),
            std::string::npos)
      << text;
}

TEST_F(CmSystemTest, ProgramMayEndWhileTheManagerRuns) {
  auto program = ChildProcess::Start({KEL_EXIT_RUNNING, machine_.address()});
  int exit_code = -1;
  // A hang at exit fails this wait, and a crash shows as 128 + its signal in the exit code.
  ASSERT_TRUE(program->Wait(kWaitMs, &exit_code));
  EXPECT_EQ(exit_code, 0) << program->Output();
  EXPECT_EQ(program->Output(), "served\n");
}

}  // namespace
