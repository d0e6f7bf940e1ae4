/*
 * Runs the port map against a temporary machine's registry, with a recording function in place of
 * the remote query. Each test starts with the manager's key present and an empty map, made by
 * Reset in SetUp. Stored values are also written and read directly through the registry calls, so
 * that the storage format is checked apart from Set and Get. The query pointer and the list of
 * recorded calls are global, so the fixture resets both around each test.
 */
#include "cmgr/services/portmap_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "platform/core/machine.h"
#include "platform/win32/registry/registry.h"
#include "testing/temp_machine.h"

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

struct RemoteCall {
  std::string address;
  std::string service;
};
// Global because RemoteQuery is a plain function pointer, which cannot carry a pointer to the
// fixture.
std::vector<RemoteCall> g_calls;

uint32_t FakeRemote(uint32_t address, const char* service, uint16_t* port) {
  in_addr a;
  a.s_addr = address;
  // Both texts are copied into strings here, which matters because inet_ntoa reuses its buffer on
  // the next call.
  g_calls.push_back({inet_ntoa(a), service});
  *port = 4321;
  return 0;
}

MachineOptions Named(const char* name) {
  MachineOptions options;
  options.name = name;
  return options;
}

bool PortmapKeyExists() {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortmapKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Makes the parent key. Without it Reset returns success but creates no map, and every later Set
// would fail.
void CreateManagerKey() {
  HKEY key = 0;
  char empty[] = "";
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPortmapParentKeyPath, 0, empty,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class PortmapServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts nonzero so that the check below proves New wrote the code.
    uint32_t code = 0xFFFFFFFF;
    map_.reset(PortmapService::New(&code));
    ASSERT_EQ(code, 0u);
    CreateManagerKey();
    ASSERT_EQ(map_->Reset(), 0u);
    g_calls.clear();
  }
  // The query outlives the fixture; left installed, it would break the test that expects
  // kCmErrConnect before installing one.
  void TearDown() override { PortmapService::SetRemoteQuery(nullptr); }

  // Writes a value of any type and length past Set, to build entries that Set itself never
  // produces.
  void PutValue(const char* name, DWORD type, std::vector<uint8_t> data) {
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortmapKeyPath, 0, KEY_SET_VALUE, &key), 0);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), 0);
    RegCloseKey(key);
  }

  // Declared before map_, so the machine exists before SetUp makes the map and is destroyed after
  // it.
  TempMachine machine_{Named("PORTHOST")};
  std::unique_ptr<PortmapService> map_;
};

TEST_F(PortmapServiceTest, SetGetRemove) {
  uint16_t port = 0;
  EXPECT_EQ(map_->Get("KelJobChannel", &port), kCmErrPortmapNoEntry);
  EXPECT_EQ(map_->Set("KelJobChannel", 5000), 0u);
  EXPECT_EQ(map_->Get("keljobchannel", &port), 0u);  // value names ignore case
  EXPECT_EQ(port, 5000);
  // Only the low 16 bits are stored.
  EXPECT_EQ(map_->Set("KelJobChannel", 65536 + 80), 0u);
  EXPECT_EQ(map_->Get("KelJobChannel", &port), 0u);
  EXPECT_EQ(port, 80);
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortmapKeyPath, 0, KEY_QUERY_VALUE, &key), 0);
  // Larger than the four bytes expected, so that an over-long value would show in the comparison
  // instead of failing the query.
  uint8_t data[8];
  DWORD size = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "KelJobChannel", nullptr, &type, data, &size), 0);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), (std::vector<uint8_t>{0x50, 0, 0, 0}));

  EXPECT_EQ(map_->Remove("KelJobChannel"), 0u);
  EXPECT_EQ(map_->Get("KelJobChannel", &port), kCmErrPortmapNoEntry);
  EXPECT_EQ(map_->Remove("KelJobChannel"), kCmErrPortmapRemove);
  EXPECT_EQ(map_->Remove("NeverSet"), kCmErrPortmapRemove);
}

TEST_F(PortmapServiceTest, OnlyAPortAsSetWritesItIsAnEntry) {
  // Each value breaks one rule: the first two have four bytes but the wrong type, the third has
  // the right type but two bytes. "Binary" even holds exactly what Set stores for port 80.
  PutValue("Text", REG_SZ, {'8', '0', 0, 0});
  PutValue("Binary", REG_BINARY, {0x50, 0, 0, 0});
  PutValue("Short", REG_DWORD, {0x50, 0});
  // A marker value: 7 must survive each refused Get, which shows that *port is written only on
  // success.
  uint16_t port = 7;
  for (const char* name : {"Text", "Binary", "Short"}) {
    EXPECT_EQ(map_->Get(name, &port), kCmErrPortmapNoEntry) << name;
    EXPECT_EQ(port, 7) << name;
  }
  // The data is 0x00010050, or 65,616; Get drops the high half and answers 80.
  PutValue("High", REG_DWORD, {0x50, 0x00, 0x01, 0x00});  // written by someone else
  EXPECT_EQ(map_->Get("High", &port), 0u);
  EXPECT_EQ(port, 80);
}

TEST_F(PortmapServiceTest, ResetEmptiesDeleteKeyRemovesAndABootForgets) {
  ASSERT_EQ(map_->Set("A", 1), 0u);
  ASSERT_EQ(map_->Set("B", 2), 0u);
  EXPECT_EQ(map_->Reset(), 0u);
  uint16_t port = 0;
  EXPECT_EQ(map_->Get("A", &port), kCmErrPortmapNoEntry);
  EXPECT_TRUE(PortmapKeyExists());

  ASSERT_EQ(map_->Set("A", 1), 0u);
  EXPECT_EQ(map_->DeleteKey(), 0u);
  EXPECT_FALSE(PortmapKeyExists());
  EXPECT_EQ(map_->Get("A", &port), kCmErrPortmapNoEntry);
  // Without the key (the connection manager not started) nothing can be registered.
  EXPECT_EQ(map_->Set("A", 1), kCmErrPortmapSave);
  EXPECT_EQ(map_->Remove("A"), kCmErrPortmapRemove);
  // The key is already deleted here, and deleting it again still answers 0.
  EXPECT_EQ(map_->DeleteKey(), 0u);

  ASSERT_EQ(map_->Reset(), 0u);
  ASSERT_EQ(map_->Set("A", 1), 0u);
  // The map was made volatile by Reset, so the boot drops it together with its entry.
  kel::CurrentMachine()->SimulateBoot();
  EXPECT_FALSE(PortmapKeyExists());
  EXPECT_EQ(map_->Get("A", &port), kCmErrPortmapNoEntry);
}

TEST_F(PortmapServiceTest, FailedWritesAreReported) {
  kel::FailNextRegistryWrites(1, ERROR_DISK_FULL);
  EXPECT_EQ(map_->Set("A", 1), kCmErrPortmapSave);
  // The injected failure applied to one write only, so the same call now succeeds and leaves an
  // entry for Remove to fail on.
  ASSERT_EQ(map_->Set("A", 1), 0u);
  kel::FailNextRegistryWrites(1, ERROR_DISK_FULL);
  EXPECT_EQ(map_->Remove("A"), kCmErrPortmapRemove);
  // A key that could not be deleted is not reported empty.
  kel::FailNextRegistryWrites(1, ERROR_ACCESS_DENIED);
  // The failure hits the delete; the create that follows opens the surviving key, so the answer is
  // the remove code and not the save code.
  EXPECT_EQ(map_->Reset(), kCmErrPortmapRemove);
  kel::FailNextRegistryWrites(0, 0);
}

TEST_F(PortmapServiceTest, ResetWithoutTheManagersKeyDoesNothing) {
  // A second machine without the manager's key. The map from SetUp can be used on it because it
  // keeps no key open between calls.
  TempMachine bare;
  EXPECT_EQ(map_->Reset(), 0u);
  EXPECT_FALSE(PortmapKeyExists());
}

TEST_F(PortmapServiceTest, LocalLookups) {
  PortmapService::SetRemoteQuery(&FakeRemote);
  ASSERT_EQ(map_->Set("KelInstallationChannel", 6001), 0u);
  uint16_t port = 0;
  EXPECT_EQ(map_->Lookup("porthost", nullptr, "KelInstallationChannel", &port), 0u);
  EXPECT_EQ(port, 6001);
  port = 0;
  EXPECT_EQ(map_->Lookup(nullptr, nullptr, "KelInstallationChannel", &port), 0u);
  EXPECT_EQ(port, 6001);
  // A local miss is final: it is not passed on to the installed query, as the empty call list
  // confirms.
  EXPECT_EQ(map_->Lookup("PortHost", nullptr, "Missing", &port), kCmErrPortmapNoEntry);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(PortmapServiceTest, RemoteLookupsResolveTheAddressFirst) {
  ASSERT_TRUE(kel::RegisterHost("FARHOST", "127.9.8.7"));
  uint16_t port = 0;
  // Without the protocol queries nothing is asked.
  EXPECT_EQ(map_->Lookup("farhost", nullptr, "KelJobChannel", &port), kCmErrConnect);

  PortmapService::SetRemoteQuery(&FakeRemote);
  EXPECT_EQ(map_->Lookup("farhost", nullptr, "KelJobChannel", &port), 0u);
  EXPECT_EQ(port, 4321);
  EXPECT_EQ(map_->Lookup(nullptr, "10.1.2.3", "KelJobChannel", &port), 0u);
  // The parts 0 and 255 are the ends of the accepted range, and a lone "0" is not a leading zero.
  EXPECT_EQ(map_->Lookup(nullptr, "0.255.0.9", "KelJobChannel", &port), 0u);
  // A host name wins over an address text.
  EXPECT_EQ(map_->Lookup("FARHOST", "10.1.2.3", "Other", &port), 0u);
  // Four, not five: the first lookup ran before the query was installed and was never recorded.
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[0].address, "127.9.8.7");
  EXPECT_EQ(g_calls[0].service, "KelJobChannel");
  EXPECT_EQ(g_calls[1].address, "10.1.2.3");
  EXPECT_EQ(g_calls[2].address, "0.255.0.9");
  EXPECT_EQ(g_calls[3].address, "127.9.8.7");
  EXPECT_EQ(g_calls[3].service, "Other");
}

TEST_F(PortmapServiceTest, UnknownHostsAndBadAddressesConnectNowhere) {
  PortmapService::SetRemoteQuery(&FakeRemote);
  uint16_t port = 0;
  EXPECT_EQ(map_->Lookup("nosuchhost.invalid", nullptr, "KelJobChannel", &port),
            kCmErrHostAddressUnknown);
  // Covers too few and too many parts, an empty part, values above 255, a leading zero,
  // hexadecimal, a sign, spaces on either side, trailing characters and a host name.
  for (const char* address : {"", "10.1", "10.1.2", "1.2.3.4.5", "256.1.1.1", "0x7f.0.0.1",
                              "localhost", "127.0.0.1 ", " 127.0.0.1", "1.2.3.", "01.2.3.4",
                              "1..2.3", "1.2.3.4x", "1234.1.1.1", "-1.2.3.4"}) {
    EXPECT_EQ(map_->Lookup(nullptr, address, "KelJobChannel", &port), kCmErrHostAddressUnknown)
        << address;
  }
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
