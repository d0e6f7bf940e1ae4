/*
 * Checks RpcMessage at the byte level in both directions. The write tests compare what a message
 * sent with hand-written bytes, and the read tests feed hand-written fragments through an
 * in-memory transport, so neither side is tested against the other except in the last test, which
 * runs a request and its reply over a socket pair. Most read tests follow one path: Receive, some
 * reads, FinishRead, then the reading of one more small message, which succeeds only when the
 * first was consumed exactly. Expected failures are part of that path, because errors stick until
 * the next Receive or BeginMessage.
 */
#include "cmgr/rpc/rpc_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/socket_pair_transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins headers, payloads and whole messages into one input stream, in the order given.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n bytes of a recognisable pattern.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes out(n);
  // The factor 7 makes neighbouring bytes differ, and the term i >> 8 makes neighbouring 256-byte
  // runs differ: with seed 0, byte 0 is 0 while byte 256 is 1 (256 * 7 wraps to 0, plus 1). A
  // chunk of kChunkSize bytes sent twice or out of order next to its neighbour therefore shows up
  // in a comparison.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// n letters, for string contents.
Bytes Letters(size_t n, char first = 'a') {
  Bytes out(n);
  // The alphabet repeats after 26 bytes and holds no zero byte, so a C string built from it ends
  // only where the reader put the terminator.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i % 26);
  return out;
}

// Takes the half-open range from `from` up to but not including `to`. REQUIRES: from <= to <=
// b.size(), as nothing checks it.
Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::unique_ptr<RpcMessage> MakeMessage(SMTransport* transport, uint32_t size = 4096) {
  // Starts non-zero so that the check below proves New stored 0 on success and did not just leave
  // the variable alone.
  uint32_t error = 0xFFFFFFFF;
  auto message = RpcMessage::New(transport, size, &error);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only in
  // void functions. A null message would still reach the caller.
  EXPECT_EQ(error, 0u);
  return message;
}

// The empty message of procedure 7 that follows the message under test in many inputs: reading
// it proves the reader stopped exactly at the boundary.
const Bytes kNextMessage = {0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};

// Call this after FinishRead, on an input whose last eight bytes are kNextMessage. If the reader
// had stopped a byte early or late, the header would be read shifted and the procedure would not
// be 7. The final remaining() check shows that nothing was left behind either.
void ExpectNextMessageReadable(RpcMessage* message, MemoryTransport* transport) {
  uint16_t procedure = 7;
  EXPECT_EQ(message->Receive(&procedure, true), 0u);
  EXPECT_EQ(procedure, 7);
  EXPECT_EQ(message->FinishRead(), 0u);
  EXPECT_EQ(transport->remaining(), 0u);
}

TEST(RpcMessageNewTest, BufferIsAtLeast1024Bytes) {
  const struct {
    uint32_t requested;
    // Capacity is the buffer size less the 8-byte header, so the minimum of 1024 gives 1016. The
    // value 1025 is the first request above the minimum and gives 1017.
    uint32_t capacity;
  } cases[] = {{0, 1016}, {256, 1016}, {512, 1016}, {1024, 1016}, {1025, 1017}, {4096, 4088}};
  MemoryTransport transport;
  for (const auto& c : cases) {
    auto message = MakeMessage(&transport, c.requested);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->capacity(), c.capacity) << c.requested;
  }
}

// ---- Writing ----

struct WriteCase {
  const char* name;
  // May ignore what the single calls answer: the status is sticky, so the one check of status()
  // after the run catches a failure in any of them.
  std::function<void(RpcMessage*)> write;
  // The complete stream the transport must have been given, headers included, over as many
  // fragments as the case produces.
  Bytes wire;
};

// An ItemWriter for a 32-bit item. WriteOptional calls it only for an item that is not null, after
// writing the marker, so it can dereference without a check.
uint32_t WriteItem(RpcMessage* message, const void* item) {
  return message->WriteUInt32(*static_cast<const uint32_t*>(item));
}

TEST(RpcMessageWriteTest, GoldenMessages) {
  const uint32_t seven = 7;
  const int16_t values[] = {1, -1, 0x0203};
  const WriteCase cases[] = {
      {"empty reply",
       [](RpcMessage* m) {
         // BeginMessage sets kFlagMore and EndMessage clears it, so the flags on the wire are 0. A
         // message without payload still sends its header, since that is what tells the peer the
         // message came.
         m->BeginMessage(7);
         m->EndMessage();
       },
       {0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"every value",
       [](RpcMessage* m) {
         // The payload is 1 + 2 + 2 + 4 bytes of numbers, 4 + 2 for "hi" and 4 for the empty
         // string: 19, or 0x13. The value -2 is 0xFFFE and goes out as FE FF. An empty string
         // costs only its length field.
         m->BeginMessage(0x0102);
         m->WriteUInt8(0xAB);
         m->WriteUInt16(0x1234);
         m->WriteInt16(-2);
         m->WriteUInt32(0xDEADBEEF);
         m->WriteString("hi");
         m->WriteString("");
         m->EndMessage();
       },
       {0x13, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00,  // header
        0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE,
        0x02, 0x00, 0x00, 0x00, 'h', 'i',  //
        0x00, 0x00, 0x00, 0x00}},
      {"optional items",
       [&](RpcMessage* m) {
         // The null item is the marker alone (2 bytes), the present one is marker plus value (2 +
         // 4), which gives the payload length 8.
         m->BeginMessage(20);
         m->WriteOptional(nullptr, WriteItem);
         m->WriteOptional(&seven, WriteItem);
         m->EndMessage();
       },
       {0x08, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"16-bit array",
       [&](RpcMessage* m) {
         // No element count is written: three values make exactly 6 bytes, so the receiver has to
         // know the count beforehand.
         m->BeginMessage(1);
         m->WriteInt16Array(values, 3);
         m->EndMessage();
       },
       {0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x02}},
      {"exception discards the payload",
       [](RpcMessage* m) {
         // The 9 is still in the buffer when WriteException discards the payload, so it does not
         // reach the wire. Flags are 2: kFlagException without kFlagMore, as this is the last
         // fragment.
         m->BeginMessage(4);
         m->WriteUInt32(9);
         m->WriteException(0xFFFE0621);
         m->EndMessage();
       },
       {0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00, 0x21, 0x06, 0xFE, 0xFF}},
      {"extra data in the last fragment",
       [](RpcMessage* m) {
         // The header has to count both parts, 1 buffered byte plus 3 extra ones, because they
         // travel in the same fragment.
         m->BeginMessage(16);
         m->WriteUInt8('A');
         m->EndMessage("xyz", 3);
       },
       {0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 'A', 'x', 'y', 'z'}},
      {"a null extra pointer sends no extra length",
       [](RpcMessage* m) {
         // The pointer decides, not the length: with null, the 100 is ignored and the header says
         // 1. Counting it would make the peer wait for 100 bytes that do not come.
         m->BeginMessage(16);
         m->WriteUInt8('A');
         m->EndMessage(nullptr, 100);
       },
       {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 'A'}},
      {"a fragment with extra data, then the last",
       [](RpcMessage* m) {
         // SendFragment keeps the flags, so both of its fragments carry kFlagMore. The second has
         // neither buffered payload nor extra data, yet goes out as an empty fragment. EndMessage
         // then clears kFlagMore on the third.
         m->BeginMessage(16);
         m->SendFragment("abc", 3);
         m->SendFragment(nullptr, 5);
         m->EndMessage("de", 2);
       },
       {0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 'a', 'b', 'c',  //
        0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00,                 //
        0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 'd', 'e'}},
      {"an exception after data already sent",
       [](RpcMessage* m) {
         // What was sent cannot be taken back, so the peer gets "abc" under flags 1 and then a
         // separate fragment with flags 2 and the code. The read tests below cover this same shape
         // from the receiving side.
         m->BeginMessage(16);
         m->SendFragment("abc", 3);
         m->WriteException(0x12345678);
         m->EndMessage();
       },
       {0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 'a', 'b', 'c',  //
        0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the message, here and in the other tests, so that it is destroyed after it:
    // the message keeps a plain pointer to the transport and does not own it.
    MemoryTransport transport;
    auto message = MakeMessage(&transport);
    c.write(message.get());
    EXPECT_EQ(message->status(), 0u);
    EXPECT_EQ(transport.sent(), c.wire);
  }
}

TEST(RpcMessageWriteTest, ExtraDataGoesStraightFromTheCallersMemory) {
  MemoryTransport transport;
  auto message = MakeMessage(&transport);
  const Bytes big = Pattern(100000);
  message->BeginMessage(16);
  message->WriteUInt32(5);
  // The extra data is far larger than the 4,088-byte capacity, yet is not split, because it
  // bypasses the buffer. The capacity limits only what is buffered.
  ASSERT_EQ(message->EndMessage(big.data(), static_cast<uint32_t>(big.size())), 0u);
  // Header and buffered payload in one send, the extra data in a second.
  EXPECT_EQ(transport.send_sizes(), (std::vector<uint32_t>{12, 100000}));
  // 100,004 = 0x000186A4.
  EXPECT_EQ(Slice(transport.sent(), 0, 12),
            Bytes({0xA4, 0x86, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(transport.sent(), 12, transport.sent().size()), big);
}

// A 5,000-byte block through a 4,096-byte message: fifteen 256-byte chunks fill 3,840 bytes, the
// sixteenth does not fit the 248 left, so the first fragment goes out with 3,840 bytes.
TEST(RpcMessageWriteTest, BlockSplitsAtChunkBoundaries) {
  const Bytes data = Pattern(5000);
  MemoryTransport transport;
  auto message = MakeMessage(&transport);
  message->BeginMessage(0x21);
  // The second fragment takes the remaining 1,160 bytes as four full chunks and one of 136. The
  // answer is not checked here, as a failure would come back from EndMessage.
  message->WriteBytes(data.data(), 5000);
  ASSERT_EQ(message->EndMessage(), 0u);
  const Bytes expected = Cat({{0x00, 0x0F, 0x00, 0x00, 0x21, 0x00, 0x01, 0x00},  // 3,840, more
                              Slice(data, 0, 3840),
                              {0x88, 0x04, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00},  // 1,160, last
                              Slice(data, 3840, 5000)});
  EXPECT_EQ(transport.sent(), expected);
}

// The counterpart of the chunked block: one-byte values leave no gap at the end of a fragment. The
// first 4,088 bytes fill the room completely and the next byte forces the send, leaving 5,000 -
// 4,088 = 912 for the last fragment.
TEST(RpcMessageWriteTest, SingleBytesFillEveryFragment) {
  const Bytes data = Pattern(5000);
  MemoryTransport transport;
  auto message = MakeMessage(&transport);
  message->BeginMessage(0x21);
  for (uint8_t b : data) message->WriteUInt8(b);
  ASSERT_EQ(message->EndMessage(), 0u);
  const Bytes expected = Cat({{0xF8, 0x0F, 0x00, 0x00, 0x21, 0x00, 0x01, 0x00},  // 4,088, more
                              Slice(data, 0, 4088),
                              {0x90, 0x03, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00},  // 912, last
                              Slice(data, 4088, 5000)});
  EXPECT_EQ(transport.sent(), expected);
}

TEST(RpcMessageWriteTest, AValueNeverStraddlesTwoFragments) {
  const Bytes data = Pattern(4086);
  MemoryTransport transport;
  auto message = MakeMessage(&transport);
  message->BeginMessage(2);
  // Fifteen chunks of 256 and one of 246 make 4,086 bytes. The last chunk fits the 248 bytes left
  // after the fifteenth, so the block stays in one fragment and leaves 2 bytes of room.
  message->WriteBytes(data.data(), 4086);
  message->WriteUInt32(0x01020304);  // 2 bytes of room left: goes into the next fragment
  ASSERT_EQ(message->EndMessage(), 0u);
  const Bytes expected = Cat({{0xF6, 0x0F, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}, data,
                              {0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
                              {0x04, 0x03, 0x02, 0x01}});
  EXPECT_EQ(transport.sent(), expected);
}

TEST(RpcMessageWriteTest, ErrorsAreStickyUntilTheNextMessage) {
  MemoryTransport transport;
  auto message = MakeMessage(&transport, 1024);
  uint8_t* p = nullptr;
  message->BeginMessage(1);
  // One byte more than the 1,016-byte capacity. Sending the buffer first could not make room for
  // it, so this is an error and not a reason to start another fragment.
  EXPECT_EQ(message->Reserve(1017, &p), kCmErrRpcTooLarge);
  EXPECT_EQ(message->WriteUInt8(1), kCmErrRpcTooLarge);
  // With an error standing, EndMessage sends nothing, so a message that failed before its first
  // fragment leaves no trace on the wire.
  EXPECT_EQ(message->EndMessage(), kCmErrRpcTooLarge);
  EXPECT_TRUE(transport.sent().empty());

  EXPECT_EQ(message->BeginMessage(1), 0u);
  // Exactly the capacity fits an empty buffer. The reserved bytes are left unset, so only the size
  // of what is sent is compared.
  EXPECT_EQ(message->Reserve(1016, &p), 0u);
  EXPECT_EQ(message->EndMessage(), 0u);
  EXPECT_EQ(transport.sent().size(), 8u + 1016u);
}

TEST(RpcMessageWriteTest, SendFailureEndsTheMessage) {
  const Bytes data = Pattern(5000);
  MemoryTransport transport;
  // Makes sends fail from the first one on.
  transport.FailSendsAfter(0, kCmErrTransportWrite);
  auto message = MakeMessage(&transport);
  message->BeginMessage(3);
  // The block exceeds the capacity, so the failure surfaces inside WriteBytes, when the sixteenth
  // chunk finds no room and the buffer must be sent. The two calls after it repeat the kept code.
  EXPECT_EQ(message->WriteBytes(data.data(), 5000), kCmErrTransportWrite);
  EXPECT_EQ(message->WriteUInt32(1), kCmErrTransportWrite);
  EXPECT_EQ(message->EndMessage(), kCmErrTransportWrite);
  EXPECT_TRUE(transport.sent().empty());
}

TEST(RpcMessageWriteTest, ClosedTransport) {
  MemoryTransport transport;
  transport.Close();
  auto message = MakeMessage(&transport);
  message->BeginMessage(3);
  // BeginMessage only prepares the buffer. The closed transport is met when EndMessage has a
  // header to send.
  EXPECT_EQ(message->EndMessage(), kCmErrTransportShutDown);
}

// ---- Reading ----

TEST(RpcMessageReadTest, ValuesAcrossFragments) {
  // The 32-bit value 0xDEADBEEF is split between the two fragments.
  const Bytes input = Cat({{0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x00},
                           {0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xBE},
                           {0x0C, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00},
                           {0xAD, 0xDE, 0x02, 0x00, 0x00, 0x00, 'h', 'i', 0x00, 0x00, 0x00, 0x00},
                           kNextMessage});
  // With prefetch the first fragment's payload is already in the buffer when the values are read;
  // without it the bytes are still in the transport. Both routes must give the same values.
  for (bool prefetch : {true, false}) {
    SCOPED_TRACE(prefetch);
    MemoryTransport transport(input);
    auto message = MakeMessage(&transport);
    uint16_t procedure = 0x0102;
    ASSERT_EQ(message->Receive(&procedure, prefetch), 0u);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    char text[8];
    // One less than the size of `text`, since ReadString adds a terminator after the bytes it
    // keeps.
    uint32_t length = 7;
    EXPECT_EQ(message->ReadUInt8(&u8), 0u);
    EXPECT_EQ(message->ReadUInt16(&u16), 0u);
    EXPECT_EQ(message->ReadInt16(&i16), 0u);
    // The first three values use 5 of the first fragment's 7 bytes. This one finds EF BE there,
    // has to read the next header, and takes AD DE from behind it.
    EXPECT_EQ(message->ReadUInt32(&u32), 0u);
    EXPECT_EQ(message->ReadString(text, &length), 0u);
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_STREQ(text, "hi");
    EXPECT_EQ(length, 2u);
    // The last read stored 2 here. The variable is both limit and result, so it must be set again
    // before each read.
    length = 7;
    EXPECT_EQ(message->ReadString(text, &length), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(message->FinishRead(), 0u);
    ExpectNextMessageReadable(message.get(), &transport);
  }
}

TEST(RpcMessageReadTest, StringsAcrossFragmentBoundaries) {
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"split inside the length",
       Cat({{0x02, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x0B, 0x00},
            {0x0D, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00},
            Text("hello world")})},
      {"split inside the text",
       Cat({{0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00},
            Text("hel"),
            {0x08, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00},
            Text("lo world")})},
      {"an empty fragment between length and text",
       Cat({{0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00},
            {0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00},
            {0x0B, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00},
            Text("hello world")})},
  };
  // In the first case the length field itself is split, 0B 00 before the header and 00 00 after
  // it. In the last, the middle fragment has no payload but has kFlagMore set, so the reader must
  // go on to another header and not take it for the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool prefetch : {true, false}) {
      MemoryTransport transport(Cat({c.input, kNextMessage}));
      auto message = MakeMessage(&transport);
      uint16_t procedure = 9;
      ASSERT_EQ(message->Receive(&procedure, prefetch), 0u);
      char text[65];
      uint32_t length = 64;
      EXPECT_EQ(message->ReadString(text, &length), 0u);
      EXPECT_STREQ(text, "hello world");
      EXPECT_EQ(length, 11u);
      EXPECT_EQ(message->FinishRead(), 0u);
      ExpectNextMessageReadable(message.get(), &transport);
    }
  }
}

// A 100-byte string followed by the 16-bit value 0xBEEF in one message of procedure 1.
Bytes HundredByteStringMessage() {
  // Payload 0x6A is 106 bytes: 4 for the length field, 100 letters and 2 for the trailing value.
  return Cat({{0x6A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00},
              Letters(100),
              {0xEF, 0xBE}});
}

TEST(RpcMessageReadTest, StringsLongerThanTheCallerKeepsAreSkipped) {
  const Bytes text = Letters(100);
  const struct {
    uint32_t given;
    uint32_t length_after;
    size_t kept;
  } cases[] = {{64, 64, 64}, {0, 0, 0}, {99, 99, 99}, {100, 100, 100}, {200, 100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    MemoryTransport transport(Cat({HundredByteStringMessage(), kNextMessage}));
    auto message = MakeMessage(&transport);
    uint16_t procedure = 1;
    ASSERT_EQ(message->Receive(&procedure, true), 0u);
    // The filling of 'X' exposes a missing or misplaced terminator: the text compared below would
    // run on into the X characters.
    std::vector<char> buffer(c.given + 1, 'X');
    uint32_t length = c.given;
    EXPECT_EQ(message->ReadString(buffer.data(), &length), 0u);
    EXPECT_EQ(length, c.length_after);
    EXPECT_EQ(std::string(buffer.data()), std::string(text.begin(), text.begin() + c.kept));
    uint16_t next = 0;
    // Proves that the dropped part was passed over exactly. With a limit of 64, the 36 letters
    // left must be gone before these two bytes are read.
    EXPECT_EQ(message->ReadUInt16(&next), 0u);
    EXPECT_EQ(next, 0xBEEF);
    EXPECT_EQ(message->FinishRead(), 0u);
    ExpectNextMessageReadable(message.get(), &transport);
  }
}

TEST(RpcMessageReadTest, StringLengthCanBePeeked) {
  MemoryTransport transport(HundredByteStringMessage());
  auto message = MakeMessage(&transport);
  uint16_t procedure = 1;
  ASSERT_EQ(message->Receive(&procedure, false), 0u);
  uint32_t length = 0;
  // The peek must leave the four length bytes in place, or the next read would take the first
  // letters for a length. Without prefetch they first have to be fetched from the transport.
  EXPECT_EQ(message->ReadString(nullptr, &length), 0u);
  EXPECT_EQ(length, 100u);
  std::vector<char> buffer(length + 1);
  // The peeked 100 now serves as the limit, and the buffer has 101 bytes, so the string is kept
  // whole.
  EXPECT_EQ(message->ReadString(buffer.data(), &length), 0u);
  const Bytes text = Letters(100);
  EXPECT_EQ(std::string(buffer.data()), std::string(text.begin(), text.end()));
}

TEST(RpcMessageReadTest, LongStringSkippedAcrossFragments) {
  // A 3,000-byte string in fragments of 1,504 and 1,502 bytes, through a 1,024-byte message.
  const Bytes text = Letters(3000, 'A');
  const Bytes input = Cat({{0xE0, 0x05, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0xB8, 0x0B, 0x00, 0x00},
                           Slice(text, 0, 1500),
                           {0xDE, 0x05, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},
                           Slice(text, 1500, 3000),
                           {0x34, 0x12},
                           kNextMessage});
  MemoryTransport transport(input);
  auto message = MakeMessage(&transport, 1024);
  uint16_t procedure = 5;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  char buffer[11];
  uint32_t length = 10;
  // Prefetch held 1,016 of the first fragment's 1,504 bytes. After the length and the 10 kept
  // letters, the other 2,990 are skipped from three places: 1,002 from the buffer, 488 still in
  // the transport, and 1,500 behind the second header.
  EXPECT_EQ(message->ReadString(buffer, &length), 0u);
  EXPECT_EQ(std::string(buffer), std::string(text.begin(), text.begin() + 10));
  uint16_t next = 0;
  EXPECT_EQ(message->ReadUInt16(&next), 0u);
  EXPECT_EQ(next, 0x1234);
  EXPECT_EQ(message->FinishRead(), 0u);
  ExpectNextMessageReadable(message.get(), &transport);
}

TEST(RpcMessageReadTest, ReadingPastTheEndIsStickyUntilFinishRead) {
  MemoryTransport transport(
      Cat({{0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x34, 0x12}, kNextMessage}));
  auto message = MakeMessage(&transport);
  uint16_t procedure = 5;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  uint32_t u32 = 0;
  // Four bytes are wanted, but the only fragment holds two and has no kFlagMore, so the reader
  // must not go on to the next message's header for the rest.
  EXPECT_EQ(message->ReadUInt32(&u32), kCmErrRpcEndOfMessage);
  uint8_t u8 = 0;
  EXPECT_EQ(message->ReadUInt8(&u8), kCmErrRpcEndOfMessage);  // even though a byte is held
  int16_t i16 = 77;
  EXPECT_EQ(message->ReadInt16(&i16), kCmErrRpcEndOfMessage);
  EXPECT_EQ(i16, 77);
  char text[4] = "abc";
  uint32_t length = 3;
  // ReadString terminates the buffer even when an earlier error stops it from reading, so a caller
  // that misses the status finds an empty text and not old contents. The length stays at the given
  // 3.
  EXPECT_EQ(message->ReadString(text, &length), kCmErrRpcEndOfMessage);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(length, 3u);
  // Running out of payload is an error of the reads and not of the transport, so finishing clears
  // it and answers 0.
  EXPECT_EQ(message->FinishRead(), 0u);
  ExpectNextMessageReadable(message.get(), &transport);
}

TEST(RpcMessageReadTest, UnexpectedProcedureStaysReadableAndIsSkipped) {
  MemoryTransport transport(Cat({{0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 1, 2, 3, 4},
                                 {0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}}));
  auto message = MakeMessage(&transport);
  uint16_t procedure = 3;
  // The wildcard counts only on the expecting side: a peer that sends 0xFFFF does not match an
  // expected 3.
  EXPECT_EQ(message->Receive(&procedure, true), kCmErrRpcUnexpected);
  EXPECT_EQ(procedure, 0xFFFF);
  uint8_t first = 0;
  // Answers 0 because the mismatch is reported by Receive but not kept as the status. A kept code
  // would have blocked this read.
  EXPECT_EQ(message->ReadUInt8(&first), 0u);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(message->FinishRead(), 0u);
  // Receive stored the received 0xFFFF here. Left as it is, it would mean kAnyProcedure and the
  // next Receive would accept any number.
  procedure = 3;
  EXPECT_EQ(message->Receive(&procedure, true), 0u);
  EXPECT_EQ(procedure, 3);
  EXPECT_EQ(transport.remaining(), 0u);
}

// The reader never takes bytes beyond the current fragment, so another reader can take the
// transport over at a message boundary.
TEST(RpcMessageReadTest, PrefetchStopsAtTheFragment) {
  {
    MemoryTransport transport(
        Cat({{0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 4}, kNextMessage}));
    auto message = MakeMessage(&transport);
    uint16_t procedure = 1;
    ASSERT_EQ(message->Receive(&procedure, true), 0u);
    // 8 header bytes and 4 payload bytes. The room left in the buffer does not tempt the reader
    // into the following message.
    EXPECT_EQ(transport.consumed(), 12u);
  }
  {
    // A fragment longer than the capacity: one capacity's worth is taken.
    MemoryTransport transport(Cat({{0xD0, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
                                   Pattern(2000)}));
    auto message = MakeMessage(&transport, 1024);
    uint16_t procedure = 1;
    ASSERT_EQ(message->Receive(&procedure, true), 0u);
    EXPECT_EQ(transport.consumed(), 8u + 1016u);
    // The 2,000-byte payload has 984 bytes still in the transport. FinishRead has to take those as
    // well as drop the 1,016 held.
    EXPECT_EQ(message->FinishRead(), 0u);
    EXPECT_EQ(transport.remaining(), 0u);
  }
}

struct ExceptionCase {
  const char* name;
  Bytes input;
  uint32_t code;         // what ReadException answers
  uint32_t finish;       // what FinishRead answers
  bool next_readable;    // whether kNextMessage follows and can be read
};

TEST(RpcMessageReadTest, ExceptionReplies) {
  // Flag value 3 is kFlagMore with kFlagException. In the split case only the first fragment
  // carries the exception flag, and the code is still gathered across both. In the last case the
  // header promises 4 bytes and 2 come: Receive can still report the exception from the header,
  // and the broken transport shows in what FinishRead answers.
  const ExceptionCase cases[] = {
      {"a peer's code",
       {0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x21, 0x06, 0xFE, 0xFF},
       0xFFFE0621, 0, true},
      {"code 0 never reads as success",
       {0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
       kCmErrRpcException, 0, true},
      {"a 2-byte payload",
       {0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x21, 0x06},
       kCmErrRpcException, 0, true},
      {"an empty payload",
       {0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00},
       kCmErrRpcException, 0, true},
      {"the code split across two fragments",
       {0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x21, 0x06,
        0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xFE, 0xFF},
       0xFFFE0621, 0, true},
      {"more fragments after the code",
       {0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x21, 0x06, 0xFE, 0xFF,
        0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC},
       0xFFFE0621, 0, true},
      {"the peer closes inside the code",
       {0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x21, 0x06},
       kCmErrRpcException, kCmErrTransportRead, false},
  };
  for (const ExceptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport transport(c.next_readable ? Cat({c.input, kNextMessage}) : c.input);
    auto message = MakeMessage(&transport);
    uint16_t procedure = 5;
    EXPECT_EQ(message->Receive(&procedure, true), kCmErrRpcException);
    EXPECT_EQ(procedure, 5);
    uint32_t value = 0;
    // An ordinary read must not consume the code as a value. It answers the kept status, and the
    // four bytes stay for ReadException.
    EXPECT_EQ(message->ReadUInt32(&value), kCmErrRpcException);  // nothing else reads it
    EXPECT_EQ(message->ReadException(), c.code);
    EXPECT_EQ(message->FinishRead(), c.finish);
    if (c.next_readable) ExpectNextMessageReadable(message.get(), &transport);
  }
}

TEST(RpcMessageReadTest, FinishReadSkipsAnUnreadException) {
  MemoryTransport transport(Cat(
      {{0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x21, 0x06, 0xFE, 0xFF}, kNextMessage}));
  auto message = MakeMessage(&transport);
  uint16_t procedure = 5;
  EXPECT_EQ(message->Receive(&procedure, false), kCmErrRpcException);
  // Answers 0 although the code was not read, because Receive has already reported the exception
  // to the caller.
  EXPECT_EQ(message->FinishRead(), 0u);
  ExpectNextMessageReadable(message.get(), &transport);
}

TEST(RpcMessageReadTest, ExceptionInALaterFragment) {
  const Bytes input = Cat({{0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0xAA, 0xBB},
                           {0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12},
                           kNextMessage});
  for (bool read_code : {true, false}) {
    SCOPED_TRACE(read_code);
    MemoryTransport transport(input);
    auto message = MakeMessage(&transport);
    uint16_t procedure = 5;
    ASSERT_EQ(message->Receive(&procedure, true), 0u);
    uint32_t value = 0;
    // Two of the four bytes are there, and the next header carries the exception flag. The read
    // stops at that point and does not complete the value with the first two bytes of the code,
    // which is why ReadException can then read all four.
    EXPECT_EQ(message->ReadUInt32(&value), kCmErrRpcException);
    if (read_code) {
      EXPECT_EQ(message->ReadException(), 0x12345678u);
    }
    // The same answer with and without reading the code: ReadUInt32 has told the caller about the
    // exception, so FinishRead only skips what is left.
    EXPECT_EQ(message->FinishRead(), 0u);
    ExpectNextMessageReadable(message.get(), &transport);
  }
}

// A reply that a server began and then turned into an exception: a reader that stops before
// the exception fragment still learns that the call failed when it finishes the message, and the
// transport stands at the next message all the same.
TEST(RpcMessageReadTest, FinishReadAnswersAnExceptionThatOnlyItMet) {
  // The exception fragment is in the middle and the last fragment does not have the flag, so
  // FinishRead must remember what it passed and not judge by the final header.
  const Bytes input =
      Cat({{0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0xAA, 0xBB},
           {0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x78, 0x56, 0x34, 0x12},
           {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xCC},
           kNextMessage});
  for (bool prefetch : {true, false}) {
    SCOPED_TRACE(prefetch);
    MemoryTransport transport(input);
    auto message = MakeMessage(&transport);
    uint16_t procedure = 5;
    ASSERT_EQ(message->Receive(&procedure, prefetch), 0u);
    uint8_t first = 0;
    // Leaves 0xBB unread, so the reader has not looked at the second header and no call has
    // reported the exception yet.
    ASSERT_EQ(message->ReadUInt8(&first), 0u);
    EXPECT_EQ(first, 0xAA);
    EXPECT_EQ(message->FinishRead(), kCmErrRpcException);
    ExpectNextMessageReadable(message.get(), &transport);
  }
}

// Data fragments, then the last fragment (procedure 16 replies of the TSA protocol).
const Bytes kRawReply = {0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 'a', 'b', 'c',
                         0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 'd', 'e', 'f', 'g'};

TEST(RpcMessageReadTest, RawReadsCrossFragmentsAndStopAtTheEnd) {
  for (bool prefetch : {true, false}) {
    SCOPED_TRACE(prefetch);
    MemoryTransport transport(Cat({kRawReply, kNextMessage}));
    auto message = MakeMessage(&transport);
    uint16_t procedure = 16;
    ASSERT_EQ(message->Receive(&procedure, prefetch), 0u);
    char buffer[100] = {};
    uint32_t count = 0;
    // Takes "abc" from the first fragment and "de" from the second in one call. With prefetch
    // "abc" comes from the buffer, without it straight from the transport.
    EXPECT_EQ(message->ReadRaw(buffer, 5, &count), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_EQ(message->ReadRaw(buffer, sizeof(buffer), &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(buffer, 2), "fg");
    // At the end of the message the answer is still 0 and the count is 0. A loop over ReadRaw must
    // therefore stop on the count, not on the status.
    EXPECT_EQ(message->ReadRaw(buffer, sizeof(buffer), &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(message->FinishRead(), 0u);
    ExpectNextMessageReadable(message.get(), &transport);
  }
}

TEST(RpcMessageReadTest, RawReadMeetsAnExceptionAfterData) {
  MemoryTransport transport(Cat({{0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 'a', 'b', 'c'},
                                 {0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00},
                                 {0x78, 0x56, 0x34, 0x12},
                                 kNextMessage}));
  auto message = MakeMessage(&transport);
  uint16_t procedure = 16;
  ASSERT_EQ(message->Receive(&procedure, false), 0u);
  char buffer[100];
  uint32_t count = 0;
  EXPECT_EQ(message->ReadRaw(buffer, sizeof(buffer), &count), kCmErrRpcException);
  // The three bytes before the exception were delivered and are counted although the call failed.
  // The code's bytes are not mixed into the data.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(message->ReadException(), 0x12345678u);
  EXPECT_EQ(message->FinishRead(), 0u);
  ExpectNextMessageReadable(message.get(), &transport);
}

TEST(RpcMessageReadTest, SkipCrossesFragments) {
  MemoryTransport transport(Cat({kRawReply, kNextMessage}));
  auto message = MakeMessage(&transport);
  uint16_t procedure = 16;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  // Passes "abc" and the "d" behind the second header, so the next byte is 'e'.
  EXPECT_EQ(message->Skip(4), 0u);
  uint8_t b = 0;
  EXPECT_EQ(message->ReadUInt8(&b), 0u);
  EXPECT_EQ(b, 'e');
  // Skipping to the end stops by running out of payload, so this code is the expected answer here
  // and not a fault. FinishRead then clears it.
  EXPECT_EQ(message->Skip(RpcMessage::kSkipToEnd), kCmErrRpcEndOfMessage);
  EXPECT_EQ(message->FinishRead(), 0u);
  ExpectNextMessageReadable(message.get(), &transport);
}

// An ItemReader for a 32-bit item, called by ReadOptional only when the marker is 1. Its answer
// becomes ReadOptional's answer.
uint32_t ReadItem(RpcMessage* message, void* item) {
  return message->ReadUInt32(static_cast<uint32_t*>(item));
}

TEST(RpcMessageReadTest, OptionalItems) {
  // Present (7), absent, and a marker 2, which also means absent.
  MemoryTransport transport({0x0C, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,  //
                             0x01, 0x00, 0x07, 0x00, 0x00, 0x00,  // present: 7
                             0x00, 0x00,                          // absent
                             0x02, 0x00,                          // absent
                             0x09, 0x00});
  auto message = MakeMessage(&transport);
  uint16_t procedure = 20;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  uint32_t item = 0;
  bool present = false;
  EXPECT_EQ(message->ReadOptional(&item, ReadItem, &present), 0u);
  EXPECT_TRUE(present);
  EXPECT_EQ(item, 7u);
  // Cleared so that the check after the two absent items shows that ReadItem did not run and store
  // something.
  item = 0;
  EXPECT_EQ(message->ReadOptional(&item, ReadItem, &present), 0u);
  EXPECT_FALSE(present);
  EXPECT_EQ(message->ReadOptional(&item, ReadItem, &present), 0u);
  EXPECT_FALSE(present);
  EXPECT_EQ(item, 0u);
  uint16_t last = 0;
  // Reading 9 shows that the marker 2 used up only its own two bytes. Had it counted as present,
  // the item reader would have taken these bytes as part of a value.
  EXPECT_EQ(message->ReadUInt16(&last), 0u);
  EXPECT_EQ(last, 9);
}

TEST(RpcMessageReadTest, Int16ArrayAcrossFragments) {
  MemoryTransport transport({0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xFF,
                             0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x03, 0x02});
  auto message = MakeMessage(&transport);
  uint16_t procedure = 1;
  ASSERT_EQ(message->Receive(&procedure, false), 0u);
  int16_t values[3] = {};
  // The second value is split: one FF ends the first fragment and the other begins the next, so
  // joining them must give -1.
  EXPECT_EQ(message->ReadInt16Array(values, 3), 0u);
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[1], -1);
  EXPECT_EQ(values[2], 0x0203);
}

// ---- What a hostile or broken peer can send ----

struct HostileCase {
  const char* name;
  Bytes input;
  std::function<void(RpcMessage*)> read;
  uint32_t status;  // the status after the reads
};

TEST(RpcMessageReadTest, HostileInputStaysInsideTheBuffers) {
  const HostileCase cases[] = {
      {"a 4 GiB fragment that ends early, prefetched",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 1, 2, 3},
       [](RpcMessage* m) {
         // Prefetch asks for at most the 1,016-byte capacity, whatever the header claims. Three
         // bytes come before the stream ends, which is the transport's error.
         uint16_t p = 1;
         m->Receive(&p, true);
       },
       kCmErrTransportRead},
      {"a 4 GiB fragment that ends early, read by values",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 1, 2, 3},
       [](RpcMessage* m) {
         // Without prefetch Receive needs only the header and succeeds. The read then wants 4
         // bytes where the stream has 3.
         uint16_t p = 1;
         m->Receive(&p, false);
         uint32_t v;
         m->ReadUInt32(&v);
       },
       kCmErrTransportRead},
      {"a string claiming 4 GiB",
       {0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'A', 'B', 'C', 'D'},
       [](RpcMessage* m) {
         uint16_t p = 1;
         m->Receive(&p, true);
         char text[17];
         // The claimed length is cut to these 16 bytes before anything is copied. Only four
         // letters exist, so the read fails and must still leave an empty text and the given
         // limit.
         uint32_t length = 16;
         m->ReadString(text, &length);
         EXPECT_STREQ(text, "");
         EXPECT_EQ(length, 16u);
       },
       kCmErrRpcEndOfMessage},
      {"a string longer than its message, mostly skipped",
       {0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 'A', 'B', 'C', 'D'},
       [](RpcMessage* m) {
         uint16_t p = 1;
         m->Receive(&p, true);
         // Both kept letters do arrive, and the failure comes only while the rest is skipped. The
         // string still counts as unread, so the text is emptied.
         char text[3];
         uint32_t length = 2;
         m->ReadString(text, &length);
         EXPECT_STREQ(text, "");
       },
       kCmErrRpcEndOfMessage},
      {"a raw read of one byte from a 4 GiB fragment",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 'x', 'y'},
       [](RpcMessage* m) {
         uint16_t p = 1;
         m->Receive(&p, false);
         uint8_t b[1];
         uint32_t count = 0;
         // The count is the smaller of what the caller asks and what the fragment claims, so one
         // byte is written. The status stays 0 because the missing remainder has not been touched.
         m->ReadRaw(b, 1, &count);
         EXPECT_EQ(count, 1u);
         EXPECT_EQ(b[0], 'x');
       },
       0},
      {"a truncated header",
       {0x04, 0x00, 0x00},
       [](RpcMessage* m) {
         uint16_t p = 1;
         EXPECT_EQ(m->Receive(&p, true), kCmErrTransportRead);
         EXPECT_EQ(p, 0xFFFF);
       },
       kCmErrTransportRead},
      {"skipping to the end of a fragment that never ends",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 1, 2, 3},
       [](RpcMessage* m) {
         uint16_t p = 1;
         m->Receive(&p, false);
         // The skip has to end at the transport's failure and not work on through the claimed 4
         // GiB. Unlike an end of message, this error survives FinishRead.
         EXPECT_EQ(m->FinishRead(), kCmErrTransportRead);
       },
       kCmErrTransportRead},
      {"a peer's exception flag on a later fragment that has no code",
       {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02,
        0x00},
       [](RpcMessage* m) {
         uint16_t p = 1;
         m->Receive(&p, true);
         uint8_t b;
         EXPECT_EQ(m->ReadUInt8(&b), kCmErrRpcException);
         // The exception fragment is empty, so no code can be read and the general exception code
         // is answered. The status kept in the object is the end of the message, so here status()
         // and the answer differ.
         EXPECT_EQ(m->ReadException(), kCmErrRpcException);
       },
       kCmErrRpcEndOfMessage},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport transport(c.input);
    auto message = MakeMessage(&transport, 1024);
    c.read(message.get());
    EXPECT_EQ(message->status(), c.status);
  }
}

TEST(RpcMessageReadTest, ManyEmptyFragmentsBeforeAValue) {
  Bytes input;
  for (int i = 0; i < 1000; ++i) {
    // Each entry is a bare header with length 0 and kFlagMore. A thousand of them make 8,000
    // bytes, more than the message's whole buffer, and the read below must pass them one after
    // another before it finds a payload byte.
    input.insert(input.end(), {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00});
  }
  input.insert(input.end(),
               {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01});
  MemoryTransport transport(input);
  auto message = MakeMessage(&transport);
  uint16_t procedure = 1;
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  uint32_t value = 0;
  EXPECT_EQ(message->ReadUInt32(&value), 0u);
  EXPECT_EQ(value, 0x01020304u);
}

TEST(RpcMessageReadTest, ClosedTransport) {
  MemoryTransport transport(kNextMessage);
  transport.Close();
  auto message = MakeMessage(&transport);
  uint16_t procedure = RpcMessage::kAnyProcedure;
  EXPECT_EQ(message->Receive(&procedure, true), kCmErrTransportShutDown);
  EXPECT_EQ(procedure, 0xFFFF);
  // A transport failure is not cleared by finishing: the position in the stream is lost, so the
  // same code is answered again.
  EXPECT_EQ(message->FinishRead(), kCmErrTransportShutDown);
}

// ---- Wiping a secret ----

// The payload area as the next message would find it: reserving the whole capacity of a fresh
// message hands out the buffer's bytes as they are, without sending anything.
Bytes PayloadArea(RpcMessage* message) {
  // Empties the buffer, so that Reserve hands out the payload area from its first byte and the
  // full capacity fits without a send. This abandons a message in progress, so call it only
  // between messages.
  message->BeginMessage(0);
  uint8_t* payload = nullptr;
  EXPECT_EQ(message->Reserve(message->capacity(), &payload), 0u);
  // Copied at once, because the pointer is good only until the next write operation.
  Bytes area(payload, payload + message->capacity());
  // Drops the reservation. Otherwise the reserved bytes would still count as payload waiting to be
  // sent.
  message->BeginMessage(0);
  return area;
}

bool Holds(const Bytes& area, const std::string& secret) {
  return std::search(area.begin(), area.end(), secret.begin(), secret.end()) != area.end();
}

TEST(RpcMessageWipeTest, WipeClearsWhatARequestAndAReplyLeftInTheBuffer) {
  const std::string secret = "Pa55w0rd-Secret";
  const Bytes request =
      Cat({{0x13, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00},
           Text(secret), kNextMessage});
  MemoryTransport transport(request);
  auto message = MakeMessage(&transport, 1024);

  // Read: the prefetched request stays in the buffer after FinishRead until it is wiped.
  uint16_t procedure = 4;
  // Prefetch matters here: it brings the payload into the message's own buffer, which is the
  // memory this test is about.
  ASSERT_EQ(message->Receive(&procedure, true), 0u);
  char text[32];
  uint32_t length = sizeof(text) - 1;
  ASSERT_EQ(message->ReadString(text, &length), 0u);
  ASSERT_EQ(message->FinishRead(), 0u);
  // Shows first that the secret really is in the buffer. Without this, the check after the wipe
  // could pass for a message that had not held it.
  ASSERT_TRUE(Holds(PayloadArea(message.get()), secret));
  message->WipeBuffer();
  // Compares the full 1,016 bytes with zero and does not just search for the secret, so a partly
  // wiped remainder would be noticed too.
  EXPECT_EQ(PayloadArea(message.get()), Bytes(message->capacity(), 0));

  // Written: the same for a reply that carried it.
  message->BeginMessage(4);
  message->WriteString(secret.c_str());
  ASSERT_EQ(message->EndMessage(), 0u);
  // EndMessage empties the buffer by moving its position, and the bytes themselves stay until they
  // are overwritten or wiped.
  ASSERT_TRUE(Holds(PayloadArea(message.get()), secret));
  message->WipeBuffer();
  EXPECT_EQ(PayloadArea(message.get()), Bytes(message->capacity(), 0));

  // The message carries on with the conversation.
  ExpectNextMessageReadable(message.get(), &transport);
  // Forgets the reply sent above, so that the comparison below sees only the last message.
  transport.ClearSent();
  message->BeginMessage(7);
  ASSERT_EQ(message->EndMessage(), 0u);
  // An empty message of procedure 7 has the same bytes whichever side writes it, so the input
  // constant doubles as the expected output.
  EXPECT_EQ(transport.sent(), kNextMessage);
}

// ---- A conversation over a real byte stream ----

TEST(RpcMessageConversationTest, RequestAndReplyOverASocketPair) {
  std::unique_ptr<SocketPairTransport> client_end, server_end;
  ASSERT_TRUE(SocketPairTransport::MakePair(&client_end, &server_end));
  const Bytes block = Pattern(1 << 20, 3);
  const Bytes extra = Pattern(70000, 5);

  // Runs on its own thread because the request is larger than 1 MiB: a client that writes it all
  // before anyone reads could block once the socket's buffers are full.
  std::thread server([&] {
    auto message = MakeMessage(server_end.get());
    uint16_t procedure = RpcMessage::kAnyProcedure;
    ASSERT_EQ(message->Receive(&procedure, true), 0u);
    EXPECT_EQ(procedure, 35);
    uint32_t handle = 0;
    EXPECT_EQ(message->ReadUInt32(&handle), 0u);
    EXPECT_EQ(handle, 0x80000001u);
    // Ten bytes more than the request carries, so the read ends because the message ends and not
    // because the buffer is full. Surplus data would show in the count.
    Bytes got(block.size() + extra.size() + 10);
    uint32_t count = 0;
    EXPECT_EQ(message->ReadRaw(got.data(), static_cast<uint32_t>(got.size()), &count), 0u);
    got.resize(count);
    EXPECT_EQ(got, Cat({block, extra}));
    // The request must be finished before the reply begins, since one object with one buffer
    // serves both directions in turn.
    EXPECT_EQ(message->FinishRead(), 0u);
    message->BeginMessage(35);
    message->WriteException(0xFFFD0001);
    EXPECT_EQ(message->EndMessage(), 0u);
  });

  auto message = MakeMessage(client_end.get());
  message->BeginMessage(35);
  message->WriteUInt32(0x80000001u);
  // The block goes out as many fragments: the first holds the handle and fifteen chunks, 4 + 3,840
  // bytes, as a sixteenth chunk would exceed 4,088. The server's single ReadRaw has to put them
  // together again.
  message->WriteBytes(block.data(), static_cast<uint32_t>(block.size()));
  ASSERT_EQ(message->EndMessage(extra.data(), static_cast<uint32_t>(extra.size())), 0u);
  uint16_t procedure = 35;
  EXPECT_EQ(message->Receive(&procedure, true), kCmErrRpcException);
  EXPECT_EQ(message->ReadException(), 0xFFFD0001u);
  EXPECT_EQ(message->FinishRead(), 0u);
  // Waits until the server's checks have run, and keeps the locals it uses by reference alive
  // until it is done with them.
  server.join();
}

}  // namespace
