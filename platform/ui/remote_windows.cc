/*
 * Hands out window handles from a counter file shared by processes, and lets one process check and
 * post to another's top-level windows. Publishing a window starts this process's listener and then
 * writes an entry file naming its pid and start time. Another process reads that entry, checks
 * that the same process still runs, and sends a 16-byte datagram to its socket. The listener
 * thread there decodes the datagram and hands it to PostMessageA for a window it knows.
 */
#include "platform/ui/remote_windows.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/machine.h"
#include "platform/ui/window_core.h"

namespace kel::ui::internal {
namespace {

constexpr uint32_t kFirstHandle = 0x00010000;
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kLastHandle = 0xFFFF0000;

// Gives an empty string when there is no current machine, and callers then give up. The umask cuts
// the mode passed to mkdir, so chmod sets it again, but just in the call that created the
// directory; later calls get EEXIST and leave the mode alone.
std::string UiDir() {
  auto machine = kel::CurrentMachine();
  if (!machine) return "";
  const std::string dir = machine->RuntimeDir() + "/ui";
  // Every account's programs keep their sockets and entries here; sticky, as the share table.
  if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
  const std::string windows = dir + "/windows";
  if (mkdir(windows.c_str(), 01777) == 0) chmod(windows.c_str(), 01777);
  return dir;
}

// The handle becomes eight hex digits with leading zeros: 0x10400 gives "windows/00010400".
std::string EntryPath(const std::string& dir, HWND hwnd) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x", hwnd);
  return dir + "/windows/" + name;
}

std::string SocketPath(const std::string& dir, long pid) { return dir + "/" + std::to_string(pid) + ".sock"; }

// The start time of a process (field 22 of /proc/PID/stat), so a reused pid is told apart.
std::string StartTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name, field 2, stands in parentheses and may itself hold spaces or ')', so
  // counting starts after the last ')'. Skipping ") " lands on field 3, which is why the loop runs
  // from 3 to 22. A process that is gone gives no text and so an empty result.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  for (int i = 3; i <= 22 && fields >> f; ++i) {
  }
  return f;
}

struct Entry {
  long pid = 0;
  std::string start;
};

// Fails for a missing file or one that lacks either value. The pid must be positive because kill()
// takes zero and negative numbers as process groups.
bool ReadEntry(const std::string& path, Entry* e) {
  std::ifstream in(path);
  return static_cast<bool>(in >> e->pid >> e->start) && e->pid > 0;
}

// Signal 0 delivers nothing and just tests that the pid exists; EPERM means it exists under
// another account. The start time must then match too, or the pid now belongs to a later process.
bool Alive(const Entry& e) { return kill(static_cast<pid_t>(e.pid), 0) == 0 || errno == EPERM ? StartTime(e.pid) == e.start : false; }

// The mutex is never destroyed, so a thread still running while the process exits can lock it.
std::mutex& Lock() {
  static auto* m = new std::mutex;
  return *m;
}

void Listen(int fd) {
  for (;;) {
    // Larger than a valid post, so a datagram of 17 to 64 bytes arrives with its true length and
    // DecodeRemotePost refuses it. A longer one sets MSG_TRUNC and is skipped below.
    uint8_t data[64];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Who sent it, as the kernel says: only this process's own account may post.
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    if (!cred || cred->uid != geteuid() || (m.msg_flags & MSG_TRUNC)) continue;
    auto post = DecodeRemotePost(data, static_cast<size_t>(n));
    if (!post) continue;
    auto w = FindWindowObject(post->hwnd);
    if (!w || (w->style & WS_CHILD)) continue;
    // The cast through int32_t restores the sign: 0xFFFFFFFF arrives as -1. wParam is unsigned and
    // is widened with zeros.
    PostMessageA(post->hwnd, post->msg, post->wparam, static_cast<LPARAM>(static_cast<int32_t>(post->lparam)));
  }
}

void StartListener(const std::string& dir) {
  // Set only once the socket is bound, so after a failure the next published window tries again.
  static bool started = false;
  if (started) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  // Makes the kernel attach the sender's credentials, without which Listen drops every datagram.
  // It is set before bind, so no datagram can arrive earlier.
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SocketPath(dir, getpid());
  // The path must leave room for its terminator, which strcpy below relies on.
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return;
  }
  std::strcpy(addr.sun_path, path.c_str());
  // A dead process with the same pid may have left its socket file, and bind would fail on it.
  unlink(path.c_str());
  const mode_t old = umask(077);  // only the owner (and root) may send to it
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? chmod(path.c_str(), 0600) : -1;
  umask(old);
  if (rc != 0) {
    close(fd);
    return;
  }
  started = true;
  std::thread([fd] { Listen(fd); }).detach();
}

}  // namespace

// Shifting makes the byte order independent of the host: hwnd 0x00010400 is written as 00 04 01
// 00.
void EncodeRemotePost(const RemotePost& p, uint8_t out[kRemotePostSize]) {
  const uint32_t v[4] = {p.hwnd, p.msg, p.wparam, p.lparam};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(v[i] >> (8 * b));
}

std::optional<RemotePost> DecodeRemotePost(const uint8_t* data, size_t size) {
  if (!data || size != kRemotePostSize) return std::nullopt;
  uint32_t v[4];
  for (int i = 0; i < 4; ++i)
    v[i] = static_cast<uint32_t>(data[i * 4]) | (static_cast<uint32_t>(data[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(data[i * 4 + 2]) << 16) | (static_cast<uint32_t>(data[i * 4 + 3]) << 24);
  // Zero is no window handle; AllocateWindowHandle uses it to report failure.
  if (v[0] == 0) return std::nullopt;
  return RemotePost{v[0], v[1], v[2], v[3]};
}

// Returns 0 when no block can be reserved; next and end then stay equal, so a later call tries
// again. With a new counter file the first call writes 0x10400 to it and hands out 0x10000 to
// 0x103FF before reading it again.
HWND AllocateWindowHandle() {
  std::lock_guard<std::mutex> lock(Lock());
  static uint32_t next = 0, end = 0;
  if (next == end) {
    const std::string dir = UiDir();
    uint32_t first = 0;
    const int fd = dir.empty() ? -1 : open((dir + "/counter").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Every account's programs take their blocks from the one counter (whatever the umask).
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0666)
      fchmod(fd, 0666);
    // The mutex covers just this process's threads; the file lock keeps two processes from reading
    // the same counter value.
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
      uint8_t b[4] = {0, 0, 0, 0};
      const bool had = pread(fd, b, 4, 0) == 4;
      first = had ? (b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24)) : kFirstHandle;
      if (first < kFirstHandle) first = kFirstHandle;
      // The last block starts at 0xFFFEFC00 and moves the counter to 0xFFFF0000, where this test
      // fails from then on, so the addition cannot wrap.
      if (first <= kLastHandle - kBlock) {
        const uint32_t after = first + kBlock;
        const uint8_t o[4] = {static_cast<uint8_t>(after), static_cast<uint8_t>(after >> 8),
                              static_cast<uint8_t>(after >> 16), static_cast<uint8_t>(after >> 24)};
        // The counter must have moved before the block is used, or another process could take the
        // same handles.
        if (pwrite(fd, o, 4, 0) != 4) first = 0;
      } else {
        first = 0;  // the machine's handles are spent
      }
      flock(fd, LOCK_UN);
    }
    if (fd >= 0) close(fd);
    if (first == 0) return 0;
    next = first;
    end = first + kBlock;
  }
  return next++;
}

void PublishTopLevel(HWND hwnd) {
  const std::string dir = UiDir();
  if (dir.empty()) return;
  // The listener comes before the entry, so a process that finds the entry can already reach the
  // socket.
  StartListener(dir);
  const std::string path = EntryPath(dir, hwnd);
  // O_EXCL leaves an entry that already exists untouched.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(getpid()) + " " + StartTime(getpid()) + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

void WithdrawTopLevel(HWND hwnd) {
  const std::string dir = UiDir();
  if (!dir.empty()) unlink(EntryPath(dir, hwnd).c_str());
}

bool IsRemoteWindow(HWND hwnd) {
  const std::string dir = UiDir();
  Entry e;
  // A window of this process is not remote, even though it has an entry here.
  if (dir.empty() || !ReadEntry(EntryPath(dir, hwnd), &e) || e.pid == getpid()) return false;
  return Alive(e);
}

bool PostRemote(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const std::string dir = UiDir();
  Entry e;
  if (dir.empty() || !ReadEntry(EntryPath(dir, hwnd), &e) || e.pid == getpid() || !Alive(e)) return false;
  // Only 32-bit values cross: a pointer means nothing in another process.
  if (wp > 0xFFFFFFFFu || lp < INT32_MIN || lp > static_cast<LPARAM>(0xFFFFFFFFu)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SocketPath(dir, e.pid);
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::strcpy(addr.sun_path, path.c_str());
  uint8_t data[kRemotePostSize];
  EncodeRemotePost({hwnd, msg, static_cast<uint32_t>(wp), static_cast<uint32_t>(lp)}, data);
  // Success means the datagram was handed over, not that the message was posted: the receiver may
  // still drop it.
  const bool ok = sendto(fd, data, sizeof data, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
                  static_cast<ssize_t>(sizeof data);
  close(fd);
  return ok;
}

}  // namespace kel::ui::internal
