// Completion codes of the socket transports (group 07 of the connection manager's codes).
#ifndef CMGR_TRANSPORT_TRANSPORT_CODES_H_
#define CMGR_TRANSPORT_TRANSPORT_CODES_H_

#include <cstdint>

namespace cmgr {

// The third byte is the group and the last one the code in it: 0xFFFE0701 is group 07, code 01.
// The numbers have gaps, such as 04, so do not derive one from its place in the list.
inline constexpr uint32_t kTransportAddressTooBig = 0xFFFE0701u;
inline constexpr uint32_t kTransportAcceptFailed = 0xFFFE0702u;
inline constexpr uint32_t kTransportConnectFailed = 0xFFFE0703u;
inline constexpr uint32_t kTransportShutdownFailed = 0xFFFE0705u;
inline constexpr uint32_t kTransportBindFailed = 0xFFFE0706u;
inline constexpr uint32_t kTransportOpenFailed = 0xFFFE0707u;
inline constexpr uint32_t kTransportReceiveFailed = 0xFFFE0708u;
inline constexpr uint32_t kTransportSendFailed = 0xFFFE0709u;
inline constexpr uint32_t kTransportListenFailed = 0xFFFE070Au;
// Not the same as kTransportShutdownFailed, 0xFFFE0705, despite the similar name.
inline constexpr uint32_t kTransportShutDown = 0xFFFE070Bu;
inline constexpr uint32_t kDatagramOpenFailed = 0xFFFE0714u;
inline constexpr uint32_t kDatagramBroadcastFailed = 0xFFFE0715u;
inline constexpr uint32_t kDatagramBindFailed = 0xFFFE0716u;
inline constexpr uint32_t kDatagramShutDown = 0xFFFE0717u;
inline constexpr uint32_t kDatagramReceiveFailed = 0xFFFE0718u;
inline constexpr uint32_t kDatagramSendFailed = 0xFFFE0719u;
// Not in group 07: its group byte is FF.
inline constexpr uint32_t kCmNoMemory = 0xFFFEFFFDu;

}  // namespace cmgr

#endif  // CMGR_TRANSPORT_TRANSPORT_CODES_H_
