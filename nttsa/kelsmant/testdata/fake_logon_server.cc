/*
 * Runs a message pipe on a thread of its own and answers logon requests with replies that a test
 * can script. Serve takes one client at a time, unscrambles each request, lets Answer record it
 * and build the reply, and scrambles that before sending it. Counts, scripted replies and the last
 * credentials are shared with the test's thread under a mutex. The destructor connects as a client
 * to send a stop request, and closes the pipe only after the thread has ended.
 */
#include "nttsa/kelsmant/testdata/fake_logon_server.h"

#include <unistd.h>

#include <cstring>

#include "cmgr/logon/logon_pipe_message.h"
#include "cmgr/util/pipe_scrambler.h"
#include "platform/core/handle_table.h"
#include "platform/core/win_error.h"
#include "platform/win32/pipe/pipe.h"

namespace {

// The stop request: a message no client of the pipe sends.
constexpr uint32_t kStopCode = 0x5709;

}  // namespace

FakeLogonServer::FakeLogonServer() {
  // Open to every account, as the service's pipe is.
  SECURITY_DESCRIPTOR descriptor;
  ACL acl;
  PSID world = nullptr;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  // If one of these steps fails, the pipe is still created, with default security instead.
  const bool open_to_all =
      InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      InitializeAcl(&acl, sizeof acl, ACL_REVISION) &&
      AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0,
                               0, 0, 0, &world) &&
      AddAccessAllowedAce(&acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, world) &&
      SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE);
  // The SID can go already, because AddAccessAllowedAce copies it into the ACL.
  if (world != nullptr) FreeSid(world);
  pipe_ = CreateNamedPipeA(kLogonPipeName, PIPE_ACCESS_DUPLEX,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                           kLogonMessageSize, kLogonMessageSize, 0,
                           open_to_all ? &attributes : nullptr);
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  // Started last, since Serve reads pipe_ without the mutex. Without a pipe no thread runs, and
  // the destructor returns early.
  thread_ = std::thread([this] { Serve(); });
}

FakeLogonServer::~FakeLogonServer() {
  if (!listening()) return;
  // Wakes the server with a request of its own; it answers nothing and ends.
  HANDLE client = INVALID_HANDLE_VALUE;
  // The pipe has one instance, so opening it fails while another client holds it; each round then
  // waits up to 1000 ms for it to come free.
  for (int attempt = 0; attempt < 100 && client == INVALID_HANDLE_VALUE; ++attempt) {
    client = CreateFileA(kLogonPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, 0);
    if (client == INVALID_HANDLE_VALUE) WaitNamedPipeA(kLogonPipeName, 1000);
  }
  if (client != INVALID_HANDLE_VALUE) {
    // Twelve bytes is the shortest request in which Serve looks at word 2 for the code.
    uint8_t stop[12] = {};
    PutLogonWord(stop, 2, kStopCode);
    ScrambleBuffer(stop, sizeof stop);
    DWORD written = 0;
    WriteFile(client, stop, sizeof stop, &written, nullptr);
  }
  // The thread uses pipe_ until it ends, so the join has to come before the pipe is closed.
  thread_.join();
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  CloseHandle(pipe_);
}

int FakeLogonServer::Count(uint32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

int FakeLogonServer::Total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int total = 0;
  for (const auto& [code, n] : counts_) total += n;
  return total;
}

// A scripted reply holds for each later request of that code until it is set again.
void FakeLogonServer::SetReply(uint32_t request_code, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[request_code] = reply;
}

std::string FakeLogonServer::last_user() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_;
}
std::string FakeLogonServer::last_domain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return domain_;
}
std::string FakeLogonServer::last_password() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return password_;
}
uint32_t FakeLogonServer::last_logon_length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logon_length_;
}

uint32_t FakeLogonServer::Answer(const uint8_t* request, uint32_t length, uint8_t* reply) {
  // A request shorter than 12 bytes has no complete word 2, so it is counted and answered under
  // code 0.
  const uint32_t code = length >= 12 ? GetLogonWord(request, 2) : 0;
  Reply how = Reply::kNormal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[code];
    if (auto it = replies_.find(code); it != replies_.end()) how = it->second;
    if (code == kLogonRequestLogon) {
      LogonCredentials texts;
      // The length is kept even for a logon request that fails the check; the texts change only
      // when it passes, so they can stem from an earlier logon.
      logon_length_ = length;
      if (CheckLogonRequest(request, length, &texts) == 0) {
        user_ = texts.user;
        domain_ = texts.domain;
        password_ = texts.password;
      }
    }
  }
  uint32_t reply_code = kLogonReplyStatus;
  uint32_t status = 0;
  uint32_t data = 0;
  if (code == kLogonRequestLogon) {
    reply_code = kLogonReplyLogon;
    status = logon_status_;
    data = status == 0 ? kFakeLogonHandle : 0;
  } else if (code == kLogonRequestServerPid) {
    reply_code = kLogonReplyServerPid;
    data = static_cast<uint32_t>(getpid());
  }
  if (how == Reply::kWrongCode) reply_code = kLogonRequestServerPid;
  PutLogonWord(reply, 0, kLogonReplyMarker);
  PutLogonWord(reply, 1, 1);
  PutLogonWord(reply, 2, reply_code);
  PutLogonWord(reply, 3, status);
  PutLogonWord(reply, 4, data);
  // The size follows the code actually sent, so a status reply changed by kWrongCode gets the data
  // length. kShort then takes 8 bytes off either size.
  uint32_t size = reply_code == kLogonReplyStatus ? kLogonStatusReplyLength : kLogonDataReplyLength;
  if (how == Reply::kShort) size -= 8;
  return size;
}

void FakeLogonServer::Serve() {
  // Only the stop request ends the loop, so the destructor's client always finds it listening.
  while (true) {
    // A client that connected before this call makes it return false with ERROR_PIPE_CONNECTED,
    // which counts as a connection.
    if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      DisconnectNamedPipe(pipe_);
      continue;
    }
    while (true) {
      uint8_t request[kLogonMessageSize];
      DWORD read = 0;
      // A client that closed its end reads as an empty message.
      if (!ReadFile(pipe_, request, sizeof request, &read, nullptr) || read == 0) break;
      UnscrambleBuffer(request, read);
      if (read >= 12 && GetLogonWord(request, 2) == kStopCode) {
        DisconnectNamedPipe(pipe_);
        return;
      }
      uint8_t reply[kLogonMessageSize] = {};
      const uint32_t size = Answer(request, read, reply);
      ScrambleBuffer(reply, size);
      DWORD written = 0;
      if (!WriteFile(pipe_, reply, size, &written, nullptr)) break;
    }
    // Needed before the single instance can take its next client.
    DisconnectNamedPipe(pipe_);
  }
}
