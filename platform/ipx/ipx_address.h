// IPX addresses of the simulated network, and how they map onto the IPv4 loopback network the
// simulation runs on.
//
// An IPX address is a network number (4 bytes), a node number (6 bytes) and a socket number
// (2 bytes, high byte first). Here the network number is the machine's own (machine.ini
// "[ipx] network", 8 hexadecimal digits, default 00000001), the node is two zero bytes followed
// by the machine's IPv4 address, and the socket number is the UDP or TCP port. A machine that
// binds all interfaces (no "address" in machine.ini) is node 00 00 7F 00 00 01, so that the
// addresses it reports can be reached from its own host.
//
// Every machine of one network directory is taken to be one IPX network segment: a packet is
// delivered by its node whatever network number it names, and the sender's network of a
// received packet is the receiver's own.
//
// Neutral header: may share a translation unit with the Linux socket headers.
#ifndef PLATFORM_IPX_IPX_ADDRESS_H_
#define PLATFORM_IPX_IPX_ADDRESS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32/winsock/wsipx.h"

namespace kel::ipx {

// The bytes of a sockaddr_ipx that follow its family: network, node, socket.
inline constexpr uint32_t kIpxAddressSize = 14;
inline constexpr uint32_t kNetworkSize = 4;
inline constexpr uint32_t kNodeSize = 6;
inline constexpr uint32_t kDefaultNetworkNumber = 0x00000001u;

// The network number that machine.ini gives (host byte order). A missing or malformed value
// (anything but 1 to 8 hexadecimal digits) gives kDefaultNetworkNumber.
uint32_t LocalNetworkNumber();
// Parses "[ipx] network" text; nullopt when malformed.
std::optional<uint32_t> ParseNetworkNumber(const std::string& text);

// The IPv4 address (network byte order) this machine is reached at: its own address, or the
// loopback address when it binds all interfaces.
uint32_t LocalNodeIpv4();

// What an IPX destination names on the simulated network.
enum class NodeKind {
  kHost,       // one machine: ipv4 holds its IPv4 address (network byte order)
  kBroadcast,  // FF FF FF FF FF FF: every machine of the hosts table
  kInvalid,    // a node that is not two zero bytes and an IPv4 address
};

struct IpxDestination {
  NodeKind kind = NodeKind::kInvalid;
  uint32_t ipv4 = 0;     // network byte order
  uint16_t port = 0;     // network byte order (the socket number as it stands)
  uint32_t network = 0;  // host byte order, as given
};

// Reads an IPX socket address (family 6, at least 14 bytes). False when the area is too small
// or of another family.
bool ReadIpxAddress(const void* area, int32_t length, IpxDestination* out);

// Builds the IPX socket address of an IPv4 endpoint of the simulated network: the local
// network number, node 00 00 + ipv4 (0.0.0.0, a socket bound to all interfaces, becomes
// LocalNodeIpv4()), socket = port. Both values in network byte order.
SOCKADDR_IPX MakeIpxAddress(uint32_t ipv4, uint16_t port);

}  // namespace kel::ipx

#endif  // PLATFORM_IPX_IPX_ADDRESS_H_
