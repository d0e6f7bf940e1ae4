/*
 * Answers who this computer is from the current machine's settings. NetWkstaGetInfo checks its
 * arguments in order, then builds one zeroed heap block holding the record followed by both texts,
 * and the record's pointers lead into that same block. NetApiBufferFree therefore releases
 * everything with a single free, and the texts must not be used after it.
 */
#include "platform/win32/network/wksta_info.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"

namespace {

// The names are ASCII (computer names, LAN groups): each byte widens to one code unit.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Each code unit of 0x80 or above becomes one '?', so a surrogate pair gives two.
std::string Narrow(LPCWSTR text) {
  std::string out;
  for (; *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

}  // namespace

NET_API_STATUS NetWkstaGetInfo(LPCWSTR server_name, DWORD level, BYTE** buffer) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  auto machine = kel::CurrentMachine();
  // The server is checked before the level: another server at level 101 gets ERROR_BAD_NETPATH.
  if (server_name != nullptr && *server_name != 0) {
    std::string server = Narrow(server_name);
    if (server.rfind("\\\\", 0) == 0) server.erase(0, 2);
    if (strcasecmp(server.c_str(), machine->name().c_str()) != 0) return ERROR_BAD_NETPATH;
  }
  if (level != 100) return ERROR_INVALID_LEVEL;
  std::string group = machine->ini().Get("machine", "lan_group", kDefaultLanGroup);
  // The key may be present but empty, which Get's default may not cover.
  if (group.empty()) group = kDefaultLanGroup;
  const std::u16string name = Widen(machine->name());
  const std::u16string lan_group = Widen(group);
  // Sizes include the terminating zero: "WKSTA1" takes (6 + 1) * 2 = 14 bytes.
  const size_t name_bytes = (name.size() + 1) * sizeof(WCHAR);
  const size_t group_bytes = (lan_group.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(calloc(1, sizeof(WKSTA_INFO_100) + name_bytes + group_bytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(block);
  auto* texts = reinterpret_cast<WCHAR*>(block + sizeof(WKSTA_INFO_100));
  memcpy(texts, name.c_str(), name_bytes);
  memcpy(texts + name.size() + 1, lan_group.c_str(), group_bytes);
  info->wki100_platform_id = PLATFORM_ID_NT;
  info->wki100_computername = texts;
  info->wki100_langroup = texts + name.size() + 1;
  info->wki100_ver_major = machine->nt_major();
  info->wki100_ver_minor = machine->nt_minor();
  *buffer = block;
  return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
  free(buffer);
  return NERR_Success;
}
