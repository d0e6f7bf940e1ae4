// Start-up configuration: the configuration file OS2AGENT.CFG and the resource table.
//
// The file is read line by line; each line is upper-cased, split into a key (up to the first
// tab or space) and a value (after the white space that follows, trailing white space
// removed), and compared with the keys WSNAME, SERVERNAME, USERNAME, HIDERESOURCE, AUTOREGISTER
// and TEMPFILESDIR; other lines are ignored. Beyond that:
//   - a value longer than its field (WSNAME 63 characters, as the registration record holds,
//     SERVERNAME 49, user name 47, password 49, TEMPFILESDIR 79) is refused with a status line,
//     never cut;
//   - USERNAME lines past the 20th user are ignored with a status line;
//   - a line longer than 79 characters is read to its end and its rest dropped;
//   - users (with their passwords) are taken only from a file that no one but its owner can
//     read; from any other file USERNAME lines are ignored with a status line.
#ifndef OS2AGENT_AGENT_CONFIG_H_
#define OS2AGENT_AGENT_CONFIG_H_

#include <string>

namespace os2agent {

inline constexpr char kConfigFileName[] = "OS2AGENT.CFG";
inline constexpr size_t kMaxWorkstationName = 63;

// Clears the tables, sets target type "OS2" and version "v2.0", reads `path` (the
// configuration file of the current directory by default) and builds the resource table.
void InitConfig(const char* path = kConfigFileName);

// Reads the configuration file into the tables (guarded by ConfigLock()). A missing file
// leaves every setting at its default.
void ReadConfigFile(const char* path);

// Fills the resource table: row 0 the workstation, rows 1-26 the drives A: to Z:, each HPFS
// (name space 4) or FAT (0) drive published unless hidden; A:, B: and other file systems never.
void BuildResourceTable();

}  // namespace os2agent

#endif  // OS2AGENT_AGENT_CONFIG_H_
