#include "platform/win32/files/drive_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/win_error.h"
#include "platform/win32/files/file_names.h"

namespace kel {
namespace {

constexpr size_t kMaxPlainPath = 259;
constexpr size_t kMaxNtPath = 32767;
constexpr size_t kMaxComponent = 255;

bool IsSeparator(char16_t c, bool nt_form) { return c == u'\\' || (!nt_form && c == u'/'); }

bool IsForbidden(char16_t c, bool wildcard_ok) {
  if (c < 0x20) return true;
  if (c == u'*' || c == u'?') return !wildcard_ok;
  return std::u16string_view(u"<>:\"|/").find(c) != std::u16string_view::npos;
}

int OpenAt2(int dirfd, const std::string& path, int flags, unsigned mode, uint64_t resolve) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve | RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dirfd, path.empty() ? "." : path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// The entry of directory `dir_fd` (O_PATH) whose name equals `name` without case, or whose 8.3
// alias does; empty when none.
std::string FindWithoutCase(int dir_fd, const std::string& name) {
  int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return "";
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    close(list_fd);
    return "";
  }
  const std::u16string wanted = WideFromLinuxName(name);
  std::string by_case, by_alias;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::u16string entry = WideFromLinuxName(e->d_name);
    if (EqualsIgnoreCase(entry, wanted)) {
      by_case = e->d_name;
      break;
    }
    if (by_alias.empty() && !Is83Name(entry) && EqualsIgnoreCase(ShortNameOf(entry), wanted)) {
      by_alias = e->d_name;
    }
  }
  closedir(dir);
  return by_case.empty() ? by_alias : by_case;
}

bool EntryExists(int dir_fd, const std::string& name) {
  struct stat st;
  return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

DWORD ParseComponents(std::u16string_view rest, bool nt_form, bool wildcards, DrivePath* out) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j], nt_form)) ++j;
    std::u16string part(rest.substr(i, j - i));
    const bool last = j >= rest.size();
    if (nt_form) {
      if (part.empty()) {
        if (!last) return ERROR_INVALID_NAME;  // "\\?\C:\a\\b"
      } else if (part == u"." || part == u"..") {
        return ERROR_INVALID_NAME;
      } else {
        parts.push_back(std::move(part));
      }
    } else {
      while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) {
        if (part == u"." || part == u"..") break;
        part.pop_back();
      }
      if (part == u"..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != u".") {
        parts.push_back(std::move(part));
      }
    }
    i = j + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    const bool last = k + 1 == parts.size();
    if (parts[k].size() > kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
    for (char16_t c : parts[k]) {
      if (IsForbidden(c, wildcards && last)) return ERROR_INVALID_NAME;
    }
    std::string bytes;
    if (!LinuxNameFromWide(parts[k], &bytes)) return ERROR_INVALID_NAME;
    if (bytes.size() > kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
    out->components.push_back(std::move(bytes));
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::optional<DriveEntry> FindDrive(char letter) {
  char upper = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 0x20 : letter);
  for (const DriveEntry& d : CurrentMachine()->drives()) {
    if (d.letter == upper) return d;
  }
  return std::nullopt;
}

bool MediumPresent(const DriveEntry& drive) {
  if (drive.type != DriveEntry::Type::kRemovable) return true;
  struct stat st;
  return stat(drive.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD ParseDrivePath(std::u16string_view path, bool wildcards, DrivePath* out) {
  *out = DrivePath();
  size_t nul = path.find(u'\0');
  if (nul != std::u16string_view::npos) path = path.substr(0, nul);  // a C string ends there
  std::u16string_view rest = path;
  if (rest.substr(0, 4) == u"\\\\?\\") {
    out->nt_form = true;
    rest.remove_prefix(4);
  }
  if (rest.size() > (out->nt_form ? kMaxNtPath : kMaxPlainPath)) return ERROR_FILENAME_EXCED_RANGE;
  if (rest.size() < 2 || rest[1] != u':' || rest[0] > 0x7F ||
      !((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z'))) {
    return ERROR_INVALID_NAME;  // no current directory or UNC share to be relative to
  }
  std::optional<DriveEntry> drive = FindDrive(static_cast<char>(rest[0]));
  if (!drive) return ERROR_PATH_NOT_FOUND;
  out->drive = *drive;
  rest.remove_prefix(2);
  if (!rest.empty()) {
    if (!IsSeparator(rest[0], out->nt_form)) return ERROR_INVALID_NAME;  // "C:DIR"
    rest.remove_prefix(1);
  }
  return ParseComponents(rest, out->nt_form, wildcards, out);
}

DWORD ParseDrivePathA(LPCSTR path, bool wildcards, DrivePath* out) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  return ParseDrivePath(WideFromAnsi(path), wildcards, out);
}

LeafHolder::~LeafHolder() {
  if (leaf_.parent_fd >= 0) close(leaf_.parent_fd);
  if (leaf_.root_fd >= 0) close(leaf_.root_fd);
}

DWORD ResolveLeaf(const DrivePath& path, bool no_symlinks, LeafHolder* out) {
  ResolvedLeaf& r = **out;
  if (!MediumPresent(path.drive)) return ERROR_NOT_READY;
  r.root_fd = open(path.drive.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (r.root_fd < 0) return ERROR_PATH_NOT_FOUND;
  if (path.components.empty()) {
    r.exists = true;
    return ERROR_SUCCESS;
  }
  const uint64_t resolve = no_symlinks ? RESOLVE_NO_SYMLINKS : 0;
  const size_t parents = path.components.size() - 1;

  // Fast path: every directory as written.
  std::string prefix;
  for (size_t k = 0; k < parents; ++k) prefix = Join(prefix, path.components[k]);
  int parent = OpenAt2(r.root_fd, prefix, O_PATH | O_DIRECTORY, 0, resolve);
  if (parent < 0 && errno == ELOOP) return ERROR_ACCESS_DENIED;
  if (parent < 0 && errno != ENOENT) {
    return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
  }
  if (parent < 0) {
    // Walk, looking each directory up without case.
    prefix.clear();
    int dir = OpenAt2(r.root_fd, "", O_PATH | O_DIRECTORY, 0, resolve);
    for (size_t k = 0; k < parents && dir >= 0; ++k) {
      std::string name = path.components[k];
      if (!EntryExists(dir, name)) name = FindWithoutCase(dir, name);
      close(dir);
      dir = -1;
      if (name.empty()) return ERROR_PATH_NOT_FOUND;
      prefix = Join(prefix, name);
      dir = OpenAt2(r.root_fd, prefix, O_PATH | O_DIRECTORY, 0, resolve);
      if (dir < 0 && errno == ELOOP) return ERROR_ACCESS_DENIED;
    }
    if (dir < 0) return ERROR_PATH_NOT_FOUND;
    parent = dir;
  }
  r.parent_fd = parent;
  r.leaf = path.components.back();
  if (EntryExists(parent, r.leaf)) {
    r.exists = true;
  } else {
    std::string found = FindWithoutCase(parent, r.leaf);
    if (!found.empty()) {
      r.leaf = found;
      r.exists = true;
    }
  }
  r.relative = Join(prefix, r.leaf);
  return ERROR_SUCCESS;
}

int OpenLeaf(const ResolvedLeaf& leaf, int flags, unsigned mode, bool no_symlinks) {
  if (leaf.parent_fd < 0) return OpenAt2(leaf.root_fd, "", flags, mode, 0);
  if (no_symlinks) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = syscall(SYS_openat2, leaf.parent_fd, leaf.leaf.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }
  return OpenAt2(leaf.root_fd, leaf.relative, flags, mode, 0);
}

}  // namespace kel
