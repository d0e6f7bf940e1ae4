/*
 * Serves OS/2 file calls on Linux directories that stand for drive letters. A path is split into
 * drive and components, matched to the names on disk without regard to ASCII case, and opened
 * beneath the drive's directory; calls that change names then work on a parent descriptor and a
 * leaf name. Searches stay in a process-wide table behind a mutex from DosFindFirst until
 * DosFindClose. For a new file, DosOpen creates it nameless, DosWrite fills it, CommitFile gives
 * it its name and CloseFile releases what is left. Injected faults, under a second mutex, can cut
 * writes short or fail SetEas.
 */
#include "platform/os2/os2_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/file_xattrs.h"
#include "platform/core/machine.h"
#include "platform/os2/os2_system.h"

namespace kel::os2 {
namespace {

// Opens `path` with `dirfd` as its root, so neither ".." nor an absolute path leaves it, and a
// symbolic link anywhere on the way fails the open. The structure must start zeroed because the
// kernel rejects stray values; its mode stays 0, so this helper cannot create files.
int OpenAt2(int dirfd, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Changes only the bytes a to z. Other bytes, such as those of accented UTF-8 letters, stay as
// they are, so names differing in the case of such letters count as different.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The drive directory of an OS/2 path and its components; false for a path without a drive.
bool SplitOs2Path(const std::string& path, std::string* root, std::vector<std::string>* parts,
                  APIRET* error) {
  if (path.size() < 2 || path[1] != ':') {
    *error = OS2_ERROR_PATH_NOT_FOUND;
    return false;
  }
  char letter = path[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  root->clear();
  // The path is empty when no drive entry has the letter, which is how an unknown drive is
  // recognised below.
  for (const DriveEntry& d : CurrentMachine()->drives())
    if (d.letter == letter) *root = d.path;
  if (root->empty()) {
    *error = OS2_ERROR_INVALID_DRIVE;
    return false;
  }
  parts->clear();
  std::string part;
  // Starts after the colon and runs one step past the end so that the last component is flushed
  // too. Empty components and "." are dropped: "c:\a\\.\b" gives {a, b}. ".." is kept for
  // OpenOs2Path. "c:a" gives the same result as "c:\a", as there is no current directory here.
  for (size_t i = 2; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (!part.empty() && part != ".") parts->push_back(part);
      part.clear();
    } else {
      part.push_back(path[i]);
    }
  }
  return true;
}

// The entry of `dirfd` that `name` stands for: itself when it exists, else the first whose
// name equals it without regard to case.
std::string FindEntry(int dirfd, const std::string& name) {
  struct stat st;
  // The exact spelling wins before any scan, so entries that differ only in case can each still be
  // reached.
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  // Opens the directory afresh because callers pass O_PATH descriptors, which cannot be read, and
  // because closedir closes the descriptor it was given while `dirfd` must stay open.
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return name;
  }
  const std::string want = UpperAscii(name);
  // With no match the given name comes back unchanged: a later open then reports ENOENT, and a
  // creating call uses the caller's spelling.
  std::string found = name;
  while (dirent* e = readdir(dir)) {
    if (UpperAscii(e->d_name) == want) {
      found = e->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Local DOS date and time of a Unix time, clamped to what the fields can hold.
void DosDateTime(time_t t, uint16_t* date, uint16_t* time_word) {
  // The date packs years since 1980, month and day as 7, 4 and 5 bits; the time packs hour, minute
  // and half seconds as 5, 6 and 5. 15 March 2024 gives (44 << 9) | (3 << 5) | 15 = 22639, and
  // 13:45:30 gives (13 << 11) | (45 << 5) | 15 = 28079.
  struct tm tm;
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    *date = (0 << 9) | (1 << 5) | 1;
    *time_word = 0;
    return;
  }
  if (year > 2107) {
    *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    *time_word = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *time_word = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Opens an entry to read its metadata without following a link: for reading where allowed (its
// extended attributes are then read through the descriptor itself, and no access time moves),
// else as a bare path descriptor.
int OpenEntry(int dirfd, const char* name) {
  // O_NONBLOCK keeps the open from waiting when the entry is a FIFO.
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dirfd, name, kRead | O_NOATIME);
  // O_NOATIME is refused with EPERM to a caller who neither owns the file nor has the privilege,
  // so the open is tried again without it.
  if (fd < 0 && errno == EPERM) fd = openat(dirfd, name, kRead);
  // ELOOP means the entry is a link and ENOENT that it is gone; both stay failures. Other errors,
  // such as missing read permission, still allow a path descriptor.
  if (fd < 0 && errno != ELOOP && errno != ENOENT)
    fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// The level-1 fields from an entry's type, size, times and stored metadata; false for what
// the model hides (links, special files).
bool FillStatus(mode_t mode, uint64_t size, time_t atime, time_t mtime, uint64_t created,
                uint32_t attributes, FILESTATUS* out) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return false;
  // The directory bit comes from the real type, not from the stored attributes, and a directory
  // does not show the archive bit.
  if (S_ISDIR(mode)) attributes = (attributes & ~kDosArchive) | FILE_DIRECTORY;
  // Without a stored creation time (0) the last write time is shown in its place.
  int64_t created_s = mtime;
  uint32_t ns = 0;
  if (created != 0) UnixFromFileTime(created, &created_s, &ns);
  DosDateTime(static_cast<time_t>(created_s), &out->fdateCreation, &out->ftimeCreation);
  DosDateTime(atime, &out->fdateLastAccess, &out->ftimeLastAccess);
  DosDateTime(mtime, &out->fdateLastWrite, &out->ftimeLastWrite);
  if (S_ISDIR(mode)) size = 0;
  out->cbFile = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  // Rounds up to whole 4096-byte units: 0 stays 0, 1 gives 4096 and 5000 gives 8192. Computed in
  // 64 bits and then clamped, so a file of 4 GiB or more shows 0xFFFFFFFF instead of a wrapped
  // small number.
  const uint64_t alloc = (size + 4095) / 4096 * 4096;
  out->cbFileAlloc = alloc > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(alloc);
  out->attrFile = static_cast<uint16_t>(attributes);
  return true;
}

// Fills the level-1 fields of an entry from its descriptor.
bool Describe(int fd, FILESTATUS* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  uint32_t attributes = 0;
  // The results of both reads are ignored, so an entry whose stored metadata cannot be read is
  // still shown.
  ReadDosAttributes(fd, &attributes);
  uint64_t created = 0;
  ReadCreationTime(fd, &created);
  return FillStatus(st.st_mode, static_cast<uint64_t>(st.st_size), st.st_atime, st.st_mtime,
                    created, attributes, out);
}

// Fills them for a listed entry by its name beneath the directory, without opening it.
bool DescribeEntry(int dirfd, const char* name, FILESTATUS* out) {
  EntryMetadata m;
  const int rc = ReadEntryMetadata(dirfd, name, &m);
  // ENOSYS alone leads to the slower way through a descriptor; another error, such as the entry
  // having vanished since it was listed, hides the entry.
  if (rc == ENOSYS) {
    const int fd = OpenEntry(dirfd, name);
    if (fd < 0) return false;
    const bool shown = Describe(fd, out);
    close(fd);
    return shown;
  }
  if (rc != 0) return false;
  return FillStatus(m.stat.stx_mode, m.stat.stx_size, m.stat.stx_atime.tv_sec,
                    m.stat.stx_mtime.tv_sec, m.created, m.attributes, out);
}

// The mask admits hidden, system and directory entries; it does not demand them. A hidden
// directory needs both bits in the mask, while a plain file passes with mask 0. Read-only and
// archive bits play no part.
bool Fits(uint16_t attributes, uint16_t mask) {
  const uint16_t special = attributes & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY);
  return (special & ~mask) == 0;
}

// Whether `name` matches the search pattern: '*' any run, '?' one character, without case.
bool PatternMatches(const char* pattern, const char* name) {
  // Remembers only the latest '*' and where its run ends; on a mismatch that run grows by one
  // character and matching resumes behind the star. For "a*bc" against "abbc" the star first takes
  // nothing, 'c' fails on the second 'b', the star then takes one 'b' and "bc" matches.
  const char* star = nullptr;
  const char* resume = nullptr;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || up(*pattern) == up(*name)) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

// State of one open search. An ordinary search uses `dir`, which owns its descriptor; the "."
// search uses `dirfd` instead. There is no destructor to release them, so DosFindClose does it.
struct Search {
  DIR* dir = nullptr;
  std::string pattern;
  uint16_t mask = 0;
  bool self = false;  // the "." search: one entry, the directory itself
  int dirfd = -1;
};

// Guards the search table and g_next, but not the stepping of a search, so a handle belongs to one
// thread at a time.
std::mutex g_mu;
std::map<HDIR, std::unique_ptr<Search>>& Searches() {
  // Allocated once and never destroyed, so the table remains usable while static objects are torn
  // down at exit.
  static auto* searches = new std::map<HDIR, std::unique_ptr<Search>>;
  return *searches;
}
HDIR g_next = 1;

void Fill(const FILESTATUS& status, const char* name, FILEFINDBUF* out) {
  // The dates and times reach the caller only through this raw copy, which relies on FILEFINDBUF
  // beginning with them in FILESTATUS's layout. Sizes and attributes are then set by name.
  std::memcpy(out, &status, sizeof status);
  out->cbFile = status.cbFile;
  out->cbFileAlloc = status.cbFileAlloc;
  out->attrFile = status.attrFile;
  // Cut at 255 bytes because cchName is a single byte.
  const size_t n = std::min<size_t>(std::strlen(name), 255);
  std::memcpy(out->achName, name, n);
  out->achName[n] = 0;
  out->cchName = static_cast<uint8_t>(n);
}

// The next entry of the search that the model shows and that fits; false at the end.
bool NextEntry(Search* s, FILEFINDBUF* out) {
  if (s->self) {
    if (s->dirfd < 0) return false;
    FILESTATUS status{};
    const bool ok = Describe(s->dirfd, &status);
    // Closing the descriptor and setting it to -1 marks the single entry as used, so the next step
    // reports the end. The attribute mask is not applied to this entry.
    close(s->dirfd);
    s->dirfd = -1;
    if (!ok) return false;
    Fill(status, ".", out);
    return true;
  }
  if (s->dir == nullptr) return false;
  while (dirent* e = readdir(s->dir)) {
    // The listing leaves out "." and ".."; the directory itself is available through the "."
    // search only.
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (!PatternMatches(s->pattern.c_str(), e->d_name)) continue;
    FILESTATUS status{};
    if (!DescribeEntry(dirfd(s->dir), e->d_name, &status) || !Fits(status.attrFile, s->mask))
      continue;
    Fill(status, e->d_name, out);
    return true;
  }
  return false;
}

}  // namespace

// Returns a descriptor the caller must close, or -1 with *error set. Flags of 0 mean O_PATH; since
// O_RDONLY is also 0, a caller who wants to read must pass another flag with it, as the searches
// do with O_DIRECTORY.
int OpenOs2Path(const std::string& path, int flags, APIRET* error) {
  std::string root;
  std::vector<std::string> parts;
  if (!SplitOs2Path(path, &root, &parts, error)) return -1;
  const int rootfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) {
    *error = OS2_ERROR_PATH_NOT_FOUND;
    return -1;
  }
  // Every open starts at the drive's directory, which it treats as the root: ".." ends there.
  auto join = [](const std::vector<std::string>& names) {
    std::string out = ".";
    for (const std::string& n : names) out += "/" + n;
    return out;
  };
  std::vector<std::string> resolved;
  // Finds the on-disk spelling one component at a time, each in the directory resolved so far.
  // With "Docs/README.TXT" on disk, "c:\docs\readme.txt" resolves to "./Docs" and then
  // "./Docs/README.TXT". ".." just drops the last name and does nothing at the root.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    const int dirfd = OpenAt2(rootfd, join(resolved).c_str(), O_PATH | O_DIRECTORY);
    if (dirfd < 0) {
      close(rootfd);
      *error = OS2_ERROR_PATH_NOT_FOUND;
      return -1;
    }
    resolved.push_back(FindEntry(dirfd, parts[i]));
    close(dirfd);
  }
  const int fd = OpenAt2(rootfd, join(resolved).c_str(), flags != 0 ? flags : O_PATH);
  // Saved before close, which may change errno, since the choice of error below depends on it.
  const int saved = errno;
  close(rootfd);
  // A missing last component is "file not found"; a missing directory before it has already
  // returned "path not found" from the loop. Links end up as "path not found" too.
  if (fd < 0) {
    *error = saved == ENOENT && !parts.empty() ? OS2_ERROR_FILE_NOT_FOUND
             : saved == EACCES || saved == EPERM ? OS2_ERROR_ACCESS_DENIED
                                                 : OS2_ERROR_PATH_NOT_FOUND;
  }
  return fd;
}

// The directory holding what `path` names (a descriptor) and the entry's name in it (as the
// directory spells it). False with *error for a drive root or a path that leads nowhere.
bool OpenParent(const std::string& path, int* parent, std::string* leaf, char* drive,
                APIRET* error) {
  // Trailing separators are trimmed down to three characters, so "C:\docs\" names "docs" while
  // "C:\" keeps its separator and is recognised as a root below.
  std::string text = path;
  while (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  const size_t cut = text.find_last_of("\\/");
  if (text.size() < 2 || text[1] != ':' || cut == std::string::npos || cut + 1 >= text.size()) {
    *error = text.size() >= 2 && text[1] == ':' ? OS2_ERROR_ACCESS_DENIED : OS2_ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::string name = text.substr(cut + 1);
  if (name == "." || name == "..") {
    *error = OS2_ERROR_ACCESS_DENIED;
    return false;
  }
  *parent = OpenOs2Path(text.substr(0, cut + 1), O_PATH | O_DIRECTORY, error);
  // Whatever kept the directory from opening, including an unknown drive, is reported as "path not
  // found".
  if (*parent < 0) {
    *error = OS2_ERROR_PATH_NOT_FOUND;
    return false;
  }
  *leaf = FindEntry(*parent, name);
  *drive = static_cast<char>(text[0] & ~0x20);
  return true;
}

// What kind of entry the name is, without following a link: 'f', 'd', or 0 (invisible).
char EntryKind(int parent, const std::string& leaf) {
  struct stat st;
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 0;
}

// An entry that cannot be opened or whose attributes cannot be read counts as not read-only; the
// system call that follows then decides.
bool ReadOnly(int parent, const std::string& leaf) {
  const int fd = openat(parent, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t attributes = 0;
  const bool read_only = ReadDosAttributes(fd, &attributes) == 0 && (attributes & kDosReadOnly);
  close(fd);
  return read_only;
}

int OpenSearchCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(Searches().size());
}

}  // namespace kel::os2

// Returns at most one entry per call; *count is output only. "C:\DOCS\*.TXT" splits into directory
// "C:\DOCS\" and pattern "*.TXT", and an empty pattern becomes "*".
APIRET DosFindFirst2(const char* spec, HDIR* handle, uint16_t attribute_mask, FILEFINDBUF* buffer,
                     uint16_t size, uint16_t* count, uint16_t level) {
  if (spec == nullptr || handle == nullptr || buffer == nullptr || count == nullptr || level != 1)
    return OS2_ERROR_INVALID_PARAMETER;
  if (size < sizeof(FILEFINDBUF)) return OS2_ERROR_BUFFER_OVERFLOW;
  std::string text = spec;
  const size_t cut = text.find_last_of("\\/");
  std::string directory, pattern;
  if (cut == std::string::npos) {
    if (text.size() < 2 || text[1] != ':') return OS2_ERROR_PATH_NOT_FOUND;
    directory = text.substr(0, 2);
    pattern = text.substr(2);
  } else {
    directory = text.substr(0, cut + 1);
    pattern = text.substr(cut + 1);
  }
  auto search = std::make_unique<kel::os2::Search>();
  search->pattern = pattern.empty() ? "*" : pattern;
  search->mask = attribute_mask;
  APIRET error = NO_ERROR;
  if (pattern == ".") {
    search->self = true;
    search->dirfd = kel::os2::OpenOs2Path(directory, O_RDONLY | O_DIRECTORY, &error);
    // The path opened here is the directory part alone, so its absence is a missing path and not a
    // missing file.
    if (search->dirfd < 0) return error == OS2_ERROR_FILE_NOT_FOUND ? OS2_ERROR_PATH_NOT_FOUND : error;
  } else {
    const int fd = kel::os2::OpenOs2Path(directory, O_RDONLY | O_DIRECTORY, &error);
    if (fd < 0) return error == OS2_ERROR_FILE_NOT_FOUND ? OS2_ERROR_PATH_NOT_FOUND : error;
    search->dir = fdopendir(fd);
    if (search->dir == nullptr) {
      close(fd);
      return OS2_ERROR_PATH_NOT_FOUND;
    }
  }
  // A search without a match still gets a handle along with OS2_ERROR_NO_MORE_FILES, so the caller
  // must close it in that case as well.
  const bool found = kel::os2::NextEntry(search.get(), buffer);
  {
    std::lock_guard<std::mutex> lock(kel::os2::g_mu);
    HDIR h = kel::os2::g_next++;
    if (h == 0 || h == HDIR_CREATE) h = kel::os2::g_next = 2;
    kel::os2::Searches()[h] = std::move(search);
    *handle = h;
  }
  *count = found ? 1 : 0;
  return found ? NO_ERROR : OS2_ERROR_NO_MORE_FILES;
}

APIRET DosFindFirst(const char* spec, HDIR* handle, uint16_t attribute_mask, FILEFINDBUF* buffer,
                    uint16_t size, uint16_t* count) {
  return DosFindFirst2(spec, handle, attribute_mask, buffer, size, count, 1);
}

APIRET DosFindNext(HDIR handle, FILEFINDBUF* buffer, uint16_t size, uint16_t* count) {
  if (buffer == nullptr || count == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  if (size < sizeof(FILEFINDBUF)) return OS2_ERROR_BUFFER_OVERFLOW;
  kel::os2::Search* search = nullptr;
  {
    std::lock_guard<std::mutex> lock(kel::os2::g_mu);
    auto it = kel::os2::Searches().find(handle);
    if (it == kel::os2::Searches().end()) return OS2_ERROR_INVALID_HANDLE;
    // The pointer stays valid after the lock is released although other searches come and go,
    // because the table holds each Search by unique_ptr.
    search = it->second.get();
  }
  const bool found = kel::os2::NextEntry(search, buffer);
  *count = found ? 1 : 0;
  return found ? NO_ERROR : OS2_ERROR_NO_MORE_FILES;
}

APIRET DosFindClose(HDIR handle) {
  std::unique_ptr<kel::os2::Search> search;
  {
    std::lock_guard<std::mutex> lock(kel::os2::g_mu);
    auto it = kel::os2::Searches().find(handle);
    if (it == kel::os2::Searches().end()) return OS2_ERROR_INVALID_HANDLE;
    // Taken out of the table under the lock, so the handle is invalid at once; the descriptors are
    // closed after the lock is released.
    search = std::move(it->second);
    kel::os2::Searches().erase(it);
  }
  if (search->dir) closedir(search->dir);
  if (search->dirfd >= 0) close(search->dirfd);
  return NO_ERROR;
}

APIRET DosQPathInfo(const char* path, uint16_t level, FILESTATUS* status, uint16_t size) {
  if (path == nullptr || status == nullptr || level != 1) return OS2_ERROR_INVALID_PARAMETER;
  if (size < sizeof(FILESTATUS)) return OS2_ERROR_BUFFER_OVERFLOW;
  APIRET error = NO_ERROR;
  // O_PATH needs no read permission on the file itself. A drive root works here, unlike in calls
  // that go through OpenParent.
  const int fd = kel::os2::OpenOs2Path(path, O_PATH, &error);
  if (fd < 0) return error;
  const bool shown = kel::os2::Describe(fd, status);
  close(fd);
  return shown ? NO_ERROR : OS2_ERROR_FILE_NOT_FOUND;
}

APIRET DosDelete(const char* path) {
  if (path == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  int parent = -1;
  std::string leaf;
  char drive = 0;
  APIRET error = NO_ERROR;
  if (!kel::os2::OpenParent(path, &parent, &leaf, &drive, &error))
    return error == OS2_ERROR_ACCESS_DENIED ? OS2_ERROR_ACCESS_DENIED : OS2_ERROR_PATH_NOT_FOUND;
  // The kind is checked first so that directories and read-only files are refused before unlinkat,
  // which by itself knows nothing of the DOS read-only attribute.
  const char kind = kel::os2::EntryKind(parent, leaf);
  APIRET rc = NO_ERROR;
  if (kind == 0) rc = OS2_ERROR_FILE_NOT_FOUND;
  else if (kind == 'd' || kel::os2::ReadOnly(parent, leaf)) rc = OS2_ERROR_ACCESS_DENIED;
  else if (unlinkat(parent, leaf.c_str(), 0) != 0)
    rc = errno == ENOENT ? OS2_ERROR_FILE_NOT_FOUND : OS2_ERROR_ACCESS_DENIED;
  close(parent);
  return rc;
}

APIRET DosRmDir(const char* path) {
  if (path == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  int parent = -1;
  std::string leaf;
  char drive = 0;
  APIRET error = NO_ERROR;
  if (!kel::os2::OpenParent(path, &parent, &leaf, &drive, &error)) return error;
  const char kind = kel::os2::EntryKind(parent, leaf);
  APIRET rc = NO_ERROR;
  // A file under this name gives "access denied", a missing name "path not found". A directory
  // that still has entries is refused by unlinkat and also gives "access denied".
  if (kind != 'd') rc = kind == 0 ? OS2_ERROR_PATH_NOT_FOUND : OS2_ERROR_ACCESS_DENIED;
  else if (kel::os2::ReadOnly(parent, leaf)) rc = OS2_ERROR_ACCESS_DENIED;
  else if (unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0)
    rc = errno == ENOENT ? OS2_ERROR_PATH_NOT_FOUND : OS2_ERROR_ACCESS_DENIED;
  close(parent);
  return rc;
}

APIRET DosMove(const char* old_path, const char* new_path) {
  if (old_path == nullptr || new_path == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  int from = -1, to = -1;
  std::string old_leaf, new_leaf;
  char old_drive = 0, new_drive = 0;
  APIRET error = NO_ERROR;
  if (!kel::os2::OpenParent(old_path, &from, &old_leaf, &old_drive, &error)) return error;
  if (!kel::os2::OpenParent(new_path, &to, &new_leaf, &new_drive, &error)) {
    close(from);
    return error;
  }
  APIRET rc = NO_ERROR;
  // Compares drive letters only, before anything is touched. Two letters count as different
  // devices even if their directories share a file system.
  if (old_drive != new_drive) {
    rc = OS2_ERROR_NOT_SAME_DEVICE;
  } else if (kel::os2::EntryKind(from, old_leaf) == 0) {
    rc = OS2_ERROR_FILE_NOT_FOUND;
  } else {
    // The new name is taken as given (its case kept); an entry that exists under it, in any
    // case, is never replaced.
    const std::string wanted = std::string(new_path).substr(std::string(new_path).find_last_of("\\/") + 1);
    if (kel::os2::EntryKind(to, new_leaf) != 0) {
      // RENAME_NOREPLACE below backs this check up: it also refuses when the name is held by a
      // link, which EntryKind reports as 0, or was created in the meantime.
      rc = OS2_ERROR_ACCESS_DENIED;
    } else if (renameat2(from, old_leaf.c_str(), to, wanted.c_str(), RENAME_NOREPLACE) != 0) {
      rc = errno == ENOENT ? OS2_ERROR_FILE_NOT_FOUND : OS2_ERROR_ACCESS_DENIED;
    }
  }
  close(from);
  close(to);
  return rc;
}

namespace {
std::mutex g_fault_mu;
kel::os2::FileFaults g_faults;  // guarded by g_fault_mu
}  // namespace

APIRET DosMkDir(const char* path) {
  if (path == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  int parent = -1;
  std::string leaf;
  char drive = 0;
  APIRET error = NO_ERROR;
  if (!kel::os2::OpenParent(path, &parent, &leaf, &drive, &error)) return error;
  APIRET rc = NO_ERROR;
  // The leaf already has the on-disk spelling of an existing entry, so making "DOCS" beside "Docs"
  // fails with EEXIST and not with a second directory.
  if (mkdirat(parent, leaf.c_str(), 0755) != 0)
    rc = errno == EEXIST ? OS2_ERROR_ACCESS_DENIED
         : errno == ENOSPC ? OS2_ERROR_DISK_FULL
         : errno == ENOENT ? OS2_ERROR_PATH_NOT_FOUND
                           : OS2_ERROR_ACCESS_DENIED;
  close(parent);
  return rc;
}

namespace kel::os2 {

// Prepares a file without making it visible. CloseFile runs first, so on entry the descriptors in
// `file` must be either negative or open ones that it owns. On failure `file` is left empty.
APIRET DosOpen(const std::string& path, uint16_t open_flag, PendingFile* file) {
  CloseFile(file);
  char drive = 0;
  APIRET error = NO_ERROR;
  if (!OpenParent(path, &file->parent, &file->leaf, &drive, &error)) return error;
  const char kind = EntryKind(file->parent, file->leaf);
  APIRET rc = NO_ERROR;
  if (kind == 'd') rc = OS2_ERROR_ACCESS_DENIED;
  else if (kind == 'f' && (open_flag & 0x0F) != OPEN_ACTION_REPLACE_IF_EXISTS) rc = OS2_ERROR_OPEN_FAILED;
  else if (kind == 'f' && ReadOnly(file->parent, file->leaf)) rc = OS2_ERROR_ACCESS_DENIED;
  if (rc == NO_ERROR) {
    // Remembered for CommitFile, which may overwrite an existing name only if a file was there at
    // this point.
    file->replace = kind == 'f';
    // O_TMPFILE makes a nameless file in the target's own directory, hence on the same file
    // system, as linking it later requires. If it is closed without a commit, it vanishes.
    file->fd = openat(file->parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (file->fd < 0) rc = errno == ENOSPC || errno == EDQUOT ? OS2_ERROR_DISK_FULL : OS2_ERROR_ACCESS_DENIED;
  }
  if (rc != NO_ERROR) CloseFile(file);
  return rc;
}

APIRET DosWrite(int fd, const void* data, uint32_t n, uint32_t* written) {
  *written = 0;
  uint64_t allowed = n;
  APIRET fault = NO_ERROR;
  {
    std::lock_guard<std::mutex> lock(g_fault_mu);
    // With a budget of 10 and n = 16, ten bytes are written, the budget drops to 0 and write_error
    // is returned with *written = 10. UINT64_MAX means no limit and is not counted down.
    if (g_faults.write_budget < allowed) {
      allowed = g_faults.write_budget;
      fault = g_faults.write_error;
    }
    g_faults.write_budget -= g_faults.write_budget == UINT64_MAX ? 0 : allowed;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  // Loops because write may take fewer bytes than asked. On an error *written still holds what was
  // written before it.
  while (*written < allowed) {
    const ssize_t w = write(fd, p + *written, allowed - *written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == ENOSPC || errno == EDQUOT ? OS2_ERROR_DISK_FULL : OS2_ERROR_WRITE_FAULT;
    }
    *written += static_cast<uint32_t>(w);
  }
  return fault;
}

// Gives the nameless file its final name in one step, so other processes see either the old file
// or the complete new one. On success the parent is closed, which makes a second commit fail with
// an invalid handle, while `fd` stays open until CloseFile.
APIRET CommitFile(PendingFile* file) {
  if (file->fd < 0 || file->parent < 0) return OS2_ERROR_INVALID_HANDLE;
  static std::atomic<uint32_t> counter{0};
  // linkat cannot replace an existing name but a rename can, so the file is first linked under a
  // temporary name. Process id and counter keep concurrent commits apart.
  const std::string temporary = ".kel-restore-" + std::to_string(getpid()) + "-" +
                                std::to_string(counter.fetch_add(1));
  const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
  // The /proc entry is a link to the open file; AT_SYMLINK_FOLLOW makes linkat link that file and
  // not the /proc link.
  if (linkat(AT_FDCWD, self.c_str(), file->parent, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return errno == ENOSPC ? OS2_ERROR_DISK_FULL : OS2_ERROR_ACCESS_DENIED;
  const unsigned flags = file->replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(file->parent, temporary.c_str(), file->parent, file->leaf.c_str(), flags) != 0) {
    // Removes the temporary name so that a refused rename leaves no stray entry in the directory.
    unlinkat(file->parent, temporary.c_str(), 0);
    return OS2_ERROR_ACCESS_DENIED;
  }
  close(file->parent);
  file->parent = -1;
  return NO_ERROR;
}

// May be called repeatedly: the descriptors become -1 and are not closed twice. Before a commit
// this discards the written data.
void CloseFile(PendingFile* file) {
  if (file->fd >= 0) close(file->fd);
  if (file->parent >= 0) close(file->parent);
  file->fd = file->parent = -1;
  file->leaf.clear();
  file->replace = false;
}

// Writes the attributes in order and stops at the first failure; those already written stay. An
// injected error is returned before anything is written, even for an empty list.
APIRET SetEas(int fd, const std::vector<EaValue>& eas) {
  {
    std::lock_guard<std::mutex> lock(g_fault_mu);
    if (g_faults.ea_error != NO_ERROR) return g_faults.ea_error;
  }
  for (const EaValue& ea : eas) {
    if (!IsExtendedAttributeName(ea.name)) return OS2_ERROR_INVALID_NAME;
    const int rc = WriteExtendedAttribute(fd, ea.name, ea.value);
    if (rc == EINVAL) return OS2_ERROR_INVALID_NAME;
    // Lack of space and values too large for the file system share one answer, distinct from a bad
    // name or a refusal.
    if (rc == ENOSPC || rc == E2BIG || rc == ERANGE) return OS2_ERROR_EAS_DIDNT_FIT;
    if (rc != 0) return OS2_ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

// Replaces the whole set, so a partly used write budget starts over.
void SetFileFaults(const FileFaults& faults) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_faults = faults;
}
void ResetFileFaults() { SetFileFaults(FileFaults{}); }

}  // namespace kel::os2
