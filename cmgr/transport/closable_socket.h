// ClosableSocket: a socket that its owning thread uses while another thread may close it.
//
// Stop closes listening and connection transports from its own thread while their threads are
// blocked in accept, recv or recvfrom. Closing the descriptor under such a thread would let the
// system give its number to the next socket opened anywhere in the process, and the blocked
// call (or its retry after EINTR) would then read from a stranger's connection. So a
// ClosableSocket counts the calls that are inside the socket: closing sets the closed flag and
// lets the closer wake a blocked call with shutdown, and the descriptor itself is closed by
// whichever of them leaves the socket last. A call that starts after the flag is set never
// touches the descriptor.
//
// Thread safety: every member may be called from any thread, except the destructor (REQUIRES:
// no call in progress; the transport's owner deletes it).
#ifndef CMGR_TRANSPORT_CLOSABLE_SOCKET_H_
#define CMGR_TRANSPORT_CLOSABLE_SOCKET_H_

#include <atomic>
#include <cstdint>

#include "platform/win32/winsock/winsock_types.h"

class ClosableSocket {
 public:
  // Takes ownership of `socket`; INVALID_SOCKET gives a socket that is closed from the start.
  explicit ClosableSocket(SOCKET socket);
  // Closes the descriptor when it is still open, without shutdown or linger settings.
  ~ClosableSocket();
  ClosableSocket(const ClosableSocket&) = delete;
  ClosableSocket& operator=(const ClosableSocket&) = delete;

  // Holds the descriptor open for one call while it lives; held() is false (and the socket must
  // not be touched) when the socket was closed before.
  class Use {
   public:
    explicit Use(ClosableSocket* socket) : socket_(socket), held_(socket->Enter()) {}
    ~Use() {
      if (held_) socket_->Leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool held() const { return held_; }

   private:
    ClosableSocket* socket_;
    bool held_;
  };

  // Marks the socket closed. True when this call closed it: the descriptor is then held as by
  // a Use until EndClose, so the closer can shut it down and set options first. False when it
  // was closed already (nothing is held).
  bool BeginClose();
  // Ends what BeginClose began; closes the descriptor unless a call is still inside it, in
  // which case the last call to leave closes it.
  void EndClose() { Leave(); }

  // A transport's Close: BeginClose, shutdown in both directions (which wakes a call blocked in
  // the socket), with `reset` SO_LINGER on with 0 seconds (closing then resets the connection
  // instead of lingering), and EndClose. Failures of shutdown and setsockopt are of no concern
  // here. Does nothing when the socket was closed already.
  void ShutDownAndClose(bool reset);

  // The closed flag: set by BeginClose, never cleared.
  bool closed() const { return (state_.load() & kClosedBit) != 0; }
  // The descriptor; valid for calls only while a Use (or BeginClose) holds it.
  SOCKET socket() const { return socket_.load(); }

 private:
  static constexpr uint32_t kClosedBit = 0x80000000u;

  // Counts one more holder unless the socket is closed; `closing` (0 or kClosedBit) is set in
  // the same step.
  bool Hold(uint32_t closing);
  bool Enter() { return Hold(0); }
  void Leave();

  std::atomic<SOCKET> socket_;
  // The closed flag (top bit) and the number of calls holding the descriptor (the rest).
  std::atomic<uint32_t> state_;
};

#endif  // CMGR_TRANSPORT_CLOSABLE_SOCKET_H_
