/*
 * Runs the TCP and SPX protocols against a temporary machine with its own name, address, registry
 * and SAP table. Each test starts a listener or prepares a name, then checks where the listener is
 * bound, how it is made known to others and which code a failed connect or listen gives. For SPX
 * the SAP entry is compared with the address really bound, and the tests cover a stale entry, a
 * foreign one, publishing through a proxy server and the lookup order when connecting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/cm_sap.h"
#include "cmgr/net/ipx_proxy.h"
#include "cmgr/net/ipx_proxy_config.h"
#include "cmgr/net/spx_protocol.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/net/testdata/net_test_util.h"
#include "cmgr/transport/listening_socket.h"
#include "cmgr/transport/sm_transport.h"
#include "platform/core/clock.h"
#include "platform/core/machine.h"
#include "platform/ipx/sap_table.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/winsock/winsock.h"
#include "platform/win32/winsock/wsipx.h"
#include "testing/temp_machine.h"

namespace {

// Accepts one connection on `listener`, and checks that bytes cross it both ways.
void ExpectConnection(ListenerTransport* listener, SMTransport* client) {
  // The client has already connected, so its connection is waiting and Accept can run on the same
  // thread. The exchange is also strictly in turn, which lets one thread play both ends.
  SMTransport* served = nullptr;
  ASSERT_EQ(listener->Accept(&served), 0u);
  std::unique_ptr<SMTransport> server(served);
  uint32_t count = 0;
  ASSERT_EQ(client->Send("ping", 4, &count), 0u);
  // Four bytes are received into five zeroed ones, so the text stays terminated for the string
  // comparison.
  char buffer[5] = {};
  ASSERT_EQ(server->Receive(buffer, 4, &count), 0u);
  EXPECT_STREQ(buffer, "ping");
  ASSERT_EQ(server->Send("pong", 4, &count), 0u);
  ASSERT_EQ(client->Receive(buffer, 4, &count), 0u);
  EXPECT_STREQ(buffer, "pong");
}

class NetProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.spx = true;
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    ASSERT_TRUE(net_testing::CreateMachineKey(cmgr::kCmConfigKeyPath));
    uint32_t code = 0;
    proxy_.reset(IpxProxy::New(&code));
    ASSERT_TRUE(proxy_);
  }
  // SpxProtocol was given a plain pointer to the proxy, so it is destroyed before the proxy is.
  void TearDown() override {
    spx_.reset();
    proxy_.reset();
  }

  // The fixture keeps ownership, and a second call destroys the earlier protocol. The code starts
  // at 1 so that the check proves New sets it to 0.
  SpxProtocol* MakeSpx() {
    uint32_t code = 1;
    spx_.reset(SpxProtocol::New(proxy_.get(), &code));
    EXPECT_EQ(code, 0u);
    return spx_.get();
  }

  // The advertisement of this computer's connection manager, if any.
  std::vector<kel::ipx::SapEntry> Advertised() {
    return kel::ipx::SapTable(machine_->network_dir()).Find(cmgr::kCmSapObjectType,
                                                            machine_->name());
  }

  std::unique_ptr<kel::testing::TempMachine> machine_;
  std::unique_ptr<IpxProxy> proxy_;
  std::unique_ptr<SpxProtocol> spx_;
};

TEST_F(NetProtocolTest, TcpListensOnPort1562AndConnectsByName) {
  uint32_t code = 0;
  std::unique_ptr<TcpProtocol> tcp(TcpProtocol::New(&code));
  EXPECT_STREQ(tcp->GetName(), "TCP");
  ListenerTransport* raw = nullptr;
  ASSERT_EQ(tcp->Listen(&raw), 0u);
  std::unique_ptr<ListenerTransport> listener(raw);
  const SOCKADDR& bound = static_cast<ListeningSocket*>(raw)->local_address();
  SOCKADDR_IN in;
  // Copied rather than cast, so the generic address is not read through a pointer of another type.
  std::memcpy(&in, &bound, sizeof in);
  EXPECT_EQ(ntohs(in.sin_port), 1562);
  EXPECT_EQ(in.sin_addr.s_addr, inet_addr(machine_->address().c_str()));

  SMTransport* client = nullptr;
  ASSERT_EQ(tcp->Connect(machine_->name().c_str(), &client), 0u);
  std::unique_ptr<SMTransport> owned(client);
  ExpectConnection(raw, client);
}

TEST_F(NetProtocolTest, TcpConnectToAnUnknownNameIsNotResolvable) {
  uint32_t code = 0;
  std::unique_ptr<TcpProtocol> tcp(TcpProtocol::New(&code));
  // The pointer starts out non-null so that the check below proves Connect clears it on failure.
  SMTransport* client = reinterpret_cast<SMTransport*>(1);
  EXPECT_EQ(tcp->Connect("no-such-host.invalid", &client), kCmErrNoNetworkAddress);
  EXPECT_EQ(client, nullptr);
  // A known host where nothing listens: the transport's code.
  ASSERT_TRUE(kel::RegisterHost("SILENT", kel::testing::UniqueLoopbackAddress()));
  // This name resolves, so the failure comes from the connection attempt and has a different code
  // from the unknown name above.
  EXPECT_EQ(tcp->Connect("SILENT", &client), kCmErrConnect);
  EXPECT_EQ(client, nullptr);
}

TEST_F(NetProtocolTest, SpxAdvertisesItsListenerByComputerNameAndWithdrawsIt) {
  SpxProtocol* spx = MakeSpx();
  EXPECT_STREQ(spx->GetName(), "SPX");
  ListenerTransport* raw = nullptr;
  ASSERT_EQ(spx->Listen(&raw), 0u);
  std::unique_ptr<ListenerTransport> listener(raw);
  EXPECT_TRUE(spx->advertised());
  EXPECT_EQ(proxy_->thread_count(), 0u);
  const std::vector<kel::ipx::SapEntry> ads = Advertised();
  ASSERT_EQ(ads.size(), 1u);
  const SOCKADDR& bound = static_cast<ListeningSocket*>(raw)->local_address();
  // The 2 skips the address family at the front of the socket address. The 12 bytes after it are
  // network (4), node (6) and socket (2), the same layout as the advertised address.
  EXPECT_EQ(std::memcmp(ads[0].address, reinterpret_cast<const uint8_t*>(&bound) + 2, 12), 0);
  // Bytes 10 and 11 are the socket number; zero would mean that an unbound socket had been
  // advertised.
  EXPECT_NE(ads[0].address[10] | ads[0].address[11], 0);

  SMTransport* client = nullptr;
  ASSERT_EQ(spx->Connect(machine_->name().c_str(), &client), 0u);
  std::unique_ptr<SMTransport> owned(client);
  ExpectConnection(raw, client);

  // The listener is still alive here, so it is the protocol's destruction that withdraws the
  // entry.
  spx_.reset();
  EXPECT_TRUE(Advertised().empty());
}

TEST_F(NetProtocolTest, SpxReplacesAStaleAdvertisementOfTheSameName) {
  kel::ipx::SapEntry stale;
  stale.type = cmgr::kCmSapObjectType;
  stale.name = machine_->name();
  // A made-up address, so the comparison at the end can tell a replaced entry from one left in
  // place.
  stale.address[11] = 0x77;
  // The entry belongs to this machine, which is what separates this case from the foreign owner in
  // the next test, where Listen fails.
  stale.owner = machine_->root();
  ASSERT_EQ(kel::ipx::SapTable(machine_->network_dir()).Add(stale), 0u);
  ListenerTransport* raw = nullptr;
  ASSERT_EQ(MakeSpx()->Listen(&raw), 0u);
  std::unique_ptr<ListenerTransport> listener(raw);
  const std::vector<kel::ipx::SapEntry> ads = Advertised();
  ASSERT_EQ(ads.size(), 1u);
  const SOCKADDR& bound = static_cast<ListeningSocket*>(raw)->local_address();
  EXPECT_EQ(std::memcmp(ads[0].address, reinterpret_cast<const uint8_t*>(&bound) + 2, 12), 0);
}

TEST_F(NetProtocolTest, SpxListenFailsWhenAnotherMachineHoldsTheName) {
  kel::ipx::SapEntry foreign;
  foreign.type = cmgr::kCmSapObjectType;
  foreign.name = machine_->name();
  foreign.owner = "/another/machine";
  ASSERT_EQ(kel::ipx::SapTable(machine_->network_dir()).Add(foreign), 0u);
  ListenerTransport* raw = reinterpret_cast<ListenerTransport*>(1);
  EXPECT_EQ(MakeSpx()->Listen(&raw), kCmErrSapAdvertise);
  EXPECT_EQ(raw, nullptr);
  EXPECT_FALSE(spx_->advertised());
  // Listen never advertised anything, so destroying the protocol must not remove an entry of the
  // same name.
  spx_.reset();
  // The other machine's advertisement stays.
  EXPECT_EQ(Advertised().size(), 1u);
}

TEST_F(NetProtocolTest, SpxPublishedThroughAProxyServerMakesNoSapRegistration) {
  // The configuration is written before Listen, which then leaves publishing to the proxy object:
  // its thread count goes to 1, where the plain SAP case has 0.
  ASSERT_EQ(cmgr::WriteIpxProxyConfig("PROXYSRV", 0), 0u);
  ListenerTransport* raw = nullptr;
  ASSERT_EQ(MakeSpx()->Listen(&raw), 0u);
  std::unique_ptr<ListenerTransport> listener(raw);
  EXPECT_FALSE(spx_->advertised());
  EXPECT_TRUE(Advertised().empty());
  EXPECT_EQ(proxy_->thread_count(), 1u);
  // The proxy's thread is stopped before the protocol goes away.
  proxy_->Stop();
  spx_.reset();
  EXPECT_TRUE(Advertised().empty());
}

TEST_F(NetProtocolTest, SpxConnectUsesTheProxyTableBeforeSap) {
  ListenerTransport* raw = nullptr;
  ASSERT_EQ(MakeSpx()->Listen(&raw), 0u);
  std::unique_ptr<ListenerTransport> listener(raw);
  // "GHOST" is known only to the local proxy table, at this machine's listener.
  const SOCKADDR& bound = static_cast<ListeningSocket*>(raw)->local_address();
  cmgr::IpxHostRecord record;
  // The record holds the real listener's address under a name that was not advertised over SAP, so
  // a working connection to GHOST can only have come through the table.
  std::memcpy(record.address, reinterpret_cast<const uint8_t*>(&bound) + 2, 12);
  record.registered = static_cast<uint32_t>(kel::WallNow());
  uint8_t data[16];
  cmgr::EncodeHostRecord(record, data);
  // RegOpenKeyExA opens existing keys and does not create them, so the key has to be made first.
  ASSERT_TRUE(net_testing::CreateMachineKey(cmgr::kIpxProxyHostsKeyPath));
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, cmgr::kIpxProxyHostsKeyPath, 0, KEY_SET_VALUE,
                          &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "GHOST", 0, REG_BINARY, data, sizeof data), ERROR_SUCCESS);
  RegCloseKey(key);

  SMTransport* client = nullptr;
  ASSERT_EQ(spx_->Connect("GHOST", &client), 0u);
  std::unique_ptr<SMTransport> owned(client);
  ExpectConnection(raw, client);

  // Neither the table nor SAP knows this one.
  EXPECT_EQ(spx_->Connect("NOBODY", &client), kCmErrNoNetworkAddress);
  EXPECT_EQ(client, nullptr);
}

}  // namespace
