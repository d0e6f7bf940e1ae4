// DatagramTransport: sends and receives single datagrams (the IPX proxy's transport).
//
// The order of the virtual operations is part of the contract (destructor, ReceiveFrom,
// SendTo, Close). Addresses are the platform's socket addresses in 16-byte areas.
// Thread safety: one thread uses it; Close may come from another thread and ends a pending
// ReceiveFrom with 0xFFFE0717. Its owner deletes it.
#ifndef CMGR_TRANSPORT_DATAGRAM_TRANSPORT_H_
#define CMGR_TRANSPORT_DATAGRAM_TRANSPORT_H_

#include <cstdint>

class DatagramTransport {
 public:
  // Closes the socket when it is still open.
  virtual ~DatagramTransport() = default;
  // Receives one datagram into `buffer` of *length bytes. 0 with *length the datagram's length,
  // *address_length and *address the sender's address (the transport's own copy, valid until
  // the next receive); 0xFFFE0718 when the receive fails (a datagram longer than the buffer
  // included); 0xFFFE0717 when the transport is closed before or during the call.
  // On error *length is 0 and the address outputs are untouched.
  virtual uint32_t ReceiveFrom(void* buffer, uint32_t* length, int32_t* address_length,
                               const void** address) = 0;
  // Sends one datagram. 0; 0xFFFE0717 when closed (before or during the call, which includes
  // the socket failing with WSAENOTSOCK); 0xFFFE0719 for any other failure.
  virtual uint32_t SendTo(const void* data, uint32_t length, int32_t address_length,
                          const void* address) = 0;
  // Closes the transport; a pending ReceiveFrom ends. Always 0.
  virtual uint32_t Close() = 0;
};

#endif  // CMGR_TRANSPORT_DATAGRAM_TRANSPORT_H_
