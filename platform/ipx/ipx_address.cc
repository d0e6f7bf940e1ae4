/*
 * Translates between 14-byte IPX socket addresses and IPv4 endpoints. Reading classifies the node
 * bytes as a host, a broadcast or invalid; building fills in the local network number and, for
 * address 0, the local node, both looked up from the current machine on each call. Ports and IPv4
 * addresses are copied as bytes and stay in network order, while network numbers are assembled in
 * host order.
 */
#include "platform/ipx/ipx_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "platform/core/machine.h"

namespace kel::ipx {

std::optional<uint32_t> ParseNetworkNumber(const std::string& text) {
  // Eight digits of 4 bits fill the 32-bit value exactly, so the shift below cannot lose a digit.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    // isxdigit is undefined for negative values, which a plain char can hold.
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isxdigit(u)) return std::nullopt;
    const uint32_t digit = std::isdigit(u) ? u - '0' : static_cast<uint32_t>(std::tolower(u) - 'a' + 10);
    // For "1f" the value goes 0, 0x1, 0x1F.
    value = (value << 4) | digit;
  }
  return value;
}

uint32_t LocalNetworkNumber() {
  std::shared_ptr<const Machine> machine = CurrentMachine();
  return ParseNetworkNumber(machine->ini().Get("ipx", "network")).value_or(kDefaultNetworkNumber);
}

uint32_t LocalNodeIpv4() {
  std::shared_ptr<const Machine> machine = CurrentMachine();
  ::in_addr address;
  if (!machine->address().empty() && ::inet_pton(AF_INET, machine->address().c_str(), &address) == 1)
    return address.s_addr;
  return htonl(INADDR_LOOPBACK);
}

bool ReadIpxAddress(const void* area, int32_t length, IpxDestination* out) {
  if (area == nullptr || length < static_cast<int32_t>(kIpxAddressSize)) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(area);
  // The family is a 16-bit field in host order at offset 0.
  uint16_t family;
  std::memcpy(&family, bytes, 2);
  if (family != kel::winsock::kAfIpx) return false;
  const uint8_t* network = bytes + 2;
  const uint8_t* node = bytes + 6;
  out->network = (uint32_t{network[0]} << 24) | (uint32_t{network[1]} << 16) |
                 (uint32_t{network[2]} << 8) | network[3];
  std::memcpy(&out->port, bytes + 12, 2);
  bool all_ones = true;
  for (uint32_t i = 0; i < kNodeSize; ++i) all_ones = all_ones && node[i] == 0xFF;
  if (all_ones) {
    out->kind = NodeKind::kBroadcast;
    out->ipv4 = 0;
  } else if (node[0] == 0 && node[1] == 0) {
    out->kind = NodeKind::kHost;
    std::memcpy(&out->ipv4, node + 2, 4);
  } else {
    // Still returns true: the address was readable, so callers must check kind before using ipv4.
    out->kind = NodeKind::kInvalid;
    out->ipv4 = 0;
  }
  return true;
}

SOCKADDR_IPX MakeIpxAddress(uint32_t ipv4, uint16_t port) {
  SOCKADDR_IPX out;
  std::memset(&out, 0, sizeof out);
  out.sa_family = static_cast<int16_t>(kel::winsock::kAfIpx);
  const uint32_t network = LocalNetworkNumber();
  out.sa_netnum[0] = static_cast<char>(network >> 24);
  out.sa_netnum[1] = static_cast<char>(network >> 16);
  out.sa_netnum[2] = static_cast<char>(network >> 8);
  out.sa_netnum[3] = static_cast<char>(network);
  const uint32_t node = ipv4 == 0 ? LocalNodeIpv4() : ipv4;
  std::memcpy(out.sa_nodenum + 2, &node, 4);
  out.sa_socket = port;
  return out;
}

}  // namespace kel::ipx
