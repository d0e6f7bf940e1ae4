/*
 * Runs the listener against client transports in one process and checks the address it reports,
 * its error codes and who closes which descriptor. The tests bind port 0 and connect to the
 * address that New wrote back, so they need no fixed port. An injected allocation failure and
 * descriptor counts show whether a socket leaks or is closed twice.
 */
#include "cmgr/transport/listening_socket.h"

#include <cstring>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/transport/stream_socket_transport.h"
#include "cmgr/transport/transport_alloc.h"
#include "cmgr/transport/transport_test_util.h"
#include "platform/core/thread.h"
#include "platform/win32/winsock/socket_faults.h"
#include "platform/win32/winsock/winsock.h"
#include "testing/temp_machine.h"

namespace {

using transport_testing::BlockingCall;
using transport_testing::WaitUntilBlockedIn;

SOCKADDR_IN AnyAddress(uint16_t port) {
  SOCKADDR_IN a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return a;
}

class ListeningSocketTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early, so the injected faults are reset here, where that
  // cannot skip it.
  void TearDown() override {
    kel::ClearSocketFaults();
    transport_testing::FailTransportAllocations(0);
  }

  std::unique_ptr<ListeningSocket> Listen(SOCKADDR_IN* address) {
    // Starts at 1 so that the check for 0 proves New wrote it on success.
    uint32_t error = 1;
    std::unique_ptr<ListeningSocket> listener(
        ListeningSocket::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, address, &error));
    EXPECT_EQ(error, 0u);
    return listener;
  }

  std::unique_ptr<StreamSocketTransport> ConnectTo(const SOCKADDR_IN& address) {
    uint32_t error = 1;
    std::unique_ptr<StreamSocketTransport> client(
        StreamSocketTransport::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &error));
    // ASSERT macros need a function that returns void, so this one records the failure and the
    // test below guards the pointer.
    EXPECT_NE(client, nullptr);
    if (client) {
      EXPECT_EQ(client->Connect(sizeof address, &address), 0u);
    }
    return client;
  }

  kel::testing::TempMachine machine_;
};

TEST_F(ListeningSocketTest, PortZeroReportsThePortTheSystemChose) {
  SOCKADDR_IN address = AnyAddress(0);
  std::unique_ptr<ListeningSocket> listener = Listen(&address);
  ASSERT_NE(listener, nullptr);
  EXPECT_NE(address.sin_port, 0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(std::string(inet_ntoa(address.sin_addr)), machine_.address());
  EXPECT_EQ(std::memcmp(&listener->local_address(), &address, sizeof address), 0);

  // The connection completes in the listen backlog before Accept is called, which lets a single
  // thread play both sides.
  std::unique_ptr<StreamSocketTransport> client = ConnectTo(address);
  SMTransport* accepted = nullptr;
  ASSERT_EQ(listener->Accept(&accepted), 0u);
  std::unique_ptr<SMTransport> server(accepted);
  uint32_t count = 0;
  ASSERT_EQ(client->Send("hi", 2, &count), 0u);
  char buffer[2];
  ASSERT_EQ(server->Receive(buffer, 2, &count), 0u);
  EXPECT_EQ(std::string(buffer, 2), "hi");
}

TEST_F(ListeningSocketTest, FixedPortTakenByAnotherListenerFailsToBind) {
  SOCKADDR_IN first = AnyAddress(0);
  std::unique_ptr<ListeningSocket> listener = Listen(&first);
  ASSERT_NE(listener, nullptr);
  // New overwrites its argument on success, so a copy goes in. The first listener stays alive to
  // keep the port taken, and error starts at 0 so that the code can only come from New.
  SOCKADDR_IN same = first;
  uint32_t error = 0;
  EXPECT_EQ(ListeningSocket::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &same, &error), nullptr);
  EXPECT_EQ(error, kCmErrBind);
}

TEST_F(ListeningSocketTest, CloseFromAnotherThreadEndsABlockedAccept) {
  SOCKADDR_IN address = AnyAddress(0);
  std::unique_ptr<ListeningSocket> listener = Listen(&address);
  ASSERT_NE(listener, nullptr);
  std::promise<uint32_t> tid;
  auto accepting = std::async(std::launch::async, [&] {
    tid.set_value(GetCurrentThreadId());
    // A non-null marker shows that Accept itself clears the output even when it fails; it is never
    // dereferenced.
    SMTransport* accepted = reinterpret_cast<SMTransport*>(1);
    const uint32_t result = listener->Accept(&accepted);
    return std::make_pair(result, accepted);
  });
  // Closing any earlier could hit only the closed check at the start of Accept, not the wake-up of
  // a blocked call.
  ASSERT_TRUE(WaitUntilBlockedIn(tid.get_future().get(), BlockingCall::kAccept));
  EXPECT_EQ(listener->Close(), 0u);
  // Waits for Accept to return, so its hold on the socket has ended before the descriptor is
  // checked below.
  const auto [result, accepted] = accepting.get();
  EXPECT_EQ(result, kCmErrTransportShutDown);
  EXPECT_EQ(accepted, nullptr);

  EXPECT_TRUE(listener->closed());
  EXPECT_EQ(listener->socket(), INVALID_SOCKET);
  SMTransport* again = nullptr;
  EXPECT_EQ(listener->Accept(&again), kCmErrTransportShutDown);
  EXPECT_EQ(listener->Close(), 0u);

  // The port is free again for the next start.
  std::unique_ptr<ListeningSocket> restarted = Listen(&address);
  EXPECT_NE(restarted, nullptr);
}

TEST_F(ListeningSocketTest, AcceptedConnectionWithoutAWrapperIsClosed) {
  SOCKADDR_IN address = AnyAddress(0);
  std::unique_ptr<ListeningSocket> listener = Listen(&address);
  ASSERT_NE(listener, nullptr);
  std::unique_ptr<StreamSocketTransport> client = ConnectTo(address);
  ASSERT_NE(client, nullptr);
  // Counted with the listener and the client already open, so an equal count afterwards means the
  // accepted socket was closed.
  const int32_t open_before = transport_testing::OpenDescriptorCount();

  // Set only now, so that making the listener and the client cannot use up the one failure meant
  // for the wrapper in Accept.
  transport_testing::FailTransportAllocations(1);
  SMTransport* accepted = reinterpret_cast<SMTransport*>(1);
  EXPECT_EQ(listener->Accept(&accepted), kCmErrAccept);
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(transport_testing::OpenDescriptorCount(), open_before);
  // The peer is not left waiting on a connection nobody serves.
  char byte;
  uint32_t count = 0;
  // The client's own transport is still open, so the end of the connection shows as a read error,
  // not as a shutdown.
  EXPECT_EQ(client->Receive(&byte, 1, &count), kCmErrTransportRead);

  // The listener itself carries on.
  std::unique_ptr<StreamSocketTransport> second = ConnectTo(address);
  ASSERT_EQ(listener->Accept(&accepted), 0u);
  delete accepted;
}

TEST_F(ListeningSocketTest, CloseAndDeleteReleaseTheDescriptorOnce) {
  const int32_t open_before = transport_testing::OpenDescriptorCount();
  SOCKADDR_IN address = AnyAddress(0);
  std::unique_ptr<ListeningSocket> listener = Listen(&address);
  ASSERT_NE(listener, nullptr);
  const SOCKET old = listener->socket();
  EXPECT_EQ(listener->Close(), 0u);
  EXPECT_EQ(transport_testing::OpenDescriptorCount(), open_before);
  // The number is free; whoever gets it next must keep it through the listener's deletion.
  SOCKET next = socket(AF_INET, SOCK_DGRAM, 0);
  // Relies on the system giving out the number just freed; with a different one the checks below
  // would prove nothing.
  ASSERT_EQ(next, old);
  listener.reset();
  int32_t type = 0;
  int32_t length = sizeof type;
  // A second close of the same number would make this call fail. The datagram type tells the new
  // socket from the old stream listener.
  EXPECT_EQ(getsockopt(next, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  closesocket(next);
}

}  // namespace
