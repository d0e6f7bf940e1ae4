/*
 * Provides C run-time file calls and system message texts on top of POSIX descriptors, taking
 * paths with drive letters. A path is first made full by FullDrivePath, then parsed and resolved
 * to an open directory and a last component, and the open, unlink or stat works on that pair
 * instead of on a host path string. _open and _sopen also claim a share entry for the file, which
 * stays in a table keyed by descriptor until _close drops it. File calls report failure through
 * errno, FormatMessageA through SetLastError.
 */
#include "platform/win32/crt/crt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <locale.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <vector>
#include <memory>
#include <mutex>

#include "platform/core/machine.h"
#include "platform/core/share_table.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/drive_path.h"

namespace kel::crt {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Gives an empty string on failure, which CurrentDrivePath turns into ENOENT.
std::string HostCwd() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) return "";
  return buffer;
}

// Several codes fold into one errno, and a code not listed, a missing path among them, becomes
// ENOENT.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return ENOENT;
  }
}

// An open parent directory of the path's last component, inside its drive.
bool Resolve(const char* path, LeafHolder* leaf) {
  std::string full;
  // FullDrivePath has set errno itself, so it is left alone here; the codes of the two later steps
  // still need translating.
  if (!FullDrivePath(path, &full)) return false;
  DrivePath parsed;
  DWORD code = ParseDrivePathA(full.c_str(), false, &parsed);
  // A missing last component is not an error at this point: callers look at leaf->exists, since an
  // open with O_CREAT may go on without it.
  if (code == ERROR_SUCCESS) code = ResolveLeaf(parsed, true, leaf);
  if (code != ERROR_SUCCESS) {
    errno = ErrnoOf(code);
    return false;
  }
  return true;
}

// The first letter picks the base mode and a '+' anywhere after it widens the access, so "r+b" and
// "rb+" both give O_RDWR. Another first letter clears *ok, and the returned 0 must not be used, as
// it would read as O_RDONLY.
int OpenFlags(const char* mode, bool* ok) {
  *ok = true;
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      *ok = false;
      return 0;
  }
}

// The share entries of the descriptors _sopen handed out.
std::mutex& ShareLock() {
  // Allocated and never freed, like the map below, so both remain usable by calls made while
  // static objects are destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<int, std::unique_ptr<ShareEntry>>& ShareEntries() {
  static auto* entries = new std::map<int, std::unique_ptr<ShareEntry>>;
  return *entries;
}

int OpenPath(const char* path, int flags) {
  LeafHolder leaf;
  if (!Resolve(path, &leaf)) return -1;
  // An empty last component means the path names the drive's root directory itself.
  if (leaf->leaf.empty()) {
    errno = EISDIR;
    return -1;
  }
  if (!leaf->exists && !(flags & O_CREAT)) {
    errno = ENOENT;
    return -1;
  }
  // O_CLOEXEC keeps the descriptor from programs started by exec; 0600 gives a newly created file
  // read and write for its owner only.
  return OpenLeaf(*leaf, flags | O_CLOEXEC, 0600, true);
}

}  // namespace

// Turns a host path into a drive path by finding the drive whose directory contains it. With drive
// C at "/srv/c", the path "/srv/c/a/b" becomes "C:\a\b". Fails with ENOENT when no drive's
// directory contains it.
bool DrivePathOfHostPath(const std::string& given, std::string* drive_path) {
  std::string host = given;
  if (host.empty() || host[0] != '/') host = HostCwd() + "/" + host;
  // '.' and '..' by name, so that the path is compared with the drives' directories as written.
  std::vector<std::string> parts;
  size_t at = 0;
  // The bound includes host.size() so that the last part, which has no slash after it, is handled
  // by the same code; empty parts from doubled or trailing slashes fall away. A ".." at the root
  // is dropped: "/a/../../b" ends as "/b".
  while (at <= host.size()) {
    size_t slash = host.find('/', at);
    if (slash == std::string::npos) slash = host.size();
    std::string part = host.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  host.clear();
  for (const std::string& part : parts) host += "/" + part;
  if (host.empty()) host = "/";
  const DriveEntry* best = nullptr;
  size_t best_length = 0;
  std::string rest;
  for (const DriveEntry& drive : CurrentMachine()->drives()) {
    std::string dir = drive.path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The character after the prefix must be a slash or the end; otherwise a drive at "/srv/c"
    // would also claim "/srv/cd". The root is a case of its own because its single slash is
    // already the separator.
    bool inside = dir == "/" ? true
                             : host.compare(0, dir.size(), dir) == 0 &&
                                   (host.size() == dir.size() || host[dir.size()] == '/');
    // The longest directory wins, so with drives at "/srv" and "/srv/c" a file below the second
    // belongs to it whatever the order of the drives. On equal lengths the first is kept.
    if (inside && (best == nullptr || dir.size() > best_length)) {
      best = &drive;
      best_length = dir.size();
      // When the path is the drive's directory itself, size + 1 lies past its end and substr would
      // throw; the min gives an empty rest, and the result is just the root, such as "C:\".
      rest = dir == "/" ? host.substr(1) : host.substr(std::min(host.size(), dir.size() + 1));
    }
  }
  if (best == nullptr) {
    errno = ENOENT;
    return false;
  }
  *drive_path = std::string(1, best->letter) + ":\\";
  for (char c : rest) drive_path->push_back(c == '/' ? '\\' : c);
  return true;
}

// Also fails when the process stands in a directory that no drive covers; callers must be ready
// for that.
bool CurrentDrivePath(std::string* drive_path) {
  std::string host = HostCwd();
  if (host.empty()) {
    errno = ENOENT;
    return false;
  }
  return DrivePathOfHostPath(host, drive_path);
}

// Completes a path with whatever it lacks. With the current directory at "C:\a", "b" and "c:b"
// give "C:\a\b", "\b" gives "C:\b", and "D:b" gives "D:\b", as no current directory is kept for
// other drives. Null, empty and double-separator paths fail with ENOENT.
bool FullDrivePath(const char* path, std::string* full) {
  if (path == nullptr || path[0] == '\0' || (IsSeparator(path[0]) && IsSeparator(path[1]))) {
    errno = ENOENT;
    return false;
  }
  const bool has_drive = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  const char* rest = has_drive ? path + 2 : path;
  // A drive and a separator make it full already; it is handed on unchanged, with any ".." still
  // in it.
  if (has_drive && IsSeparator(rest[0])) {
    *full = path;
    return true;
  }
  std::string cwd;
  const bool have_cwd = CurrentDrivePath(&cwd);
  // A named drive letter is put in upper case for the comparison with the current directory's
  // letter below. Without a name the current drive serves, or C when the current directory is on
  // no drive.
  const char letter = has_drive ? static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))
                                : have_cwd ? cwd[0] : 'C';
  if (IsSeparator(rest[0])) {
    *full = std::string(1, letter) + ":" + rest;
    return true;
  }
  // Relative: to the current directory when it is on that drive, else to the drive's root.
  if (have_cwd && cwd[0] == letter) {
    *full = cwd;
    // A drive's root such as "C:\" ends in a backslash already; a deeper directory needs one added
    // before the rest.
    if (full->back() != '\\') full->push_back('\\');
  } else if (!has_drive) {
    // No drive was named and the current directory is on none, so there is nothing to resolve
    // against.
    errno = ENOENT;
    return false;
  } else {
    *full = std::string(1, letter) + ":\\";
  }
  *full += rest;
  return true;
}

// Formats with a fixed "C" locale, made once and kept, so a setlocale call elsewhere does not
// change the names of days and months.
size_t strftime(char* buffer, size_t size, const char* format, const struct tm* time) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return ::strftime_l(buffer, size, format, time, c_locale);
}

// For callers that want a string whatever happens: a path that cannot be completed comes back as
// given, and null as an empty string.
std::string DrivePathOf(const char* path) {
  std::string full;
  return FullDrivePath(path, &full) ? full : std::string(path != nullptr ? path : "");
}

// The descriptor is opened first, with creation and truncation done by the open flags, because
// fdopen only wraps it and does not truncate for "w".
FILE* fopen(const char* path, const char* mode) {
  bool ok;
  int flags = OpenFlags(mode, &ok);
  if (!ok) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = OpenPath(path, flags);
  if (fd < 0) return nullptr;
  std::string linux_mode;
  // Drops the text and binary letters, so "rt+" becomes "r+"; the access that remains matches the
  // flags the descriptor was opened with, as fdopen requires.
  for (const char* m = mode; *m != '\0'; ++m) {
    if (*m != 't' && *m != 'b') linux_mode.push_back(*m);
  }
  FILE* file = ::fdopen(fd, linux_mode.c_str());
  if (file == nullptr) {
    // close may change errno, so the reason for the failure is kept across it.
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

int remove(const char* path) {
  LeafHolder leaf;
  if (!Resolve(path, &leaf)) return -1;
  if (!leaf->exists) {
    errno = ENOENT;
    return -1;
  }
  // The root of a drive cannot be removed.
  if (leaf->leaf.empty()) {
    errno = EACCES;
    return -1;
  }
  // Without a parent descriptor the component lies directly in the drive's root, so the root's
  // descriptor is used.
  int dir = leaf->parent_fd >= 0 ? leaf->parent_fd : leaf->root_fd;
  struct stat st;
  // The link itself is examined, not its target, because unlinkat removes the link. If the stat
  // fails the share check is skipped and unlinkat reports the error.
  if (::fstatat(dir, leaf->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Asks whether those who have the file open allow it to be deleted. Device and inode identify
    // the file, so an open through another name for it counts too.
    DWORD code = ShareEntry::Check(CurrentMachine()->RuntimeDir(), st.st_dev, st.st_ino,
                                   kShareDelete, kShareAll);
    if (code != ERROR_SUCCESS) {
      errno = EACCES;
      return -1;
    }
  }
  // With no flags unlinkat removes files but refuses directories.
  return ::unlinkat(dir, leaf->leaf.c_str(), 0);
}

// The file has to be open before the check, since the share entry is keyed by the device and inode
// that fstat reads from the descriptor. Each failure after the open closes it again.
int OpenShared(const char* path, int linux_flags, int share) {
  // Truncation waits until the share check has let the open stand beside the others.
  const bool truncate = (linux_flags & O_TRUNC) != 0;
  int fd = OpenPath(path, linux_flags & ~O_TRUNC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  const int access_mode = linux_flags & O_ACCMODE;
  // Two separate sets: what this open does, and what it lets others do. O_RDWR with _SH_DENYWR
  // gives access read and write, shared read; a share value not listed shares both.
  uint32_t access = access_mode == O_RDONLY ? kShareRead
                    : access_mode == O_WRONLY ? kShareWrite
                                              : kShareRead | kShareWrite;
  uint32_t shared = share == _SH_DENYRW   ? 0
                    : share == _SH_DENYWR ? kShareRead
                    : share == _SH_DENYRD ? kShareWrite
                                          : kShareRead | kShareWrite;
  std::unique_ptr<ShareEntry> entry;
  DWORD code = ShareEntry::Acquire(CurrentMachine()->RuntimeDir(), st.st_dev, st.st_ino, access,
                                   shared, &entry);
  if (code != ERROR_SUCCESS) {
    // A file this open created stays: the conflicting open was there first and holds it.
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  // If truncation fails, the entry is still held by the local unique_ptr, so returning releases
  // the claim.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  std::lock_guard<std::mutex> lock(ShareLock());
  // The table now owns the claim, which lasts until _close erases it.
  ShareEntries()[fd] = std::move(entry);
  return fd;
}

}  // namespace kel::crt

namespace {

// stat of a path's last component itself (a link is not followed).
bool StatPath(const char* path, struct stat* st) {
  kel::LeafHolder leaf;
  std::string full;
  if (!kel::crt::FullDrivePath(path, &full)) return false;
  kel::DrivePath parsed;
  DWORD code = kel::ParseDrivePathA(full.c_str(), false, &parsed);
  if (code == ERROR_SUCCESS) code = kel::ResolveLeaf(parsed, true, &leaf);
  if (code != ERROR_SUCCESS || !leaf->exists) {
    // Coarser than ErrnoOf: only a denied access stays distinct, and a malformed path reports
    // ENOENT just as a missing file does.
    errno = code == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return false;
  }
  // For a drive's root there is no name to look up; AT_EMPTY_PATH makes fstatat describe the
  // descriptor itself.
  if (leaf->leaf.empty()) return ::fstatat(leaf->root_fd, "", st, AT_EMPTY_PATH) == 0;
  int dir = leaf->parent_fd >= 0 ? leaf->parent_fd : leaf->root_fd;
  return ::fstatat(dir, leaf->leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Without _A_WRITE in the mode this is a test of existence only.
int _access(const char* path, int mode) {
  struct stat st;
  if (!StatPath(path, &st)) return -1;
  // Write access as the run time sees it: the file's own permission bits.
  if ((mode & _A_WRITE) && !(st.st_mode & S_IWUSR)) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int _stat(const char* path, struct _stat* result) {
  struct stat st;
  if (!StatPath(path, &st)) return -1;
  // Only directories and regular files get a type bit. A symbolic link gets neither, since
  // StatPath does not follow it.
  result->st_mode = (S_ISDIR(st.st_mode) ? _S_IFDIR : S_ISREG(st.st_mode) ? _S_IFREG : 0) |
                    ((st.st_mode & S_IRUSR) ? _S_IREAD : 0) | ((st.st_mode & S_IWUSR) ? _S_IWRITE : 0);
  // The field holds 32 bits, so a larger size is capped: a file of 3 GiB reports 2147483647.
  result->st_size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
  result->modified = static_cast<uint32_t>(st.st_mtim.tv_sec);
  return 0;
}

char* _getcwd(char* buffer, int size) {
  std::string drive_path;
  if (!kel::crt::CurrentDrivePath(&drive_path)) return nullptr;
  // The size must leave room for the terminator: "C:\a" has 4 characters, so a size of 4 fails
  // with ERANGE and 5 is enough. A null buffer is refused in the same way; none is allocated for
  // the caller.
  if (buffer == nullptr || size <= 0 || drive_path.size() >= static_cast<size_t>(size)) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buffer, drive_path.c_str(), drive_path.size() + 1);
  return buffer;
}

int _sopen(const char* path, int flags, int share, int) {
  // Read-only is what remains when neither write bit is set; the other flags are then added one by
  // one, as their values need not equal the host's.
  int linux_flags = (flags & _O_RDWR) ? O_RDWR : (flags & _O_WRONLY) ? O_WRONLY : O_RDONLY;
  if (flags & _O_APPEND) linux_flags |= O_APPEND;
  if (flags & _O_CREAT) linux_flags |= O_CREAT;
  if (flags & _O_TRUNC) linux_flags |= O_TRUNC;
  if (flags & _O_EXCL) linux_flags |= O_EXCL;
  return kel::crt::OpenShared(path, linux_flags, share);
}

// Denying nothing still records an entry, so a later _sopen that denies this kind of access is
// refused while the descriptor is open.
int _open(const char* path, int flags, int permission) {
  return _sopen(path, flags, _SH_DENYNO, permission);
}

int _close(int descriptor) {
  {
    // The entry goes before the descriptor. Once close returns, another thread may be given the
    // same number, and erasing after that would drop the new file's entry. A descriptor without an
    // entry is simply closed.
    std::lock_guard<std::mutex> lock(kel::crt::ShareLock());
    kel::crt::ShareEntries().erase(descriptor);
  }
  return ::close(descriptor);
}

int32_t _lseek(int descriptor, int32_t offset, int origin) {
  off_t at = ::lseek(descriptor, offset, origin);
  if (at < 0) return -1;
  // The offset passed in fits 32 bits, but counted from the current position or the end the result
  // may not, and it could not be returned.
  if (at > INT32_MAX) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int32_t>(at);
}

int32_t _read(int descriptor, void* buffer, uint32_t count) {
  // Capped so that the byte count fits the signed result, where a negative value means failure.
  if (count > static_cast<uint32_t>(INT32_MAX)) count = INT32_MAX;
  ssize_t n;
  // A read interrupted by a signal before any data arrived is repeated. A short read is returned
  // as it is, and 0 means the end of the file.
  do {
    n = ::read(descriptor, buffer, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int32_t>(n);
}

int32_t _write(int descriptor, const void* buffer, uint32_t count) {
  if (count > static_cast<uint32_t>(INT32_MAX)) count = INT32_MAX;
  const char* bytes = static_cast<const char*>(buffer);
  uint32_t done = 0;
  // Goes on after a short write until everything is out; a count of 0 returns 0 without calling
  // write.
  while (done < count) {
    ssize_t n = ::write(descriptor, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes already written take precedence over the error: if 4096 of 10000 went out before the
    // disk filled, the result is 4096, and only a failure on the first write gives -1.
    if (n <= 0) return done > 0 ? static_cast<int32_t>(done) : -1;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

// Looks the code up in a fixed table of English texts and copies the match into the caller's
// buffer. The result is the length without the terminator, so 0 always means failure, with the
// reason in the last error.
DWORD FormatMessageA(DWORD flags, const void*, DWORD message_id, DWORD, LPSTR buffer, DWORD size, void*) {
  static const struct {
    DWORD code;
    const char* text;
  } kTexts[] = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "The function is not valid."},
      {ERROR_FILE_NOT_FOUND, "The file cannot be found."},
      {ERROR_PATH_NOT_FOUND, "The path cannot be found."},
      {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is not valid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available for this operation."},
      {ERROR_INVALID_DRIVE, "The drive cannot be found."},
      {ERROR_WRITE_PROTECT, "The medium is write-protected."},
      {ERROR_NOT_READY, "The device is not ready."},
      {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
      {ERROR_LOCK_VIOLATION, "A part of the file is locked by another process."},
      {ERROR_HANDLE_DISK_FULL, "The disk is full."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_BAD_NETPATH, "The network path cannot be found."},
      {ERROR_FILE_EXISTS, "The file exists."},
      {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed is too small."},
      {ERROR_INVALID_NAME, "The file name, directory name or volume label is not valid."},
      {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
      {ERROR_ALREADY_EXISTS, "A file of that name already exists."},
      {ERROR_FILENAME_EXCED_RANGE, "The file name is too long."},
      {ERROR_MORE_DATA, "More data is available."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
      {ERROR_INVALID_DATA, "The data is not valid."},
      {ERROR_OUTOFMEMORY, "Not enough memory is available to complete this operation."},
      {ERROR_NO_MORE_FILES, "There are no more files."},
      {ERROR_HANDLE_EOF, "The end of the file has been reached."},
      {ERROR_NETWORK_ACCESS_DENIED, "Network access is denied."},
      {ERROR_BAD_NET_NAME, "The network name cannot be found."},
      {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
      {ERROR_BROKEN_PIPE, "The pipe has been ended."},
      {ERROR_OPEN_FAILED, "The device or file cannot be opened."},
      {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
      {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
      {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
      {ERROR_INVALID_LEVEL, "The system call level is not correct."},
      {ERROR_MOD_NOT_FOUND, "The module cannot be found."},
      {ERROR_PROC_NOT_FOUND, "The procedure cannot be found."},
      {ERROR_BAD_PATHNAME, "The path is not valid."},
      {ERROR_BUSY, "The resource is in use."},
      {ERROR_BAD_EXE_FORMAT, "The program is not a valid application."},
      {ERROR_ENVVAR_NOT_FOUND, "The environment option cannot be found."},
      {ERROR_BAD_PIPE, "The pipe state is not valid."},
      {ERROR_PIPE_BUSY, "All pipe instances are busy."},
      {ERROR_NO_DATA, "The pipe is being closed."},
      {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
      {ERROR_DIRECTORY, "The directory name is not valid."},
      {ERROR_NOT_OWNER, "The mutex is not owned by the caller."},
      {ERROR_PARTIAL_COPY, "Only part of the memory request was completed."},
      {ERROR_INVALID_ADDRESS, "The address is not valid."},
      {ERROR_PIPE_CONNECTED, "A process is on the other end of the pipe."},
      {ERROR_PIPE_LISTENING, "The pipe is waiting for a process to open its other end."},
      {ERROR_OPERATION_ABORTED, "The operation has been aborted."},
      {ERROR_IO_INCOMPLETE, "The overlapped operation is not complete."},
      {ERROR_IO_PENDING, "The overlapped operation is in progress."},
      {ERROR_NOACCESS, "The memory location cannot be reached."},
      {ERROR_CAN_NOT_COMPLETE, "The function cannot be completed."},
      {ERROR_NO_TOKEN, "The token does not exist."},
      {ERROR_BADKEY, "The registry key is not valid."},
      {ERROR_CANTOPEN, "The registry key cannot be opened."},
      {ERROR_CANTREAD, "The registry key cannot be read."},
      {ERROR_CANTWRITE, "The registry key cannot be written."},
      {ERROR_REGISTRY_RECOVERED, "The registry was recovered from a copy."},
      {ERROR_REGISTRY_CORRUPT, "The registry is corrupt."},
      {ERROR_REGISTRY_IO_FAILED, "A registry input or output operation failed."},
      {ERROR_NOT_REGISTRY_FILE, "The file is not a registry file."},
      {ERROR_KEY_DELETED, "The registry key has been marked for deletion."},
      {ERROR_KEY_HAS_CHILDREN, "The registry key has subkeys."},
      {ERROR_CHILD_MUST_BE_VOLATILE, "A stable subkey cannot be created under a volatile key."},
      {ERROR_INVALID_SERVICE_CONTROL, "The control is not valid for this service."},
      {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not answer the request in time."},
      {ERROR_SERVICE_NO_THREAD, "No thread could be created for the service."},
      {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
      {ERROR_SERVICE_ALREADY_RUNNING, "The service is already running."},
      {ERROR_SERVICE_DISABLED, "The service is disabled."},
      {ERROR_SERVICE_DOES_NOT_EXIST, "The service is not installed."},
      {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages now."},
      {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
      {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service cannot reach the service controller."},
      {ERROR_SERVICE_SPECIFIC_ERROR, "The service returned an error of its own."},
      {ERROR_SERVICE_MARKED_FOR_DELETE, "The service has been marked for deletion."},
      {ERROR_SERVICE_EXISTS, "The service already exists."},
      {ERROR_EXTENDED_ERROR, "An extended error has occurred."},
      {ERROR_NO_NETWORK, "The network is not present or not started."},
      {ERROR_CANCELLED, "The operation was cancelled by the user."},
      {ERROR_ALREADY_REGISTERED, "The service is already registered."},
      {ERROR_SERVICE_NOT_FOUND, "The service does not exist."},
      {ERROR_NOT_AUTHENTICATED, "The user has not been authenticated."},
      {ERROR_NOT_LOGGED_ON, "The user has not logged on to the network."},
      {ERROR_NOT_ALL_ASSIGNED, "Not all privileges are assigned to the caller."},
      {ERROR_NO_SUCH_LOGON_SESSION, "The logon session does not exist."},
      {ERROR_NO_SUCH_PRIVILEGE, "The privilege does not exist."},
      {ERROR_PRIVILEGE_NOT_HELD, "The client does not hold a required privilege."},
      {ERROR_NO_SUCH_USER, "The user does not exist."},
      {ERROR_LOGON_FAILURE, "Logon failure: unknown user name or bad password."},
      {ERROR_ACCOUNT_RESTRICTION, "Logon failure: user account restriction."},
      {ERROR_INVALID_LOGON_HOURS, "Logon failure: the account may not log on at this time."},
      {ERROR_PASSWORD_EXPIRED, "Logon failure: the password has expired."},
      {ERROR_ACCOUNT_DISABLED, "Logon failure: the account is disabled."},
      {ERROR_NONE_MAPPED, "No account names were mapped to security IDs."},
      {ERROR_BAD_IMPERSONATION_LEVEL, "The impersonation level is missing or not valid."},
      {ERROR_LOGON_TYPE_NOT_GRANTED,
       "Logon failure: the logon type is not granted at this computer."},
      {ERROR_TIMEOUT, "The operation timed out."},
      {ERROR_PASSWORD_MUST_CHANGE, "The password must be changed before the first logon."},
      {ERROR_NOT_CONNECTED, "The network connection does not exist."},
      {ERROR_NO_BROWSER_SERVERS_FOUND, "The list of servers for this workgroup is not available."},
  };
  // Only system messages are served; without that flag the call fails before the table or the
  // buffer is looked at.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const auto& t : kTexts) {
    if (t.code != message_id) continue;
    const size_t length = std::strlen(t.text);
    // The terminator must fit too: "Access is denied." has 17 characters and needs a size of 18.
    // Nothing is cut short; a buffer too small is left untouched.
    if (buffer == nullptr || length + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, t.text, length + 1);
    return static_cast<DWORD>(length);
  }
  // Reached when no entry has the code; the buffer has not been written.
  SetLastError(317);
  return 0;
}
