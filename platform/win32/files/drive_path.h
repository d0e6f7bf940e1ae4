// Win32 paths ("C:\DIR\FILE", "\\?\C:\DIR\FILE") mapped under their drive's directory.
//
// A path is parsed into its drive and components, then resolved under the drive's directory
// with openat2(RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS): neither "..", nor an absolute or
// relative symbolic link, nor a /proc link leaves the drive. Each component is looked up as
// written, then without case, then as an 8.3 alias of an entry (a few recently searched
// directories' names are kept for that while their modification time stands).
//
// Plain paths are normalised as Win32 does ('/' is a separator, "." dropped, ".." goes up but
// never above the root, trailing dots and spaces cut) and are at most 259 characters. "\\?\"
// paths, which is what names from the network become, are taken literally: an empty, "." or ".."
// component is refused with ERROR_INVALID_NAME (123), never quietly re-rooted; they are at most
// 32,767 characters. Either form: a component over 255 characters (or 255 bytes on Linux) gives
// ERROR_FILENAME_EXCED_RANGE (206), a character no name may hold 123, a drive the machine does
// not have ERROR_PATH_NOT_FOUND (3).
#ifndef PLATFORM_WIN32_FILES_DRIVE_PATH_H_
#define PLATFORM_WIN32_FILES_DRIVE_PATH_H_

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/win_types.h"

namespace kel {

struct DrivePath {
  DriveEntry drive;
  std::vector<std::string> components;  // Linux names, as written (case not yet looked up)
  bool nt_form = false;                 // "\\?\" path
};

// `wildcards`: '*' and '?' may stand in the last component (find patterns).
DWORD ParseDrivePath(std::u16string_view path, bool wildcards, DrivePath* out);
// The same for an ANSI (code page 1252) path.
DWORD ParseDrivePathA(LPCSTR path, bool wildcards, DrivePath* out);

// Where a path's last component lives: an O_PATH descriptor of its parent directory (inside the
// drive) and the leaf's Linux name, in the case found on disk when an entry matches.
struct ResolvedLeaf {
  int parent_fd = -1;     // owned by the caller; -1 for the drive's root itself
  int root_fd = -1;       // the drive's directory (O_PATH), owned by the caller
  std::string leaf;       // empty for the drive's root
  std::string relative;   // the path below the drive's directory, as found ("" for the root)
  bool exists = false;
  // The leaf as found (not followed when a link), when it was found as written.
  bool leaf_stat_valid = false;
  struct stat leaf_stat = {};
  // The parent's modification time when it was searched for the leaf without case.
  bool searched_valid = false;
  struct timespec searched = {};
};
class LeafHolder {
 public:
  LeafHolder() = default;
  ~LeafHolder();
  LeafHolder(const LeafHolder&) = delete;
  LeafHolder& operator=(const LeafHolder&) = delete;
  ResolvedLeaf& operator*() { return leaf_; }
  ResolvedLeaf* operator->() { return &leaf_; }

 private:
  ResolvedLeaf leaf_;
};

// Resolves every component but the last (ERROR_PATH_NOT_FOUND when one is missing or not a
// directory), then looks the last one up. `no_symlinks`: a symbolic link anywhere on the way
// gives ERROR_ACCESS_DENIED instead of being followed. A removable drive without its medium
// gives ERROR_NOT_READY (21).
DWORD ResolveLeaf(const DrivePath& path, bool no_symlinks, LeafHolder* out);

// Opens the resolved leaf (which must exist unless `flags` has O_CREAT): relative to the parent
// with O_NOFOLLOW when `no_symlinks`, else through the drive's root with RESOLVE_IN_ROOT.
// Returns the descriptor or -1 with errno.
int OpenLeaf(const ResolvedLeaf& leaf, int flags, unsigned mode, bool no_symlinks);

// Tells the lookups that this process made the (missing) leaf: a directory listing kept for
// lookups without case then takes the new name instead of being read again.
void NoteCreated(const ResolvedLeaf& leaf);
// The same for a directory this process made: it is known to be empty.
void NoteMadeDirectory(const ResolvedLeaf& leaf);

// The drive entry of a letter (either case), or nullopt.
std::optional<DriveEntry> FindDrive(char letter);
// Whether a removable drive's medium is in: its directory exists. Fixed drives always are.
bool MediumPresent(const DriveEntry& drive);

}  // namespace kel

#endif  // PLATFORM_WIN32_FILES_DRIVE_PATH_H_
