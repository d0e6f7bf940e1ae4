// Feeds arbitrary bytes to RpcMessage as a peer's messages.
//
// Input: byte 0 picks the buffer size, bytes 1..16 are a script of reads applied to every
// message, the rest is the byte stream from the peer. Besides the sanitizers' checks, every
// message read must end exactly where its fragments say it ends, an exception never reads as
// success, and every reply written back is well framed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/rpc_message.h"

namespace {

constexpr size_t kScriptSize = 16;

void Check(bool condition) {
  if (!condition) std::abort();
}

uint32_t LittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Where the message starting at `offset` ends, by the fragments' own lengths; 0 when the
// stream ends first.
size_t MessageEnd(const uint8_t* data, size_t size, size_t offset) {
  while (true) {
    if (size - offset < 8) return 0;
    const uint32_t length = LittleEndian32(data + offset);
    const uint16_t flags = static_cast<uint16_t>(data[offset + 6] | (data[offset + 7] << 8));
    offset += 8;
    if (size - offset < length) return 0;
    offset += length;
    if (!(flags & RpcMessage::kFlagMore)) return offset;
  }
}

// A reply must be whole fragments of one procedure, all but the last flagged "more".
void CheckFraming(const std::vector<uint8_t>& sent, uint16_t procedure) {
  size_t offset = 0;
  bool last = false;
  while (offset < sent.size()) {
    Check(!last);
    Check(sent.size() - offset >= 8);
    const uint32_t length = LittleEndian32(sent.data() + offset);
    Check((sent[offset + 4] | (sent[offset + 5] << 8)) == procedure);
    last = !(sent[offset + 6] & RpcMessage::kFlagMore);
    offset += 8;
    Check(sent.size() - offset >= length);
    offset += length;
  }
  Check(last);
}

uint32_t ReadItem(RpcMessage* message, void* item) {
  uint32_t length = 32;
  return message->ReadString(static_cast<char*>(item), &length);
}

uint32_t WriteItem(RpcMessage* message, const void* item) {
  return message->WriteString(static_cast<const char*>(item));
}

void RunScript(RpcMessage* message, const uint8_t* script) {
  std::vector<uint8_t> buffer(8192);
  for (size_t step = 0; step + 1 < kScriptSize; step += 2) {
    const uint8_t op = script[step] % 13;
    const uint32_t arg = script[step + 1];
    switch (op) {
      case 0: {
        uint8_t v;
        message->ReadUInt8(&v);
        break;
      }
      case 1: {
        uint16_t v;
        message->ReadUInt16(&v);
        break;
      }
      case 2: {
        int16_t v;
        message->ReadInt16(&v);
        break;
      }
      case 3: {
        uint32_t v;
        message->ReadUInt32(&v);
        break;
      }
      case 4: {
        const uint32_t given = arg * 4;
        uint32_t length = given;
        std::memset(buffer.data(), 'x', given + 1);
        message->ReadString(reinterpret_cast<char*>(buffer.data()), &length);
        Check(length <= given);
        Check(std::memchr(buffer.data(), 0, given + 1) != nullptr);
        break;
      }
      case 5: {
        uint32_t length = 0;
        message->ReadString(nullptr, &length);
        break;
      }
      case 6:
        message->ReadBytes(buffer.data(), arg * 8);
        break;
      case 7:
        message->ReadInt16Array(reinterpret_cast<int16_t*>(buffer.data()), arg * 4);
        break;
      case 8: {
        char item[33];
        message->ReadOptional(item, ReadItem);
        break;
      }
      case 9: {
        uint32_t count = 0xFFFFFFFF;
        const uint32_t size = arg * 32;
        message->ReadRaw(buffer.data(), size, &count);
        Check(count <= size);
        break;
      }
      case 10:
        message->Skip(arg * 16);
        break;
      case 11:
        Check(message->ReadException() != 0);
        break;
      case 12:
        message->Skip(RpcMessage::kSkipToEnd);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kScriptSize) return 0;
  static const uint32_t kSizes[] = {256, 1024, 1100, 4096};
  const uint32_t buffer_size = kSizes[data[0] % 4];
  const uint8_t* script = data + 1;
  const uint8_t* stream = data + 1 + kScriptSize;
  const size_t stream_size = size - 1 - kScriptSize;

  MemoryTransport transport(stream, stream_size);
  uint32_t error = 0;
  auto message = RpcMessage::New(&transport, buffer_size, &error);
  Check(message != nullptr && error == 0);

  for (int round = 0; round < 64; ++round) {
    const size_t start = transport.consumed();
    const size_t end = MessageEnd(stream, stream_size, start);
    uint16_t procedure = (script[round % kScriptSize] & 1) ? RpcMessage::kAnyProcedure : 3;
    const uint32_t received = message->Receive(&procedure, script[0] & 2);
    if (received == kCmErrRpcException) Check(message->ReadException() != 0);
    RunScript(message.get(), script);
    const uint32_t finished = message->FinishRead();
    if (finished != 0 && finished != kCmErrRpcException) {
      Check(finished == kCmErrTransportRead);
      Check(end == 0);  // only a stream that ends inside a message fails here
      break;
    }
    // Also after an exception that only FinishRead met, the stream stands at the next message.
    Check(end != 0 && transport.consumed() == end);

    // Answer as a server would, and check what went out.
    transport.ClearSent();
    message->BeginMessage(procedure);
    message->WriteUInt32(received);
    message->WriteOptional((script[1] & 1) ? "item" : nullptr, WriteItem);
    message->WriteBytes(stream + start, static_cast<uint32_t>(std::min<size_t>(end - start, 6000)));
    if (script[2] & 1) message->WriteException(received | 1);
    Check(message->EndMessage(stream, static_cast<uint32_t>(std::min<size_t>(stream_size, 300))) ==
          0);
    CheckFraming(transport.sent(), procedure);
    if (transport.remaining() == 0) break;
  }
  return 0;
}
