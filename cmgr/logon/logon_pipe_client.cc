/*
 * Turns each call into one request to the logon service and hands back one completion code. The
 * public calls lay out their words in a local buffer and pass it to Request, which exchanges the
 * bytes through Transact and lets CheckLogonReply judge the answer. Transact opens the pipe when
 * needed and leaves it open, so pipe_ is the only state the calls share. Failures of the pipe and
 * statuses from the server come back through the same return value.
 */
#include "cmgr/logon/logon_pipe_client.h"

#include <cstring>

#include "cmgr/logon/logon_pipe_message.h"
#include "cmgr/util/pipe_scrambler.h"
#include "platform/core/handle_table.h"
#include "platform/core/thread.h"
#include "platform/core/win_error.h"
#include "platform/win32/pipe/pipe.h"

namespace {

// Together with kBusyWaitMs this bounds the waiting in Open: 50 waits of 5,000 ms are 250 seconds.
constexpr int kOpenAttempts = 50;
constexpr DWORD kBusyWaitMs = 5000;

}  // namespace

uint32_t LogonPipeClient::Open() {
  if (pipe_ != INVALID_HANDLE_VALUE) return 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    pipe_ = CreateFileA(kLogonPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        0, 0);
    if (pipe_ != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY) return kLogonErrServiceNotRunning;
    // A successful wait reserves nothing: another client may take the free instance before the
    // next CreateFileA, hence the loop.
    if (!WaitNamedPipeA(kLogonPipeName, kBusyWaitMs)) return kLogonErrNoConnections;
  }
  // Every attempt found every instance busy.
  if (pipe_ == INVALID_HANDLE_VALUE) return kLogonErrNoConnections;
  // A client handle starts in byte read mode, but TransactNamedPipe needs message read mode.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr)) return kLogonErrServiceNotRunning;
  return 0;
}

void LogonPipeClient::Close() {
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

uint32_t LogonPipeClient::Transact(const uint8_t* request, uint32_t length, uint8_t* reply,
                                   uint32_t* reply_length) {
  *reply_length = 0;
  // Must be read before Open, after which every pipe would look reused. A failure on a pipe opened
  // just now is not retried.
  const bool reused = pipe_ != INVALID_HANDLE_VALUE;
  uint32_t code = Open();
  if (code != 0) return code;
  uint8_t sent[kLogonMessageSize * 2];
  if (length > sizeof sent) return kLogonErrTransport;
  memcpy(sent, request, length);
  ScrambleBuffer(sent, length);
  DWORD read = 0;
  BOOL ok = TransactNamedPipe(pipe_, sent, length, reply, kLogonMessageSize, &read, nullptr);
  if (!ok && reused && GetLastError() == ERROR_NO_DATA) {
    // The server dropped a connection that stayed silent too long; the request never reached
    // it, so it goes once more over a new one.
    Close();
    code = Open();
    if (code != 0) {
      explicit_bzero(sent, sizeof sent);
      return code;
    }
    // The bytes in sent are already scrambled, so they go out again as they are.
    ok = TransactNamedPipe(pipe_, sent, length, reply, kLogonMessageSize, &read, nullptr);
  }
  explicit_bzero(sent, sizeof sent);
  if (!ok) {
    DWORD discard = 0;
    // The rest of an overlong reply must leave the pipe, or the next request would read it as its
    // own answer. With 300 bytes, the transaction takes 128, the first ReadFile takes 128 and
    // fails with ERROR_MORE_DATA, and the second takes the last 44 and succeeds.
    while (GetLastError() == ERROR_MORE_DATA) {
      if (ReadFile(pipe_, reply, kLogonMessageSize, &discard, nullptr)) break;
    }
    return kLogonErrTransport;
  }
  UnscrambleBuffer(reply, read);
  *reply_length = read;
  return 0;
}

uint32_t LogonPipeClient::Request(uint8_t* request, uint32_t length, uint32_t expected,
                                  uint32_t* data) {
  uint8_t reply[kLogonMessageSize] = {};
  uint32_t reply_length = 0;
  uint32_t code = Transact(request, length, reply, &reply_length);
  // Transact wiped only its own copy; the caller's request may hold a password too. The buffer is
  // therefore spent after this call, whatever the outcome.
  explicit_bzero(request, length);
  if (code != 0) return code;
  // A reply that does not answer this request, or is too short for its code, is never read as
  // a status: its words would be what the buffer held before.
  uint32_t status = 0;
  code = CheckLogonReply(reply, reply_length, expected, &status, data);
  if (code != 0) return code;
  return status;
}

uint32_t LogonPipeClient::Logon(const char* user, const char* domain, const char* password,
                                uint32_t* id) {
  *id = 0;
  const size_t user_length = strlen(user) + 1;
  const size_t domain_length = strlen(domain) + 1;
  const size_t password_length = strlen(password) + 1;
  const size_t total = kLogonTextsOffset + user_length + domain_length + password_length;
  // The limit counts the 24 bytes in front and the three NULs: "user", "dom" and "pw" need 24 + 5
  // + 4 + 3 = 36 bytes.
  if (total > kLogonMessageSize) return kLogonErrInvalidMessage;
  uint8_t request[kLogonMessageSize] = {};
  PutLogonWord(request, 0, GetCurrentProcessId());
  PutLogonWord(request, 1, 1);
  PutLogonWord(request, 2, kLogonRequestLogon);
  PutLogonWord(request, 3, static_cast<uint32_t>(user_length));
  PutLogonWord(request, 4, static_cast<uint32_t>(domain_length));
  PutLogonWord(request, 5, static_cast<uint32_t>(password_length));
  memcpy(request + kLogonTextsOffset, user, user_length);
  memcpy(request + kLogonTextsOffset + user_length, domain, domain_length);
  memcpy(request + kLogonTextsOffset + user_length + domain_length, password, password_length);
  uint32_t data = 0;
  const uint32_t status = Request(request, static_cast<uint32_t>(total), kLogonReplyLogon, &data);
  if (status == 0) *id = data;
  return status;
}

uint32_t LogonPipeClient::SetThreadToken(uint32_t id) {
  return SetThreadTokenFor(id, GetCurrentThreadId());
}

uint32_t LogonPipeClient::SetThreadTokenFor(uint32_t id, uint32_t thread_id) {
  uint8_t request[20];
  PutLogonWord(request, 0, GetCurrentProcessId());
  PutLogonWord(request, 1, 1);
  PutLogonWord(request, 2, kLogonRequestSetToken);
  PutLogonWord(request, 3, id);
  PutLogonWord(request, 4, thread_id);
  return Request(request, sizeof request, kLogonReplyStatus, nullptr);
}

uint32_t LogonPipeClient::Release(uint32_t id) {
  uint8_t request[16];
  PutLogonWord(request, 0, GetCurrentProcessId());
  PutLogonWord(request, 1, 1);
  PutLogonWord(request, 2, kLogonRequestRelease);
  PutLogonWord(request, 3, id);
  return Request(request, sizeof request, kLogonReplyStatus, nullptr);
}

// Unlike Logon, which sets *id to 0 first, this leaves *pid untouched on failure.
uint32_t LogonPipeClient::GetServerProcessId(uint32_t* pid) {
  uint8_t request[12];
  PutLogonWord(request, 0, GetCurrentProcessId());
  PutLogonWord(request, 1, 1);
  PutLogonWord(request, 2, kLogonRequestServerPid);
  uint32_t data = 0;
  const uint32_t status = Request(request, sizeof request, kLogonReplyServerPid, &data);
  if (status == 0) *pid = data;
  return status;
}
