/*
 * Runs DatagramSocket over real UDP sockets and compares its answers with the transport's error
 * codes. Failures that are hard to provoke are injected: socket faults make chosen calls fail a
 * given number of times, and an allocation fault covers running out of memory. The fixture disarms
 * both after each test. Most tests start from Open, which binds to a port picked by the system and
 * hands back the resulting address, so that one transport can send to another. Closing is tested
 * both against a blocked receive and against the reuse of a descriptor number.
 */
#include "cmgr/transport/datagram_socket.h"

#include <cstring>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/transport/transport_alloc.h"
#include "cmgr/transport/transport_test_util.h"
#include "platform/core/thread.h"
#include "platform/win32/winsock/socket_faults.h"
#include "platform/win32/winsock/winsock.h"
#include "testing/temp_machine.h"

namespace {

using kel::SocketCall;
using transport_testing::BlockingCall;
using transport_testing::WaitUntilBlockedIn;

class DatagramSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Armed faults are not tied to a fixture object, so one left over from a failed test would hit
    // the next test.
    kel::ClearSocketFaults();
    transport_testing::FailTransportAllocations(0);
  }

  // A UDP transport on the machine's address, port chosen by the system.
  std::unique_ptr<DatagramSocket> Open(SOCKADDR_IN* bound, int32_t broadcast = 0) {
    // Port and address start as zero, so the system chooses; New then writes the real values into
    // the same structure.
    std::memset(bound, 0, sizeof *bound);
    bound->sin_family = AF_INET;
    uint32_t error = 1;
    std::unique_ptr<DatagramSocket> t(DatagramSocket::New(AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                                                          broadcast, sizeof *bound, bound,
                                                          &error));
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(error, 0u);
    return t;
  }

  kel::testing::TempMachine machine_;
};

TEST_F(DatagramSocketTest, DatagramsCarryTheirSendersAddress) {
  SOCKADDR_IN a_address, b_address;
  std::unique_ptr<DatagramSocket> a = Open(&a_address);
  std::unique_ptr<DatagramSocket> b = Open(&b_address);
  ASSERT_TRUE(a && b);
  EXPECT_NE(b_address.sin_port, 0);
  // Open asked for address zero, so this value can only come from the address written back after
  // the bind.
  EXPECT_EQ(std::string(inet_ntoa(b_address.sin_addr)), machine_.address());

  ASSERT_EQ(a->SendTo("first", 5, sizeof b_address, &b_address), 0u);
  // Sent before anything is received, so it waits in the queue behind "first".
  ASSERT_EQ(a->SendTo("", 0, sizeof b_address, &b_address), 0u);
  char buffer[64];
  uint32_t length = sizeof buffer;
  int32_t from_length = 0;
  const void* from = nullptr;
  ASSERT_EQ(b->ReceiveFrom(buffer, &length, &from_length, &from), 0u);
  EXPECT_EQ(std::string(buffer, length), "first");
  EXPECT_EQ(from_length, 16);
  ASSERT_NE(from, nullptr);
  // The sender's address matches, in all 16 bytes, what New wrote back for the sending transport.
  EXPECT_EQ(std::memcmp(from, &a_address, sizeof a_address), 0);

  // An empty datagram is a datagram, not the end.
  length = sizeof buffer;
  ASSERT_EQ(b->ReceiveFrom(buffer, &length, &from_length, &from), 0u);
  // The result code was 0, so a length of 0 here means an empty datagram and not a failure.
  EXPECT_EQ(length, 0u);
}

TEST_F(DatagramSocketTest, CloseFromAnotherThreadEndsABlockedReceive) {
  SOCKADDR_IN address;
  std::unique_ptr<DatagramSocket> t = Open(&address);
  ASSERT_NE(t, nullptr);
  std::promise<uint32_t> tid;
  auto receiving = std::async(std::launch::async, [&] {
    // The receiver publishes its thread id so that the test can wait until exactly this thread is
    // blocked. Closing earlier might only exercise the refusal of a new call, not the waking of a
    // blocked one.
    tid.set_value(GetCurrentThreadId());
    char buffer[16];
    uint32_t length = sizeof buffer;
    int32_t from_length = 0;
    const void* from = nullptr;
    return t->ReceiveFrom(buffer, &length, &from_length, &from);
  });
  ASSERT_TRUE(WaitUntilBlockedIn(tid.get_future().get(), BlockingCall::kReceive));
  EXPECT_EQ(t->Close(), 0u);
  EXPECT_EQ(receiving.get(), kCmErrDatagramShutDown);
  // The receiver has returned by now, so both holders have left the socket and the descriptor is
  // gone, whichever of them left last.
  EXPECT_EQ(t->socket(), INVALID_SOCKET);

  char byte = 0;
  uint32_t length = 1;
  int32_t from_length = 0;
  const void* from = nullptr;
  EXPECT_EQ(t->ReceiveFrom(&byte, &length, &from_length, &from), kCmErrDatagramShutDown);
  EXPECT_EQ(t->SendTo(&byte, 1, sizeof address, &address), kCmErrDatagramShutDown);
  // Closing again does nothing and still answers 0.
  EXPECT_EQ(t->Close(), 0u);
}

TEST_F(DatagramSocketTest, CloseThenDeleteClosesTheSocketOnce) {
  SOCKADDR_IN address;
  std::unique_ptr<DatagramSocket> t = Open(&address);
  ASSERT_NE(t, nullptr);
  // Remembered so that the test can prove the number was reused.
  const SOCKET old = t->socket();
  EXPECT_EQ(t->Close(), 0u);
  // The system hands the freed number to the next socket; deleting the transport must leave
  // that socket alone.
  SOCKET next = socket(AF_INET, SOCK_STREAM, 0);
  // The system gives out the lowest free number, so the new socket gets the old one. Without this
  // match the rest of the test would prove nothing.
  ASSERT_EQ(next, old);
  t.reset();
  int32_t type = 0;
  int32_t length = sizeof type;
  // The query succeeds only on an open socket; a second close by the destructor would have hit
  // this one.
  EXPECT_EQ(getsockopt(next, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  closesocket(next);
}

TEST_F(DatagramSocketTest, OverlongDatagramIsAReceiveFailureAndTheNextOneArrives) {
  SOCKADDR_IN a_address, b_address;
  std::unique_ptr<DatagramSocket> a = Open(&a_address);
  std::unique_ptr<DatagramSocket> b = Open(&b_address);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->SendTo("0123456789", 10, sizeof b_address, &b_address), 0u);
  ASSERT_EQ(a->SendTo("abc", 3, sizeof b_address, &b_address), 0u);
  // Four bytes are too few for the ten sent first, but enough for "abc".
  char buffer[4];
  uint32_t length = sizeof buffer;
  int32_t from_length = 0;
  const void* from = nullptr;
  // Winsock reports a datagram that does not fit as an error instead of quietly cutting it short.
  // The rest of it is dropped, so the next receive starts at "abc".
  EXPECT_EQ(b->ReceiveFrom(buffer, &length, &from_length, &from), kCmErrDatagramReceive);
  EXPECT_EQ(length, 0u);
  length = sizeof buffer;
  ASSERT_EQ(b->ReceiveFrom(buffer, &length, &from_length, &from), 0u);
  EXPECT_EQ(std::string(buffer, length), "abc");
}

TEST_F(DatagramSocketTest, SendFailuresAndSignals) {
  SOCKADDR_IN a_address, b_address;
  std::unique_ptr<DatagramSocket> a = Open(&a_address);
  std::unique_ptr<DatagramSocket> b = Open(&b_address);
  ASSERT_TRUE(a && b);
  struct Case {
    int32_t wsa_error;
    // How many sendto calls in a row fail. With three interruptions the fourth attempt gets
    // through; the other errors end the loop at once, so one is enough.
    int32_t count;
    uint32_t code;
  } cases[] = {
      {WSAEINTR, 3, 0},  // retried: a signal is no failure
      {WSAENOTSOCK, 1, kCmErrDatagramShutDown},
      {WSAENETUNREACH, 1, kCmErrDatagramWrite},
      {WSAEMSGSIZE, 1, kCmErrDatagramWrite},
  };
  for (const Case& c : cases) {
    kel::FailNextSocketCalls(SocketCall::kSendTo, c.count, c.wsa_error);
    EXPECT_EQ(a->SendTo("x", 1, sizeof b_address, &b_address), c.code) << c.wsa_error;
    // Disarmed after each case so that no leftover fault can reach the next one.
    kel::ClearSocketFaults();
  }
  // Only the retried one went out.
  char buffer[4];
  uint32_t length = sizeof buffer;
  int32_t from_length = 0;
  const void* from = nullptr;
  // Two interrupted attempts are retried inside ReceiveFrom, and the third picks up the datagram.
  kel::FailNextSocketCalls(SocketCall::kRecvFrom, 2, WSAEINTR);
  ASSERT_EQ(b->ReceiveFrom(buffer, &length, &from_length, &from), 0u);
  EXPECT_EQ(length, 1u);
  // The starting value 99 shows that the 0 checked below was really written by the call.
  ULONG waiting = 99;
  ASSERT_EQ(ioctlsocket(b->socket(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);

  // An error other than an interruption is not retried, so a single fault reaches the caller.
  kel::FailNextSocketCalls(SocketCall::kRecvFrom, 1, WSAECONNRESET);
  length = sizeof buffer;
  EXPECT_EQ(b->ReceiveFrom(buffer, &length, &from_length, &from), kCmErrDatagramReceive);
}

TEST_F(DatagramSocketTest, BroadcastFlagSetsTheOptionOnlyWhenAsked) {
  SOCKADDR_IN address;
  // Without the flag no option is set: an armed option fault stays armed.
  kel::FailNextSocketCalls(SocketCall::kSetSockOpt, 1, WSAENOPROTOOPT);
  std::unique_ptr<DatagramSocket> plain = Open(&address, 0);
  ASSERT_NE(plain, nullptr);
  // Starts at -1 so that the 0 expected below must come from getsockopt.
  int32_t on = -1;
  int32_t length = sizeof on;
  ASSERT_EQ(getsockopt(plain->socket(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&on),
                       &length),
            0);
  EXPECT_EQ(on, 0);

  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  uint32_t error = 0;
  // This creation asks for broadcast and so runs into the fault armed at the top. That uses the
  // fault up, which lets the next creation succeed.
  EXPECT_EQ(DatagramSocket::New(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 1, sizeof address, &address,
                                &error),
            nullptr);
  EXPECT_EQ(error, kCmErrDatagramBroadcast);

  std::unique_ptr<DatagramSocket> loud = Open(&address, 1);
  ASSERT_NE(loud, nullptr);
  length = sizeof on;
  ASSERT_EQ(getsockopt(loud->socket(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&on),
                       &length),
            0);
  EXPECT_EQ(on, 1);
}

TEST_F(DatagramSocketTest, FailedCreationsGiveTheirCodesAndLeakNothing) {
  // Counted before the first transport exists, so the comparison at the end also covers that one.
  const int32_t open_before = transport_testing::OpenDescriptorCount();
  SOCKADDR_IN taken_address;
  std::unique_ptr<DatagramSocket> taken = Open(&taken_address);
  ASSERT_NE(taken, nullptr);
  SOCKADDR_IN address;
  uint32_t error = 0;

  kel::FailNextSocketCalls(SocketCall::kSocket, 1, WSAEMFILE);
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  EXPECT_EQ(DatagramSocket::New(AF_INET, SOCK_DGRAM, 0, 0, sizeof address, &address, &error),
            nullptr);
  EXPECT_EQ(error, kCmErrDatagramOpen);

  // A port another socket holds.
  address = taken_address;
  EXPECT_EQ(DatagramSocket::New(AF_INET, SOCK_DGRAM, 0, 0, sizeof address, &address, &error),
            nullptr);
  EXPECT_EQ(error, kCmErrDatagramBind);

  // The address is still the taken one, but the allocation fails before bind is reached, so the
  // code is kCmErrOutOfMemory and not kCmErrDatagramBind.
  transport_testing::FailTransportAllocations(1);
  EXPECT_EQ(DatagramSocket::New(AF_INET, SOCK_DGRAM, 0, 0, sizeof address, &address, &error),
            nullptr);
  EXPECT_EQ(error, kCmErrOutOfMemory);

  // Released first, so that a difference in the count could only come from the failed creations.
  taken.reset();
  EXPECT_EQ(transport_testing::OpenDescriptorCount(), open_before);
}

TEST_F(DatagramSocketTest, BoundAddressIsWrittenBackWithinTheCallersLength) {
  unsigned char area[16];
  std::memset(area, 0xEE, sizeof area);
  SOCKADDR_IN any;
  std::memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  std::memcpy(area, &any, sizeof any);
  uint32_t error = 1;
  std::unique_ptr<DatagramSocket> t(
      DatagramSocket::New(AF_INET, SOCK_DGRAM, 0, 0, 16, area, &error));
  ASSERT_NE(t, nullptr);
  SOCKADDR_IN bound;
  // Copied out because a byte array need not be aligned for a SOCKADDR_IN.
  std::memcpy(&bound, area, sizeof bound);
  EXPECT_NE(bound.sin_port, 0);
  EXPECT_EQ(std::string(inet_ntoa(bound.sin_addr)), machine_.address());
}

}  // namespace
