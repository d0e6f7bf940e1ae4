// The Winsock provider of the IPX family (AF_IPX, 6): IPX datagrams and SPX II streams on the
// simulated network (ipx_address.h).
//
// An IPX socket (SOCK_DGRAM, protocol NSPROTO_IPX to NSPROTO_IPX + 255, or 0) is a UDP socket;
// an SPX or SPX II socket (SOCK_STREAM or SOCK_SEQPACKET, protocol NSPROTO_SPX, NSPROTO_SPXII
// or 0) is a TCP connection, a byte stream without message boundaries. Each call keeps the
// Winsock meaning and result convention and is carried out by the AF_INET provider on the
// translated address, so sockets behave as the stand-in's TCP and UDP sockets do (the machine's
// own address bound in place of all interfaces, no SIGPIPE, close-on-exec ...). What IPX adds:
//   - Addresses are 14-byte IPX socket addresses; an area shorter than 14 bytes answers
//     WSAEFAULT, another family WSAEAFNOSUPPORT.
//   - bind takes node 0 or the machine's own node and network 0 or its own network
//     (WSAEADDRNOTAVAIL otherwise); socket number 0 gets a free socket number.
//   - A datagram to node FF FF FF FF FF FF goes to the socket number of every machine in the
//     network directory's hosts table; it needs SO_BROADCAST (WSAEACCES otherwise). A node that
//     is neither that nor two zero bytes and an IPv4 address answers WSAEHOSTUNREACH.
//   - Other families and protocols answer WSAEAFNOSUPPORT, WSAEPROTONOSUPPORT or
//     WSAESOCKTNOSUPPORT; so does every socket of a machine whose machine.ini says it has no
//     SPX ("[protocols] spx = no", the default).
//
// The provider is registered for AF_IPX when kelipx is loaded; a program that wants IPX
// sockets links kelipx (and calls EnsureIpxProvider when it uses no other call of the library,
// so that the linker keeps it).
#ifndef PLATFORM_IPX_IPX_PROVIDER_H_
#define PLATFORM_IPX_IPX_PROVIDER_H_

#include "platform/win32/winsock/socket_provider.h"

namespace kel::ipx {

// The process's IPX provider; never destroyed.
kel::winsock::SocketProvider* IpxProvider();

// Registers the IPX provider for AF_IPX unless it already is. Always true; idempotent and safe
// from any thread.
bool EnsureIpxProvider();

}  // namespace kel::ipx

#endif  // PLATFORM_IPX_IPX_PROVIDER_H_
