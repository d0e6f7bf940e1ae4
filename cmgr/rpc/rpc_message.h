// RpcMessage: request and reply messages framed over an SMTransport byte stream.
//
// A message is one or more fragments. Each fragment is an 8-byte header (all little-endian)
//   offset 0, 4 bytes: payload length
//   offset 4, 2 bytes: procedure number (the same in every fragment of a message)
//   offset 6, 2 bytes: flags: kFlagMore (more fragments follow), kFlagException
// followed by that many payload bytes. The writer sends a fragment whenever its buffer fills; the
// reader gathers values across fragment boundaries, so neither side's buffer limits a message.
// An exception reply is a message flagged kFlagException whose payload is one 32-bit code.
//
// Values inside a payload, without gaps: 8-bit as 1 byte; 16- and 32-bit little-endian; a string
// as a 32-bit byte length and the bytes (no terminator); byte blocks and 16-bit arrays of a known
// size as the bare values; an optional item as a 16-bit marker (0 absent, 1 present) followed by
// the item when present.
//
// One object serves both directions of one conversation in turn: a side reads a whole message
// (Receive ... FinishRead), then writes one (BeginMessage ... EndMessage). The status is sticky:
// the first error is kept and every later read or write answers it without doing anything, until
// Receive or BeginMessage starts the next message. Every operation answers the status.
//
// Whatever a peer sends, reads stay within the object's buffer and the caller's buffers: every
// length from the wire is bounded by the room it fills. No read takes bytes from the transport
// beyond the current fragment, so after FinishRead another reader can take the transport over.
//
// Ownership: the object owns its buffer and never owns, closes or deletes the transport.
// Thread safety: one thread at a time.
#ifndef CMGR_RPC_RPC_MESSAGE_H_
#define CMGR_RPC_RPC_MESSAGE_H_

#include <cstdint>
#include <memory>

class SMTransport;

class RpcMessage {
 public:
  static constexpr uint32_t kHeaderSize = 8;
  // The smallest buffer (header included); smaller requests get this size.
  static constexpr uint32_t kMinimumBufferSize = 1024;
  static constexpr uint16_t kAnyProcedure = 0xFFFF;
  static constexpr uint16_t kFlagMore = 1;
  static constexpr uint16_t kFlagException = 2;
  // Blocks and arrays go through the buffer in chunks of at most this many bytes.
  static constexpr uint32_t kChunkSize = 256;
  // Skip count meaning: to the end of the message.
  static constexpr uint32_t kSkipToEnd = 0xFFFFFFFF;

  // Reads an optional item's encoding into `item`; answers the message's status.
  using ItemReader = uint32_t (*)(RpcMessage* message, void* item);
  // Writes `item`'s encoding; answers the message's status.
  using ItemWriter = uint32_t (*)(RpcMessage* message, const void* item);

  // Makes a message on `transport` (not owned; it must outlive the message) with a buffer of
  // max(buffer_size, kMinimumBufferSize) bytes, so a payload capacity of buffer size - 8.
  // On failure answers null with *error = 0xFFFEFFFD (no memory); else *error = 0.
  static std::unique_ptr<RpcMessage> New(SMTransport* transport, uint32_t buffer_size,
                                         uint32_t* error);

  ~RpcMessage();
  RpcMessage(const RpcMessage&) = delete;
  RpcMessage& operator=(const RpcMessage&) = delete;

  // ---- Reading ----

  // Starts reading the next message: clears the status, empties the buffer and reads the first
  // fragment header. *procedure in: the expected procedure, or kAnyProcedure; out: the procedure
  // received (0xFFFF when no header came). Answers:
  //   0xFFFE0203 when the fragment is flagged as an exception (read the code with ReadException);
  //   0xFFFE0204 when another procedure than the expected one came (the message stays readable,
  //              FinishRead skips it);
  //   else the status (0, or the transport's code).
  // With `prefetch`, up to a capacity's worth of the first fragment's payload is received at once.
  uint32_t Receive(uint16_t* procedure, bool prefetch);

  uint32_t ReadUInt32(uint32_t* value);
  uint32_t ReadUInt16(uint16_t* value);
  uint32_t ReadInt16(int16_t* value);  // stores into *value only on success
  uint32_t ReadUInt8(uint8_t* value);

  // With a buffer: reads a string of n bytes. *length in: how many bytes the caller keeps; when
  // n <= *length all n bytes are read and *length becomes n, else *length bytes are read and the
  // rest of the string is skipped. The buffer is terminated after the bytes read; on failure it
  // holds an empty text and *length is left as given.
  // REQUIRES: `buffer` holds *length + 1 bytes.
  // With a null buffer: peeks the string's length into *length; the next read sees the string.
  uint32_t ReadString(char* buffer, uint32_t* length);

  // Reads `count` bytes, or `count` 16-bit values.
  // REQUIRES: `buffer` holds count bytes; `array` holds count values.
  uint32_t ReadBytes(void* buffer, uint32_t count);
  uint32_t ReadInt16Array(int16_t* array, uint32_t count);

  // Reads the 16-bit marker; when it is 1 answers reader(this, item), else (absent) the status.
  // `present`, when given, says whether the item came.
  uint32_t ReadOptional(void* item, ItemReader reader, bool* present = nullptr);

  // Copies payload bytes into `buffer`, first those held, then straight from the transport across
  // fragments, until `size` bytes came or the message ends; *count says how many came. The end
  // of the message is not an error here.
  // REQUIRES: `buffer` holds `size` bytes.
  uint32_t ReadRaw(void* buffer, uint32_t size, uint32_t* count);

  // Passes over `count` payload bytes across fragments (kSkipToEnd: to the end of the message).
  uint32_t Skip(uint32_t count);

  // After a Receive (or a read) that answered 0xFFFE0203: reads the exception's 32-bit code and
  // answers it. A code of 0, or one that cannot be read, answers 0xFFFE0203, so an exception
  // never looks like success.
  uint32_t ReadException();

  // Ends the reading of a message: skips whatever is left of it (also an exception reply, a reply
  // of an unexpected procedure or a partly read message), so that the transport stands at the
  // start of the next message. Answers 0; the transport's code when it failed; or 0xFFFE0203
  // when the skipped rest held an exception fragment that no read had met (the reply failed; its
  // code is passed over with the rest). An exception a read already answered is cleared.
  uint32_t FinishRead();

  // ---- Writing ----

  // Starts writing a message of `procedure`: empties the buffer, sets kFlagMore, clears the status.
  uint32_t BeginMessage(uint16_t procedure);

  // Each value lies within one fragment.
  uint32_t WriteUInt32(uint32_t value);
  uint32_t WriteUInt16(uint16_t value);
  uint32_t WriteInt16(int16_t value);
  uint32_t WriteUInt8(uint8_t value);

  // Writes the text's length (without terminator) as 32 bits, then its bytes. A null text is
  // written as the empty string.
  uint32_t WriteString(const char* text);
  // The same for `length` bytes that need not be terminated.
  uint32_t WriteString(const char* text, uint32_t length);

  // Writes in chunks of at most kChunkSize bytes, each within one fragment.
  uint32_t WriteBytes(const void* data, uint32_t count);
  uint32_t WriteInt16Array(const int16_t* array, uint32_t count);

  // Writes the marker 0 for a null item, else 1 and then writer(this, item).
  uint32_t WriteOptional(const void* item, ItemWriter writer);

  // Gives `size` payload bytes at the write position (*pointer) and advances past them; sends the
  // buffered payload as a fragment first when fewer bytes of room are left. A size larger than
  // the payload capacity answers 0xFFFE0201. The pointer is valid until the next write.
  uint32_t Reserve(uint32_t size, uint8_t** pointer);

  // Turns the message being written into an exception reply carrying `code`: sets
  // kFlagException, discards the buffered payload and writes the code. Fragments already sent
  // stay sent; EndMessage then sends the exception fragment that ends the message.
  uint32_t WriteException(uint32_t code);

  // Sends the buffered payload as one fragment with the current flags; when `extra` is not null,
  // `extra_length` bytes from it follow inside the same fragment, sent straight from the caller's
  // memory. The buffer is emptied; the flags are kept.
  uint32_t SendFragment(const void* extra, uint32_t extra_length);
  // Clears kFlagMore and sends the last fragment as SendFragment does. The message is complete
  // only after EndMessage.
  uint32_t EndMessage(const void* extra = nullptr, uint32_t extra_length = 0);

  // ---- Secrets ----

  // Clears the whole buffer, header area included, with a wipe the compiler cannot drop, and
  // empties it, so that nothing of a password a message carried (scrambled or not) stays in
  // memory. The status, procedure and flags are kept.
  // REQUIRES: no message is half read or written (call it after FinishRead or EndMessage); the
  // next operation is Receive or BeginMessage.
  void WipeBuffer();

  // ---- State ----
  uint32_t status() const { return status_; }
  uint16_t procedure() const { return procedure_; }
  uint16_t flags() const { return flags_; }
  uint32_t capacity() const { return capacity_; }
  SMTransport* transport() const { return transport_; }

 private:
  RpcMessage(SMTransport* transport, uint32_t capacity, uint8_t* buffer);

  // Bytes held for reading; none when the buffer was last used for writing.
  uint32_t held() const {
    return limit_ > position_ ? static_cast<uint32_t>(limit_ - position_) : 0;
  }
  uint32_t Fail(uint32_t code);
  // Receives exactly `length` bytes from the transport; a failure becomes the status.
  uint32_t ReceiveExactly(uint8_t* into, uint32_t length);
  uint32_t SendExactly(const void* data, uint32_t length);
  uint32_t ReadHeader();
  // Makes `n` payload bytes available at the position and consumes them: *pointer gets them.
  uint32_t Fill(uint32_t n, const uint8_t** pointer);
  uint32_t SkipOnce(uint32_t count);
  uint32_t SkipBytes(uint32_t count, bool to_end);

  const uint32_t capacity_;
  uint8_t* const buffer_;         // kHeaderSize + capacity_ bytes, owned
  uint8_t* const payload_begin_;  // buffer_ + kHeaderSize
  uint8_t* position_;             // next byte to read, or next free byte to write
  uint8_t* limit_;                // reading: end of the held bytes; writing: end of the room
  uint32_t status_ = 0;
  uint16_t procedure_ = kAnyProcedure;
  uint32_t fragment_left_ = 0;    // payload bytes of the incoming fragment still in the transport
  uint16_t flags_ = 0;
  SMTransport* const transport_;
};

#endif  // CMGR_RPC_RPC_MESSAGE_H_
