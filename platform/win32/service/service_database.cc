/*
 * Stores service settings as registry values under one key per service, and turns a stored command
 * line into an argument vector that can be run. Writing, reading and deleting first check the
 * name, then build the key's path from it; listing and recursive deletion share one subkey
 * enumeration. Resolving a command line does not touch the registry: it splits the text into words
 * and looks up a bare program name in the installation directory. Results are registry or Win32
 * error codes, with 0 for success.
 */
#include "platform/win32/service/service_database.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"

namespace kel {
namespace {

std::string KeyPath(const std::string& name) {
  return std::string(kServicesDatabaseKey) + "\\" + name;
}

// A backslash would make the name reach into a nested key, so one service could address another's
// subkeys.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 256 && name.find('\\') == std::string::npos &&
         name.find('/') == std::string::npos;
}

// The stored size counts the terminating NUL, as REG_SZ data is expected to; an empty text is
// therefore stored as 1 byte.
DWORD SetString(HKEY key, const char* value, const std::string& text) {
  return static_cast<DWORD>(RegSetValueExA(key, value, 0, REG_SZ,
                                           reinterpret_cast<const BYTE*>(text.c_str()),
                                           static_cast<DWORD>(text.size() + 1)));
}

DWORD SetDword(HKEY key, const char* value, DWORD data) {
  BYTE bytes[4] = {static_cast<BYTE>(data), static_cast<BYTE>(data >> 8),
                   static_cast<BYTE>(data >> 16), static_cast<BYTE>(data >> 24)};
  return static_cast<DWORD>(RegSetValueExA(key, value, 0, REG_DWORD, bytes, 4));
}

// Asks for the type and size first, then fetches the data. *text is untouched on failure, so a
// caller's default survives.
bool GetString(HKEY key, const char* value, std::string* text) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > 32768) return false;
  // Registry strings need not be stored with a terminator, so the text is cut at the first NUL if
  // there is one and otherwise kept at its full size.
  std::string buffer(size + 1, '\0');
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                       &size) != ERROR_SUCCESS)
    return false;
  buffer.resize(size);
  size_t end = buffer.find('\0');
  if (end != std::string::npos) buffer.resize(end);
  *text = buffer;
  return true;
}

// Accepts only a 4-byte REG_DWORD; otherwise *data keeps the value the caller put there.
bool GetDword(HKEY key, const char* value, DWORD* data) {
  DWORD type = 0, size = 4;
  BYTE bytes[4] = {};
  if (RegQueryValueExA(key, value, nullptr, &type, bytes, &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != 4)
    return false;
  *data = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
          static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
  return true;
}

// The names of the subkeys of HKLM `path`: 0, or the reason it cannot be opened.
DWORD SubkeyNames(const std::string& path, std::vector<std::string>* names) {
  HKEY key = 0;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD size = sizeof name;
    // Any failure ends the list, not just running out of subkeys, and the names gathered so far
    // are kept.
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names->emplace_back(name, size);
  }
  RegCloseKey(key);
  return 0;
}

// Deletes `path` under HKLM with everything beneath it.
DWORD DeleteTree(const std::string& path) {
  // The names are collected before anything is deleted, because removing subkeys during an
  // index-based enumeration would shift the later ones and skip some. Children go first:
  // RegDeleteKeyA does not remove a key that still has subkeys.
  std::vector<std::string> children;
  const DWORD rc = SubkeyNames(path, &children);
  if (rc != 0) return rc;
  for (const std::string& child : children) DeleteTree(path + "\\" + child);
  return static_cast<DWORD>(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()));
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F may be, hence the
  // unsigned char cast.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A bare program name in the installation directory, found without regard to case.
DWORD FindInInstallation(std::string name, std::string* path) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return ERROR_FILE_NOT_FOUND;
  std::string lower = Lower(name);
  // "KELCMSRV.EXE" becomes "kelcmsrv". The size must exceed 4 so that a name of just ".exe" is not
  // reduced to nothing.
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0)
    lower.resize(lower.size() - 4);
  const std::string dir = InstallationDirectory();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return ERROR_FILE_NOT_FOUND;
  DWORD result = ERROR_FILE_NOT_FOUND;
  while (dirent* e = readdir(d)) {
    if (Lower(e->d_name) != lower) continue;
    std::string candidate = dir + "/" + e->d_name;
    struct stat st;
    // A match must be a regular file with some execute bit set; otherwise the scan goes on, since
    // another entry may differ only in case.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      *path = candidate;
      result = 0;
      break;
    }
  }
  closedir(d);
  return result;
}

}  // namespace

DWORD WriteServiceConfig(const ServiceConfig& config) {
  if (!ValidName(config.name)) return ERROR_INVALID_NAME;
  HKEY key = 0;
  DWORD disposition = 0;
  char empty_class[] = "";
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyPath(config.name).c_str(), 0, empty_class,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr,
                               &key, &disposition);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  // Each step runs only if the previous ones succeeded, so the first error is the one returned.
  // Values written before it stay in the key.
  DWORD result = SetString(key, "ImagePath", config.image_path);
  if (result == 0) result = SetDword(key, "Type", config.type);
  if (result == 0) result = SetDword(key, "Start", config.start);
  if (result == 0) result = SetDword(key, "ErrorControl", config.error_control);
  if (result == 0)
    result = SetString(key, "DisplayName",
                       config.display_name.empty() ? config.name : config.display_name);
  if (result == 0) result = SetString(key, "ObjectName", config.account);
  RegCloseKey(key);
  return result;
}

DWORD ReadServiceConfig(const std::string& name, ServiceConfig* config) {
  // Such a name can never have been written, so it is reported as a missing service.
  if (!ValidName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return ERROR_SERVICE_DOES_NOT_EXIST;
  ServiceConfig out;
  out.name = name;
  DWORD result = 0;
  if (!GetString(key, "ImagePath", &out.image_path) || out.image_path.empty())
    result = ERROR_INVALID_DATA;
  // These results are ignored on purpose: an absent or mistyped value leaves the ServiceConfig
  // default, for instance start on demand.
  GetString(key, "DisplayName", &out.display_name);
  GetString(key, "ObjectName", &out.account);
  GetDword(key, "Type", &out.type);
  GetDword(key, "Start", &out.start);
  GetDword(key, "ErrorControl", &out.error_control);
  RegCloseKey(key);
  if (result == 0) *config = out;
  return result;
}

DWORD DeleteServiceConfig(const std::string& name) {
  if (!ValidName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  DWORD rc = DeleteTree(KeyPath(name));
  // A missing key surfaces as a file error from the registry and is translated into the service
  // error callers expect.
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

std::vector<std::string> ListServiceConfigs() {
  std::vector<std::string> names;
  SubkeyNames(kServicesDatabaseKey, &names);
  return names;
}

// *argv is assigned only on success. Quotes group blanks but have no escape: "x y" in quotes is
// one word, and a quoted empty word after the program is kept as an empty argument.
DWORD ResolveImagePath(const std::string& image_path, std::vector<std::string>* argv) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = image_path.size();
  while (i < n) {
    while (i < n && (image_path[i] == ' ' || image_path[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    if (image_path[i] == '"') {
      size_t close = image_path.find('"', i + 1);
      if (close == std::string::npos) return ERROR_INVALID_DATA;
      word = image_path.substr(i + 1, close - i - 1);
      i = close + 1;
      // A closing quote must end the word, so text such as "/a"b is refused rather than joined.
      if (i < n && image_path[i] != ' ' && image_path[i] != '\t') return ERROR_INVALID_DATA;
    } else {
      // A quote counts only at the start of a word; further in, it is an ordinary character.
      size_t end = i;
      while (end < n && image_path[end] != ' ' && image_path[end] != '\t') ++end;
      word = image_path.substr(i, end - i);
      i = end;
    }
    words.push_back(word);
  }
  if (words.empty() || words[0].empty()) return ERROR_INVALID_DATA;
  std::string program = words[0];
  if (program[0] != '/') {
    if (program.find('/') != std::string::npos) return ERROR_INVALID_DATA;
    // The name is passed by value, so program can serve as both input and output.
    DWORD rc = FindInInstallation(program, &program);
    if (rc != 0) return rc;
  }
  words[0] = program;
  *argv = words;
  return 0;
}

}  // namespace kel
