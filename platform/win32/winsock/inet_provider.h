// The built-in AF_INET provider: Winsock semantics over Linux BSD sockets (see winsock.h for
// what differs from plain BSD behaviour), and the system resolver.
//
// Neutral header (no Linux socket names), included by the dispatcher.
#ifndef PLATFORM_WIN32_WINSOCK_INET_PROVIDER_H_
#define PLATFORM_WIN32_WINSOCK_INET_PROVIDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/winsock/socket_provider.h"

namespace kel::winsock {

// The process's AF_INET provider; never destroyed.
SocketProvider* InetProvider();

// Asks the system resolver (getaddrinfo, IPv4) for `name`. Returns 0 with at least one address
// (network byte order, the resolver's order, without repeats, at most `max_addresses`) and the
// canonical name when the resolver gives one; otherwise WSAHOST_NOT_FOUND, WSANO_DATA,
// WSATRY_AGAIN or WSANO_RECOVERY.
int32_t ResolveWithSystem(const std::string& name, size_t max_addresses,
                          std::vector<uint32_t>* addresses, std::string* canonical);

// The machine's own address (machine.ini `address`) in network byte order, or 0 when it binds
// all interfaces.
uint32_t MachineAddress();

}  // namespace kel::winsock

#endif  // PLATFORM_WIN32_WINSOCK_INET_PROVIDER_H_
