// Machines of one network finding each other over SPX II: by SAP, and through an IPX proxy.
// Each machine but the test's own runs in a process of its own (cm_net_machine).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/cm_sap.h"
#include "cmgr/net/ipx_proxy.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/net/spx_protocol.h"
#include "cmgr/net/testdata/cm_responder.h"
#include "cmgr/net/testdata/net_test_util.h"
#include "cmgr/transport/sm_transport.h"
#include "platform/win32/winsock/winsock.h"
#include "platform/win32/winsock/wsipx.h"
#include "testing/temp_machine.h"

extern char** environ;

namespace {

// A child process running one machine; its standard input keeps it alive.
class MachineProcess {
 public:
  // Checks use EXPECT because the ASSERT macros return from the function, which a constructor does
  // not allow.
  MachineProcess(const kel::testing::TempMachine& machine, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> vars = env;
    // These two are set after `env` is copied, so they win over entries of the same name passed by
    // the caller.
    vars["KEL_MACHINE"] = machine.root();
    vars["KEL_NETWORK"] = machine.network_dir();
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      // Inherited variables that `vars` also sets are left out, so the child sees one entry per
      // name and not an old value ahead of the new one.
      if (vars.count(key) == 0) environment.push_back(entry);
    }
    for (const auto& [key, value] : vars) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once `environment` is complete; a later push_back could move the
    // strings and leave `envp` dangling. `argv` below is built in the same order for the same
    // reason.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {KEL_NET_MACHINE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other children. If a second machine inherited
    // the write end of this one's input, closing `stdin_` would not bring end of file and Finish
    // would wait in vain. The dup2 copies made for the child do not carry the flag.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, KEL_NET_MACHINE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that a read on `stdout_` reports end of file once the
    // child has gone.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~MachineProcess() { Finish(); }

  // The next line of output, or "" after 30 s without one (the machine is busy: tests run in
  // parallel).
  std::string ReadLine() {
    // Stays empty unless a full line arrives, so a timeout, end of file and a final line without a
    // newline all give "".
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The buffer is searched before polling because one read can bring several lines; what
      // follows the newline stays in `buffered_` for the next call.
      const size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      pollfd p = {stdout_, POLLIN, 0};
      // A quiet 100 ms slice or an interrupted poll just goes round again, and the deadline in the
      // loop condition ends the wait.
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
    return line;
  }

  // Ends the machine: closes its input, expects "DONE" and its exit.
  void Finish() {
    // Makes a second call harmless: a test may call Finish itself, and the destructor calls it
    // again.
    if (pid_ <= 0) return;
    close(stdin_);
    // The READY line must have been read by now, otherwise it would be taken for the answer here.
    // Input is closed first, since that is what makes the machine stop and print DONE.
    EXPECT_EQ(ReadLine(), "DONE");
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(stdout_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

// What a machine reports once it is up: its listening socket, and whether it advertises itself by
// SAP and runs the proxy daemon (1 or 0). The -1 defaults match neither answer.
struct Ready {
  bool ok = false;
  uint16_t socket = 0;
  int advertised = -1;
  int daemon = -1;
};

// Reads the socket as hexadecimal and the two flags as decimal: "READY 4001 1 0" gives socket
// 0x4001, advertised 1 and daemon 0. A missing or malformed field sets the stream's fail bit, so
// `ok` stays false.
Ready ParseReady(const std::string& line) {
  Ready r;
  std::istringstream in(line);
  std::string word;
  unsigned socket_number = 0;
  in >> word >> std::hex >> socket_number >> std::dec >> r.advertised >> r.daemon;
  r.ok = word == "READY" && !in.fail();
  r.socket = static_cast<uint16_t>(socket_number);
  return r;
}

kel::testing::MachineOptions Options(const char* name) {
  kel::testing::MachineOptions options;
  options.name = name;
  options.spx = true;
  return options;
}

// Sets up three machines on one temporary network: PROXYSRV and HOSTC, whose processes each test
// starts, and HOSTA, which is the test process itself. `network_` is declared first so that its
// directory outlives the machines placed in it.
class IpxNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_server_ = std::make_unique<kel::testing::TempMachine>(Options("PROXYSRV"),
                                                                network_.path());
    registered_ = std::make_unique<kel::testing::TempMachine>(Options("HOSTC"), network_.path());
    // The test's own process is the third machine, the one that asks.
    asking_ = std::make_unique<kel::testing::TempMachine>(Options("HOSTA"), network_.path());
    uint32_t code = 0;
    proxy_.reset(IpxProxy::New(&code));
    spx_.reset(SpxProtocol::New(proxy_.get(), &code));
  }
  void TearDown() override {
    // The protocol object was given a raw pointer to the proxy, so it goes first.
    spx_.reset();
    proxy_.reset();
  }

  // Returns null after recording a failure, so callers assert on the result before using it. The
  // caller owns the transport.
  std::unique_ptr<SMTransport> ConnectTo(const char* host) {
    SMTransport* transport = nullptr;
    const uint32_t code = spx_->Connect(host, &transport);
    EXPECT_EQ(code, 0u) << std::hex << code << " connecting to " << host;
    return std::unique_ptr<SMTransport>(transport);
  }

  kel::testing::TempDir network_;
  std::unique_ptr<kel::testing::TempMachine> proxy_server_, registered_, asking_;
  std::unique_ptr<IpxProxy> proxy_;
  std::unique_ptr<SpxProtocol> spx_;
};

TEST_F(IpxNetworkTest, MachinesFindEachOtherBySapAndThroughTheProxy) {
  MachineProcess server(*proxy_server_, {"serve", "--sap-active", "1"});
  const Ready server_ready = ParseReady(server.ReadLine());
  ASSERT_TRUE(server_ready.ok);
  EXPECT_EQ(server_ready.advertised, 1);
  EXPECT_EQ(server_ready.daemon, 1);

  // The registering machine re-registers every 300,000 ms of its clock: 300 ms here.
  MachineProcess host(*registered_, {"serve", "--sap-active", "0", "--proxy-server", "PROXYSRV"},
                      {{"KEL_TIME_SCALE", "1000"}});
  const Ready host_ready = ParseReady(host.ReadLine());
  ASSERT_TRUE(host_ready.ok);
  EXPECT_EQ(host_ready.advertised, 0);
  EXPECT_EQ(host_ready.daemon, 0);

  // By SAP: the proxy server advertises its listener under its computer name.
  std::unique_ptr<SMTransport> to_server = ConnectTo("PROXYSRV");
  ASSERT_TRUE(to_server);
  _SMVersion version = {};
  ASSERT_EQ(net_testing::QueryVersion(to_server.get(), &version), 0u);
  EXPECT_STREQ(version.osName, "Windows NT");

  // The registered host is not advertised; the proxy knows it (procedure 5).
  uint8_t sap_address[16];
  // Shows that HOSTC cannot be reached by SAP, so the later connection to it can only have come
  // about through the proxy.
  EXPECT_FALSE(cmgr::FindSapAddress("HOSTC", NSPROTO_SPX, sap_address));
  uint8_t address[12] = {};
  // Starting from the "not registered" code means that a wait that runs out without an answer
  // fails the assertion below.
  uint32_t code = kCmErrProxyHostNotRegistered;
  // READY does not say that the registration datagram has reached the daemon, so the query is
  // repeated until the answer changes.
  net_testing::WaitFor([&] {
    code = cmgr::QueryProxyAddress(to_server.get(), "HOSTC", address);
    return code != kCmErrProxyHostNotRegistered;
  });
  ASSERT_EQ(code, 0u) << std::hex << code;
  const ULONG node = inet_addr(registered_->address().c_str());
  EXPECT_EQ(std::memcmp(address + 6, &node, 4), 0);
  // The socket is stored high byte first: 0x4001 gives 0x40 here and 0x01 in the next byte.
  EXPECT_EQ(address[10], host_ready.socket >> 8);
  EXPECT_EQ(address[11], host_ready.socket & 0xFF);
  EXPECT_EQ(cmgr::QueryProxyAddress(to_server.get(), "NOBODY", address),
            kCmErrProxyHostNotRegistered);

  // Procedure 6 lists it.
  std::vector<std::string> hosts;
  ASSERT_EQ(net_testing::QueryHostList(to_server.get(), "*", &hosts), 0u);
  EXPECT_EQ(hosts, std::vector<std::string>{"HOSTC"});
  // The proxy server is not in its own table. `hosts` still holds HOSTC from the call above, so
  // this also checks that old results are cleared.
  ASSERT_EQ(net_testing::QueryHostList(to_server.get(), "PROXY*", &hosts), 0u);
  EXPECT_TRUE(hosts.empty());

  // Lookups through the proxy server reach the registered host over SPX II.
  proxy_->SetServerName("PROXYSRV");
  std::unique_ptr<SMTransport> to_host = ConnectTo("HOSTC");
  ASSERT_TRUE(to_host);
  ASSERT_EQ(net_testing::QueryVersion(to_host.get(), &version), 0u);

  to_host.reset();
  to_server.reset();
  // Finish is called here instead of being left to the destructors, because the last check needs
  // the server to have stopped already.
  host.Finish();
  server.Finish();
  // The proxy server withdrew its advertisement when it stopped.
  EXPECT_FALSE(cmgr::FindSapAddress("PROXYSRV", NSPROTO_SPX, sap_address));
}

TEST_F(IpxNetworkTest, ARestartedProxyServerStillKnowsTheRegisteredHost) {
  // Held by pointer so that the process can be ended and a new one started on the same machine
  // within the test.
  auto server = std::make_unique<MachineProcess>(*proxy_server_,
                                                 std::vector<std::string>{"serve", "--sap-active", "1"});
  ASSERT_TRUE(ParseReady(server->ReadLine()).ok);
  {
    // The inner scope ends the host's process, and with it the registrations, before the proxy
    // server restarts.
    MachineProcess host(*registered_,
                        {"serve", "--sap-active", "0", "--proxy-server", "PROXYSRV"});
    ASSERT_TRUE(ParseReady(host.ReadLine()).ok);
    std::unique_ptr<SMTransport> to_server = ConnectTo("PROXYSRV");
    ASSERT_TRUE(to_server);
    uint8_t address[12];
    uint32_t code = kCmErrProxyHostNotRegistered;
    net_testing::WaitFor([&] {
      code = cmgr::QueryProxyAddress(to_server.get(), "HOSTC", address);
      return code != kCmErrProxyHostNotRegistered;
    });
    ASSERT_EQ(code, 0u) << std::hex << code;
  }
  // The host has stopped registering; the proxy server restarts.
  server->Finish();
  // The new process is created before the assignment destroys the old object, so without the
  // Finish above two processes would run as PROXYSRV at once. Both use the same machine root,
  // which is how the stored table carries over.
  server = std::make_unique<MachineProcess>(*proxy_server_,
                                            std::vector<std::string>{"serve", "--sap-active", "1"});
  ASSERT_TRUE(ParseReady(server->ReadLine()).ok);
  std::unique_ptr<SMTransport> to_server = ConnectTo("PROXYSRV");
  ASSERT_TRUE(to_server);
  uint8_t address[12];
  // Asked once, without a wait: no host is registering any more, so the address can only come from
  // the record kept across the restart.
  EXPECT_EQ(cmgr::QueryProxyAddress(to_server.get(), "HOSTC", address), 0u);
  to_server.reset();
  server->Finish();
}

}  // namespace
