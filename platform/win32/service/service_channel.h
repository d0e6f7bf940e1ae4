// The control channel between the supervisor and a service's process.
//
// One SOCK_SEQPACKET socket pair per started service: the supervisor keeps one end, the service
// process inherits the other. Every message is one packet of little-endian 32-bit words, the
// first word its kind:
//
//   kind            direction             words after the kind
//   1 start         supervisor → service  argc, then argc strings (32-bit length, bytes)
//   2 control       supervisor → service  control code
//   3 status        service → supervisor  the seven SERVICE_STATUS fields in their order
//   4 control done  service → supervisor  control code, result (0, or a Win32 error)
//   5 started       service → supervisor  none: the service main function runs
//
// Both sides decode what they receive field by field and refuse anything malformed.
#ifndef PLATFORM_WIN32_SERVICE_SERVICE_CHANNEL_H_
#define PLATFORM_WIN32_SERVICE_SERVICE_CHANNEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/service/service.h"

namespace kel {

inline constexpr uint32_t kChannelStart = 1;
inline constexpr uint32_t kChannelControl = 2;
inline constexpr uint32_t kChannelStatus = 3;
inline constexpr uint32_t kChannelControlDone = 4;
inline constexpr uint32_t kChannelStarted = 5;

// The largest packet either side sends or accepts.
inline constexpr size_t kChannelMaxPacket = 65536;
// The most start arguments, and the longest one.
inline constexpr uint32_t kChannelMaxArgs = 64;
inline constexpr uint32_t kChannelMaxArgLength = 4096;

struct ChannelMessage {
  uint32_t kind = 0;
  std::vector<std::string> args;  // start
  uint32_t control = 0;           // control, control done
  uint32_t result = 0;            // control done
  SERVICE_STATUS status{};        // status
};

std::vector<uint8_t> EncodeChannelMessage(const ChannelMessage& message);
// False for a packet that is not a well-formed message of a known kind.
bool DecodeChannelMessage(const uint8_t* data, size_t size, ChannelMessage* message);

// Sends one message; false when the socket refuses it (the peer is gone).
bool SendChannelMessage(int fd, const ChannelMessage& message);
// Receives one message. 1: a message; 0: the peer closed the channel; -1: the channel failed;
// -2: a malformed packet, dropped (the caller may go on receiving).
int ReceiveChannelMessage(int fd, ChannelMessage* message);

}  // namespace kel

#endif  // PLATFORM_WIN32_SERVICE_SERVICE_CHANNEL_H_
