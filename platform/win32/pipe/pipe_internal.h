// What the server and client halves of the pipe stand-in share: where a pipe lives, the
// one-byte exchange that opens a connection, message send and receive over SOCK_SEQPACKET.
//
// Opening: right after connect, the client checks the listener's account (SO_PEERCRED) and sends
// one packet of one byte, kHelloOpen (take an instance) or kHelloProbe (only ask whether one is
// listening). The server answers one byte: kAnswerAccepted (the connection now belongs to an
// instance), kAnswerAvailable (probe: an instance listens) or kAnswerBusy; after a probe or a busy
// answer it closes the connection. Only then do the users' messages flow.
#ifndef PLATFORM_WIN32_PIPE_PIPE_INTERNAL_H_
#define PLATFORM_WIN32_PIPE_PIPE_INTERNAL_H_

#include <string.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/win32/pipe/pipe.h"

namespace kel {

inline constexpr uint8_t kHelloOpen = 'O';
inline constexpr uint8_t kHelloProbe = 'P';
inline constexpr uint8_t kAnswerAccepted = 'A';
inline constexpr uint8_t kAnswerAvailable = 'V';
inline constexpr uint8_t kAnswerBusy = 'B';

// Largest message either side reads (a packet larger than this is cut and reported as an error).
inline constexpr size_t kMaxPipeMessage = 1 << 20;

struct PipeLocation {
  std::string directory;  // <runtime dir>/pipe
  std::string file;       // <escaped lower-case name>.sock
  std::string path() const { return directory + "/" + file; }
};
// False for a name outside "\\.\pipe\" (either slash), an empty name or one longer than 200.
bool LocatePipe(const std::string& name, PipeLocation* location);

// The account that owns the machine (its root directory), which every pipe server must be.
uid_t MachineOwnerUid();

// Connects a new SOCK_SEQPACKET socket to the pipe (blocking); paths too long for a socket
// address go through the directory's descriptor. -1 with errno on failure.
int ConnectPipeSocket(const PipeLocation& location);

// Sends one message, with `attachment` (a descriptor, or -1) passed alongside. Blocks unless
// `nonblocking`. 0 or errno.
int SendMessage(int fd, const void* data, size_t size, int attachment, bool nonblocking);

// Messages may hold passwords: what held one is wiped before it is given back to the heap.
inline void WipeBytes(std::vector<uint8_t>* bytes) {
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
  bytes->clear();
}

// One received message: its bytes (wiped when it goes) and the descriptors that came with it
// (the caller closes them).
struct ReceivedMessage {
  ReceivedMessage() = default;
  ReceivedMessage(const ReceivedMessage&) = delete;
  ReceivedMessage& operator=(const ReceivedMessage&) = delete;
  ~ReceivedMessage() { WipeBytes(&bytes); }
  std::vector<uint8_t> bytes;
  std::vector<int> descriptors;
};
// Receives one whole message. 0; EAGAIN when `nonblocking` and none is there; EPIPE when the
// peer has closed its end; another errno on failure. `accept_descriptors` false: descriptors
// sent along are discarded by the kernel.
int ReceiveMessage(int fd, bool nonblocking, bool accept_descriptors, ReceivedMessage* message);

// Fault injection: true (and the last error set) when the next call of `call` must fail.
bool PipeCallShouldFail(PipeCall call);

}  // namespace kel

#endif  // PLATFORM_WIN32_PIPE_PIPE_INTERNAL_H_
