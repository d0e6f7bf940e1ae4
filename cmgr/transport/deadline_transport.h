// DeadlineTransport: a transport that closes itself when its peer is too slow before the
// conversation is established.
//
// A peer that connects and then sends nothing, or half a message, must not hold one of the
// server's few connection places for good. While armed (from construction), a Receive waits at
// most until a deadline on the platform clock:
//   - for a request to begin: 60 s from construction, or from the last AwaitRequest;
//   - once it has begun (its first byte arrived): 30 s from then, and never later than that.
// Only time spent waiting in Receive counts: the server's own work on a request never does.
// When the deadline passes, the wrapped transport is closed from the timer thread; the Receive
// blocked in it answers 0xFFFE070B and the conversation ends as on a closed transport. The owner
// says when it waits for the next request (AwaitRequest) and when the conversation is
// established and its peer may idle as long as it likes (Disarm: a backup engine between
// requests waits for its operator).
//
// Ownership: the wrapped transport is the caller's and must outlive this object.
// Thread safety: as SMTransport (one thread uses it; Close and Shutdown from any).
#ifndef CMGR_TRANSPORT_DEADLINE_TRANSPORT_H_
#define CMGR_TRANSPORT_DEADLINE_TRANSPORT_H_

#include <cstdint>

#include "cmgr/transport/sm_transport.h"
#include "platform/core/deadline.h"

class DeadlineTransport : public SMTransport {
 public:
  static constexpr uint64_t kRequestWithinMs = 60000;
  static constexpr uint64_t kMessageWithinMs = 30000;

  explicit DeadlineTransport(SMTransport* transport);
  ~DeadlineTransport() override = default;
  DeadlineTransport(const DeadlineTransport&) = delete;
  DeadlineTransport& operator=(const DeadlineTransport&) = delete;

  uint32_t Shutdown() override { return transport_->Shutdown(); }
  uint32_t Receive(void* buffer, uint32_t length, uint32_t* received) override;
  uint32_t Close() override { return transport_->Close(); }
  uint32_t Send(const void* data, uint32_t length, uint32_t* sent) override {
    return transport_->Send(data, length, sent);
  }

  // The next Receive starts a new request, which has 60 s from now to begin.
  void AwaitRequest();
  // No more deadlines.
  void Disarm();
  // Whether a deadline closed the transport.
  bool expired() const { return deadline_.expired(); }
  SMTransport* wrapped() const { return transport_; }

 private:
  SMTransport* const transport_;
  kel::Deadline deadline_;
  bool armed_ = true;
  bool in_request_ = false;
  uint64_t request_by_ = 0;  // when a request must have begun
  uint64_t message_by_ = 0;  // when the request that began must be whole
};

#endif  // CMGR_TRANSPORT_DEADLINE_TRANSPORT_H_
