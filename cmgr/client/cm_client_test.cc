/*
 * Drives CmClient from connect to disconnect, through listings and version blocks, without a real
 * network. The fixture gives the client a registry holding one fake service for this computer,
 * HOME, and scripted protocols that lead other host names to a MiniCmServer in the same process.
 * Tests change the server's options to shape its answers, then look at three things: the returned
 * code, the server's request log, and the use count stored in the registry. The client keeps
 * pointers into the fixture, so it is dropped before the protocols are replaced and before the
 * registry is deleted.
 */
#include "cmgr/client/cm_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/client/cm_local_host.h"
#include "cmgr/client/cm_remote_host.h"
#include "cmgr/client/testdata/mini_cm_server.h"
#include "cmgr/errors/cm_errors.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "cmgr/services/testdata/registry_helpers.h"
#include "cmgr/util/string_list.h"
#include "platform/core/clock.h"
#include "platform/core/machine.h"
#include "testing/temp_machine.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"
#include "tsaresp/kelsmapi/testdata/tsa_cases.h"

namespace {

// Copies the texts without taking the list over, so the caller still frees it. A null list gives
// an empty vector.
std::vector<std::string> Texts(const StringList* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) out.push_back(list->text);
  return out;
}

// Answers no requester and yet code 0, which forces the hosts to find a failure code of their own.
SMTsaRequestorBase* NoRequester(SMTransport*, _SMServiceApi*, _SMVersion*, uint32_t,
                                uint32_t* error) {
  *error = 0;
  return nullptr;
}

kel::testing::MachineOptions Home() {
  kel::testing::MachineOptions options;
  options.name = "HOME";
  return options;
}

// Holds one client together with everything it points to. After SetUp there is one protocol, and
// it connects.
class CmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    uint32_t code = 0;
    registry_ = ServicesRegistry::New(&code);
    ASSERT_EQ(code, 0u);
    SMNtServiceSummary* summary =
        SMNtServiceSummary::New(new NtServiceRecord(MakeFakeTsaRecord()), &code);
    // The summary is deleted right after Add, yet connects still find the service, so the registry
    // does not depend on this object.
    ASSERT_EQ(registry_->Add(summary, 0), 0u);
    delete summary;
    // The same name as the temporary machine's. Tests write it as "home" or "Home" to show that
    // case does not matter when a host is recognised as this computer.
    strcpy(computer_name_buffer_, "HOME");
    MiniCmServer::Options options;
    options.table = fake_.table();
    server_ = std::make_unique<MiniCmServer>(options);
    UseProtocols({0});
  }
  void TearDown() override {
    // The client goes first: a local host's Close reaches the registry through the client, so both
    // must still be there if a requester is open.
    client_.reset();
    server_.reset();
    delete registry_;
    // Undoes the faster clock that one of the tests sets, so that it does not carry over to the
    // next.
    kel::SetTimeScale(1);
  }

  // Protocols in order of preference, each answering its code (0: it connects).
  void UseProtocols(const std::vector<uint32_t>& codes) {
    // The old client points at the scripted protocols through protocols_, so it must go before
    // they are freed.
    client_.reset();
    scripted_.clear();
    // Clears every slot, not only those about to be filled. Going from three codes to two would
    // otherwise leave slot 2 pointing at a freed protocol. There is room for at most 10 codes.
    for (NetProtocol*& p : protocols_) p = nullptr;
    for (size_t i = 0; i < codes.size(); ++i) {
      scripted_.push_back(std::make_unique<ScriptedProtocol>("TCP", codes[i], server_.get()));
      protocols_[i] = scripted_.back().get();
    }
    // The client is told the size of the array, 10, and not how many slots are filled; the rest
    // are null.
    client_ = std::make_unique<CmClient>(&computer_name_, protocols_, 10, &registry_, &own_);
  }
  uint32_t Connect(const char* host_service, SMTsaRequestorBase** requester,
                   SMTsaRequestorCreateFunction create = &SMNewTsaServiceRequestor) {
    // The type and version are fixed, so they show up in the server's log as ",SMA,1.0" behind the
    // service name.
    return client_->Connect(host_service, "SMA", "1.0", create, requester);
  }

  kel::testing::TempMachine machine_{Home()};
  FakeTsa fake_;
  ServicesRegistry* registry_ = nullptr;
  char computer_name_buffer_[16] = {};
  char* computer_name_ = computer_name_buffer_;
  NetProtocol* protocols_[10] = {};
  // Besides being the manager's version block, its address serves the tests as a non-null pointer
  // that is neither a requester nor a list.
  _SMVersion own_ = {1, 0, 0, 4, 0, 0, "Windows NT"};
  std::unique_ptr<MiniCmServer> server_;
  std::vector<std::unique_ptr<ScriptedProtocol>> scripted_;
  std::unique_ptr<CmClient> client_;
};

TEST_F(CmClientTest, ConnectSplitsAtTheFirstPointAndNeverWritesIntoTheText) {
  // The service name has a point of its own. Splitting at the last point would ask for a host
  // called "REMOTE.Windows NT Workstation File System" and a service called "2".
  server_->options().services = {"Windows NT Workstation File System.2"};
  const char text[] = "REMOTE.Windows NT Workstation File System.2";
  char copy[sizeof text];
  // sizeof counts the terminator, so the comparison after the connect also notices a changed final
  // byte.
  memcpy(copy, text, sizeof text);
  SMTsaRequestorBase* requester = nullptr;
  ASSERT_EQ(Connect(copy, &requester), 0u);
  ASSERT_NE(requester, nullptr);
  EXPECT_EQ(memcmp(copy, text, sizeof text), 0);
  EXPECT_EQ(scripted_[0]->asked, std::vector<std::string>{"REMOTE"});
  // "1:" is the version question asked while the host is made; it has no fields. The connect
  // follows with its three fields, the service name uncut at 36 characters.
  EXPECT_EQ(server_->requests(),
            (std::vector<std::string>{"1:", "3:Windows NT Workstation File System.2,SMA,1.0"}));
  EXPECT_NE(AsTsaServiceRequestor(requester)->host(), 0u);
  EXPECT_EQ(client_->Disconnect(requester), 0u);
}

TEST_F(CmClientTest, NamesWithoutAServiceAreRefusedBeforeAnyHostIsAsked) {
  for (const char* text : {"REMOTE", "REMOTE.", ""}) {
    // Starts out non-null, so the null expected below proves that Connect clears it even when it
    // refuses the name.
    SMTsaRequestorBase* requester = reinterpret_cast<SMTsaRequestorBase*>(&own_);
    EXPECT_EQ(Connect(text, &requester), kCmErrNoServiceName);
    EXPECT_EQ(requester, nullptr);
  }
  EXPECT_TRUE(scripted_[0]->asked.empty());
}

TEST_F(CmClientTest, ProtocolsAreTriedInOrderAndTheFirstThatConnectsIsFinal) {
  // The first fails, the second connects to a host of another version: that answer stands.
  server_->options().version.serviceMajor = 2;
  UseProtocols({kCmErrConnect, 0, 0});
  SMTsaRequestorBase* requester = nullptr;
  EXPECT_EQ(Connect("REMOTE.Fake File System", &requester), kCmErrVersionMismatch);
  EXPECT_EQ(requester, nullptr);
  EXPECT_EQ(scripted_[0]->asked.size(), 1u);
  EXPECT_EQ(scripted_[1]->asked.size(), 1u);
  // The third protocol would have connected. That it was not asked shows that a version refusal
  // ends the search, while a failed connection only moves it on.
  EXPECT_TRUE(scripted_[2]->asked.empty());
  // Refused before any service was asked for.
  EXPECT_EQ(server_->requests(), std::vector<std::string>{"1:"});

  // None connects: the last protocol's code.
  UseProtocols({kCmErrConnect, kCmErrNoNetworkAddress});
  EXPECT_EQ(Connect("REMOTE.Fake File System", &requester), kCmErrNoNetworkAddress);
  // Without protocols there is no last code to pass on, so this case has a code of its own.
  UseProtocols({});
  EXPECT_EQ(Connect("REMOTE.Fake File System", &requester), kCmErrNoProtocols);
}

TEST_F(CmClientTest, AConnectSucceedsOnlyWithARequester) {
  SMTsaRequestorBase* requester = nullptr;
  // A create function that answers nothing, and no code.
  EXPECT_EQ(Connect("REMOTE.Fake File System", &requester, &NoRequester), kCmErrOutOfMemory);
  EXPECT_EQ(requester, nullptr);
  // The host's exception carrying code 0.
  server_->options().connect_exception = 0xFFFFFFFF;
  // 0xFFFFFFFF makes the mini server send an exception whose code is 0. Passed on as it stands,
  // that 0 would read as success and a requester would be made on a connection that no responder
  // serves.
  EXPECT_EQ(Connect("REMOTE.Fake File System", &requester), kCmErrRpcException);
  EXPECT_EQ(requester, nullptr);
  // An unknown service: the host's code.
  server_->options().connect_exception = 0;
  EXPECT_EQ(Connect("REMOTE.No Such Service", &requester), kCmErrRegistryNoMoreRecords);
  // The local registry refuses a null create function's work the same way.
  EXPECT_EQ(Connect("home.Fake File System", &requester, &NoRequester), kCmErrOutOfMemory);
  EXPECT_EQ(requester, nullptr);
  // The record was found and written back although no requester came of it, and its count must not
  // have moved.
  EXPECT_EQ(StoredUseCount(registry_, "Fake File System"), 0u);
}

TEST_F(CmClientTest, DisconnectActsOnlyOnRequestersItHandedOut) {
  SMTsaRequestorBase* requester = nullptr;
  ASSERT_EQ(Connect("REMOTE.Fake File System", &requester), 0u);
  // The block behind this pointer is no requester, so the client has to recognise its own
  // requesters by address without looking inside.
  EXPECT_EQ(client_->Disconnect(reinterpret_cast<SMTsaRequestorBase*>(&own_)), kCmErrNotConnected);
  EXPECT_EQ(client_->Disconnect(nullptr), kCmErrNotConnected);
  EXPECT_EQ(client_->Disconnect(requester), 0u);
  // The requester was deleted with its host by the first call. The second must fail on the address
  // alone.
  EXPECT_EQ(client_->Disconnect(requester), kCmErrNotConnected);
}

TEST_F(CmClientTest, EveryCaseThroughARemoteHostMatchesTheCasesThroughThisComputer) {
  kel::SetTimeScale(100);  // the responder slows failed connects
  SMTsaRequestorBase* local = nullptr;
  ASSERT_EQ(Connect("Home.Fake File System", &local), 0u);
  EXPECT_TRUE(scripted_[0]->asked.empty());  // no network connection for this computer
  EXPECT_EQ(StoredUseCount(registry_, "Fake File System"), 1u);
  // Runs while the local requester is open, and the results are kept for comparison. The flag
  // tells the cases which path they take: false for in-process, true for remote.
  const auto local_results =
      RunTsaCases(AsTsaServiceRequestor(local), false, [this] { return fake_.Log(); });
  EXPECT_EQ(client_->Disconnect(local), 0u);
  EXPECT_EQ(StoredUseCount(registry_, "Fake File System"), 0u);

  SMTsaRequestorBase* remote = nullptr;
  ASSERT_EQ(Connect("REMOTE.Fake File System", &remote), 0u);
  const auto remote_results =
      RunTsaCases(AsTsaServiceRequestor(remote), true, [this] { return fake_.Log(); });
  EXPECT_EQ(client_->Disconnect(remote), 0u);

  // Must hold before the loop, which uses one index for both result lists.
  ASSERT_EQ(local_results.size(), remote_results.size());
  for (size_t i = 0; i < local_results.size(); ++i) {
    SCOPED_TRACE(local_results[i].name);
    // Each path is held to its own expected code, even in cases marked as differing; for those
    // only the output and agent comparisons are left out.
    EXPECT_EQ(local_results[i].code, local_results[i].expected_code);
    EXPECT_EQ(remote_results[i].code, remote_results[i].expected_code);
    if (local_results[i].differs) continue;
    EXPECT_EQ(local_results[i].output, remote_results[i].output);
    EXPECT_EQ(local_results[i].agent, remote_results[i].agent);
  }
}

TEST_F(CmClientTest, ServicesOfARemoteHostAndOfThisComputer) {
  server_->options().services = {"Fake File System", "Other Service"};
  StringList* list = reinterpret_cast<StringList*>(&own_);  // not freed, only replaced
  ASSERT_EQ(client_->ListServices("REMOTE", "*", "*", &list), 0u);
  EXPECT_EQ(Texts(list),
            (std::vector<std::string>{"REMOTE.Fake File System", "REMOTE.Other Service"}));
  FreeStringList(list);
  // A host name without a point asks for all services: the name pattern becomes "*".
  EXPECT_EQ(server_->requests().back(), "2:*,*,*");
  // What follows the point becomes the name pattern, so the server sends back just this one of its
  // two services.
  ASSERT_EQ(client_->ListServices("REMOTE.Other Service", "*", "*", &list), 0u);
  EXPECT_EQ(Texts(list), std::vector<std::string>{"REMOTE.Other Service"});
  FreeStringList(list);

  // A point with nothing behind it is accepted here, though Connect refuses it. The listed name
  // carries the computer's own "HOME", not the "home" that was typed.
  ASSERT_EQ(client_->ListServices("home.", "SMA", "*", &list), 0u);
  EXPECT_EQ(Texts(list), std::vector<std::string>{"HOME.Fake File System"});
  FreeStringList(list);

  server_->options().list_exception = kCmErrRegistryRead;
  // The peer's own code, kCmErrRegistryRead, does not come through: a listing answers any
  // exception with the general code. The pointer still held the freed list, and the client sets it
  // to null.
  EXPECT_EQ(client_->ListServices("REMOTE", "*", "*", &list), kCmErrRpcException);
  EXPECT_EQ(list, nullptr);
}

TEST_F(CmClientTest, AHostListsInFrontOfWhatTheListHeldAndRefusesEndlessLists) {
  CmHost* host = nullptr;
  ASSERT_EQ(client_->ResolveHost("REMOTE", &host), 0u);
  // The host from ResolveHost is the caller's to delete, unlike one that Connect makes, which goes
  // at Disconnect.
  std::unique_ptr<CmHost> owned(host);
  StringList* list = nullptr;
  server_->options().services = {"B"};
  ASSERT_EQ(host->ListServices("*", "*", "*", &list), 0u);
  server_->options().services = {"A1", "A2"};
  ASSERT_EQ(host->ListServices("*", "*", "*", &list), 0u);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"REMOTE.A1", "REMOTE.A2", "REMOTE.B"}));

  std::vector<std::string> many;
  // The loop runs up to and including the limit, which makes one name too many. The "S" keeps each
  // name non-empty, since an empty one would end the list early.
  for (uint32_t i = 0; i <= CmClient::kMaxListedNames; ++i) many.push_back("S" + std::to_string(i));
  server_->options().services = many;
  EXPECT_EQ(host->ListServices("*", "*", "*", &list), kCmErrRpcEndOfMessage);
  EXPECT_EQ(Texts(list).size(), 3u);  // what the list held stays, nothing is added
  FreeStringList(list);
}

TEST_F(CmClientTest, ServersOfTheNetwork) {
  kel::RegisterHostIn(machine_.network_dir(), "ALPHA", "127.0.0.30");
  kel::RegisterHostIn(machine_.network_dir(), "BRAVO", "127.0.0.31");
  StringList* list = nullptr;
  ASSERT_EQ(client_->ListServers("*", &list), 0u);
  std::vector<std::string> names = Texts(list);
  // The order of the servers is not part of what is promised, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "BRAVO", "HOME"}));
  FreeStringList(list);
  // The small letters still match ALPHA, so the pattern ignores case.
  ASSERT_EQ(client_->ListServers("al*", &list), 0u);
  EXPECT_EQ(Texts(list), std::vector<std::string>{"ALPHA"});
  FreeStringList(list);
}

TEST_F(CmClientTest, VersionBlocksOfLiveHostsOnly) {
  // A 5 occurs nowhere in own_, so it tells the host's block from the manager's. The connect still
  // succeeds because only serviceMajor and serviceMinor are compared.
  server_->options().version.osMajor = 5;
  SMTsaRequestorBase* requester = nullptr;
  ASSERT_EQ(Connect("REMOTE.Fake File System", &requester), 0u);
  CmHost* host = client_->FindHost(AsTsaServiceRequestor(requester)->host());
  ASSERT_NE(host, nullptr);
  _SMVersion* own = nullptr;
  _SMVersion* of_host = nullptr;
  client_->GetVersionBlock(host, &own, &of_host);
  EXPECT_EQ(own, &own_);
  EXPECT_EQ(of_host->osMajor, 5);
  // Without a host, the manager's own block stands in for the host's.
  client_->GetVersionBlock(nullptr, &own, &of_host);
  EXPECT_EQ(of_host, &own_);
  EXPECT_EQ(client_->Disconnect(requester), 0u);
  // A host that is gone is not followed.
  client_->GetVersionBlock(host, &own, &of_host);
  EXPECT_EQ(of_host, &own_);
}

}  // namespace

// A key holds at most 32 characters of a version: the close after a connect to a record with a
// longer version must still find that very record to count it down.
TEST(CmClientLongVersionTest, DisconnectCountsDownARecordWhoseVersionOutgrowsTheKey) {
  kel::testing::TempMachine machine(Home());
  FakeTsa fake;
  ASSERT_TRUE(fake.ok());
  uint32_t code = 0;
  ServicesRegistry* registry = ServicesRegistry::New(&code);
  ASSERT_EQ(code, 0u);
  NtServiceRecord record = MakeFakeTsaRecord("Long Version");
  // One character more than a key holds. A key made from this version keeps 32 sevens, which is
  // not the text in the record.
  const std::string version(33, '7');
  SetFieldText(record.version, version.c_str());
  SMNtServiceSummary* summary = SMNtServiceSummary::New(new NtServiceRecord(record), &code);
  ASSERT_EQ(registry->Add(summary, 0), 0u);
  delete summary;

  char name_buffer[16] = "HOME";
  char* name = name_buffer;
  NetProtocol* protocols[10] = {};
  _SMVersion own = {1, 0, 0, 4, 0, 0, "Windows NT"};
  {
    // The inner block ends the client before the registry is deleted. All protocol slots stay
    // null, as a connect to this computer needs none.
    CmClient client(&name, protocols, 10, &registry, &own);
    SMTsaRequestorBase* requester = nullptr;
    // Empty type and version still find the record, so the long version matters only when the
    // close looks for it again.
    ASSERT_EQ(client.Connect("home.Long Version", "", "", &SMNewTsaServiceRequestor,
                             &requester),
              0u);
    EXPECT_EQ(StoredUseCount(registry, "Long Version"), 1u);
    EXPECT_EQ(client.Disconnect(requester), 0u);
    EXPECT_EQ(StoredUseCount(registry, "Long Version"), 0u);
  }
  delete registry;
}
