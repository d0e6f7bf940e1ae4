/*
 * Turns a "host.service" name into a connected requester and keeps the host object behind it until
 * Disconnect or the client's destruction. Connect splits the name, lets ResolveHost choose a local
 * or remote host, asks that host for the service and files the host in hosts_ under a new id.
 * Disconnect and GetVersionBlock then work from that table. ListServices resolves a host the same
 * way but drops it after one query, while ListServers walks the network tree without a host.
 * mutex_ covers the table only and is not held while hosts are closed.
 */
#include "cmgr/client/cm_client.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/client/cm_host.h"
#include "cmgr/client/cm_local_host.h"
#include "cmgr/client/cm_remote_host.h"
#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/net_protocol.h"
#include "cmgr/transport/sm_transport.h"
#include "cmgr/util/wildcard_pattern.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/win_error.h"
#include "platform/win32/network/network.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"

namespace {

// The browse buffer and the deepest level of the network's tree that is walked.
constexpr DWORD kBrowseBufferSize = 16384;
constexpr int kMaxBrowseDepth = 8;

// Folds ASCII letters only, whatever the locale; other bytes must be identical. "Srv1" equals
// "SRV1", while "ab" and "abc" part where one ends.
bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Splits "host.rest" at its first point into the host part and the rest (which may be empty);
// false without a point.
bool Split(const char* text, std::string* host, std::string* rest) {
  // "SRV.File System 1.2" gives "SRV" and "File System 1.2", since only the first point counts.
  // For null both strings stay as they were.
  if (text == nullptr) return false;
  const char* point = strchr(text, '.');
  if (point == nullptr) {
    *host = text;
    rest->clear();
    return false;
  }
  host->assign(text, static_cast<size_t>(point - text));
  *rest = point + 1;
  return true;
}

// Enumerates one level of the network's tree below `container` (null: the root).
void Browse(const NETRESOURCEA* container, const WildcardPattern& pattern, StringList** head,
            int depth) {
  // The root is depth 0, so nine levels are read at most; the walk ends even if a container lists
  // itself.
  if (depth > kMaxBrowseDepth) return;
  HANDLE handle = 0;
  // A container that cannot be opened is skipped, and the walk goes on with its neighbours.
  if (WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, container, &handle) != NO_ERROR) {
    return;
  }
  // The 16,384 bytes, aligned for the records.
  std::vector<NETRESOURCEA> buffer((kBrowseBufferSize + sizeof(NETRESOURCEA) - 1) /
                                   sizeof(NETRESOURCEA));
  while (true) {
    memset(buffer.data(), 0, kBrowseBufferSize);
    // Both values are overwritten by each call, so they are set anew: 0xFFFFFFFF asks for as many
    // entries as fit. Any code but NO_ERROR, the normal end of the list included, ends this level.
    DWORD count = 0xFFFFFFFF;
    DWORD size = kBrowseBufferSize;
    if (WNetEnumResourceA(handle, &count, buffer.data(), &size) != NO_ERROR) break;
    for (DWORD i = 0; i < count; ++i) {
      const NETRESOURCEA& entry = buffer[i];
      // Tested before the container flag, so a server is listed but never entered. "\\SRV" is
      // matched and stored as "SRV".
      if (entry.dwDisplayType == RESOURCEDISPLAYTYPE_SERVER) {
        const char* name = entry.lpRemoteName != nullptr ? entry.lpRemoteName : "";
        if (name[0] == '\\' && name[1] == '\\') name += 2;
        if (pattern.Match(name)) AddToStringList(head, name);
      } else if (entry.dwUsage & RESOURCEUSAGE_CONTAINER) {
        // entry points into this level's buffer, which stays intact because the deeper call
        // allocates its own.
        Browse(&entry, pattern, head, depth + 1);
      }
    }
  }
  WNetCloseEnum(handle);
}

}  // namespace

CmClient::CmClient(char* const* computer_name, NetProtocol* const* protocols,
                   uint32_t protocol_count, ServicesRegistry* const* registry,
                   const _SMVersion* own_version)
    : computer_name_(computer_name),
      protocols_(protocols),
      protocol_count_(protocol_count),
      registry_(registry),
      own_version_(own_version) {}

CmClient::~CmClient() {
  std::map<uint32_t, CmHost*> hosts;
  {
    // The table is emptied under the lock and the hosts are closed outside it, since a call from
    // Close back into the client would block on mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    hosts.swap(hosts_);
  }
  for (auto& [id, host] : hosts) {
    if (host->requester() != nullptr) host->requester()->Close();
    host->Close();
    delete host;
  }
}

const char* CmClient::computer_name() const {
  return computer_name_ != nullptr && *computer_name_ != nullptr ? *computer_name_ : "";
}

uint32_t CmClient::ResolveHost(const char* name, CmHost** host) {
  *host = nullptr;
  // 64 characters pass, 65 are refused.
  if (name == nullptr || strlen(name) > kMaxHostName) return kCmErrNoNetworkAddress;
  uint32_t error = 0;
  if (EqualNoCase(name, computer_name())) {
    *host = CmLocalHost::New(this, &error);
    return error;
  }
  // This code survives only if the loop never runs; otherwise the last failed attempt's code
  // replaces it.
  error = kCmErrNoProtocols;
  for (uint32_t i = 0; i < protocol_count_ && protocols_[i] != nullptr; ++i) {
    SMTransport* transport = nullptr;
    error = protocols_[i]->Connect(name, &transport);
    if (error != 0 || transport == nullptr) {
      // Success without a transport counts as a failed connection, so the next protocol gets its
      // turn.
      if (error == 0) error = kCmErrConnect;
      continue;
    }
    // The first protocol that connects decides, whatever its host answers.
    *host = CmRemoteHost::New(name, transport, this, &error);
    return error;
  }
  return error;
}

// Id 0 is never given out. After 0xFFFFFFFF the counter wraps to 0, moves on to 1 and passes over
// ids still in use.
uint32_t CmClient::Keep(CmHost* host) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (next_id_ == 0 || hosts_.count(next_id_) != 0) ++next_id_;
  const uint32_t id = next_id_++;
  hosts_[id] = host;
  return id;
}

// The lock covers the lookup alone; the pointer is good only until that host is disconnected, by
// whichever thread.
CmHost* CmClient::FindHost(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second;
}

uint32_t CmClient::Connect(const char* host_service, const char* service_type,
                           const char* service_version, SMTsaRequestorCreateFunction create,
                           SMTsaRequestorBase** requester) {
  if (requester != nullptr) *requester = nullptr;
  if (requester == nullptr || create == nullptr) return kSmsErrInvalidParameter;
  try {
    // The caller's text is copied, never altered.
    std::string host_name, service;
    if (!Split(host_service, &host_name, &service) || service.empty()) {
      return kCmErrNoServiceName;
    }
    CmHost* host = nullptr;
    uint32_t rc = ResolveHost(host_name.c_str(), &host);
    if (rc != 0) return rc;
    SMTsaServiceRequestor* made = nullptr;
    rc = host->ConnectService(service.c_str(), service_type, service_version, create, &made);
    // Without this, a create function that yields neither requester nor code would lead to
    // set_host on null.
    if (rc == 0 && made == nullptr) rc = kCmErrOutOfMemory;
    if (rc != 0) {
      delete host;
      return rc;
    }
    // The id is set before the caller receives the requester. From here the table owns the host.
    made->set_host(Keep(host));
    *requester = made;
    return 0;
  } catch (...) {
    return kCmErrOutOfMemory;
  }
}

uint32_t CmClient::ListServices(const char* host_and_pattern, const char* type_pattern,
                                const char* version_pattern, StringList** head) {
  if (head == nullptr) return kSmsErrInvalidParameter;
  *head = nullptr;
  try {
    std::string host_name, pattern;
    // The result is ignored because a bare host name is valid here: "SRV" and "SRV." both list
    // "*", "SRV.File*" only the matching names.
    Split(host_and_pattern, &host_name, &pattern);
    if (pattern.empty()) pattern = "*";
    CmHost* host = nullptr;
    uint32_t rc = ResolveHost(host_name.c_str(), &host);
    if (rc != 0) return rc;
    rc = host->ListServices(pattern.c_str(), type_pattern, version_pattern, head);
    // This host never enters the table, so it must be deleted here.
    delete host;
    return rc;
  } catch (...) {
    return kCmErrOutOfMemory;
  }
}

uint32_t CmClient::ListServers(const char* pattern, StringList** head) {
  if (head == nullptr) return kSmsErrInvalidParameter;
  *head = nullptr;
  uint32_t code = 0;
  // A bad pattern is refused before the network is touched. Browse returns no code, so a network
  // that cannot be read gives an empty list and 0.
  WildcardPattern matcher(pattern, &code);
  if (code != 0) return code;
  Browse(nullptr, matcher, head, 0);
  return 0;
}

void CmClient::GetVersionBlock(CmHost* host, _SMVersion** own_block, _SMVersion** host_block) {
  _SMVersion* own = const_cast<_SMVersion*>(own_version_);
  if (own_block != nullptr) *own_block = own;
  if (host_block == nullptr) return;
  *host_block = own;
  if (host == nullptr) return;
  // host is only compared, never followed; an unknown one leaves the manager's own block in place.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, live] : hosts_) {
    if (live == host) *host_block = const_cast<_SMVersion*>(&live->version());
  }
}

uint32_t CmClient::Disconnect(SMTsaRequestorBase* requester) {
  CmHost* host = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Found by value: an address this client did not hand out is never followed.
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      // A null argument must not match a host that has no requester. The cast makes both sides
      // base pointers, as the table holds the derived type.
      if (requester != nullptr &&
          static_cast<SMTsaRequestorBase*>(it->second->requester()) == requester) {
        host = it->second;
        hosts_.erase(it);
        break;
      }
    }
  }
  if (host == nullptr) return kCmErrNotConnected;
  // The entry is already erased, so a second Disconnect gets kCmErrNotConnected. Both closes run
  // whatever the first answers: codes 5 and 7 return 5, 0 and 7 return 7.
  const uint32_t close = host->requester()->Close();
  const uint32_t host_close = host->Close();
  delete host;
  return close != 0 ? close : host_close;
}
