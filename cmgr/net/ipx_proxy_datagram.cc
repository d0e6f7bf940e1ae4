/*
 * Converts the proxy's datagrams and host records to and from plain structs, without any state or
 * I/O. Integers are joined and split byte by byte, so the layouts do not depend on the processor's
 * byte order or alignment. Decoding checks lengths before it touches the bytes they cover, and the
 * registration encoder checks its room before it writes.
 */
#include "cmgr/net/ipx_proxy_datagram.h"

#include <cstring>

namespace cmgr {
namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void WriteLe32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr uint32_t kNameOffset = 6;

}  // namespace

ProxyDatagram DecodeProxyDatagram(const void* data, uint32_t length) {
  ProxyDatagram out;
  // A new ProxyDatagram starts as kMalformed, so the early returns that set no kind report exactly
  // that.
  if (data == nullptr || length < 4) return out;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint32_t kind = ReadLe32(bytes);
  if (kind == kProxyReregisterRequest) {
    out.kind = ProxyDatagramKind::kReregisterRequest;
    return out;
  }
  if (kind != kProxyRegistration) {
    out.kind = ProxyDatagramKind::kIgnored;
    return out;
  }
  // At least one byte must follow the 6-byte header, which also keeps the subtraction below from
  // wrapping.
  if (length <= kNameOffset) return out;
  const void* terminator = std::memchr(bytes + kNameOffset, 0, length - kNameOffset);
  if (terminator == nullptr) return out;
  const uint32_t name_length =
      static_cast<uint32_t>(static_cast<const uint8_t*>(terminator) - (bytes + kNameOffset));
  // A 64-character name still leaves room for its NUL in the 65-byte host_name.
  if (name_length == 0 || name_length > kProxyMaxHostName) return out;
  out.kind = ProxyDatagramKind::kRegistration;
  out.spx_socket[0] = bytes[4];
  out.spx_socket[1] = bytes[5];
  std::memcpy(out.host_name, bytes + kNameOffset, name_length);
  out.host_name[name_length] = '\0';
  out.name_length = name_length;
  return out;
}

uint32_t EncodeRegistration(uint16_t spx_socket, const char* host_name, uint8_t* out,
                            uint32_t capacity) {
  if (host_name == nullptr || host_name[0] == '\0') return 0;
  const size_t name_length = std::strlen(host_name);
  // "ABC" needs 6 + 3 + 1 = 10 bytes; with a capacity of 9 the answer is 0 and `out` stays
  // untouched.
  if (name_length + 1 > capacity || kNameOffset + name_length + 1 > capacity) return 0;
  WriteLe32(kProxyRegistration, out);
  out[4] = static_cast<uint8_t>(spx_socket >> 8);
  out[5] = static_cast<uint8_t>(spx_socket);
  std::memcpy(out + kNameOffset, host_name, name_length + 1);
  return static_cast<uint32_t>(kNameOffset + name_length + 1);
}

uint32_t EncodeReregisterRequest(uint8_t out[4]) {
  WriteLe32(kProxyReregisterRequest, out);
  return 4;
}

void EncodeHostRecord(const IpxHostRecord& record, uint8_t out[kProxyHostRecordSize]) {
  std::memcpy(out, record.address, kProxyAddressSize);
  WriteLe32(record.registered, out + kProxyAddressSize);
}

bool DecodeHostRecord(const uint8_t* data, uint32_t size, IpxHostRecord* record) {
  if (data == nullptr || size != kProxyHostRecordSize) return false;
  std::memcpy(record->address, data, kProxyAddressSize);
  record->registered = ReadLe32(data + kProxyAddressSize);
  return true;
}

}  // namespace cmgr
