/*
 * Checks when the descriptor is closed and who may still reach it, using a fake socket provider in
 * place of real sockets. The fixture registers the provider under its own address family, so the
 * ordinary socket calls made by ClosableSocket and by the tests end up in its counters. Two tests
 * step through closing on one thread, where the exact moment of the close can be checked. The last
 * one lets six threads race against a close.
 */
#include "cmgr/transport/closable_socket.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/winsock/socket_provider.h"
#include "platform/win32/winsock/winsock.h"
#include "testing/wait_until.h"

namespace {

// A provider on an otherwise unused family that counts what reaches it.
constexpr int32_t kCountingFamily = 31;

class CountingProvider : public kel::winsock::SocketProvider {
 public:
  std::atomic<int32_t> closes{0};
  std::atomic<int32_t> calls_after_close{0};

  // Each socket gets the same made-up number, which is enough because the provider only counts
  // calls and keeps nothing per socket.
  SOCKET Socket(int32_t, int32_t, int32_t) override { return 0x50000000u; }
  int32_t Close(SOCKET) override {
    closes.fetch_add(1);
    return 0;
  }
  int32_t Shutdown(SOCKET, int32_t) override { return Touch(); }
  int32_t Recv(SOCKET, char*, int32_t, int32_t) override { return Touch(); }
  int32_t Bind(SOCKET, const sockaddr*, int32_t) override { return 0; }
  int32_t Listen(SOCKET, int32_t) override { return 0; }
  SOCKET Accept(SOCKET, sockaddr*, int32_t*) override { return INVALID_SOCKET; }
  int32_t Connect(SOCKET, const sockaddr*, int32_t) override { return 0; }
  int32_t Send(SOCKET, const char*, int32_t, int32_t) override { return 0; }
  int32_t SendTo(SOCKET, const char*, int32_t, int32_t, const sockaddr*, int32_t) override {
    return 0;
  }
  int32_t RecvFrom(SOCKET, char*, int32_t, int32_t, sockaddr*, int32_t*) override { return 0; }
  int32_t SetSockOpt(SOCKET, int32_t, int32_t, const char*, int32_t) override { return 0; }
  int32_t GetSockOpt(SOCKET, int32_t, int32_t, char*, int32_t*) override { return 0; }
  int32_t GetSockName(SOCKET, sockaddr*, int32_t*) override { return 0; }
  int32_t GetPeerName(SOCKET, sockaddr*, int32_t*) override { return 0; }
  int32_t IoctlSocket(SOCKET, int32_t, ULONG*) override { return 0; }

 private:
  int32_t Touch() {
    // A call counts as late once any close has arrived, so this counter means something only in a
    // test with a single socket.
    if (closes.load() != 0) calls_after_close.fetch_add(1);
    return 0;
  }
};

class ClosableSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::winsock::RegisterSocketProvider(kCountingFamily, &provider_); }
  // The provider is a member of the fixture, so it is unregistered before it is destroyed.
  void TearDown() override { kel::winsock::RegisterSocketProvider(kCountingFamily, nullptr); }
  CountingProvider provider_;
};

TEST_F(ClosableSocketTest, CloseWaitsForTheCallInsideTheSocket) {
  ClosableSocket socket(::socket(kCountingFamily, SOCK_STREAM, 0));
  {
    ClosableSocket::Use use(&socket);
    ASSERT_TRUE(use.held());
    ASSERT_TRUE(socket.BeginClose());
    // The count goes from 1 to 2 in BeginClose and back to 1 here. The state is then 0x80000001,
    // not the bare flag, so nothing is closed until the Use ends.
    socket.EndClose();
    EXPECT_TRUE(socket.closed());
    // Still open under the call.
    EXPECT_EQ(provider_.closes.load(), 0);
    EXPECT_NE(socket.socket(), INVALID_SOCKET);
    // A refused Use does not call Leave when it is destroyed; otherwise this temporary would take
    // away the count of the outer one.
    EXPECT_FALSE(ClosableSocket::Use(&socket).held());
  }
  EXPECT_EQ(provider_.closes.load(), 1);
  EXPECT_EQ(socket.socket(), INVALID_SOCKET);
  EXPECT_FALSE(socket.BeginClose());
}

TEST_F(ClosableSocketTest, DestructorClosesAnUnclosedSocketOnce) {
  { ClosableSocket socket(::socket(kCountingFamily, SOCK_STREAM, 0)); }
  EXPECT_EQ(provider_.closes.load(), 1);
  {
    ClosableSocket socket(::socket(kCountingFamily, SOCK_STREAM, 0));
    ASSERT_TRUE(socket.BeginClose());
    socket.EndClose();
  }
  // One close came from the first block's destructor and one from EndClose. The second destructor
  // found INVALID_SOCKET and added none.
  EXPECT_EQ(provider_.closes.load(), 2);
  ClosableSocket none(INVALID_SOCKET);
  EXPECT_TRUE(none.closed());
  EXPECT_FALSE(ClosableSocket::Use(&none).held());
}

TEST_F(ClosableSocketTest, RacingCallsNeverTouchAClosedDescriptor) {
  ClosableSocket socket(::socket(kCountingFamily, SOCK_STREAM, 0));
  std::atomic<bool> go{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 6; ++i) {
    users.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 20000; ++n) {
        ClosableSocket::Use use(&socket);
        if (!use.held()) break;
        char byte;
        recv(socket.socket(), &byte, 1, 0);
        ++calls;
      }
    });
  }
  go.store(true);
  // The close comes while the users are busy calling.
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return calls.load() >= 600; }));
  socket.ShutDownAndClose(/*reset=*/false);
  for (auto& t : users) t.join();
  EXPECT_EQ(provider_.closes.load(), 1);
  EXPECT_EQ(provider_.calls_after_close.load(), 0);
}

}  // namespace
