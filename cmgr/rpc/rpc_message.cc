/*
 * Turns typed values into messages of one or more fragments, each a header with payload length,
 * procedure and flags, then the payload. One buffer serves both directions, so a message read with
 * Receive, the Read calls and FinishRead must be done with before BeginMessage, the Write calls
 * and EndMessage reuse it. Value reads go through Fill, which fetches further fragments, and value
 * writes through Reserve, which sends a full buffer. The first error stays in status_ and stops
 * later reads and writes; Receive and BeginMessage start afresh.
 */
#include "cmgr/rpc/rpc_message.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/transport/sm_transport.h"

namespace {

// Low byte first whatever the host's order: 1A 06 gives 0x061A.
uint16_t DecodeUInt16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t DecodeUInt32(const uint8_t* p) {
  // Widened before the shift, since a top byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void EncodeUInt16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void EncodeUInt32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Each value takes two bytes, so a chunk of this many fills at most kChunkSize bytes.
constexpr uint32_t kChunkValues = RpcMessage::kChunkSize / 2;

}  // namespace

std::unique_ptr<RpcMessage> RpcMessage::New(SMTransport* transport, uint32_t buffer_size,
                                            uint32_t* error) {
  // The size includes the header; the capacity passed to the constructor is what remains for
  // payload.
  const uint32_t size = std::max(buffer_size, kMinimumBufferSize);
  uint8_t* buffer = new (std::nothrow) uint8_t[size];
  RpcMessage* message =
      buffer == nullptr ? nullptr : new (std::nothrow) RpcMessage(transport, size - kHeaderSize,
                                                                  buffer);
  if (message == nullptr) {
    // Until the message exists nothing else owns the buffer. Deleting null is harmless when the
    // buffer itself was not obtained.
    delete[] buffer;
    if (error != nullptr) *error = kCmErrOutOfMemory;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return std::unique_ptr<RpcMessage>(message);
}

// Takes over the buffer but not the transport. position_ and limit_ are set from payload_begin_,
// which must therefore stay declared ahead of them.
RpcMessage::RpcMessage(SMTransport* transport, uint32_t capacity, uint8_t* buffer)
    : capacity_(capacity),
      buffer_(buffer),
      payload_begin_(buffer + kHeaderSize),
      position_(payload_begin_),
      limit_(payload_begin_),
      transport_(transport) {}

RpcMessage::~RpcMessage() { delete[] buffer_; }

uint32_t RpcMessage::Fail(uint32_t code) {
  // Keeps the first failure, so a later one that follows from it can't hide the cause.
  if (status_ == 0) status_ = code;
  return status_;
}

uint32_t RpcMessage::ReceiveExactly(uint8_t* into, uint32_t length) {
  uint32_t received = 0;
  const uint32_t result = transport_->Receive(into, length, &received);
  if (result != 0) return Fail(result);
  // The transport promises the whole count; a short answer is a failed read all the same.
  if (received != length) return Fail(kCmErrTransportRead);
  return 0;
}

uint32_t RpcMessage::SendExactly(const void* data, uint32_t length) {
  uint32_t sent = 0;
  const uint32_t result = transport_->Send(data, length, &sent);
  if (result != 0) return Fail(result);
  if (sent != length) return Fail(kCmErrTransportWrite);
  return 0;
}

// ---- Reading ----

uint32_t RpcMessage::ReadHeader() {
  if (status_ != 0) return status_;
  if (ReceiveExactly(buffer_, kHeaderSize) != 0) return status_;
  // Bytes 05 00 00 00 06 00 00 00 mean five payload bytes, procedure 6 and no flags. Each
  // fragment's header replaces these three fields, so the flags are those of the latest fragment.
  fragment_left_ = DecodeUInt32(buffer_);
  procedure_ = DecodeUInt16(buffer_ + 4);
  flags_ = DecodeUInt16(buffer_ + 6);
  if (flags_ & kFlagException) {
    // What came before the exception is void; only its code is still to be read.
    position_ = limit_ = payload_begin_;
    // fragment_left_ keeps its value, which lets ReadException fetch the code from this fragment's
    // payload.
    return Fail(kCmErrRpcException);
  }
  return 0;
}

uint32_t RpcMessage::Receive(uint16_t* procedure, bool prefetch) {
  status_ = 0;
  flags_ = 0;
  fragment_left_ = 0;
  position_ = limit_ = payload_begin_;
  procedure_ = kAnyProcedure;
  // Read before the caller's variable is overwritten with the procedure that arrived.
  const uint16_t expected = procedure != nullptr ? *procedure : kAnyProcedure;

  ReadHeader();
  if (procedure != nullptr) *procedure = procedure_;
  if (status_ != 0) return status_;

  const bool unexpected = expected != kAnyProcedure && expected != procedure_;
  if (prefetch && fragment_left_ > 0) {
    // A fragment larger than the buffer is taken in part; Fill or a skip fetches the rest later.
    const uint32_t n = std::min(fragment_left_, capacity_);
    if (ReceiveExactly(payload_begin_, n) == 0) {
      limit_ = payload_begin_ + n;
      fragment_left_ -= n;
    }
  }
  // A mismatch is answered but not stored in status_, so the caller can still read or finish the
  // message.
  return unexpected ? kCmErrRpcUnexpected : status_;
}

// Makes the next n bytes contiguous in the buffer and steps over them. The pointer holds only
// until the next call that refills or reuses the buffer.
uint32_t RpcMessage::Fill(uint32_t n, const uint8_t** pointer) {
  if (status_ != 0) return status_;
  if (n > capacity_) return Fail(kCmErrRpcTooLarge);
  // Moving the unread bytes to the front guarantees room for the rest. With a capacity of 100, 2
  // bytes held at the very end and 4 wanted, the move leaves 98 free.
  if (held() < n) {
    const uint32_t have = held();
    std::memmove(payload_begin_, position_, have);
    position_ = payload_begin_;
    limit_ = payload_begin_ + have;
  }
  while (held() < n && status_ == 0) {
    if (fragment_left_ > 0) {
      const uint32_t room = static_cast<uint32_t>(payload_begin_ + capacity_ - limit_);
      // Takes whatever fits, not just the missing bytes, but stops at the fragment's end because
      // the next header follows there.
      const uint32_t take = std::min(fragment_left_, room);
      if (ReceiveExactly(limit_, take) == 0) {
        limit_ += take;
        fragment_left_ -= take;
      }
    } else if (flags_ & kFlagMore) {
      // The header lands in front of the payload area, so the first part of a value split between
      // fragments survives.
      ReadHeader();
    } else {
      Fail(kCmErrRpcEndOfMessage);
    }
  }
  if (status_ != 0) return status_;
  *pointer = position_;
  position_ += n;
  return 0;
}

// Like the other fixed-size readers, leaves *value untouched on failure.
uint32_t RpcMessage::ReadUInt32(uint32_t* value) {
  const uint8_t* p = nullptr;
  if (Fill(4, &p) == 0) *value = DecodeUInt32(p);
  return status_;
}

uint32_t RpcMessage::ReadUInt16(uint16_t* value) {
  const uint8_t* p = nullptr;
  if (Fill(2, &p) == 0) *value = DecodeUInt16(p);
  return status_;
}

uint32_t RpcMessage::ReadInt16(int16_t* value) {
  const uint8_t* p = nullptr;
  if (Fill(2, &p) == 0) *value = static_cast<int16_t>(DecodeUInt16(p));
  return status_;
}

uint32_t RpcMessage::ReadUInt8(uint8_t* value) {
  const uint8_t* p = nullptr;
  if (Fill(1, &p) == 0) *value = p[0];
  return status_;
}

uint32_t RpcMessage::ReadString(char* buffer, uint32_t* length) {
  // With a null buffer only the length is answered, and the position goes back so that a second
  // call can read the whole string.
  if (buffer == nullptr) {
    uint32_t n = 0;
    if (ReadUInt32(&n) == 0) {
      // Fill left the four length bytes just before the position.
      position_ -= 4;
      *length = n;
    }
    return status_;
  }
  buffer[0] = '\0';
  uint32_t n = 0;
  if (ReadUInt32(&n) != 0) return status_;
  // On entry *length excludes the terminator, so the buffer needs one byte more. Ten characters
  // read with a *length of 4 keep four, skip six and put the terminator at index 4.
  const uint32_t keep = std::min(n, *length);
  // SkipBytes is called directly because a length from the peer could make the difference equal
  // kSkipToEnd, which Skip treats as the whole rest of the message.
  if (ReadBytes(buffer, keep) != 0 || SkipBytes(n - keep, false) != 0) {
    buffer[0] = '\0';
    return status_;
  }
  buffer[keep] = '\0';
  *length = keep;
  return 0;
}

uint32_t RpcMessage::ReadBytes(void* buffer, uint32_t count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (count > 0 && status_ == 0) {
    // Working in chunks lets count exceed the buffer, as Fill refuses more than the capacity in
    // one call.
    const uint32_t chunk = std::min(count, kChunkSize);
    const uint8_t* p = nullptr;
    if (Fill(chunk, &p) != 0) break;
    std::memcpy(out, p, chunk);
    out += chunk;
    count -= chunk;
  }
  return status_;
}

uint32_t RpcMessage::ReadInt16Array(int16_t* array, uint32_t count) {
  while (count > 0 && status_ == 0) {
    const uint32_t chunk = std::min(count, kChunkValues);
    const uint8_t* p = nullptr;
    if (Fill(chunk * 2, &p) != 0) break;
    for (uint32_t i = 0; i < chunk; ++i) array[i] = static_cast<int16_t>(DecodeUInt16(p + 2 * i));
    array += chunk;
    count -= chunk;
  }
  return status_;
}

uint32_t RpcMessage::ReadOptional(void* item, ItemReader reader, bool* present) {
  if (present != nullptr) *present = false;
  uint16_t marker = 0;
  if (ReadUInt16(&marker) != 0) return status_;
  // Any marker other than 1 counts as absent, and the item is then left as it was.
  if (marker != 1) return status_;
  if (present != nullptr) *present = true;
  return reader(this, item);
}

// Uses up the buffered bytes first, then receives straight into the caller's memory. The end of
// the message is not an error here: it shows as a count below size.
uint32_t RpcMessage::ReadRaw(void* buffer, uint32_t size, uint32_t* count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t copied = 0;
  while (copied < size && status_ == 0) {
    if (held() > 0) {
      const uint32_t n = std::min(held(), size - copied);
      std::memcpy(out + copied, position_, n);
      position_ += n;
      copied += n;
    } else if (fragment_left_ > 0) {
      const uint32_t n = std::min(fragment_left_, size - copied);
      uint32_t received = 0;
      const uint32_t result = transport_->Receive(out + copied, n, &received);
      // Keeps a transport that reports more than was asked for from pushing copied past size.
      received = std::min(received, n);
      if (result != 0) {
        // Bytes that arrived before the failure still count, so *count tells how much of the
        // buffer is filled.
        copied += received;
        fragment_left_ -= received;
        Fail(result);
      } else if (received != n) {
        copied += received;
        fragment_left_ -= received;
        Fail(kCmErrTransportRead);
      } else {
        copied += n;
        fragment_left_ -= n;
      }
    } else if (flags_ & kFlagMore) {
      ReadHeader();
    } else {
      break;  // the end of the message
    }
  }
  if (count != nullptr) *count = copied;
  return status_;
}

uint32_t RpcMessage::SkipOnce(uint32_t count) {
  // Passes over at most `count` bytes with one step; answers how many were passed.
  if (held() > 0) {
    const uint32_t n = std::min(held(), count);
    position_ += n;
    return n;
  }
  if (fragment_left_ > 0) {
    const uint32_t n = std::min(fragment_left_, capacity_);
    if (ReceiveExactly(payload_begin_, n) == 0) {
      position_ = payload_begin_;
      limit_ = payload_begin_ + n;
      fragment_left_ -= n;
    }
    // Nothing has been passed yet: the bytes are only buffered, and the next call steps over them.
    // Those beyond the wanted count stay readable.
    return 0;
  }
  if (flags_ & kFlagMore) {
    ReadHeader();
  } else {
    Fail(kCmErrRpcEndOfMessage);
  }
  return 0;
}

uint32_t RpcMessage::Skip(uint32_t count) { return SkipBytes(count, count == kSkipToEnd); }

uint32_t RpcMessage::SkipBytes(uint32_t count, bool to_end) {
  // A skip to the end has no count to run down; it stops when SkipOnce fails, normally with
  // kCmErrRpcEndOfMessage.
  while ((to_end || count > 0) && status_ == 0) {
    const uint32_t passed = SkipOnce(count);
    if (!to_end) count -= passed;
  }
  return status_;
}

uint32_t RpcMessage::ReadException() {
  // The stored exception would make the read below refuse at once, so it is cleared first.
  if (status_ == kCmErrRpcException) status_ = 0;
  flags_ &= static_cast<uint16_t>(~kFlagException);
  uint32_t code = 0;
  // A code of 0 would look like success to the caller, so the general exception code replaces it.
  if (ReadUInt32(&code) != 0 || code == 0) return kCmErrRpcException;
  return code;
}

uint32_t RpcMessage::FinishRead() {
  // An exception that a read has already answered is done with once the message is finished.
  if (status_ == kCmErrRpcException) {
    status_ = 0;
    flags_ &= static_cast<uint16_t>(~kFlagException);
  }
  // One met only now, in the rest of the message, is passed over as well, so that the transport
  // still ends up at the next message; but it is answered, so that a reply that ends in an
  // exception never reads as a success.
  bool passed_exception = false;
  // An exception in a later fragment interrupts the skip, so the loop resumes until the last
  // fragment is used up.
  while (status_ == 0 && (fragment_left_ > 0 || (flags_ & kFlagMore))) {
    Skip(kSkipToEnd);
    if (status_ == kCmErrRpcException) {
      passed_exception = true;
      status_ = 0;
      flags_ &= static_cast<uint16_t>(~kFlagException);
    }
  }
  // Running out of message is how a complete skip ends. This also clears the error of an earlier
  // read past the end, so callers must heed that read's own answer.
  if (status_ == kCmErrRpcEndOfMessage) status_ = 0;
  if (status_ == 0 && passed_exception) status_ = kCmErrRpcException;
  fragment_left_ = 0;
  position_ = limit_ = payload_begin_;
  return status_;
}

// ---- Secrets ----

void RpcMessage::WipeBuffer() {
  // Unlike a plain memset, explicit_bzero is not removed as a dead store. Unread or unsent payload
  // is lost with it.
  explicit_bzero(buffer_, kHeaderSize + capacity_);
  position_ = limit_ = payload_begin_;
}

// ---- Writing ----

uint32_t RpcMessage::BeginMessage(uint16_t procedure) {
  procedure_ = procedure;
  position_ = payload_begin_;
  limit_ = payload_begin_ + capacity_;
  // Set from the start, so a fragment that Reserve sends early announces another; EndMessage
  // clears it for the last one.
  flags_ = kFlagMore;
  status_ = 0;
  return 0;
}

// Hands out size contiguous bytes, sending what is buffered when they don't fit. With a capacity
// of 100, 98 used and 4 wanted, the 98 go out as a fragment and the new value starts at the front.
uint32_t RpcMessage::Reserve(uint32_t size, uint8_t** pointer) {
  if (status_ != 0) return status_;
  if (size > capacity_) return Fail(kCmErrRpcTooLarge);
  // The room ends with the buffer, whatever a read left in the limit.
  if (static_cast<uint32_t>(payload_begin_ + capacity_ - position_) < size &&
      SendFragment(nullptr, 0) != 0) {
    return status_;
  }
  *pointer = position_;
  position_ += size;
  return 0;
}

uint32_t RpcMessage::WriteUInt32(uint32_t value) {
  uint8_t* p = nullptr;
  if (Reserve(4, &p) == 0) EncodeUInt32(p, value);
  return status_;
}

uint32_t RpcMessage::WriteUInt16(uint16_t value) {
  uint8_t* p = nullptr;
  if (Reserve(2, &p) == 0) EncodeUInt16(p, value);
  return status_;
}

uint32_t RpcMessage::WriteInt16(int16_t value) {
  return WriteUInt16(static_cast<uint16_t>(value));
}

uint32_t RpcMessage::WriteUInt8(uint8_t value) {
  uint8_t* p = nullptr;
  if (Reserve(1, &p) == 0) p[0] = value;
  return status_;
}

uint32_t RpcMessage::WriteString(const char* text) {
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  return WriteString(text, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
}

// Sends the length and then the characters without a terminator: "ABC" becomes 03 00 00 00 41 42
// 43. Null text is written as length 0, whatever length was given.
uint32_t RpcMessage::WriteString(const char* text, uint32_t length) {
  if (text == nullptr) length = 0;
  if (WriteUInt32(length) != 0) return status_;
  return WriteBytes(text, length);
}

uint32_t RpcMessage::WriteBytes(const void* data, uint32_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (count > 0 && status_ == 0) {
    const uint32_t chunk = std::min(count, kChunkSize);
    uint8_t* p = nullptr;
    // May send a fragment, so long data spreads over as many as it needs.
    if (Reserve(chunk, &p) != 0) break;
    std::memcpy(p, in, chunk);
    in += chunk;
    count -= chunk;
  }
  return status_;
}

uint32_t RpcMessage::WriteInt16Array(const int16_t* array, uint32_t count) {
  while (count > 0 && status_ == 0) {
    const uint32_t chunk = std::min(count, kChunkValues);
    uint8_t* p = nullptr;
    if (Reserve(chunk * 2, &p) != 0) break;
    for (uint32_t i = 0; i < chunk; ++i) EncodeUInt16(p + 2 * i, static_cast<uint16_t>(array[i]));
    array += chunk;
    count -= chunk;
  }
  return status_;
}

uint32_t RpcMessage::WriteOptional(const void* item, ItemWriter writer) {
  // Writes the marker that ReadOptional tests: 0 alone for no item, or 1 followed by the item.
  if (item == nullptr) return WriteUInt16(0);
  if (WriteUInt16(1) != 0) return status_;
  return writer(this, item);
}

uint32_t RpcMessage::WriteException(uint32_t code) {
  if (status_ != 0) return status_;
  flags_ |= kFlagException;
  // Drops the payload still in the buffer. Fragments already sent can't be recalled, but
  // ReadHeader discards what is buffered when it meets the flag.
  position_ = payload_begin_;
  return WriteUInt32(code);
}

// Sends the buffered payload and then extra, straight from the caller's memory, as a single
// fragment.
uint32_t RpcMessage::SendFragment(const void* extra, uint32_t extra_length) {
  if (status_ != 0) return status_;
  if (extra == nullptr) extra_length = 0;
  const uint32_t buffered = static_cast<uint32_t>(position_ - payload_begin_);
  // Keeps the length field from wrapping: with 8 bytes buffered, extra may be at most 0xFFFFFFF7
  // long.
  if (extra_length > UINT32_MAX - buffered) return Fail(kCmErrRpcTooLarge);
  // The header is not counted: 10 buffered bytes and 20 extra give a length of 30, while the first
  // send carries the header and the 10.
  EncodeUInt32(buffer_, buffered + extra_length);
  EncodeUInt16(buffer_ + 4, procedure_);
  EncodeUInt16(buffer_ + 6, flags_);
  if (SendExactly(buffer_, kHeaderSize + buffered) == 0 && extra_length > 0) {
    SendExactly(extra, extra_length);
  }
  position_ = payload_begin_;
  return status_;
}

uint32_t RpcMessage::EndMessage(const void* extra, uint32_t extra_length) {
  if (status_ != 0) return status_;
  flags_ &= static_cast<uint16_t>(~kFlagMore);
  // Sent even when nothing is buffered, because the receiver needs a fragment without the more
  // flag to see the end; a request without arguments is just a header.
  return SendFragment(extra, extra_length);
}
