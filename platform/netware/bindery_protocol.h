// The small protocol in which a workstation reads a file server's bindery on the simulated
// network: one request and one reply over an SPX connection to the server's socket 0x0451.
//
// Both travel as a frame: a 16-bit little-endian length of what follows, then the body.
//   request: version (1 byte, 1), object type (2 bytes, high byte first), object name length
//            (1 byte, 1-47) and bytes, property name length (1 byte, 1-15) and bytes, segment
//            (1 byte)
//   reply:   completion (1 byte); when 0: more segments (1 byte), property flags (1 byte), the
//            segment's value (128 bytes)
// Names compare without regard to case on the server.
#ifndef PLATFORM_NETWARE_BINDERY_PROTOCOL_H_
#define PLATFORM_NETWARE_BINDERY_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::netware {

inline constexpr uint16_t kBinderySocket = 0x0451;
inline constexpr uint16_t kFileServerObjectType = 0x0004;
inline constexpr uint32_t kPropertyValueSize = 128;
inline constexpr uint32_t kMaxObjectName = 47;
inline constexpr uint32_t kMaxPropertyName = 15;
inline constexpr uint32_t kMaxBinderyFrame = 512;

// Bindery completion codes.
inline constexpr uint8_t kBinderyOk = 0x00;
inline constexpr uint8_t kNoSuchSegment = 0xEC;
inline constexpr uint8_t kNoSuchProperty = 0xFB;
inline constexpr uint8_t kNoSuchObject = 0xFC;
inline constexpr uint8_t kBadRequest = 0xFF;

struct BinderyRequest {
  uint16_t object_type = 0;
  std::string object_name;
  std::string property_name;
  uint8_t segment = 0;
};

struct BinderyReply {
  uint8_t completion = kBadRequest;
  uint8_t more = 0;
  uint8_t flags = 0;
  uint8_t value[kPropertyValueSize] = {};
};

// Frames (length included). Empty when a name is out of range.
std::vector<uint8_t> EncodeBinderyRequest(const BinderyRequest& request);
std::vector<uint8_t> EncodeBinderyReply(const BinderyReply& reply);
// Decode a frame's body (without its length). False for anything malformed: a wrong version,
// a length out of range, bytes left over or missing.
bool DecodeBinderyRequest(const uint8_t* body, size_t size, BinderyRequest* request);
bool DecodeBinderyReply(const uint8_t* body, size_t size, BinderyReply* reply);

}  // namespace kel::netware

#endif  // PLATFORM_NETWARE_BINDERY_PROTOCOL_H_
