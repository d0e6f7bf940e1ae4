/*
 * Reads and writes the two registry values that decide how this machine takes part in IPX
 * proxying. Each public function opens the configuration key with just the access it needs,
 * queries or sets the values, and closes the key before returning, so nothing is cached between
 * calls. Readers fall back to fixed defaults, and the writer works only on a key that already
 * exists.
 */
#include "cmgr/net/ipx_proxy_config.h"

#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "platform/win32/registry/registry.h"

namespace cmgr {
namespace {

// Opens the connection manager's key; 0 when it cannot be opened.
HKEY OpenConfigKey(REGSAM access) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCmConfigKeyPath, 0, access, &key) != ERROR_SUCCESS)
    return 0;
  return key;
}

// A value of another type or width counts as missing, and *value is then left untouched. The bytes
// are joined low byte first, so 01 00 00 00 gives 1.
bool QueryDword(HKEY key, const char* name, uint32_t* value) {
  uint8_t data[4] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data)
    return false;
  *value = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
           uint32_t{data[3]} << 24;
  return true;
}

// Reads a REG_SZ value into `size` bytes, terminated within them.
bool QueryText(HKEY key, const char* name, char* text, uint32_t size) {
  if (size == 0) return false;
  DWORD type = REG_NONE;
  // `got` goes in as the room and comes back as the stored length: an 8-character name stored with
  // its NUL gives 9, and the extra NUL below lands at index 9.
  DWORD got = size;
  const LSTATUS status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &got);
  if (status != ERROR_SUCCESS || type != REG_SZ) {
    // A failed query may leave partial data or another type's bytes in the buffer, so it is
    // emptied.
    text[0] = '\0';
    return false;
  }
  // Stored text need not carry its terminator.
  text[got < size ? got : size - 1] = '\0';
  return true;
}

}  // namespace

uint32_t ReadIpxSapActive() {
  HKEY key = OpenConfigKey(KEY_QUERY_VALUE);
  uint32_t value = 1;
  if (key != 0) {
    if (!QueryDword(key, kIpxSapActiveValue, &value)) value = 1;
    RegCloseKey(key);
  }
  return value;
}

bool ReadIpxProxyServer(char name[kIpxProxyServerBuffer]) {
  name[0] = '\0';
  HKEY key = OpenConfigKey(KEY_QUERY_VALUE);
  if (key == 0) return false;
  const bool read = QueryText(key, kIpxProxyServerValue, name, kIpxProxyServerBuffer);
  RegCloseKey(key);
  return read;
}

uint32_t ReadIpxProxyConfig(char* server, uint32_t size, int16_t* sap_active) {
  // The caller's buffer never keeps what it held before, whatever happens.
  if (server != nullptr && size > 0) server[0] = '\0';
  HKEY key = OpenConfigKey(KEY_QUERY_VALUE);
  if (key == 0) return kCmErrProxyConfig;
  // The default is set only once the key is open; a failed open leaves *sap_active as the caller
  // had it.
  if (sap_active != nullptr) *sap_active = 1;
  bool any = false;
  if (server != nullptr) any = QueryText(key, kIpxProxyServerValue, server, size);
  uint32_t flag;
  if (QueryDword(key, kIpxSapActiveValue, &flag)) {
    // A stored 0xFFFFFFFF becomes -1 here, while ReadIpxSapActive answers all 32 bits.
    if (sap_active != nullptr) *sap_active = static_cast<int16_t>(flag & 0xFFFFu);
    any = true;
  }
  RegCloseKey(key);
  return any ? kCmSuccess : kCmErrProxyConfig;
}

uint32_t WriteIpxProxyConfig(const char* server, int16_t sap_active) {
  HKEY key = OpenConfigKey(KEY_SET_VALUE);
  if (key == 0) return kCmErrProxyConfig;
  // Success only when every requested write took: a half-written configuration reported as
  // written would leave the machine registering through a proxy nobody configured.
  bool all = true;
  if (server != nullptr) {
    // A failure here does not keep the flag below from being written; it only makes the final
    // answer an error.
    all = RegSetValueExA(key, kIpxProxyServerValue, 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(server),
                         static_cast<DWORD>(std::strlen(server) + 1)) == ERROR_SUCCESS;
  }
  const uint32_t flag = static_cast<uint32_t>(static_cast<int32_t>(sap_active));
  const uint8_t data[4] = {static_cast<uint8_t>(flag), static_cast<uint8_t>(flag >> 8),
                           static_cast<uint8_t>(flag >> 16), static_cast<uint8_t>(flag >> 24)};
  if (RegSetValueExA(key, kIpxSapActiveValue, 0, REG_DWORD, data, sizeof data) != ERROR_SUCCESS)
    all = false;
  RegCloseKey(key);
  return all ? kCmSuccess : kCmErrProxyConfig;
}

}  // namespace cmgr
