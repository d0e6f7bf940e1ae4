// A small connection manager protocol responder for the network tests: procedures 1 (version),
// 5 (IPX proxy lookup) and 6 (host list) answered from an IpxProxy's table, every other
// procedure with procedure 0xFFFF, as the connection manager's server side answers them. Also
// the client halves of procedures 1 and 6 that the tests need.
#ifndef CMGR_NET_TESTDATA_CM_RESPONDER_H_
#define CMGR_NET_TESTDATA_CM_RESPONDER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/services/sm_version.h"

class IpxProxy;
class ListenerTransport;
class SMTransport;

namespace net_testing {

class CmResponder {
 public:
  // Takes `listener` over and serves every connection it accepts on a thread of its own.
  // `proxy` (not owned) answers procedures 5 and 6.
  CmResponder(ListenerTransport* listener, IpxProxy* proxy);
  // Closes the listener and every live connection, and waits for the threads.
  ~CmResponder();
  CmResponder(const CmResponder&) = delete;
  CmResponder& operator=(const CmResponder&) = delete;

 private:
  void AcceptLoop();
  void Serve(SMTransport* transport);

  ListenerTransport* listener_;
  IpxProxy* proxy_;
  std::mutex mu_;
  std::vector<SMTransport*> live_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Procedure 1: the peer's version block.
uint32_t QueryVersion(SMTransport* transport, _SMVersion* version);
// Procedure 6: the host names the peer's proxy table lists for `pattern`.
uint32_t QueryHostList(SMTransport* transport, const char* pattern,
                       std::vector<std::string>* hosts);

}  // namespace net_testing

#endif  // CMGR_NET_TESTDATA_CM_RESPONDER_H_
