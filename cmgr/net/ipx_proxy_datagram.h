// The wire and registry formats of the IPX proxy.
//
// Datagrams of the proxy daemon (IPX socket 0x8806), integers little-endian:
//   re-register request: 32-bit 1                                          (4 bytes)
//   registration:        32-bit 2, SPX II socket high byte, low byte,
//                        host name with its NUL                             (7 + name length)
// A registered host's record (the REG_BINARY value named by the host, 16 bytes):
//   offset 0, 4: IPX network number, as in the sender's address
//   offset 4, 6: IPX node number, as in the sender's address
//   offset 10, 2: the host's SPX II listening socket, high byte first
//   offset 12, 4: registration time, 32-bit seconds since 1970, little-endian
// The first 12 bytes are the host's IPX address as the proxy lookup answers it.
//
// Everything here is pure: the daemon, the tests and the fuzz target share it.
#ifndef CMGR_NET_IPX_PROXY_DATAGRAM_H_
#define CMGR_NET_IPX_PROXY_DATAGRAM_H_

#include <cstdint>

namespace cmgr {

inline constexpr uint16_t kIpxProxySocket = 0x8806;
inline constexpr uint32_t kProxyReregisterRequest = 1;
inline constexpr uint32_t kProxyRegistration = 2;
// The daemon's receive buffer.
inline constexpr uint32_t kProxyDatagramBuffer = 256;
// Registered names are 1 to 64 characters: they must fit the 65-byte name buffers of the
// listings.
inline constexpr uint32_t kProxyMaxHostName = 64;
inline constexpr uint32_t kProxyHostNameBuffer = kProxyMaxHostName + 1;
inline constexpr uint32_t kProxyHostRecordSize = 16;
inline constexpr uint32_t kProxyAddressSize = 12;
// A registration counts for this many seconds.
inline constexpr uint32_t kProxyEntryLifetime = 960;
// The most hosts the table holds.
inline constexpr uint32_t kProxyMaxHosts = 4096;
// The registration interval, in milliseconds.
inline constexpr uint32_t kProxyRegistrationInterval = 300000;

enum class ProxyDatagramKind {
  kReregisterRequest,
  kRegistration,
  kIgnored,    // a first word other than 1 or 2
  kMalformed,  // shorter than its first word, or a registration whose name is empty, longer
               // than kProxyMaxHostName or not terminated within the datagram
};

struct ProxyDatagram {
  ProxyDatagramKind kind = ProxyDatagramKind::kMalformed;
  uint8_t spx_socket[2] = {};                 // registration: high byte, low byte
  char host_name[kProxyHostNameBuffer] = {};  // registration: terminated
  uint32_t name_length = 0;
};

// Decodes a received datagram of `length` bytes; reads nothing beyond them.
ProxyDatagram DecodeProxyDatagram(const void* data, uint32_t length);

// Encodes a registration into `out` (capacity bytes). Answers its length, or 0 when the name
// is empty or the datagram does not fit.
uint32_t EncodeRegistration(uint16_t spx_socket, const char* host_name, uint8_t* out,
                            uint32_t capacity);
// Encodes a re-register request; answers 4.
uint32_t EncodeReregisterRequest(uint8_t out[4]);

struct IpxHostRecord {
  uint8_t address[kProxyAddressSize] = {};  // network, node, SPX II socket
  uint32_t registered = 0;                  // seconds since 1970
};

void EncodeHostRecord(const IpxHostRecord& record, uint8_t out[kProxyHostRecordSize]);
// False unless `size` is exactly kProxyHostRecordSize.
bool DecodeHostRecord(const uint8_t* data, uint32_t size, IpxHostRecord* record);

// Whether a record registered at `registered` still counts at `now` (both 32-bit seconds):
// the age is their unsigned 32-bit difference, so a clock that wrapped past 2^32 seconds still
// ages correctly, and a time in the future reads as very old.
constexpr bool IsRegistrationCurrent(uint32_t registered, uint32_t now) {
  return static_cast<uint32_t>(now - registered) < kProxyEntryLifetime;
}

}  // namespace cmgr

#endif  // CMGR_NET_IPX_PROXY_DATAGRAM_H_
