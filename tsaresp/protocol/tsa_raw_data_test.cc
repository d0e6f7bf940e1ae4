/*
 * Checks both raw-data procedures from the sending and the receiving end, comparing what is sent
 * with fragments spelled out byte by byte. Fake entries stand in for the data-set calls: they
 * record what they were asked and can fail on a chosen call. Each fake reaches its state through a
 * global pointer that the fixture sets before a test and clears after it, so a fake entry may run
 * only inside its fixture. Several read tests feed the golden reply back to the requester's side,
 * so both ends are held to the same bytes.
 */
#include "tsaresp/protocol/tsa_raw_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tsaresp/protocol/tsa_test_wire_for_test.h"

namespace {

using wire::Builder;
using wire::Bytes;
using wire::Fragment;
using wire::Side;

// The low byte of i * 7 repeats every 256 bytes; adding i >> 11 shifts the sequence by one every
// 2048, so b[0] and b[256] are both 0 but b[2048] is 1. Misplaced blocks are thus more likely to
// show in a comparison.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 11) + seed);
  return b;
}

// Makes no range check: from + n must not exceed the size of b.
Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// A data set the fake ReadDataSet entry delivers from, and what it was asked.
struct FakeDataSet {
  Bytes data;
  size_t position = 0;
  int fail_on_call = 0;  // 1-based; 0 never
  uint32_t failure = 0xFFFDFFC6;
  uint32_t over_report = 0;  // reports this many bytes more than it delivers
  std::vector<uint32_t> asked;
  std::vector<uint32_t> handles;
};
// The entry's signature has no context argument, so the fake finds its data set through this
// pointer, which the fixture owns.
FakeDataSet* g_set = nullptr;

uint32_t FakeRead(uint32_t connection, uint32_t handle, uint32_t wanted, uint32_t* read,
                  void* buffer) {
  EXPECT_EQ(connection, 0x0C0Cu);
  g_set->asked.push_back(wanted);
  g_set->handles.push_back(handle);
  // The ask was recorded just above, so the size already counts this call, which makes
  // fail_on_call 1-based. A failing call leaves *read and the position untouched.
  if (static_cast<int>(g_set->asked.size()) == g_set->fail_on_call) return g_set->failure;
  // Gives 0 once the data set is used up, which the server takes as the end.
  const size_t n = std::min<size_t>(wanted, g_set->data.size() - g_set->position);
  memcpy(buffer, g_set->data.data() + g_set->position, n);
  g_set->position += n;
  *read = static_cast<uint32_t>(n) + g_set->over_report;
  return 0;
}

class TsaReadDataSetTest : public testing::Test {
 protected:
  void SetUp() override { g_set = &set_; }
  void TearDown() override { g_set = nullptr; }
  // Connection 0x0C0C is checked inside the fake; handle 5 is recorded there for tests to compare.
  Bytes Serve(uint32_t wanted) {
    Side responder;
    EXPECT_EQ(ServeReadDataSet(responder.message(), &FakeRead, 0x0C0C, 5, wanted, buffer_.data(),
                               kTsaDataBufferSize),
              0u);
    return responder.sent();
  }
  FakeDataSet set_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kTsaDataBufferSize);
};

TEST_F(TsaReadDataSetTest, Request) {
  const Bytes golden = Fragment(16, 0, Builder().U32(5).U32(200000));
  Side requester;
  EXPECT_EQ(SendReadDataSetRequest(requester.message(), 5, 200000), 0u);
  EXPECT_EQ(requester.sent(), golden);
  Side responder(golden);
  EXPECT_EQ(responder.ReceiveRequest(), 16);
  uint32_t handle = 0;
  uint32_t wanted = 0;
  EXPECT_EQ(ReadReadDataSetRequest(responder.message(), &handle, &wanted), 0u);
  EXPECT_EQ(handle, 5u);
  EXPECT_EQ(wanted, 200000u);
}

// After the first 65535 bytes 134465 are still wanted, so the second ask is again for a full
// buffer. Only 34465 come, and that short delivery closes the reply without a third ask.
TEST_F(TsaReadDataSetTest, DataEndingBeforeTheCountAskedFor) {
  set_.data = Pattern(100000);
  const Bytes golden = wire::Concat({Fragment(16, 1, Slice(set_.data, 0, 65535)),
                                     Fragment(16, 0, Slice(set_.data, 65535, 34465))});
  EXPECT_EQ(Serve(200000), golden);
  EXPECT_EQ(set_.asked, (std::vector<uint32_t>{65535, 65535}));
  EXPECT_EQ(set_.handles, (std::vector<uint32_t>{5, 5}));

  Side requester(golden);
  std::vector<uint8_t> out(200000);
  // Starts nonzero so that a count left unset would not pass for a result.
  uint32_t read = 1;
  EXPECT_EQ(ReceiveReadDataSetReply(requester.message(), out.data(), 200000, &read), 0u);
  EXPECT_EQ(read, 100000u);
  EXPECT_TRUE(std::equal(set_.data.begin(), set_.data.end(), out.begin()));
  EXPECT_TRUE(requester.AllTaken());
}

// The third ask fails after two full pieces have gone out, so the exception follows 2 * 65535 =
// 131070 bytes that the requester must still report as read.
TEST_F(TsaReadDataSetTest, ExceptionAfterSeveralFullFragments) {
  set_.data = Pattern(300000, 3);
  set_.fail_on_call = 3;
  const Bytes golden = wire::Concat({Fragment(16, 1, Slice(set_.data, 0, 65535)),
                                     Fragment(16, 1, Slice(set_.data, 65535, 65535)),
                                     Fragment(16, 2, Builder().U32(0xFFFDFFC6))});
  EXPECT_EQ(Serve(250000), golden);
  EXPECT_EQ(set_.asked, (std::vector<uint32_t>{65535, 65535, 65535}));

  Side requester(golden);
  std::vector<uint8_t> out(250000);
  uint32_t read = 0;
  EXPECT_EQ(ReceiveReadDataSetReply(requester.message(), out.data(), 250000, &read), 0xFFFDFFC6u);
  EXPECT_EQ(read, 131070u);
  EXPECT_TRUE(std::equal(set_.data.begin(), set_.data.begin() + 131070, out.begin()));
  EXPECT_TRUE(requester.AllTaken());
}

TEST_F(TsaReadDataSetTest, ExactMultipleEndsWithAnEmptyFragment) {
  set_.data = Pattern(131070);
  EXPECT_EQ(Serve(131070),
            wire::Concat({Fragment(16, 1, Slice(set_.data, 0, 65535)),
                          Fragment(16, 1, Slice(set_.data, 65535, 65535)), Fragment(16, 0, {})}));
  // Two asks, not three: the wanted count reaches 0, so the empty last fragment comes from the
  // loop ending, not from an empty delivery.
  EXPECT_EQ(set_.asked.size(), 2u);
}

TEST_F(TsaReadDataSetTest, CountZeroAsksNothing) {
  EXPECT_EQ(Serve(0), Fragment(16, 0, {}));
  EXPECT_TRUE(set_.asked.empty());
}

TEST_F(TsaReadDataSetTest, ImmediateFailureIsAPlainException) {
  set_.fail_on_call = 1;
  EXPECT_EQ(Serve(10), Fragment(16, 2, Builder().U32(0xFFFDFFC6)));
}

TEST_F(TsaReadDataSetTest, EntryReportingMoreThanAskedIsClampedToTheAsk) {
  set_.data = Pattern(1000);
  set_.over_report = 70000;
  // Asked for 500, it reports 70,500: the reply carries the 500 asked for and no byte beyond
  // the data buffer's.
  const Bytes sent = Serve(500);
  // The clamp makes the count equal to the ask, so the 500 bytes travel as a continued fragment
  // with an empty one after it. Unclamped, 70500 would have been sent from a 65535-byte buffer.
  EXPECT_EQ(sent, wire::Concat({Fragment(16, 1, Slice(set_.data, 0, 500)), Fragment(16, 0, {})}));
}

TEST_F(TsaReadDataSetTest, RequesterKeepsToItsBuffer) {
  // A reply with more data than asked for: the rest is skipped, not written.
  const Bytes data = Pattern(5000);
  // A second message, of procedure 1, waits behind the reply. Receiving it below shows that the
  // 4000 surplus bytes were skipped up to the message boundary.
  Side requester(wire::Concat({Fragment(16, 0, data), Fragment(1, 0, {})}));
  // The 16 extra bytes hold 0xEE as a guard and must come through unchanged.
  std::vector<uint8_t> out(1000 + 16, 0xEE);
  uint32_t read = 0;
  EXPECT_EQ(ReceiveReadDataSetReply(requester.message(), out.data(), 1000, &read), 0u);
  EXPECT_EQ(read, 1000u);
  for (size_t i = 1000; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
  uint16_t next = RpcMessage::kAnyProcedure;
  EXPECT_EQ(requester.message()->Receive(&next, true), 0u);
  EXPECT_EQ(next, 1);
}

// The fake WriteDataSet entry.
struct FakeWrites {
  Bytes written;
  std::vector<uint32_t> counts;
  int fail_on_call = 0;
};
FakeWrites* g_writes = nullptr;

uint32_t FakeWrite(uint32_t, uint32_t handle, uint32_t count, const void* buffer) {
  EXPECT_EQ(handle, 9u);
  g_writes->counts.push_back(count);
  // The count is already recorded, but a failing call adds nothing to written.
  if (static_cast<int>(g_writes->counts.size()) == g_writes->fail_on_call) return 0xFFFDFFB5;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  g_writes->written.insert(g_writes->written.end(), p, p + count);
  return 0;
}

class TsaWriteDataSetTest : public testing::Test {
 protected:
  void SetUp() override { g_writes = &writes_; }
  void TearDown() override { g_writes = nullptr; }
  // Expects the whole request to be consumed whatever the outcome, so tests of failing entries and
  // unreadable requests also check that no input is left over.
  uint32_t Serve(const Bytes& request, uint32_t* entry_code) {
    Side responder(request);
    responder.ReceiveRequest();
    const uint32_t rc = ServeWriteDataSet(responder.message(), &FakeWrite, 1, buffer_.data(),
                                          kTsaDataBufferSize, entry_code);
    EXPECT_TRUE(responder.AllTaken());
    return rc;
  }
  FakeWrites writes_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kTsaDataBufferSize);
};

TEST_F(TsaWriteDataSetTest, RequestCarriesTheDataAfterTheHandle) {
  const Bytes data = Pattern(131070);
  const Bytes golden = Fragment(35, 0, Builder().U32(9).Raw(data));
  Side requester;
  // Handle and data form one fragment with a payload of 4 + 131070 bytes, although the side's
  // message buffer is only 4096.
  EXPECT_EQ(SendWriteDataSetRequest(requester.message(), 9, 131070, data.data()), 0u);
  EXPECT_EQ(requester.sent(), golden);
  uint32_t code = 1;
  EXPECT_EQ(Serve(golden, &code), 0u);
  EXPECT_EQ(code, 0u);
  // Two full calls; the read of 0 bytes that ends an exact multiple makes no call.
  EXPECT_EQ(writes_.counts, (std::vector<uint32_t>{65535, 65535}));
  EXPECT_EQ(writes_.written, data);
}

// The fragment boundary after 1000 data bytes must not show in the entry's calls: the first piece
// is filled from both fragments, and the second holds the last 4465 bytes.
TEST_F(TsaWriteDataSetTest, DataAcrossFragments) {
  const Bytes data = Pattern(70000, 1);
  const Bytes request = wire::Concat({Fragment(35, 1, Builder().U32(9).Raw(Slice(data, 0, 1000))),
                                      Fragment(35, 0, Slice(data, 1000, 69000))});
  uint32_t code = 1;
  EXPECT_EQ(Serve(request, &code), 0u);
  EXPECT_EQ(writes_.counts, (std::vector<uint32_t>{65535, 70000 - 65535}));
  EXPECT_EQ(writes_.written, data);
}

TEST_F(TsaWriteDataSetTest, EntryFailureStopsAndIsAnswered) {
  writes_.fail_on_call = 1;
  uint32_t code = 0;
  // The result is 0 even though the entry failed, because the request itself was readable and an
  // exception reply is due. The 4465 bytes after the first piece are taken but not offered to the
  // entry.
  EXPECT_EQ(Serve(Fragment(35, 0, Builder().U32(9).Raw(Pattern(70000))), &code), 0u);
  EXPECT_EQ(code, 0xFFFDFFB5u);
  EXPECT_EQ(writes_.counts.size(), 1u);
}

TEST_F(TsaWriteDataSetTest, UnreadableRequestsEndTheResponder) {
  uint32_t code = 0;
  // No handle.
  EXPECT_EQ(Serve(Fragment(35, 0, Builder().U16(9)), &code), 0xFFFE0202u);
  // Flagged as an exception partway.
  EXPECT_EQ(Serve(wire::Concat({Fragment(35, 1, Builder().U32(9).Raw(Pattern(10))),
                                Fragment(35, 2, Builder().U32(0xFFFDFFFF))}),
                  &code),
            0xFFFE0203u);
  // In the second case ten data bytes did arrive, but the read for a full buffer ran on into the
  // exception and failed, so they were dropped before any call.
  EXPECT_TRUE(writes_.counts.empty());
}

}  // namespace
