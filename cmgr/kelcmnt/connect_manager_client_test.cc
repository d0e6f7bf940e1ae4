// The connection manager's client operations through the manager object: the services of this
// computer, requesters connected and disconnected, and a host reached over TCP (the manager
// itself, under a second name in the network's hosts table).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/client/cm_client.h"
#include "cmgr/errors/cm_errors.h"
#include "cmgr/kelcmnt/connect_manager.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/util/string_list.h"
#include "platform/core/machine.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"

namespace {

std::vector<std::string> Texts(const StringList* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) out.push_back(list->text);
  return out;
}

kel::testing::MachineOptions Home() {
  kel::testing::MachineOptions options;
  options.name = "HOME";
  return options;
}

class ConnectManagerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t error = 0;
    manager_.reset(CreateConnectManager(&error));
    ASSERT_NE(manager_, nullptr) << std::hex << error;
    ASSERT_EQ(AddServiceRecord(manager_->GetServicesRegistry(), EchoServiceSpec()), 0u);
    TestRecordSpec other = EchoServiceSpec("Other Thing");
    other.type = "XYZ";
    other.version = "2.5";
    ASSERT_EQ(AddServiceRecord(manager_->GetServicesRegistry(), other), 0u);
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
  }

  // The names ListServices answers for `text`, or the code in the first name.
  std::vector<std::string> List(const char* text, const char* type = "*") {
    std::string copy = text;
    StringList* list = nullptr;
    const uint32_t code = manager_->ListServices(copy.data(), type, "*", &list);
    EXPECT_EQ(copy, text);  // the caller's text is as it was
    std::vector<std::string> names = Texts(list);
    FreeStringList(list);
    if (code != 0) return {std::to_string(code)};
    return names;
  }

  // The host `requester` came through, and the blocks GetVersionBlock gives for it.
  CmHost* Blocks(SMTsaRequestorBase* requester, _SMVersion** own, _SMVersion** of_host) {
    CmHost* host = manager_->client()->FindHost(AsTsaServiceRequestor(requester)->host());
    EXPECT_NE(host, nullptr);
    manager_->GetVersionBlock(host, own, of_host);
    EXPECT_EQ(*own, manager_->GetOwnVersion());
    EXPECT_NE(*of_host, nullptr);
    return host;
  }

  bool WaitForUseCount(const char* name, int64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (StoredUseCount(manager_->GetServicesRegistry(), name) != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(1000);
    }
    return true;
  }

  CmTestMachine machine_{Home()};
  std::unique_ptr<ConnectManager> manager_;
};

TEST_F(ConnectManagerClientTest, ServicesOfThisComputer) {
  // This computer is served from the registry, whatever the name's case, with no listener.
  EXPECT_EQ(List("home"),
            (std::vector<std::string>{"HOME.Echo File System", "HOME.Other Thing"}));
  EXPECT_EQ(List("HOME.echo*"), std::vector<std::string>{"HOME.Echo File System"});
  EXPECT_EQ(List("Home.", "XYZ"), std::vector<std::string>{"HOME.Other Thing"});
  EXPECT_TRUE(List("HOME.nothing like it").empty());
}

TEST_F(ConnectManagerClientTest, RequesterOfThisComputerConnectsAndDisconnects) {
  char target[] = "Home.Echo File System";
  SMTsaRequestorBase* requester = nullptr;
  ASSERT_EQ(manager_->Connect(target, "", "", &SMNewTsaServiceRequestor, &requester), 0u);
  ASSERT_NE(requester, nullptr);
  EXPECT_STREQ(target, "Home.Echo File System");
  EXPECT_EQ(StoredUseCount(manager_->GetServicesRegistry(), "Echo File System"), 1);

  // This computer's host block is a copy of the manager's own.
  _SMVersion* own = nullptr;
  _SMVersion* of_host = nullptr;
  Blocks(requester, &own, &of_host);
  ASSERT_NE(of_host, nullptr);
  EXPECT_EQ(memcmp(of_host, own, sizeof *own), 0);

  EXPECT_EQ(manager_->Disconnect(requester), 0u);
  EXPECT_EQ(StoredUseCount(manager_->GetServicesRegistry(), "Echo File System"), 0);
  EXPECT_EQ(manager_->Disconnect(requester), kCmErrNotConnected);
}

TEST_F(ConnectManagerClientTest, ConnectRefusals) {
  struct Case {
    const char* target;
    uint32_t code;
  } cases[] = {
      {"HOME", kCmErrNoServiceName},
      {"HOME.", kCmErrNoServiceName},
      {"HOME.No Such Service", kCmErrRegistryNoMoreRecords},
  };
  for (const Case& c : cases) {
    std::string target = c.target;
    SMTsaRequestorBase* requester = reinterpret_cast<SMTsaRequestorBase*>(1);
    EXPECT_EQ(manager_->Connect(target.data(), "", "", &SMNewTsaServiceRequestor, &requester),
              c.code)
        << c.target;
    EXPECT_EQ(requester, nullptr) << c.target;
  }
  EXPECT_EQ(StoredUseCount(manager_->GetServicesRegistry(), "Echo File System"), 0);
}

TEST_F(ConnectManagerClientTest, HostReachedOverTcp) {
  ASSERT_EQ(manager_->Start(), 0u);
  // Another name for this machine: the client side reaches it over the network.
  ASSERT_TRUE(kel::RegisterHost("ELSEWHERE", machine_.address()));
  EXPECT_EQ(List("ELSEWHERE.*thing"), std::vector<std::string>{"ELSEWHERE.Other Thing"});

  char target[] = "ELSEWHERE.Echo File System";
  SMTsaRequestorBase* requester = nullptr;
  ASSERT_EQ(manager_->Connect(target, "", "", &SMNewTsaServiceRequestor, &requester), 0u);
  ASSERT_NE(requester, nullptr);
  // The manager's own connection thread serves it with the service's responder.
  EXPECT_EQ(StoredUseCount(manager_->GetServicesRegistry(), "Echo File System"), 1);
  EXPECT_EQ(manager_->ConnectionCount(), 1u);

  // The host's block is the one its connection manager answered.
  _SMVersion* own = nullptr;
  _SMVersion* of_host = nullptr;
  CmHost* host = Blocks(requester, &own, &of_host);
  ASSERT_NE(of_host, nullptr);
  EXPECT_NE(of_host, own);
  EXPECT_EQ(memcmp(of_host, own, 6), 0);
  EXPECT_STREQ(of_host->osName, "Windows NT");
  manager_->GetVersionBlock(nullptr, &own, &of_host);
  EXPECT_EQ(of_host, own);

  EXPECT_EQ(manager_->Disconnect(requester), 0u);
  // The responder sees the connection end and gives the count back.
  EXPECT_TRUE(WaitForUseCount("Echo File System", 0));
  // Once disconnected, the host is not followed.
  manager_->GetVersionBlock(host, &own, &of_host);
  EXPECT_EQ(of_host, own);
}

TEST_F(ConnectManagerClientTest, ServersOfTheNetwork) {
  ASSERT_TRUE(kel::RegisterHost("ELSEWHERE", machine_.address()));
  StringList* list = nullptr;
  ASSERT_EQ(manager_->ListServers("else*", &list), 0u);
  EXPECT_EQ(Texts(list), std::vector<std::string>{"ELSEWHERE"});
  FreeStringList(list);
}

}  // namespace
