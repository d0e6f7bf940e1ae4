// StreamSocketTransport: the SMTransport over a connected stream socket (TCP, or SPX II once
// the IPX layer provides it).
//
// Made by New (a socket of our own, then Connect) or FromSocket (a socket that a listener
// accepted). The transport owns its socket. Close sets the closed flag, shuts the connection
// down in both directions (which wakes a Receive or Send blocked in another thread), asks for a
// reset instead of a lingering close (SO_LINGER on, 0 seconds) and closes the descriptor as
// soon as no call is inside it (see ClosableSocket). Every later call answers 0xFFFE070B, and
// so does a call that was blocked when another thread closed the transport.
//
// Thread safety: one thread uses the transport at a time; Close and Shutdown may also come
// from another thread. The owner deletes it (REQUIRES: no call in progress).
#ifndef CMGR_TRANSPORT_STREAM_SOCKET_TRANSPORT_H_
#define CMGR_TRANSPORT_STREAM_SOCKET_TRANSPORT_H_

#include <cstdint>

#include "cmgr/transport/closable_socket.h"
#include "cmgr/transport/sm_transport.h"
#include "platform/win32/winsock/winsock_types.h"

class StreamSocketTransport : public SMTransport {
 public:
  // Opens a socket (0xFFFE0707 on failure) and binds it to the family's any address, 16 zero
  // bytes with the family set, so that the system chooses the port (0xFFFE0706 on failure).
  // 0xFFFEFFFD when memory runs out. Null with *error on failure; *error 0 on success.
  static StreamSocketTransport* New(int32_t family, int32_t type, int32_t protocol,
                                    uint32_t* error);
  // Wraps a socket that accept returned. Null with 0xFFFEFFFD when memory runs out; the socket
  // then stays the caller's to close.
  static StreamSocketTransport* FromSocket(SOCKET accepted, uint32_t* error);

  ~StreamSocketTransport() override = default;

  uint32_t Shutdown() override;
  // Loops until `length` bytes arrived. 0xFFFE0708 when the peer closes or the receive fails
  // first, with *received the bytes that did arrive; signals do not end it.
  uint32_t Receive(void* buffer, uint32_t length, uint32_t* received) override;
  uint32_t Close() override;
  // Loops until the socket took every byte (*sent), or fails with 0xFFFE0709; a length of 0
  // answers 0 without touching the socket. Never raises SIGPIPE.
  uint32_t Send(const void* data, uint32_t length, uint32_t* sent) override;

  // Connects a transport made by New. 0xFFFE070B when closed; 0xFFFE0701 for a length over 16
  // (without connecting); otherwise the address is copied into a zero-filled 16-byte area and
  // connected with length 16, 0xFFFE0703 on failure.
  uint32_t Connect(uint32_t address_length, const void* address);

  // The socket, for diagnostics and tests; INVALID_SOCKET once closed.
  SOCKET socket() const { return socket_.socket(); }
  bool closed() const { return socket_.closed(); }

 private:
  explicit StreamSocketTransport(SOCKET socket) : socket_(socket) {}

  ClosableSocket socket_;
};

#endif  // CMGR_TRANSPORT_STREAM_SOCKET_TRANSPORT_H_
