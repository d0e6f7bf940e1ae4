/*
 * Carries the connection manager over IPv4, with Connect and Listen using the same fixed port, so
 * no port number has to be published or looked up. Connect resolves the host, copies its first
 * address into a socket address and passes that to a new stream transport, which reaches the
 * caller only when connected. Listen binds the port on the wildcard address.
 */
#include "cmgr/net/tcp_protocol.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/transport/listening_socket.h"
#include "cmgr/transport/stream_socket_transport.h"
#include "platform/win32/winsock/winsock.h"

TcpProtocol* TcpProtocol::New(uint32_t* error) {
  *error = kCmSuccess;
  TcpProtocol* protocol = new (std::nothrow) TcpProtocol;
  if (protocol == nullptr) *error = kCmErrOutOfMemory;
  return protocol;
}

uint32_t TcpProtocol::Connect(const char* host, SMTransport** transport) {
  *transport = nullptr;
  // The entry belongs to Winsock and a later lookup may overwrite it, so it is not freed and the
  // address is copied out below.
  const hostent* entry = gethostbyname(host);
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
    return kCmErrNoNetworkAddress;
  SOCKADDR_IN address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = static_cast<int16_t>(AF_INET);
  // Network byte order: port 1562 is 0x061A and goes out as 06 1A.
  address.sin_port = htons(cmgr::kCmTcpPort);
  // Only the first address is tried, with the length the answer gives.
  const size_t length = std::min<size_t>(std::max<int16_t>(entry->h_length, 0), 4);
  // The clamp keeps the copy inside sin_addr: a length of 16 copies 4 bytes and a negative one
  // copies none.
  std::memcpy(&address.sin_addr, entry->h_addr_list[0], length);
  uint32_t error = 0;
  StreamSocketTransport* stream =
      StreamSocketTransport::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &error);
  if (stream == nullptr) return error;
  error = stream->Connect(sizeof address, &address);
  if (error != kCmSuccess) {
    delete stream;
    return error;
  }
  *transport = stream;
  return kCmSuccess;
}

uint32_t TcpProtocol::Listen(ListenerTransport** listener) {
  *listener = nullptr;
  SOCKADDR_IN address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = static_cast<int16_t>(AF_INET);
  address.sin_port = htons(cmgr::kCmTcpPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  uint32_t error = 0;
  *listener = ListeningSocket::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &address, &error);
  return error;
}
