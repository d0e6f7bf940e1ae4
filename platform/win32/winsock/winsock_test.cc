/*
 * Runs the Winsock calls against real kernel sockets on one host and checks their results, error
 * codes and structure layouts. The fixture gives each of its tests a temporary machine, whose
 * address and name are what bind, connect and gethostbyname must answer with; the other tests
 * build their own machine or need none. Small helpers make listeners and connected pairs on a
 * single thread, which works because the kernel finishes a TCP handshake before accept is called.
 * Injected faults and the registered IPX provider outlive a single call, so the fixture clears the
 * faults and each test that registers a provider removes it again. Error codes are read straight
 * after the call that failed, before another call can replace them.
 */
#include "platform/win32/winsock/winsock.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/winsock/nspapi.h"
#include "platform/win32/winsock/socket_faults.h"
#include "platform/win32/winsock/socket_provider.h"
#include "platform/win32/winsock/wsipx.h"
#include "testing/temp_machine.h"

namespace kel::winsock::testing {
// Both helpers work on the kernel's side of a listener, so the first takes a plain descriptor and
// a SOCKET has to be cast for it.
int64_t ListenQueueLimit(int fd);
int64_t KernelListenQueueCap();
}  // namespace kel::winsock::testing

namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

// The address is taken in network byte order, as inet_addr returns it, but the port in host order,
// since htons is applied here. Passing a port copied from another sin_port would swap it twice.
SOCKADDR_IN Address(ULONG network_address, uint16_t port) {
  SOCKADDR_IN a;
  // Clears the padding as well, so no stack bytes are passed on with the address.
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = network_address;
  return a;
}

SOCKADDR* Generic(SOCKADDR_IN* a) { return reinterpret_cast<SOCKADDR*>(a); }

// Asks the system for the address a socket really has, which is how tests learn a port chosen for
// them. The checks do not stop the test: if getsockname fails, the failure is recorded and the
// caller goes on with whatever the zeroed structure holds.
SOCKADDR_IN NameOf(SOCKET s) {
  SOCKADDR_IN a;
  std::memset(&a, 0, sizeof a);
  int32_t len = sizeof a;
  EXPECT_EQ(getsockname(s, Generic(&a), &len), 0) << WSAGetLastError();
  // The length must come back as the 16 bytes of the platform's sockaddr_in.
  EXPECT_EQ(len, 16);
  return a;
}

// Copies the text out of the thread's inet_ntoa buffer, so the result survives later conversions.
std::string Dotted(const SOCKADDR_IN& a) { return inet_ntoa(a.sin_addr); }

// A listening TCP socket on the machine's "all interfaces" address, port chosen by the system.
SOCKET Listen(SOCKADDR_IN* bound) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, INVALID_SOCKET);
  // Port 0 asks for a free port, which keeps tests from colliding with each other or with other
  // programs.
  SOCKADDR_IN any = Address(INADDR_ANY, 0);
  EXPECT_EQ(bind(s, Generic(&any), sizeof any), 0) << WSAGetLastError();
  EXPECT_EQ(listen(s, 5), 0) << WSAGetLastError();
  *bound = NameOf(s);
  // The caller owns the listener and has to close it.
  return s;
}

// A connected pair over loopback: client and accepted server side.
struct Pair {
  // INVALID_SOCKET means there is nothing to close. A test that closes one side itself must set it
  // back to INVALID_SOCKET, or the destructor closes the same number again, which may by then
  // belong to another socket.
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  ~Pair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
};

// Fills the pair through a temporary listener. The ASSERT macros only return from this function,
// so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void Connect(Pair* pair) {
  SOCKADDR_IN bound;
  SOCKET listener = Listen(&bound);
  pair->client = socket(AF_INET, SOCK_STREAM, 0);
  // Returns without a waiting accept: the kernel completes the handshake and queues the connection
  // on the listener, so one thread can play both sides.
  ASSERT_EQ(connect(pair->client, Generic(&bound), sizeof bound), 0) << WSAGetLastError();
  pair->server = accept(listener, nullptr, nullptr);
  ASSERT_NE(pair->server, INVALID_SOCKET) << WSAGetLastError();
  // Closing the listener does not touch the connection already accepted from it.
  closesocket(listener);
}

class WinsockTest : public ::testing::Test {
 protected:
  // Runs even when a test stopped early at an ASSERT, so faults left over from it cannot hit the
  // next test.
  void TearDown() override { kel::ClearSocketFaults(); }
  TempMachine machine_;
};

// Two starts succeed and two are refused; only the successful ones count, so exactly two cleanups
// work and the third fails.
TEST_F(WinsockTest, StartupGrantsVersionOneOneAndCountsCleanups) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(data.wHighVersion, 0x0101);
  // The low byte of the version word is the major number and the high byte the minor: 0x0202 asks
  // for 2.2 and is granted 1.1, the highest on offer.
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  // 0x0100 has low byte 0 and high byte 1, which is version 0.1, not 1.0.
  EXPECT_EQ(WSAStartup(0x0100, &data), WSAVERNOTSUPPORTED);  // major 0
  EXPECT_EQ(WSAStartup(0x0101, nullptr), WSAEFAULT);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(WinsockTest, AnyAddressBindsTheMachineAddress) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  SOCKADDR_IN any = Address(INADDR_ANY, 0);
  ASSERT_EQ(bind(s, Generic(&any), sizeof any), 0);
  SOCKADDR_IN bound = NameOf(s);
  EXPECT_EQ(Dotted(bound), machine_.address());
  EXPECT_NE(bound.sin_port, 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  closesocket(s);
}

TEST(WinsockMachineTest, MachineWithoutAddressBindsAllInterfaces) {
  MachineOptions options;
  options.address = "";
  TempMachine machine(options);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN any = Address(INADDR_ANY, 0);
  ASSERT_EQ(bind(s, Generic(&any), sizeof any), 0);
  EXPECT_EQ(Dotted(NameOf(s)), "0.0.0.0");
  closesocket(s);

  // Its own name still resolves, to an address of this host.
  hostent* h = gethostbyname(machine.name().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(h->h_name), machine.name());
  ASSERT_NE(h->h_addr_list[0], nullptr);
}

TEST_F(WinsockTest, OutgoingConnectSpeaksFromTheMachineAddress) {
  // The listener is on 127.0.0.1, from where Linux would answer with 127.0.0.1 as source.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN loopback = Address(inet_addr("127.0.0.1"), 0);
  ASSERT_EQ(bind(listener, Generic(&loopback), sizeof loopback), 0);
  ASSERT_EQ(listen(listener, 5), 0);
  SOCKADDR_IN target = NameOf(listener);

  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, Generic(&target), sizeof target), 0) << WSAGetLastError();
  SOCKADDR_IN peer;
  int32_t peer_len = sizeof peer;
  SOCKET server = accept(listener, Generic(&peer), &peer_len);
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(peer_len, 16);
  EXPECT_EQ(Dotted(peer), machine_.address());

  SOCKADDR_IN seen;
  int32_t seen_len = sizeof seen;
  // The address must be the same whether it comes from accept or is asked for later on the
  // connected socket.
  ASSERT_EQ(getpeername(server, Generic(&seen), &seen_len), 0);
  EXPECT_EQ(Dotted(seen), machine_.address());
  closesocket(server);
  closesocket(client);
  closesocket(listener);
}

TEST_F(WinsockTest, ErrnoValuesBecomeWinsockCodes) {
  // Refused: a port that is bound but not listening.
  SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN any = Address(INADDR_ANY, 0);
  ASSERT_EQ(bind(holder, Generic(&any), sizeof any), 0);
  SOCKADDR_IN held = NameOf(holder);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  // The port is held but has no listener, so the kernel refuses the connection at once instead of
  // letting it time out.
  EXPECT_EQ(connect(client, Generic(&held), sizeof held), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(client);

  // In use: a second bind to a listening port.
  SOCKADDR_IN listening;
  SOCKET listener = Listen(&listening);
  SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(bind(second, Generic(&listening), sizeof listening), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  closesocket(second);
  closesocket(listener);
  closesocket(holder);

  // Not a socket.
  char byte;
  // A number far above the descriptors this process opens, so it cannot name a real socket by
  // accident.
  EXPECT_EQ(recv(0x7FFFFFF0u, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(0x7FFFFFF0u), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  // Unsupported families and types.
  EXPECT_EQ(socket(AF_INET, SOCK_SEQPACKET, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
  EXPECT_EQ(socket(99, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);

  // Addresses shorter than 16 bytes.
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  // The length is refused before anything is bound, so the socket is still unbound for the listen
  // check that follows.
  EXPECT_EQ(bind(s, Generic(&any), 15), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  // listen before bind: the platform refuses where Linux would pick a port.
  EXPECT_EQ(listen(s, 5), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(s);
}

TEST_F(WinsockTest, ResetConnectionGivesConnReset) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  // Linger switched on with a time of zero makes closesocket drop the connection with a reset
  // instead of an orderly end. Without it the peer's recv would answer 0, not an error.
  LINGER reset = {1, 0};
  ASSERT_EQ(setsockopt(pair.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&reset),
                       sizeof reset),
            0);
  closesocket(pair.server);
  pair.server = INVALID_SOCKET;
  char buffer[8];
  EXPECT_EQ(recv(pair.client, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinsockTest, SendToAClosedPeerFailsWithoutSignal) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  closesocket(pair.server);
  pair.server = INVALID_SOCKET;
  // The first sends may still be taken; a later one meets the reset. SIGPIPE would end the
  // test program here.
  std::vector<char> chunk(4096, 'x');
  int32_t result = 0;
  // The limit of 100 sends, 409600 bytes in all, ends the loop even if no error ever comes.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i)
    result = send(pair.client, chunk.data(), static_cast<int32_t>(chunk.size()), 0);
  ASSERT_EQ(result, SOCKET_ERROR);
  // Which code appears depends on timing: the send may pick up the pending reset itself, or find
  // the connection already shut down by it.
  EXPECT_THAT(WSAGetLastError(), ::testing::AnyOf(WSAECONNRESET, WSAESHUTDOWN, WSAECONNABORTED));
}

TEST_F(WinsockTest, ShutdownSendGivesThePeerEndOfStream) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  ASSERT_EQ(send(pair.client, "ab", 2, 0), 2);
  ASSERT_EQ(shutdown(pair.client, SD_SEND), 0);
  char buffer[4];
  // Data queued before the shutdown is delivered first, and recv returns the 2 bytes it has
  // without waiting to fill the 4-byte buffer. Only the next call sees the end of the stream.
  EXPECT_EQ(recv(pair.server, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(recv(pair.server, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(send(pair.client, "c", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  // 7 is none of the SD_ values.
  EXPECT_EQ(shutdown(pair.client, 7), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockTest, OptionsUseThePlatformLayouts) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  LINGER in = {1, 7};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&in), sizeof in), 0);
  LINGER out = {0, 0};
  int32_t len = sizeof out;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&out), &len), 0);
  // The platform's LINGER is two 16-bit fields, 4 bytes, while the Linux structure is two ints, so
  // the option has to be converted in both directions.
  EXPECT_EQ(len, 4);
  EXPECT_EQ(out.l_onoff, 1);
  EXPECT_EQ(out.l_linger, 7);

  int32_t value = 0;
  len = sizeof value;
  // SO_DONTLINGER reads as the opposite of the linger switch: linger was just turned on, so this
  // gives 0.
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_DONTLINGER, reinterpret_cast<char*>(&value), &len), 0);
  EXPECT_EQ(value, 0);

  len = sizeof value;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&value), &len), 0);
  EXPECT_EQ(value, SOCK_STREAM);

  value = 1;
  ASSERT_EQ(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), 4), 0);
  value = 0;
  len = sizeof value;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &len), 0);
  EXPECT_EQ(value, 1);

  // Timeouts are plain milliseconds here but a timeval in Linux: 1500 has to become 1 second and
  // 500000 microseconds, and come back as 1500.
  int32_t ms = 1500;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), 4), 0);
  ms = 0;
  len = sizeof ms;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len), 0);
  EXPECT_EQ(ms, 1500);

  EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&value), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  // An integer option needs 4 bytes; a length of 2 is refused rather than read as a short.
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&value), 2),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);
}

TEST_F(WinsockTest, DatagramsKeepTheirBoundaries) {
  SOCKET a = socket(AF_INET, SOCK_DGRAM, 0);
  SOCKET b = socket(AF_INET, SOCK_DGRAM, 0);
  SOCKADDR_IN any = Address(INADDR_ANY, 0);
  ASSERT_EQ(bind(b, Generic(&any), sizeof any), 0);
  SOCKADDR_IN to = NameOf(b);

  // a is unbound: it is bound to the machine address before it sends.
  ASSERT_EQ(sendto(a, "0123456789", 10, 0, Generic(&to), sizeof to), 10);
  ULONG waiting = 0;
  // The 10 bytes are the size of the waiting datagram, asked for without taking it from the queue.
  ASSERT_EQ(ioctlsocket(b, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 10u);

  char buffer[4];
  SOCKADDR_IN from;
  int32_t from_len = sizeof from;
  // The buffer holds 4 of the 10 bytes. The call fails, yet the sender's address is still filled
  // in, and the other 6 bytes are dropped with the datagram.
  EXPECT_EQ(recvfrom(b, buffer, sizeof buffer, 0, Generic(&from), &from_len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(Dotted(from), machine_.address());
  // Both ports are in network order, so they compare directly; the sender got its port from the
  // implicit bind.
  EXPECT_EQ(from.sin_port, NameOf(a).sin_port);

  ULONG on = 1;
  // Without this the next recvfrom would block for ever, because the truncated datagram has left
  // the queue and nothing else is sent. WSAEWOULDBLOCK also proves that the remaining 6 bytes were
  // not kept.
  ASSERT_EQ(ioctlsocket(b, FIONBIO, &on), 0);
  EXPECT_EQ(recvfrom(b, buffer, sizeof buffer, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // The socket is empty and non-blocking at this point, so WSAEFAULT instead of WSAEWOULDBLOCK
  // shows that the address length is checked before any receive is tried.
  from_len = 15;
  EXPECT_EQ(recvfrom(b, buffer, sizeof buffer, 0, Generic(&from), &from_len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  SOCKADDR_IN nowhere = Address(INADDR_ANY, 9);
  EXPECT_EQ(sendto(a, "x", 1, 0, Generic(&nowhere), sizeof nowhere), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  closesocket(a);
  closesocket(b);
}

// Checks both ways of getting a descriptor, since on Linux an accepted socket does not inherit the
// flag from its listener. The cast to int relies on a SOCKET of this family being the descriptor
// itself.
TEST_F(WinsockTest, DescriptorsAreCloseOnExec) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
  SOCKADDR_IN bound;
  SOCKET listener = Listen(&bound);
  ASSERT_EQ(connect(s, Generic(&bound), sizeof bound), 0);
  SOCKET accepted = accept(listener, nullptr, nullptr);
  EXPECT_TRUE(fcntl(static_cast<int>(accepted), F_GETFD) & FD_CLOEXEC);
  closesocket(accepted);
  closesocket(listener);
  closesocket(s);
}

TEST_F(WinsockTest, ListenerPortCanBeBoundAgainAfterItsConnectionsClose) {
  SOCKADDR_IN bound;
  SOCKET listener = Listen(&bound);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, Generic(&bound), sizeof bound), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  // The server side closes first, so its port holds a connection in TIME_WAIT.
  closesocket(server);
  char byte;
  // Waiting for the end of the stream makes sure the server's close has arrived before the client
  // closes, so it is the server side, with the listener's port, that enters TIME_WAIT.
  EXPECT_EQ(recv(client, &byte, 1, 0), 0);
  closesocket(client);
  closesocket(listener);

  SOCKET again = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(bind(again, Generic(&bound), sizeof bound), 0) << WSAGetLastError();
  EXPECT_EQ(listen(again, 5), 0);
  closesocket(again);
}

TEST_F(WinsockTest, TheLargestBacklogGetsTheKernelsLongestQueue) {
  const int64_t cap = kel::winsock::testing::KernelListenQueueCap();
  // With a cap of 5 or less, a raised queue could not be told from the backlog passed through
  // unchanged.
  if (cap <= SOMAXCONN) GTEST_SKIP() << "the kernel queues no more than " << cap;
  // Below SOMAXCONN (5) the backlog is used as given, so 4 yields a queue of 4. From 5 upwards the
  // value stands for the maximum, so 5 and 200 both yield the kernel's cap.
  struct Case {
    int32_t backlog;
    int64_t queue;
  } cases[] = {{1, 1}, {4, 4}, {SOMAXCONN, cap}, {200, cap}};
  for (const Case& c : cases) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN any = Address(INADDR_ANY, 0);
    ASSERT_EQ(bind(s, Generic(&any), sizeof any), 0) << WSAGetLastError();
    ASSERT_EQ(listen(s, c.backlog), 0) << WSAGetLastError();
    EXPECT_EQ(kel::winsock::testing::ListenQueueLimit(static_cast<int>(s)), c.queue) << c.backlog;
    closesocket(s);
  }
}

TEST_F(WinsockTest, HostNamesResolveOwnNameThenHostsTableThenSystem) {
  // The hosts table is told otherwise for the own name: the machine's address still wins.
  ASSERT_TRUE(kel::RegisterHost(machine_.name(), "127.9.9.9"));
  ASSERT_TRUE(kel::RegisterHost("PEERHOST", "127.8.8.8"));
  ASSERT_TRUE(kel::RegisterHost("localhost", "127.7.7.7"));

  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {nullptr, machine_.address()},
      {"", machine_.address()},
      {machine_.name().c_str(), machine_.address()},
      {"peerhost", "127.8.8.8"},   // names compare ignoring case
      {"localhost", "127.7.7.7"},  // the table before the system resolver
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const Case& c : cases) {
    hostent* h = gethostbyname(c.name);
    ASSERT_NE(h, nullptr) << (c.name ? c.name : "(null)");
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    IN_ADDR first;
    // Copied because the entry is a char pointer, which promises no alignment for an IN_ADDR.
    std::memcpy(&first, h->h_addr, 4);
    EXPECT_EQ(inet_ntoa(first), c.address) << (c.name ? c.name : "(null)");
    // Both lists end with a null pointer: one address and no aliases.
    EXPECT_EQ(h->h_addr_list[1], nullptr);
    EXPECT_EQ(h->h_aliases[0], nullptr);
  }
}

TEST_F(WinsockTest, SystemResolverAnswersWhatTheTableDoesNotKnow) {
  // This test registers no localhost entry, so the lookup falls through to the system resolver.
  hostent* h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  IN_ADDR first;
  std::memcpy(&first, h->h_addr_list[0], 4);
  EXPECT_EQ(std::string(inet_ntoa(first)), "127.0.0.1");

  // The .invalid domain is reserved and never resolves. The code varies with the host's resolver,
  // for example when no name server can be reached.
  EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  EXPECT_THAT(WSAGetLastError(), ::testing::AnyOf(WSAHOST_NOT_FOUND, WSANO_DATA, WSATRY_AGAIN));

  // Arms a single failure: the next lookup answers WSATRY_AGAIN and the one after it works again.
  kel::FailNextSocketCalls(kel::SocketCall::kGetHostByName, 1, WSATRY_AGAIN);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSATRY_AGAIN);
  EXPECT_NE(gethostbyname("localhost"), nullptr);
}

TEST_F(WinsockTest, HostEntryBelongsToTheCallingThread) {
  ASSERT_TRUE(kel::RegisterHost("OTHERHOST", "127.6.6.6"));
  hostent* mine = gethostbyname(machine_.name().c_str());
  ASSERT_NE(mine, nullptr);
  // The join makes the other thread's lookup complete before the first result is read again. If
  // the threads shared one entry, it would now hold OTHERHOST and 127.6.6.6.
  std::thread([] { ASSERT_NE(gethostbyname("OTHERHOST"), nullptr); }).join();
  IN_ADDR first;
  std::memcpy(&first, mine->h_addr_list[0], 4);
  EXPECT_EQ(inet_ntoa(first), machine_.address());
  EXPECT_EQ(std::string(mine->h_name), machine_.name());
}

TEST_F(WinsockTest, GetHostNameGivesTheComputerName) {
  char name[64];
  ASSERT_EQ(kel::winsock::gethostname(name, sizeof name), 0);
  EXPECT_EQ(std::string(name), machine_.name());
  // size() leaves out the terminator, so this buffer is exactly one byte too short.
  EXPECT_EQ(kel::winsock::gethostname(name, static_cast<int32_t>(machine_.name().size())),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(WinsockAddressTest, InetAddrAcceptsThePlatformForms) {
  // With fewer than four parts the last one fills all remaining bytes: in 1.2.3 the 3 takes 16
  // bits, giving 0x01020003, and in 1.65535 the last part takes 24 bits. Hence 1.2.65536 is too
  // large, as is 4294967296 for a single part. A leading 0 means octal, so 010 is 8 and 08 is
  // malformed.
  struct Case {
    const char* text;
    ULONG host_order;  // INADDR_NONE: malformed
  } cases[] = {
      {"127.0.0.1", 0x7F000001u},   {"1.2.3", 0x01020003u},     {"1.65535", 0x0100FFFFu},
      {"16909060", 0x01020304u},    {"0x7f.1", 0x7F000001u},    {"010.0.0.1", 0x08000001u},
      {"0", 0u},                    {"255.255.255.255", 0xFFFFFFFFu},
      {"", INADDR_NONE},            {"1.2.3.4.5", INADDR_NONE}, {"256.1.1.1", INADDR_NONE},
      {"1.2.3.256", INADDR_NONE},   {"1.2.65536", INADDR_NONE}, {"abc", INADDR_NONE},
      {"1.2.3.4x", INADDR_NONE},    {"1..2", INADDR_NONE},      {"1.2.3.", INADDR_NONE},
      {"08.1.1.1", INADDR_NONE},    {"0x", INADDR_NONE},        {" 1.2.3.4", INADDR_NONE},
      {"4294967296", INADDR_NONE},
  };
  for (const Case& c : cases) {
    const ULONG expected = c.host_order == INADDR_NONE ? INADDR_NONE : htonl(c.host_order);
    EXPECT_EQ(inet_addr(c.text), expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
}

TEST(WinsockAddressTest, ByteOrderAndTextForms) {
  // 1562 is 0x061A, so the bytes in memory must be 06 then 1A whatever the host's own byte order
  // is.
  const uint16_t port = htons(1562);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&port);
  EXPECT_EQ(p[0], 0x06);
  EXPECT_EQ(p[1], 0x1A);
  const uint32_t address = htonl(0x7F000102u);
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&address);
  EXPECT_EQ(a[0], 127);
  EXPECT_EQ(a[3], 2);
  EXPECT_EQ(ntohs(port), 1562);
  EXPECT_EQ(ntohl(address), 0x7F000102u);
  IN_ADDR in;
  in.s_addr = address;
  EXPECT_STREQ(inet_ntoa(in), "127.0.1.2");
}

TEST_F(WinsockTest, InjectedFaultsSkipThenFail) {
  // The last argument is the number of calls to let through first: one socket call succeeds, the
  // next two fail with WSAEMFILE and the fourth succeeds.
  kel::FailNextSocketCalls(kel::SocketCall::kSocket, 2, WSAEMFILE, 1);
  SOCKET first = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(first, INVALID_SOCKET);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  SOCKET third = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(third, INVALID_SOCKET);
  closesocket(first);
  closesocket(third);

  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  // Caps each stream transfer at 3 bytes, so a send of 10 reports 3 and the caller has to deal
  // with the rest. Once the faults are cleared, all 10 go through in one call.
  kel::LimitStreamTransfers(3);
  EXPECT_EQ(send(pair.client, "0123456789", 10, 0), 3);
  char buffer[10];
  EXPECT_EQ(recv(pair.server, buffer, sizeof buffer, 0), 3);
  kel::ClearSocketFaults();
  EXPECT_EQ(send(pair.client, "0123456789", 10, 0), 10);
}

// A stand-in for the IPX layer's provider: records what reaches it.
class RecordingProvider : public kel::winsock::SocketProvider {
 public:
  // One entry per call in order of arrival, some with the arguments a test wants to compare.
  std::vector<std::string> calls;
  // Numbers for new sockets count up from 0x40000000, well above the descriptors the kernel hands
  // out here, so they cannot be mistaken for real ones.
  SOCKET next = 0x40000000u;

  SOCKET Socket(int32_t af, int32_t type, int32_t protocol) override {
    calls.push_back("socket " + std::to_string(af) + " " + std::to_string(type) + " " +
                    std::to_string(protocol));
    return next++;
  }
  int32_t Bind(SOCKET, const sockaddr*, int32_t namelen) override {
    calls.push_back("bind " + std::to_string(namelen));
    return 0;
  }
  int32_t Listen(SOCKET, int32_t) override { return Record("listen"); }
  SOCKET Accept(SOCKET, sockaddr*, int32_t*) override {
    calls.push_back("accept");
    return next++;
  }
  int32_t Connect(SOCKET, const sockaddr*, int32_t) override { return Record("connect"); }
  // Reports the whole length as taken; the 0 from Record would look like a send that took nothing.
  int32_t Send(SOCKET, const char*, int32_t len, int32_t) override {
    Record("send");
    return len;
  }
  int32_t Recv(SOCKET, char*, int32_t, int32_t) override { return Record("recv"); }
  int32_t SendTo(SOCKET, const char*, int32_t len, int32_t, const sockaddr*, int32_t) override {
    Record("sendto");
    return len;
  }
  int32_t RecvFrom(SOCKET, char*, int32_t, int32_t, sockaddr*, int32_t*) override {
    return Record("recvfrom");
  }
  int32_t Shutdown(SOCKET, int32_t) override { return Record("shutdown"); }
  int32_t Close(SOCKET s) override {
    calls.push_back("close " + std::to_string(s));
    return 0;
  }
  int32_t SetSockOpt(SOCKET, int32_t, int32_t, const char*, int32_t) override {
    return Record("setsockopt");
  }
  int32_t GetSockOpt(SOCKET, int32_t, int32_t, char*, int32_t*) override {
    return Record("getsockopt");
  }
  int32_t GetSockName(SOCKET, sockaddr*, int32_t*) override { return Record("getsockname"); }
  int32_t GetPeerName(SOCKET, sockaddr*, int32_t*) override { return Record("getpeername"); }
  int32_t IoctlSocket(SOCKET, int32_t, ULONG*) override { return Record("ioctlsocket"); }

 private:
  // Returns 0, the success result, so that an override can record and answer in one statement.
  int32_t Record(const char* what) {
    calls.push_back(what);
    return 0;
  }
};

TEST_F(WinsockTest, IpxFamilyAnswersNotSupportedUntilAProviderIsRegistered) {
  EXPECT_EQ(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // The IPX protocol numbers belong to the IPX family whatever family is given.
  EXPECT_EQ(socket(AF_INET, SOCK_SEQPACKET, NSPROTO_SPX), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);

  RecordingProvider ipx;
  // Registering returns the provider it replaces: null here, and this provider when it is removed
  // below.
  ASSERT_EQ(kel::winsock::RegisterSocketProvider(AF_IPX, &ipx), nullptr);
  SOCKET s = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII);
  ASSERT_EQ(s, 0x40000000u);
  SOCKADDR_IPX address;
  std::memset(&address, 0, sizeof address);
  address.sa_family = AF_IPX;
  EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(s, 5), 0);
  SOCKET accepted = accept(s, nullptr, nullptr);
  ASSERT_EQ(accepted, 0x40000001u);
  EXPECT_EQ(send(accepted, "abc", 3, 0), 3);
  EXPECT_EQ(shutdown(accepted, SD_BOTH), 0);
  EXPECT_EQ(closesocket(accepted), 0);
  EXPECT_EQ(closesocket(s), 0);
  // This second close must not reach the provider; the recorded calls hold only one close for this
  // number.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);  // forgotten after its close
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // The layer holds only a pointer to the provider, so it has to be removed before the local
  // object is destroyed.
  EXPECT_EQ(kel::winsock::RegisterSocketProvider(AF_IPX, nullptr), &ipx);

  // Family, type and protocol arrive unchanged as 6, 1 and 1257, and the IPX address is 14 bytes
  // long. The accepted socket, 0x40000001 or 1073741825, is closed before the listener,
  // 1073741824.
  EXPECT_THAT(ipx.calls,
              ::testing::ElementsAre("socket 6 1 1257", "bind 14", "listen", "accept", "send",
                                     "shutdown", "close 1073741825", "close 1073741824"));
  EXPECT_EQ(socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

// Lists protocol names with the usual two calls: the first, with no buffer, fails and reports the
// size needed, the second fills a buffer of that size. The machine must offer at least one
// matching protocol, because an empty list succeeds at once and the first check would fail.
std::vector<std::string> ProtocolNames(INT* filter) {
  DWORD size = 0;
  EXPECT_EQ(EnumProtocolsA(filter, nullptr, &size), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<char> buffer(size + 1);
  // An unaligned buffer must do.
  INT n = EnumProtocolsA(filter, buffer.data() + 1, &size);
  std::vector<std::string> names;
  for (INT i = 0; i < n; ++i) {
    PROTOCOL_INFOA info;
    // The records start at an odd offset, so each is copied out rather than read in place.
    std::memcpy(&info, buffer.data() + 1 + i * sizeof info, sizeof info);
    names.push_back(info.lpProtocol);
    // The name strings share the buffer with the records: each must start after the last of the n
    // records and before the end of the buffer.
    EXPECT_GE(info.lpProtocol, buffer.data() + 1 + n * sizeof info);
    EXPECT_LT(info.lpProtocol, buffer.data() + buffer.size());
  }
  return names;
}

TEST(WinsockProtocolsTest, ProtocolsComeFromTheMachine) {
  MachineOptions options;
  options.spx = true;
  TempMachine machine(options);
  // The machine has SPX enabled, but with no provider registered only the two IP protocols are
  // listed.
  EXPECT_THAT(ProtocolNames(nullptr), ::testing::ElementsAre("TCP/IP", "UDP/IP"));
  // The filter is a list of protocol numbers ended by 0.
  INT tcp_only[] = {IPPROTO_TCP, 0};
  EXPECT_THAT(ProtocolNames(tcp_only), ::testing::ElementsAre("TCP/IP"));

  RecordingProvider ipx;
  kel::winsock::RegisterSocketProvider(AF_IPX, &ipx);
  EXPECT_THAT(ProtocolNames(nullptr),
              ::testing::ElementsAre("TCP/IP", "UDP/IP", "SPX II", "SPX", "IPX"));
  INT spx2[] = {NSPROTO_SPXII, 0};
  EXPECT_THAT(ProtocolNames(spx2), ::testing::ElementsAre("SPX II"));
  // Removed here because the provider is a local object and the layer would keep pointing at it.
  kel::winsock::RegisterSocketProvider(AF_IPX, nullptr);

  // Without a size pointer there is nowhere to report the needed length, so the call fails as a
  // bad parameter, not as a short buffer.
  EXPECT_EQ(EnumProtocolsA(nullptr, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinsockProtocolsTest, MachineWithoutTcpListsNothing) {
  MachineOptions options;
  options.tcp = false;
  TempMachine machine(options);
  DWORD size = 0;
  char buffer[8];
  // A size of 0 is enough when there is nothing to list: the result is a count of 0, not the error
  // for a short buffer.
  EXPECT_EQ(EnumProtocolsA(nullptr, buffer, &size), 0);
}

}  // namespace
