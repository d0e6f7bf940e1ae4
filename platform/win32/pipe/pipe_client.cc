// The client side of named pipes (pipe.h): opening, waiting for an instance, synchronous
// message I/O, and the token a reply may carry for the reading thread.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/files.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/pipe/pipe_internal.h"
#include "platform/win32/security/token_grant.h"

namespace kel {
namespace {

constexpr int kAnswerTimeoutMs = 5000;  // real time the server's I/O thread has to answer
constexpr DWORD kDefaultWaitMs = 50;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Applies the token a message carried; closes every descriptor that came with it.
DWORD AcceptAttachedToken(const std::vector<int>& descriptors) {
  DWORD error = 0;
  // Exactly one descriptor is expected. With none or several nothing is applied, but the loop at
  // the end still closes them all.
  if (descriptors.size() != 1) error = ERROR_INVALID_DATA;
  if (error == 0) {
    struct stat st;
    // Only a regular file has a size that can be relied on here, and the limit is checked before
    // that size is used to allocate the buffer.
    if (fstat(descriptors[0], &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<size_t>(st.st_size) > kMaxTokenGrantSize) {
      error = ERROR_INVALID_DATA;
    } else {
      std::vector<uint8_t> grant(static_cast<size_t>(st.st_size));
      // Reads from offset 0 whatever the file position is, because a passed descriptor shares its
      // position with the sender's.
      ssize_t n = pread(descriptors[0], grant.data(), grant.size(), 0);
      // A short read means the file does not hold what fstat reported, so a partial grant is never
      // applied.
      error = n == static_cast<ssize_t>(grant.size())
                  ? AcceptTokenGrant(grant.data(), grant.size())
                  : ERROR_INVALID_DATA;
    }
  }
  for (int fd : descriptors) close(fd);
  return error;
}

// One open client connection. It owns the descriptor, and mu_ is held for the whole of each read,
// write or transaction, so calls on one handle run one after another.
class PipeClient : public IoObject {
 public:
  explicit PipeClient(int fd) : fd_(fd) {}
  ~PipeClient() override { close(fd_); }

  BOOL Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* /*overlapped*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    return ReadLocked(buffer, size, bytes_read);
  }

  BOOL Write(const void* buffer, DWORD size, DWORD* bytes_written,
             OVERLAPPED* /*overlapped*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    return WriteLocked(buffer, size, bytes_written);
  }

  BOOL OverlappedResult(OVERLAPPED*, DWORD*, BOOL) override {
    return Fail(ERROR_INVALID_PARAMETER);  // client handles are synchronous
  }

  // Does not take mu_, because a thread inside ReceiveMessage holds it and would keep the close
  // waiting. The shutdown wakes a blocked receive, while the descriptor number stays reserved
  // until the destructor, so no running call can hit a reused one.
  void OnClose() override { shutdown(fd_, SHUT_RDWR); }

  // Holds the lock across both halves, so no other thread's read on this handle can take the reply
  // between them. A failed write returns before any read.
  BOOL Transact(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* bytes_read) {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_read) *bytes_read = 0;
    if (!message_mode_) return Fail(ERROR_BAD_PIPE);
    DWORD written = 0;
    if (!WriteLocked(in, in_size, &written)) return FALSE;
    return ReadLocked(out, out_size, bytes_read);
  }

  void set_message_mode(bool message_mode) {
    std::lock_guard<std::mutex> lock(mu_);
    message_mode_ = message_mode;
  }

 private:
  // Serves bytes left from an earlier message first and goes to the socket only when there are
  // none. With a 10-byte message and a 4-byte buffer in message mode, the first read gives 4 bytes
  // and ERROR_MORE_DATA, and a second with room for 6 gives the rest and TRUE. In byte mode both
  // reads answer TRUE.
  BOOL ReadLocked(void* buffer, DWORD size, DWORD* bytes_read) {
    if (bytes_read) *bytes_read = 0;
    if (PipeCallShouldFail(PipeCall::kRead)) return FALSE;
    std::vector<uint8_t> bytes;
    if (!remainder_.empty()) {
      bytes.swap(remainder_);
    } else {
      ReceivedMessage message;
      int rc = ReceiveMessage(fd_, false, true, &message);
      if (rc == EPIPE || rc == ECONNRESET) return Fail(ERROR_BROKEN_PIPE);
      if (rc != 0) return Fail(rc == EMSGSIZE ? ERROR_INVALID_DATA : Win32ErrorFromErrno(rc));
      if (!message.descriptors.empty()) {
        // The token is applied before the caller gets any bytes. If it is refused, the read fails
        // and the message is dropped, not kept for a later read.
        DWORD error = AcceptAttachedToken(message.descriptors);
        if (error != 0) return Fail(error);
      }
      bytes.swap(message.bytes);
    }
    const size_t taken = bytes.size() < size ? bytes.size() : size;
    // The buffer may be null when size is 0. Nothing is copied then, and the whole message moves
    // to remainder_.
    if (taken > 0) memcpy(buffer, bytes.data(), taken);
    if (bytes_read) *bytes_read = static_cast<DWORD>(taken);
    if (taken < bytes.size()) {
      remainder_.assign(bytes.begin() + static_cast<ptrdiff_t>(taken), bytes.end());
    }
    WipeBytes(&bytes);
    if (!remainder_.empty() && message_mode_) return Fail(ERROR_MORE_DATA);
    return TRUE;
  }

  BOOL WriteLocked(const void* buffer, DWORD size, DWORD* bytes_written) {
    if (bytes_written) *bytes_written = 0;
    if (PipeCallShouldFail(PipeCall::kWrite)) return FALSE;
    if (size == 0) return TRUE;  // a packet of 0 bytes would read as the end of the pipe
    int rc = SendMessage(fd_, buffer, size, -1, false);
    // The same broken connection is ERROR_NO_DATA for a writer but ERROR_BROKEN_PIPE for a reader.
    if (rc == EPIPE || rc == ECONNRESET) return Fail(ERROR_NO_DATA);
    if (rc != 0) return Fail(Win32ErrorFromErrno(rc));
    if (bytes_written) *bytes_written = size;
    return TRUE;
  }

  const int fd_;
  std::mutex mu_;
  bool message_mode_ = false;       // guarded by mu_
  // Unread tail of the last message received; the next read takes it before anything new.
  std::vector<uint8_t> remainder_;  // guarded by mu_
};

// Connects, checks the server's account, sends `hello` and reads the answer. Answers the
// connected descriptor (or -1) with the server's answer byte; *error on failure.
int OpenConnection(const PipeLocation& location, uint8_t hello, uint8_t* answer, DWORD* error) {
  int fd = ConnectPipeSocket(location);
  if (fd < 0) {
    // errno must still be the one ConnectPipeSocket left, so no other call may come between. A
    // missing socket file and one that nobody listens on both count as a pipe that does not exist.
    switch (errno) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
        *error = ERROR_FILE_NOT_FOUND;
        break;
      case EACCES:
      case EPERM:
        *error = ERROR_ACCESS_DENIED;
        break;
      case EAGAIN:
        *error = ERROR_PIPE_BUSY;
        break;
      default:
        *error = Win32ErrorFromErrno(errno);
    }
    return -1;
  }
  // Nothing goes to a listener that is not the machine's owner.
  ucred cred{};
  socklen_t length = sizeof cred;
  // For a connected Unix-domain socket the kernel reports the credentials recorded when the peer
  // called listen, so the server cannot choose them by what it sends.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      cred.uid != MachineOwnerUid()) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  if (SendMessage(fd, &hello, 1, -1, false) != 0) {
    close(fd);
    *error = ERROR_PIPE_BUSY;
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, kAnswerTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  // Stays at -1 when poll timed out or failed. A server that closed without answering makes recv
  // return 0, which ends in the same ERROR_PIPE_BUSY.
  ssize_t n = ready > 0 ? recv(fd, answer, 1, MSG_DONTWAIT) : -1;
  if (n != 1) {
    close(fd);
    *error = ERROR_PIPE_BUSY;  // dropped or not answered: the server was too busy for us
    return -1;
  }
  return fd;
}

}  // namespace
}  // namespace kel

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
  using namespace kel;
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  PipeLocation location;
  // Decides between pipe and disk file, so the restrictions below apply to pipe names only.
  if (!LocatePipe(name, &location)) {
    // Not a pipe: a file of the machine's drives.
    return CreateDiskFileA(name, desired_access, share_mode, attributes, creation_disposition,
                           flags_and_attributes, template_file);
  }
  if (creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if ((flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  uint8_t answer = 0;
  DWORD error = 0;
  int fd = OpenConnection(location, kHelloOpen, &answer, &error);
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The connection was made, but no instance took it, so it is closed here and not kept for a
  // retry.
  if (answer != kAnswerAccepted) {
    close(fd);
    SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  // From here the PipeClient owns fd and closes it in its destructor.
  HANDLE handle = InsertHandle(std::make_shared<PipeClient>(fd));
  if (handle == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// Probes with a fresh connection each round, about every 5 ms, until an instance is available. A
// busy server leads to another try, while any other error ends the wait at once.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout) {
  using namespace kel;
  PipeLocation location;
  if (name == nullptr || !LocatePipe(name, &location)) return Fail(ERROR_INVALID_NAME);
  const DWORD limit = timeout == NMPWAIT_USE_DEFAULT_WAIT ? kDefaultWaitMs : timeout;
  const uint64_t deadline = NowMs() + limit;
  for (;;) {
    uint8_t answer = 0;
    DWORD error = 0;
    int fd = OpenConnection(location, kHelloProbe, &answer, &error);
    if (fd >= 0) {
      close(fd);
      if (answer == kAnswerAvailable) return TRUE;
    } else if (error != ERROR_PIPE_BUSY) {
      return Fail(error);
    }
    // Checked after the probe, so even a very short timeout asks the server once. Waiting forever
    // never looks at the deadline.
    if (limit != NMPWAIT_WAIT_FOREVER && NowMs() >= deadline) return Fail(ERROR_SEM_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection_count,
                             LPDWORD collect_data_timeout) {
  auto client = kel::LookupHandleAs<kel::PipeClient>(pipe);
  if (!client) return kel::Fail(ERROR_INVALID_HANDLE);
  if (max_collection_count != nullptr || collect_data_timeout != nullptr) {
    return kel::Fail(ERROR_INVALID_PARAMETER);
  }
  if (mode == nullptr) return TRUE;
  // Tested before the unknown bits: 2 selects message mode and 0 byte mode, 1 or 3 gives
  // ERROR_NOT_SUPPORTED, and 4 gives ERROR_INVALID_PARAMETER. A refused value leaves the mode as
  // it was.
  if ((*mode & PIPE_NOWAIT) != 0) return kel::Fail(ERROR_NOT_SUPPORTED);
  if ((*mode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0) {
    return kel::Fail(ERROR_INVALID_PARAMETER);
  }
  client->set_message_mode((*mode & PIPE_READMODE_MESSAGE) != 0);
  return TRUE;
}

BOOL TransactNamedPipe(HANDLE pipe, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                       DWORD out_size, LPDWORD bytes_read, OVERLAPPED* overlapped) {
  if (overlapped != nullptr) return kel::Fail(ERROR_NOT_SUPPORTED);
  auto client = kel::LookupHandleAs<kel::PipeClient>(pipe);
  if (!client) return kel::Fail(ERROR_INVALID_HANDLE);
  // This call does not pass through IoTarget, so it makes the same null-buffer check itself, for
  // both buffers.
  if ((in_buffer == nullptr && in_size > 0) || (out_buffer == nullptr && out_size > 0)) {
    return kel::Fail(ERROR_INVALID_PARAMETER);
  }
  return client->Transact(in_buffer, in_size, out_buffer, out_size, bytes_read);
}
