/*
 * Drives stream transports and the listening socket over connections inside one process, checking
 * result codes, byte counts and open descriptors. The fixture opens a listener for each test, and
 * MakePair connects a client to it and accepts the other end, so a test can hold both sides.
 * Failures come from armed socket faults and allocation failures, which TearDown disarms. Tests of
 * a blocked call run it in a second thread, learn that thread's id through a promise, wait until
 * it sleeps in the system call, and only then close or shut down from the main thread.
 */
#include "cmgr/transport/stream_socket_transport.h"

#include <cstring>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/transport/listening_socket.h"
#include "cmgr/transport/transport_alloc.h"
#include "cmgr/transport/transport_test_util.h"
#include "platform/core/thread.h"
#include "platform/win32/winsock/socket_faults.h"
#include "platform/win32/winsock/winsock.h"
#include "testing/temp_machine.h"
#include "testing/vtable_slot.h"

namespace {

using kel::SocketCall;
using transport_testing::BlockingCall;
using transport_testing::WaitUntilBlockedIn;

class StreamTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zeroed address asks for any interface and port 0, which lets the system pick a free
    // port. New has to write the port it got back into `any`: address_ is copied from it, and a
    // connect to port 0 is expected to fail further down.
    SOCKADDR_IN any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    uint32_t error = 1;
    listener_.reset(ListeningSocket::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &any, &error));
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(error, 0u);
    address_ = any;
  }

  void TearDown() override {
    kel::ClearSocketFaults();
    // The allocation counter is global to the process, so a count that a test armed but did not
    // use up would otherwise fail an allocation of the next test.
    transport_testing::FailTransportAllocations(0);
  }

  std::unique_ptr<StreamSocketTransport> NewClient() {
    uint32_t error = 1;
    std::unique_ptr<StreamSocketTransport> t(
        StreamSocketTransport::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &error));
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(error, 0u);
    return t;
  }

  // A connected pair: our client and the transport the listener accepted.
  void MakePair(std::unique_ptr<StreamSocketTransport>* client,
                std::unique_ptr<SMTransport>* server) {
    *client = NewClient();
    // A fatal assertion here leaves only this helper, so the tests call it inside
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NE(*client, nullptr);
    // Connect can finish before Accept is called, because the listener's queue completes the
    // handshake; one thread can thus do both in turn.
    ASSERT_EQ((*client)->Connect(sizeof address_, &address_), 0u);
    SMTransport* accepted = nullptr;
    ASSERT_EQ(listener_->Accept(&accepted), 0u);
    ASSERT_NE(accepted, nullptr);
    server->reset(accepted);
  }

  kel::testing::TempMachine machine_;
  std::unique_ptr<ListeningSocket> listener_;
  SOCKADDR_IN address_;
};

TEST_F(StreamTransportTest, BytesTravelBothWaysFromTheMachineAddress) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));

  uint32_t count = 0;
  ASSERT_EQ(client->Send("hello", 5, &count), 0u);
  EXPECT_EQ(count, 5u);
  char buffer[5];
  ASSERT_EQ(server->Receive(buffer, 5, &count), 0u);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  ASSERT_EQ(server->Send("ok", 2, &count), 0u);
  ASSERT_EQ(client->Receive(buffer, 2, &count), 0u);
  EXPECT_EQ(std::string(buffer, 2), "ok");

  // New binds the any address: the machine's own, so the peer sees it.
  SOCKADDR_IN peer;
  int32_t length = sizeof peer;
  ASSERT_EQ(getsockname(client->socket(), reinterpret_cast<SOCKADDR*>(&peer), &length), 0);
  EXPECT_EQ(std::string(inet_ntoa(peer.sin_addr)), machine_.address());
}

TEST_F(StreamTransportTest, PeerClosingMidReceiveGivesReadFailureWithTheCount) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  std::vector<char> forty(40, 'a');
  uint32_t sent = 0;
  ASSERT_EQ(client->Send(forty.data(), 40, &sent), 0u);
  client.reset();  // the destructor closes the socket

  // Asks for 100 bytes when only 40 will ever come. The queued bytes are delivered first, then the
  // end of the stream turns the call into a failure, and the count still tells the caller about
  // the 40.
  char buffer[100];
  uint32_t received = 99;
  EXPECT_EQ(server->Receive(buffer, 100, &received), kCmErrTransportRead);
  EXPECT_EQ(received, 40u);
}

TEST_F(StreamTransportTest, CloseFromAnotherThreadEndsABlockedReceive) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  std::promise<uint32_t> tid;
  auto receiving = std::async(std::launch::async, [&] {
    // Published before the blocking call, so that the main thread can look this thread up; get()
    // on the future waits for it.
    tid.set_value(GetCurrentThreadId());
    char buffer[10];
    // A value that no path should leave behind: the check for 0 shows that Receive wrote the count
    // itself.
    uint32_t received = 77;
    const uint32_t result = server->Receive(buffer, 10, &received);
    return std::make_pair(result, received);
  });
  // Closing earlier would test a call that finds the transport already closed, not one that has to
  // be woken.
  ASSERT_TRUE(WaitUntilBlockedIn(tid.get_future().get(), BlockingCall::kReceive));
  EXPECT_EQ(server->Close(), 0u);
  const auto [result, received] = receiving.get();
  EXPECT_EQ(result, kCmErrTransportShutDown);
  EXPECT_EQ(received, 0u);

  // Closed for good, and the descriptor is gone once the blocked call has left it.
  EXPECT_EQ(static_cast<StreamSocketTransport*>(server.get())->socket(), INVALID_SOCKET);
  uint32_t count = 5;
  char byte = 0;
  EXPECT_EQ(server->Receive(&byte, 1, &count), kCmErrTransportShutDown);
  EXPECT_EQ(count, 0u);
  // Even an empty transfer reports the closed state, so that check must come before the shortcut
  // that lets an open transport answer 0 for length 0.
  EXPECT_EQ(server->Receive(&byte, 0, &count), kCmErrTransportShutDown);
  EXPECT_EQ(server->Send(&byte, 1, &count), kCmErrTransportShutDown);
  EXPECT_EQ(server->Send(&byte, 0, &count), kCmErrTransportShutDown);
  EXPECT_EQ(server->Shutdown(), 0u);
  EXPECT_EQ(server->Close(), 0u);

  // The peer learns that the connection is gone.
  EXPECT_EQ(client->Receive(&byte, 1, &count), kCmErrTransportRead);
}

// A peer that stops reading leaves the connection's thread blocked in send; Stop's Close must
// end that as well.
TEST_F(StreamTransportTest, CloseFromAnotherThreadEndsABlockedSend) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  // 64 MiB is meant to exceed what the socket buffers on both sides take; as the client never
  // reads, the send has to block part way.
  const std::vector<uint8_t> data(64u << 20, 0x5A);
  std::promise<uint32_t> tid;
  auto sending = std::async(std::launch::async, [&] {
    tid.set_value(GetCurrentThreadId());
    uint32_t sent = 0;
    const uint32_t result = server->Send(data.data(), static_cast<uint32_t>(data.size()), &sent);
    return std::make_pair(result, sent);
  });
  ASSERT_TRUE(WaitUntilBlockedIn(tid.get_future().get(), BlockingCall::kSend));
  EXPECT_EQ(server->Close(), 0u);
  const auto [result, sent] = sending.get();
  EXPECT_EQ(result, kCmErrTransportShutDown);
  // Some bytes may have left before the block, so only an upper bound can be checked: the count
  // must stay short of the full size.
  EXPECT_LT(sent, data.size());
  EXPECT_EQ(static_cast<StreamSocketTransport*>(server.get())->socket(), INVALID_SOCKET);
}

// Close may come at any moment of a Receive or an Accept starting in another thread: before
// it, while it enters the socket, or while it waits. Each ends with the shut-down code at once.
TEST_F(StreamTransportTest, CloseRacingWithStartingCallsNeverHangs) {
  // Which moment Close hits depends on thread timing, so many rounds are run to reach the
  // different ones.
  for (int round = 0; round < 200; ++round) {
    std::unique_ptr<StreamSocketTransport> client;
    std::unique_ptr<SMTransport> server;
    ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
    SOCKADDR_IN any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    uint32_t error = 0;
    std::unique_ptr<ListeningSocket> listener(
        ListeningSocket::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &any, &error));
    ASSERT_NE(listener, nullptr);
    auto receiving = std::async(std::launch::async, [&] {
      char byte;
      uint32_t received = 0;
      return server->Receive(&byte, 1, &received);
    });
    auto accepting = std::async(std::launch::async, [&] {
      SMTransport* accepted = nullptr;
      const uint32_t result = listener->Accept(&accepted);
      delete accepted;
      return result;
    });
    // Odd rounds give the new threads a chance to get into their calls first; even rounds go
    // straight to Close.
    if (round % 2 == 1) std::this_thread::yield();
    server->Close();
    listener->Close();
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(5)), std::future_status::ready) << round;
    ASSERT_EQ(accepting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << round;
    EXPECT_EQ(receiving.get(), kCmErrTransportShutDown) << round;
    EXPECT_EQ(accepting.get(), kCmErrTransportShutDown) << round;
  }
}

TEST_F(StreamTransportTest, ShutdownFromAnotherThreadEndsABlockedReceiveAsAReadFailure) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  std::promise<uint32_t> tid;
  auto receiving = std::async(std::launch::async, [&] {
    tid.set_value(GetCurrentThreadId());
    char buffer[10];
    uint32_t received = 0;
    return server->Receive(buffer, 10, &received);
  });
  ASSERT_TRUE(WaitUntilBlockedIn(tid.get_future().get(), BlockingCall::kReceive));
  // Shutdown ends the connection but leaves the transport open. The blocked Receive therefore sees
  // the end of the stream and reports a read failure, where Close would give the shut-down code.
  EXPECT_EQ(server->Shutdown(), 0u);
  EXPECT_EQ(receiving.get(), kCmErrTransportRead);
  EXPECT_EQ(server->Close(), 0u);
}

TEST_F(StreamTransportTest, SendOfNothingDoesNotTouchTheSocket) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  // The armed fault works as a detector: had the empty send reached the socket, it would have used
  // the fault up and failed.
  kel::FailNextSocketCalls(SocketCall::kSend, 1, WSAECONNRESET);
  uint32_t sent = 9;
  EXPECT_EQ(client->Send("x", 0, &sent), 0u);
  EXPECT_EQ(sent, 0u);
  char byte = 0;
  uint32_t received = 9;
  EXPECT_EQ(server->Receive(&byte, 0, &received), 0u);
  EXPECT_EQ(received, 0u);
  // The fault is still waiting for the first real send.
  EXPECT_EQ(client->Send("x", 1, &sent), kCmErrTransportWrite);
  EXPECT_EQ(sent, 0u);
}

TEST_F(StreamTransportTest, ConnectRefusesAnAddressOverSixteenBytesWithoutConnecting) {
  std::unique_ptr<StreamSocketTransport> client = NewClient();
  ASSERT_NE(client, nullptr);
  // One byte longer than SOCKADDR_IN, which fills 16. The first 16 bytes are a valid address, so
  // the refusal can come only from the length.
  unsigned char big[17] = {};
  std::memcpy(big, &address_, sizeof address_);
  kel::FailNextSocketCalls(SocketCall::kConnect, 1, WSAECONNREFUSED);
  EXPECT_EQ(client->Connect(17, big), kCmErrAddressTooBig);
  // connect was not called: the armed fault is taken by the next real attempt.
  EXPECT_EQ(client->Connect(16, big), kCmErrConnect);
  // A failed attempt leaves the transport usable, and the fault was armed for one call, so the
  // same address now connects.
  EXPECT_EQ(client->Connect(16, big), 0u);
  SMTransport* accepted = nullptr;
  ASSERT_EQ(listener_->Accept(&accepted), 0u);
  delete accepted;
}

TEST_F(StreamTransportTest, ConnectCopiesAShortAddressIntoAZeroedArea) {
  std::unique_ptr<StreamSocketTransport> client = NewClient();
  ASSERT_NE(client, nullptr);
  // Eight bytes: family, port and address; the zero tail comes from the transport.
  EXPECT_EQ(client->Connect(8, &address_), 0u);
  SMTransport* accepted = nullptr;
  ASSERT_EQ(listener_->Accept(&accepted), 0u);
  delete accepted;

  std::unique_ptr<StreamSocketTransport> refused = NewClient();
  SOCKADDR_IN nobody = address_;
  // Port 0 cannot be connected to, so this fails without needing a port that is known to be
  // unused.
  nobody.sin_port = 0;
  EXPECT_EQ(refused->Connect(sizeof nobody, &nobody), kCmErrConnect);
  EXPECT_EQ(refused->Close(), 0u);
  EXPECT_EQ(refused->Connect(sizeof address_, &address_), kCmErrTransportShutDown);
}

// Moves `size` bytes through the pair while a second thread receives them.
void SendAndCheck(StreamSocketTransport* client, SMTransport* server, uint32_t size) {
  std::vector<uint8_t> data(size);
  // i * 7 alone repeats every 256 bytes, so two blocks in the wrong order could go unseen. Adding
  // i >> 13 shifts the pattern by one every 8192 bytes: byte 0 is 0, while byte 8192 is 57344 + 1,
  // which is 1 in its low 8 bits.
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  std::vector<uint8_t> got(size);
  // The reader needs its own thread: a send larger than the socket buffers waits until someone
  // drains them.
  auto receiving = std::async(std::launch::async, [&] {
    uint32_t received = 0;
    const uint32_t result = server->Receive(got.data(), size, &received);
    return std::make_pair(result, received);
  });
  uint32_t sent = 0;
  EXPECT_EQ(client->Send(data.data(), size, &sent), 0u);
  EXPECT_EQ(sent, size);
  const auto [result, received] = receiving.get();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(received, size);
  EXPECT_TRUE(data == got);
}

TEST_F(StreamTransportTest, LargeSendsArriveWhole) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  SendAndCheck(client.get(), server.get(), 16u << 20);
  // A socket that takes and gives only part of each call: both loops must carry on.
  kel::LimitStreamTransfers(4093);
  SendAndCheck(client.get(), server.get(), 1u << 20);
}

TEST_F(StreamTransportTest, InterruptedCallsAreRetried) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  // Three in a row, so that a single retry would not be enough; the count of 4 shows that
  // interrupted tries add nothing.
  kel::FailNextSocketCalls(SocketCall::kSend, 3, WSAEINTR);
  uint32_t count = 0;
  ASSERT_EQ(client->Send("abcd", 4, &count), 0u);
  EXPECT_EQ(count, 4u);
  kel::FailNextSocketCalls(SocketCall::kRecv, 3, WSAEINTR);
  char buffer[4];
  ASSERT_EQ(server->Receive(buffer, 4, &count), 0u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");

  std::unique_ptr<StreamSocketTransport> second = NewClient();
  ASSERT_EQ(second->Connect(sizeof address_, &address_), 0u);
  kel::FailNextSocketCalls(SocketCall::kAccept, 2, WSAEINTR);
  SMTransport* accepted = nullptr;
  EXPECT_EQ(listener_->Accept(&accepted), 0u);
  EXPECT_NE(accepted, nullptr);
  delete accepted;
}

TEST_F(StreamTransportTest, SocketFailuresGiveTheStepsCodes) {
  std::unique_ptr<StreamSocketTransport> client;
  std::unique_ptr<SMTransport> server;
  ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
  uint32_t count = 9;
  char buffer[4];

  kel::FailNextSocketCalls(SocketCall::kSend, 1, WSAECONNRESET);
  EXPECT_EQ(client->Send("abcd", 4, &count), kCmErrTransportWrite);
  EXPECT_EQ(count, 0u);
  kel::FailNextSocketCalls(SocketCall::kRecv, 1, WSAECONNRESET);
  EXPECT_EQ(server->Receive(buffer, 4, &count), kCmErrTransportRead);
  EXPECT_EQ(count, 0u);
  kel::FailNextSocketCalls(SocketCall::kShutdown, 1, WSAENOTCONN);
  // On an open transport a failing shutdown is reported, unlike on a closed one, where Shutdown
  // answers 0.
  EXPECT_EQ(server->Shutdown(), kCmErrForcedShutdown);
  kel::FailNextSocketCalls(SocketCall::kAccept, 1, WSAEMFILE);
  // A bogus non-null value, never dereferenced, so that the null check proves that a failing
  // Accept clears the result.
  SMTransport* accepted = reinterpret_cast<SMTransport*>(1);
  EXPECT_EQ(listener_->Accept(&accepted), kCmErrAccept);
  EXPECT_EQ(accepted, nullptr);
}

TEST_F(StreamTransportTest, FailedCreationsGiveTheirCodesAndLeakNothing) {
  struct Case {
    SocketCall call;  // kCount: the allocation fails
    bool listener;
    uint32_t code;
  } cases[] = {
      {SocketCall::kSocket, false, kCmErrTransportOpen},
      {SocketCall::kBind, false, kCmErrBind},
      {SocketCall::kCount, false, kCmErrOutOfMemory},
      {SocketCall::kSocket, true, kCmErrTransportOpen},
      {SocketCall::kBind, true, kCmErrBind},
      {SocketCall::kListen, true, kCmErrListen},
      {SocketCall::kCount, true, kCmErrOutOfMemory},
  };
  // Taken after SetUp, so the fixture's listener is in the baseline and a socket left open by a
  // failed creation shows as a higher count.
  const int32_t open_before = transport_testing::OpenDescriptorCount();
  for (const Case& c : cases) {
    if (c.call == SocketCall::kCount) transport_testing::FailTransportAllocations(1);
    else kel::FailNextSocketCalls(c.call, 1, WSAENOBUFS);
    uint32_t error = 0;
    if (c.listener) {
      SOCKADDR_IN any;
      std::memset(&any, 0, sizeof any);
      any.sin_family = AF_INET;
      EXPECT_EQ(ListeningSocket::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &any, &error), nullptr);
    } else {
      EXPECT_EQ(StreamSocketTransport::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &error), nullptr);
    }
    EXPECT_EQ(error, c.code) << static_cast<int>(c.call) << " " << c.listener;
    kel::ClearSocketFaults();
  }
  EXPECT_EQ(transport_testing::OpenDescriptorCount(), open_before);

  uint32_t error = 0;
  transport_testing::FailTransportAllocations(1);
  EXPECT_EQ(StreamSocketTransport::FromSocket(INVALID_SOCKET, &error), nullptr);
  EXPECT_EQ(error, kCmErrOutOfMemory);
}

TEST_F(StreamTransportTest, DestructorClosesAnOpenSocket) {
  const int32_t open_before = transport_testing::OpenDescriptorCount();
  {
    std::unique_ptr<StreamSocketTransport> client;
    std::unique_ptr<SMTransport> server;
    ASSERT_NO_FATAL_FAILURE(MakePair(&client, &server));
    // Two more than the baseline: the client's socket and the accepted one. The listener was open
    // before the count was taken.
    EXPECT_EQ(transport_testing::OpenDescriptorCount(), open_before + 2);
  }
  EXPECT_EQ(transport_testing::OpenDescriptorCount(), open_before);
}

TEST_F(StreamTransportTest, ClosedTransportAnswersShutDownToConnect) {
  std::unique_ptr<StreamSocketTransport> client = NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Close(), 0u);
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(client->socket(), INVALID_SOCKET);
  EXPECT_EQ(client->Connect(sizeof address_, &address_), kCmErrTransportShutDown);
  EXPECT_EQ(client->Shutdown(), 0u);
}

TEST(TransportSlotsTest, VirtualOrderIsTheContract) {
  using kel::testing::DocumentedSlot;
  // The numbers depend on the declaration order of the virtual methods in SMTransport, so
  // reordering them, or putting a new one in front, makes these checks fail.
  EXPECT_EQ(DocumentedSlot(&SMTransport::Shutdown), 1u);
  EXPECT_EQ(DocumentedSlot(&SMTransport::Receive), 2u);
  EXPECT_EQ(DocumentedSlot(&SMTransport::Close), 3u);
  EXPECT_EQ(DocumentedSlot(&SMTransport::Send), 4u);
}

}  // namespace
