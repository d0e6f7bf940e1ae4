// TCP clients of a connection manager listening on port 1562 of a machine's loopback address,
// for the tests that start one.
#ifndef CMGR_KELCMNT_TESTDATA_CM_TCP_CLIENT_H_
#define CMGR_KELCMNT_TESTDATA_CM_TCP_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "cmgr/rpc/socket_pair_transport.h"
#include "tools/cm_protocol_client.h"

// A TCP connection to port 1562 of `address`, or -1.
int ConnectCmTcp(const std::string& address);

// One client connection speaking the connection manager protocol; protocol is null when the
// connection could not be made.
struct CmTcpClient {
  explicit CmTcpClient(const std::string& address);
  // A version request: 0, or the code that ended it.
  uint32_t Version();

  int fd = -1;
  std::unique_ptr<SocketPairTransport> transport;  // owns fd
  std::unique_ptr<CmProtocolClient> protocol;
};

// Holds TCP port 1562 of an address, so that no connection manager can listen there.
class CmPortHolder {
 public:
  explicit CmPortHolder(const std::string& address);
  ~CmPortHolder();
  CmPortHolder(const CmPortHolder&) = delete;
  CmPortHolder& operator=(const CmPortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

#endif  // CMGR_KELCMNT_TESTDATA_CM_TCP_CLIENT_H_
