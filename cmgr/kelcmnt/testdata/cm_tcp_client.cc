/*
 * Opens TCP connections to port 1562 of a given address, as a bare descriptor or wrapped in a
 * transport and a protocol client, or occupies that port. Failures are left for the caller to see:
 * -1 from ConnectCmTcp, a null protocol in CmTcpClient, held() false in CmPortHolder.
 */
#include "cmgr/kelcmnt/testdata/cm_tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmgr/errors/cm_errors.h"

namespace {

sockaddr_in CmAddress(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1562);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

int ConnectCmTcp(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = CmAddress(address);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

CmTcpClient::CmTcpClient(const std::string& address) : fd(ConnectCmTcp(address)) {
  // Without a connection both pointers stay null, and Version() answers kCmErrConnect instead of
  // using them.
  if (fd < 0) return;
  transport = std::make_unique<SocketPairTransport>(fd);
  uint32_t error = 0;
  protocol = CmProtocolClient::New(transport.get(), &error);
}

uint32_t CmTcpClient::Version() {
  _SMVersion block;
  return protocol ? protocol->Version(&block) : kCmErrConnect;
}

CmPortHolder::CmPortHolder(const std::string& address)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in sa = CmAddress(address);
  held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(fd_, 1) == 0;
}

CmPortHolder::~CmPortHolder() {
  if (fd_ >= 0) close(fd_);
}
