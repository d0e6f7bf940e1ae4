/*
 * Serves the logon pipe from one thread that drives a fixed set of pipe instances with overlapped
 * operations. Start creates the server and its thread; the thread makes the instances and loops in
 * Serve, which does what is due by the clock and then waits for an event. A signalled instance
 * goes through Step, which takes the finished operation's result, and StartNext, which begins the
 * next, so it cycles through connecting, reading and writing, with detours for held logons and
 * broken instances. The thread works on the instances without a lock, while g_server_mu guards the
 * server pointer.
 */
#include "cmgr/logon/logon_pipe_server.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "cmgr/logon/logon_pipe_message.h"
#include "cmgr/util/pipe_scrambler.h"
#include "platform/core/clock.h"
#include "platform/core/handle_table.h"
#include "platform/core/sync.h"
#include "platform/core/thread.h"
#include "platform/core/win_error.h"

namespace {

// A lasting failure costs one attempt a second per instance instead of a busy loop.
constexpr uint64_t kRecreateDelayMs = 1000;
constexpr DWORD kStopWaitMs = 5000;

std::mutex g_server_mu;
LogonPipeServer* g_server = nullptr;               // guarded by g_server_mu
LogonTokenTable::LogonFunction g_logon = nullptr;  // guarded by g_server_mu

}  // namespace

// Leaves a state the destructor can clean up, since Start may delete the server before a thread
// exists. The uid -1 marks an instance with no counted client. The stop event is manual-reset, so
// once set it stays set for every later wait; Start checks that it was created.
LogonPipeServer::LogonPipeServer(LogonTokenTable::LogonFunction logon) : table_(logon) {
  for (LogonPipeInstance& instance : instances_) {
    instance = {};
    instance.pipe = INVALID_HANDLE_VALUE;
  }
  for (HANDLE& event : events_) event = 0;
  for (auto& uid : client_uids_) uid = -1;
  events_[kLogonPipeInstances] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  attributes_ = {sizeof attributes_, nullptr, FALSE};
}

// Start and Stop delete the server only when no thread uses it: the thread was never created, or
// it has ended.
LogonPipeServer::~LogonPipeServer() {
  for (uint32_t i = 0; i < kLogonPipeInstances; ++i) {
    if (events_[i] != 0) CloseHandle(events_[i]);
    if (instances_[i].pipe != INVALID_HANDLE_VALUE) CloseHandle(instances_[i].pipe);
    explicit_bzero(instances_[i].buffer, sizeof instances_[i].buffer);
  }
  if (events_[kLogonPipeInstances] != 0) CloseHandle(events_[kLogonPipeInstances]);
  // table_'s destructor closes every token still held.
}

// Starting twice is harmless: the second call finds g_server set and answers 0. The instances are
// made later on the new thread, so 0 means that the thread exists, not that the pipe can be opened
// yet.
uint32_t LogonPipeServer::Start() {
  std::lock_guard<std::mutex> lock(g_server_mu);
  if (g_server != nullptr) return 0;
  auto* server = new (std::nothrow) LogonPipeServer(g_logon);
  if (server == nullptr) return kLogonErrOutOfMemory;
  if (server->events_[kLogonPipeInstances] == 0) {
    delete server;
    return kLogonErrOutOfMemory;
  }
  unsigned thread_id = 0;
  uintptr_t thread = _beginthreadex(nullptr, 8192, &LogonPipeServer::ThreadMain, server, 0,
                                    &thread_id);
  if (thread == 0) {
    delete server;
    return kLogonErrOutOfMemory;
  }
  // The thread may already be running here. Its code works from the pointer it was given and reads
  // neither thread_ nor g_server.
  server->thread_ = static_cast<HANDLE>(thread);
  g_server = server;
  return 0;
}

// Does nothing without a server. The mutex stays locked during the wait, so a Start at the same
// time cannot create a second server until the first is gone; the thread's code here never takes
// this mutex and so can finish.
void LogonPipeServer::Stop() {
  std::lock_guard<std::mutex> lock(g_server_mu);
  if (g_server == nullptr) return;
  SetEvent(g_server->events_[kLogonPipeInstances]);
  // The thread may be inside a logon, which takes what the system takes; its state is freed only
  // once it has ended.
  if (WaitForSingleObject(g_server->thread_, kStopWaitMs) != WAIT_OBJECT_0) {
    WaitForSingleObject(g_server->thread_, INFINITE);
  }
  CloseHandle(g_server->thread_);
  delete g_server;
  g_server = nullptr;
}

bool LogonPipeServer::IsRunning() {
  std::lock_guard<std::mutex> lock(g_server_mu);
  return g_server != nullptr;
}

void LogonPipeServer::SetLogonFunctionForTesting(LogonTokenTable::LogonFunction logon) {
  std::lock_guard<std::mutex> lock(g_server_mu);
  g_logon = logon;
}

bool LogonPipeServer::BuffersContainForTesting(const void* bytes, size_t size) {
  std::lock_guard<std::mutex> lock(g_server_mu);
  if (g_server == nullptr || size == 0 || size > kLogonMessageSize) return false;
  for (const LogonPipeInstance& instance : g_server->instances_) {
    for (size_t at = 0; at + size <= sizeof instance.buffer; ++at) {
      if (memcmp(instance.buffer + at, bytes, size) == 0) return true;
    }
  }
  return false;
}

// Counts the instances whose client passed OverAccountLimit: those of one account, or all of them
// for a negative uid.
uint32_t LogonPipeServer::ClientsForTesting(int64_t uid) {
  std::lock_guard<std::mutex> lock(g_server_mu);
  if (g_server == nullptr) return 0;
  uint32_t count = 0;
  for (const auto& client : g_server->client_uids_) {
    const int64_t value = client.load();
    if (value >= 0 && (uid < 0 || value == uid)) ++count;
  }
  return count;
}

uint64_t LogonPipeServer::HeldUntilForTesting() {
  std::lock_guard<std::mutex> lock(g_server_mu);
  return g_server == nullptr ? 0 : g_server->held_until_.load();
}

// OpenInstances answers 0 even if no instance could be made, so Serve still runs and its retries
// can bring the pipe up later.
unsigned LogonPipeServer::ThreadMain(void* raw) {
  auto* server = static_cast<LogonPipeServer*>(raw);
  uint32_t code = server->OpenInstances();
  if (code == 0) code = server->Serve();
  return code;
}

uint32_t LogonPipeServer::OpenInstances() {
  // Every account may read and write the pipe; no account may make instances of it or change
  // its security.
  PSID world = nullptr;
  // The descriptor and the list are members because instances made again later use them too. If
  // any step fails, attributes_ keeps its null descriptor and CreateInstance passes no attributes,
  // which means the default security. The list holds its own copy of the SID, so world can be
  // freed at once.
  if (InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
      InitializeAcl(&acl_, sizeof acl_, ACL_REVISION) &&
      AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0,
                               0, 0, 0, &world) &&
      AddAccessAllowedAce(&acl_, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, world) &&
      SetSecurityDescriptorDacl(&descriptor_, TRUE, &acl_, FALSE)) {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  }
  if (world != nullptr) FreeSid(world);
  for (uint32_t i = 0; i < kLogonPipeInstances; ++i) {
    if (CreateInstance(i) != 0) MarkBroken(i);
  }
  return 0;
}

// Makes the event, if there is none yet, and a new pipe, then starts listening. A failure may
// leave the instance half made; the callers then pass it to MarkBroken, which closes what exists
// and sets the retry time.
uint32_t LogonPipeServer::CreateInstance(uint32_t i) {
  LogonPipeInstance& instance = instances_[i];
  instance.pending = 0;
  if (events_[i] == 0) {
    events_[i] = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (events_[i] == 0) return kLogonErrOutOfMemory;
  }
  instance.overlapped = {};
  instance.overlapped.hEvent = events_[i];
  instance.pipe = CreateNamedPipeA(kLogonPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, kLogonPipeInstances,
                                   kLogonMessageSize, kLogonMessageSize, 0,
                                   attributes_.lpSecurityDescriptor ? &attributes_ : nullptr);
  if (instance.pipe == INVALID_HANDLE_VALUE) return kLogonErrOutOfMemory;
  return ConnectInstance(i);
}

// Puts the instance in one of two states: connecting with a pending operation, or reading with its
// event set by hand, so that Serve steps it without any operation having finished.
uint32_t LogonPipeServer::ConnectInstance(uint32_t i) {
  LogonPipeInstance& instance = instances_[i];
  instance.pending = 0;
  // An overlapped ConnectNamedPipe normally returns zero and tells the outcome through
  // GetLastError, so success here counts as an error.
  if (ConnectNamedPipe(instance.pipe, &instance.overlapped)) return kLogonErrServerBusy;
  switch (GetLastError()) {
    case ERROR_PIPE_CONNECTED:
      // A client came before the call: the instance reads at once.
      if (!SetEvent(instance.overlapped.hEvent)) return kLogonErrServerBusy;
      instance.state = LogonPipeInstance::kReading;
      instance.new_client = 1;
      return 0;
    case ERROR_IO_PENDING:
      instance.pending = 1;
      instance.state = LogonPipeInstance::kConnecting;
      return 0;
    default:
      return kLogonErrServerBusy;
  }
}

// Ends the current client and listens again on the same pipe handle. The account's place is given
// back and the buffer wiped first, so neither outlasts the client even if disconnecting fails.
uint32_t LogonPipeServer::Reconnect(uint32_t i) {
  LogonPipeInstance& instance = instances_[i];
  client_uids_[i] = -1;
  explicit_bzero(instance.buffer, sizeof instance.buffer);
  if (!DisconnectNamedPipe(instance.pipe)) return kLogonErrPipeState;
  return ConnectInstance(i);
}

void LogonPipeServer::Drop(uint32_t i) {
  LogonPipeInstance& instance = instances_[i];
  client_uids_[i] = -1;
  // Closing ends the pending read for good; a new instance takes the next client.
  if (instance.pipe != INVALID_HANDLE_VALUE) CloseHandle(instance.pipe);
  instance.pipe = INVALID_HANDLE_VALUE;
  explicit_bzero(instance.buffer, sizeof instance.buffer);
  // The reset must come before CreateInstance, which may set the event for a client that is
  // already there.
  if (events_[i] != 0) ResetEvent(events_[i]);
  if (CreateInstance(i) != 0) MarkBroken(i);
}

// Returns true when the account already holds its full share of the other instances; otherwise it
// records the client's uid and returns false. The server's own account is exempt. The number for
// an unidentified client is 4,294,967,296, above any 32-bit uid, so such clients share one limit
// among themselves.
bool LogonPipeServer::OverAccountLimit(uint32_t i) {
  kel::PipeClientIdentity identity;
  // A client the kernel cannot name counts as one account of its own.
  const int64_t uid = kel::GetPipeClientIdentity(instances_[i].pipe, &identity)
                          ? static_cast<int64_t>(identity.uid)
                          : static_cast<int64_t>(UINT32_MAX) + 1;
  if (uid != static_cast<int64_t>(geteuid())) {
    uint32_t held = 0;
    for (uint32_t j = 0; j < kLogonPipeInstances; ++j) {
      if (j != i && client_uids_[j].load() == uid) ++held;
    }
    if (held >= kLogonInstancesPerAccount) return true;
  }
  client_uids_[i] = uid;
  return false;
}

// Takes the instance out of service until RunDue tries again: at time 50,000 the retry falls due
// at 51,000. Serve does not wait on a broken instance, so the due time is the only thing that
// brings it back.
void LogonPipeServer::MarkBroken(uint32_t i) {
  LogonPipeInstance& instance = instances_[i];
  client_uids_[i] = -1;
  if (instance.pipe != INVALID_HANDLE_VALUE) CloseHandle(instance.pipe);
  instance.pipe = INVALID_HANDLE_VALUE;
  if (events_[i] != 0) ResetEvent(events_[i]);
  explicit_bzero(instance.buffer, sizeof instance.buffer);
  instance.pending = 0;
  instance.state = LogonPipeInstance::kBroken;
  instance.due_ms = kel::NowMs() + kRecreateDelayMs;
}

// Handles what the clock decides, before each wait. The meaning of due_ms depends on the state:
// the next attempt for a broken instance, the moment a held logon may go on, or the deadline for a
// pending read.
void LogonPipeServer::RunDue() {
  const uint64_t now = kel::NowMs();
  for (uint32_t i = 0; i < kLogonPipeInstances; ++i) {
    LogonPipeInstance& instance = instances_[i];
    if (instance.due_ms > now) continue;
    if (instance.state == LogonPipeInstance::kBroken) {
      if (CreateInstance(i) != 0) MarkBroken(i);
    } else if (instance.state == LogonPipeInstance::kHolding) {
      // The request is already unscrambled, so this calls Answer and not HandleMessage, which
      // would unscramble it a second time. Answer asks limiter_ again and may set a later time.
      if (Answer(i, instance.received)) continue;  // held again
      instance.state = LogonPipeInstance::kWriting;
      if (StartNext(i) != 0) MarkBroken(i);
    } else if (instance.state == LogonPipeInstance::kReading && instance.pending &&
               instance.due_ms != 0) {
      Drop(i);  // its client sent no request in time
    }
  }
  // Publishes the latest time of any held logon for HeldUntilForTesting, or 0 when none is held.
  uint64_t held = 0;
  for (const LogonPipeInstance& instance : instances_) {
    if (instance.state == LogonPipeInstance::kHolding && instance.due_ms > held) {
      held = instance.due_ms;
    }
  }
  held_until_ = held;
}

// Rebuilds the wait list on each pass, because broken and held instances have no event worth
// waiting for. Their due times and the read deadlines limit the wait instead. The loop ends only
// through the stop event.
uint32_t LogonPipeServer::Serve() {
  HANDLE waits[kLogonPipeInstances + 1];
  uint32_t owners[kLogonPipeInstances + 1];
  for (;;) {
    RunDue();
    DWORD count = 0;
    uint64_t next_due = 0;
    for (uint32_t i = 0; i < kLogonPipeInstances; ++i) {
      const LogonPipeInstance& instance = instances_[i];
      if (instance.state == LogonPipeInstance::kBroken ||
          instance.state == LogonPipeInstance::kHolding) {
        if (next_due == 0 || instance.due_ms < next_due) next_due = instance.due_ms;
        continue;
      }
      if (instance.state == LogonPipeInstance::kReading && instance.pending &&
          instance.due_ms != 0 && (next_due == 0 || instance.due_ms < next_due)) {
        next_due = instance.due_ms;
      }
      // The list is packed, so owners leads back to the instance: if instance 0 is held, waits[0]
      // is the event of instance 1 and owners[0] is 1.
      waits[count] = events_[i];
      owners[count++] = i;
    }
    waits[count] = events_[kLogonPipeInstances];
    owners[count++] = kLogonPipeInstances;
    DWORD timeout = INFINITE;
    if (next_due != 0) {
      const uint64_t now = kel::NowMs();
      // The subtraction is unsigned, so a time already past must become 0 first or it would turn
      // into a huge wait.
      timeout = next_due <= now ? 0 : static_cast<DWORD>(next_due - now);
    }
    const DWORD result = WaitForMultipleObjects(count, waits, FALSE, timeout);
    // This comes before the range check, which a timeout would also satisfy. RunDue then does the
    // work at the top of the loop.
    if (result == WAIT_TIMEOUT) continue;
    if (result >= WAIT_OBJECT_0 + count) {
      // A wait on the server's own events cannot fail unless they were closed under it.
      if (WaitForSingleObject(events_[kLogonPipeInstances], 0) != WAIT_TIMEOUT) {
        return kLogonErrNoMoreData;
      }
      // The pause keeps a wait that fails again and again from spinning.
      Sleep(100);
      continue;
    }
    const uint32_t i = owners[result - WAIT_OBJECT_0];
    if (i == kLogonPipeInstances) return kLogonErrNoMoreData;  // the stop event
    if (Step(i) != 0) MarkBroken(i);
  }
}

// Collects the finished operation, if there was one, moves the state on and starts the next. A
// result other than 0 makes Serve mark the instance broken; a client that merely left goes through
// Reconnect and gives 0 if listening works again.
uint32_t LogonPipeServer::Step(uint32_t i) {
  LogonPipeInstance& instance = instances_[i];
  // Without a pending operation the signal only says that the instance may go on: a client had
  // connected before the call, or the last read or write finished at once.
  if (instance.pending) {
    DWORD bytes = 0;
    const BOOL ok = GetOverlappedResult(instance.pipe, &instance.overlapped, &bytes, FALSE);
    switch (instance.state) {
      case LogonPipeInstance::kConnecting:
        if (!ok) return kLogonErrPipeState;
        instance.state = LogonPipeInstance::kReading;
        instance.new_client = 1;
        break;
      case LogonPipeInstance::kReading:
        if (!ok || bytes == 0) return Reconnect(i);
        // True means the logon is held: Answer has set the state, and no write may start yet.
        if (HandleMessage(i, bytes)) return 0;
        instance.state = LogonPipeInstance::kWriting;
        break;
      case LogonPipeInstance::kWriting:
        if (!ok || bytes != instance.reply_length) return Reconnect(i);
        instance.state = LogonPipeInstance::kReading;
        break;
      default:
        return kLogonErrPipeState;
    }
  }
  return StartNext(i);
}

// Starts the read or write that the state calls for. If it finishes at once, the method only notes
// the new state and returns; the completed operation leaves the event set, so Serve comes back
// through Step with nothing pending.
uint32_t LogonPipeServer::StartNext(uint32_t i) {
  LogonPipeInstance& instance = instances_[i];
  DWORD bytes = 0;
  BOOL ok;
  // The account is checked once per connection, before its first read, so a client over the limit
  // is disconnected without a request being taken.
  if (instance.new_client) {
    instance.new_client = 0;
    if (OverAccountLimit(i)) return Reconnect(i);
  }
  if (instance.state == LogonPipeInstance::kReading) {
    // The deadline starts afresh with each read: it limits the silence before a request, not the
    // length of the connection.
    instance.due_ms = kel::NowMs() + kLogonRequestWithinMs;
    ok = ReadFile(instance.pipe, instance.buffer, kLogonMessageSize, &bytes, &instance.overlapped);
    if (ok && bytes > 0) {
      instance.pending = 0;
      if (!HandleMessage(i, bytes)) instance.state = LogonPipeInstance::kWriting;
      return 0;
    }
  } else if (instance.state == LogonPipeInstance::kWriting) {
    ok = WriteFile(instance.pipe, instance.buffer, instance.reply_length, &bytes,
                   &instance.overlapped);
    if (ok && bytes == instance.reply_length) {
      instance.pending = 0;
      instance.state = LogonPipeInstance::kReading;
      return 0;
    }
  } else {
    return kLogonErrPipeState;
  }
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    instance.pending = 1;
    return 0;
  }
  // Also a read of 0 bytes, or a request longer than 128 bytes (ERROR_MORE_DATA).
  return Reconnect(i);
}

bool LogonPipeServer::HandleMessage(uint32_t i, uint32_t received) {
  UnscrambleBuffer(instances_[i].buffer, received);
  return Answer(i, received);
}

// Builds the reply over the request in the same buffer. It returns false with a scrambled reply of
// reply_length bytes ready to write, or true when a logon must wait and the request stays in place
// for RunDue. The buffer must already be unscrambled.
bool LogonPipeServer::Answer(uint32_t i, uint32_t received) {
  LogonPipeInstance& instance = instances_[i];
  uint8_t* buffer = instance.buffer;
  LogonCredentials credentials;
  if (CheckLogonRequest(buffer, received, &credentials) != 0) {
    explicit_bzero(buffer, kLogonMessageSize);  // it may hold a password
    PutLogonWord(buffer, 0, kLogonReplyMarker);
    PutLogonWord(buffer, 1, 1);
    PutLogonWord(buffer, 2, kLogonReplyStatus);
    PutLogonWord(buffer, 3, kLogonErrInvalidMessage);
    instance.reply_length = kLogonStatusReplyLength;
    ScrambleBuffer(buffer, instance.reply_length);
    return false;
  }
  const uint32_t code = GetLogonWord(buffer, 2);
  LogonClient client;
  kel::PipeClientIdentity identity;
  const bool known = kel::GetPipeClientIdentity(instance.pipe, &identity);
  if (known) client = {identity.pid, identity.start_time, identity.uid, instance.pipe};

  // Only logons wait. A request from an account whose allowed time is still ahead keeps its length
  // in received, so that it can be checked again from the start.
  if (code == kLogonRequestLogon && known) {
    const uint64_t allowed = limiter_.AllowedAt(client.uid);
    if (allowed > kel::NowMs()) {
      instance.state = LogonPipeInstance::kHolding;
      instance.due_ms = allowed;
      instance.received = received;
      ResetEvent(events_[i]);
      return true;
    }
  }

  // Only words 0 and 1 are replaced here. The payload from word 3 on is still needed by the cases
  // below.
  PutLogonWord(buffer, 0, kLogonReplyMarker);
  PutLogonWord(buffer, 1, 1);
  uint32_t status;
  switch (code) {
    case kLogonRequestLogon: {
      uint32_t id = 0;
      status = known ? table_.Logon(credentials.user, credentials.domain, credentials.password,
                                    client, &id)
                     : kLogonErrAccessDenied;
      // Only refusals of the credentials or of access count against the account; running out of
      // memory, for example, does not.
      if (known && (status == kLogonErrLoginDenied || status == kLogonErrAccessDenied)) {
        limiter_.RecordFailure(client.uid);
      }
      // The credentials point into this buffer, so it can be wiped only after Logon has used them.
      // The wipe also clears words 0 and 1, which are then written again.
      explicit_bzero(buffer, kLogonMessageSize);
      PutLogonWord(buffer, 0, kLogonReplyMarker);
      PutLogonWord(buffer, 1, 1);
      PutLogonWord(buffer, 2, kLogonReplyLogon);
      PutLogonWord(buffer, 3, status);
      PutLogonWord(buffer, 4, id);
      instance.reply_length = kLogonDataReplyLength;
      break;
    }
    case kLogonRequestSetToken:
      // The logon id and thread id must be read before word 3 is overwritten with the status.
      status = known ? table_.SetToken(GetLogonWord(buffer, 3), GetLogonWord(buffer, 4), client)
                     : kLogonErrAccessDenied;
      PutLogonWord(buffer, 2, kLogonReplyStatus);
      PutLogonWord(buffer, 3, status);
      instance.reply_length = kLogonStatusReplyLength;
      break;
    case kLogonRequestRelease:
      status = known ? table_.Release(GetLogonWord(buffer, 3), client) : kLogonErrAccessDenied;
      PutLogonWord(buffer, 2, kLogonReplyStatus);
      PutLogonWord(buffer, 3, status);
      instance.reply_length = kLogonStatusReplyLength;
      break;
    case kLogonRequestServerPid:
      // Answered even for a client that could not be identified, as known is not consulted.
      PutLogonWord(buffer, 2, kLogonReplyServerPid);
      PutLogonWord(buffer, 3, 0);
      PutLogonWord(buffer, 4, GetCurrentProcessId());
      instance.reply_length = kLogonDataReplyLength;
      break;
    default:
      PutLogonWord(buffer, 2, kLogonReplyStatus);
      PutLogonWord(buffer, 3, kLogonErrInvalidMessage);
      instance.reply_length = kLogonStatusReplyLength;
      break;
  }
  // Covers just the bytes that are sent, since the client unscrambles exactly the length it
  // receives.
  ScrambleBuffer(buffer, instance.reply_length);
  return false;
}
