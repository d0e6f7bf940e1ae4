// DatagramSocket: the DatagramTransport over a datagram socket (UDP, or IPX once the IPX layer
// provides it).
//
// Close sets the closed flag and shuts the socket down, which wakes a recvfrom blocked in
// another thread; the descriptor is closed once no call is inside it (see ClosableSocket), and
// exactly once, whether by Close or by the destructor.
#ifndef CMGR_TRANSPORT_DATAGRAM_SOCKET_H_
#define CMGR_TRANSPORT_DATAGRAM_SOCKET_H_

#include <cstdint>

#include "cmgr/transport/closable_socket.h"
#include "cmgr/transport/datagram_transport.h"
#include "platform/win32/winsock/winsock_types.h"

class DatagramSocket : public DatagramTransport {
 public:
  // Opens a socket (0xFFFE0714); with a non-zero `broadcast` sets SO_BROADCAST (0xFFFE0715);
  // binds it to `address` of `address_length` bytes (0xFFFE0716) and writes the bound address,
  // as getsockname reports it, back into the caller's area (at most `address_length` bytes, at
  // most 16). 0xFFFEFFFD when memory runs out. Null with *error on failure.
  static DatagramSocket* New(int32_t family, int32_t type, int32_t protocol, int32_t broadcast,
                             int32_t address_length, void* address, uint32_t* error);

  ~DatagramSocket() override = default;

  uint32_t ReceiveFrom(void* buffer, uint32_t* length, int32_t* address_length,
                       const void** address) override;
  uint32_t SendTo(const void* data, uint32_t length, int32_t address_length,
                  const void* address) override;
  uint32_t Close() override;

  SOCKET socket() const { return socket_.socket(); }
  bool closed() const { return socket_.closed(); }

 private:
  explicit DatagramSocket(SOCKET socket);

  ClosableSocket socket_;
  // The last sender's address.
  SOCKADDR sender_;
};

#endif  // CMGR_TRANSPORT_DATAGRAM_SOCKET_H_
