/*
 * Lets callers browse the network tree one level at a time. Opening takes a snapshot of the
 * children of the given container and puts it behind a handle; each read packs the next entries
 * into the caller's buffer and moves a cursor on; closing gives the handle back. To go a level
 * deeper, a caller passes a returned record as the container of a new enumeration. Every public
 * function leaves through Answer, so the returned code and the last error agree.
 */
#include "platform/win32/network/network.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/core/handle_table.h"
#include "platform/core/machine.h"
#include "platform/core/win_error.h"

namespace {

// Longest server name listed; longer names in the hosts table are skipped.
constexpr size_t kMaxServerName = 64;

struct Resource {
  DWORD display_type;
  std::string remote_name;
};

// A snapshot of one level with a read position. It shares no state with other enumerations, so two
// handles on the same level advance independently.
class NetworkEnumeration : public kel::KernelObject {
 public:
  explicit NetworkEnumeration(std::vector<Resource> resources)
      : resources_(std::move(resources)) {}

  DWORD Next(DWORD* count, void* buffer, DWORD* buffer_size);

 private:
  // Guards next_ and keeps a read's copying and its advance together.
  std::mutex mutex_;
  std::vector<Resource> resources_;
  // Index of the first entry not yet delivered; it only moves forward, so reading a level again
  // takes a new enumeration.
  size_t next_ = 0;
};

DWORD Answer(DWORD code) {
  SetLastError(code);
  return code;
}

// Folds ASCII letters only. The length check comes first, so b[i] stays within range.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Lists each host once, ignoring case; when two entries differ only in case, the first spelling is
// kept.
std::vector<Resource> Servers() {
  std::vector<Resource> servers;
  for (const auto& host : kel::ListHosts()) {
    const std::string& name = host.first;
    // A name of 64 characters is listed, one of 65 is not.
    if (name.empty() || name.size() > kMaxServerName) continue;
    bool seen = false;
    // substr(2) skips the two leading backslashes that were put before the stored name.
    for (const Resource& r : servers) seen = seen || EqualNoCase(r.remote_name.substr(2), name);
    if (!seen) servers.push_back({RESOURCEDISPLAYTYPE_SERVER, "\\\\" + name});
  }
  return servers;
}

const char* Provider() { return kNetworkProviderName; }

// Fills the buffer from both ends until the count, the entries or the space run out. With 48-byte
// records and 200 bytes, ALPHA needs 8 + 19 text bytes, which start at 173; BETA's 26 start at
// 147. HOME would need 96 + 48 + 26 = 170, more than 147, so the call returns two entries and HOME
// waits for the next.
DWORD NetworkEnumeration::Next(DWORD* count, void* buffer, DWORD* buffer_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also the first answer for an empty level, such as a server's.
  if (next_ >= resources_.size()) {
    *count = 0;
    return ERROR_NO_MORE_ITEMS;
  }
  const DWORD wanted = *count;
  uint8_t* base = static_cast<uint8_t*>(buffer);
  size_t records_end = 0;           // the records grow from the start
  size_t texts_start = *buffer_size;  // the texts from the end
  DWORD written = 0;
  while (next_ < resources_.size() && written < wanted) {
    const Resource& r = resources_[next_];
    const size_t provider_size = strlen(Provider()) + 1;
    const size_t text_size = r.remote_name.size() + 1 + provider_size;
    // Tested before anything is written, so an entry is delivered whole or not at all. With a null
    // buffer of size 0 it stops here and the pointer is never used.
    if (records_end + sizeof(NETRESOURCEA) + text_size > texts_start) break;
    texts_start -= text_size;
    char* remote = reinterpret_cast<char*>(base + texts_start);
    memcpy(remote, r.remote_name.c_str(), r.remote_name.size() + 1);
    char* provider = remote + r.remote_name.size() + 1;
    memcpy(provider, Provider(), provider_size);
    NETRESOURCEA* record = reinterpret_cast<NETRESOURCEA*>(base + records_end);
    record->dwScope = RESOURCE_GLOBALNET;
    record->dwType = RESOURCETYPE_ANY;
    record->dwDisplayType = r.display_type;
    record->dwUsage = RESOURCEUSAGE_CONTAINER;
    record->lpLocalName = nullptr;
    // Both text pointers lead into the caller's buffer, so they last only as long as its contents.
    record->lpRemoteName = remote;
    record->lpComment = nullptr;
    record->lpProvider = provider;
    records_end += sizeof(NETRESOURCEA);
    ++written;
    ++next_;
  }
  *count = written;
  if (written == 0) {
    // next_ has not moved, so a retry with the reported size gets this same entry.
    const Resource& r = resources_[next_];
    *buffer_size = static_cast<DWORD>(sizeof(NETRESOURCEA) + r.remote_name.size() + 1 +
                                      strlen(Provider()) + 1);
    return ERROR_MORE_DATA;
  }
  return NO_ERROR;
}

}  // namespace

DWORD WNetOpenEnumA(DWORD scope, DWORD /*type*/, DWORD /*usage*/, const NETRESOURCEA* container,
                    HANDLE* enum_handle) {
  if (enum_handle == nullptr) return Answer(ERROR_INVALID_PARAMETER);
  *enum_handle = 0;
  if (scope != RESOURCE_GLOBALNET) return Answer(ERROR_INVALID_PARAMETER);
  std::vector<Resource> level;
  if (container == nullptr) {
    level.push_back({RESOURCEDISPLAYTYPE_NETWORK, kNetworkProviderName});
  } else {
    // A std::string cannot be built from a null pointer, hence the substitute.
    const std::string name = container->lpRemoteName != nullptr ? container->lpRemoteName : "";
    switch (container->dwDisplayType) {
      case RESOURCEDISPLAYTYPE_NETWORK:
        // The provider's name must match exactly, while the domain's below may differ in case.
        if (name != kNetworkProviderName) return Answer(ERROR_NOT_CONTAINER);
        level.push_back({RESOURCEDISPLAYTYPE_DOMAIN, kNetworkDomainName});
        break;
      case RESOURCEDISPLAYTYPE_DOMAIN:
        if (!EqualNoCase(name, kNetworkDomainName)) return Answer(ERROR_NOT_CONTAINER);
        level = Servers();
        break;
      case RESOURCEDISPLAYTYPE_SERVER:
        // The level stays empty and the open still succeeds; the server's name is not checked.
        break;  // a server shares no disks here
      default:
        return Answer(ERROR_NOT_CONTAINER);
    }
  }
  std::shared_ptr<NetworkEnumeration> enumeration(new (std::nothrow)
                                                      NetworkEnumeration(std::move(level)));
  if (enumeration == nullptr) return Answer(ERROR_NOT_ENOUGH_MEMORY);
  const HANDLE handle = kel::InsertHandle(enumeration);
  if (handle == 0) return Answer(ERROR_NOT_ENOUGH_MEMORY);
  *enum_handle = handle;
  return Answer(NO_ERROR);
}

DWORD WNetEnumResourceA(HANDLE enum_handle, DWORD* count, void* buffer, DWORD* buffer_size) {
  // Holds a reference for the whole call, so the enumeration outlives a close of its handle
  // meanwhile.
  auto enumeration = kel::LookupHandleAs<NetworkEnumeration>(enum_handle);
  if (enumeration == nullptr) return Answer(ERROR_INVALID_HANDLE);
  // The records are written in place at the start of the buffer, so a misaligned one is refused.
  if (count == nullptr || buffer_size == nullptr || (buffer == nullptr && *buffer_size != 0) ||
      reinterpret_cast<uintptr_t>(buffer) % alignof(NETRESOURCEA) != 0) {
    return Answer(ERROR_INVALID_PARAMETER);
  }
  return Answer(enumeration->Next(count, buffer, buffer_size));
}

DWORD WNetCloseEnum(HANDLE enum_handle) {
  // The lookup is by type, so a handle of another kind is reported as invalid and left open.
  if (kel::LookupHandleAs<NetworkEnumeration>(enum_handle) == nullptr) {
    return Answer(ERROR_INVALID_HANDLE);
  }
  CloseHandle(enum_handle);
  return Answer(NO_ERROR);
}
