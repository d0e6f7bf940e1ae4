// TcpProtocol: the connection manager over TCP/IP, on the fixed TCP port 1562.
#ifndef CMGR_NET_TCP_PROTOCOL_H_
#define CMGR_NET_TCP_PROTOCOL_H_

#include <cstdint>

#include "cmgr/net/net_protocol.h"

class TcpProtocol : public NetProtocol {
 public:
  // Null with *error 0xFFFEFFFD when memory runs out.
  static TcpProtocol* New(uint32_t* error);

  const char* GetName() override { return "TCP"; }
  // Resolves `host` with gethostbyname (0xFFFE0101 when it has no address) and connects to
  // port 1562 of its first address; the transport's code when that fails.
  uint32_t Connect(const char* host, SMTransport** transport) override;
  // Listens on port 1562 of all interfaces (the machine's own address, when it has one).
  uint32_t Listen(ListenerTransport** listener) override;

 private:
  TcpProtocol() = default;
};

#endif  // CMGR_NET_TCP_PROTOCOL_H_
