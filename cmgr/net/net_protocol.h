// NetProtocol: how to reach a connection manager over one network protocol: listen for
// incoming connections on this machine, and open a connection to the connection manager of a
// named host.
//
// The connection manager object keeps its protocol objects in order of preference, starts one
// listener per protocol and tries them in that order when it connects to another host. The
// order of the virtual operations is part of the contract: destructor, GetName, Connect,
// Listen. Results are 32-bit completion codes, 0 for success.
//
// Thread safety: Listen on the controlling thread; Connect from any thread.
#ifndef CMGR_NET_NET_PROTOCOL_H_
#define CMGR_NET_NET_PROTOCOL_H_

#include <cstdint>

class ListenerTransport;
class SMTransport;

class NetProtocol {
 public:
  virtual ~NetProtocol() = default;
  // "TCP" or "SPX".
  virtual const char* GetName() = 0;
  // A connection to the connection manager of `host`; the caller owns it. Null on error.
  virtual uint32_t Connect(const char* host, SMTransport** transport) = 0;
  // A listening transport for incoming connections; the caller owns it. Null on error.
  virtual uint32_t Listen(ListenerTransport** listener) = 0;
};

#endif  // CMGR_NET_NET_PROTOCOL_H_
