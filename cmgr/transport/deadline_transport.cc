/*
 * Splits the first read of a request into one byte and the remainder, so that each part waits
 * under its own deadline. The deadline's callback closes the wrapped transport, which ends the
 * blocked read.
 */
#include "cmgr/transport/deadline_transport.h"

#include <algorithm>

#include "platform/core/clock.h"

DeadlineTransport::DeadlineTransport(SMTransport* transport)
    : transport_(transport), deadline_([transport] { transport->Close(); }) {
  request_by_ = kel::NowMs() + kRequestWithinMs;
}

uint32_t DeadlineTransport::Receive(void* buffer, uint32_t length, uint32_t* received) {
  // A zero length must not get as far as the one-byte read below, which would write past an empty
  // buffer.
  if (!armed_ || length == 0) return transport_->Receive(buffer, length, received);
  uint32_t first = 0;
  if (!in_request_) {
    // The first byte starts the request's own, shorter time.
    deadline_.ArmAt(request_by_);
    const uint32_t rc = transport_->Receive(buffer, 1, &first);
    if (received != nullptr) *received = first;
    if (rc != 0) {
      deadline_.Cancel();
      return rc;
    }
    in_request_ = true;
    // A first byte 50 s into the wait leaves min(60, 80) = 60, so 10 s for the rest; one at 5 s
    // gives until 35 s.
    message_by_ = std::min(request_by_, kel::NowMs() + kMessageWithinMs);
    if (length == 1) {
      deadline_.Cancel();
      return 0;
    }
  }
  deadline_.ArmAt(message_by_);
  uint32_t rest = 0;
  const uint32_t rc =
      transport_->Receive(static_cast<char*>(buffer) + first, length - first, &rest);
  deadline_.Cancel();
  if (received != nullptr) *received = first + rest;
  return rc;
}

void DeadlineTransport::AwaitRequest() {
  if (!armed_) return;
  in_request_ = false;
  request_by_ = kel::NowMs() + kRequestWithinMs;
}

void DeadlineTransport::Disarm() {
  armed_ = false;
  deadline_.Cancel();
}
