// SMTransport: the connected byte stream over which framed messages travel.
//
// This class crosses library boundaries (a responder receives one at creation), so the order of
// its virtual operations is part of the contract and must not change: destructor, Shutdown,
// Receive, Close, Send. Every result is a 32-bit completion code, 0 for success.
//
// Thread safety: one thread uses a transport at a time, except that Close and Shutdown may be
// called from another thread while a Receive is blocked; that Receive then answers 0xFFFE070B.
#ifndef CMGR_TRANSPORT_SM_TRANSPORT_H_
#define CMGR_TRANSPORT_SM_TRANSPORT_H_

#include <cstdint>

class SMTransport {
 public:
  virtual ~SMTransport() = default;
  // Shuts the connection down in both directions. 0, or 0xFFFE0705 when that fails; a closed
  // transport answers 0.
  virtual uint32_t Shutdown() = 0;
  // Receives exactly `length` bytes. 0 when all arrived; 0xFFFE0708 when the peer closed or the
  // receive failed (`*received` says how many arrived); 0xFFFE070B when the transport is or was
  // closed meanwhile.
  virtual uint32_t Receive(void* buffer, uint32_t length, uint32_t* received) = 0;
  // Closes the connection; later operations answer 0xFFFE070B. Always 0.
  virtual uint32_t Close() = 0;
  // Sends `length` bytes. 0 when the socket took them (`*sent` the count); 0xFFFE0709 when the
  // send failed; 0xFFFE070B on a closed transport.
  virtual uint32_t Send(const void* data, uint32_t length, uint32_t* sent) = 0;
};

#endif  // CMGR_TRANSPORT_SM_TRANSPORT_H_
