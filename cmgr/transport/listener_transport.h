// ListenerTransport: waits for incoming connections and hands each over as a new SMTransport.
//
// The order of the virtual operations is part of the contract (destructor, Accept, Close).
// Thread safety: one thread accepts; Close may come from another thread and ends a pending
// Accept with 0xFFFE070B. The listener thread deletes its listener.
#ifndef CMGR_TRANSPORT_LISTENER_TRANSPORT_H_
#define CMGR_TRANSPORT_LISTENER_TRANSPORT_H_

#include <cstdint>

#include "cmgr/transport/sm_transport.h"

class ListenerTransport {
 public:
  // Closes the socket when it is still open.
  virtual ~ListenerTransport() = default;
  // Waits for a connection. 0 with *transport a new transport that the caller owns;
  // 0xFFFE0702 when accepting fails; 0xFFFE070B when the listener is closed (before or during
  // the wait). *transport is null on every error.
  virtual uint32_t Accept(SMTransport** transport) = 0;
  // Closes the listener; a pending Accept ends. Always 0.
  virtual uint32_t Close() = 0;
};

#endif  // CMGR_TRANSPORT_LISTENER_TRANSPORT_H_
