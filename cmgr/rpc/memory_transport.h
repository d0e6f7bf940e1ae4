// MemoryTransport: an SMTransport over bytes in memory, for tests and fuzzing of the framing.
//
// Receive takes from the input given at construction (or by Append) and fails with 0xFFFE0708
// when it runs out, as a peer closing mid-receive would; Send collects everything sent. It records
// how far the input has been consumed, so a test can check that a reader stops exactly at a
// message boundary. Close makes every later call answer 0xFFFE070B. A send can be made to fail.
//
// Thread safety: none; one thread uses it.
#ifndef CMGR_RPC_MEMORY_TRANSPORT_H_
#define CMGR_RPC_MEMORY_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cmgr/transport/sm_transport.h"

class MemoryTransport : public SMTransport {
 public:
  MemoryTransport() = default;
  explicit MemoryTransport(std::vector<uint8_t> input) : input_(std::move(input)) {}
  MemoryTransport(const uint8_t* data, size_t size) : input_(data, data + size) {}

  uint32_t Shutdown() override { return 0; }
  uint32_t Receive(void* buffer, uint32_t length, uint32_t* received) override;
  uint32_t Close() override;
  uint32_t Send(const void* data, uint32_t length, uint32_t* sent) override;

  void Append(const std::vector<uint8_t>& more) {
    input_.insert(input_.end(), more.begin(), more.end());
  }
  // The input bytes received so far.
  size_t consumed() const { return consumed_; }
  size_t remaining() const { return input_.size() - consumed_; }
  // Everything sent, and the sizes of the single Send calls.
  const std::vector<uint8_t>& sent() const { return sent_; }
  const std::vector<uint32_t>& send_sizes() const { return send_sizes_; }
  void ClearSent() { sent_.clear(); send_sizes_.clear(); }
  // The next Send calls, after `after` successful ones, answer `code`.
  void FailSendsAfter(int after, uint32_t code) {
    sends_before_failure_ = after;
    send_failure_ = code;
  }

 private:
  std::vector<uint8_t> input_;
  size_t consumed_ = 0;
  std::vector<uint8_t> sent_;
  std::vector<uint32_t> send_sizes_;
  int sends_before_failure_ = -1;
  uint32_t send_failure_ = 0;
  bool closed_ = false;
};

#endif  // CMGR_RPC_MEMORY_TRANSPORT_H_
