/*
 * Moves bytes over one descriptor of a connected socket pair. MakePair hands each end to its own
 * object; Send and Receive then loop over partial transfers until the full count is done or the
 * stream fails. A negative fd_ marks a closed transport, which both refuse.
 */
#include "cmgr/rpc/socket_pair_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cmgr/errors/cm_errors.h"

bool SocketPairTransport::MakePair(std::unique_ptr<SocketPairTransport>* first,
                                   std::unique_ptr<SocketPairTransport>* second) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  *first = std::make_unique<SocketPairTransport>(fds[0]);
  *second = std::make_unique<SocketPairTransport>(fds[1]);
  return true;
}

SocketPairTransport::~SocketPairTransport() {
  if (fd_ >= 0) close(fd_);
}

// Ends both directions, so a peer waiting in Receive sees end of stream, but the descriptor stays
// open until Close or destruction.
uint32_t SocketPairTransport::Shutdown() {
  if (fd_ < 0) return 0;
  return shutdown(fd_, SHUT_RDWR) == 0 ? 0 : kCmErrForcedShutdown;
}

uint32_t SocketPairTransport::Receive(void* buffer, uint32_t length, uint32_t* received) {
  if (received != nullptr) *received = 0;
  if (fd_ < 0) return kCmErrTransportShutDown;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < length) {
    const ssize_t n = recv(fd_, p + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer ended the stream: asking for 8 bytes and getting 5 reports 5 with
    // kCmErrTransportRead.
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (received != nullptr) *received = got;
  return got == length ? 0 : kCmErrTransportRead;
}

uint32_t SocketPairTransport::Close() {
  if (fd_ >= 0) {
    close(fd_);
    // Makes a repeated Close or the destructor skip a number the system may have reused.
    fd_ = -1;
  }
  return 0;
}

uint32_t SocketPairTransport::Send(const void* data, uint32_t length, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (fd_ < 0) return kCmErrTransportShutDown;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = send(fd_, p + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (sent != nullptr) *sent = done;
  return done == length ? 0 : kCmErrTransportWrite;
}
