/*
 * Runs the IPX proxy against a temporary machine with its own registry and IPX network.
 * Registrations reach the host table in three ways: as real datagrams to the daemon thread, as
 * direct calls to the datagram handler, or as records written straight into the registry. Lookups,
 * listings and registry queries then show what was kept. Work done by a thread is awaited by
 * polling, since sending a datagram says nothing about when it is handled. Tests that depend on
 * ages or intervals switch to the manual clock, which moves only when they advance it.
 */
#include "cmgr/net/ipx_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/cm_sap.h"
#include "cmgr/net/ipx_proxy_config.h"
#include "cmgr/net/testdata/net_test_util.h"
#include "cmgr/util/segmented_array.h"
#include "cmgr/util/wildcard_pattern.h"
#include "platform/core/clock.h"
#include "platform/core/machine.h"
#include "platform/core/thread.h"
#include "platform/ipx/sap_table.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/winsock/socket_faults.h"
#include "platform/win32/winsock/winsock.h"
#include "platform/win32/winsock/wsipx.h"
#include "testing/temp_machine.h"
#include "testing/vtable_slot.h"

namespace {

using Address = std::vector<uint8_t>;
using net_testing::WaitFor;

// Seconds cut to 32 bits, the form in which a host record keeps its registration time.
uint32_t Now32() { return static_cast<uint32_t>(kel::WallNow()); }

class IpxProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.spx = true;
    options.extra["ipx.network"] = "0000BEEF";
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    ASSERT_TRUE(net_testing::CreateMachineKey(cmgr::kIpxProxyHostsKeyPath));
    // The code starts as 1 so that the check below proves New wrote the 0.
    uint32_t code = 1;
    proxy_.reset(IpxProxy::New(&code));
    ASSERT_TRUE(proxy_);
    ASSERT_EQ(code, 0u);
  }
  // The proxy goes first, so that its threads are gone before the sockets close and the clock
  // changes back. Faults and the manual clock live outside the fixture, so a test that ends early
  // would otherwise hand them on to the next one.
  void TearDown() override {
    proxy_.reset();
    for (SOCKET s : sockets_) closesocket(s);
    kel::ClearSocketFaults();
    kel::SetManualClock(false);
  }

  // A negative `sap_active` stands for a configuration with neither value: nothing is written, and
  // `server` is ignored.
  void Configure(int sap_active, const char* server) {
    if (sap_active < 0) return;
    ASSERT_EQ(cmgr::WriteIpxProxyConfig(server, static_cast<int16_t>(sap_active)), 0u);
  }

  // Writes a record behind the proxy's back, which allows ages, names and sizes that the daemon
  // would not store. An empty `address` leaves the 12 address bytes zero. `size` may be at most
  // 32, the length of the local buffer; any size other than 16 makes a record that does not
  // decode.
  void PutRecord(const std::string& name, uint32_t registered, const Address& address = {},
                 size_t size = cmgr::kProxyHostRecordSize) {
    cmgr::IpxHostRecord record;
    if (!address.empty()) std::memcpy(record.address, address.data(), 12);
    record.registered = registered;
    uint8_t data[32] = {};
    cmgr::EncodeHostRecord(record, data);
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath, 0, KEY_SET_VALUE,
                            &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_BINARY, data, static_cast<DWORD>(size)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  bool HasRecord(const std::string& name) {
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
      return false;
    DWORD size = 0;
    // Only the size is asked for, so a record of a wrong length is found as well.
    const bool found = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size) ==
                       ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
  }

  // A table key that cannot be opened also counts as 0, so a count of 0 does not prove that the
  // key is there.
  DWORD RecordCount() {
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
      return 0;
    DWORD values = 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return values;
  }

  SOCKET OpenIpx(uint16_t socket_number = 0) {
    SOCKET s = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    EXPECT_NE(s, INVALID_SOCKET);
    // TearDown closes what is listed here, so tests do not close these sockets themselves.
    sockets_.push_back(s);
    SOCKADDR_IPX address;
    std::memset(&address, 0, sizeof address);
    address.sa_family = AF_IPX;
    // Socket number 0 lets the system choose a free one.
    address.sa_socket = htons(socket_number);
    EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
    return s;
  }

  SOCKADDR_IPX DaemonAddress() {
    SOCKADDR_IPX address;
    std::memset(&address, 0, sizeof address);
    address.sa_family = AF_IPX;
    address.sa_netnum[3] = static_cast<char>(0xEF);
    address.sa_netnum[2] = static_cast<char>(0xBE);
    const ULONG node = inet_addr(machine_->address().c_str());
    std::memcpy(address.sa_nodenum + 2, &node, 4);
    address.sa_socket = htons(cmgr::kIpxProxySocket);
    return address;
  }

  void SendToDaemon(SOCKET from, const std::vector<uint8_t>& datagram) {
    SOCKADDR_IPX to = DaemonAddress();
    ASSERT_EQ(sendto(from, reinterpret_cast<const char*>(datagram.data()),
                     static_cast<int32_t>(datagram.size()), 0, reinterpret_cast<SOCKADDR*>(&to),
                     14),
              static_cast<int32_t>(datagram.size()));
  }

  // The encoder has no 64-character limit of its own, so a 65-character name yields a 72-byte
  // datagram that the receiving side must refuse.
  std::vector<uint8_t> Registration(const std::string& name, uint16_t spx_socket = 0x4001) {
    uint8_t out[cmgr::kProxyDatagramBuffer];
    const uint32_t n = cmgr::EncodeRegistration(spx_socket, name.c_str(), out, sizeof out);
    return std::vector<uint8_t>(out, out + n);
  }

  // StartDaemon returns before the daemon's transport is ready, so a datagram sent straight after
  // it could be lost; waiting for daemon_listening closes that gap.
  void StartDaemonAndWait() {
    ASSERT_EQ(proxy_->StartDaemon(), 0u);
    ASSERT_TRUE(WaitFor([&] { return proxy_->daemon_listening(); }));
  }

  std::vector<std::string> List(const char* pattern) {
    uint32_t code = 0;
    WildcardPattern p(pattern, &code);
    SegmentedArray* names = nullptr;
    EXPECT_EQ(proxy_->ListLocal(p, &names), 0u);
    std::vector<std::string> out;
    if (names == nullptr) return out;
    for (uint32_t i = 0; i < names->GetCount(); ++i) {
      // 65 bytes is the element size of the listing, and GetAt copies a whole element.
      char name[65];
      names->GetAt(i, name);
      out.push_back(name);
    }
    delete names;
    return out;
  }

  // A sender's IPX address of this machine, for registrations fed to the daemon directly.
  Address Sender() {
    const SOCKADDR_IPX a = DaemonAddress();
    Address out(14);
    std::memcpy(out.data(), &a, 14);
    return out;
  }

  // Declared before the proxy, so it is destroyed after it: the proxy's threads and registry calls
  // need the machine to the end.
  std::unique_ptr<kel::testing::TempMachine> machine_;
  std::unique_ptr<IpxProxy> proxy_;
  std::vector<SOCKET> sockets_;
};

// With the clock standing still, the registration time is exactly the moment of sending. The table
// key exists from SetUp, so the first successful lookup shows that the daemon stored the record.
TEST_F(IpxProxyTest, RegistrationCountsFor960SecondsOfTheClock) {
  kel::SetManualClock(true);
  StartDaemonAndWait();
  SOCKET sender = OpenIpx();
  SendToDaemon(sender, Registration("A"));  // the 8-byte registration of a one-letter host
  uint8_t address[12] = {};
  ASSERT_TRUE(WaitFor([&] { return proxy_->LookupLocal("A", address) == 0; }));
  // Network and node of the sender, then the SPX II socket from the registration.
  SOCKADDR_IPX from;
  int32_t length = sizeof from;
  ASSERT_EQ(getsockname(sender, reinterpret_cast<SOCKADDR*>(&from), &length), 0);
  // The offset of 2 skips the address family; the 10 bytes compared are network 4 and node 6.
  EXPECT_EQ(std::memcmp(address, reinterpret_cast<uint8_t*>(&from) + 2, 10), 0);
  EXPECT_EQ(address[10], 0x40);
  EXPECT_EQ(address[11], 0x01);

  // At an age of 959 seconds the host still counts, and the lower-case name finds it too. One more
  // second makes 960, which is no longer below the lifetime.
  kel::AdvanceClock(959 * 1000);
  EXPECT_EQ(proxy_->LookupLocal("a", address), 0u);
  kel::AdvanceClock(1000);
  EXPECT_EQ(proxy_->LookupLocal("A", address), kCmErrProxyHostNotRegistered);
  // An expired record is gone from the registry after the lookup, unlike after a listing, which
  // leaves it in place.
  EXPECT_FALSE(HasRecord("A"));
}

TEST_F(IpxProxyTest, ListingSkipsExpiredAndOversizedEntriesAndKeepsThem) {
  // The clock stands still: on a busy machine a second may pass before the listing.
  kel::SetManualClock(true);
  const uint32_t now = Now32();
  // The ages are 0, 959 and 960, so OLD is the first to be too old. The 65-character name would
  // need 66 bytes with its NUL, and SHORT is one byte short of a record.
  PutRecord("ALPHA", now);
  PutRecord("BRAVO", now - 959);
  PutRecord("OLD", now - 960);
  PutRecord(std::string(65, 'L'), now);
  PutRecord("SHORT", now, {}, 15);
  const std::vector<std::string> all = List("*");
  EXPECT_EQ(all, (std::vector<std::string>{"ALPHA", "BRAVO"}));
  EXPECT_EQ(List("b*"), (std::vector<std::string>{"BRAVO"}));
  EXPECT_TRUE(List("Z*").empty());
  // Listing only reads: the expired record that it skipped is still stored.
  EXPECT_TRUE(HasRecord("OLD"));
  // The longest name that fits the listing's buffer is listed.
  PutRecord(std::string(64, 'M'), now);
  EXPECT_EQ(List("M*"), (std::vector<std::string>{std::string(64, 'M')}));
}

// A missing table is an ordinary state and not an error of its own: the listing succeeds with no
// names, and lookups give the same code as for an unknown host. Empty and null names get that code
// too.
TEST_F(IpxProxyTest, MissingTableListsNothingAndLooksUpNothing) {
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath), ERROR_SUCCESS);
  EXPECT_TRUE(List("*").empty());
  uint8_t address[12];
  EXPECT_EQ(proxy_->LookupLocal("ALPHA", address), kCmErrProxyHostNotRegistered);
  EXPECT_EQ(proxy_->LookupLocal("", address), kCmErrProxyHostNotRegistered);
  EXPECT_EQ(proxy_->LookupLocal(nullptr, address), kCmErrProxyHostNotRegistered);
}

TEST_F(IpxProxyTest, DaemonStartKeepsCurrentRegistrationsAndAsksNoOne) {
  // A registered host elsewhere on the network, listening where a re-register request would go.
  const std::string other = kel::testing::UniqueLoopbackAddress();
  SOCKET catcher = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockets_.push_back(catcher);
  SOCKADDR_IN at;
  std::memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons(cmgr::kIpxProxySocket);
  at.sin_addr.s_addr = inet_addr(other.c_str());
  ASSERT_EQ(bind(catcher, reinterpret_cast<SOCKADDR*>(&at), sizeof at), 0);
  Address address = {0, 0, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0x40, 0x01};
  // Offset 6 is the node's third byte: network 4, then the node's two leading zeros. The records
  // thus point at the catcher's own address.
  std::memcpy(address.data() + 6, &at.sin_addr.s_addr, 4);

  const uint32_t now = Now32();
  // Only YOUNG may survive the start: OLD has reached 960 seconds, SHORT is 8 bytes instead of 16,
  // and the last name is longer than 64 characters.
  PutRecord("YOUNG", now - 500, address);
  PutRecord("OLD", now - 960, address);
  PutRecord("SHORT", now, address, 8);
  PutRecord(std::string(100, 'L'), now, address);
  StartDaemonAndWait();

  EXPECT_TRUE(HasRecord("YOUNG"));
  EXPECT_FALSE(HasRecord("OLD"));
  EXPECT_FALSE(HasRecord("SHORT"));
  EXPECT_FALSE(HasRecord(std::string(100, 'L')));
  uint8_t found[12];
  ASSERT_EQ(proxy_->LookupLocal("YOUNG", found), 0u);
  EXPECT_EQ(Address(found, found + 12), address);

  // The receive must run into its timeout. A request sent during the start would already be queued
  // and would make recv succeed at once.
  const int32_t timeout_ms = 100;
  ASSERT_EQ(setsockopt(catcher, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                       4),
            0);
  char buffer[16];
  EXPECT_EQ(recv(catcher, buffer, sizeof buffer, 0), SOCKET_ERROR);
}

// The table lives in the registry and not in the object, so a new proxy must know the host without
// hearing from it again.
TEST_F(IpxProxyTest, RegistrationSurvivesARestartOfTheProxy) {
  StartDaemonAndWait();
  SOCKET sender = OpenIpx();
  SendToDaemon(sender, Registration("HOSTR"));
  uint8_t address[12];
  ASSERT_TRUE(WaitFor([&] { return proxy_->LookupLocal("HOSTR", address) == 0; }));
  proxy_->Stop();
  EXPECT_EQ(proxy_->thread_count(), 0u);
  proxy_.reset();

  uint32_t code = 0;
  proxy_.reset(IpxProxy::New(&code));
  StartDaemonAndWait();
  EXPECT_EQ(proxy_->LookupLocal("HOSTR", address), 0u);
  // And the restarted daemon takes registrations.
  SendToDaemon(sender, Registration("HOSTS"));
  EXPECT_TRUE(WaitFor([&] { return proxy_->LookupLocal("HOSTS", address) == 0; }));
}

TEST_F(IpxProxyTest, OnlyWellFormedRegistrationsFromIpxSendersAreStored) {
  const Address sender = Sender();
  // Calls the handler directly on this thread, with no daemon running, so the table can be checked
  // right after each call without waiting.
  auto feed = [&](const std::vector<uint8_t>& d, const Address& from) {
    return proxy_->HandleDaemonDatagram(d.data(), static_cast<uint32_t>(d.size()), from.data(),
                                        static_cast<int32_t>(from.size()));
  };
  std::vector<uint8_t> unterminated = Registration("HOST");
  unterminated.pop_back();
  std::vector<uint8_t> other_word = Registration("HOST");
  other_word[0] = 3;
  // In order: first word 3, first word 0, a re-register request, fewer than 4 bytes, no NUL, a
  // 65-character name and an empty name.
  const std::vector<std::vector<uint8_t>> ignored = {
      other_word, {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0}, unterminated, Registration(std::string(65, 'H')),
      {2, 0, 0, 0, 0x40, 0x01, 0}};
  // The handler answers 0 for ignored datagrams as well, so only the record count below shows that
  // nothing was stored.
  for (const auto& d : ignored) EXPECT_EQ(feed(d, sender), 0u);
  Address inet_sender = sender;
  // The first byte holds the address family, 6 for IPX; 2 is AF_INET. The next case cuts the
  // 14-byte address to 13.
  inet_sender[0] = 2;
  EXPECT_EQ(feed(Registration("HOST"), inet_sender), 0u);
  EXPECT_EQ(feed(Registration("HOST"), Address(sender.begin(), sender.begin() + 13)), 0u);
  EXPECT_EQ(RecordCount(), 0u);

  EXPECT_EQ(feed(Registration(std::string(64, 'H')), sender), 0u);
  EXPECT_EQ(RecordCount(), 1u);
}

// Names full of separators, dots and wildcards must each become one value in the table. Looking
// all four up only after the last was stored shows that none replaced another, and the count shows
// that nothing else was added.
TEST_F(IpxProxyTest, HostNamesAreValueNamesNeverPaths) {
  const Address sender = Sender();
  const char* names[] = {"..\\..\\SOFTWARE", "a/b/../c", "C:\\WINNT", "*"};
  for (const char* name : names) {
    const std::vector<uint8_t> d = Registration(name);
    proxy_->HandleDaemonDatagram(d.data(), static_cast<uint32_t>(d.size()), sender.data(), 14);
  }
  uint8_t address[12];
  for (const char* name : names) EXPECT_EQ(proxy_->LookupLocal(name, address), 0u) << name;
  EXPECT_EQ(RecordCount(), 4u);
  EXPECT_EQ(List("*").size(), 4u);
  // A pattern is a match operand: "\*" matches the host named "*" only.
  EXPECT_EQ(List("\\*"), (std::vector<std::string>{"*"}));
}

TEST_F(IpxProxyTest, FullTableTakesNewHostsOnlyWhenExpiredOnesCanGo) {
  EXPECT_EQ(cmgr::kProxyMaxHosts, 4096u);
  constexpr uint32_t kCap = 8;
  // A cap of 8 reaches the full state without writing 4096 records.
  proxy_->set_max_hosts_for_testing(kCap);
  kel::SetManualClock(true);
  const uint32_t now = Now32();
  // H0 is exactly 960 seconds old and the other seven are fresh, so one place can be won back.
  for (uint32_t i = 0; i < kCap; ++i) PutRecord("H" + std::to_string(i), i == 0 ? now - 960 : now);
  const Address sender = Sender();
  auto feed = [&](const std::string& name) {
    // Socket 0x5555 differs from the zero addresses PutRecord stores, which makes a renewal
    // visible in the record.
    const std::vector<uint8_t> d = Registration(name, 0x5555);
    proxy_->HandleDaemonDatagram(d.data(), static_cast<uint32_t>(d.size()), sender.data(), 14);
  };
  // The expired entry makes room for one more.
  feed("NEW1");
  EXPECT_TRUE(HasRecord("NEW1"));
  EXPECT_FALSE(HasRecord("H0"));
  // The table is full again and now holds no expired record, so this host is turned away without
  // an error.
  feed("NEW2");
  EXPECT_FALSE(HasRecord("NEW2"));
  EXPECT_EQ(RecordCount(), kCap);
  // A host already in the table still renews its registration.
  feed("H7");
  uint8_t address[12];
  ASSERT_EQ(proxy_->LookupLocal("H7", address), 0u);
  EXPECT_EQ(address[10], 0x55);
  // A full table looks for expired entries again only after a minute.
  PutRecord("H1", now - 2000);
  kel::AdvanceClock(59 * 1000);
  feed("NEW3");
  EXPECT_FALSE(HasRecord("NEW3"));
  EXPECT_TRUE(HasRecord("H1"));
  kel::AdvanceClock(1000);
  feed("NEW3");
  EXPECT_TRUE(HasRecord("NEW3"));
  EXPECT_FALSE(HasRecord("H1"));
}

TEST_F(IpxProxyTest, StopEndsTheDaemonThroughItsClosedTransport) {
  // Counted before the start, because the process may already have threads that are not the
  // proxy's.
  const int before = kel::LiveThreadCount();
  StartDaemonAndWait();
  EXPECT_EQ(proxy_->thread_count(), 1u);
  EXPECT_EQ(kel::LiveThreadCount(), before + 1);
  proxy_->Stop();
  EXPECT_EQ(proxy_->thread_count(), 0u);
  EXPECT_FALSE(proxy_->daemon_listening());
  // A thread's handle is signalled just before its last act, which the count follows.
  EXPECT_TRUE(WaitFor([&] { return kel::LiveThreadCount() == before; }));
  // Stop without threads does nothing; the object starts again.
  proxy_->Stop();
  StartDaemonAndWait();
  // A second start while the daemon runs also answers 0 but adds no thread, as the count of 1
  // shows.
  EXPECT_EQ(proxy_->StartDaemon(), 0u);
  EXPECT_EQ(proxy_->thread_count(), 1u);
}

// Even rounds stop the proxy right after the start, odd rounds go straight to deletion. Forty
// rounds give the new thread a chance to be caught at different points of its start. The final
// thread count shows that no daemon outlived its proxy.
TEST_F(IpxProxyTest, StopAndDeletionRaceNothingWhileTheDaemonStarts) {
  const int before = kel::LiveThreadCount();
  for (int i = 0; i < 40; ++i) {
    uint32_t code = 0;
    std::unique_ptr<IpxProxy> proxy(IpxProxy::New(&code));
    ASSERT_EQ(proxy->StartDaemon(), 0u);
    if (i % 2 == 0) {
      // The daemon is still making its transport: it must see the stop and end within Stop's
      // wait, not block in a receive no one will close.
      proxy->Stop();
      EXPECT_EQ(proxy->thread_count(), 0u) << i;
      EXPECT_FALSE(proxy->daemon_listening());
    }
    // Deleting a proxy whose daemon may still be creating its transport waits for it.
  }
  EXPECT_TRUE(WaitFor([&] { return kel::LiveThreadCount() == before; }));
}

TEST_F(IpxProxyTest, RepeatedReceiveErrorsBackOff) {
  StartDaemonAndWait();
  SOCKET sender = OpenIpx();
  constexpr int kFailures = 20;
  // Armed only once the daemon is listening, so that its start does not use up the faults.
  kel::FailNextSocketCalls(kel::SocketCall::kRecvFrom, kFailures, WSAENETDOWN);
  const auto start = std::chrono::steady_clock::now();
  // The first datagram wakes the daemon; the receives after it fail until the faults run out.
  SendToDaemon(sender, {9, 9, 9, 9});
  SendToDaemon(sender, Registration("LATE"));
  uint8_t address[12];
  ASSERT_TRUE(WaitFor([&] { return proxy_->LookupLocal("LATE", address) == 0; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Twenty failures have 19 gaps; at about 10 ms each that is 190 ms, of which three quarters, 142
  // ms, are required so that coarse timers do not fail the test. Without a pause between failures
  // the loop would finish far sooner.
  EXPECT_GE(elapsed, std::chrono::milliseconds(10 * (kFailures - 1) * 3 / 4));
}

// The daemon starts only when the flag is missing or 1, and registration only when it is 0 and a
// server is named. A flag of 2 starts neither, so the two roles are not simple opposites.
TEST_F(IpxProxyTest, WhichRoleStartsFollowsTheConfiguration) {
  struct Case {
    int sap_active;  // -1: missing
    const char* server;
    uint32_t daemon;
    uint32_t registration;
  } cases[] = {
      {-1, nullptr, 0, kCmErrProxyStart},
      {1, "PROXYSRV", 0, kCmErrProxyStart},
      {0, nullptr, kCmErrProxyStart, kCmErrProxyStart},
      {0, "", kCmErrProxyStart, kCmErrProxyStart},
      {0, "PROXYSRV", kCmErrProxyStart, 0},
      {2, "PROXYSRV", kCmErrProxyStart, kCmErrProxyStart},
  };
  for (const Case& c : cases) {
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, cmgr::kCmConfigKeyPath, 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // The values of the case before must go first, because Configure writes nothing for -1 and
    // leaves the server alone when it is null. The results are ignored since a value may already
    // be missing.
    RegDeleteValueA(key, cmgr::kIpxSapActiveValue);
    RegDeleteValueA(key, cmgr::kIpxProxyServerValue);
    RegCloseKey(key);
    Configure(c.sap_active, c.server);
    uint32_t code = 0;
    std::unique_ptr<IpxProxy> proxy(IpxProxy::New(&code));
    EXPECT_EQ(proxy->StartDaemon(), c.daemon) << c.sap_active;
    // Starting succeeds although no server of that name is advertised here: the start checks the
    // configuration, not whether the server can be reached.
    EXPECT_EQ(proxy->StartRegistration(0x4001), c.registration) << c.sap_active;
    EXPECT_EQ(proxy->thread_count(), (c.daemon == 0 ? 1u : 0u) + (c.registration == 0 ? 1u : 0u));
    proxy->Stop();
    EXPECT_EQ(proxy->thread_count(), 0u);
  }
}

// Advertises `name` by SAP at this machine's node and the given socket.
void Advertise(const char* name, uint16_t socket_number) {
  kel::ipx::SapEntry entry;
  entry.type = cmgr::kCmSapObjectType;
  entry.name = name;
  // The 12 bytes are network 4, node 6 and socket 2. Network bytes 2 and 3 make 0000BEEF, the IPv4
  // address fills the node's last four bytes from offset 6, and the socket is stored high byte
  // first.
  entry.address[2] = 0xBE;
  entry.address[3] = 0xEF;
  const ULONG node = inet_addr(kel::CurrentMachine()->address().c_str());
  std::memcpy(entry.address + 6, &node, 4);
  entry.address[10] = static_cast<uint8_t>(socket_number >> 8);
  entry.address[11] = static_cast<uint8_t>(socket_number);
  entry.owner = kel::CurrentMachine()->root();
  ASSERT_EQ(kel::ipx::SapTable(kel::CurrentMachine()->network_dir()).Add(entry), 0u);
}

TEST_F(IpxProxyTest, RegistrationThreadSendsToTheServersDaemonEveryInterval) {
  kel::SetManualClock(true);
  Configure(0, "PROXYSRV");
  // The advertised socket, 0x4444, is deliberately not the one listened on: the registration must
  // keep the server's network and node but go to socket 0x8806.
  Advertise("PROXYSRV", 0x4444);
  // Opened before the thread starts, since the first registration is sent at once and would
  // otherwise find no receiver.
  SOCKET daemon = OpenIpx(cmgr::kIpxProxySocket);
  ASSERT_EQ(proxy_->StartRegistration(0x4001), 0u);

  const int32_t timeout_ms = 50;
  ASSERT_EQ(setsockopt(daemon, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                       4),
            0);
  const std::vector<uint8_t> expected = Registration(machine_->name(), 0x4001);
  char buffer[256];
  int32_t received = SOCKET_ERROR;
  auto receive = [&] { return (received = recv(daemon, buffer, sizeof buffer, 0)) != SOCKET_ERROR; };
  // The first one goes at once.
  ASSERT_TRUE(WaitFor(receive));
  ASSERT_EQ(received, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + expected.size()), expected);
  // No other before the interval has passed on the clock.
  EXPECT_FALSE(receive());
  // 299 of the 300 seconds have passed, so nothing may be sent yet.
  kel::AdvanceClock(cmgr::kProxyRegistrationInterval - 1000);
  EXPECT_FALSE(receive());
  // The next one comes when it has. The thread may not have been waiting yet when the clock
  // moved, so the clock moves on until it sends.
  ASSERT_TRUE(WaitFor([&] {
    kel::AdvanceClock(1000);
    return receive();
  }));
  ASSERT_EQ(received, static_cast<int32_t>(expected.size()));
  // The thread is waiting out an interval on a clock that no longer moves, so Stop has to wake it
  // rather than wait for the time to pass.
  proxy_->Stop();
  EXPECT_EQ(proxy_->thread_count(), 0u);
}

// The two failures are told apart: no server configured, and a configured server that SAP does not
// know. On success the 14 bytes are family 0-1, network 2-5, node 6-11 and socket 12-13, with
// 0x8806 in place of the advertised 0x4444.
TEST_F(IpxProxyTest, ServerAddressComesFromSapWithTheDaemonsSocket) {
  uint8_t address[14];
  EXPECT_EQ(proxy_->GetServerAddress(address), kCmErrProxyNoServer);
  Configure(0, "PROXYSRV");
  EXPECT_EQ(proxy_->GetServerAddress(address), kCmErrProxyServerAddress);
  Advertise("PROXYSRV", 0x4444);
  ASSERT_EQ(proxy_->GetServerAddress(address), 0u);
  EXPECT_EQ(address[0], 6);
  EXPECT_EQ(address[12], 0x88);
  EXPECT_EQ(address[13], 0x06);
  const ULONG node = inet_addr(machine_->address().c_str());
  EXPECT_EQ(std::memcmp(address + 8, &node, 4), 0);
  // Without a registration transport nothing is sent.
  EXPECT_EQ(proxy_->SendRegistration(), kCmErrDatagramShutDown);
}

TEST_F(IpxProxyTest, LookupWithoutAServerNameNeverOpensAConnection) {
  const Address stored = {0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x40, 0x01};
  PutRecord("KNOWN", Now32(), stored);
  // The next socket() call will fail, whoever makes it. It serves as a tripwire: the lookups must
  // leave it armed, and the socket call below then has to fail.
  kel::FailNextSocketCalls(kel::SocketCall::kSocket, 1, WSAEMFILE);
  uint8_t address[12];
  ASSERT_EQ(proxy_->Lookup("KNOWN", address), 0u);
  EXPECT_EQ(Address(address, address + 12), stored);
  EXPECT_EQ(proxy_->Lookup("UNKNOWN", address), kCmErrProxyHostNotRegistered);
  // The armed fault is still there: no socket was made.
  EXPECT_EQ(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII), INVALID_SOCKET);

  // With a server name that SAP does not know, the lookup goes to the network and fails there.
  proxy_->SetServerName("NOSUCHPROXY");
  // The local table holds KNOWN, yet the lookup fails: once a server is named, there is no falling
  // back to local records.
  EXPECT_EQ(proxy_->Lookup("KNOWN", address), kCmErrProxyServerAddress);
  proxy_->SetServerName(std::string(80, 'P').c_str());
  // The 80 characters are cut to 63, which with the NUL fill a 64-byte name buffer.
  EXPECT_EQ(std::string(proxy_->server_name()), std::string(63, 'P'));
  proxy_->SetServerName(nullptr);
  // A null name clears the server, so lookups are local again.
  EXPECT_EQ(proxy_->Lookup("KNOWN", address), 0u);
}

TEST_F(IpxProxyTest, ConfigurationValues) {
  char server[65] = "unchanged";
  int16_t flag = 7;
  // The key exists (SetUp made it) but holds neither value.
  EXPECT_EQ(cmgr::ReadIpxProxyConfig(server, sizeof server, &flag), kCmErrProxyConfig);
  // The flag is 1 and not the 7 it started as: the default is set even when the call ends in an
  // error because neither value exists.
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(cmgr::WriteIpxProxyConfig("INSTALLER", 0), 0u);
  ASSERT_EQ(cmgr::ReadIpxProxyConfig(server, sizeof server, &flag), 0u);
  EXPECT_STREQ(server, "INSTALLER");
  EXPECT_EQ(flag, 0);
  // The flag is stored sign-extended and read back from its low 16 bits.
  ASSERT_EQ(cmgr::WriteIpxProxyConfig(nullptr, -1), 0u);
  // -1 is stored as FF FF FF FF, and this reader does not narrow it. The null server above also
  // left INSTALLER in place, which the small buffer below relies on.
  EXPECT_EQ(cmgr::ReadIpxSapActive(), 0xFFFFFFFFu);
  ASSERT_EQ(cmgr::ReadIpxProxyConfig(nullptr, 0, &flag), 0u);
  EXPECT_EQ(flag, -1);
  // A name that does not fit the reader's buffer is not read; the flag still is.
  char small[4] = "abc";
  // INSTALLER needs 10 bytes with its NUL and only 4 are offered. The call still succeeds because
  // the flag was read, so 0 alone does not mean that a name was found.
  ASSERT_EQ(cmgr::ReadIpxProxyConfig(small, sizeof small, &flag), 0u);
  EXPECT_STREQ(small, "");

  // The hosts key lies under the configuration key, and RegDeleteKeyA refuses a key that has
  // subkeys, so it must go first.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, cmgr::kCmConfigKeyPath), ERROR_SUCCESS);
  EXPECT_EQ(cmgr::ReadIpxProxyConfig(server, sizeof server, &flag), kCmErrProxyConfig);
  // Writing opens the key but does not create it, so a missing key is an error here, while
  // ReadIpxSapActive falls back to 1.
  EXPECT_EQ(cmgr::WriteIpxProxyConfig("X", 1), kCmErrProxyConfig);
  EXPECT_EQ(cmgr::ReadIpxSapActive(), 1u);
}

TEST(IpxProxySlotsTest, VirtualOrderIsTheContract) {
  using kel::testing::DocumentedSlot;
  // The destructor is declared first and takes slot 0, so the operations count from 1. Code built
  // against the base class calls by slot, and inserting or reordering a virtual would send such
  // calls to the wrong operation.
  EXPECT_EQ(DocumentedSlot(&IpxProxyBase::Connect), 1u);
  EXPECT_EQ(DocumentedSlot(&IpxProxyBase::LookupLocal), 2u);
  EXPECT_EQ(DocumentedSlot(&IpxProxyBase::ListLocal), 3u);
  // The proxy's own operations are those same slots.
  EXPECT_EQ(DocumentedSlot(&IpxProxy::Connect), 1u);
  EXPECT_EQ(DocumentedSlot(&IpxProxy::ListLocal), 3u);
}

}  // namespace
