// CmConnection: one accepted connection speaking the connection manager protocol.
//
// The client sends a request, the server answers under the same procedure number, and this
// repeats until receiving or sending fails. Procedures (wire fields in the handlers' comments;
// strings are a 32-bit length and the bytes, read into at most the limit given, a longer text
// being cut):
//   1 version            -> six bytes of the version block, then its OS name
//   2 list services      name (64), type (64), version (32) patterns -> names, then ""
//   3 connect to service name (64), type (64), version (32) -> empty; then the service's
//                        responder owns the connection until it fails
//   4 port-map lookup    service name (64) -> 16-bit TCP port
//   5 IPX proxy lookup   host name (64) -> 12-byte IPX address
//   6 host list          wildcard pattern (64) -> host names, then ""
//   other                -> procedure 0xFFFF with an empty payload
// Every procedure but 1 may answer an exception carrying a completion code instead; the
// connection goes on. Strings missing at the end of a request are read as empty.
//
// Until a connect to a service hands the connection over, its peer has 60 s for each request
// and 30 s to finish one it began (DeadlineTransport); then the connection is closed, so that
// silent or stalled peers cannot hold the manager's places. The responder keeps its own time.
//
// Ownership: the connection manager and the transport are not owned (the transport is the
// connection thread's); the message object is.
// Thread safety: one connection thread uses the object.
#ifndef CMGR_KELCMNT_CM_CONNECTION_H_
#define CMGR_KELCMNT_CM_CONNECTION_H_

#include <cstdint>
#include <memory>

#include "cmgr/rpc/rpc_message.h"
#include "cmgr/transport/deadline_transport.h"

class ConnectManager;
class SegmentedArray;
class SMTransport;
struct ServiceKey;

class CmConnection {
 public:
  static constexpr uint32_t kMessageSize = 4096;
  static constexpr uint16_t kUnknownProcedureReply = 0xFFFF;

  // Null with *error 0xFFFEFFFD (no memory) or the message object's code.
  static CmConnection* New(SMTransport* transport, ConnectManager* manager, uint32_t* error);
  ~CmConnection();
  CmConnection(const CmConnection&) = delete;
  CmConnection& operator=(const CmConnection&) = delete;

  // Serves requests until an operation fails and answers that code (never 0). After a
  // successful connect to a service it answers what the service's responder answered.
  uint32_t Serve();

 private:
  CmConnection(SMTransport* transport, ConnectManager* manager)
      : manager_(manager), transport_(transport), timed_(transport) {}

  uint32_t OnVersion();
  uint32_t OnListServices();
  uint32_t OnConnect();
  uint32_t OnPortmapLookup();
  uint32_t OnIpxProxyLookup();
  uint32_t OnHostList();
  uint32_t OnUnknown();
  // Sends an exception reply of `procedure` carrying `code`.
  uint32_t SendException(uint16_t procedure, uint32_t code);
  // Reads a string into `buffer` (limit + 1 bytes): cut to `limit`, empty when missing.
  void ReadText(char* buffer, uint32_t limit);
  // Reads a request's name (64), type (64) and version (32) and ends the reading: FinishRead's
  // code.
  uint32_t ReadServiceKey(ServiceKey* key);
  // Writes each 65-byte name of `names` (null: none), then the empty string that ends a list.
  void WriteNames(SegmentedArray* names);

  ConnectManager* const manager_;
  SMTransport* const transport_;
  DeadlineTransport timed_;  // what message_ reads through, until the connect
  std::unique_ptr<RpcMessage> message_;
};

#endif  // CMGR_KELCMNT_CM_CONNECTION_H_
