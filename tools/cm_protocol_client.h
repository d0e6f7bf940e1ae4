// CmProtocolClient: the client's half of the connection manager protocol, one request and its
// reply at a time over a connected transport (wire fields as the connection manager's server
// side reads and writes them).
//
// Every call answers 0, the server's code when it answered with an exception, 0xFFFE0204 when
// it answered another procedure (an unknown procedure comes back as 0xFFFF), or the
// transport's or framing's code. A reply is always read to its end, so the connection can go
// on after an exception.
//
// Ownership: the transport is the caller's and must outlive the client.
// Thread safety: one thread at a time.
#ifndef TOOLS_CM_PROTOCOL_CLIENT_H_
#define TOOLS_CM_PROTOCOL_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/rpc/rpc_message.h"
#include "cmgr/services/sm_version.h"

class SMTransport;

class CmProtocolClient {
 public:
  // Null with *error 0xFFFEFFFD when memory runs out.
  static std::unique_ptr<CmProtocolClient> New(SMTransport* transport, uint32_t* error);

  // Procedure 1: the server's version block.
  uint32_t Version(_SMVersion* block);
  // Procedure 2: the names of the services matching the patterns, in the server's order.
  uint32_t ListServices(const char* name_pattern, const char* type_pattern,
                        const char* version_pattern, std::vector<std::string>* names);
  // Procedure 3: on 0 the connection belongs to the service's responder from now on.
  uint32_t ConnectService(const char* name, const char* type, const char* version);
  // Procedure 4: the TCP port registered under `service`.
  uint32_t PortmapLookup(const char* service, uint16_t* port);
  // Procedure 5: the IPX address (network, node, socket) registered under `host`.
  uint32_t IpxProxyLookup(const char* host, uint8_t address[12]);
  // Procedure 6: the registered host names matching `pattern`.
  uint32_t HostList(const char* pattern, std::vector<std::string>* names);

  RpcMessage* message() { return message_.get(); }

 private:
  explicit CmProtocolClient(std::unique_ptr<RpcMessage> message) : message_(std::move(message)) {}
  // Sends the request built by BeginMessage... and receives the reply of `procedure`; on an
  // exception reply answers its code after finishing the read.
  uint32_t Exchange(uint16_t procedure);
  uint32_t ReadNames(std::vector<std::string>* names);

  std::unique_ptr<RpcMessage> message_;
};

// Opens a TCP connection to the connection manager of `host` (a computer name of the network,
// a name the system resolves, or a dotted address), port 1562. 0 with a transport the caller
// deletes, or the code (0xFFFE0101: no address for the name).
uint32_t ConnectToConnectionManager(const char* host, SMTransport** transport);

#endif  // TOOLS_CM_PROTOCOL_CLIENT_H_
