// The IPX family through the Winsock calls, as the connection manager's transports use it.
#include "platform/ipx/ipx_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/machine.h"
#include "platform/ipx/ipx_address.h"
#include "platform/win32/winsock/nspapi.h"
#include "platform/win32/winsock/winsock.h"
#include "platform/win32/winsock/wsipx.h"
#include "testing/temp_machine.h"
#include "testing/wait_until.h"

namespace {

// Gives each test a fresh simulated machine with SPX switched on and a known network number. Open
// records its sockets in sockets_, and TearDown closes them before the members are destroyed, so
// machine_ still exists while they close.
class IpxSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::ipx::EnsureIpxProvider();
    kel::testing::MachineOptions options;
    options.spx = true;
    // Eight hex digits for the four network bytes: 0000BEEF is expected back as 00 00 BE EF in a
    // bound address.
    options.extra["ipx.network"] = "0000BEEF";
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
  }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
  }

  // EXPECT rather than ASSERT, because a gtest ASSERT needs a void function. A failed open is
  // therefore reported, and the caller goes on with INVALID_SOCKET, which is not recorded for
  // closing.
  SOCKET Open(int32_t type, int32_t protocol) {
    SOCKET s = socket(AF_IPX, type, protocol);
    EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    if (s != INVALID_SOCKET) sockets_.push_back(s);
    return s;
  }

  // Binds to the all-zero address with the given socket number (host order) and answers the
  // bound address.
  SOCKADDR_IPX BindAny(SOCKET s, uint16_t socket_number = 0) {
    SOCKADDR_IPX address;
    std::memset(&address, 0, sizeof address);
    address.sa_family = AF_IPX;
    // sa_socket is kept in network byte order, so 0x8806 lies in memory as 88 06. The default 0
    // asks for a free number.
    address.sa_socket = htons(socket_number);
    EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0)
        << WSAGetLastError();
    // The address is read back rather than returned from the local variable, because bind settles
    // the network, the node and possibly the socket number.
    return Name(s);
  }

  SOCKADDR_IPX Name(SOCKET s) {
    uint8_t area[16];
    std::memset(area, 0xCC, sizeof area);
    // The length goes in as 16 and has to come back as 14, so the check fails if the provider
    // leaves it alone.
    int32_t length = sizeof area;
    EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(area), &length), 0);
    EXPECT_EQ(length, 14);
    SOCKADDR_IPX out;
    std::memcpy(&out, area, sizeof out);
    return out;
  }

  std::unique_ptr<kel::testing::TempMachine> machine_;
  std::vector<SOCKET> sockets_;
};

// The node's last four bytes are the machine's IPv4 address.
std::string NodeText(const SOCKADDR_IPX& a) {
  // Unsigned bytes keep values above 127 positive. Node 00 00 7F 00 00 05 gives 127.0.0.5.
  const uint8_t* n = reinterpret_cast<const uint8_t*>(a.sa_nodenum);
  return std::to_string(n[2]) + "." + std::to_string(n[3]) + "." + std::to_string(n[4]) + "." +
         std::to_string(n[5]);
}

TEST_F(IpxSocketTest, BoundAddressNamesNetworkNodeAndAFreeSocket) {
  SOCKET s = Open(SOCK_DGRAM, NSPROTO_IPX);
  const SOCKADDR_IPX bound = BindAny(s);
  EXPECT_EQ(bound.sa_family, AF_IPX);
  const uint8_t network[4] = {0x00, 0x00, 0xBE, 0xEF};
  EXPECT_EQ(std::memcmp(bound.sa_netnum, network, 4), 0);
  EXPECT_EQ(bound.sa_nodenum[0], 0);
  EXPECT_EQ(bound.sa_nodenum[1], 0);
  EXPECT_EQ(NodeText(bound), machine_->address());
  EXPECT_NE(bound.sa_socket, 0);
}

TEST_F(IpxSocketTest, FixedSocketNumberIsThePort) {
  SOCKET s = Open(SOCK_DGRAM, NSPROTO_IPX);
  const SOCKADDR_IPX bound = BindAny(s, 0x8806);
  // Looking at the bytes in memory checks the network order whatever the byte order of the host.
  const uint8_t* socket_bytes = reinterpret_cast<const uint8_t*>(&bound.sa_socket);
  EXPECT_EQ(socket_bytes[0], 0x88);
  EXPECT_EQ(socket_bytes[1], 0x06);
  // The same socket number cannot be bound twice on one machine.
  SOCKET again = Open(SOCK_DGRAM, NSPROTO_IPX);
  // The complete address that bind settled is used here, so the machine's own network and node are
  // accepted as well as zeros, and only the number in use is refused.
  SOCKADDR_IPX address = bound;
  EXPECT_EQ(bind(again, reinterpret_cast<SOCKADDR*>(&address), sizeof address), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(IpxSocketTest, DatagramsCarryTheSendersIpxAddress) {
  SOCKET a = Open(SOCK_DGRAM, NSPROTO_IPX);
  SOCKET b = Open(SOCK_DGRAM, NSPROTO_IPX);
  const SOCKADDR_IPX a_address = BindAny(a);
  SOCKADDR_IPX b_address = BindAny(b);
  // Seven bytes with zeros among them, so the length is passed explicitly. A string function would
  // stop after the first byte, and sizeof would count the closing NUL as an eighth.
  const char payload[] = "\x02\x00\x00\x00\x12\x34X";
  ASSERT_EQ(sendto(a, payload, 7, 0, reinterpret_cast<SOCKADDR*>(&b_address), 16), 7);
  char buffer[256];
  uint8_t from[16];
  int32_t from_length = sizeof from;
  ASSERT_EQ(recvfrom(b, buffer, sizeof buffer, 0, reinterpret_cast<SOCKADDR*>(from), &from_length),
            7);
  EXPECT_EQ(std::memcmp(buffer, payload, 7), 0);
  EXPECT_EQ(from_length, 14);
  // The sender was bound before it sent, so its address is already known and can be compared
  // whole: family, network, node and socket number.
  EXPECT_EQ(std::memcmp(from, &a_address, 14), 0);
}

TEST_F(IpxSocketTest, SpxStreamConnectsToTheAdvertisableAddress) {
  SOCKET listener = Open(SOCK_STREAM, NSPROTO_SPXII);
  SOCKADDR_IPX listen_address = BindAny(listener);
  ASSERT_EQ(listen(listener, 5), 0);

  SOCKET client = Open(SOCK_STREAM, NSPROTO_SPXII);
  // One thread can connect first and accept afterwards, because the listener's backlog completes
  // the connection. The listen call therefore has to come before this one.
  ASSERT_EQ(connect(client, reinterpret_cast<SOCKADDR*>(&listen_address), 14), 0)
      << WSAGetLastError();
  uint8_t peer[16];
  int32_t peer_length = sizeof peer;
  SOCKET served = accept(listener, reinterpret_cast<SOCKADDR*>(peer), &peer_length);
  ASSERT_NE(served, INVALID_SOCKET);
  // This socket comes from accept and not from Open, so it must be added by hand for TearDown to
  // close it.
  sockets_.push_back(served);
  EXPECT_EQ(peer_length, 14);
  // The client was never bound, so connect gave it its socket number. The name it reports must
  // equal the peer address that accept gave.
  const SOCKADDR_IPX client_address = Name(client);
  EXPECT_EQ(std::memcmp(peer, &client_address, 14), 0);

  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  // Zeroed and longer than the five bytes received, so the text is terminated for EXPECT_STREQ.
  char buffer[8] = {};
  ASSERT_EQ(recv(served, buffer, 5, 0), 5);
  EXPECT_STREQ(buffer, "hello");

  uint8_t seen[16];
  int32_t seen_length = sizeof seen;
  ASSERT_EQ(getpeername(client, reinterpret_cast<SOCKADDR*>(seen), &seen_length), 0);
  EXPECT_EQ(std::memcmp(seen, &listen_address, 14), 0);
}

TEST_F(IpxSocketTest, BroadcastReachesEveryHostOfTheNetwork) {
  // A second machine of the network, present only as its hosts-table entry and a UDP socket at
  // its address.
  const std::string other = kel::testing::UniqueLoopbackAddress();
  // The hosts table is what a broadcast goes by, so without this entry nothing would be sent to
  // the second address.
  ASSERT_TRUE(kel::RegisterHost("OTHERHOST", other));
  SOCKET receiver = Open(SOCK_DGRAM, NSPROTO_IPX);
  const SOCKADDR_IPX receiver_address = BindAny(receiver);
  SOCKET remote = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(remote, INVALID_SOCKET);
  sockets_.push_back(remote);
  SOCKADDR_IN remote_address;
  std::memset(&remote_address, 0, sizeof remote_address);
  remote_address.sin_family = AF_INET;
  // Both fields are in network byte order, so the number is copied without htons. It has to be the
  // receiver's number, since a broadcast goes to one socket number on every host. The differing
  // IPv4 addresses let both sockets hold it.
  remote_address.sin_port = receiver_address.sa_socket;
  remote_address.sin_addr.s_addr = inet_addr(other.c_str());
  ASSERT_EQ(bind(remote, reinterpret_cast<SOCKADDR*>(&remote_address), sizeof remote_address), 0);

  SOCKET sender = Open(SOCK_DGRAM, NSPROTO_IPX);
  BindAny(sender);
  SOCKADDR_IPX everyone;
  std::memset(&everyone, 0, sizeof everyone);
  everyone.sa_family = AF_IPX;
  std::memset(everyone.sa_nodenum, 0xFF, 6);
  everyone.sa_socket = receiver_address.sa_socket;
  // Without SO_BROADCAST the platform refuses.
  EXPECT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<SOCKADDR*>(&everyone), 14), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  const int32_t on = 1;
  ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), 4), 0);
  // The answer is the length of the datagram, 1, even though it goes to more than one host.
  ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<SOCKADDR*>(&everyone), 14), 1);

  char buffer[4];
  // These receives block, so a datagram that never arrives makes the test hang rather than fail.
  EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), 1);
  EXPECT_EQ(recv(remote, buffer, sizeof buffer, 0), 1);
}

TEST_F(IpxSocketTest, RefusedFamiliesProtocolsAndAddresses) {
  // The type and the protocol must belong together: datagrams with IPX, streams with SPX. Each of
  // the first two calls crosses them, and the third uses a type that neither protocol has.
  EXPECT_EQ(socket(AF_IPX, SOCK_DGRAM, NSPROTO_SPXII), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);
  EXPECT_EQ(socket(AF_IPX, SOCK_STREAM, NSPROTO_IPX), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);
  EXPECT_EQ(socket(AF_IPX, SOCK_RAW, NSPROTO_IPX), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, NSPROTO_SPXII), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);

  // This one socket takes all the refused calls below. Each refusal has to leave it unbound and
  // unconnected for the next call to be judged on its own address.
  SOCKET s = Open(SOCK_STREAM, NSPROTO_SPXII);
  SOCKADDR_IPX address;
  std::memset(&address, 0, sizeof address);
  address.sa_family = AF_IPX;
  // One byte short of the 14 needed. The address itself is all zeros and would be accepted, so the
  // length alone causes the error.
  EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&address), 13), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  address.sa_netnum[3] = 7;  // another network
  EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&address), 14), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  // Back to network 0, so that the node is the only thing wrong in the next bind.
  address.sa_netnum[3] = 0;
  address.sa_nodenum[5] = 1;  // not this machine
  EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&address), 14), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);

  SOCKADDR_IPX nowhere;
  std::memset(&nowhere, 0, sizeof nowhere);
  nowhere.sa_family = AF_IPX;
  nowhere.sa_nodenum[0] = 0x02;  // a real Ethernet node: no IPv4 address behind it
  nowhere.sa_socket = htons(0x4000);
  EXPECT_EQ(connect(s, reinterpret_cast<SOCKADDR*>(&nowhere), 14), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEHOSTUNREACH);
  SOCKADDR_IN inet;
  std::memset(&inet, 0, sizeof inet);
  inet.sin_family = AF_INET;
  // 16 bytes is long enough for an IPX address, so the answer comes from the family and not from
  // the length.
  EXPECT_EQ(connect(s, reinterpret_cast<SOCKADDR*>(&inet), 16), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

// Stands outside the fixture because the fixture switches SPX on. The provider is registered here
// too, so the refusal comes from the machine's configuration and not from a family nobody handles.
TEST(IpxMachineTest, MachineWithoutSpxHasNoIpxSockets) {
  kel::ipx::EnsureIpxProvider();
  kel::testing::TempMachine machine;  // [protocols] spx = no
  EXPECT_EQ(socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(IpxSocketTest, ShutdownWakesABlockedReceive) {
  SOCKET s = Open(SOCK_DGRAM, NSPROTO_IPX);
  BindAny(s);
  // Starts at 1, a value the final check rejects, so the test passes only when recvfrom has
  // returned and stored its own result. It need not be atomic, because it is read after join.
  int32_t result = 1;
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    char buffer[16];
    SOCKADDR_IPX from;
    int32_t from_length = sizeof from;
    // Stored before the receive starts. The main thread takes a nonzero tid to mean that the
    // reader is running and then waits for it to sleep.
    tid = gettid();
    result = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<SOCKADDR*>(&from), &from_length);
  });
  // The reader is blocked in its receive before the shutdown comes.
  ASSERT_TRUE(kel::testing::WaitUntil(
      [&] { return tid != 0 && kel::testing::ThreadIsAsleep(tid); }));
  shutdown(s, SD_BOTH);
  // If shutdown did not wake the reader, the test would hang here.
  reader.join();
  // Both an end of input (0) and SOCKET_ERROR (-1) count as being woken.
  EXPECT_LE(result, 0);
}

TEST_F(IpxSocketTest, ProtocolListNamesSpxWhenTheMachineHasIt) {
  DWORD length = 0;
  // The call without a buffer fails on purpose and leaves the size needed in length, which then
  // sizes the buffer and serves as its capacity in the second call.
  ASSERT_EQ(EnumProtocolsA(nullptr, nullptr, &length), SOCKET_ERROR);
  std::vector<uint8_t> buffer(length);
  const INT count = EnumProtocolsA(nullptr, buffer.data(), &length);
  ASSERT_GT(count, 0);
  bool tcp = false, spx2 = false;
  for (INT i = 0; i < count; ++i) {
    PROTOCOL_INFOA info;
    // Copied out because the byte buffer promises no alignment for the structure.
    std::memcpy(&info, buffer.data() + i * sizeof info, sizeof info);
    tcp = tcp || info.iProtocol == IPPROTO_TCP;
    spx2 = spx2 || (info.iProtocol == NSPROTO_SPXII && info.iAddressFamily == AF_IPX);
  }
  EXPECT_TRUE(tcp);
  EXPECT_TRUE(spx2);
}

}  // namespace
