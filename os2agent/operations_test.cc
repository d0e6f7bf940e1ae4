/*
 * Tests the agent's connections, restore selections, information calls and name operations, and
 * the connect request as the dispatcher runs it. The fixture builds a temporary machine with three
 * drives, a configuration with two users and a hidden drive, and loads the text module, since many
 * answers are texts from it. Connection slots are state shared by the whole process, so they are
 * reset before each fixture test and given back where a test needs them free. Most cases are
 * tables of input and expected completion code.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "os2agent/connections.h"
#include "os2agent/dispatcher.h"
#include "nttsa/sms/le_bytes.h"
#include "platform/core/clock.h"
#include "os2agent/information.h"
#include "os2agent/name_operations.h"
#include "platform/os2/os2_module.h"
#include "testing/temp_machine.h"

namespace os2agent {
namespace {

// Each test gets its own machine, directories and configuration, so the tests do not depend on
// their order.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Status lines are swallowed here, so they do not mix with the test output.
    SetStatusSinkForTesting([](const std::string&) {});
    kel::testing::MachineOptions options;
    options.address = "";
    // Drive D exists on the machine but is hidden by the configuration below, so its absence from
    // the answers is the agent's doing.
    options.extra = {{"drives.C", c_.path()}, {"drives.E", e_.path()}, {"drives.D", d_.path()},
                     {"drives.E.fs", "FAT"}};
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    const std::string path = dir_.path() + "/OS2AGENT.CFG";
    FILE* f = std::fopen(path.c_str(), "w");
    // The second user has no password, for the case that an empty password is refused.
    std::fputs("WSNAME ws1\nUSERNAME fred secret\nUSERNAME nopass\nHIDERESOURCE D\n", f);
    std::fclose(f);
    // The file holds a password, so it is made readable by its owner alone.
    chmod(path.c_str(), 0600);
    InitConfig(path.c_str());
    ResetConnectionsForTesting();
    char failed[16];
    // ASSERT ends the setup here on failure, so no test runs with a text module that was not
    // loaded.
    ASSERT_EQ(DosLoadModule(failed, sizeof failed, kTextModuleName, &module_), NO_ERROR);
    SetTextModule(module_);
  }
  void TearDown() override {
    // The agent lets go of the module before it is freed, so no later text lookup uses a stale
    // handle.
    SetTextModule(0);
    DosFreeModule(module_);
    SetStatusSinkForTesting(nullptr);
  }

  // Members are destroyed in reverse order, so the machine goes before the directories its drives
  // point to.
  kel::testing::TempDir dir_, c_, d_, e_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  HMODULE16 module_ = 0;
};

// The engine's side of a session: its id and the handle the agent fills in.
struct Session {
  explicit Session(uint64_t id) : id(id) {}
  // The identity points at this object's handle, so it must not be used after the session has
  // moved or ended.
  SessionIdentity identity() { return {id, &handle}; }
  uint64_t id;
  uint32_t handle = 0;
};

// A wrong target, user or password gives the same code, so the answer does not tell which was
// wrong; a null argument has a code of its own.
TEST_F(OperationsTest, ConnectChecksTargetUserAndPassword) {
  struct { const char* target; const char* user; const char* password; uint32_t code; } cases[] = {
      {"ws1", "FRED", "SECRET", 0},
      {"WS1", "fred", "secret", 0},        // A-Z without case
      {"WS2", "FRED", "SECRET", kConnectRefused},
      {"WS1", "FRED", "SECRE", kConnectRefused},
      {"WS1", "NOPASS", "", kConnectRefused},  // an empty password is never accepted
      {"WS1", "NOBODY", "SECRET", kConnectRefused},
      {nullptr, "FRED", "SECRET", kBadArgument},
      {"WS1", nullptr, "SECRET", kBadArgument},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    // A new id for each case keeps one case's slot from counting for the next.
    Session s(++id);
    EXPECT_EQ(ConnectToTargetService(s.identity(), c.target, c.user, c.password), c.code)
        << (c.user ? c.user : "-") << " " << (c.password ? c.password : "-");
    // The code of the connect is not enough: a refused session must also have no access
    // afterwards.
    EXPECT_EQ(CheckAccess(s.identity()), c.code == 0 ? 0u : kInvalidConnection);
    ReleaseSessionSlot(s.id);
  }
}

TEST_F(OperationsTest, SlotsBelongToTheirSessionAndComeBack) {
  std::vector<Session> sessions;
  // All eleven sessions are made before an identity is taken, as growing the vector would move the
  // handles.
  for (uint64_t i = 0; i < 11; ++i) sessions.emplace_back(i + 1);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(ConnectToTargetService(sessions[i].identity(), "WS1", "FRED", "SECRET"), 0u);
  // Ten slots are taken, so the eleventh session is refused although its user and password are
  // right.
  EXPECT_EQ(ConnectToTargetService(sessions[10].identity(), "WS1", "FRED", "SECRET"),
            kConnectRefused);
  EXPECT_EQ(ReleaseTargetService(sessions[3].identity()), 0u);
  EXPECT_EQ(ReleaseTargetService(sessions[3].identity()), kInvalidConnection);  // twice
  ASSERT_EQ(ConnectToTargetService(sessions[10].identity(), "WS1", "FRED", "SECRET"), 0u);
  // Slots count from 0 in the handle's low 16 bits; session index 3 gave its slot back, so the
  // eleventh session gets 3.
  EXPECT_EQ(sessions[10].handle & 0xFFFF, 3u);  // the lowest free slot

  // A refused session keeps a handle naming a slot another session is then accepted into: the
  // handle stays useless to it.
  ResetConnectionsForTesting();
  Session refused(50), accepted(51);
  EXPECT_EQ(ConnectToTargetService(refused.identity(), "WS1", "FRED", "WRONG"), kConnectRefused);
  ASSERT_EQ(ConnectToTargetService(accepted.identity(), "WS1", "FRED", "SECRET"), 0u);
  // Both handles name the same slot, which shows that the slot number alone gives no access.
  EXPECT_EQ(refused.handle & 0xFFFF, accepted.handle & 0xFFFF);
  EXPECT_EQ(CheckAccess(refused.identity()), kInvalidConnection);
  EXPECT_EQ(ReleaseTargetService(refused.identity()), kInvalidConnection);
  EXPECT_EQ(CheckAccess(accepted.identity()), 0u);

  // A second accepted connect gives the older slot back; a session's end gives back its own.
  ASSERT_EQ(ConnectToTargetService(accepted.identity(), "WS1", "FRED", "SECRET"), 0u);
  // Two accepted connects of one session leave one slot in use, not two.
  EXPECT_EQ(SlotsInUse(), 1);
  ReleaseSessionSlot(accepted.id);
  EXPECT_EQ(SlotsInUse(), 0);
}

// Selection 5 gets a closing slash and 17 does not. Name space 4 keeps the case after the drive
// letter, and 0 upper-cases the whole name.
TEST_F(OperationsTest, RestoreSelectionNamesAreNormalised) {
  struct { int32_t ns, sel; std::string in, out; } cases[] = {
      {4, 5, "C:\\DIR", "C:DIR/"},
      {4, 17, "c:/Mixed/Case", "C:Mixed/Case"},
      {0, 16, "c:/Mixed/Case", "C:MIXED/CASE"},
      {4, 4, "C:DIR/", "C:DIR/"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseSelectionName(c.ns, c.sel, c.in), c.out) << c.in;
  Session s(7);
  ASSERT_EQ(ConnectToTargetService(s.identity(), "WS1", "FRED", "SECRET"), 0u);
  std::vector<SelectionEntry> list = {{4, 5, "C:\\DIR"}};
  EXPECT_EQ(SetRestoreOptions(s.identity(), 0, &list), 0u);
  std::vector<SelectionEntry> stored;
  bool check = false;
  // The stored list is read back to show that the name was normalised on the way in, not just by
  // the helper tested above.
  ASSERT_TRUE(RestoreSelection(s.identity(), &stored, &check));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "C:DIR/");
  // The flag is the reverse of the option: 0 was passed, so checking is on; 1 below turns it off.
  EXPECT_TRUE(check);
  EXPECT_EQ(SetRestoreOptions(s.identity(), 1, nullptr), 0u);  // an absent list clears it
  ASSERT_TRUE(RestoreSelection(s.identity(), &stored, &check));
  EXPECT_TRUE(stored.empty());
  EXPECT_FALSE(check);
}

// A scan starts at sequence 0 and each call moves the sequence on, so it is set to 0 again before
// every new scan.
TEST_F(OperationsTest, ServiceResourcesAndNameSpaces) {
  uint32_t seq = 0;
  std::string name;
  EXPECT_EQ(ScanTargetServiceName(&seq, "*", &name), 0u);
  EXPECT_EQ(name, "WS1");
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(ScanTargetServiceName(&seq, "*", &name), 0xFFFDFFD2u);
  seq = 0;
  EXPECT_EQ(ScanTargetServiceName(&seq, "ws1", &name), 0u);
  seq = 0;
  EXPECT_EQ(ScanTargetServiceName(&seq, "WS2", &name), 0xFFFDFFD2u);

  seq = 0;
  std::vector<std::string> resources;
  while (ScanTargetServiceResource(&seq, &name) == 0) resources.push_back(name);
  // The workstation itself comes first, then the drives by letter.
  EXPECT_EQ(resources, (std::vector<std::string>{"WORKSTATION", "C:", "E:"}));  // D: hidden
  // The sequence ends at 27 though three names came back, so it is not a count of the names found.
  EXPECT_EQ(seq, 27u);

  int32_t type = -9;
  seq = 0;
  EXPECT_EQ(ScanSupportedNameSpaces(&seq, "c:", &type, &name), 0u);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(name, "OS/2");
  // A drive has one name space, so the second call ends the scan; the workstation below has two, 0
  // and then 4.
  EXPECT_EQ(ScanSupportedNameSpaces(&seq, "c:", &type, &name), 0xFFFDFFD0u);
  seq = 0;
  EXPECT_EQ(ScanSupportedNameSpaces(&seq, "WORKSTATION", &type, &name), 0u);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(ScanSupportedNameSpaces(&seq, "WORKSTATION", &type, &name), 0u);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(seq, 0xFFFFFFFFu);
  seq = 0;
  // A hidden drive is refused with a code other than the one that ends a scan.
  EXPECT_EQ(ScanSupportedNameSpaces(&seq, "D:", &type, &name), 0xFFFDFFC5u);

  ResourceInfo info;
  for (const char* ok : {"c:", "C"}) {
    // The call takes a writable `char*`, so a literal is copied into a buffer first.
    char resource[8];
    std::strcpy(resource, ok);
    EXPECT_EQ(GetTargetResourceInfo(resource, &info), 0u) << ok;
    EXPECT_GT(info.block_size, 0);
    EXPECT_GT(info.total_blocks, 0u);
  }
  // A malformed name such as "CX" has its own code; a hidden drive, an absent one and the
  // workstation share another.
  struct { const char* name; uint32_t code; } refused[] = {
      {"CX", 0xFFFDFFC5}, {"WORKSTATION", kBadArgument}, {"D:", kBadArgument}, {"Q:", kBadArgument}};
  for (const auto& r : refused) {
    char resource[16];
    std::strcpy(resource, r.name);
    EXPECT_EQ(GetTargetResourceInfo(resource, &info), r.code) << r.name;
  }
}

TEST_F(OperationsTest, TypeSelectionOptionAndErrorTexts) {
  std::string text, second;
  uint32_t required = 9, disallowed = 9;
  // Number 7 succeeds with an empty text, while 13 and 32 fail with different codes, so an empty
  // text alone is no sign of an error.
  struct { uint8_t n; uint32_t code; bool empty; } types[] = {
      {0, 0, false}, {7, 0, true}, {11, 0, false}, {13, 0xFFFDFFBF, true}, {32, 0xFFFDFFDB, true}};
  for (const auto& t : types) {
    EXPECT_EQ(GetTargetTypeString(t.n, &text, &required, &disallowed), t.code) << int(t.n);
    EXPECT_EQ(text.empty(), t.empty) << int(t.n);
    // Both values started at 9, so a zero here shows that the first call wrote both.
    EXPECT_EQ(required | disallowed, 0u);
  }
  EXPECT_EQ(GetTargetSelectionTypeStr(2, &text, &second), 0u);
  // Number 2 gives a pair of texts, the excluding one first.
  EXPECT_EQ(text, "Exclude drive");
  EXPECT_EQ(second, "Include drive");
  EXPECT_EQ(GetTargetSelectionTypeStr(0, &text, &second), 0xFFFDFFD9u);
  EXPECT_EQ(GetTargetSelectionTypeStr(5, &text, &second), 0xFFFDFFBEu);
  EXPECT_EQ(GetOpenModeOptionString(1, &text), 0u);
  EXPECT_EQ(GetOpenModeOptionString(2, &text), 0xFFFDFFCBu);
  EXPECT_EQ(GetOpenModeOptionString(24, &text), 0xFFFDFFDEu);
  uint32_t restore = 0;
  // An output the caller does not want may be null.
  EXPECT_EQ(GetUnsupportedOptions(nullptr, &restore), 0u);
  EXPECT_EQ(restore, 6u);
  EXPECT_EQ(ConvertTSAError(0xFFFDFFD7, &text), 0u);
  EXPECT_EQ(text.rfind("(OS2 v2.0 295) ", 0), 0u) << text;
  // 254 characters and the terminator make the 255 bytes the interface allows.
  EXPECT_LE(text.size(), 254u);
  EXPECT_EQ(ConvertTSAError(0xFFFDFFB0, &text), 0xFFFDFFB0u);
  // With 0 as input the same code comes back, so the check before it did not pass merely because
  // the input was returned.
  EXPECT_EQ(ConvertTSAError(0, &text), 0xFFFDFFB0u);
  std::string type, version;
  EXPECT_EQ(GetTargetServiceType("ws1", &type, &version), 0u);
  EXPECT_EQ(type + " " + version, "OS2 v2.0");
  EXPECT_EQ(GetTargetServiceType("other", &type, &version), kBadArgument);
}

// These operations take what they need as arguments, so the test does without the fixture.
TEST(NameOperationsTest, ConversionsAndTheFiveOperations) {
  std::string text = "C:\\DIR";
  ReplaceAll(&text, ":\\", ":");
  ReplaceAll(&text, ":", ":\\");
  // The two steps cancel out for a path that already has its root backslash, so converting an OS/2
  // path again does no harm.
  EXPECT_EQ(text, "C:\\DIR");
  EXPECT_EQ(AgentFormToOs2Path("C:DIR/FILE"), "C:\\DIR\\FILE");
  EXPECT_EQ(AgentFormToOs2Path("C:/DIR"), "C:\\DIR");
  EXPECT_EQ(Os2PathToAgentForm("C:\\DIR\\FILE"), "C:DIR/FILE");

  std::string first, second;
  uint16_t reverse = 9;
  EXPECT_EQ(GetNameSpaceTypeInfo(4, &reverse, &first, &second), 0u);
  EXPECT_EQ(first + second, ":/");
  EXPECT_EQ(reverse, 0);
  EXPECT_EQ(GetNameSpaceTypeInfo(5, &reverse, &first, &second), kBadNameSpace);

  // An empty name adds no separator of its own: "" and "DIR" as a parent give "DIR/", not "/DIR/".
  struct { const char* name; const char* terminal; uint16_t parent; const char* out; } cats[] = {
      {"C:", "DIR", 1, "C:DIR/"}, {"C:DIR", "FILE", 0, "C:DIR/FILE"},
      {"C:DIR/", "FILE", 0, "C:DIR/FILE"}, {"", "", 0, ""}, {"", "DIR", 1, "DIR/"}};
  for (const auto& c : cats) {
    std::string out;
    EXPECT_EQ(CatDataSetName(4, c.name, c.terminal, c.parent, &out), 0u);
    EXPECT_EQ(out, c.out) << c.name << "+" << c.terminal;
  }

  struct { const char* name; uint32_t code; const char* parent; const char* child; } seps[] = {
      {"C:DIR/SUB/FILE", 0, "C:DIR/SUB/", "FILE"}, {"C:DIR/SUB/", 0, "C:DIR/", "SUB"},
      {"C:FILE", 0, "C:", "FILE"}, {"C:/", 0, "C:/", ""}, {"C:", kInvalidPath, "", ""},
      {"FILE", kInvalidPath, "", ""}};
  for (const auto& c : seps) {
    // Fresh strings for each case show that a refusal leaves both outputs untouched.
    std::string parent, child;
    EXPECT_EQ(SeparateDataSetName(4, c.name, &parent, &child), c.code) << c.name;
    EXPECT_EQ(parent, c.parent) << c.name;
    EXPECT_EQ(child, c.child) << c.name;
  }

  // The same wildcard name passes or fails by the `wild` flag alone, and "nodrive" by the `parent`
  // flag.
  struct { const char* name; uint32_t ns; uint16_t parent, wild; uint32_t code; const char* out; } norms[] = {
      {"c:/Data/Mixed", 4, 0, 0, 0, "C:Data/Mixed"},
      {"c:/Data/Mixed", 0, 0, 0, 0, "C:DATA/MIXED"},
      {"C:DIR/*.TXT", 4, 0, 1, 0, "C:DIR/*.TXT"},
      {"C:D*R/FILE", 4, 0, 1, kInvalidPath, ""},
      {"C:DIR/*.TXT", 4, 0, 0, kInvalidPath, ""},
      {"nodrive", 0, 0, 0, 0, "NODRIVE"},
      {"nodrive", 0, 1, 0, kInvalidPath, ""},
      {"c:\\dir", 4, 1, 0, 0, "C:dir/"},
  };
  for (const auto& c : norms) {
    std::string out;
    EXPECT_EQ(NormalizeDataSetName(c.name, c.ns, c.parent, c.wild, &out), c.code) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }

  uint16_t count = 9;
  std::vector<uint16_t> names, separators;
  ASSERT_EQ(ParseDataSetName(4, "C:/OS2/SYSTEM", &count, &names, &separators), 0u);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(names, (std::vector<uint16_t>{0, 2, 3, 7}));
  // The colon is at 1 and the slashes at 2 and 6. Between the colon and the first slash lies an
  // empty name at 2, and the last name has no separator, given as 0.
  EXPECT_EQ(separators, (std::vector<uint16_t>{1, 2, 6, 0}));

  // 2 + 2046 = 2048 bytes, one more than kMaxNameLength.
  const std::string long_name = "C:" + std::string(2046, 'A');
  std::string out;
  EXPECT_EQ(NormalizeDataSetName(long_name.c_str(), 4, 0, 0, &out), kInvalidPath);
  EXPECT_EQ(CatDataSetName(4, long_name.c_str(), "X", 0, &out), kInvalidPath);
}

}  // namespace
}  // namespace os2agent

namespace os2agent {
namespace {

// Refused connects are answered ever later, and the fifth in a row ends the session; an
// accepted one starts the count again.
TEST_F(OperationsTest, RefusedConnectsSlowDownAndTheFifthEndsTheSession) {
  // The agent's clock is sped up so that the seconds of delay pass quickly; it is set back to 1 at
  // the end, as the scale would otherwise reach later tests.
  kel::SetTimeScale(1000);
  auto connect = [](SessionContext* s, const std::string& password) {
    std::vector<uint8_t> body;
    for (const std::string& text : {std::string("WS1"), std::string("FRED"), password}) {
      // Each text is sent with a 16-bit length, low byte first, that counts the terminator: "WS1"
      // becomes 4, 0, the three letters and 0.
      body.push_back(static_cast<uint8_t>(text.size() + 1));
      body.push_back(0);
      body.insert(body.end(), text.begin(), text.end());
      body.push_back(0);
    }
    std::vector<uint8_t> buffer(body.size() + 1, 0);
    std::memcpy(buffer.data(), body.data(), body.size());
    s->request_buffer = buffer.data();
    s->request_length = static_cast<uint32_t>(body.size());
    uint8_t reply[512];
    s->reply_buffer = s->reply_cursor = reply;
    s->reply_capacity = sizeof reply;
    // The first four bytes of the reply are kept for the completion code, which is read back
    // below.
    s->reply_length = 4;
    const uint32_t rc = DispatchWith(AgentOperationsTable(), s, 0);
    // The password is wiped from the request buffer once it was used.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), buffer.size()).find(password),
              password.empty() ? 0u : std::string::npos);
    // The first value is the dispatcher's own result, the second the code in the reply: a refused
    // connect is still a request that was answered.
    return std::make_pair(rc, LoadLe32(reply));
  };
  // One context serves all the connects, so the refusals add up within one session.
  SessionContext s{};
  s.session_id = 900;
  const uint64_t before = kel::NowMs();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(connect(&s, "WRONG"), std::make_pair(0u, kConnectRefused));
  // Only a lower bound is checked, since a busy machine can make the waits longer but not shorter.
  EXPECT_GE(kel::NowMs() - before, 7500u);  // 0.5 + 1 + 2 + 4 s of the agent's clock
  EXPECT_EQ(connect(&s, "SECRET"), std::make_pair(0u, 0u));
  // Without the accepted connect in between, the first of these would already be the fifth
  // refusal.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(connect(&s, "WRONG").first, 0u);
  EXPECT_EQ(connect(&s, "WRONG").first, kTransportFailure);
  kel::SetTimeScale(1);
  ReleaseSessionSlot(s.session_id);
}

}  // namespace
}  // namespace os2agent
