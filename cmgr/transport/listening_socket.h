// ListeningSocket: the ListenerTransport over a listening stream socket.
//
// Close sets the closed flag and shuts the socket down, which wakes an accept blocked in
// another thread (a Linux close alone would not); the descriptor is closed once no call is
// inside it (see ClosableSocket), so its number is never reused under the accepting thread.
#ifndef CMGR_TRANSPORT_LISTENING_SOCKET_H_
#define CMGR_TRANSPORT_LISTENING_SOCKET_H_

#include <cstdint>

#include "cmgr/transport/closable_socket.h"
#include "cmgr/transport/listener_transport.h"
#include "platform/win32/winsock/winsock_types.h"

class ListeningSocket : public ListenerTransport {
 public:
  // Opens a socket (0xFFFE0707), binds it to the 16-byte `address` (0xFFFE0706), listens with
  // a backlog of 5 (0xFFFE070A) and copies the bound address, as getsockname reports it, back
  // into `address`, so the caller learns the port the system chose. 0xFFFEFFFD when memory
  // runs out. Null with *error on failure.
  // REQUIRES: `address` points to 16 bytes.
  static ListeningSocket* New(int32_t family, int32_t type, int32_t protocol, void* address,
                              uint32_t* error);

  ~ListeningSocket() override = default;

  // An accepted connection whose transport cannot be made (no memory) is closed at once, so its
  // peer is not left waiting, and answers 0xFFFE0702 like any other failed accept.
  uint32_t Accept(SMTransport** transport) override;
  uint32_t Close() override;

  // The bound address (16 bytes).
  const SOCKADDR& local_address() const { return local_address_; }
  SOCKET socket() const { return socket_.socket(); }
  bool closed() const { return socket_.closed(); }

 private:
  explicit ListeningSocket(SOCKET socket);

  SOCKADDR local_address_;
  ClosableSocket socket_;
};

#endif  // CMGR_TRANSPORT_LISTENING_SOCKET_H_
