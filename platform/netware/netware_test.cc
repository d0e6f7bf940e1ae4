/*
 * Tests the TLI calls over SPX, the IPX socket numbers, bindery reads and the text helpers. The
 * TLI cases run both ends of a connection on one thread, so their calls must come in an order
 * where none waits for a later one. The bindery case starts a real FileServer on one temporary
 * machine and reads from it as a second machine on the same network directory.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netware/bindery_protocol.h"
#include "platform/netware/nwcalls.h"
#include "platform/netware/registration_table.h"
#include "platform/netware/server/file_server.h"
#include "platform/netware/tli.h"
#include "testing/temp_machine.h"

namespace kel::netware {
namespace {

// A listening endpoint on `socket` and the address it bound.
int32_t OpenListener(uint16_t socket, char* address) {
  const int32_t fd = T_OPEN(kSpxDevice, kTliReadWrite | kTliNonBlocking, nullptr);
  char want[kSpxAddressSize] = {};
  want[10] = static_cast<char>(socket >> 8);
  want[11] = static_cast<char>(socket);
  // The request gives only the socket and leaves network and node zero. The second number of each
  // address is the length in use: full in the request, 0 in the result, which T_BIND fills in.
  t_bind req{{kSpxAddressSize, kSpxAddressSize, want}, 5};
  t_bind ret{{kSpxAddressSize, 0, address}, 0};
  EXPECT_EQ(T_BIND(fd, &req, &ret), 0);
  return fd;
}

TEST(TliTest, ListenAcceptConnectAndTheTsduLimit) {
  testing::TempMachine machine;
  // Caps a single send at 534 bytes, so 535 must fail and 534 must pass. The setting belongs to no
  // endpoint, which is why the test puts it back to 0 at the end.
  SetTsduForTesting(534);
  char address[kSpxAddressSize];
  const int32_t listener = OpenListener(0x7C90, address);
  EXPECT_EQ(static_cast<uint8_t>(address[10]), 0x7C);
  EXPECT_EQ(static_cast<uint8_t>(address[11]), 0x90);
  t_call call{};
  char caller[kSpxAddressSize];
  call.addr = {kSpxAddressSize, 0, caller};
  EXPECT_EQ(T_LISTEN(listener, &call), -1);
  EXPECT_EQ(*TERRNO_FUNC(), TNODATA);  // nothing waits yet

  const int32_t client = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  ASSERT_EQ(T_BIND(client, nullptr, nullptr), 0);
  t_call to{};
  to.addr = {kSpxAddressSize, kSpxAddressSize, address};
  // Has to succeed before anything calls T_LISTEN or T_ACCEPT, since the same thread makes those
  // calls further down.
  ASSERT_EQ(T_CONNECT(client, &to, nullptr), 0);

  NwPollFd p{listener, 1, 0};
  ASSERT_EQ(POLL(&p, 1, 60000), 1);
  ASSERT_EQ(T_LISTEN(listener, &call), 0);
  const int32_t server = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  ASSERT_EQ(T_BIND(server, nullptr, nullptr), 0);
  // The connection moves to a second endpoint, and `call`, filled by T_LISTEN, says which waiting
  // caller is meant. The listener stays free for others.
  ASSERT_EQ(T_ACCEPT(listener, server, &call), 0);

  std::vector<char> big(535, 'x');
  EXPECT_EQ(T_SND(client, big.data(), 535, 0), -1);
  EXPECT_EQ(*TERRNO_FUNC(), TBADDATA);
  EXPECT_EQ(T_SND(client, big.data(), 534, 0), 534);
  char in[600];
  uint32_t got = 0;
  // The 534 bytes may arrive in several pieces, so they are counted until all are there.
  while (got < 534) {
    const int32_t n = T_RCV(server, in + got, sizeof in - got, nullptr);
    ASSERT_GT(n, 0);
    got += static_cast<uint32_t>(n);
  }
  // An orderly release shows as T_ORDREL; the receive then says an event is pending.
  ASSERT_EQ(T_SNDREL(client), 0);
  NwPollFd q{server, 1, 0};
  ASSERT_EQ(POLL(&q, 1, 60000), 1);
  EXPECT_EQ(T_LOOK(server), T_EV_ORDREL);
  EXPECT_EQ(T_RCV(server, in, sizeof in, nullptr), -1);
  EXPECT_EQ(*TERRNO_FUNC(), TLOOK);
  for (int32_t fd : {client, server, listener}) EXPECT_EQ(T_CLOSE(fd), 0);
  SetTsduForTesting(0);
  EXPECT_EQ(T_CLOSE(listener), -1);
  EXPECT_EQ(*TERRNO_FUNC(), TBADF);
}

TEST(TliTest, ASecondBindOfTheListeningSocketFails) {
  testing::TempMachine machine;
  char address[kSpxAddressSize];
  const int32_t first = OpenListener(0x7C90, address);
  const int32_t second = T_OPEN(kSpxDevice, kTliReadWrite | kTliNonBlocking, nullptr);
  // `address` now holds what the first bind returned, so both endpoints ask for the very same
  // address.
  t_bind req{{kSpxAddressSize, kSpxAddressSize, address}, 5};
  EXPECT_EQ(T_BIND(second, &req, nullptr), -1);
  EXPECT_EQ(*TERRNO_FUNC(), TNOADDR);
  T_CLOSE(second);
  T_CLOSE(first);
}

TEST(IpxSocketTest, OnlyOneHolderOfASocketNumber) {
  testing::TempMachine machine;
  uint16_t word;
  // The word holds the socket number high byte first in memory. Copying the bytes gives 0x907C on
  // a host of either byte order.
  const uint8_t bytes[2] = {0x90, 0x7C};
  std::memcpy(&word, bytes, 2);
  EXPECT_EQ(IpxOpenSocket(&word), 0);
  EXPECT_EQ(IpxOpenSocket(&word), kIpxSocketAlreadyOpen);
  IpxCloseSocket(word);
  EXPECT_EQ(IpxOpenSocket(&word), 0);
  IpxCloseSocket(word);
}

TEST(BinderyTest, ReadsTheNetAddressOfEveryFileServerOfTheSapTable) {
  testing::MachineOptions fs_options;
  fs_options.name = "FS";
  testing::TempMachine fs(fs_options);
  FileServer server(FileServerOptions{});
  ASSERT_TRUE(server.Start());
  testing::MachineOptions ws_options;
  ws_options.name = "WS";
  // Built after the server has started, so the workstation is the current machine for all the
  // calls below.
  testing::TempMachine ws(ws_options, fs.network_dir());

  NWCONN_HANDLE connection = 0;
  ASSERT_EQ(NWGetDefaultConnectionID(&connection), kNwSuccess);
  EXPECT_EQ(DefaultServerName(), "FS");
  // `more` starts at 9, so the 0 expected below proves that the call wrote it.
  uint8_t value[128], more = 9, flags = 9;
  ASSERT_EQ(NWReadPropertyValue(connection, "fs", 4, "NET_ADDRESS", 1, value, &more, &flags),
            kNwSuccess);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(value[4], 0);  // node: two zero bytes and the server's IPv4 address
  EXPECT_EQ(value[5], 0);
  EXPECT_EQ(value[6], 127);
  // The last two bytes are the bindery's socket, 0x0451, high byte first.
  EXPECT_EQ(value[10], 0x04);
  EXPECT_EQ(value[11], 0x51);
  // The first four are refused by the server, whose completion code comes back combined with
  // kNwServerError. The empty name cannot be encoded and fails before anything is sent.
  struct {
    const char* name;
    uint16_t type;
    const char* property;
    uint8_t segment;
    NWCCODE rc;
  } cases[] = {
      {"NOSUCH", 4, "NET_ADDRESS", 1, kNwServerError | kNoSuchObject},
      {"FS", 7, "NET_ADDRESS", 1, kNwServerError | kNoSuchObject},
      {"FS", 4, "SURNAME", 1, kNwServerError | kNoSuchProperty},
      {"FS", 4, "NET_ADDRESS", 2, kNwServerError | kNoSuchSegment},
      {"", 4, "NET_ADDRESS", 1, kNwBadParameter},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NWReadPropertyValue(connection, c.name, c.type, c.property, c.segment, value,
                                  nullptr, nullptr),
              c.rc)
        << c.name << " " << c.property;
  server.Stop();
  // The default server is looked up in the SAP table at each call, so a stopped server must be
  // gone from it.
  EXPECT_EQ(NWGetDefaultConnectionID(&connection), kNwNoDefaultConnection);
}

TEST(BinderyTest, MalformedRequestsAreRefused) {
  const std::vector<std::vector<uint8_t>> bodies = {
      {},
      {2, 0, 4, 1, 'A', 1, 'B', 1},             // version
      {1, 0, 4, 0, 1, 'B', 1},                  // empty name
      {1, 0, 4, 5, 'A', 1, 'B', 1},             // name past the end
      {1, 0, 4, 1, 'A', 16, 'B', 1},            // property too long
      {1, 0, 4, 1, 'A', 1, 'B', 1, 0},          // a byte left over
  };
  BinderyRequest request;
  // In the fourth body the name claims 5 bytes where only 4 are left, so the decoder must refuse
  // before it copies.
  for (const auto& body : bodies)
    EXPECT_FALSE(DecodeBinderyRequest(body.data(), body.size(), &request)) << body.size();
  const std::vector<uint8_t> good = {1, 0, 4, 1, 'A', 1, 'B', 1};
  ASSERT_TRUE(DecodeBinderyRequest(good.data(), good.size(), &request));
  EXPECT_EQ(request.object_type, 4);
  EXPECT_EQ(request.object_name, "A");
}

TEST(LocaleTest, CharacterStepsFollowTheCodepage) {
  char text[] = "ab";
  EXPECT_EQ(NWNextChar(text), text + 1);
  EXPECT_STREQ(NWLstrupr(text), "AB");
  // An empty text has no character to step over.
  EXPECT_EQ(NWCharLen(""), 0);
}

}  // namespace
}  // namespace kel::netware
