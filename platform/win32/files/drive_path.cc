/*
 * Turns a Win32 path into a drive plus Linux component names, finds the entries those names stand
 * for on disk, and opens the last one. The calls build on each other: parse, resolve into a
 * LeafHolder, open the leaf, and after creating something report it through NoteCreated or
 * NoteMadeDirectory. Resolution first tries the parent directories as written in one openat2 call
 * and walks them one by one only when that reports a missing name. Searches without case share one
 * mutex-guarded cache of directory listings for the whole process, which the two Note functions
 * keep current.
 */
#include "platform/win32/files/drive_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/core/win_error.h"
#include "platform/win32/files/file_names.h"

namespace kel {
namespace {

constexpr size_t kMaxPlainPath = 259;
constexpr size_t kMaxNtPath = 32767;
// Applied twice per component: to its UTF-16 units and to its Linux bytes. 200 accented letters
// pass the first check but take 400 bytes in UTF-8 and fail the second.
constexpr size_t kMaxComponent = 255;

// In the literal form '/' does not split, so it stays inside the component, where IsForbidden
// refuses it.
bool IsSeparator(char16_t c, bool nt_form) { return c == u'\\' || (!nt_form && c == u'/'); }

// A backslash needs no test here, because components have already been split at it.
bool IsForbidden(char16_t c, bool wildcard_ok) {
  if (c < 0x20) return true;
  if (c == u'*' || c == u'?') return !wildcard_ok;
  return std::u16string_view(u"<>:\"|/").find(c) != std::u16string_view::npos;
}

// Opens `path` below `dirfd`, treating that descriptor as the root: ".." and absolute links cannot
// climb past it. `resolve` only adds restrictions to the two that are set regardless.
int OpenAt2(int dirfd, const std::string& path, int flags, unsigned mode, uint64_t resolve) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE includes O_DIRECTORY's bit: test it whole, or every directory open would carry a
  // mode and be refused (EINVAL).
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = resolve | RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // An empty path stands for `dirfd` itself, but the kernel refuses an empty string, hence ".".
    long fd = syscall(SYS_openat2, dirfd, path.empty() ? "." : path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN is retried like EINTR: openat2 reports it when a concurrent rename or mount keeps the
    // kernel from proving that a ".." stayed below the root.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only a to z are shifted (0x61 becomes 0x41), so punctuation 0x20 apart, such as '{' and '[',
    // stays distinct.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 0x20);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 0x20);
    if (x != y) return false;
  }
  return true;
}

std::u16string UpperOf(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = UpperCaseOf(c);
  return out;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  // Tests equality, not order, so a directory time that moved backwards also counts as a change.
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The names of recently searched directories, upper-cased, so that a restore creating many files
// in one directory does not read the whole directory again for each (which made it quadratic).
// An entry holds while the directory's modification time is the one it was listed (or last
// updated by this process's own creations) at. A listing is kept only when the directory had
// been quiet for longer than a file-system timestamp's granule before it was read, so that a
// later change by anyone shows as a new time.
class ListingCache {
 public:
  static ListingCache& Get() {
    static ListingCache* cache = new ListingCache;  // lives as long as the process
    return *cache;
  }

  // 1: found (*name set), 0: known absent, -1: not known.
  int Lookup(const struct stat& dir, const std::u16string& upper, std::string* name) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Find(dir);
    if (e == nullptr || !SameTime(e->mtime, dir.st_mtim)) return -1;
    auto it = e->names.find(upper);
    // A miss proves absence only because a stored listing holds the directory's full set of names.
    if (it == e->names.end()) return 0;
    *name = it->second;
    return 1;
  }

  void Store(const struct stat& dir, std::unordered_map<std::u16string, std::string> names) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Find(dir);
    if (e == nullptr) {
      // New entries go to the back and a refresh does not move them, so the front one is the
      // listing first stored longest ago, not the least recently used.
      if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
      entries_.push_back(Entry{dir.st_dev, dir.st_ino, {}, {}});
      e = &entries_.back();
    }
    e->mtime = dir.st_mtim;
    e->names = std::move(names);
  }

  // This process made `name` in the directory, whose time was `before` when it was searched.
  void Created(const struct timespec& before, const struct stat& now, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Find(now);
    if (e == nullptr) return;
    // A different time means the listing does not describe the directory as it was when searched.
    // Adding the name and taking the new time would then hide someone else's change, so the entry
    // goes.
    if (!SameTime(e->mtime, before)) {
      Forget(e);
      return;
    }
    e->names.emplace(UpperOf(WideFromLinuxName(name)), name);
    e->mtime = now.st_mtim;
  }

  void Drop(const struct stat& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Entry* e = Find(dir)) Forget(e);
  }

 private:
  static constexpr size_t kCapacity = 4;
  struct Entry {
    dev_t dev;
    ino_t ino;
    struct timespec mtime;
    std::unordered_map<std::u16string, std::string> names;
  };
  // The caller must hold mu_. The device is compared too, because inode numbers are unique only
  // within one file system. The pointer stays good until that entry is erased, since list nodes do
  // not move.
  Entry* Find(const struct stat& dir) {
    for (Entry& e : entries_) {
      if (e.dev == dir.st_dev && e.ino == dir.st_ino) return &e;
    }
    return nullptr;
  }
  void Forget(Entry* e) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (&*it == e) {
        entries_.erase(it);
        return;
      }
    }
  }
  std::mutex mu_;
  std::list<Entry> entries_;
};

// Declared ahead for FindWithoutCase. The default argument belongs here and may not be repeated on
// the definition.
bool EntryExists(int dir_fd, const std::string& name, struct stat* found = nullptr);

// The entry of directory `dir_fd` (O_PATH) whose name equals `name` without case, or whose 8.3
// alias does; empty when none. Every name that does not exist as written comes here (each file a
// restore creates). `searched`, when given, receives the directory's time as searched.
std::string FindWithoutCase(int dir_fd, const std::string& name, struct timespec* searched) {
  struct stat dir_st;
  if (fstat(dir_fd, &dir_st) != 0) return "";
  // Taken before the directory is read, so that a change made during or after the search shows as
  // a different time in NoteCreated.
  if (searched != nullptr) *searched = dir_st.st_mtim;
  const std::u16string wanted = WideFromLinuxName(name);
  const std::u16string upper = UpperOf(wanted);
  // Cached listings hold real names, not aliases, so a miss there would not rule out an alias
  // match. Such names skip the cache and read the directory.
  const bool may_be_alias = name.find('~') != std::string::npos && Is83Name(wanted);
  if (!may_be_alias) {
    std::string found;
    const int known = ListingCache::Get().Lookup(dir_st, upper, &found);
    if (known == 0) return "";
    // A cached hit is checked on disk before it is returned, as the entry may have been removed
    // since the fstat above.
    if (known == 1 && EntryExists(dir_fd, found)) return found;
    if (known == 1) ListingCache::Get().Drop(dir_st);  // removed meanwhile: list again
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Only whole seconds are subtracted, so a difference of 2 guarantees that more than one second
  // has passed, while a difference of 1 could be a few milliseconds.
  const bool quiet = now.tv_sec - dir_st.st_mtim.tv_sec >= 2;  // well past any granule

  // `dir_fd` is an O_PATH descriptor, which cannot be read, so the directory is opened again
  // through it for listing.
  int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return "";
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    // On failure the descriptor still belongs to this function. On success the DIR owns it and
    // closedir releases it.
    close(list_fd);
    return "";
  }
  std::unordered_map<std::u16string, std::string> names;
  std::string by_case, by_alias;
  const bool ascii = IsAscii(name);
  while (dirent* e = readdir(dir)) {
    const std::string_view entry_name(e->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (!quiet && !may_be_alias) {
      // Nothing to keep: only the match, cheaply. An ASCII name can only equal an ASCII entry
      // of its own length (no other letter upper-cases into ASCII).
      const bool entry_ascii = IsAscii(entry_name);
      const bool equal = ascii ? entry_ascii && AsciiEqualsIgnoreCase(entry_name, name)
                               : !entry_ascii &&
                                     UpperOf(WideFromLinuxName(entry_name)) == upper;
      if (equal) {
        by_case.assign(entry_name);
        break;
      }
      continue;
    }
    std::u16string entry = WideFromLinuxName(entry_name);
    std::u16string entry_upper = UpperOf(entry);
    // The loop goes on after a match, because a listing to be cached must be complete and a real
    // name found later must still beat an alias.
    if (by_case.empty() && entry_upper == upper) by_case.assign(entry_name);
    // An entry whose own name already fits 8.3 is not tried under an alias.
    if (may_be_alias && by_alias.empty() && !Is83Name(entry) &&
        EqualsIgnoreCase(ShortNameOf(entry), wanted)) {
      by_alias.assign(entry_name);
    }
    // Must come after the comparison above, since it moves `entry_upper` away. If "File" and
    // "file" both exist, emplace keeps the first one read, the same choice `by_case` makes.
    if (quiet) names.emplace(std::move(entry_upper), std::string(entry_name));
  }
  closedir(dir);
  if (quiet) ListingCache::Get().Store(dir_st, std::move(names));
  return by_case.empty() ? by_alias : by_case;
}

bool EntryExists(int dir_fd, const std::string& name, struct stat* found) {
  struct stat st;
  // A link is examined itself, so a dangling one still exists. Any failure, not only a missing
  // name, reads as absent.
  return fstatat(dir_fd, name.c_str(), found ? found : &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

DWORD ParseComponents(std::u16string_view rest, bool nt_form, bool wildcards, DrivePath* out) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  // `<=` gives a trailing separator a final empty part: "a\" yields "a" and then "", which is
  // marked last and accepted in both forms.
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
      // Cuts "file. ." down to "file", but stops at "." and ".." so they keep their meaning below.
      while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) {
        if (part == u"." || part == u"..") break;
        part.pop_back();
      }
      if (part == u"..") {
        // With nothing left to remove, ".." has no effect: "C:\..\..\x" gives just "x".
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != u".") {
        parts.push_back(std::move(part));
      }
    }
    i = j + 1;
  }
  // Checked only after normalising, so a component that a later ".." removed is not validated, and
  // `last` means the last one that remains.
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
  // Other drive types are not checked here. If their directory is missing, the open in ResolveLeaf
  // fails and gives ERROR_PATH_NOT_FOUND.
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
  // Measured after the "\\?\" prefix is removed but with the drive included: "C:\" and 256 more
  // characters make 259 and still pass.
  if (rest.size() > (out->nt_form ? kMaxNtPath : kMaxPlainPath)) return ERROR_FILENAME_EXCED_RANGE;
  // The size test must come first, as it guards both index reads. The letter test keeps the cast
  // to char below lossless.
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
  // -1 marks a descriptor that was never opened, which is the parent's state for the drive's root
  // or after an early failure.
  if (leaf_.parent_fd >= 0) close(leaf_.parent_fd);
  if (leaf_.root_fd >= 0) close(leaf_.root_fd);
}

// Expects a fresh holder, because its descriptors are overwritten without being closed. A missing
// leaf is still ERROR_SUCCESS with `exists` false, so callers that create files can go on.
DWORD ResolveLeaf(const DrivePath& path, bool no_symlinks, LeafHolder* out) {
  ResolvedLeaf& r = **out;
  if (!MediumPresent(path.drive)) return ERROR_NOT_READY;
  r.root_fd = open(path.drive.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (r.root_fd < 0) return ERROR_PATH_NOT_FOUND;
  // The parent descriptor stays -1 here, which is how OpenLeaf recognises the root.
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
  // Only ENOENT leads to the walk, since a missing name may just be written in another case. Other
  // errors would not be cured by a search.
  if (parent < 0 && errno != ENOENT) {
    return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
  }
  if (parent < 0) {
    // Walk, looking each directory up without case.
    prefix.clear();
    int dir = OpenAt2(r.root_fd, "", O_PATH | O_DIRECTORY, 0, resolve);
    for (size_t k = 0; k < parents && dir >= 0; ++k) {
      std::string name = path.components[k];
      if (!EntryExists(dir, name)) name = FindWithoutCase(dir, name, nullptr);
      // Closed before the checks that can return, so no path out of the loop leaks it.
      close(dir);
      dir = -1;
      if (name.empty()) return ERROR_PATH_NOT_FOUND;
      prefix = Join(prefix, name);
      // Opened from the drive's root with the whole prefix, not from the previous directory: the
      // starting descriptor acts as the root, so links would otherwise resolve against the wrong
      // directory.
      dir = OpenAt2(r.root_fd, prefix, O_PATH | O_DIRECTORY, 0, resolve);
      if (dir < 0 && errno == ELOOP) return ERROR_ACCESS_DENIED;
    }
    if (dir < 0) return ERROR_PATH_NOT_FOUND;
    parent = dir;
  }
  r.parent_fd = parent;
  r.leaf = path.components.back();
  if (EntryExists(parent, r.leaf, &r.leaf_stat)) {
    r.exists = true;
    r.leaf_stat_valid = true;
  } else {
    std::string found = FindWithoutCase(parent, r.leaf, &r.searched);
    r.searched_valid = true;
    if (!found.empty()) {
      r.leaf = found;
      r.exists = true;
    }
  }
  // Combines the spellings found on disk, so opening through the root later needs no second
  // search.
  r.relative = Join(prefix, r.leaf);
  return ERROR_SUCCESS;
}

void NoteCreated(const ResolvedLeaf& leaf) {
  // When the leaf was found as written, no search took place and there is no earlier time to
  // compare with the cached one.
  if (!leaf.searched_valid || leaf.parent_fd < 0) return;
  struct stat now;
  if (fstat(leaf.parent_fd, &now) != 0) return;
  ListingCache::Get().Created(leaf.searched, now, leaf.leaf);
}

void NoteMadeDirectory(const ResolvedLeaf& leaf) {
  // The parent's listing gains the new name first. The directory then gets its own empty listing,
  // so a first lookup inside it can answer "absent" without reading it.
  NoteCreated(leaf);
  if (leaf.parent_fd < 0) return;
  int fd = openat(leaf.parent_fd, leaf.leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_nlink == 2) ListingCache::Get().Store(st, {});  // empty
  close(fd);
}

int OpenLeaf(const ResolvedLeaf& leaf, int flags, unsigned mode, bool no_symlinks) {
  if (leaf.parent_fd < 0) return OpenAt2(leaf.root_fd, "", flags, mode, 0);
  if (no_symlinks) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    // The leaf is a single name opened from the parent descriptor ResolveLeaf obtained, so the
    // directories above it are not walked again.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = syscall(SYS_openat2, leaf.parent_fd, leaf.leaf.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }
  // Links are followed here, so the path starts at the drive's root. Starting at the parent would
  // make that directory the root for an absolute link.
  return OpenAt2(leaf.root_fd, leaf.relative, flags, mode, 0);
}

}  // namespace kel
