/*
 * Checks the one-shot queries at two levels. The first tests feed canned reply bytes through a
 * memory transport and compare the request bytes sent, so they pin the wire format and the mapping
 * of failures to codes. The fixture then runs a small port map server on its own thread, bound to
 * port 1562 of a second loopback address, and looks services up through PortmapService, which
 * reaches it by the installed remote query.
 */
#include "cmgr/net/protocol_queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/testdata/net_test_util.h"
#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/services/portmap_service.h"
#include "cmgr/transport/listening_socket.h"
#include "platform/core/machine.h"
#include "platform/win32/winsock/winsock.h"
#include "testing/temp_machine.h"

namespace cmgr {
namespace {

using net_testing::Bytes;

TEST(ProtocolQueriesTest, PortmapQueryWireForm) {
  // Reply: 2-byte payload, procedure 4, no flags; port 80.
  MemoryTransport transport(Bytes({0x02, 0, 0, 0, 0x04, 0, 0, 0, 0x50, 0x00}));
  uint16_t port = 0;
  ASSERT_EQ(QueryRemotePortmap(&transport, "svc", &port), 0u);
  EXPECT_EQ(port, 80);
  // The payload length 7 is the 4-byte string length plus three letters; the 8-byte header is not
  // counted and no terminator is sent.
  EXPECT_EQ(transport.sent(),
            Bytes({0x07, 0, 0, 0, 0x04, 0, 0, 0, 0x03, 0, 0, 0, 's', 'v', 'c'}));
  // Nothing may be left over, or the next message on the same transport would start in the middle
  // of this reply.
  EXPECT_EQ(transport.remaining(), 0u);
}

TEST(ProtocolQueriesTest, ProxyAddressQueryWireForm) {
  // The payload is 0x0C, or 12, raw bytes: the address carries no length prefix, unlike the host
  // name in the request.
  std::vector<uint8_t> reply = Bytes({0x0C, 0, 0, 0, 0x05, 0, 0, 0});
  const std::vector<uint8_t> address = Bytes({0, 0, 0, 1, 0, 0, 127, 0, 0, 9, 0x40, 0x01});
  reply.insert(reply.end(), address.begin(), address.end());
  MemoryTransport transport(reply);
  uint8_t got[12] = {};
  ASSERT_EQ(QueryProxyAddress(&transport, "HOSTC", got), 0u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 12), address);
  EXPECT_EQ(transport.sent(),
            Bytes({0x09, 0, 0, 0, 0x05, 0, 0, 0, 0x05, 0, 0, 0, 'H', 'O', 'S', 'T', 'C'}));
}

TEST(ProtocolQueriesTest, FailuresAnswerThePeersOrTheTransportsCode) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    uint32_t code;
  } cases[] = {
      // An exception reply: flag 2, the code 0xFFFE0621 as payload.
      {"exception", Bytes({0x04, 0, 0, 0, 0x04, 0, 0x02, 0, 0x21, 0x06, 0xFE, 0xFF}),
       kCmErrPortmapNoEntry},
      // The reply of an unknown procedure.
      {"procedure 0xFFFF", Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0, 0}), kCmErrRpcUnexpected},
      {"peer closed", {}, kCmErrTransportRead},
      {"reply cut short", Bytes({0x02, 0, 0, 0, 0x04, 0, 0, 0, 0x50}), kCmErrTransportRead},
  };
  for (const Case& c : cases) {
    MemoryTransport transport(c.reply);
    uint16_t port = 0;
    EXPECT_EQ(QueryRemotePortmap(&transport, "svc", &port), c.code) << c.what;
  }
  MemoryTransport refusing;
  // The request itself cannot be sent, so the query returns the write error without waiting for a
  // reply.
  refusing.FailSendsAfter(0, kCmErrTransportWrite);
  uint8_t address[12];
  EXPECT_EQ(QueryProxyAddress(&refusing, "HOSTC", address), kCmErrTransportWrite);
}

TEST(ProtocolQueriesTest, VersionBlockWireForm) {
  MemoryTransport transport;
  uint32_t code = 0;
  std::unique_ptr<RpcMessage> message = RpcMessage::New(&transport, 256, &code);
  ASSERT_TRUE(message);
  _SMVersion block = {1, 0, 0, 4, 0, 0, "Windows NT"};
  message->BeginMessage(kCmProcVersion);
  ASSERT_EQ(WriteVersionBlock(message.get(), block), 0u);
  ASSERT_EQ(message->EndMessage(), 0u);
  // The payload length 0x14 is 20: six single bytes, four for the name's length and ten letters.
  const std::vector<uint8_t> expected =
      Bytes({0x14, 0, 0, 0, 0x01, 0, 0, 0, 1, 0, 0, 4, 0, 0, 10, 0, 0, 0, 'W', 'i', 'n', 'd', 'o',
             'w', 's', ' ', 'N', 'T'});
  ASSERT_EQ(transport.sent(), expected);

  // Reading cuts a long name to 63 characters.
  std::vector<uint8_t> reply = Bytes({0, 0, 0, 0, 0x01, 0, 0, 0, 1, 0, 0, 3, 51, 0, 100, 0, 0, 0});
  reply.insert(reply.end(), 100, 'N');
  // The vector holds 118 bytes: 8 of header, 6 single bytes, 4 of length and 100 letters. The
  // payload is therefore 110, which fits the lowest length byte; a payload above 255 would need
  // the next byte too.
  reply[0] = static_cast<uint8_t>(reply.size() - 8);
  MemoryTransport incoming(reply);
  std::unique_ptr<RpcMessage> reader = RpcMessage::New(&incoming, 256, &code);
  uint16_t procedure = kCmProcVersion;
  ASSERT_EQ(reader->Receive(&procedure, true), 0u);
  _SMVersion read;
  // The filler leaves no zero bytes behind, so the name compares equal below only if
  // ReadVersionBlock writes the terminator itself.
  std::memset(&read, 0x55, sizeof read);
  ASSERT_EQ(ReadVersionBlock(reader.get(), &read), 0u);
  EXPECT_EQ(read.serviceMajor, 1);
  EXPECT_EQ(read.osMajor, 3);
  EXPECT_EQ(read.osMinor, 51);
  EXPECT_EQ(std::string(read.osName), std::string(63, 'N'));
}

// A remote connection manager's port map, reached over TCP port 1562 of another address.
class RemotePortmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<kel::testing::TempMachine>();
    remote_address_ = kel::testing::UniqueLoopbackAddress();
    ASSERT_TRUE(kel::RegisterHost("REMOTEPM", remote_address_));
    SOCKADDR_IN address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(kCmTcpPort);
    address.sin_addr.s_addr = inet_addr(remote_address_.c_str());
    uint32_t error = 0;
    listener_.reset(ListeningSocket::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &address, &error));
    ASSERT_TRUE(listener_) << std::hex << error;
    // The listener is bound before the thread starts, so a lookup made right after SetUp finds the
    // port open.
    server_ = std::thread([this] { Serve(); });
    InstallRemotePortmapQuery();
  }
  // Closing the listener makes the pending Accept answer kCmErrTransportShutDown, which ends
  // Serve; joining first would wait forever. The checks cover a SetUp that stopped at a failed
  // assertion before the listener or the thread existed.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
  }

  // Answers procedure 4 for "svc" with 4711 and anything else with 0xFFFE0621.
  void Serve() {
    for (;;) {
      SMTransport* accepted = nullptr;
      if (listener_->Accept(&accepted) == kCmErrTransportShutDown) return;
      // Other accept failures do not end the loop; without a transport there is nothing to serve.
      if (accepted == nullptr) continue;
      ++connections_;
      uint32_t code = 0;
      std::unique_ptr<RpcMessage> message = RpcMessage::New(accepted, 1024, &code);
      // Any procedure is accepted, and Receive stores the number that came in. The reply repeats
      // it, because the asking side rejects a reply with a different number.
      uint16_t procedure = RpcMessage::kAnyProcedure;
      if (message->Receive(&procedure, true) == 0) {
        char name[65] = {};
        uint32_t length = 64;
        message->ReadString(name, &length);
        message->FinishRead();
        message->BeginMessage(procedure);
        if (std::string(name) == "svc") message->WriteUInt16(4711);
        else message->WriteException(kCmErrPortmapNoEntry);
        message->EndMessage();
      }
      // The message was built on the accepted transport, so it is released before that transport
      // is deleted.
      message.reset();
      delete accepted;
    }
  }

  std::unique_ptr<kel::testing::TempMachine> machine_;
  std::string remote_address_;
  std::unique_ptr<ListeningSocket> listener_;
  std::thread server_;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> connections_{0};
};

TEST_F(RemotePortmapTest, LookupAsksTheRemoteConnectionManager) {
  uint32_t code = 0;
  std::unique_ptr<PortmapService> portmap(PortmapService::New(&code));
  ASSERT_TRUE(portmap);
  uint16_t port = 0;
  EXPECT_EQ(portmap->Lookup("REMOTEPM", nullptr, "svc", &port), 0u);
  EXPECT_EQ(port, 4711);
  EXPECT_EQ(portmap->Lookup(nullptr, remote_address_.c_str(), "svc", &port), 0u);
  // A name the remote side does not know answers its code, not 0.
  EXPECT_EQ(portmap->Lookup("remotepm", nullptr, "other", &port), kCmErrPortmapNoEntry);
  // Each lookup opened its own connection, the failed one included, so no answer came from a local
  // table or an earlier result.
  EXPECT_EQ(connections_.load(), 3);
}

}  // namespace
}  // namespace cmgr
