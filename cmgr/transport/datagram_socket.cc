/*
 * Sends and receives datagrams on a socket that another thread may close at any moment. New opens
 * and binds the socket and reports the address it got; after that, ReceiveFrom and SendTo each
 * hold the ClosableSocket for the length of the call and retry when a signal interrupts them. Both
 * look at the closed flag again after the system call, so a close that happens meanwhile is
 * reported as kCmErrDatagramShutDown, whatever the call itself returned.
 */
#include "cmgr/transport/datagram_socket.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/transport/transport_alloc.h"
#include "platform/win32/winsock/winsock.h"

namespace {

int32_t Clamp(uint32_t length) {
  // The socket calls take a signed length; without the limit, 0x80000000 would turn negative.
  return static_cast<int32_t>(std::min<uint32_t>(length, 0x7FFFFFFFu));
}

}  // namespace

DatagramSocket::DatagramSocket(SOCKET socket) : socket_(socket) {
  std::memset(&sender_, 0, sizeof sender_);
}

DatagramSocket* DatagramSocket::New(int32_t family, int32_t type, int32_t protocol,
                                    int32_t broadcast, int32_t address_length, void* address,
                                    uint32_t* error) {
  DatagramSocket* transport = OpenSocketTransport<DatagramSocket>(
      family, type, protocol, kCmErrDatagramOpen, error,
      [](SOCKET s) { return new (std::nothrow) DatagramSocket(s); });
  if (transport == nullptr) return nullptr;
  const SOCKET s = transport->socket();
  uint32_t code = 0;
  if (broadcast != 0) {
    const int32_t on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) ==
        SOCKET_ERROR)
      code = kCmErrDatagramBroadcast;
  }
  // Each step runs only while code is still 0, so the first failure is the one reported.
  if (code == 0 &&
      bind(s, static_cast<const SOCKADDR*>(address), address_length) == SOCKET_ERROR)
    code = kCmErrDatagramBind;
  if (code == 0) {
    SOCKADDR bound;
    std::memset(&bound, 0, sizeof bound);
    int32_t bound_length = sizeof bound;
    // A failure here is not an error: the transport is still returned and the caller's address
    // stays as it was.
    if (getsockname(s, &bound, &bound_length) == 0) {
      // The smallest of the three lengths wins: a caller's area of 8 bytes receives 8 of the 16
      // bound bytes.
      const int32_t n = std::min<int32_t>(std::min<int32_t>(address_length, bound_length), 16);
      if (n > 0) std::memcpy(address, &bound, static_cast<size_t>(n));
    }
  }
  if (code != 0) {
    // Deleting the transport also closes its socket, so a failed creation leaves no descriptor
    // open.
    delete transport;
    SetTransportError(error, code);
    return nullptr;
  }
  return transport;
}

uint32_t DatagramSocket::ReceiveFrom(void* buffer, uint32_t* length, int32_t* address_length,
                                     const void** address) {
  // The capacity is saved before the length is cleared, so every failure leaves the caller with a
  // length of 0.
  const uint32_t capacity = *length;
  *length = 0;
  ClosableSocket::Use use(&socket_);
  if (!use.held()) return kCmErrDatagramShutDown;
  int32_t n = SOCKET_ERROR;
  int32_t from_length = sizeof sender_;
  while (!socket_.closed()) {
    // recvfrom overwrites this length, so it is set again before each retry.
    from_length = sizeof sender_;
    n = recvfrom(socket_.socket(), static_cast<char*>(buffer), Clamp(capacity), 0, &sender_,
                 &from_length);
    if (n != SOCKET_ERROR || WSAGetLastError() != WSAEINTR) break;
  }
  // Also when the shutdown of a Close woke the call, which then reports an empty datagram.
  if (socket_.closed()) return kCmErrDatagramShutDown;
  if (n == SOCKET_ERROR) return kCmErrDatagramReceive;
  *length = static_cast<uint32_t>(n);
  if (address_length != nullptr) *address_length = from_length;
  // This points into the transport, not to a copy: the next ReceiveFrom overwrites it, and it dies
  // with the transport.
  if (address != nullptr) *address = &sender_;
  return 0;
}

uint32_t DatagramSocket::SendTo(const void* data, uint32_t length, int32_t address_length,
                                const void* address) {
  ClosableSocket::Use use(&socket_);
  if (!use.held()) return kCmErrDatagramShutDown;
  // Stays an error if the socket is closed before the first pass of the loop.
  int32_t n = SOCKET_ERROR;
  int32_t error = 0;
  while (!socket_.closed()) {
    n = sendto(socket_.socket(), static_cast<const char*>(data), Clamp(length), 0,
               static_cast<const SOCKADDR*>(address), address_length);
    if (n != SOCKET_ERROR) break;
    error = WSAGetLastError();
    // Signals are retried; a socket closed under the call reads as the transport's closing.
    if (error != WSAEINTR) break;
  }
  if (socket_.closed()) return kCmErrDatagramShutDown;
  if (n == SOCKET_ERROR) return error == WSAENOTSOCK ? kCmErrDatagramShutDown
                                                     : kCmErrDatagramWrite;
  return 0;
}

uint32_t DatagramSocket::Close() {
  // Unconnected datagram sockets answer ENOTCONN to the shutdown, but a pending recvfrom is
  // woken all the same.
  socket_.ShutDownAndClose(/*reset=*/false);
  return 0;
}
