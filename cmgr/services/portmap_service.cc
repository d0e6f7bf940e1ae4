/*
 * Keeps service ports as values of one registry key and answers lookups from that key or through
 * an installed query function. Set, Remove and Get only open the key and never create it, so they
 * fail until Reset has made it. Lookup first decides whether the question is local, which goes to
 * Get, and otherwise needs an IPv4 address before it calls the query. The query pointer is the
 * only state kept in the process.
 */
#include "cmgr/services/portmap_service.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "platform/core/ini_file.h"
#include "platform/core/system_info.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/winsock/winsock.h"

namespace {

// Shared by all PortmapService objects, and atomic so that it can be installed while another
// thread is in Lookup.
std::atomic<PortmapService::RemoteQuery> g_remote_query{nullptr};

// Only the four-part decimal form "a.b.c.d", each part 0-255 without leading zeros: "127.1",
// "0x7f.0.0.1", padded texts and host names are not addresses. *address in network byte order.
bool ParseDottedIpv4(const char* text, uint32_t* address) {
  if (text == nullptr) return false;
  uint8_t bytes[4];
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    // At the end of the text this compares the terminator with a dot and returns, so nothing
    // behind it is read.
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    const char* start = p;
    while (*p >= '0' && *p <= '9' && digits < 4) value = value * 10 + (*p++ - '0'), ++digits;
    // The loop above takes at most four digits, so value stays below 10,000 and cannot overflow:
    // "1234" stops with digits = 4 and is refused here. A single "0" passes, "01" does not.
    if (digits > 3 || value > 255 || (digits > 1 && *start == '0')) return false;
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (*p != 0) return false;
  memcpy(address, bytes, sizeof bytes);
  return true;
}

// The first IPv4 address the platform's name service gives for a host.
bool ResolveHost(const char* host, uint32_t* address) {
  const hostent* found = gethostbyname(host);
  if (found == nullptr || found->h_length != 4 || found->h_addr_list == nullptr ||
      found->h_addr_list[0] == nullptr) {
    return false;
  }
  // Copied at once, because gethostbyname's result lives in storage that a later call may
  // overwrite.
  memcpy(address, found->h_addr_list[0], 4);
  return true;
}

bool SameIgnoringCase(const char* a, const char* b) {
  return kel::EqualsIgnoreCaseAscii(a, b);
}

}  // namespace

PortmapService* PortmapService::New(uint32_t* code) {
  auto* map = new (std::nothrow) PortmapService;
  *code = map ? kCmSuccess : kCmErrOutOfMemory;
  return map;
}

void PortmapService::SetRemoteQuery(RemoteQuery query) { g_remote_query.store(query); }

uint32_t PortmapService::Set(const char* service, uint32_t port) {
  if (service == nullptr) return kCmErrPortmapSave;
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortmapKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return kCmErrPortmapSave;
  const uint32_t value = port & 0xFFFF;
  // Low byte first, whatever the byte order of the processor: 5000 (0x1388) is stored as 88 13 00
  // 00.
  const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), 0, 0};
  const LSTATUS status = RegSetValueExA(key, service, 0, REG_DWORD, data, sizeof data);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? kCmSuccess : kCmErrPortmapSave;
}

uint32_t PortmapService::Remove(const char* service) {
  if (service == nullptr) return kCmErrPortmapRemove;
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortmapKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return kCmErrPortmapRemove;
  const LSTATUS status = RegDeleteValueA(key, service);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? kCmSuccess : kCmErrPortmapRemove;
}

uint32_t PortmapService::Get(const char* service, uint16_t* port) {
  if (service == nullptr) return kCmErrPortmapNoEntry;
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortmapKeyPath, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return kCmErrPortmapNoEntry;
  }
  // A value longer than four bytes makes the query fail with ERROR_MORE_DATA, while a shorter one
  // succeeds and is caught by the size check.
  BYTE data[4] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof data;
  const LSTATUS status = RegQueryValueExA(key, service, nullptr, &type, data, &size);
  RegCloseKey(key);
  // Only a port as Set writes it; anything else under the name is no entry.
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
    return kCmErrPortmapNoEntry;
  *port = static_cast<uint16_t>(data[0] | data[1] << 8);
  return kCmSuccess;
}

uint32_t PortmapService::Lookup(const char* host, const char* address, const char* service,
                                uint16_t* port) {
  char computer[16] = {};
  DWORD size = sizeof computer;
  if (!GetComputerNameA(computer, &size)) computer[0] = 0;
  if ((host != nullptr && SameIgnoringCase(host, computer)) ||
      (host == nullptr && address == nullptr)) {
    return Get(service, port);
  }
  uint32_t destination = 0;
  const bool known = host != nullptr ? ResolveHost(host, &destination)
                                     : ParseDottedIpv4(address, &destination);
  if (!known) return kCmErrHostAddressUnknown;
  // Loaded once, so that the null check and the call use the same pointer even if SetRemoteQuery
  // runs in between.
  RemoteQuery query = g_remote_query.load();
  if (query == nullptr) return kCmErrConnect;
  return query(destination, service, port);
}

uint32_t PortmapService::Reset() {
  HKEY base = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortmapParentKeyPath, 0,
                    KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &base) != ERROR_SUCCESS) {
    return kCmSuccess;
  }
  // Its result is kept for later: if the key survives, the create call below just opens it and
  // succeeds, old entries included.
  const LSTATUS deleted = RegDeleteKeyA(base, kPortmapKeyName);
  char empty_class[] = "";
  HKEY key = 0;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExA(base, kPortmapKeyName, 0, empty_class,
                                         REG_OPTION_VOLATILE, KEY_SET_VALUE | KEY_QUERY_VALUE,
                                         nullptr, &key, &disposition);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  RegCloseKey(base);
  if (status != ERROR_SUCCESS) return kCmErrPortmapSave;
  // A key that could not be deleted still holds the old entries.
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return kCmErrPortmapRemove;
  return kCmSuccess;
}

uint32_t PortmapService::DeleteKey() {
  // A key that is already gone counts as success, so deleting twice is harmless.
  const LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPortmapKeyPath);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? kCmSuccess
                                                                   : kCmErrPortmapRemove;
}
