// Conversations over memory for the procedure tests: what a side sends, and a side with a
// message waiting to be read.
#ifndef TSARESP_PROTOCOL_TSA_TEST_WIRE_FOR_TEST_H_
#define TSARESP_PROTOCOL_TSA_TEST_WIRE_FOR_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/rpc_message.h"
#include "tsaresp/protocol/wire_bytes_for_test.h"

namespace wire {

// One side of a conversation over a memory transport holding `input`.
class Side {
 public:
  explicit Side(Bytes input = {}, uint32_t buffer_size = 4096) : transport_(std::move(input)) {
    uint32_t error = 0;
    message_ = RpcMessage::New(&transport_, buffer_size, &error);
  }
  RpcMessage* message() { return message_.get(); }
  MemoryTransport& transport() { return transport_; }
  const Bytes& sent() const { return transport_.sent(); }
  // Receives the waiting request as the responder does (any procedure, first fragment buffered).
  uint16_t ReceiveRequest() {
    uint16_t procedure = RpcMessage::kAnyProcedure;
    EXPECT_EQ(message_->Receive(&procedure, true), 0u);
    return procedure;
  }
  // Whether every input byte has been taken: the reader stopped at the message boundary.
  bool AllTaken() const { return transport_.remaining() == 0; }

 private:
  MemoryTransport transport_;
  std::unique_ptr<RpcMessage> message_;
};

}  // namespace wire

#endif  // TSARESP_PROTOCOL_TSA_TEST_WIRE_FOR_TEST_H_
