// The NT agent end to end: kelcmsrv in a process of its own (run as root, it is the system
// account) on machine SERVER, which loads kelsmant and kelsmapi by the service record's names;
// this test's process on machine CLIENT reaches it with the remote requester over TCP 1562.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmgr/client/cm_client.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/util/string_list.h"
#include "nttsa/kelsmant/sm_entries.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/win32/security/test_accounts.h"
#include "tests/child_process.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"

namespace {

using kel::testing::ChildProcess;

constexpr char kService[] = "Windows NT Workstation File System";
constexpr char kPassword[] = "s3cret pass";

std::vector<uint8_t> Authentication(const char* password) {
  // The record is a 16-bit length, low byte first, and then the password. The length includes the
  // terminating zero: "wrong" gives 06 00 and six bytes, eight in all.
  const size_t length = strlen(password) + 1;
  std::vector<uint8_t> record(2 + length, 0);
  StoreLe16(record.data(), static_cast<uint16_t>(length));
  memcpy(record.data() + 2, password, length);
  return record;
}

std::vector<std::string> Texts(StringList* list, bool typed) {
  std::vector<std::string> texts;
  for (StringList* e = list; e != nullptr; e = e->next) {
    // In a typed list the text follows a four-byte number. The number is read as signed, so the
    // bytes FE FF FF FF print as -2.
    texts.push_back(typed ? std::to_string(static_cast<int32_t>(LoadLe32(e->text))) + " " +
                                (e->text + 4)
                          : std::string(e->text));
  }
  // The list is used up here, so the caller's pointer is no longer valid; the tests set it to null
  // before they fill it again.
  FreeStringList(list);
  return texts;
}

// The test process plays the client and kelcmsrv the server, each on a machine of its own with its
// own registry. SetUp registers the service, starts the server and then builds a CmClient over
// TCP. ConnectService collects the connections it makes, and a test ends them with DisconnectAll
// before it looks for a use count of zero.
class NtAgentSystemTest : public ::testing::Test {
 protected:
  static kel::testing::MachineOptions ServerOptions(const std::string& drives) {
    kel::testing::MachineOptions options;
    options.name = "SERVER";
    // The directory for F: is left out on purpose: with the type "removable" it stands for a drive
    // without a medium.
    for (const char* d : {"c", "d", "e"}) mkdir((drives + "/" + d).c_str(), 0755);
    options.extra = {{"drives.C", drives + "/c"},    {"drives.D", drives + "/d"},
                     {"drives.D.fs", "FAT"},          {"drives.E", drives + "/e"},
                     {"drives.E.fs", "HPFS"},         {"drives.F", drives + "/f"},
                     {"drives.F.type", "removable"}};
    return options;
  }
  static kel::testing::MachineOptions Named(const char* name) {
    kel::testing::MachineOptions options;
    options.name = name;
    return options;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as the system account";
    uint32_t code = 0;
    {
      // The record is added before the client machine exists, so it goes into the server's
      // registry, and before the server process starts.
      std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
      ASSERT_NE(registry, nullptr);
      TestRecordSpec spec;
      spec.name = kService;
      spec.service_library = "KELSMANT.DLL";
      spec.responder_library = "KELSMAPI.DLL";
      spec.responder_entry = kSmTsaResponderNewEntry;
      spec.api_table_entry = kSmTsaApiTableEntry;
      ASSERT_EQ(AddServiceRecord(registry.get(), spec), 0u);
    }
    user_uid_ = kel::testing::UnusedId(0);
    ASSERT_TRUE(kel::testing::AddTestAccount("backup", kPassword, user_uid_, user_uid_, {}, true,
                                             true));
    server_ = ChildProcess::Start({KEL_CMSRV, "console"});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(kel::testing::WaitForListener(server_machine_.address(), server_.get(), 60000))
        << server_->Output();

    client_machine_ = std::make_unique<kel::testing::TempMachine>(
        Named("CLIENT"), server_machine_.machine().network_dir());
    // This registry is opened after the client machine was made, so it is the client's and not the
    // one filled above.
    registry_ = ServicesRegistry::New(&code);
    tcp_ = TcpProtocol::New(&code);
    protocols_[0] = tcp_;
    computer_name_ = strdup("CLIENT");
    client_ = std::make_unique<CmClient>(&computer_name_, protocols_, 10, &registry_, &own_);
  }
  void TearDown() override {
    // The client goes first because it was given pointers to the protocol table, the registry and
    // the computer name, which are freed next. After a skipped SetUp these are null, and deleting
    // or freeing null does nothing.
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
  }

  SMTsaServiceRequestor* ConnectService() {
    SMTsaRequestorBase* base = nullptr;
    const uint32_t code = client_->Connect((std::string("SERVER.") + kService).c_str(), "SMA",
                                           "1.0", &SMNewTsaServiceRequestor, &base);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; callers check
    // the result for null.
    EXPECT_EQ(code, 0u);
    bases_.push_back(base);
    return base == nullptr ? nullptr : AsTsaServiceRequestor(base);
  }
  void DisconnectAll() {
    for (SMTsaRequestorBase* base : bases_) EXPECT_EQ(client_->Disconnect(base), 0u);
    bases_.clear();
  }
  // Whether the use count stored on the server's machine becomes `count` within a minute.
  bool WaitForServerUseCount(int64_t count) {
    // The count is kept in the server machine's registry, so that machine has to be the active one
    // while the registry is opened and read. The client machine is made active again before
    // returning, as later calls are made from there.
    server_machine_.machine().Activate();
    uint32_t code = 0;
    std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
    bool reached = false;
    // The server process updates the count in its own time, so it is polled: 6000 turns of 10 ms
    // make the minute.
    for (int i = 0; i < 6000 && !reached; ++i) {
      reached = StoredUseCount(registry.get(), kService) == count;
      if (!reached) usleep(10000);
    }
    client_machine_->Activate();
    return reached;
  }

  kel::testing::TempDir drives_;
  // The initializer uses drives_, which therefore has to be declared before this member.
  CmTestMachine server_machine_{ServerOptions(drives_.path())};
  uint32_t user_uid_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<kel::testing::TempMachine> client_machine_;
  ServicesRegistry* registry_ = nullptr;
  TcpProtocol* tcp_ = nullptr;
  NetProtocol* protocols_[10] = {};
  char* computer_name_ = nullptr;
  _SMVersion own_ = {1, 0, 0, 4, 0, 0, "Windows NT"};
  std::unique_ptr<CmClient> client_;
  std::vector<SMTsaRequestorBase*> bases_;
};

TEST_F(NtAgentSystemTest, ABadPasswordLeavesNoConnection) {
  SMTsaServiceRequestor* agent = ConnectService();
  ASSERT_NE(agent, nullptr);
  const auto wrong = Authentication("wrong");
  EXPECT_EQ(agent->ConnectToTargetService("SERVER", "backup", wrong.data()), kSmsErrLoginDenied);
  // No connection was made: the calls that need one are refused.
  uint32_t backup = 0, restore = 0;
  EXPECT_NE(agent->GetUnsupportedOptions(&backup, &restore), 0u);
  const auto right = Authentication(kPassword);
  // The same requester can log on after a refusal, and the account may be given with its machine
  // name in front.
  EXPECT_EQ(agent->ConnectToTargetService("SERVER", "SERVER\\backup", right.data()), 0u);
  EXPECT_EQ(agent->GetUnsupportedOptions(&backup, &restore), 0u);
  EXPECT_EQ(backup, 24u);
  EXPECT_EQ(agent->ReleaseTargetService(), 0u);
  // Releasing the target ends the logon but not the connection, which still counts as one use
  // until DisconnectAll.
  EXPECT_TRUE(WaitForServerUseCount(1));
  DisconnectAll();
  EXPECT_TRUE(WaitForServerUseCount(0));
}

TEST_F(NtAgentSystemTest, ResourcesNameSpacesAndTexts) {
  SMTsaServiceRequestor* agent = ConnectService();
  ASSERT_NE(agent, nullptr);
  const auto auth = Authentication(kPassword);
  ASSERT_EQ(agent->ConnectToTargetService("SERVER", "backup", auth.data()), 0u);

  StringList* list = nullptr;
  ASSERT_EQ(agent->ListResources(&list), 0u);
  // F: is removable and has no medium.
  EXPECT_EQ(Texts(list, false),
            (std::vector<std::string>{"ALL", "Registry", "C:", "D:", "E:"}));
  const struct {
    const char* resource;
    std::vector<std::string> spaces;
  } spaces[] = {
      {"C:", {"4 NTFS Name Space", "0 DOS Name Space"}},
      {"D:", {"4 NTFS Name Space", "0 DOS Name Space"}},
      {"E:", {"4 OS/2 Name Space"}},
      {"ALL", {"4 NTFS Name Space", "0 DOS Name Space"}},
      {"Registry", {"-2 TSA Defined Name Space"}},
  };
  // D: is FAT and yet lists the same two spaces as C:. E: is HPFS and has one, under the number 4
  // that NTFS uses too, so the text has to be compared as well as the number.
  for (const auto& t : spaces) {
    SCOPED_TRACE(t.resource);
    list = nullptr;
    EXPECT_EQ(agent->ListNameSpaces(t.resource, &list), 0u);
    EXPECT_EQ(Texts(list, true), t.spaces);
  }

  // removable starts at 9 so that the zero expected below must come from the call.
  uint16_t block = 0, removable = 9;
  uint32_t total = 0, free_blocks = 0, v[5];
  EXPECT_EQ(agent->GetTargetResourceInfo("C:", &block, &total, &free_blocks, &removable, &v[0],
                                         &v[1], &v[2], &v[3], &v[4]),
            0u);
  EXPECT_GT(block, 0u);
  EXPECT_LE(block, 32768u);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(removable, 0u);
  EXPECT_EQ(agent->GetTargetResourceInfo("F:", &block, &total, &free_blocks, &removable, &v[0],
                                         &v[1], &v[2], &v[3], &v[4]),
            kSmsErrNotSupported);

  // The rows probe the ends of the number ranges. Open modes run to 23, 24 is reported as unused
  // and 25 as invalid; scan types do the same at 31, 32 and 33. Selection types differ: 0 is the
  // unused one, and 32 is already invalid.
  const struct {
    uint8_t number;
    uint32_t code;
    const char* text;
  } open_modes[] = {{0, 0, "Overwrite Data Set"}, {1, 0, "Do Not Overwrite Data Set"},
                    {23, 0, ""}, {24, kSmsErrOpenOptionUnused, ""}, {25, kSmsErrInvalidOpenMode, ""}},
    types[] = {{0, 0, "Exclude Subdirectories"}, {12, 0, "No Data Streams"}, {31, 0, ""},
               {32, kSmsErrScanTypeUnused, ""}, {33, kSmsErrInvalidScanType, ""}},
    selections[] = {{0, kSmsErrSelectionTypeUnused, ""}, {4, 0, "Exclude Path Files"},
                    {31, 0, ""}, {32, kSmsErrInvalidSelectionType, ""}};
  char text[128], other[128];
  uint32_t v1 = 0, v2 = 0;
  for (const auto& t : open_modes) {
    SCOPED_TRACE(t.number);
    EXPECT_EQ(agent->GetOpenModeOptionString(t.number, text), t.code);
    // After an error the buffer may still hold the text of an earlier row, so it is compared on
    // success alone.
    if (t.code == 0) {
      EXPECT_STREQ(text, t.text);
    }
  }
  for (const auto& t : types) {
    SCOPED_TRACE(t.number);
    EXPECT_EQ(agent->GetTargetTypeString(t.number, text, &v1, &v2), t.code);
    if (t.code == 0) {
      EXPECT_STREQ(text, t.text);
    }
  }
  for (const auto& t : selections) {
    SCOPED_TRACE(t.number);
    EXPECT_EQ(agent->GetTargetSelectionTypeStr(t.number, text, other), t.code);
    if (t.code == 0) {
      EXPECT_STREQ(text, t.text);
    }
  }
  char type[41], version[11];
  // The service name passed in does not decide the answer: even "whatever" yields the type and
  // version of the connected agent.
  EXPECT_EQ(agent->GetTargetServiceType("whatever", type, version), 0u);
  EXPECT_STREQ(type, "Windows NT");
  EXPECT_STREQ(version, "1.0a");

  EXPECT_EQ(agent->ReleaseTargetService(), 0u);
  DisconnectAll();
  EXPECT_TRUE(WaitForServerUseCount(0));
}

}  // namespace
