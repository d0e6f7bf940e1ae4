/*
 * Turns paths on this computer's own shares into local ones by changing the volume of a PathRecord
 * and, for named shares, putting the share's directory in front of the path part. PATH_MakeLocal
 * first brings a volume with a server to the '\\server\volume' form and calls PATH_ShareToLocal if
 * that server is this computer. Names ending in '$' are mapped by their text alone; other names go
 * to RewriteShare, which gets the definition through GetRemoteRegistryValue and its cache. A
 * definition changed after it was cached is not noticed.
 */
#include "corelib/base/share_path.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/base/list.h"
#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/base/volume_name.h"
#include "corelib/errors/error_object.h"
#include "platform/core/system_info.h"
#include "platform/win32/registry/registry.h"

namespace corelib {
namespace {

// Owns its three strings and data, each a separate allocation that FreeEntry releases. size counts
// the bytes in data, which need not end in a null.
struct ShareValueCacheEntry {
  char* machine;
  char* key;
  char* value;
  uint32_t size;
  unsigned char* data;
};

ListRecord* g_cache = nullptr;

void FreeEntry(ShareValueCacheEntry* entry) {
  FreeMemory(entry->machine);
  FreeMemory(entry->key);
  FreeMemory(entry->value);
  FreeMemory(entry->data);
  FreeMemory(entry);
}

// Names match byte for byte, so 'DATA' and 'data' get separate entries though the registry treats
// them alike. A list error counts as not found, and the value is then read again.
ShareValueCacheEntry* FindEntry(const char* machine, const char* key, const char* value) {
  for (uint32_t i = 0; i < g_cache->count; ++i) {
    void* cell = nullptr;
    if (ErrorObject* error = CL_GetAt(g_cache, i, &cell)) {
      EH_Free(error);
      return nullptr;
    }
    auto* entry = static_cast<ShareValueCacheEntry*>(cell);
    if (std::strcmp(entry->machine, machine) == 0 && std::strcmp(entry->key, key) == 0 &&
        std::strcmp(entry->value, value) == 0) {
      return entry;
    }
  }
  return nullptr;
}

ShareValueCacheEntry* ReadEntry(const char* machine, HKEY root, const char* key, const char* value) {
  HKEY remote = 0;
  if (RegConnectRegistryA(machine, root, &remote) != ERROR_SUCCESS) return nullptr;
  ShareValueCacheEntry* entry = nullptr;
  HKEY opened = 0;
  if (RegOpenKeyExA(remote, key, 0, KEY_QUERY_VALUE, &opened) == ERROR_SUCCESS) {
    DWORD size = 0;
    // This query gives only the size, the next one the bytes. If the value grew in between, the
    // second call fails and no entry is made.
    if (RegQueryValueExA(opened, value, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      auto* data = static_cast<unsigned char*>(AllocOrRetry(size));
      DWORD read = size;
      if (data != nullptr &&
          RegQueryValueExA(opened, value, nullptr, nullptr, data, &read) == ERROR_SUCCESS) {
        entry = static_cast<ShareValueCacheEntry*>(AllocOrExit(sizeof(ShareValueCacheEntry)));
        entry->machine = DuplicateText(machine);
        entry->key = DuplicateText(key);
        entry->value = DuplicateText(value);
        entry->size = read;
        entry->data = data;
        // The entry already owns data here, so FreeEntry releases it along with the strings that
        // were copied.
        if (entry->machine == nullptr || entry->key == nullptr || entry->value == nullptr) {
          FreeEntry(entry);
          entry = nullptr;
        }
      } else {
        FreeMemory(data);
      }
    }
    RegCloseKey(opened);
  }
  RegCloseKey(remote);
  return entry;
}

std::string Upper(std::string text) {
  // toupper needs a value in the unsigned char range; a plain char above 127 could be negative.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsDriveText(const char* text) {
  return text[0] != '\0' && text[1] == ':' && text[2] == '\0';
}

// True when a '..' of the path part would climb above the directory it is appended to.
bool ClimbsAbove(const char* part) {
  // Holds how deep the walk stands: 'a\..\..\b' goes 1, 0, -1 and is refused, while 'a\..\b' goes
  // 1, 0, 1 and passes. Empty components and '.' do not count.
  int depth = 0;
  std::string component;
  for (const char* p = part;; ++p) {
    if (*p == '\\' || *p == '\0') {
      if (component == "..") {
        if (--depth < 0) return true;
      } else if (!component.empty() && component != ".") {
        ++depth;
      }
      component.clear();
      if (*p == '\0') return false;
    } else {
      component.push_back(*p);
    }
  }
}

// The share's local directory from its definition: the first string that begins with "Path=",
// looked for only within the bytes returned. Empty when there is none.
std::string SharePath(const unsigned char* data, uint32_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  uint32_t at = 0;
  while (at < size) {
    // strnlen stops at the end of the data even when the last string has no terminator.
    // 'MaxUses=4294967295' has 18 characters, so the string after it starts at 19.
    uint32_t length = static_cast<uint32_t>(strnlen(bytes + at, size - at));
    if (length == 0) break;
    if (length >= 5 && std::strncmp(bytes + at, "Path=", 5) == 0) {
      return std::string(bytes + at + 5, length - 5);
    }
    at += length + 1;
  }
  return "";
}

void RewriteShare(PathRecord* path, VolumeName* volume, const char* server, const char* share) {
  uint32_t size = 0;
  auto* data = static_cast<unsigned char*>(
      GetRemoteRegistryValue(server, HKEY_LOCAL_MACHINE, kSharesKey, share, &size));
  if (data == nullptr) return;
  std::string local = SharePath(data, size);
  FreeMemory(data);
  // Only a drive path 'X:\...' is a local directory the path can move to.
  if (local.size() < 3 || !VOL_IsDriveLetter(static_cast<unsigned char>(local[0])) ||
      local[1] != ':' || local[2] != '\\') {
    return;
  }
  // Taken before the path is changed: '\\THISPC\DATA\x\y' with 'Path=D:\shared' gets volume 'D:'
  // and part '\shared', then '\x\y' is appended to give 'D:\shared\x\y'.
  std::string old_part = PATH_GetPathPart(path);
  if (ClimbsAbove(old_part.c_str())) return;
  PathRecord* saved = PATH_Clone(path);
  VolumeName drive_part = *volume;
  // The setters change path one after another, so a failure part way is undone from saved.
  if (VOL_SetVolume(&drive_part, local.substr(0, 2).c_str()) != 0 ||
      PATH_SetVolume(path, &drive_part) != 0 ||
      PATH_SetPathPart(path, local.substr(2).c_str()) != 0 ||
      PATH_Append(path, old_part.c_str()) != 0) {
    PATH_Copy(saved, path);
  }
  PATH_Free(saved);
}

}  // namespace

void* GetRemoteRegistryValue(const char* machine, HKEY root, const char* key, const char* value,
                             uint32_t* size) {
  if (g_cache == nullptr) g_cache = CL_NewPointerList(1000, 20);
  ShareValueCacheEntry* entry = FindEntry(machine, key, value);
  bool cached = entry != nullptr;
  if (!cached) {
    entry = ReadEntry(machine, root, key, value);
    if (entry == nullptr) return nullptr;
    // Entered only once filled; a full cache still answers the value.
    ErrorObject* error = CL_Append(g_cache, entry);
    // An entry the list did not take still belongs to this function, which frees it below once its
    // data has been copied.
    cached = error == nullptr;
    EH_Free(error);
  }
  void* copy = AllocOrRetry(entry->size);
  if (copy != nullptr) {
    std::memcpy(copy, entry->data, entry->size);
    *size = entry->size;
  }
  if (!cached) FreeEntry(entry);
  return copy;
}

void PATH_ShareToLocal(PathRecord* path) {
  VolumeName* volume = VOL_New();
  PATH_GetVolume(path, volume);
  if (volume->type == 0) {
    VOL_Free(volume);
    return;
  }
  char share[kVolumePartSize];
  char server[kVolumePartSize];
  VOL_GetVolume(volume, share);
  VOL_GetServer(volume, server);
  std::string upper = Upper(server);
  // The upper-case server is stored even if the share is not found. It is also the machine name in
  // the cache, so '\\thispc' and '\\THISPC' use the same entries.
  if (VOL_SetServer(volume, upper.c_str()) == 0) PATH_SetVolume(path, volume);
  size_t length = std::strlen(share);
  if (length > 0 && share[length - 1] == '$') {
    // 'C$' becomes 'C:'; no drive letter is required, so 'ADMIN$' becomes 'ADMIN:'.
    share[length - 1] = ':';
    if (VOL_SetVolume(volume, share) == 0) PATH_SetVolume(path, volume);
  } else if (length > 0 && share[length - 1] != ':') {
    RewriteShare(path, volume, upper.c_str(), share);
  }
  VOL_Free(volume);
}

void PATH_MakeLocal(PathRecord* path) {
  VolumeName* volume = VOL_New();
  PATH_GetVolume(path, volume);
  if (IsDriveText(volume->text) || volume->type == 0) {
    VOL_Free(volume);
    return;
  }
  char server[kVolumePartSize];
  char part[kVolumePartSize];
  VOL_GetServer(volume, server);
  if (server[0] != '\0') {
    VOL_GetVolume(volume, part);
    // Brings 'otherpc/C:' to '\\otherpc\C$'. This runs before the computer's name is compared, so
    // paths on other servers are changed too.
    if (IsDriveText(part)) part[1] = '$';
    std::string text = std::string("\\\\") + server + "\\" + part;
    if (VOL_Parse(volume, text.c_str()) != 0) PATH_SetVolume(path, volume);
  }
  char name[49];
  DWORD name_size = sizeof(name);
  if (GetComputerNameA(name, &name_size) && Upper(name) == Upper(server) && server[0] != '\0') {
    PATH_ShareToLocal(path);
    // PATH_ShareToLocal worked on its own VolumeName, so this one is out of date and must be read
    // again. Parsing the volume part alone then drops the server.
    PATH_GetVolume(path, volume);
    VOL_GetVolume(volume, part);
    VOL_Parse(volume, part);
    PATH_SetVolume(path, volume);
  }
  VOL_Free(volume);
}

}  // namespace corelib
