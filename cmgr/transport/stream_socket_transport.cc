/*
 * Carries a byte stream over one socket, looping over partial transfers until the requested count
 * has moved. A transport comes from New, which binds it and leaves Connect to the caller, or from
 * FromSocket, already connected. The blocking calls hold a ClosableSocket::Use while they touch
 * the descriptor and look at the closed flag afterwards, so a Close from another thread is
 * reported as kCmErrTransportShutDown rather than as a read, write or connect error.
 */
#include "cmgr/transport/stream_socket_transport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/transport/transport_alloc.h"
#include "platform/win32/winsock/winsock.h"

namespace {

// One socket call moves at most this much; the loops move the rest.
constexpr uint32_t kMaxChunk = 1u << 30;

// Socket calls take a signed 32-bit length: 3 GiB cast directly would turn negative, while here it
// goes as three 1 GiB pieces.
int32_t Chunk(uint32_t remaining) { return static_cast<int32_t>(std::min(remaining, kMaxChunk)); }

// Every Send is a whole framed fragment, so holding back its tail for the peer's acknowledgement
// only adds a delayed-ACK pause to each request and reply. Sockets without the option (SPX)
// simply keep their default.
void SendFragmentsAtOnce(SOCKET socket) {
  const int32_t on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

StreamSocketTransport* StreamSocketTransport::New(int32_t family, int32_t type, int32_t protocol,
                                                  uint32_t* error) {
  StreamSocketTransport* transport = OpenSocketTransport<StreamSocketTransport>(
      family, type, protocol, kCmErrTransportOpen, error,
      [](SOCKET s) { return new (std::nothrow) StreamSocketTransport(s); });
  if (transport == nullptr) return nullptr;
  SOCKADDR any;
  std::memset(&any, 0, sizeof any);
  any.sa_family = static_cast<uint16_t>(family);
  if (bind(transport->socket(), &any, sizeof any) == SOCKET_ERROR) {
    // The transport owns the socket, so deleting it closes the descriptor as well.
    delete transport;
    SetTransportError(error, kCmErrBind);
    return nullptr;
  }
  return transport;
}

StreamSocketTransport* StreamSocketTransport::FromSocket(SOCKET accepted, uint32_t* error) {
  SetTransportError(error, 0);
  StreamSocketTransport* transport = nullptr;
  if (!transport_testing::TakeAllocationFailure())
    transport = new (std::nothrow) StreamSocketTransport(accepted);
  if (transport == nullptr) {
    SetTransportError(error, kCmErrOutOfMemory);
    return nullptr;
  }
  SendFragmentsAtOnce(accepted);
  return transport;
}

uint32_t StreamSocketTransport::Shutdown() {
  ClosableSocket::Use use(&socket_);
  if (!use.held()) return 0;
  if (shutdown(socket_.socket(), SD_BOTH) == SOCKET_ERROR) return kCmErrForcedShutdown;
  return 0;
}

uint32_t StreamSocketTransport::Receive(void* buffer, uint32_t length, uint32_t* received) {
  uint32_t ignored;
  if (received == nullptr) received = &ignored;
  *received = 0;
  ClosableSocket::Use use(&socket_);
  if (!use.held()) return kCmErrTransportShutDown;
  char* out = static_cast<char*>(buffer);
  uint32_t result = 0;
  while (*received < length && !socket_.closed()) {
    // With length 10 and 4 bytes in so far, this asks for 6 more at out + 4.
    const int32_t n = recv(socket_.socket(), out + *received, Chunk(length - *received), 0);
    if (n > 0) {
      *received += static_cast<uint32_t>(n);
      continue;
    }
    // A signal is no reason to give up; the loop test sees a Close that came meanwhile.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    // Reached with n 0, when the peer closed its side, or with a real error; *received keeps the
    // bytes that came before.
    result = kCmErrTransportRead;
    break;
  }
  // A Close from another thread wins over whatever the interrupted recv answered.
  if (socket_.closed()) return kCmErrTransportShutDown;
  return result;
}

uint32_t StreamSocketTransport::Close() {
  socket_.ShutDownAndClose(/*reset=*/true);
  return 0;
}

uint32_t StreamSocketTransport::Send(const void* data, uint32_t length, uint32_t* sent) {
  uint32_t ignored;
  if (sent == nullptr) sent = &ignored;
  *sent = 0;
  // Tested before the zero length, so an empty send on a closed transport still reports the
  // shutdown.
  if (socket_.closed()) return kCmErrTransportShutDown;
  if (length == 0) return 0;
  ClosableSocket::Use use(&socket_);
  if (!use.held()) return kCmErrTransportShutDown;
  const char* in = static_cast<const char*>(data);
  uint32_t result = 0;
  while (*sent < length && !socket_.closed()) {
    const int32_t n = send(socket_.socket(), in + *sent, Chunk(length - *sent), 0);
    if (n > 0) {
      *sent += static_cast<uint32_t>(n);
      continue;
    }
    // An interrupted send moved nothing, so the retry starts at the same offset.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    result = kCmErrTransportWrite;
    break;
  }
  // Close wins even when every byte was already taken, so *sent can equal length beside this
  // error.
  if (socket_.closed()) return kCmErrTransportShutDown;
  return result;
}

uint32_t StreamSocketTransport::Connect(uint32_t address_length, const void* address) {
  ClosableSocket::Use use(&socket_);
  if (!use.held()) return kCmErrTransportShutDown;
  // Must come before the copy, since area holds only 16 bytes.
  if (address_length > sizeof(SOCKADDR)) return kCmErrAddressTooBig;
  SOCKADDR area;
  std::memset(&area, 0, sizeof area);
  if (address_length > 0) std::memcpy(&area, address, address_length);
  const int32_t rc = connect(socket_.socket(), &area, sizeof area);
  // Looked at before rc, because a Close during connect also makes it fail and would otherwise be
  // reported as kCmErrConnect.
  if (socket_.closed()) return kCmErrTransportShutDown;
  if (rc == SOCKET_ERROR) return kCmErrConnect;
  SendFragmentsAtOnce(socket_.socket());
  return 0;
}
