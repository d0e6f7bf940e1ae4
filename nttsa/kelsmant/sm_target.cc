/*
 * Holds the process's one target object and its table of live connections, keyed by issued
 * handles. Connect makes a connection, logs it on and registers it only if that worked; Release
 * takes it out of the table, ends it and deletes it. A mutex guards the table and the handle
 * counter, but creating and deleting the global target take no lock, so neither may run while
 * other threads use it.
 */
#include "nttsa/kelsmant/sm_target.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "nttsa/kelsmant/sm_nt_connection.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/system_info.h"

namespace {

SMTargetBase* g_target = nullptr;

// Marks a finished name list, and is also a number that Register passes over when it issues
// handles.
constexpr uint32_t kEndedSequence = 0xFFFFFFFFu;
constexpr DWORD kComputerNameBufferSize = 48;

}  // namespace

SMTargetBase* GlobalTarget() { return g_target; }

void CreateGlobalTarget() {
  if (g_target == nullptr) g_target = new (std::nothrow) SMNtTarget();
}

void DeleteGlobalTarget() {
  delete g_target;
  g_target = nullptr;
}

uint32_t SMTargetBase::GetTargetServiceAddress(uint32_t, uint32_t, uint32_t) {
  return kSmsErrNotSupported;
}

SMNtConnection* SMTargetBase::Find(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second;
}

uint32_t SMTargetBase::live_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(connections_.size());
}

uint32_t SMTargetBase::Register(SMNtConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The limit leaves 65536 numbers outside the table, so the search below comes to an end. 0 can
  // report a full table because it is never issued as a handle.
  if (connections_.size() >= 0xFFFF0000u) return 0;
  // Handles are not reused while the process lives (until the counter wraps), so a stale handle
  // finds nothing instead of another engine's connection.
  while (next_handle_ == 0 || next_handle_ == kEndedSequence || connections_.count(next_handle_)) {
    ++next_handle_;
  }
  const uint32_t handle = next_handle_++;
  connections_[handle] = connection;
  return handle;
}

SMNtConnection* SMTargetBase::Unregister(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(handle);
  if (it == connections_.end()) return nullptr;
  SMNtConnection* connection = it->second;
  connections_.erase(it);
  return connection;
}

uint32_t SMTargetBase::Release(uint32_t* handle) {
  // Taken out first: if two threads release the same handle, just one gets the connection. Ending
  // and deleting it then run without the table's lock.
  SMNtConnection* connection = Unregister(*handle);
  if (connection == nullptr) return kSmsErrOutOfMemory;
  const uint32_t code = connection->ReleaseTargetService();
  delete connection;
  *handle = 0;
  return code;
}

SMNtTarget::~SMNtTarget() = default;

uint32_t SMNtTarget::Connect(uint32_t* handle, const char*, const char* user_name,
                             const void* authentication) {
  *handle = 0;
  uint32_t code = 0;
  SMNtConnection* connection = SMNtConnection::New(&code);
  if (connection == nullptr) return code != 0 ? code : kSmsErrOutOfMemory;
  code = connection->Connect(user_name, authentication);
  if (code != 0) {
    delete connection;
    return code;
  }
  const uint32_t issued = Register(connection);
  if (issued == 0) {
    delete connection;
    return kSmsErrAllConnectionsInUse;
  }
  *handle = issued;
  return 0;
}

uint32_t SMNtTarget::GetTargetServiceType(const char*, char* type_text, char* version_text) {
  type_text[0] = '\0';
  version_text[0] = '\0';
  // When the first lookup fails, the second is skipped and version_text stays empty.
  uint32_t code = LookupMessage(&type_text, kSmsWordNtType, kSmTypeTextSize);
  if (code == 0) code = LookupMessage(&version_text, kSmsWordNtVersion, kSmVersionTextSize);
  return code;
}

uint32_t SMNtTarget::ScanTargetServiceName(uint32_t* sequence, const char*, char* name) {
  name[0] = '\0';
  // A full run of the list goes 0, 1, 0xFFFFFFFF: the first call gives the name, the second
  // reports the end, a third is refused here. If the computer's name cannot be read, the first
  // call already ends the list.
  if (*sequence == kEndedSequence) return kSmsErrInvalidSequence;
  if (*sequence == 0) {
    char computer[kComputerNameBufferSize] = {};
    DWORD size = sizeof computer;
    if (GetComputerNameA(computer, &size)) {
      snprintf(name, kSmServiceNameSize, "%s", computer);
      *sequence = 1;
      return 0;
    }
  }
  *sequence = kEndedSequence;
  return kSmsErrNoMoreData;
}
