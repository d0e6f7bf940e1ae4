/*
 * Tests the responder through the bytes it sends, the code Run answers and the calls the fake
 * agent logs. ResponderTest feeds prepared requests from memory, lets Run reach the end of that
 * input and compares every sent byte. LiveResponderTest runs the responder on a second thread over
 * a socket pair, with a manual clock, because deadlines need an engine that stalls. Both make the
 * transport and the fake's table before the responder that borrows them. A version request often
 * follows the request under test, so that its reply shows the responder is still in step with the
 * stream.
 */
#include "tsaresp/kelsmapi/sm_tsa_responder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "cmgr/transport/deadline_transport.h"
#include "platform/core/deadline.h"
#include "cmgr/rpc/rpc_message.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/clock.h"
#include "testing/wait_until.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"
#include "tsaresp/protocol/tsa_connect.h"
#include "tsaresp/protocol/wire_bytes_for_test.h"

namespace {

using kel::testing::WaitUntil;

using wire::Builder;
using wire::Bytes;
using wire::Concat;
using wire::Fragment;

// A fragment without flags is the last of its message.
constexpr uint16_t kLast = 0;
// Another fragment of the same message follows.
constexpr uint16_t kMore = RpcMessage::kFlagMore;
constexpr uint16_t kException = RpcMessage::kFlagException;

// A failed call is answered under the request's own procedure number, with the code as the only
// payload.
Bytes ExceptionReply(uint16_t procedure, uint32_t code) {
  return Fragment(procedure, kException, Builder().U32(code));
}
// The success reply of a procedure that hands nothing back: no payload, since an error would carry
// the exception flag instead.
Bytes EmptyReply(uint16_t procedure) { return Fragment(procedure, kLast, {}); }

// The connect request of the fake's account, as a requester sends it.
Bytes ConnectRequest(const char* password = kFakeTsaPassword) {
  // The real encoder writes into memory, and what it sent there becomes the responder's input, so
  // the test needs no second copy of the connect layout.
  MemoryTransport out;
  uint32_t error = 0;
  auto message = RpcMessage::New(&out, 4096, &error);
  // A count without the terminator: the encoder sends the text and one terminator.
  const auto auth = FakeTsaAuthentication(password, false);
  EXPECT_EQ(SendConnectRequest(message.get(), "FAKE", kFakeTsaUser, auth.data()), 0u);
  return out.sent();
}

// A version request and the reply of a responder made without a version block.
const Bytes kVersionRequest = Fragment(36, kLast, {});
// Two groups of a text, two bytes and a 16-bit number. Without a version block both texts are
// empty and all the numbers are 0.
const Bytes kZeroVersionReply =
    Fragment(36, kLast, Builder().Str("").U8(0).U8(0).U16(0).Str("").U8(0).U8(0).U16(0));

// Runs everything on the test's own thread: the input is complete before Run starts, so Run ends
// by itself when the bytes are used up.
class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ok()); }

  // Serves `input` to its end with a responder over the fake's table; answers Run's code.
  uint32_t Serve(const Bytes& input, _SMServiceApi* table = nullptr,
                 _SMVersion* version = nullptr) {
    transport_ = std::make_unique<MemoryTransport>(input);
    uint32_t error = 0;
    responder_.reset(SMTsaResponder::New(transport_.get(), table ? table : fake_.table(),
                                         version, &error));
    EXPECT_EQ(error, 0u);
    // A refused table leaves no responder to run, so the code of the creation is answered in place
    // of Run's.
    if (responder_ == nullptr) return error;
    return responder_->Run();
  }
  const Bytes& sent() const { return transport_->sent(); }

  // Members are destroyed from the last to the first. The responder must go before the transport
  // and the fake, because its destructor may still call the release entry of the fake's table.
  FakeTsa fake_;
  std::unique_ptr<MemoryTransport> transport_;
  std::unique_ptr<SMTsaResponder> responder_;
};

// Stands for an entry that only has to be present. It is never called, as New refuses the tables
// that hold it.
uint32_t Dummy() { return 0; }

// New must find both identifier 4 and identifier 17 before the first null entry. Each refusal has
// its own code, and a table lacking both reports the missing connect.
TEST_F(ResponderTest, TablesWithoutConnectOrReleaseAreRefused) {
  const SMApiEntry e = reinterpret_cast<SMApiEntry>(&Dummy);
  _SMServiceApi release_only[] = {{17, e}, {0, nullptr}};
  _SMServiceApi connect_only[] = {{4, e}, {0, nullptr}};
  // The pairs behind the first null entry are never seen.
  _SMServiceApi hidden[] = {{1, e}, {9, nullptr}, {4, e}, {17, e}, {0, nullptr}};
  struct {
    _SMServiceApi* table;
    uint32_t code;
  } cases[] = {{release_only, kCmErrNoConnectApi},
               {connect_only, kCmErrNoReleaseApi},
               {hidden, kCmErrNoConnectApi}};
  MemoryTransport transport;
  for (const auto& c : cases) {
    uint32_t error = 0;
    EXPECT_EQ(SMTsaResponder::New(&transport, c.table, nullptr, &error), nullptr);
    EXPECT_EQ(error, c.code);
  }
}

// 2, 15, 26 and 29 have entries in the fake's table and are refused all the same; 0, 37 and 40
// have none. The empty log shows that no entry ran, and the version reply that the unknown payload
// was skipped.
TEST_F(ResponderTest, ProceduresOutsideTheProtocolGetFfffAndTheNextIsServed) {
  for (uint16_t procedure : {2, 15, 26, 29, 0, 37, 40}) {
    SCOPED_TRACE(procedure);
    const Bytes input = Concat({Fragment(procedure, kLast, Builder().U32(7).Str("x")),
                                kVersionRequest});
    // The read error is the normal end here: it only says that the prepared input has run out.
    EXPECT_EQ(Serve(input), kCmErrTransportRead);
    EXPECT_EQ(sent(), Concat({EmptyReply(0xFFFF), kZeroVersionReply}));
    EXPECT_EQ(fake_.Log(), "");
  }
}

TEST_F(ResponderTest, AnEntryTheTableLacksAnswers0301) {
  // Three zeroed pairs for two entries: the third stays null and ends the table.
  _SMServiceApi only_connect_and_release[3] = {};
  for (const _SMServiceApi* p = fake_.table(); p->entry != nullptr; ++p) {
    if (p->id == 4) only_connect_and_release[0] = *p;
    if (p->id == 17) only_connect_and_release[1] = *p;
  }
  // The three fields are complete, so the request passes the length check and fails only because
  // entry 27 is missing.
  const Bytes input = Fragment(27, kLast, Builder().U32(1).U32(2).U32(3));
  EXPECT_EQ(Serve(input, only_connect_and_release), kCmErrTransportRead);
  EXPECT_EQ(sent(), ExceptionReply(27, kCmErrApiNotSupported));
}

// An engine may not send the exception flag. The request gets no reply at all, unlike an unknown
// procedure, and Run ends with its own code for it.
TEST_F(ResponderTest, ARequestFlaggedAsAnExceptionEndsRunUnanswered) {
  EXPECT_EQ(Serve(Fragment(33, kException, Builder().U32(5))), kCmErrRpcException);
  EXPECT_TRUE(sent().empty());
}

// Run leaves the agent connection open when the transport ends. Only deleting the responder calls
// the release entry, which is why the count is 1 after Run and 0 after the reset.
TEST_F(ResponderTest, AClosedConnectionEndsRunAndDeletingReleasesTheAgentConnection) {
  EXPECT_EQ(Serve(ConnectRequest()), kCmErrTransportRead);
  EXPECT_EQ(sent(), EmptyReply(4));
  EXPECT_EQ(fake_.LiveConnections(), 1);
  responder_.reset();
  EXPECT_EQ(fake_.LiveConnections(), 0);
  EXPECT_EQ(fake_.Log(),
            "ConnectToTargetService \"FAKE\" \"backup\" n=7 = 00000000\n"
            "ReleaseTargetService c = 00000000\n");
}

// Every row stops before a field the procedure must have, and the remark beside it names that
// field. The refusal goes out under the row's own procedure number, and the connection goes on
// serving.
TEST_F(ResponderTest, RequestsThatEndBeforeTheirPlainFieldsAreRefusedWithoutCallingTheEntry) {
  // A name list with no entries: nameCount 0, extraDataSize 0.
  const Bytes empty_list = Builder().U16(0).U16(0);
  struct Case {
    uint16_t procedure;
    Bytes payload;
  } cases[] = {
      {5, {}},                                           // code
      {6, Builder().U16(1)},                             // handle cut short
      {8, {}},                                           // resource name
      {10, Builder().U32(5).Raw("ab")},                  // pattern cut short
      {11, {}},                                          // name-space type
      {12, Builder().U32(1)},                            // open mode
      {13, Builder().U32(1)},                            // optional name's marker
      {13, Builder().U32(1).U16(0)},                     // open mode
      {14, {}},                                          // option bit
      {16, Builder().U32(0x101)},                        // byte count
      {18, Builder().U32(1).U32(2)},                     // new name
      {19, {}},                                          // handle
      {20, Builder().Raw(empty_list).U16(0).U16(0)},     // want-information
      {21, {}},                                          // scan sequence
      {22, Builder().U32(0)},                            // resource name
      {23, Builder().U32(1)},                            // want-information
      {24, Builder().U32(0)},                            // pattern
      {25, {}},                                          // list sequence
      {27, Builder().U32(1).U32(2)},                     // archive time
      {28, Builder().U16(1)},                            // second option
      {28, Builder().U16(1).U16(2)},                     // optional list's marker
      {30, {}},                                          // resource name
      {31, {}},                                          // scan-type bit
      {32, {}},                                          // selection type
      {33, {}},                                          // service name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    fake_.Reset();
    EXPECT_EQ(Serve(Concat({Fragment(c.procedure, kLast, c.payload), kVersionRequest})),
              kCmErrTransportRead);
    EXPECT_EQ(sent(), Concat({ExceptionReply(c.procedure, kCmErrRpcEndOfMessage),
                              kZeroVersionReply}));
    // None of the rows connects first, so a call that slipped through would still leave a line
    // here, with the connection shown as 0.
    EXPECT_EQ(fake_.Log(), "");
  }
}

// The connect comes first so that the fake gets past its connection check and complains about
// handle 0 itself. The log proves that the entry was called with that handle.
TEST_F(ResponderTest, ACloseWithoutItsHandleIsStillServed) {
  EXPECT_EQ(Serve(Concat({ConnectRequest(), Fragment(3, kLast, {})})), kCmErrTransportRead);
  EXPECT_EQ(sent(), Concat({EmptyReply(4), ExceptionReply(3, kSmsErrInvalidDataSetHandle)}));
  EXPECT_NE(fake_.Log().find("CloseDataSet c 00000000 = FFFDFFE5\n"), std::string::npos);
}

// A cut inside a name list is treated differently from a cut before a plain field: no exception is
// sent, and Run ends with the end-of-message code.
TEST_F(ResponderTest, AScanBeginWhoseResourceListIsCutShortEndsRunUnanswered) {
  // nameCount 1, then the list ends inside its first entry.
  const Bytes input = Fragment(20, kLast, Builder().U16(1).U16(0).U32(0));
  EXPECT_EQ(Serve(input), kCmErrRpcEndOfMessage);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fake_.Log(), "");
}

// The log holds a single connect line, so the responder refused the second request itself without
// asking the agent. The connection it still holds is the one the reset releases.
TEST_F(ResponderTest, ASecondConnectIsRefusedAndTheFirstConnectionStays) {
  EXPECT_EQ(Serve(Concat({ConnectRequest(), ConnectRequest()})), kCmErrTransportRead);
  EXPECT_EQ(sent(), Concat({EmptyReply(4), ExceptionReply(4, kCmErrAlreadyConnected)}));
  EXPECT_EQ(fake_.Log(), "ConnectToTargetService \"FAKE\" \"backup\" n=7 = 00000000\n");
  EXPECT_EQ(fake_.LiveConnections(), 1);
  const uint32_t first = responder_->connection();
  EXPECT_NE(first, 0u);
  responder_.reset();
  EXPECT_EQ(fake_.LiveConnections(), 0);
}

// All requests are queued at once, so any time that passes comes from the responder's own waiting.
// Run ends with the code of the last failed logon.
TEST_F(ResponderTest, FailedConnectsAreAnsweredEverLaterAndTheFifthEndsTheConnection) {
  kel::SetTimeScale(1000);
  Bytes input;
  for (uint32_t i = 0; i < ConnectThrottle::kMaxFailures; ++i) {
    input = Concat({input, ConnectRequest("guess")});
  }
  input = Concat({input, kVersionRequest});
  const uint64_t before = kel::NowMs();
  EXPECT_EQ(Serve(input), kSmsErrLoginDenied);
  // Taken before the scale is set back, so that both readings come from the clock at the same
  // scale.
  const uint64_t elapsed = kel::NowMs() - before;
  // The scale belongs to the whole process and would otherwise carry over into later tests.
  kel::SetTimeScale(1);
  Bytes replies;
  for (uint32_t i = 0; i < ConnectThrottle::kMaxFailures; ++i) {
    replies = Concat({replies, ExceptionReply(4, kSmsErrLoginDenied)});
  }
  // The version request after the fifth failure is never answered.
  EXPECT_EQ(sent(), replies);
  // The waits add up to at least 7500 ms. Only a lower bound is checked, since the scheduler may
  // add to it.
  EXPECT_GE(elapsed, 500u + 1000u + 2000u + 4000u);
}

// The leading 1 lands in the first group of the reply and the 4 in the second, behind the system's
// name. The first text stays empty even with a version block.
TEST_F(ResponderTest, ModuleVersionComesFromTheVersionBlock) {
  _SMVersion version = {1, 0, 0, 4, 0, 0, "Windows NT"};
  EXPECT_EQ(Serve(kVersionRequest, nullptr, &version), kCmErrTransportRead);
  EXPECT_EQ(sent(), Fragment(36, kLast,
                             Builder().Str("").U8(1).U8(0).U16(0).Str("Windows NT").U8(4).U8(0)
                                 .U16(0)));
}

// 200,000 bytes are asked for but the data set holds 100,000, so the reply is a full piece of
// 65,535 and a last one of 34,465. Opening sequence 1 is what yields the small data set's handle.
TEST_F(ResponderTest, ReadDataSetRepliesInFullPiecesThenTheRest) {
  const Bytes input =
      Concat({ConnectRequest(), Fragment(12, kLast, Builder().U32(1).U32(0)),
              Fragment(16, kLast, Builder().U32(kFakeSmallDataSet).U32(200000))});
  EXPECT_EQ(Serve(input), kCmErrTransportRead);
  Bytes first(65535), rest(100000 - 65535);
  for (uint32_t i = 0; i < first.size(); ++i) first[i] = FakeDataSetByte(kFakeSmallDataSet, i);
  for (uint32_t i = 0; i < rest.size(); ++i) {
    rest[i] = FakeDataSetByte(kFakeSmallDataSet, 65535 + i);
  }
  EXPECT_EQ(sent(), Concat({EmptyReply(4), Fragment(12, kLast, Builder().U32(kFakeSmallDataSet)),
                            Fragment(16, kMore, first), Fragment(16, kLast, rest)}));
}

// 131,070 is exactly twice 65,535, the case in which an empty piece is left over at the end. The
// fake takes writes to a handle that was never opened, so 0x55 needs no open request.
TEST_F(ResponderTest, WriteDataSetHandsOnFullPieces) {
  Bytes data(131070);
  for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  const Bytes input =
      Concat({ConnectRequest(), Fragment(35, kLast, Builder().U32(0x55).Raw(data))});
  EXPECT_EQ(Serve(input), kCmErrTransportRead);
  EXPECT_EQ(sent(), Concat({EmptyReply(4), EmptyReply(35)}));
  // Two entry calls of 65,535 bytes; the empty rest makes none.
  const std::string log = fake_.Log();
  size_t calls = 0;
  for (size_t at = log.find("WriteDataSet"); at != std::string::npos;
       at = log.find("WriteDataSet", at + 1)) {
    // The 34 characters end just before the checksum's digits, so the handle and the piece's size
    // are compared and the checksum is not.
    EXPECT_EQ(log.compare(at, 34, "WriteDataSet c 00000055 65535 crc="), 0);
    ++calls;
  }
  EXPECT_EQ(calls, 2u);
  uint32_t crc = 0;
  EXPECT_EQ(fake_.Written(0x55, &crc), 131070u);
}

// One end of a socket pair whose Close, as a connection's, wakes the Receive blocked in it.
class WakingTransport : public SocketPairTransport {
 public:
  using SocketPairTransport::SocketPairTransport;
  // The flag is set before the shutdown, so a thread woken by it can't finish while the flag is
  // still false. Shutdown leaves the descriptor open, which matters while another thread is
  // blocked on it.
  uint32_t Close() override {
    closed = true;
    shutdown(fd(), SHUT_RDWR);
    return 0;
  }
  std::atomic<bool> closed{false};
};

// A responder on its own thread over a socket pair, the engine's end in `engine`.
class LiveResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    engine_ = fds[1];
    transport_ = std::make_unique<WakingTransport>(fds[0]);
    // The clock must be manual before the responder exists and its thread starts, or the first
    // deadline would be armed on real time.
    kel::SetManualClock(true);
    uint32_t error = 0;
    responder_.reset(SMTsaResponder::New(transport_.get(), fake_.table(), nullptr, &error));
    ASSERT_EQ(error, 0u);
    thread_ = std::thread([this] {
      result_ = responder_->Run();
      // Set after Run has returned, so a test that sees it can join without blocking for long.
      done_ = true;
    });
  }
  void TearDown() override {
    kel::SetManualClock(false);
    if (thread_.joinable()) {
      // Ends the stream for the responder, whose blocked receive then returns and lets Run finish.
      // Without it the join could wait forever, and a thread left unjoined would end the process.
      shutdown(engine_, SHUT_RDWR);
      thread_.join();
    }
    close(engine_);
  }
  void Send(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a signal that
    // kills the test program.
    ASSERT_EQ(send(engine_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  Bytes ReceiveBytes(size_t size) {
    Bytes got(size);
    size_t have = 0;
    // A stream may deliver a reply in parts. If the peer closes early, the shorter result fails
    // the caller's comparison.
    while (have < size) {
      const ssize_t n = recv(engine_, got.data() + have, size - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    got.resize(have);
    return got;
  }
  // Waits until the responder waits for the engine with a deadline due by `due`.
  void ExpectWaitingUntil(uint64_t due) {
    // Tests wait here before moving the clock: a deadline armed after the jump would be counted
    // from the later time and would not pass.
    ASSERT_TRUE(WaitUntil([&] { return kel::ArmedDeadlinesUntil(due) == 1; }));
  }

  FakeTsa fake_;
  int engine_ = -1;
  std::unique_ptr<WakingTransport> transport_;
  std::unique_ptr<SMTsaResponder> responder_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> result_{0};
};

TEST_F(LiveResponderTest, BeforeTheConnectAStalledRequestEndsTheConnection) {
  // Half a header: the request has begun and has 30 s to finish.
  Send(Bytes{0x00, 0x24});
  const uint64_t now = kel::NowMs();
  // The 60 s limit for a whole request falls later than this time and isn't counted, so the wait
  // ends only once the 30 s limit is armed.
  ExpectWaitingUntil(now + DeadlineTransport::kMessageWithinMs);
  kel::AdvanceClock(DeadlineTransport::kMessageWithinMs + 1);
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
  thread_.join();
  EXPECT_TRUE(transport_->closed);
  EXPECT_EQ(fake_.Log(), "");
}

// The first request arrives 59 s into its minute. The next deadline is then due 119 s after the
// start, and none is left at the old 60 s mark.
TEST_F(LiveResponderTest, BeforeTheConnectEachRequestHasAMinuteAndAfterItTheEngineMayIdle) {
  const uint64_t start = kel::NowMs();
  ExpectWaitingUntil(start + DeadlineTransport::kRequestWithinMs);
  // A version request in time is answered and gives the engine another minute.
  kel::AdvanceClock(DeadlineTransport::kRequestWithinMs - 1000);
  Send(kVersionRequest);
  EXPECT_EQ(ReceiveBytes(kZeroVersionReply.size()), kZeroVersionReply);
  ExpectWaitingUntil(kel::NowMs() + DeadlineTransport::kRequestWithinMs);
  EXPECT_EQ(kel::ArmedDeadlinesUntil(start + DeadlineTransport::kRequestWithinMs), 0u);
  const Bytes connect = ConnectRequest();
  Send(connect);
  EXPECT_EQ(ReceiveBytes(EmptyReply(4).size()), EmptyReply(4));
  // Connected: nothing times the engine any more.
  EXPECT_EQ(kel::ArmedDeadlinesUntil(UINT64_MAX), 0u);
  // Ten minutes is far beyond both limits, so a deadline still in force would have closed the
  // transport.
  kel::AdvanceClock(10 * 60 * 1000);
  Send(kVersionRequest);
  EXPECT_EQ(ReceiveBytes(kZeroVersionReply.size()), kZeroVersionReply);
  EXPECT_FALSE(transport_->closed);
  EXPECT_FALSE(done_);
}

// No byte is ever sent, so it is the limit for a whole request that passes, not the one for
// finishing a request already begun.
TEST_F(LiveResponderTest, BeforeTheConnectASilentEngineLosesItsConnectionAfterAMinute) {
  ExpectWaitingUntil(kel::NowMs() + DeadlineTransport::kRequestWithinMs);
  kel::AdvanceClock(DeadlineTransport::kRequestWithinMs + 1);
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
  thread_.join();
  EXPECT_TRUE(transport_->closed);
}

}  // namespace
