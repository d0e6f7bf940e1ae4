/*
 * Drives the agent's session code from the peer's side, over SPX connections within one process.
 * The fixture opens the listening endpoint and runs ListeningLoop on a thread, while Client
 * objects connect to the bound address, send framed requests and check the bytes that come back.
 * FakeDispatch stands behind DispatchRequest with a few functions that fill the data buffer,
 * report a capacity or overflow the reply buffer. The tests cover framing and size limits, a
 * header that ends the session, the sizes of outgoing pieces, and peers that stall beside a
 * working one.
 */
#include "os2agent/session.h"

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_state.h"
#include "platform/netware/tli.h"
#include "testing/temp_machine.h"

namespace os2agent {
namespace {

constexpr uint16_t kFillRawOut = 99;     // the test's stand-in for a read: 16,384 bytes ready
constexpr uint16_t kTellCapacity = 100;  // answers the request buffer's capacity
constexpr uint16_t kLongReply = 101;     // answers two fields of 300 bytes

// Writes the success code before adding fields, because AppendReply may send the start of the
// buffer while the function is still running.
uint32_t FakeDispatch(SessionContext* s, uint16_t function) {
  StoreLe32(s->reply_cursor, 0);
  switch (function) {
    case kFillRawOut:
      for (uint32_t i = 0; i < kDataBufferSize; ++i) s->data_buffer[i] = static_cast<uint8_t>(i);
      s->pending_raw_out = kDataBufferSize;
      return 0;
    case kTellCapacity: {
      uint8_t field[4];
      StoreLe32(field, s->request_capacity);
      return AppendReply(s, field, 4);
    }
    // The code and the first field make 304 bytes; the second would bring them to 604, past the
    // 512-byte reply buffer, and so forces a flush in mid-reply.
    case kLongReply: {
      std::vector<uint8_t> field(300, 0xAB);
      if (AppendReply(s, field.data(), 300) != 0) return kTransportFailure;
      return AppendReply(s, field.data(), 300);
    }
    default:
      StoreLe32(s->reply_cursor, kNotSupportedYet);
      return 0;
  }
}

// A peer of the agent over SPX.
class Client {
 public:
  explicit Client(const char* address) {
    fd_ = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot stand in a
    // constructor; the tests assert connected() themselves.
    EXPECT_EQ(T_BIND(fd_, nullptr, nullptr), 0);
    std::memcpy(address_, address, 12);
    t_call call{};
    call.addr = {12, 12, address_};
    connected_ = T_CONNECT(fd_, &call, nullptr) == 0;
  }
  ~Client() { T_CLOSE(fd_); }
  bool connected() const { return connected_; }
  int32_t fd() const { return fd_; }

  void Send(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(bytes.size() - at, 534));
      // The endpoint is opened in blocking mode, so a piece is expected to be taken whole.
      ASSERT_EQ(T_SND(fd_, reinterpret_cast<const char*>(bytes.data() + at), piece, 0),
                static_cast<int32_t>(piece));
      at += piece;
    }
  }
  void Request(uint16_t function, const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> bytes(6);
    // The total counts the header too: a 10-byte body is announced as 16.
    StoreLe32(bytes.data(), static_cast<uint32_t>(6 + body.size()));
    StoreLe16(bytes.data() + 4, function);
    bytes.insert(bytes.end(), body.begin(), body.end());
    Send(bytes);
  }
  // Exactly n bytes, each within a minute; fewer when the session ended.
  std::vector<uint8_t> Receive(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      NwPollFd p{fd_, 1, 0};
      if (POLL(&p, 1, 60000) <= 0) break;
      const int32_t r = T_RCV(fd_, reinterpret_cast<char*>(out.data() + got),
                              static_cast<uint32_t>(n - got), nullptr);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  uint32_t Code() {
    // A reply cut short yields a value that is none of the agent's completion codes, so the
    // comparison in the test fails instead of reading missing bytes.
    const std::vector<uint8_t> code = Receive(4);
    return code.size() == 4 ? LoadLe32(code.data()) : 0xDEADDEAD;
  }
  // Whether the agent ended the session (the connection is released or reset).
  bool Ended() {
    NwPollFd p{fd_, 1, 0};
    if (POLL(&p, 1, 60000) <= 0) return false;
    char byte;
    // A byte of ordinary data would return 1 and so count as not ended; a released or reset
    // connection makes the call fail.
    return T_RCV(fd_, &byte, 1, nullptr) < 0;
  }

 private:
  int32_t fd_ = -1;
  char address_[12];
  bool connected_ = false;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown leaves stop_listening set, and a loop started with it set would return at once. The
    // endpoint is opened before the thread starts, so own_address is ready for clients.
    ResetFlagsForTesting();
    SetDispatcher(FakeDispatch, nullptr);
    ASSERT_EQ(OpenListenEndpoint(&listen_), 0u);
    listener_ = std::thread([this] { ListeningLoop(&listen_); });
  }
  void TearDown() override {
    Flags().stop_listening = 1;
    // The loop still uses the endpoint until it has seen the flag, so the thread is joined before
    // the endpoint is closed.
    listener_.join();
    CloseListenEndpoint(&listen_);
    SetDispatcher(nullptr, nullptr);
    kel::netware::SetSendObserverForTesting(nullptr);
    kel::netware::SetTsduForTesting(0);
  }

  kel::testing::TempMachine machine_;
  ListenEndpoint listen_{};
  std::thread listener_;
};

TEST_F(SessionTest, SessionFunctionsAndFraming) {
  Client c(listen_.own_address);
  ASSERT_TRUE(c.connected());
  // The body means nothing to this function, but it has to be consumed or the next request would
  // be read from the wrong place.
  c.Request(kNegotiateBuffer, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(c.Code(), 0u);
  EXPECT_EQ(LoadLe32(c.Receive(4).data()), kDataBufferSize);

  c.Request(kRawDataOut);  // nothing read yet: only the code
  EXPECT_EQ(c.Code(), 0u);

  c.Request(kTellCapacity, std::vector<uint8_t>(600, 2));
  EXPECT_EQ(c.Code(), 0u);
  // 600 bytes and the NUL make 601, rounded up to two steps of 512.
  EXPECT_EQ(LoadLe32(c.Receive(4).data()), 1024u);
  c.Request(kTellCapacity);  // the buffer keeps its size
  EXPECT_EQ(c.Code(), 0u);
  EXPECT_EQ(LoadLe32(c.Receive(4).data()), 1024u);

  // A header that arrives byte by byte is read whole.
  std::vector<uint8_t> header(6);
  StoreLe32(header.data(), 6);
  StoreLe16(header.data() + 4, 7);
  for (uint8_t b : header) c.Send({b});
  EXPECT_EQ(c.Code(), kNotSupportedYet);

  // Too long for the data buffer, or for any request buffer: read, dropped and answered.
  c.Request(kRawDataIn, std::vector<uint8_t>(kDataBufferSize + 1, 3));
  // One byte over the limit is refused, and the requests after it prove that the stream is still
  // in step; exactly 16,384 bytes are accepted further down.
  EXPECT_EQ(c.Code(), kRawDataTooLong);
  c.Request(kTellCapacity, std::vector<uint8_t>(kMaxRequestBody + 1, 4));
  EXPECT_EQ(c.Code(), kOutOfMemory);
  c.Request(kRawDataIn, std::vector<uint8_t>(kDataBufferSize, 5));
  EXPECT_EQ(c.Code(), 0u);

  c.Request(kFillRawOut);
  EXPECT_EQ(c.Code(), 0u);
  for (int round = 0; round < 2; ++round) {  // a second RAW_DATA_OUT sends the same bytes
    c.Request(kRawDataOut);
    EXPECT_EQ(c.Code(), 0u);
    const std::vector<uint8_t> data = c.Receive(kDataBufferSize);
    ASSERT_EQ(data.size(), kDataBufferSize);
    // The fill pattern repeats every 256 bytes, so the last byte, at index 16383, is 255.
    EXPECT_EQ(data[kDataBufferSize - 1], static_cast<uint8_t>(kDataBufferSize - 1));
  }

  c.Request(7);  // with an empty body the dispatcher still answers
  EXPECT_EQ(c.Code(), kNotSupportedYet);
}

TEST_F(SessionTest, ATotalLengthBelowTheHeaderEndsTheSession) {
  Client c(listen_.own_address);
  ASSERT_TRUE(c.connected());
  std::vector<uint8_t> header(6);
  // The smallest total that is accepted is 6, a header with an empty body, so 5 is the nearest
  // value that must end the session.
  StoreLe32(header.data(), 5);
  c.Send(header);
  EXPECT_TRUE(c.Ended());
}

TEST_F(SessionTest, RepliesLeaveInPiecesOfTheTsdu) {
  // Set before the client connects, because a session reads the size once, when it starts.
  kel::netware::SetTsduForTesting(534);
  std::mutex mu;
  std::vector<uint32_t> pieces;
  Client c(listen_.own_address);
  ASSERT_TRUE(c.connected());
  const int32_t client_fd = c.fd();
  kel::netware::SetSendObserverForTesting([&](int32_t fd, uint32_t count) {
    std::lock_guard<std::mutex> lock(mu);
    // The observer sees sends from both ends, on different threads; only those of the agent are
    // recorded, under the lock.
    if (fd != client_fd) pieces.push_back(count);
  });
  c.Request(kFillRawOut);
  EXPECT_EQ(c.Code(), 0u);
  c.Request(kRawDataOut);
  EXPECT_EQ(c.Code(), 0u);
  EXPECT_EQ(c.Receive(kDataBufferSize).size(), kDataBufferSize);
  c.Request(kLongReply);
  EXPECT_EQ(c.Code(), 0u);
  EXPECT_EQ(c.Receive(600).size(), 600u);

  // The two codes come first. The data buffer follows as 30 pieces of 534, which make 16,020
  // bytes, and a last one of 364 to reach 16,384.
  std::vector<uint32_t> want = {4, 4};
  want.insert(want.end(), 30, 534);
  want.push_back(364);
  want.push_back(304);  // what was buffered before the field that would overflow
  want.push_back(300);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(pieces, want);
}

TEST_F(SessionTest, BadPeersDoNotHoldUpAnother) {
  std::vector<std::unique_ptr<Client>> bad;
  for (int i = 0; i < 16; ++i) {
    bad.push_back(std::make_unique<Client>(listen_.own_address));
    ASSERT_TRUE(bad.back()->connected());
    // Read as a header, these bytes announce a body of 4294967289 bytes, so the session goes on
    // dropping input and waits for more.
    if (i % 3 == 0) bad.back()->Send(std::vector<uint8_t>(64, 0xFF));  // garbage
    if (i % 3 == 1) bad.back()->Send({20, 0, 0});                      // a stalled header
    // i % 3 == 2: silent
  }
  // The sixteen idle or stalled sessions stay well under the limit of 64, and their waits block
  // only their own threads, so this client is served while they hang.
  Client good(listen_.own_address);
  ASSERT_TRUE(good.connected());
  good.Request(kNegotiateBuffer);
  EXPECT_EQ(good.Code(), 0u);
  EXPECT_EQ(LoadLe32(good.Receive(4).data()), kDataBufferSize);
}

}  // namespace
}  // namespace os2agent
