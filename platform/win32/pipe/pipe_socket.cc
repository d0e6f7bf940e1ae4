// Pipe locations and message transfer over SOCK_SEQPACKET (pipe_internal.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/pipe/pipe_internal.h"
#include "platform/win32/security/call_faults.h"

namespace kel {
namespace {

CallFaults<PipeCall>& Faults() {
  static auto* faults = new CallFaults<PipeCall>;  // never destroyed: threads may outlive exit
  return *faults;
}

bool IsPlainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

void FailNextPipeCalls(PipeCall call, int count, DWORD error) {
  Faults().FailNext(call, count, error);
}

bool PipeCallShouldFail(PipeCall call) { return Faults().ShouldFail(call); }

bool LocatePipe(const std::string& name, PipeLocation* location) {
  // "\\.\pipe\" with either kind of slash, any case.
  if (name.size() < 10) return false;
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  // Shorter names are already turned away, so indexes 0 to 8 exist here. Index 8 must be a slash,
  // which is why "\\.\pipes\x" is refused: it has an 's' there.
  if (!slash(name[0]) || !slash(name[1]) || name[2] != '.' || !slash(name[3]) ||
      strncasecmp(name.c_str() + 4, "pipe", 4) != 0 || !slash(name[8])) {
    return false;
  }
  const std::string rest = name.substr(9);
  if (rest.empty() || rest.size() > 200) return false;
  // Names compare case-insensitively; anything but a plain character is escaped, so that no
  // name can climb out of the directory or meet another's file.
  std::string file;
  static const char kHex[] = "0123456789abcdef";
  for (char raw : rest) {
    // tolower is undefined for negative values, so a byte above 127 goes through unsigned char
    // first.
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(raw)));
    if (IsPlainNameChar(c)) {
      file += c;
    } else {
      // The percent sign is not a plain character either, so it becomes "%25" and no name can
      // imitate an escape. A dot, 0x2e, becomes "%2e" from its high and low four bits.
      file += '%';
      file += kHex[static_cast<unsigned char>(c) >> 4];
      file += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  location->directory = CurrentMachine()->RuntimeDir() + "/pipe";
  location->file = file + ".sock";
  return true;
}

std::string PipeSocketPath(const std::string& name) {
  PipeLocation location;
  return LocatePipe(name, &location) ? location.path() : "";
}

// Takes the uid from the owner of the machine's root directory. A failed stat yields 0, the same
// value as for a directory owned by root.
uid_t MachineOwnerUid() {
  struct stat st;
  if (stat(CurrentMachine()->root().c_str(), &st) != 0) return 0;
  return st.st_uid;
}

// Returns a connected descriptor that the caller must close, or -1 with errno set. Each failure
// path closes what was opened so far and keeps the errno of the call that failed.
int ConnectPipeSocket(const PipeLocation& location) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = location.path();
  int dir_fd = -1;
  // sun_path must also hold the closing null, hence >=. A path that does not fit is reached
  // through an open descriptor of its directory: with dir_fd 7 and file "abc.sock" it becomes
  // "/proc/self/fd/7/abc.sock".
  if (path.size() >= sizeof address.sun_path) {
    dir_fd = open(location.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + location.file;
    if (path.size() >= sizeof address.sun_path) {
      close(dir_fd);
      close(fd);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // The short path resolves through dir_fd, so that descriptor has to stay open until connect is
  // done. errno is saved first because close may change it.
  int saved = errno;
  if (dir_fd >= 0) close(dir_fd);
  if (rc != 0) {
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Sends one packet and returns 0 or an errno value, not -1. A negative attachment means none;
// otherwise the receiver gets a duplicate and the caller still owns its own descriptor.
int SendMessage(int fd, const void* data, size_t size, int attachment, bool nonblocking) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (attachment >= 0) {
    memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &attachment, sizeof(int));
  }
  // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE instead of returning
  // EPIPE.
  const int flags = MSG_NOSIGNAL | (nonblocking ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, flags);
    if (n >= 0) return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
    if (errno == EINTR) continue;
    return errno;
  }
}

// Peeks at the packet's length, sizes the buffer, then takes the packet. On success the caller
// owns the descriptors in the message; on failure none are left in it.
int ReceiveMessage(int fd, bool nonblocking, bool accept_descriptors, ReceivedMessage* message) {
  message->bytes.clear();
  message->descriptors.clear();
  const int wait_flag = nonblocking ? MSG_DONTWAIT : 0;
  // A packet's length, without taking it.
  ssize_t length;
  do {
    length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | wait_flag);
  } while (length < 0 && errno == EINTR);
  if (length < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  // A packet of 0 bytes cannot be told from the end of the stream; writers never send one.
  if (length == 0) return EPIPE;
  // A packet above the limit is still taken from the queue, but cut short, and ends as EMSGSIZE
  // below.
  const size_t size = static_cast<size_t>(length) < kMaxPipeMessage ? static_cast<size_t>(length)
                                                                     : kMaxPipeMessage;
  message->bytes.resize(size);
  iovec iov{message->bytes.data(), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  if (accept_descriptors) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  ssize_t n;
  do {
    // This call does not wait even for a blocking caller: the peek saw a packet, and if another
    // reader took it meanwhile the result is EAGAIN.
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  if (accept_descriptors) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      // The length counts the header too. With 8 bytes of data and 4-byte ints this gives 2
      // descriptors.
      const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        memcpy(&passed, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
        message->descriptors.push_back(passed);
      }
    }
  }
  if (n == 0) {
    for (int d : message->descriptors) close(d);
    message->descriptors.clear();
    return EPIPE;
  }
  // The kernel has already installed the received descriptors in this process, so rejecting the
  // message must close them or they would leak.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || (accept_descriptors && (msg.msg_flags & MSG_CTRUNC) != 0)) {
    for (int d : message->descriptors) close(d);
    message->descriptors.clear();
    return EMSGSIZE;
  }
  message->bytes.resize(static_cast<size_t>(n));
  return 0;
}

}  // namespace kel
