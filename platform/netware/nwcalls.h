// The NetWare client's call, IPX and locale libraries, as far as the OS/2 agent uses them.
//
// Default connection: the workstation's connection to a file server is the one named by
// machine.ini "[netware] preferred_server", else the first file server (SAP object type 4) of
// the network's SAP table. Bindery reads go to that server's bindery socket over SPX
// (bindery_protocol.h), each waiting at most 10 s of virtual time for the answer.
//
// IPX sockets: IpxOpenSocket holds the socket number on this machine (a UDP socket bound to
// it), so a second program that asks for the same number fails.
//
// Locale: upper-casing and character steps follow the machine's codepage (platform/os2), so
// double-byte characters stay whole.
//
// Thread safety: every call from any thread.
#ifndef PLATFORM_NETWARE_NWCALLS_H_
#define PLATFORM_NETWARE_NWCALLS_H_

#include <cstdint>
#include <string>

using NWCONN_HANDLE = uint16_t;
using NWCCODE = uint16_t;

inline constexpr NWCCODE kNwSuccess = 0;
inline constexpr NWCCODE kNwNoDefaultConnection = 0x880F;
inline constexpr NWCCODE kNwBadParameter = 0x8836;
inline constexpr NWCCODE kNwConnectionFailed = 0x88FF;
// Server answers: 0x8900 | the bindery completion code.
inline constexpr NWCCODE kNwServerError = 0x8900;

NWCCODE NWGetDefaultConnectionID(NWCONN_HANDLE* connection);
// Reads segment `segment` of property `property_name` of the bindery object `object_name` of
// `object_type` (as a 16-bit number; on the wire high byte first) into the 128-byte `value`.
NWCCODE NWReadPropertyValue(NWCONN_HANDLE connection, const char* object_name,
                            uint16_t object_type, const char* property_name, uint8_t segment,
                            uint8_t* value, uint8_t* more_segments, uint8_t* property_flags);

// IPX socket numbers are given as two bytes in memory, high byte first.
inline constexpr uint8_t kIpxSocketAlreadyOpen = 0xFF;
inline constexpr uint8_t kIpxSocketTableFull = 0xFE;
uint8_t IpxOpenSocket(uint16_t* socket_word);
void IpxCloseSocket(uint16_t socket_word);

// Locale: always answers the locale of the machine ("C" for an empty name).
const char* NWLsetlocale(int32_t category, const char* locale);
char* NWLstrupr(char* text);
// The character after the one at `text` (a double-byte character counts as one).
char* NWNextChar(const char* text);
// Length in bytes of the character at `text`: 1 or 2 (0 at the terminator).
int32_t NWCharLen(const char* text);

namespace kel::netware {
// The name of the server the default connection leads to (empty when there is none).
std::string DefaultServerName();
}  // namespace kel::netware

#endif  // PLATFORM_NETWARE_NWCALLS_H_
