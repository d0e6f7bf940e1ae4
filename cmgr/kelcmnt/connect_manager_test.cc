// The connection manager object: construction, protocols, configuration, Start and Stop with
// real listeners on the machine's own loopback address.
#include "cmgr/kelcmnt/connect_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/kelcmnt/testdata/cm_tcp_client.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/net/ipx_proxy.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "cmgr/services/portmap_service.h"
#include "cmgr/transport/deadline_transport.h"
#include "platform/core/clock.h"
#include "testing/wait_until.h"
#include "platform/core/thread.h"
#include "platform/win32/winsock/socket_faults.h"
#include "platform/win32/registry/registry.h"
#include "tools/cm_protocol_client.h"
#include "testing/vtable_slot.h"

namespace {

using kel::testing::WaitUntil;

using Client = CmTcpClient;

// Whether the peer closed `fd` (end of stream or a reset), waiting up to 20 s.
bool ClosedByPeer(int fd) {
  timeval limit = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void SetConfigValue(const char* name, const char* text) {
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCmConfigKey, 0, KEY_SET_VALUE, &key), 0);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           static_cast<DWORD>(strlen(text) + 1)),
            0);
  RegCloseKey(key);
}

kel::testing::MachineOptions Options(bool tcp, bool spx, const char* name = "") {
  kel::testing::MachineOptions options;
  options.tcp = tcp;
  options.spx = spx;
  options.name = name;
  return options;
}

std::unique_ptr<ConnectManager> Create() {
  uint32_t error = 0;
  std::unique_ptr<ConnectManager> manager(CreateConnectManager(&error));
  EXPECT_EQ(error, 0u);
  return manager;
}

TEST(ConnectManagerTest, ConstructionOnATcpMachine) {
  CmTestMachine machine(Options(true, false, "ABCDEFGHIJKLMNOPQRSTU"));
  auto manager = Create();
  ASSERT_NE(manager, nullptr);
  EXPECT_STREQ(manager->GetComputerName(), "ABCDEFGHIJKLMNO");
  const _SMVersion* v = manager->GetOwnVersion();
  EXPECT_EQ(v->serviceMajor, 1);
  EXPECT_EQ(v->serviceMinor, 0);
  EXPECT_EQ(v->reserved1, 0);
  EXPECT_EQ(v->osMajor, 4);
  EXPECT_EQ(v->osMinor, 0);
  EXPECT_EQ(v->reserved2, 0);
  EXPECT_STREQ(v->osName, "Windows NT");
  EXPECT_STREQ(manager->ProtocolName(0), "TCP");
  EXPECT_EQ(manager->ProtocolName(1), nullptr);
  PortmapService* portmap = nullptr;
  EXPECT_EQ(manager->GetPortmap(&portmap), 0u);
  EXPECT_NE(portmap, nullptr);
  IpxProxy* proxy = reinterpret_cast<IpxProxy*>(1);
  EXPECT_EQ(manager->GetIpxProxy(&proxy), kCmErrNoIpxProxy);
  EXPECT_EQ(proxy, nullptr);
  char text[128];
  EXPECT_EQ(manager->GetErrorText(kCmErrNoListener, text, sizeof text), 0u);
  EXPECT_STRNE(text, "");
}

TEST(ConnectManagerTest, ProtocolOrder) {
  struct Case {
    bool tcp, spx;
    const char* preferred;
    std::vector<std::string> order;
  } cases[] = {
      {true, true, nullptr, {"TCP", "SPX"}},
      {true, true, "spx", {"SPX", "TCP"}},
      {true, true, "Tcp", {"TCP", "SPX"}},
      {true, false, "SPX", {"TCP"}},
      {false, true, nullptr, {"SPX"}},
  };
  for (const Case& c : cases) {
    CmTestMachine machine(Options(c.tcp, c.spx));
    if (c.preferred) {
      HKEY key = 0;
      char empty[] = "";
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCmConfigKey, 0, empty, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr);
      RegCloseKey(key);
      SetConfigValue(kPreferredProtocolValue, c.preferred);
    }
    auto manager = Create();
    ASSERT_NE(manager, nullptr);
    std::vector<std::string> order;
    for (uint32_t i = 0; manager->ProtocolName(i) != nullptr; ++i)
      order.push_back(manager->ProtocolName(i));
    EXPECT_EQ(order, c.order) << (c.preferred ? c.preferred : "none");
    if (!c.tcp) {
      PortmapService* portmap = reinterpret_cast<PortmapService*>(1);
      EXPECT_EQ(manager->GetPortmap(&portmap), kCmErrNoPortmap);
      EXPECT_EQ(portmap, reinterpret_cast<PortmapService*>(1));
      IpxProxy* proxy = nullptr;
      EXPECT_EQ(manager->GetIpxProxy(&proxy), 0u);
      EXPECT_NE(proxy, nullptr);
    }
  }
}

TEST(ConnectManagerTest, NoProtocolFailsConstructionAndLogsIt) {
  CmTestMachine machine(Options(false, false));
  uint32_t error = 0;
  EXPECT_EQ(CreateConnectManager(&error), nullptr);
  EXPECT_EQ(error, kCmErrNoProtocols);
  EXPECT_NE(machine.ReadLog().find("0xfffe0602"), std::string::npos) << machine.ReadLog();
}

TEST(ConnectManagerTest, IpxProxyConfiguration) {
  CmTestMachine machine;
  auto manager = Create();
  char server[65];
  memset(server, 'x', sizeof server);
  int16_t sap = 7;
  // Nothing configured: the buffer is emptied, the flag says 1.
  EXPECT_EQ(manager->GetIpxProxyConfig(server, sizeof server, &sap), kCmErrProxyConfig);
  EXPECT_STREQ(server, "");
  EXPECT_EQ(sap, 1);

  EXPECT_EQ(manager->SetIpxProxyConfig("PROXYHOST", 0), 0u);
  EXPECT_EQ(manager->GetIpxProxyConfig(server, sizeof server, &sap), 0u);
  EXPECT_STREQ(server, "PROXYHOST");
  EXPECT_EQ(sap, 0);
  EXPECT_EQ(manager->SetIpxProxyConfig(nullptr, -1), 0u);
  EXPECT_EQ(manager->GetIpxProxyConfig(nullptr, 0, &sap), 0u);
  EXPECT_EQ(sap, -1);

  // A name stored without its terminator, as long as the buffer: still terminated.
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCmConfigKey, 0, KEY_SET_VALUE, &key), 0);
  const std::string eight = "ABCDEFGH";
  RegSetValueExA(key, "IpxProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(eight.data()),
                 8);
  RegCloseKey(key);
  char small[8];
  EXPECT_EQ(manager->GetIpxProxyConfig(small, sizeof small, &sap), 0u);
  EXPECT_STREQ(small, "ABCDEFG");
  // One too long for the buffer is not read at all, and the buffer is left empty.
  char tiny[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(manager->GetIpxProxyConfig(tiny, sizeof tiny, &sap), 0u);
  EXPECT_STREQ(tiny, "");

  // A write that fails makes the answer a failure, though the other one went through.
  kel::FailNextRegistryWrites(1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(manager->SetIpxProxyConfig("SECOND", 1), kCmErrProxyConfig);
  EXPECT_EQ(manager->GetIpxProxyConfig(server, sizeof server, &sap), 0u);
  EXPECT_EQ(sap, 1);
}

TEST(ConnectManagerTest, StartListensAndStopEndsEveryThread) {
  CmTestMachine machine;
  {
    std::ofstream old(machine.log_path());
    old << "an earlier failure\n";
  }
  auto manager = Create();
  ASSERT_EQ(manager->Start(), 0u);
  EXPECT_EQ(machine.ReadLog(), "");
  EXPECT_EQ(manager->ListenerCount(), 1u);
  Client client(machine.address());
  ASSERT_GE(client.fd, 0);
  EXPECT_EQ(client.Version(), 0u);
  EXPECT_EQ(manager->ConnectionCount(), 1u);
  // A port registered now is found; after Stop the map is gone.
  PortmapService* portmap = nullptr;
  ASSERT_EQ(manager->GetPortmap(&portmap), 0u);
  EXPECT_EQ(portmap->Set("svc", 4000), 0u);

  EXPECT_EQ(manager->Stop(), 0u);
  EXPECT_FALSE(manager->HasRunningThreads());
  EXPECT_EQ(manager->ConnectionCount(), 0u);
  EXPECT_NE(client.Version(), 0u);  // closed by Stop
  EXPECT_EQ(ConnectCmTcp(machine.address()), -1);
  uint16_t port = 0;
  EXPECT_EQ(portmap->Get("svc", &port), kCmErrPortmapNoEntry);
  EXPECT_EQ(manager->Stop(), 0u);
}

TEST(ConnectManagerTest, StartWithoutListenerIsLoggedAndStopsCleanly) {
  CmTestMachine machine;
  // Someone else holds the port.
  CmPortHolder holder(machine.address());
  ASSERT_TRUE(holder.held());
  auto manager = Create();
  EXPECT_EQ(manager->Start(), kCmErrNoListener);
  const std::string log = machine.ReadLog();
  EXPECT_NE(log.find("ERROR: 0xfffe0603"), std::string::npos) << log;
  EXPECT_NE(log.find("DESCRIPTION"), std::string::npos) << log;
  EXPECT_EQ(manager->Stop(), 0u);
  EXPECT_EQ(manager->Stop(), 0u);
  EXPECT_FALSE(manager->HasRunningThreads());
}

TEST(ConnectManagerTest, HundredConnectionsAreServedAndTheNextIsClosed) {
  CmTestMachine machine;
  auto manager = Create();
  ASSERT_EQ(manager->Start(), 0u);
  std::vector<std::unique_ptr<Client>> clients;
  for (uint32_t i = 0; i < kCmMaxConnections; ++i) {
    clients.push_back(std::make_unique<Client>(machine.address()));
    ASSERT_EQ(clients.back()->Version(), 0u) << i;
  }
  EXPECT_EQ(manager->ConnectionCount(), kCmMaxConnections);
  Client extra(machine.address());
  ASSERT_GE(extra.fd, 0);  // the system accepted it
  EXPECT_NE(extra.Version(), 0u);
  for (auto& c : clients) EXPECT_EQ(c->Version(), 0u);

  // Once the manager has seen a client leave, the next one is served.
  clients.front().reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (manager->ConnectionCount() == kCmMaxConnections &&
         std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  ASSERT_EQ(manager->ConnectionCount(), kCmMaxConnections - 1);
  Client next(machine.address());
  EXPECT_EQ(next.Version(), 0u);
  EXPECT_EQ(manager->Stop(), 0u);
  EXPECT_FALSE(manager->HasRunningThreads());
}

TEST(ConnectManagerTest, StopWaitsForALongOperationOfAService) {
  CmTestMachine machine;
  auto manager = Create();
  ASSERT_EQ(AddServiceRecord(manager->GetServicesRegistry(), EchoServiceSpec()), 0u);
  ASSERT_EQ(manager->Start(), 0u);
  Client client(machine.address());
  ASSERT_EQ(client.protocol->ConnectService("Echo File System", "", ""), 0u);
  // Procedure 97: the service is busy until the gate file exists; its first reply says the
  // operation has begun.
  const std::string gate = machine.machine().root() + "/gate";
  RpcMessage* message = client.protocol->message();
  message->BeginMessage(97);
  message->WriteString(gate.c_str());
  ASSERT_EQ(message->EndMessage(), 0u);
  uint16_t procedure = 97;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  message->FinishRead();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    manager->Stop();
    stopped = true;
  });
  // Stop has closed the listener and the connection (the client sees its end) and now waits
  // for the operation, which still runs: it cannot have returned.
  EXPECT_TRUE(ClosedByPeer(client.fd));
  ASSERT_TRUE(WaitUntil([&] { return manager->ListenerCount() == 0; }));
  EXPECT_EQ(manager->ConnectionCount(), 1u);
  EXPECT_FALSE(stopped);
  { std::ofstream open_gate(gate); }
  stopper.join();
  EXPECT_FALSE(manager->HasRunningThreads());
  EXPECT_EQ(manager->ConnectionCount(), 0u);
  EXPECT_EQ(StoredUseCount(manager->GetServicesRegistry(), "Echo File System"), 0);
}

TEST(ConnectManagerTest, StartAndStopFromTwoThreadsDoNotOverlap) {
  CmTestMachine machine;
  for (int round = 0; round < 5; ++round) {
    auto manager = Create();
    std::atomic<uint32_t> started{1};
    std::thread starter([&] { started = manager->Start(); });
    std::thread stopper([&] { manager->Stop(); });
    starter.join();
    stopper.join();
    // Whichever came first, once both returned the manager is down or up, never half.
    if (manager->ListenerCount() != 0) {
      EXPECT_EQ(started, 0u);
      EXPECT_EQ(manager->Stop(), 0u);
    }
    EXPECT_FALSE(manager->HasRunningThreads());
  }
}

TEST(ConnectManagerTest, AcceptedConnectionsAreKeptAlive) {
  CmTestMachine machine;
  auto manager = Create();
  ASSERT_EQ(manager->Start(), 0u);
  Client client(machine.address());
  ASSERT_EQ(client.Version(), 0u);
  // The server's end of the connection: local address and port 1562, established, with the
  // keep-alive timer running (timer kind 2).
  in_addr a;
  inet_pton(AF_INET, machine.address().c_str(), &a);
  char local[32];
  snprintf(local, sizeof local, "%08X:061A", a.s_addr);
  FILE* table = fopen("/proc/net/tcp", "r");
  ASSERT_NE(table, nullptr);
  char line[512];
  bool found = false, kept_alive = false;
  while (fgets(line, sizeof line, table)) {
    unsigned slot, state, timer;
    char local_field[64], remote_field[64], queues[64];
    if (sscanf(line, " %u: %63s %63s %x %63s %x:", &slot, local_field, remote_field, &state,
               queues, &timer) != 6)
      continue;
    if (strcmp(local_field, local) != 0 || state != 1) continue;
    found = true;
    kept_alive = timer == 2;
  }
  fclose(table);
  EXPECT_TRUE(found);
  EXPECT_TRUE(kept_alive);
  manager->Stop();
}

TEST(ConnectManagerTest, ListenerBacksOffWhileAcceptKeepsFailing) {
  CmTestMachine machine;
  auto manager = Create();
  ASSERT_EQ(manager->Start(), 0u);
  // The next six accepts fail as without descriptors (WSAEMFILE). An accept the listener is in
  // already is not touched, so the failures come in at most two runs, before and after the
  // first client: each run pauses 10, 20, 40 ... ms, which is at least 70 + 70 ms in all.
  const auto begin = std::chrono::steady_clock::now();
  kel::FailNextSocketCalls(kel::SocketCall::kAccept, 6, 10024);
  Client first(machine.address());
  ASSERT_EQ(first.Version(), 0u);
  Client second(machine.address());
  ASSERT_EQ(second.Version(), 0u);
  const auto waited = std::chrono::steady_clock::now() - begin;
  kel::ClearSocketFaults();
  EXPECT_GE(waited, std::chrono::milliseconds(140));  // a listener that spins takes no time
  manager->Stop();
}


// The manual clock for one test; real time again before the manager stops (Stop polls on it).
struct SteppedClock {
  SteppedClock() { kel::SetManualClock(true); }
  ~SteppedClock() { kel::SetManualClock(false); }
};

TEST(ConnectManagerTest, SilentAndStalledPeersLoseTheirPlacesOnTheSteppedClock) {
  struct Case {
    const char* what;
    std::string sent;
    uint64_t closed_after_ms;  // of virtual time
  } cases[] = {
      {"nothing", "", DeadlineTransport::kRequestWithinMs},
      {"half a header", std::string("\x00\x01\x80", 3), DeadlineTransport::kMessageWithinMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CmTestMachine machine;
    auto manager = Create();
    ASSERT_EQ(manager->Start(), 0u);
    std::vector<int> stalled;
    {
      SteppedClock clock;
      for (uint32_t i = 0; i < kCmMaxConnections; ++i) {
        const int fd = ConnectCmTcp(machine.address());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.sent.size()));
        stalled.push_back(fd);
      }
      // Every connection thread waits for its peer, with the deadline the bytes sent give it.
      const uint64_t due = kel::NowMs() + c.closed_after_ms;
      ASSERT_TRUE(WaitUntil([&] { return kel::ArmedDeadlinesUntil(due) == kCmMaxConnections; }));
      ASSERT_EQ(manager->ConnectionCount(), kCmMaxConnections);
      // Every place is held: the next engine is turned away.
      Client refused(machine.address());
      EXPECT_NE(refused.Version(), 0u);
      // Just before the time-out the places are still held; past it they are free again.
      kel::AdvanceClock(c.closed_after_ms - 1);
      Client early(machine.address());
      EXPECT_NE(early.Version(), 0u);
      EXPECT_EQ(manager->ConnectionCount(), kCmMaxConnections);
      kel::AdvanceClock(2);
      ASSERT_TRUE(WaitUntil([&] { return manager->ConnectionCount() == 0; }))
          << manager->ConnectionCount() << " still held";
      for (int fd : stalled) EXPECT_TRUE(ClosedByPeer(fd));
      Client fresh(machine.address());
      EXPECT_EQ(fresh.Version(), 0u);
    }
    for (int fd : stalled) close(fd);
    EXPECT_EQ(manager->Stop(), 0u);
  }
}

TEST(ConnectManagerTest, APeerThatKeepsAskingKeepsItsPlaceAndAConnectedEngineMayIdle) {
  CmTestMachine machine;
  auto manager = Create();
  ASSERT_EQ(AddServiceRecord(manager->GetServicesRegistry(), EchoServiceSpec()), 0u);
  ASSERT_EQ(manager->Start(), 0u);
  {
    SteppedClock clock;
    // Each complete request gives the peer another minute.
    Client asking(machine.address());
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(asking.Version(), 0u) << i;
      kel::AdvanceClock(DeadlineTransport::kRequestWithinMs - 1000);
    }
    ASSERT_EQ(asking.Version(), 0u);
    // Connected to a service, an engine waits for its operator as long as it must.
    Client engine(machine.address());
    ASSERT_EQ(engine.protocol->ConnectService("Echo File System", "", ""), 0u);
    kel::AdvanceClock(10 * 60 * 1000);
    // The one that stopped asking loses its place in the timer's pass that leaves the engine be.
    EXPECT_TRUE(ClosedByPeer(asking.fd));
    ASSERT_TRUE(WaitUntil([&] { return manager->ConnectionCount() == 1; }));
    RpcMessage* message = engine.protocol->message();
    message->BeginMessage(42);
    message->WriteUInt32(0x01020304);
    ASSERT_EQ(message->EndMessage(), 0u);
    uint16_t procedure = 42;
    ASSERT_EQ(message->Receive(&procedure, true), 0u);
    uint32_t echoed = 0;
    EXPECT_EQ(message->ReadUInt32(&echoed), 0u);
    EXPECT_EQ(echoed, 0x01020304u);
    message->FinishRead();
  }
  EXPECT_EQ(manager->Stop(), 0u);
}

TEST(ConnectManagerSlotsTest, VirtualOrderIsTheContract) {
  using B = ConnectManagerBase;
  using kel::testing::DocumentedSlot;
  EXPECT_EQ(DocumentedSlot(&B::Start), 1u);
  EXPECT_EQ(DocumentedSlot(&B::Stop), 2u);
  EXPECT_EQ(DocumentedSlot(&B::Connect), 3u);
  EXPECT_EQ(DocumentedSlot(&B::GetErrorText), 4u);
  EXPECT_EQ(DocumentedSlot(&B::GetIpxProxyConfig), 5u);
  EXPECT_EQ(DocumentedSlot(&B::GetIpxProxy), 6u);
  EXPECT_EQ(DocumentedSlot(&B::ListServices), 7u);
  EXPECT_EQ(DocumentedSlot(&B::ListServers), 8u);
  EXPECT_EQ(DocumentedSlot(&B::GetVersionBlock), 9u);
  EXPECT_EQ(DocumentedSlot(&B::GetPortmap), 10u);
  EXPECT_EQ(DocumentedSlot(&B::Disconnect), 11u);
  EXPECT_EQ(DocumentedSlot(&B::SetIpxProxyConfig), 12u);
}

}  // namespace
