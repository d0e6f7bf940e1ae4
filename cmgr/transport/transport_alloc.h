// Allocation of the transport objects, with a test hook that makes it fail, so that the paths
// the transports take when memory runs out (0xFFFEFFFD, an accepted socket that cannot be
// wrapped) are tested for real; and the first steps that every transport factory shares.
#ifndef CMGR_TRANSPORT_TRANSPORT_ALLOC_H_
#define CMGR_TRANSPORT_TRANSPORT_ALLOC_H_

#include <cstdint>

#include "cmgr/errors/cm_errors.h"
#include "platform/win32/winsock/winsock.h"

namespace transport_testing {
// The next `count` transport allocations of the process fail (0 stops failing).
void FailTransportAllocations(int32_t count);
// For the factories, before each allocation: true when this one must fail.
bool TakeAllocationFailure();
}  // namespace transport_testing

// *error = code, for the factories' optional out error word.
inline void SetTransportError(uint32_t* error, uint32_t code) {
  if (error != nullptr) *error = code;
}

// Opens a socket of (family, type, protocol) and hands it to `wrap`, which makes the transport
// object that owns it (new (std::nothrow) ...). Answers the object with *error 0; or null with
// *error `open_failed` when no socket can be opened, or 0xFFFEFFFD when memory runs out (the
// socket is closed again).
template <typename Transport, typename Wrap>
Transport* OpenSocketTransport(int32_t family, int32_t type, int32_t protocol,
                               uint32_t open_failed, uint32_t* error, Wrap wrap) {
  SetTransportError(error, 0);
  if (transport_testing::TakeAllocationFailure()) {
    SetTransportError(error, kCmErrOutOfMemory);
    return nullptr;
  }
  const SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) {
    SetTransportError(error, open_failed);
    return nullptr;
  }
  Transport* transport = wrap(s);
  if (transport == nullptr) {
    closesocket(s);
    SetTransportError(error, kCmErrOutOfMemory);
  }
  return transport;
}

#endif  // CMGR_TRANSPORT_TRANSPORT_ALLOC_H_
