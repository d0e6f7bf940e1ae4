// One-shot connection manager protocol queries to another machine's connection manager, and
// the wire form of the version block.
//
// The port map asks a remote machine for the TCP port registered under a service name
// (procedure 4) and an SPX connection asks the IPX proxy server for the IPX address of a host
// (procedure 5). Each query writes one request on a transport the caller opened and owns,
// reads one reply and answers 0, the peer's code when it answers with an exception, or the
// transport's or framing's code.
#ifndef CMGR_NET_PROTOCOL_QUERIES_H_
#define CMGR_NET_PROTOCOL_QUERIES_H_

#include <cstdint>

#include "cmgr/services/sm_version.h"

class RpcMessage;
class SMTransport;

namespace cmgr {

inline constexpr uint16_t kCmProcVersion = 1;
inline constexpr uint16_t kCmProcListServices = 2;
inline constexpr uint16_t kCmProcConnect = 3;
inline constexpr uint16_t kCmProcPortmapLookup = 4;
inline constexpr uint16_t kCmProcIpxProxyLookup = 5;
inline constexpr uint16_t kCmProcHostList = 6;
inline constexpr uint16_t kCmTcpPort = 1562;

// Procedure 4 with `service`; the reply's 16-bit port into *port.
uint32_t QueryRemotePortmap(SMTransport* transport, const char* service, uint16_t* port);
// Procedure 5 with `host`; the reply's 12 bytes (network, node, socket) into `address`.
uint32_t QueryProxyAddress(SMTransport* transport, const char* host, uint8_t address[12]);

// The version block on the wire: the six single bytes, then the operating-system name as a
// string (read into at most 63 characters and the terminator). Answer the message's status.
uint32_t WriteVersionBlock(RpcMessage* message, const _SMVersion& block);
uint32_t ReadVersionBlock(RpcMessage* message, _SMVersion* block);

// The remote half of the port map's Lookup: connects over TCP to port 1562 of `ipv4` (network
// byte order), asks procedure 4 and closes the connection in every case. Answers the port, a
// transport code, or the remote side's code.
uint32_t QueryPortmapAt(uint32_t ipv4, const char* service, uint16_t* port);
// Makes PortmapService::Lookup ask remote machines through QueryPortmapAt. The connection
// manager calls it once, at its construction; calling it again changes nothing.
void InstallRemotePortmapQuery();

}  // namespace cmgr

#endif  // CMGR_NET_PROTOCOL_QUERIES_H_
