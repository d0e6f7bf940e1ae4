/*
 * Builds a bound, listening stream socket and hands accepted connections over as
 * StreamSocketTransport objects. New runs open, bind, listen and getsockname in that order and
 * discards the half-made listener when bind or listen fails. Accept and Close meet in the shared
 * ClosableSocket, whose closed flag decides which error a woken accept reports.
 */
#include "cmgr/transport/listening_socket.h"

#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/transport/stream_socket_transport.h"
#include "cmgr/transport/transport_alloc.h"
#include "platform/win32/winsock/winsock.h"

namespace {

constexpr int32_t kBacklog = 5;

}  // namespace

ListeningSocket::ListeningSocket(SOCKET socket) : socket_(socket) {
  std::memset(&local_address_, 0, sizeof local_address_);
}

ListeningSocket* ListeningSocket::New(int32_t family, int32_t type, int32_t protocol,
                                      void* address, uint32_t* error) {
  ListeningSocket* listener = OpenSocketTransport<ListeningSocket>(
      family, type, protocol, kCmErrTransportOpen, error,
      [](SOCKET s) { return new (std::nothrow) ListeningSocket(s); });
  if (listener == nullptr) return nullptr;
  const SOCKET s = listener->socket();
  SOCKADDR wanted;
  std::memset(&wanted, 0, sizeof wanted);
  if (address != nullptr) std::memcpy(&wanted, address, sizeof wanted);
  uint32_t code = 0;
  // A null address counts as a bind failure; the short circuit keeps bind from running on the
  // zeroed area.
  if (address == nullptr || bind(s, &wanted, sizeof wanted) == SOCKET_ERROR) {
    code = kCmErrBind;
  } else if (listen(s, kBacklog) == SOCKET_ERROR) {
    code = kCmErrListen;
  } else {
    int32_t length = sizeof listener->local_address_;
    // The bound address is what the caller wants to learn; a system that cannot say leaves
    // the requested one.
    if (getsockname(s, &listener->local_address_, &length) == SOCKET_ERROR)
      listener->local_address_ = wanted;
    std::memcpy(address, &listener->local_address_, sizeof listener->local_address_);
  }
  if (code != 0) {
    delete listener;
    SetTransportError(error, code);
    return nullptr;
  }
  return listener;
}

uint32_t ListeningSocket::Accept(SMTransport** transport) {
  SMTransport* ignored;
  if (transport == nullptr) transport = &ignored;
  *transport = nullptr;
  // Held until Accept returns, so the descriptor stays valid across retries even if Close runs
  // meanwhile.
  ClosableSocket::Use use(&socket_);
  if (!use.held()) return kCmErrTransportShutDown;
  SOCKET accepted = INVALID_SOCKET;
  while (!socket_.closed()) {
    SOCKADDR peer;
    int32_t peer_length = sizeof peer;
    accepted = accept(socket_.socket(), &peer, &peer_length);
    if (accepted != INVALID_SOCKET) break;
    // Only an interrupted accept is retried, after the loop has looked at the closed flag again.
    if (WSAGetLastError() != WSAEINTR) break;
  }
  // Close wakes accept with an ordinary failure, so the flag, not the socket error, tells a
  // shutdown from a broken accept.
  if (accepted == INVALID_SOCKET)
    return socket_.closed() ? kCmErrTransportShutDown : kCmErrAccept;
  StreamSocketTransport* wrapped = StreamSocketTransport::FromSocket(accepted, nullptr);
  if (wrapped == nullptr) {
    // Nobody else will ever close it: the peer would wait on a connection no one serves.
    closesocket(accepted);
    return socket_.closed() ? kCmErrTransportShutDown : kCmErrAccept;
  }
  *transport = wrapped;
  return 0;
}

uint32_t ListeningSocket::Close() {
  socket_.ShutDownAndClose(/*reset=*/true);
  return 0;
}
