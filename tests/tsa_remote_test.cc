// TSA calls end to end: the table of cases over the fake agent through the local requester of
// this computer, and through the remote requester to kelcmsrv running in a process of its own
// on another machine, over real TCP 1562, to the responder it loads by name: both must give the
// same results, codes, bytes and agent calls. And the service record's use count while a
// responder runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmgr/client/cm_client.h"
#include "cmgr/errors/cm_errors.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "cmgr/transport/sm_transport.h"
#include "platform/core/clock.h"
#include "testing/throwaway_account.h"
#include "tests/child_process.h"
#include "tools/cm_protocol_client.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"
#include "tsaresp/kelsmapi/testdata/tsa_cases.h"
#include "tsaresp/protocol/tsa_connect.h"
#include "tsaresp/protocol/tsa_exchange.h"

namespace {

using kel::testing::ChildProcess;

constexpr char kService[] = "Fake File System";

kel::testing::MachineOptions Named(const char* name) {
  kel::testing::MachineOptions options;
  options.name = name;
  return options;
}

uint32_t AddFakeRecord() {
  uint32_t code = 0;
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  if (registry == nullptr) return code;
  SMNtServiceSummary* summary =
      SMNtServiceSummary::New(new NtServiceRecord(MakeFakeTsaRecord(kService)), &code);
  code = registry->Add(summary, 1);
  delete summary;
  return code;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// kelcmsrv on machine SERVER (with the fake agent's record, logging the agent's calls to a
// file), and this test's process on machine CLIENT of the same network.
class TsaRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AddFakeRecord(), 0u);
    agent_log_ = server_machine_.machine().root() + "/agent.log";
    setenv(kFakeTsaLogEnv, agent_log_.c_str(), 1);
    // The responder slows failed connects; the server's clock runs fast.
    setenv("KEL_TIME_SCALE", "100", 1);
    server_ = ChildProcess::Start({KEL_CMSRV, "console"});
    unsetenv(kFakeTsaLogEnv);
    unsetenv("KEL_TIME_SCALE");
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(kel::testing::WaitForListener(server_machine_.address(), server_.get(), 60000))
        << server_->Output();

    client_machine_ = std::make_unique<kel::testing::TempMachine>(
        Named("CLIENT"), server_machine_.machine().network_dir());
    ASSERT_EQ(AddFakeRecord(), 0u);
    uint32_t code = 0;
    registry_ = ServicesRegistry::New(&code);
    tcp_ = TcpProtocol::New(&code);
    protocols_[0] = tcp_;
    computer_name_ = strdup("CLIENT");
    client_ = std::make_unique<CmClient>(&computer_name_, protocols_, 10, &registry_, &own_);
  }
  void TearDown() override {
    client_.reset();
    delete tcp_;
    delete registry_;
    free(computer_name_);
    if (server_ != nullptr) {
      server_->Signal(SIGTERM);
      int exit_code = -1;
      EXPECT_TRUE(server_->Wait(10000, &exit_code));
      EXPECT_EQ(exit_code, 0) << server_->Output();
    }
    kel::SetTimeScale(1);
  }
  // Whether the use count stored on the server's machine becomes `count`: the wait ends once
  // it has, or after a minute (a busy machine can be slow; a count that is wrong stays wrong).
  bool WaitForServerUseCount(int64_t count) {
    server_machine_.machine().Activate();
    uint32_t code = 0;
    std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
    bool reached = false;
    for (int i = 0; i < kWaitPolls && !reached; ++i) {
      reached = StoredUseCount(registry.get(), kService) == count;
      if (!reached) usleep(kWaitPollUs);
    }
    client_machine_->Activate();
    return reached;
  }
  // Whether the server's agent log comes to hold `line`, within a minute.
  bool WaitForAgentLine(const std::string& line) {
    for (int i = 0; i < kWaitPolls; ++i) {
      if (ReadFile(agent_log_).find(line) != std::string::npos) return true;
      usleep(kWaitPollUs);
    }
    return false;
  }
  static constexpr int kWaitPolls = 6000;
  static constexpr useconds_t kWaitPollUs = 10000;

  CmTestMachine server_machine_{Named("SERVER")};
  std::string agent_log_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<kel::testing::TempMachine> client_machine_;
  ServicesRegistry* registry_ = nullptr;
  TcpProtocol* tcp_ = nullptr;
  NetProtocol* protocols_[10] = {};
  char* computer_name_ = nullptr;
  _SMVersion own_ = {1, 0, 0, 4, 0, 0, "Windows NT"};
  std::unique_ptr<CmClient> client_;
};

TEST_F(TsaRemoteTest, TheCasesGiveTheSameResultsHereAndThroughTheConnectionManager) {
  kel::SetTimeScale(100);
  FakeTsa fake;
  ASSERT_TRUE(fake.ok());
  SMTsaRequestorBase* local = nullptr;
  ASSERT_EQ(client_->Connect("CLIENT.Fake File System", "SMA", "1.0", &SMNewTsaServiceRequestor,
                             &local),
            0u);
  const auto here =
      RunTsaCases(AsTsaServiceRequestor(local), false, [&fake] { return fake.Log(); });
  EXPECT_EQ(client_->Disconnect(local), 0u);

  SMTsaRequestorBase* remote = nullptr;
  ASSERT_EQ(client_->Connect("SERVER.Fake File System", "SMA", "1.0", &SMNewTsaServiceRequestor,
                             &remote),
            0u);
  EXPECT_TRUE(WaitForServerUseCount(1));
  const auto there = RunTsaCases(AsTsaServiceRequestor(remote), true,
                                 [this] { return ReadFile(agent_log_); });
  EXPECT_EQ(client_->Disconnect(remote), 0u);
  EXPECT_TRUE(WaitForServerUseCount(0));

  ASSERT_EQ(here.size(), there.size());
  for (size_t i = 0; i < here.size(); ++i) {
    SCOPED_TRACE(here[i].name);
    EXPECT_EQ(here[i].code, here[i].expected_code) << std::hex << here[i].code;
    EXPECT_EQ(there[i].code, there[i].expected_code) << std::hex << there[i].code;
    if (here[i].differs) continue;
    EXPECT_EQ(here[i].output, there[i].output);
    EXPECT_EQ(here[i].agent, there[i].agent);
  }
}

TEST_F(TsaRemoteTest, TheUseCountFallsWhenTheConnectionBreaksMidRequest) {
  SMTransport* raw = nullptr;
  ASSERT_EQ(ConnectToConnectionManager("SERVER", &raw), 0u);
  std::unique_ptr<SMTransport> transport(raw);
  uint32_t error = 0;
  auto cm = CmProtocolClient::New(transport.get(), &error);
  ASSERT_EQ(cm->ConnectService(kService, "SMA", "1.0"), 0u);
  EXPECT_TRUE(WaitForServerUseCount(1));
  // The engine holds a connection to the agent when the request breaks off.
  {
    auto message = RpcMessage::New(transport.get(), 4096, &error);
    ASSERT_NE(message, nullptr);
    const auto password = FakeTsaAuthentication();
    ASSERT_EQ(SendConnectRequest(message.get(), "FAKE", kFakeTsaUser, password.data()), 0u);
    ASSERT_EQ(ReceiveEmptyReply(message.get(), kSmApiConnectToTargetService), 0u);
  }
  // Half a request: a fragment header announcing 100 bytes, then 10 of them.
  const uint8_t partial[18] = {100, 0, 0, 0, 33, 0, 0, 0, 'F', 'A', 'K', 'E'};
  uint32_t sent = 0;
  ASSERT_EQ(transport->Send(partial, sizeof partial, &sent), 0u);
  cm.reset();
  transport.reset();
  EXPECT_TRUE(WaitForServerUseCount(0));
  // The responder gave the agent connection back.
  EXPECT_TRUE(WaitForAgentLine("ReleaseTargetService c = 00000000\n")) << ReadFile(agent_log_);
  // The connection manager goes on serving.
  SMTsaRequestorBase* remote = nullptr;
  ASSERT_EQ(client_->Connect("SERVER.Fake File System", "SMA", "1.0", &SMNewTsaServiceRequestor,
                             &remote),
            0u);
  char type[41], version[11];
  EXPECT_EQ(AsTsaServiceRequestor(remote)->GetTargetServiceType("FAKE", type, version), 0u);
  EXPECT_STREQ(type, "Fake Target Service");
  EXPECT_EQ(client_->Disconnect(remote), 0u);
  EXPECT_TRUE(WaitForServerUseCount(0));
}

std::string IntegrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "<cannot open>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

// Another account reads the server's registry store as the sqlite3 shell would, holding a read
// transaction (and a read lock on the whole file) on every store file it can open, while the
// records tool adds a record and an engine connects through the manager, which writes the
// record's use count.
TEST_F(TsaRemoteTest, AnotherAccountReadingTheStoreHoldsOffNeitherRecordsNorConnects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read the store as another account";
  kel::testing::ThrowawayAccount account("kelrdr");
  if (!account.ok()) GTEST_SKIP() << "could not make a throwaway account";
  const std::string root = server_machine_.machine().root();
  ASSERT_EQ(chmod(root.substr(0, root.rfind('/')).c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const std::string store = root + "/registry";
  std::vector<sqlite3*> held;
  kel::testing::AccountChild reader(account, [&]() -> int {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             store, std::filesystem::directory_options::skip_permission_denied, error)) {
      if (!entry.is_regular_file()) continue;
      const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock whole = {};
      whole.l_type = F_RDLCK;
      fcntl(fd, F_SETLK, &whole);
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
              SQLITE_OK &&
          sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                       nullptr) == SQLITE_OK) {
        held.push_back(db);
      }
    }
    // At least the two files every account reads.
    return held.size() >= 2 ? 0 : 1;
  });
  ASSERT_TRUE(reader.WaitHolding());

  server_machine_.machine().Activate();
  auto add = ChildProcess::Start({KEL_SERVICES, "add", "Another Thing", "SMA", "1.0",
                                  "KELFAKETSA.DLL", "KELSMAPI.DLL"});
  client_machine_->Activate();
  int exit_code = -1;
  ASSERT_TRUE(add->Wait(60000, &exit_code));
  EXPECT_EQ(exit_code, 0) << add->Output();

  SMTsaRequestorBase* remote = nullptr;
  ASSERT_EQ(client_->Connect("SERVER.Fake File System", "SMA", "1.0", &SMNewTsaServiceRequestor,
                             &remote),
            0u);
  EXPECT_TRUE(WaitForServerUseCount(1));
  char type[41], version[11];
  EXPECT_EQ(AsTsaServiceRequestor(remote)->GetTargetServiceType("FAKE", type, version), 0u);
  EXPECT_EQ(client_->Disconnect(remote), 0u);
  EXPECT_TRUE(WaitForServerUseCount(0));

  EXPECT_EQ(reader.Release(), 0);
  for (const char* file : {"/live/persistent.db", "/live/volatile.db", "/persistent.db",
                           "/volatile.db"}) {
    EXPECT_EQ(IntegrityOf(store + file), "ok") << file;
  }
}

}  // namespace
