// SocketPairTransport: an SMTransport over one end of a Unix-domain stream socket pair, for tests
// and benchmarks that need a real kernel byte stream between two threads.
//
// It owns its descriptor. Receive waits for the whole count; Send loops until every byte is taken.
// Thread safety: one thread at a time, like every transport.
#ifndef CMGR_RPC_SOCKET_PAIR_TRANSPORT_H_
#define CMGR_RPC_SOCKET_PAIR_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "cmgr/transport/sm_transport.h"

class SocketPairTransport : public SMTransport {
 public:
  // Makes both ends of a new pair; false when the system refuses.
  static bool MakePair(std::unique_ptr<SocketPairTransport>* first,
                       std::unique_ptr<SocketPairTransport>* second);

  explicit SocketPairTransport(int fd) : fd_(fd) {}
  ~SocketPairTransport() override;

  uint32_t Shutdown() override;
  uint32_t Receive(void* buffer, uint32_t length, uint32_t* received) override;
  uint32_t Close() override;
  uint32_t Send(const void* data, uint32_t length, uint32_t* sent) override;

  int fd() const { return fd_; }

 private:
  int fd_;
};

#endif  // CMGR_RPC_SOCKET_PAIR_TRANSPORT_H_
