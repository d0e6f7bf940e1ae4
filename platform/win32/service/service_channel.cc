/*
 * Turns channel messages into byte packets and back, and moves them over a socket one whole packet
 * per call. Sending encodes, checks the size limit, then sends; receiving takes one packet and
 * decodes it under the same limit. Decoding reads through a bounds-checked cursor into a local
 * message, so the caller's message changes only once the entire packet has been accepted. Nothing
 * is kept between calls.
 */
#include "platform/win32/service/service_channel.h"

#include <sys/socket.h>

#include <cerrno>

namespace kel {
namespace {

// Shifting fixes the byte order whatever the host's own: 1066 (0x42A) goes out as 2A 04 00 00.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 24));
}

// Borrows the packet, which must outlive it. pos_ never passes size_, so size_ - pos_ cannot wrap,
// and comparing that remainder with the wanted length avoids an overflowing pos_ + n.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool U32(uint32_t* v) {
    if (size_ - pos_ < 4) return false;
    *v = static_cast<uint32_t>(data_[pos_]) | static_cast<uint32_t>(data_[pos_ + 1]) << 8 |
         static_cast<uint32_t>(data_[pos_ + 2]) << 16 |
         static_cast<uint32_t>(data_[pos_ + 3]) << 24;
    pos_ += 4;
    return true;
  }
  bool Bytes(size_t n, std::string* s) {
    if (size_ - pos_ < n) return false;
    s->assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> EncodeChannelMessage(const ChannelMessage& m) {
  std::vector<uint8_t> out;
  PutU32(&out, m.kind);
  switch (m.kind) {
    case kChannelStart:
      PutU32(&out, static_cast<uint32_t>(m.args.size()));
      for (const std::string& a : m.args) {
        PutU32(&out, static_cast<uint32_t>(a.size()));
        out.insert(out.end(), a.begin(), a.end());
      }
      break;
    case kChannelControl:
      PutU32(&out, m.control);
      break;
    case kChannelStatus:
      PutU32(&out, m.status.dwServiceType);
      PutU32(&out, m.status.dwCurrentState);
      PutU32(&out, m.status.dwControlsAccepted);
      PutU32(&out, m.status.dwWin32ExitCode);
      PutU32(&out, m.status.dwServiceSpecificExitCode);
      PutU32(&out, m.status.dwCheckPoint);
      PutU32(&out, m.status.dwWaitHint);
      break;
    case kChannelControlDone:
      PutU32(&out, m.control);
      PutU32(&out, m.result);
      break;
    default:
      break;
  }
  return out;
}

bool DecodeChannelMessage(const uint8_t* data, size_t size, ChannelMessage* m) {
  Reader r(data, size);
  ChannelMessage out;
  if (!r.U32(&out.kind)) return false;
  switch (out.kind) {
    case kChannelStart: {
      uint32_t argc = 0;
      if (!r.U32(&argc) || argc > kChannelMaxArgs) return false;
      for (uint32_t i = 0; i < argc; ++i) {
        uint32_t length = 0;
        std::string arg;
        if (!r.U32(&length) || length > kChannelMaxArgLength || !r.Bytes(length, &arg))
          return false;
        // The dispatcher hands arguments on as C strings, where an embedded NUL would silently cut
        // one short.
        if (arg.find('\0') != std::string::npos) return false;
        out.args.push_back(std::move(arg));
      }
      break;
    }
    case kChannelControl:
      if (!r.U32(&out.control)) return false;
      break;
    case kChannelStatus:
      if (!r.U32(&out.status.dwServiceType) || !r.U32(&out.status.dwCurrentState) ||
          !r.U32(&out.status.dwControlsAccepted) || !r.U32(&out.status.dwWin32ExitCode) ||
          !r.U32(&out.status.dwServiceSpecificExitCode) || !r.U32(&out.status.dwCheckPoint) ||
          !r.U32(&out.status.dwWaitHint))
        return false;
      break;
    case kChannelControlDone:
      if (!r.U32(&out.control) || !r.U32(&out.result)) return false;
      break;
    case kChannelStarted:
      break;
    default:
      return false;
  }
  // Leftover bytes mean the sender meant something else: a control message is exactly 8 bytes, so
  // 9 are refused.
  if (!r.AtEnd()) return false;
  *m = std::move(out);
  return true;
}

bool SendChannelMessage(int fd, const ChannelMessage& message) {
  std::vector<uint8_t> packet = EncodeChannelMessage(message);
  if (packet.size() > kChannelMaxPacket) return false;
  for (;;) {
    // With MSG_NOSIGNAL a vanished peer shows up as an error here instead of a SIGPIPE that could
    // end the process.
    ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

int ReceiveChannelMessage(int fd, ChannelMessage* message) {
  std::vector<uint8_t> packet(kChannelMaxPacket);
  for (;;) {
    // MSG_TRUNC makes recv return the packet's real length even when it exceeds the buffer, so an
    // oversized packet is detected below rather than decoded from its first part.
    ssize_t n = recv(fd, packet.data(), packet.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Zero can stand for a closed channel because every encoded message holds at least its 4-byte
    // kind.
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > packet.size()) return -2;
    return DecodeChannelMessage(packet.data(), static_cast<size_t>(n), message) ? 1 : -2;
  }
}

}  // namespace kel
