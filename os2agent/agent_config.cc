/*
 * Loads the agent's settings into the shared tables and derives the list of offered resources from
 * them. InitConfig resets the tables, has the file read line by line and then builds the resource
 * rows, an order that matters because the rows depend on the hide flags set while reading. The
 * three public functions each take ConfigLock() for their own work on the tables, while the
 * helpers that parse lines rely on the caller holding it.
 */
#include "os2agent/agent_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os2agent/agent_state.h"
#include "platform/netware/nwcalls.h"
#include "platform/os2/os2_system.h"

namespace os2agent {
namespace {

constexpr size_t kLineBuffer = 80;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsTrailingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Copies `value` into the field of `width` bytes; refuses (with a status line) what does not
// fit.
bool Store(char* field, size_t width, const std::string& value, const char* key) {
  // An equal size is refused too, since the terminator needs a byte: a 50-byte field takes at most
  // 49 characters.
  if (value.size() >= width) {
    PostStatusLine(std::string("Configuration: the value of ") + key + " is too long; ignored");
    return false;
  }
  std::memcpy(field, value.c_str(), value.size() + 1);
  return true;
}

void TakeUser(AgentTables& t, const std::string& value) {
  // Advances by whole characters, so only the first byte of a multibyte character is compared with
  // a blank.
  size_t end = 0;
  while (end < value.size() && !IsBlank(value[end])) end += NWCharLen(value.c_str() + end);
  const std::string name = value.substr(0, end);
  size_t start = end;
  while (start < value.size() && IsBlank(value[start])) ++start;
  // The password ends at the next blank and anything after it is dropped; without a second word it
  // is empty.
  size_t stop = start;
  while (stop < value.size() && !IsBlank(value[stop])) stop += NWCharLen(value.c_str() + stop);
  const std::string password = value.substr(start, stop - start);
  if (name.empty()) return;
  for (UserEntry& row : t.users) {
    if (row.in_use) continue;
    // Both fields are stored in a scratch row first, so a password that is too long leaves the
    // table row free instead of half filled.
    UserEntry candidate{};
    if (!Store(candidate.user_name, sizeof candidate.user_name, name, "USERNAME") ||
        !Store(candidate.password, sizeof candidate.password, password, "USERNAME"))
      return;
    candidate.in_use = 1;
    row = candidate;
    return;
  }
  PostStatusLine("Configuration: more than 20 users; " + name + " ignored");
}

void ApplyLine(AgentTables& t, char* line, bool users_allowed) {
  // Upper-cases the whole line, so values, passwords included, lose their case along with the
  // keys.
  NWLstrupr(line);
  char* p = line;
  while (*p && !IsBlank(*p)) p = NWNextChar(p);
  if (p == line || *p == 0) return;  // no key, or no value separator
  const std::string key(line, p - line);
  while (IsBlank(*p)) ++p;
  std::string value = p;
  while (!value.empty() && IsTrailingSpace(value.back())) value.pop_back();
  AgentConfig& c = t.config;
  if (key == "WSNAME") {
    if (value.size() > kMaxWorkstationName) {
      PostStatusLine("Configuration: the value of WSNAME is too long; ignored");
    } else {
      Store(c.workstation_name, sizeof c.workstation_name, value, "WSNAME");
    }
  } else if (key == "SERVERNAME") {
    Store(c.server_name, sizeof c.server_name, value, "SERVERNAME");
  } else if (key == "USERNAME") {
    if (!users_allowed) {
      PostStatusLine(std::string("Configuration: users are read only from a file that only its "
                                 "owner can read; ") +
                     kConfigFileName + " is readable by others");
      return;
    }
    TakeUser(t, value);
  } else if (key == "HIDERESOURCE") {
    // Only the first letter counts: "F:" gives index 6, the drive's row in the resource table.
    // Index 0, the workstation, cannot be reached.
    if (!value.empty() && value[0] >= 'A' && value[0] <= 'Z') c.not_hidden[value[0] - 'A' + 1] = 0;
  } else if (key == "AUTOREGISTER") {
    // Any other value changes nothing, so a later OFF does not undo an earlier ON.
    if (value == "ON") c.auto_register = 1;
  } else if (key == "TEMPFILESDIR") {
    // A successful change makes this the current directory of the process; a failed one empties
    // the field again.
    if (Store(c.temp_files_dir, sizeof c.temp_files_dir, value, "TEMPFILESDIR") &&
        DosChDir(c.temp_files_dir) != NO_ERROR)
      c.temp_files_dir[0] = 0;
  }
}

}  // namespace

void InitConfig(const char* path) {
  {
    // The inner scope releases the lock before ReadConfigFile, which takes the same non-recursive
    // mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(ConfigLock());
    AgentTables& t = Tables();
    t = AgentTables{};
    std::strcpy(t.config.target_type, "OS2");
    std::strcpy(t.config.version, "v2.0");
  }
  ReadConfigFile(path);
  BuildResourceTable();
}

void ReadConfigFile(const char* path) {
  std::lock_guard<std::mutex> lock(ConfigLock());
  AgentTables& t = Tables();
  t.config.workstation_name[0] = 0;
  t.config.server_name[0] = 0;
  for (UserEntry& row : t.users) row = UserEntry{};
  for (int16_t& flag : t.config.not_hidden) flag = 1;

  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return;
  struct stat st;
  // Passwords stand in the file: users count only when no one else can read it.
  const bool users_allowed = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
                             (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && st.st_uid == geteuid();
  char line[kLineBuffer];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const size_t length = std::strlen(line);
    // A full buffer without a newline means the line goes on. With exactly 79 characters before
    // the newline, the loop below consumes just that newline.
    if (length == sizeof line - 1 && line[length - 1] != '\n') {
      // The rest of an over-long line is dropped, never read as a line of its own.
      int c;
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
    }
    ApplyLine(t, line, users_allowed);
  }
  std::fclose(file);
}

void BuildResourceTable() {
  std::lock_guard<std::mutex> lock(ConfigLock());
  AgentTables& t = Tables();
  ResourceEntry& ws = t.resources[0];
  ws = ResourceEntry{1, "WORKSTATION", 4};
  for (int row = 1; row <= 26; ++row) {
    ResourceEntry& r = t.resources[row];
    r = ResourceEntry{};
    r.name[0] = static_cast<char>('A' + row - 1);
    r.name[1] = ':';
    r.name_space_type = -1;
    // A: and B: keep type -1 and stay unpublished without their drives being queried.
    if (row <= 2) continue;
    char fs[1024];
    // Turns off the system's hard-error pop-ups during the query, so a drive that is not ready
    // yields a return code; they are turned on again right after.
    DosError(0);
    const APIRET rc = DosQFSAttach(r.name[0], fs, sizeof fs);
    DosError(1);
    if (rc != NO_ERROR) continue;
    if (std::strcmp(fs, "HPFS") == 0) {
      r.name_space_type = 4;
    } else if (std::strcmp(fs, "FAT") == 0) {
      r.name_space_type = 0;
    } else {
      continue;
    }
    // A hidden drive keeps its detected name space type and only loses its published flag.
    r.published = t.config.not_hidden[row] ? 1 : 0;
  }
}

}  // namespace os2agent
