/*
 * Stands in for a peer: Receive copies from a cursor over the prepared input, Send appends to a
 * record, and both refuse once closed_ is set.
 */
#include "cmgr/rpc/memory_transport.h"

#include <algorithm>
#include <cstring>

#include "cmgr/errors/cm_errors.h"

uint32_t MemoryTransport::Receive(void* buffer, uint32_t length, uint32_t* received) {
  if (received != nullptr) *received = 0;
  if (closed_) return kCmErrTransportShutDown;
  // With 3 bytes left, a request for 8 delivers those 3, reports them and answers a read error.
  const size_t n = std::min<size_t>(length, remaining());
  if (n > 0) std::memcpy(buffer, input_.data() + consumed_, n);
  consumed_ += n;
  if (received != nullptr) *received = static_cast<uint32_t>(n);
  return n == length ? 0 : kCmErrTransportRead;
}

uint32_t MemoryTransport::Close() {
  closed_ = true;
  return 0;
}

uint32_t MemoryTransport::Send(const void* data, uint32_t length, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (closed_) return kCmErrTransportShutDown;
  // The initial -1 means no failure. A count of 2 lets two sends through, then stays at 0 and
  // fails the rest.
  if (sends_before_failure_ == 0) return send_failure_;
  if (sends_before_failure_ > 0) --sends_before_failure_;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  sent_.insert(sent_.end(), p, p + length);
  send_sizes_.push_back(length);
  if (sent != nullptr) *sent = length;
  return 0;
}
