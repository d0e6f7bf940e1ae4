// The server side of named pipes (pipe.h): listeners, instances and their overlapped operations.
//
// One listener per pipe name and process holds the listening socket and the list of instances
// that take clients. Connections the listener accepts first answer the opening exchange
// (pipe_internal.h) on the I/O thread; an opening connection is then given to the instance that
// has listened longest. Lock order: the registry, then a listener, then an instance.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/core/sync.h"
#include "platform/core/win_error.h"
#include "platform/win32/pipe/peer_process.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/pipe/pipe_internal.h"
#include "platform/win32/pipe/pipe_reactor.h"
#include "platform/win32/security/security_descriptor.h"
#include "platform/win32/security/token.h"
#include "platform/win32/security/token_grant.h"

namespace kel {
namespace {

constexpr uint64_t kHelloTimeoutMs = 5000;  // real time a connecting client has to say hello
constexpr size_t kMaxHellos = 128;          // connections at most in the opening exchange
constexpr int kSoPeerPidfd = 77;            // SO_PEERPIDFD, newer than the system's headers

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// One accepted client connection; closes its descriptor when the last reference goes.
class Connection {
 public:
  // Takes ownership of `fd`. The identity is fixed here, so it keeps describing the process that
  // connected even after that process has ended.
  Connection(int fd, const PipeClientIdentity& client) : fd_(fd), client_(client) {}
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }
  const PipeClientIdentity& client() const { return client_; }
  // Wakes whoever waits on it; the descriptor stays open until the destructor.
  void Shutdown() { shutdown(fd_, SHUT_RDWR); }

 private:
  const int fd_;
  const PipeClientIdentity client_;
};

// The start time of the process at the other end of an accepted connection, or 0 when it has
// gone. Its process id alone may have passed to another process by the time the start time is
// read: the kernel's pidfd of the peer tells whether the peer still existed after the read, and
// so whether the id was still its own. (A kernel without peer pidfds gives the start time as read.)
uint64_t PeerStartTime(int fd, uint32_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  const bool have_pidfd = getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &length) == 0;
  // ESRCH means the peer has been reaped already. Other errors are taken as a kernel that does not
  // know the option, and the start time is then used unchecked.
  if (!have_pidfd && errno == ESRCH) return 0;
  const uint64_t start = ProcessStartTime(pid);
  if (!have_pidfd || start == 0) return start;
  // Signal 0 only asks whether the process exists; EPERM says it does, as another account's.
  const bool exists =
      syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
  close(pidfd);
  return exists ? start : 0;
}

class PipeListener;

// An overlapped operation of an instance.
struct PendingOp {
  bool active = false;
  OVERLAPPED* overlapped = nullptr;
  BYTE* buffer = nullptr;  // reads: where the message goes
  DWORD size = 0;
  std::vector<uint8_t> data;  // writes: a copy of what is to be sent
};

// Ends an operation: the slot is freed and its copy of the data wiped, then the result is stored,
// and the event is signalled last so that a woken waiter finds the result in place. The callers
// hold the instance's mu_, which OverlappedResult also takes to read the two result fields
// together.
void CompleteOp(PendingOp* op, DWORD error, DWORD bytes) {
  OVERLAPPED* ov = op->overlapped;
  op->active = false;
  op->overlapped = nullptr;
  op->buffer = nullptr;
  WipeBytes(&op->data);
  if (ov == nullptr) return;
  ov->Internal = error;
  ov->InternalHigh = bytes;
  SetEvent(ov->hEvent);
}

void StartOp(PendingOp* op, OVERLAPPED* ov) {
  op->active = true;
  op->overlapped = ov;
  // This value is what OverlappedResult tests to tell a running operation from a finished one.
  // Callers reset the event before they come here, so a signal left from an earlier use cannot end
  // the new wait.
  ov->Internal = kOverlappedPending;
  ov->InternalHigh = 0;
}

// Puts an encoded grant into an anonymous memory file that can be passed over the socket. The
// caller owns the returned descriptor; -1 when the file cannot be made or filled.
int MakeGrantDescriptor(const std::vector<uint8_t>& grant) {
  int fd = memfd_create("kel-token", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < grant.size()) {
    ssize_t n = write(fd, grant.data() + done, grant.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // The seals come last because F_SEAL_WRITE would refuse the writes above. They forbid writing,
  // resizing and any further change of the seals, also to whoever receives the descriptor.
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// One server end of a pipe. Calls from the user's threads start operations and try them at once;
// what cannot finish stays in its PendingOp, and the I/O thread retries it from OnReady when the
// socket is ready. Both sides meet under mu_.
class PipeInstance : public IoObject,
                     public PipeWatched,
                     public std::enable_shared_from_this<PipeInstance> {
 public:
  // A new instance starts in kListening, so a client may be given to it before Connect is called.
  // AssignLocked moves it to kConnected, Disconnect to kDisconnected, and Connect back to
  // kListening. kClosed is final.
  enum class State { kListening, kConnected, kDisconnected, kClosed };

  explicit PipeInstance(std::shared_ptr<PipeListener> listener) : listener_(std::move(listener)) {}

  // IoObject.
  BOOL Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped) override;
  BOOL Write(const void* buffer, DWORD size, DWORD* bytes_written,
             OVERLAPPED* overlapped) override;
  BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) override;
  void OnClose() override;

  // PipeWatched.
  bool GetInterest(Interest* interest) override;
  void OnReady(const Interest& interest, short revents) override;

  BOOL Connect(OVERLAPPED* overlapped);
  BOOL Disconnect();
  bool ClientIdentity(PipeClientIdentity* identity, DWORD* error);
  std::shared_ptr<Connection> CurrentConnection();
  DWORD QueueGrant(const std::shared_ptr<Connection>& expected, const TokenIdentity& identity,
                   DWORD thread_id);

  // REQUIRES: the listener's lock. Gives the instance its client.
  void AssignLocked(std::shared_ptr<Connection> connection);
  // REQUIRES: the listener's lock.
  bool IsListeningLocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == State::kListening;
  }

 private:
  // REQUIRES: mu_. Each answers true when the operation has completed.
  bool TryReadLocked(PendingOp* op);
  bool TrySendLocked(PendingOp* op);
  void DeliverLocked(PendingOp* op, const uint8_t* data, size_t size);
  void DropConnectionLocked(DWORD pending_error);
  // REQUIRES: mu_. 0 when `op` may start now, else the error it fails with.
  DWORD RefusalLocked(const PendingOp& op) const;
  // The outcome of an operation that completed as it started.
  static BOOL CompletedAtOnce(const OVERLAPPED* overlapped, DWORD* bytes);
  // Runs an operation synchronously on a private event; *bytes (may be null) what it moved.
  template <class Start>
  BOOL RunSynchronously(Start start, DWORD* bytes);

  // The strong reference that keeps the listener alive: the registry and the opening connections
  // hold it weakly, and the listener in turn holds its instances weakly, so no cycle forms.
  const std::shared_ptr<PipeListener> listener_;
  std::mutex mu_;
  // Written only with the listener's lock held as well as mu_. The listener can therefore find a
  // listening instance, answer the client and assign it without the state changing in between.
  State state_ = State::kListening;             // guarded by mu_
  std::shared_ptr<Connection> connection_;      // guarded by mu_
  // Set when a read or a write finds the peer gone. The state stays kConnected, so the instance
  // takes no new client until Disconnect and Connect have been called.
  bool client_gone_ = false;                    // guarded by mu_
  PendingOp connect_op_, read_op_, write_op_;   // guarded by mu_
  std::vector<uint8_t> remainder_;              // guarded by mu_: rest of a message read in part
  std::vector<uint8_t> grant_;                  // guarded by mu_: token for the next message
};

class HelloConnection;

// Accepts clients for all instances of one pipe name. It goes from accepting (OnReady) to the
// opening exchange (HelloConnection) to handing over the connection (Answer). It closes for good
// when its last instance is removed; a later pipe of the same name gets a new listener.
class PipeListener : public PipeWatched, public std::enable_shared_from_this<PipeListener> {
 public:
  PipeListener(std::string key, int dir_fd, std::string file, int listen_fd, int lock_fd,
               DWORD max_instances, DWORD default_timeout)
      : key_(std::move(key)),
        dir_fd_(dir_fd),
        file_(std::move(file)),
        listen_fd_(listen_fd),
        lock_fd_(lock_fd),
        max_instances_(max_instances),
        default_timeout_(default_timeout) {}
  ~PipeListener() override {
    close(listen_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
    close(dir_fd_);
  }

  bool GetInterest(Interest* interest) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    // No keep_alive is needed: the I/O thread holds the listener itself during the wait, and
    // listen_fd_ is closed only in the destructor.
    interest->fd = listen_fd_;
    interest->events = POLLIN;
    return true;
  }
  void OnReady(const Interest& interest, short revents) override;

  std::mutex& mu() { return mu_; }
  // REQUIRES: mu(). False when the maximum is reached.
  bool AddInstanceLocked(const std::shared_ptr<PipeInstance>& instance) {
    // The limit is the one given when the listener was made. Connected and disconnected instances
    // count too, since only RemoveInstanceLocked lowers the count.
    if (closed_ || instance_count_ >= max_instances_) return false;
    ++instance_count_;
    listening_.push_back(instance);
    return true;
  }
  // REQUIRES: mu(). Answers whether the last instance went.
  bool RemoveInstanceLocked(PipeInstance* instance) {
    UnlistenLocked(instance);
    --instance_count_;
    if (instance_count_ > 0) return false;
    CloseLocked();
    return true;
  }
  // REQUIRES: mu().
  void ListenLocked(const std::shared_ptr<PipeInstance>& instance) {
    for (auto& w : listening_) {
      // Already queued, as a new instance is from AddInstanceLocked on: it keeps its place, and a
      // second entry would offer it to two clients.
      if (w.lock() == instance) return;
    }
    listening_.push_back(instance);
  }
  // REQUIRES: mu().
  void UnlistenLocked(PipeInstance* instance) {
    std::erase_if(listening_, [&](const std::weak_ptr<PipeInstance>& w) {
      auto p = w.lock();
      // Entries whose instance has died are swept out along the way.
      return !p || p.get() == instance;
    });
  }
  // Answers a connection's opening byte (on the I/O thread).
  void Answer(const std::shared_ptr<HelloConnection>& hello, uint8_t byte);
  void Forget(HelloConnection* hello) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(hellos_, [&](const std::shared_ptr<HelloConnection>& h) {
      return h.get() == hello;
    });
  }
  const std::string& key() const { return key_; }
  DWORD default_timeout() const { return default_timeout_; }

 private:
  // REQUIRES: mu_. The first listening instance, or null.
  std::shared_ptr<PipeInstance> FirstListeningLocked() {
    while (!listening_.empty()) {
      auto instance = listening_.front().lock();
      // The instance is left at the front of the queue, so that Answer can still fail to reach the
      // client without the instance losing its turn.
      if (instance && instance->IsListeningLocked()) return instance;
      listening_.pop_front();
    }
    return nullptr;
  }
  // REQUIRES: mu_. Nobody can reach the pipe after this; clients that were connecting fail.
  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    // The socket file goes before the lock is released. In the other order a new server could take
    // the lock and bind its own socket, which this call would then remove.
    unlinkat(dir_fd_, file_.c_str(), 0);
    shutdown(listen_fd_, SHUT_RDWR);
    close(lock_fd_);  // never polled: safe to close now
    lock_fd_ = -1;
    // Drops the listener's references. The I/O thread may still hold some from its current wait;
    // the wake below makes it let go, and the clients then see their connections close.
    hellos_.clear();
    PipeReactor::Get().Wake();
  }

  const std::string key_;
  const int dir_fd_;
  const std::string file_;
  const int listen_fd_;
  std::mutex mu_;
  int lock_fd_;                                          // guarded by mu_
  const DWORD max_instances_;
  const DWORD default_timeout_;
  DWORD instance_count_ = 0;                             // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
  // Oldest first. Entries may be stale, so FirstListeningLocked checks each one before using it.
  std::deque<std::weak_ptr<PipeInstance>> listening_;    // guarded by mu_
  // The strong references that keep opening connections alive, because the reactor holds its
  // objects weakly. Taking one out ends the exchange.
  std::vector<std::shared_ptr<HelloConnection>> hellos_; // guarded by mu_

  friend class HelloConnection;
  void AddHello(std::shared_ptr<HelloConnection> hello);
};

// An accepted connection in the opening exchange.
class HelloConnection : public PipeWatched, public std::enable_shared_from_this<HelloConnection> {
 public:
  HelloConnection(std::shared_ptr<Connection> connection, std::weak_ptr<PipeListener> listener)
      : connection_(std::move(connection)),
        listener_(std::move(listener)),
        deadline_(PipeReactor::MonotonicMs() + kHelloTimeoutMs) {}

  bool GetInterest(Interest* interest) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return false;
    interest->fd = connection_->fd();
    interest->events = POLLIN;
    interest->keep_alive = connection_;
    interest->deadline_ms = deadline_;
    return true;
  }

  void OnReady(const Interest&, short) override {
    uint8_t byte = 0;
    ssize_t n;
    do {
      n = recv(connection_->fd(), &byte, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing to read after all: stay in the exchange. deadline_ was set at construction, so
    // waiting again does not extend it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // From here GetInterest answers false. This must precede Answer, after which the descriptor
    // may belong to an instance and its packets are no longer this object's to read.
    Finish();
    auto listener = listener_.lock();
    // Any other result, such as 0 for a client that has closed, gets no answer.
    if (n == 1 && listener) listener->Answer(shared_from_this(), byte);
    // May drop the listener's reference to this object; the I/O thread still holds one while the
    // call runs.
    if (listener) listener->Forget(this);
  }

  void OnDeadline(const Interest&) override {
    Finish();
    if (auto listener = listener_.lock()) listener->Forget(this);
  }

  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }

  const std::shared_ptr<Connection> connection_;
  const std::weak_ptr<PipeListener> listener_;
  const uint64_t deadline_;
  std::mutex mu_;
  bool done_ = false;  // guarded by mu_
};

void PipeListener::AddHello(std::shared_ptr<HelloConnection> hello) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The size check and the insertion share one lock, so the limit holds exactly.
    if (closed_ || hellos_.size() >= kMaxHellos) return;  // dropped: the client sees the close
    hellos_.push_back(hello);
  }
  // Called after the listener's lock is released. The parameter keeps the object alive even if the
  // listener closes at this moment and clears its list.
  PipeReactor::Get().Watch(hello);
}

// Takes every connection that is waiting, until accept4 reports EAGAIN. Each client is identified
// here, before it has sent anything, and then waits in the opening exchange.
void PipeListener::OnReady(const Interest&, short) {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or the listener was shut down
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    PipeClientIdentity client;
    // The kernel recorded these credentials when the client connected. A pid of 0 means the peer
    // is not visible in this process's pid namespace; without a pid there is no process to
    // identify, so the client is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) {
      close(fd);
      continue;
    }
    client.pid = static_cast<uint32_t>(cred.pid);
    client.uid = cred.uid;
    client.gid = cred.gid;
    client.start_time = PeerStartTime(fd, client.pid);
    if (client.start_time == 0) {  // gone already
      close(fd);
      continue;
    }
    // From here the Connection owns the descriptor. The weak reference to the listener avoids a
    // cycle with its list of opening connections.
    AddHello(std::make_shared<HelloConnection>(std::make_shared<Connection>(fd, client),
                                               weak_from_this()));
  }
}

// Runs under the listener's lock from the choice of an instance to its assignment, so no other
// call can take or remove that instance meanwhile. The answers are sent without blocking, as a
// client that does not read would otherwise stall the I/O thread with the lock held.
void PipeListener::Answer(const std::shared_ptr<HelloConnection>& hello, uint8_t byte) {
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = hello->connection()->fd();
  if (closed_) return;
  std::shared_ptr<PipeInstance> instance = FirstListeningLocked();
  // A probe leaves the queue of instances as it is; the connection closes once the exchange is
  // forgotten.
  if (byte == kHelloProbe) {
    const uint8_t answer = instance ? kAnswerAvailable : kAnswerBusy;
    SendMessage(fd, &answer, 1, -1, true);
    return;
  }
  if (byte != kHelloOpen) return;
  if (!instance) {
    const uint8_t answer = kAnswerBusy;
    SendMessage(fd, &answer, 1, -1, true);
    return;
  }
  // The answer is the first packet the client reads: send it before the instance can write.
  const uint8_t answer = kAnswerAccepted;
  // If the client cannot be told, the instance stays first in the queue for the next one.
  if (SendMessage(fd, &answer, 1, -1, true) != 0) return;
  // The front is still the instance found above, since the lock has been held throughout.
  listening_.pop_front();
  instance->AssignLocked(hello->connection());
}

// The registry of this process's listeners, by socket path.
std::mutex g_registry_mu;
std::map<std::string, std::weak_ptr<PipeListener>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<PipeListener>>;
  return *registry;
}

// --- PipeInstance ---------------------------------------------------------------------------

void PipeInstance::AssignLocked(std::shared_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kListening) {
    connection->Shutdown();
    return;
  }
  state_ = State::kConnected;
  connection_ = std::move(connection);
  client_gone_ = false;
  // What an earlier client left, a half-read message or a token meant for it, must not reach the
  // new one.
  WipeBytes(&remainder_);
  grant_.clear();
  // A Connect that is waiting completes now. Without one the client simply stays assigned, and a
  // later Connect reports ERROR_PIPE_CONNECTED.
  if (connect_op_.active) CompleteOp(&connect_op_, 0, 0);
}

// Takes the listener's lock before the instance's, as the lock order demands, because it may put
// the instance back into the queue. An overlapped call ends in ERROR_IO_PENDING, and AssignLocked
// completes it when a client comes.
BOOL PipeInstance::Connect(OVERLAPPED* overlapped) {
  std::unique_lock<std::mutex> listener_lock(listener_->mu());
  std::unique_lock<std::mutex> lock(mu_);
  switch (state_) {
    case State::kClosed:
      return Fail(ERROR_INVALID_HANDLE);
    case State::kConnected:
      // A client already found to be gone gives ERROR_NO_DATA: Disconnect has to come first.
      return Fail(client_gone_ ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
    case State::kListening:
    case State::kDisconnected:
      break;
  }
  if (connect_op_.active) return Fail(ERROR_PIPE_LISTENING);
  state_ = State::kListening;
  listener_->ListenLocked(shared_from_this());
  if (overlapped != nullptr) {
    ResetEvent(overlapped->hEvent);
    StartOp(&connect_op_, overlapped);
    return Fail(ERROR_IO_PENDING);
  }
  // Neither mutex is recursive, and the I/O thread needs both to assign a client, so they are
  // released before the call repeats itself with an OVERLAPPED. A client that arrives in this gap
  // makes the second call fail with ERROR_PIPE_CONNECTED, which callers of ConnectNamedPipe know
  // as a client being there.
  lock.unlock();
  listener_lock.unlock();
  DWORD ignored = 0;
  return RunSynchronously([this](OVERLAPPED* ov) { return Connect(ov); }, &ignored);
}

template <class Start>
BOOL PipeInstance::RunSynchronously(Start start, DWORD* bytes) {
  if (bytes) *bytes = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  DWORD done = 0;
  BOOL ok = start(&ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = OverlappedResult(&ov, &done, TRUE);
  } else if (ok) {
    done = static_cast<DWORD>(ov.InternalHigh);
  }
  // Saved because CloseHandle may change the last error, which the caller still has to see.
  const DWORD error = GetLastError();
  CloseHandle(ov.hEvent);
  if (bytes) *bytes = done;
  SetLastError(error);
  return ok;
}

// REQUIRES: mu_. Leaves no trace of the client: unfinished operations complete with
// `pending_error`, and the rest of a message and an unsent token are discarded. The caller sets
// the new state.
void PipeInstance::DropConnectionLocked(DWORD pending_error) {
  if (connection_) {
    connection_->Shutdown();
    connection_.reset();
  }
  if (connect_op_.active) CompleteOp(&connect_op_, pending_error, 0);
  if (read_op_.active) CompleteOp(&read_op_, pending_error, 0);
  if (write_op_.active) CompleteOp(&write_op_, pending_error, 0);
  WipeBytes(&remainder_);
  grant_.clear();
  client_gone_ = false;
}

BOOL PipeInstance::Disconnect() {
  {
    std::lock_guard<std::mutex> listener_lock(listener_->mu());
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kClosed) return Fail(ERROR_INVALID_HANDLE);
    // Out of the queue first, so that no client is assigned until Connect puts the instance back.
    listener_->UnlistenLocked(this);
    DropConnectionLocked(ERROR_PIPE_NOT_CONNECTED);
    state_ = State::kDisconnected;
  }
  // The I/O thread may still hold the old connection for its current wait. Waking it makes it
  // release that reference, so the descriptor can close.
  PipeReactor::Get().Wake();
  return TRUE;
}

// Aborts what is pending and takes the instance out of its listener. All three locks are needed,
// in the documented order: removing the last instance closes the listener, and its registry entry
// must vanish in the same step, or a new pipe of that name would join a closed listener.
void PipeInstance::OnClose() {
  {
    std::lock_guard<std::mutex> registry_lock(g_registry_mu);
    std::lock_guard<std::mutex> listener_lock(listener_->mu());
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A second close ends here; otherwise the instance would be counted out twice.
      if (state_ == State::kClosed) return;
      DropConnectionLocked(ERROR_OPERATION_ABORTED);
      state_ = State::kClosed;
    }
    if (listener_->RemoveInstanceLocked(this)) {
      auto it = Registry().find(listener_->key());
      // Erases the entry only if it is still this listener's.
      if (it != Registry().end() && it->second.lock() == listener_) Registry().erase(it);
    }
  }
  PipeReactor::Get().Wake();
}

bool PipeInstance::ClientIdentity(PipeClientIdentity* identity, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kConnected || !connection_) {
    *error = ERROR_PIPE_NOT_CONNECTED;
    return false;
  }
  *identity = connection_->client();
  return true;
}

// Returns a shared reference, so the caller can go on using the client's identity even if the
// instance is disconnected meanwhile.
std::shared_ptr<Connection> PipeInstance::CurrentConnection() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kConnected ? connection_ : nullptr;
}

// Stores a token to travel with the next message that is sent, which may be a write already
// waiting for room in the socket. A second call before that replaces the first token.
DWORD PipeInstance::QueueGrant(const std::shared_ptr<Connection>& expected,
                               const TokenIdentity& identity, DWORD thread_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // `expected` is the connection the thread handle was opened for. Comparing it keeps a token from
  // going to a later client of the same instance.
  if (state_ != State::kConnected || connection_ != expected || client_gone_) {
    return ERROR_PIPE_NOT_CONNECTED;
  }
  const PipeClientIdentity& client = connection_->client();
  // Checked again although OpenPipeClientThread did so: the thread may have ended since, and its
  // id may have passed to another process.
  if (!ThreadBelongsToProcess(thread_id, client.pid, client.start_time)) {
    return ERROR_INVALID_PARAMETER;
  }
  grant_ = EncodeTokenGrant(identity, thread_id);
  return 0;
}

// REQUIRES: mu_, and `data` outside remainder_, which is overwritten here. With a 4-byte buffer
// and a 10-byte message, 4 bytes are copied, 6 are kept and the read ends in ERROR_MORE_DATA; a
// next read of 6 or more bytes gets the rest and succeeds.
void PipeInstance::DeliverLocked(PendingOp* op, const uint8_t* data, size_t size) {
  const size_t taken = size < op->size ? size : op->size;
  if (taken > 0) memcpy(op->buffer, data, taken);
  if (size > op->size) {
    remainder_.assign(data + taken, data + size);
    CompleteOp(op, ERROR_MORE_DATA, static_cast<DWORD>(taken));
  } else {
    CompleteOp(op, 0, static_cast<DWORD>(taken));
  }
}

bool PipeInstance::TryReadLocked(PendingOp* op) {
  // The rest of a message comes before anything new from the socket, and is still delivered when
  // the client has gone since.
  if (!remainder_.empty()) {
    std::vector<uint8_t> rest;
    // Moved to a local first, because DeliverLocked may assign remainder_ again when this buffer
    // is too small as well.
    rest.swap(remainder_);
    DeliverLocked(op, rest.data(), rest.size());
    WipeBytes(&rest);
    return true;
  }
  if (!connection_) {
    CompleteOp(op, ERROR_PIPE_NOT_CONNECTED, 0);
    return true;
  }
  ReceivedMessage message;
  int rc = ReceiveMessage(connection_->fd(), true, false, &message);
  // The operation stays active, and GetInterest will ask for POLLIN on its behalf.
  if (rc == EAGAIN) return false;
  if (rc == EPIPE || rc == ECONNRESET) {
    // Noted so that writes fail and Connect reports the lost client.
    client_gone_ = true;
    CompleteOp(op, ERROR_BROKEN_PIPE, 0);
    return true;
  }
  if (rc == EMSGSIZE) {
    CompleteOp(op, ERROR_MORE_DATA, 0);
    return true;
  }
  if (rc != 0) {
    CompleteOp(op, Win32ErrorFromErrno(rc), 0);
    return true;
  }
  DeliverLocked(op, message.bytes.data(), message.bytes.size());
  return true;
}

// Tries once to send the whole message, with a queued token attached as a descriptor. Answers
// false only when the socket has no room; the data then stays in the operation for the next
// attempt.
bool PipeInstance::TrySendLocked(PendingOp* op) {
  if (!connection_ || client_gone_) {
    CompleteOp(op, ERROR_NO_DATA, 0);
    return true;
  }
  int attachment = -1;
  if (!grant_.empty()) {
    // Made anew for each attempt, as grant_ keeps the encoded token until a send succeeds.
    attachment = MakeGrantDescriptor(grant_);
    if (attachment < 0) {
      // The message fails rather than going out without its token, and the token is given up.
      grant_.clear();
      CompleteOp(op, ERROR_NOT_ENOUGH_MEMORY, 0);
      return true;
    }
  }
  int rc = SendMessage(connection_->fd(), op->data.data(), op->data.size(), attachment, true);
  // The kernel holds its own reference to a file it has passed on, so this copy can go whether or
  // not the send worked.
  if (attachment >= 0) close(attachment);
  if (rc == EAGAIN || rc == EWOULDBLOCK) return false;
  const DWORD size = static_cast<DWORD>(op->data.size());
  if (rc == 0) {
    // A token goes with one message only.
    grant_.clear();
    CompleteOp(op, 0, size);
  } else if (rc == EPIPE || rc == ECONNRESET) {
    client_gone_ = true;
    CompleteOp(op, ERROR_NO_DATA, 0);
  } else {
    CompleteOp(op, Win32ErrorFromErrno(rc), 0);
  }
  return true;
}

DWORD PipeInstance::RefusalLocked(const PendingOp& op) const {
  switch (state_) {
    case State::kClosed:
      return ERROR_INVALID_HANDLE;
    case State::kListening:
      return ERROR_PIPE_LISTENING;
    case State::kDisconnected:
      return ERROR_PIPE_NOT_CONNECTED;
    case State::kConnected:
      break;
  }
  // One read and one write may run side by side, but not two of a kind.
  return op.active ? ERROR_BUSY : 0;
}

BOOL PipeInstance::CompletedAtOnce(const OVERLAPPED* overlapped, DWORD* bytes) {
  const DWORD error = static_cast<DWORD>(overlapped->Internal);
  if (bytes) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  if (error != 0) return Fail(error);
  return TRUE;
}

// Tries the read under the lock at once. If no message is there, the operation stays active and
// the I/O thread is woken to wait for one. `buffer` and `overlapped` must stay valid until then.
BOOL PipeInstance::Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped) {
  if (overlapped == nullptr) {
    // Returns before the fault check below, so an injected failure is counted once, in the inner
    // call.
    return RunSynchronously([&](OVERLAPPED* ov) { return Read(buffer, size, nullptr, ov); },
                            bytes_read);
  }
  if (bytes_read) *bytes_read = 0;
  if (PipeCallShouldFail(PipeCall::kRead)) return FALSE;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const DWORD error = RefusalLocked(read_op_)) return Fail(error);
    ResetEvent(overlapped->hEvent);
    StartOp(&read_op_, overlapped);
    read_op_.buffer = static_cast<BYTE*>(buffer);
    read_op_.size = size;
    if (TryReadLocked(&read_op_)) return CompletedAtOnce(overlapped, bytes_read);
  }
  PipeReactor::Get().Wake();
  return Fail(ERROR_IO_PENDING);
}

// Works like Read, except that the message is copied: the caller may reuse `buffer` as soon as
// this returns, even while the write is pending.
BOOL PipeInstance::Write(const void* buffer, DWORD size, DWORD* bytes_written,
                         OVERLAPPED* overlapped) {
  if (overlapped == nullptr) {
    return RunSynchronously([&](OVERLAPPED* ov) { return Write(buffer, size, nullptr, ov); },
                            bytes_written);
  }
  if (bytes_written) *bytes_written = 0;
  if (PipeCallShouldFail(PipeCall::kWrite)) return FALSE;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const DWORD error = RefusalLocked(write_op_)) return Fail(error);
    ResetEvent(overlapped->hEvent);
    StartOp(&write_op_, overlapped);
    // The state has been checked by now, so an empty write still fails on a pipe without a client.
    // A queued token stays for the next message with content.
    if (size == 0) {  // nothing to send: a packet of 0 bytes would read as the end of the pipe
      CompleteOp(&write_op_, 0, 0);
      return TRUE;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    write_op_.data.assign(bytes, bytes + size);
    if (TrySendLocked(&write_op_)) return CompletedAtOnce(overlapped, bytes_written);
  }
  PipeReactor::Get().Wake();
  return Fail(ERROR_IO_PENDING);
}

// Internal decides whether the operation has finished; the event only says when to look again.
// Both result fields are read under mu_, so that a result half written by CompleteOp is not seen.
BOOL PipeInstance::OverlappedResult(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (overlapped->Internal != kOverlappedPending) {
        if (bytes) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
        const DWORD error = static_cast<DWORD>(overlapped->Internal);
        if (error != 0) return Fail(error);
        return TRUE;
      }
      if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    }
    // Waits without mu_, which the I/O thread needs to complete the operation.
    if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
  }
}

bool PipeInstance::GetInterest(Interest* interest) {
  std::lock_guard<std::mutex> lock(mu_);
  // An idle instance is not watched. poll reports POLLHUP even when it was not asked for, so a
  // client that has left would otherwise wake the I/O thread over and over. Its departure shows at
  // the next read or write.
  if (!connection_ || (!read_op_.active && !write_op_.active)) return false;
  interest->fd = connection_->fd();
  interest->events = static_cast<short>((read_op_.active ? POLLIN : 0) |
                                        (write_op_.active ? POLLOUT : 0));
  interest->keep_alive = connection_;
  return true;
}

void PipeInstance::OnReady(const Interest& interest, short revents) {
  std::lock_guard<std::mutex> lock(mu_);
  // keep_alive still holds the old object, so a new connection cannot have the same address and
  // the comparison is reliable.
  if (connection_ != interest.keep_alive) return;  // a connection that has gone meanwhile
  // A hang-up or an error also leads to an attempt, which turns it into the operation's result;
  // messages that arrived before a hang-up are still read first.
  if (read_op_.active && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) TryReadLocked(&read_op_);
  if (write_op_.active && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
    TrySendLocked(&write_op_);
  }
}

std::shared_ptr<PipeInstance> LookupInstance(HANDLE handle) {
  return LookupHandleAs<PipeInstance>(handle);
}

// The thread of a pipe client to which SetThreadToken sends a token.
class PipeClientThread : public ThreadTarget {
 public:
  PipeClientThread(std::weak_ptr<PipeInstance> instance, std::weak_ptr<Connection> connection,
                   DWORD thread_id)
      : instance_(std::move(instance)), connection_(std::move(connection)), thread_id_(thread_id) {}
  DWORD PutToken(const TokenIdentity& identity) override {
    auto instance = instance_.lock();
    auto connection = connection_.lock();
    if (!instance || !connection) return ERROR_PIPE_NOT_CONNECTED;
    return instance->QueueGrant(connection, identity, thread_id_);
  }

 private:
  const std::weak_ptr<PipeInstance> instance_;
  const std::weak_ptr<Connection> connection_;
  const DWORD thread_id_;
};

// A directory of the caller's own that nobody else may write.
bool IsTrustedDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

// Opens the pipe directory, making it when missing. It and the runtime directory above it must
// be the caller's own and written by nobody else; each is opened without following a link and
// checked on the opened descriptor, so nothing can be swapped in between check and use.
int OpenPipeDirectory(const std::string& directory, DWORD* error) {
  // "/run/x/pipe" splits into the runtime directory "/run/x" and the leaf "pipe".
  const size_t slash = directory.rfind('/');
  const std::string runtime = directory.substr(0, slash);
  const std::string leaf = directory.substr(slash + 1);
  int runtime_fd = open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (runtime_fd < 0 || !IsTrustedDirectory(runtime_fd)) {
    if (runtime_fd >= 0) close(runtime_fd);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  // A directory that exists already is fine here; it goes through the same checks below as a new
  // one.
  if (mkdirat(runtime_fd, leaf.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = Win32ErrorFromErrno(errno);
    close(runtime_fd);
    return -1;
  }
  int fd = openat(runtime_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(runtime_fd);
  if (fd < 0 || !IsTrustedDirectory(fd)) {
    if (fd >= 0) close(fd);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

// Sets up the lock file and the listening socket for one pipe. On success the listener owns the
// directory, socket and lock descriptors; on failure `fail` closes what was opened and sets
// *error. The caller holds the registry's lock.
std::shared_ptr<PipeListener> NewListener(const PipeLocation& location, DWORD max_instances,
                                          DWORD default_timeout, mode_t mode, DWORD* error) {
  int dir_fd = OpenPipeDirectory(location.directory, error);
  if (dir_fd < 0) return nullptr;
  auto fail = [&](DWORD code, int a, int b) -> std::shared_ptr<PipeListener> {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    close(dir_fd);
    *error = code;
    return nullptr;
  };
  // Cuts the five characters of ".sock": "abc.sock" gives "abc.lock".
  const std::string lock_name = location.file.substr(0, location.file.size() - 5) + ".lock";
  int lock_fd = openat(dir_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(ERROR_ACCESS_DENIED, -1, -1);
  // The lock marks the pipe as served and goes away with its holder, even after a crash. If
  // another server has it, the call fails at once. Only after it is taken may the old socket file
  // be removed, or a running server would lose its socket.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return fail(ERROR_ACCESS_DENIED, lock_fd, -1);
  // Whatever socket is left there belongs to a server that has ended.
  unlinkat(dir_fd, location.file.c_str(), 0);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Win32ErrorFromErrno(errno), lock_fd, -1);
  // Bound inside the directory just checked, whatever its path names by now.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + location.file;
  // sun_path must also hold the terminating zero, so a path of exactly its size is already too
  // long.
  if (path.size() >= sizeof address.sun_path) return fail(ERROR_FILENAME_EXCED_RANGE, lock_fd, fd);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(Win32ErrorFromErrno(errno), lock_fd, fd);
  }
  // The mode bind gives depends on the umask, so it is set explicitly, and before listen: until
  // then connections are refused, so no client gets in under the wrong mode.
  if (fchmodat(dir_fd, location.file.c_str(), mode, 0) != 0 || listen(fd, 64) != 0) {
    unlinkat(dir_fd, location.file.c_str(), 0);
    return fail(Win32ErrorFromErrno(errno), lock_fd, fd);
  }
  return std::make_shared<PipeListener>(location.path(), dir_fd, location.file, fd, lock_fd,
                                        max_instances, default_timeout);
}

}  // namespace

bool GetPipeClientIdentity(HANDLE pipe, PipeClientIdentity* identity) {
  auto instance = LookupInstance(pipe);
  if (!instance) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD error = 0;
  if (!instance->ClientIdentity(identity, &error)) {
    SetLastError(error);
    return false;
  }
  return true;
}

// The handle is bound to the client connected now. Once that client is replaced, sending a token
// through it fails with ERROR_PIPE_NOT_CONNECTED.
HANDLE OpenPipeClientThread(HANDLE pipe, DWORD thread_id) {
  auto instance = LookupInstance(pipe);
  if (!instance) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto connection = instance->CurrentConnection();
  if (!connection) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return 0;
  }
  const PipeClientIdentity& client = connection->client();
  if (!ThreadBelongsToProcess(thread_id, client.pid, client.start_time)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HANDLE h = InsertHandle(std::make_shared<PipeClientThread>(instance, connection, thread_id));
  if (h == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

}  // namespace kel

// The first call for a name makes the listener; later ones in this process add instances to it,
// and their own max_instances, default_timeout and security attributes change nothing there.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD /*out_buffer_size*/, DWORD /*in_buffer_size*/,
                        DWORD default_timeout, SECURITY_ATTRIBUTES* attributes) {
  using namespace kel;
  kel::PipeLocation location;
  if (name == nullptr || !LocatePipe(name, &location)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if ((open_mode & PIPE_ACCESS_DUPLEX) == 0 || (pipe_mode & PIPE_TYPE_MESSAGE) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (PipeCallShouldFail(PipeCall::kCreateNamedPipe)) return INVALID_HANDLE_VALUE;

  const std::optional<DWORD> world = WorldAccessOf(attributes);
  // Any generic right for everyone opens the socket file to all accounts; without one only the
  // owner can connect, since connecting needs write permission on the file.
  const bool open_to_all =
      world.has_value() && (*world & (GENERIC_READ | GENERIC_WRITE | GENERIC_ALL)) != 0;
  const mode_t mode = open_to_all ? 0666 : 0600;

  std::lock_guard<std::mutex> registry_lock(g_registry_mu);
  std::shared_ptr<PipeListener> listener;
  auto it = Registry().find(location.path());
  // An entry may outlive its listener; lock() then gives null, and a new listener replaces it
  // below.
  if (it != Registry().end()) listener = it->second.lock();
  bool fresh = false;
  if (!listener) {
    DWORD error = 0;
    listener = NewListener(location, max_instances, default_timeout, mode, &error);
    if (!listener) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    Registry()[location.path()] = listener;
    fresh = true;
  }
  auto instance = std::make_shared<PipeInstance>(listener);
  {
    std::lock_guard<std::mutex> listener_lock(listener->mu());
    // The instance can be given a client from here on, if the listener is already being watched.
    if (!listener->AddInstanceLocked(instance)) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
  }
  HANDLE handle = InsertHandle(instance);
  if (handle == 0) {
    std::lock_guard<std::mutex> listener_lock(listener->mu());
    // Undoes AddInstanceLocked. If this was the only instance, the listener has closed itself and
    // its entry must go too; the registry's lock is still held.
    if (listener->RemoveInstanceLocked(instance.get())) Registry().erase(location.path());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  PipeReactor::Get().Watch(instance);
  // An existing listener has been watched since it was made; adding it again would poll its
  // descriptor twice.
  if (fresh) PipeReactor::Get().Watch(listener);
  return handle;
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  auto instance = kel::LookupInstance(pipe);
  if (!instance) return kel::Fail(ERROR_INVALID_HANDLE);
  if (kel::PipeCallShouldFail(kel::PipeCall::kConnectNamedPipe)) return FALSE;
  return instance->Connect(overlapped);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto instance = kel::LookupInstance(pipe);
  if (!instance) return kel::Fail(ERROR_INVALID_HANDLE);
  if (kel::PipeCallShouldFail(kel::PipeCall::kDisconnectNamedPipe)) return FALSE;
  return instance->Disconnect();
}

// Gives the process id recorded when the client was accepted. That process may have ended since,
// so the id alone does not prove who holds it now.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* client_process_id) {
  if (client_process_id == nullptr) return kel::Fail(ERROR_INVALID_PARAMETER);
  kel::PipeClientIdentity identity;
  if (!kel::GetPipeClientIdentity(pipe, &identity)) return FALSE;
  *client_process_id = identity.pid;
  return TRUE;
}
