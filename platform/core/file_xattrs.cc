/*
 * Keeps DOS-style attribute bits, a creation time and named extended attributes in Linux xattrs,
 * and fills in defaults from the file's own mode and times where nothing is stored. Small wrappers
 * around the xattr calls handle descriptors that refuse them, and fixed little-endian helpers
 * encode the stored records. The bulk metadata readers share one routine and differ only in
 * whether they reach the file by directory and name or by open descriptor. Extended attributes are
 * looked up by listing the names and comparing without regard to case, so writes and removals act
 * on the spelling already stored. Most functions return 0 or an errno value.
 */
#include "platform/core/file_xattrs.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kel {
namespace {

constexpr char kUserPrefix[] = "user.";
// The array's size counts its terminating NUL, so 6 - 1 = 5 characters are compared and cut off.
constexpr size_t kUserPrefixLen = sizeof(kUserPrefix) - 1;
// Flag in the record's second word: the modification time and size that follow were filled in and
// may be compared.
constexpr uint32_t kStampValid = 1;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;

// fgetxattr and friends refuse O_PATH descriptors; the /proc link reaches the same inode.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

ssize_t GetX(int fd, const char* name, void* value, size_t size) {
  ssize_t n = fgetxattr(fd, name, value, size);
  // If this second call fails too, errno is the path call's, and that is what callers see.
  if (n < 0 && errno == EBADF) n = getxattr(ProcPath(fd).c_str(), name, value, size);
  return n;
}

// Flags 0 creates the attribute or replaces an existing one. Unlike GetX, this returns the errno
// value itself, 0 for success.
int SetX(int fd, const char* name, const void* value, size_t size) {
  int rc = fsetxattr(fd, name, value, size, 0);
  if (rc < 0 && errno == EBADF) rc = setxattr(ProcPath(fd).c_str(), name, value, size, 0);
  return rc < 0 ? errno : 0;
}

int RemoveX(int fd, const char* name) {
  int rc = fremovexattr(fd, name);
  if (rc < 0 && errno == EBADF) rc = removexattr(ProcPath(fd).c_str(), name);
  return rc < 0 ? errno : 0;
}

// Asks for the size, then for the names, as the list can change between the two calls. After four
// rounds of growth it gives up with ERANGE.
int ListX(int fd, std::string* names) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    // The size query settles the route, so the second call reaches the inode the same way.
    bool by_path = n < 0 && errno == EBADF;
    if (by_path) n = listxattr(ProcPath(fd).c_str(), nullptr, 0);
    if (n < 0) return errno;
    names->assign(static_cast<size_t>(n), '\0');
    // An empty list must end here: a second call with size 0 would be another size query.
    if (n == 0) return 0;
    ssize_t got = by_path ? listxattr(ProcPath(fd).c_str(), names->data(), names->size())
                          : flistxattr(fd, names->data(), names->size());
    if (got >= 0) {
      // The list may have shrunk since it was measured; this cuts off the unused zero bytes.
      names->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: the list grew meanwhile
  }
  return ERANGE;
}

// Reads a whole xattr value, retrying while it grows.
int ReadValue(int fd, const char* name, std::string* value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = GetX(fd, name, nullptr, 0);
    if (n < 0) return errno;
    value->assign(static_cast<size_t>(n), '\0');
    // An empty value is a success with `value` empty, not a missing attribute.
    if (n == 0) return 0;
    ssize_t got = GetX(fd, name, value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01. Stored
// records depend on this order.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte, so that p[0] ends up lowest, undoing Put32.
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int Stat(int fd, struct stat* st) {
  if (fstat(fd, st) == 0) return 0;
  return errno;
}

// ENODATA is Linux's answer for an xattr that is not there; readers take it as "nothing stored",
// not as a failure.
bool Missing(int err) { return err == ENODATA; }

// The attributes a stored record of `n` bytes gives a file in the state given (a record of
// another size, or none, gives what the file's own state says).
uint32_t AttributesOfRecord(const uint8_t* raw, ssize_t n, uint32_t mode, int64_t mtime_sec,
                            uint32_t mtime_nsec, uint64_t size) {
  if (n != static_cast<ssize_t>(kAttributesXattrSize)) {
    // A regular file with mode 0444 gets archive and read-only, one with 0644 archive alone, and a
    // directory with 0755 nothing.
    uint32_t bits = S_ISDIR(mode) ? 0 : kDosArchive;
    if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) bits |= kDosReadOnly;
    return bits;
  }
  uint32_t bits = Get32(raw) & kDosStoredBits;
  // Archive was clear when the record was written, so it holds only while the file is unchanged. A
  // file stamped at 100 bytes that now has 120 is reported with the archive bit, though the record
  // itself is not rewritten.
  if ((Get32(raw + 4) & kStampValid) != 0 && (bits & kDosArchive) == 0) {
    bool same = static_cast<int64_t>(Get64(raw + 8)) == mtime_sec && Get32(raw + 16) == mtime_nsec &&
                Get64(raw + 20) == size;
    if (!same) bits |= kDosArchive;
  }
  return bits;
}

uint64_t BirthOrWriteTime(const struct statx& sx) {
  // Not every filesystem records a birth time; stx_mask says whether the field was filled in.
  if ((sx.stx_mask & STATX_BTIME) != 0) return FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

// The xattr calls that name a file beneath a directory descriptor (Linux 6.13); the C library
// has no wrappers for them yet.
#ifndef SYS_getxattrat
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_getxattrat 464
#define SYS_listxattrat 465
#endif
#endif

// Set once a listing reports ENOSYS, and not cleared here, so later ReadEntryMetadata calls return
// at once without further system calls.
std::atomic<bool> g_no_xattrat{false};

#ifdef SYS_getxattrat
// The kernel reads this block by address and size, so the field order and widths are part of the
// system call's interface.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Returns as getxattr does: the length, or -1 with errno set. A symbolic link is not followed.
ssize_t GetAt(int dir_fd, const char* name, const char* xattr, void* value, size_t size) {
  XattrArgs args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
  return syscall(SYS_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, xattr, &args, sizeof args);
}

ssize_t ListAt(int dir_fd, const char* name, char* list, size_t size) {
  return syscall(SYS_listxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, list, size);
}
#endif

// The EA names (without "user.") of a NUL-separated xattr name list.
std::vector<std::string_view> EaNames(std::string_view names) {
  // The views point into the caller's `names`, which must outlive the result. "user.a",
  // "security.b" and "user.c" give "a" and "c".
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < names.size();) {
    size_t end = names.find('\0', pos);
    // Accepts a last name without its NUL.
    if (end == std::string_view::npos) end = names.size();
    std::string_view full = names.substr(pos, end - pos);
    pos = end + 1;
    if (full.substr(0, kUserPrefixLen) != kUserPrefix) continue;
    std::string_view name = full.substr(kUserPrefixLen);
    if (IsExtendedAttributeName(name)) out.push_back(name);
  }
  return out;
}

}  // namespace

// Counts 100 ns units since 1601 and drops the remainder: 1 s and 250 ns after 1970 gives
// 116444736010000002. Times before 1601 become 0.
uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  int64_t s = seconds + kEpochDelta;
  if (s < 0) return 0;
  return static_cast<uint64_t>(s) * 10000000ULL + nanoseconds / 100;
}

// The inverse, to 100 ns: 116444736010000002 gives 1 s and 200 ns. A filetime of 0 gives
// -11644473600 s, the start of 1601.
void UnixFromFileTime(uint64_t filetime, int64_t* seconds, uint32_t* nanoseconds) {
  *seconds = static_cast<int64_t>(filetime / 10000000ULL) - kEpochDelta;
  *nanoseconds = static_cast<uint32_t>(filetime % 10000000ULL) * 100;
}

int ReadDosAttributes(int fd, uint32_t* attributes) {
  struct stat st;
  if (int err = Stat(fd, &st)) return err;
  uint8_t raw[kAttributesXattrSize];
  ssize_t n = GetX(fd, kAttributesXattr, raw, sizeof raw);
  // A value too long for the buffer (ERANGE) or a filesystem without xattrs (ENOTSUP) leaves n at
  // -1, which selects the defaults. Other errors return with `*attributes` untouched.
  if (n < 0 && !Missing(errno) && errno != ERANGE && errno != ENOTSUP) return errno;
  *attributes = AttributesOfRecord(raw, n, st.st_mode, st.st_mtim.tv_sec,
                                   static_cast<uint32_t>(st.st_mtim.tv_nsec),
                                   static_cast<uint64_t>(st.st_size));
  return 0;
}

int WriteDosAttributes(int fd, uint32_t attributes) {
  struct stat st;
  if (int err = Stat(fd, &st)) return err;
  uint8_t raw[kAttributesXattrSize] = {};
  Put32(raw, attributes & kDosStoredBits);
  // Clearing the archive bit records the present modification time and size, so a later change
  // brings the bit back in AttributesOfRecord. Setting the xattr does not alter the modification
  // time, so the stamp still matches afterwards.
  if ((attributes & kDosArchive) == 0) {
    Put32(raw + 4, kStampValid);
    Put64(raw + 8, static_cast<uint64_t>(st.st_mtim.tv_sec));
    Put32(raw + 16, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    Put64(raw + 20, static_cast<uint64_t>(st.st_size));
  }
  return SetX(fd, kAttributesXattr, raw, sizeof raw);
}

// A stored value of exactly 8 bytes wins; otherwise the file's birth time is used, or its last
// write time.
int ReadCreationTime(int fd, uint64_t* filetime) {
  uint8_t raw[8];
  ssize_t n = GetX(fd, kCreatedXattr, raw, sizeof raw);
  if (n == static_cast<ssize_t>(sizeof raw)) {
    *filetime = Get64(raw);
    return 0;
  }
  if (n < 0 && !Missing(errno) && errno != ERANGE && errno != ENOTSUP) return errno;
  struct statx sx;
  // The empty path with AT_EMPTY_PATH makes statx describe `fd` itself.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    *filetime = BirthOrWriteTime(sx);
    return 0;
  }
  return errno;
}

namespace {

constexpr unsigned kMetadataMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME |
                                   STATX_MTIME | STATX_BTIME | STATX_NLINK | STATX_INO;

// Fills `out` (its statx read) from the system's own xattrs. One listing tells which of them
// the file has (most files have none); `list` lists into a buffer, `get` reads one value, both
// as the xattr calls do. ENOSYS when the listing says so.
template <typename List, typename Get>
int FillMetadata(List list, Get get, EntryMetadata* out) {
  const struct statx& sx = out->stat;
  // Defaults go in first, so that the early successful returns below leave both fields filled.
  out->created = BirthOrWriteTime(sx);
  out->attributes = AttributesOfRecord(nullptr, -1, sx.stx_mode, sx.stx_mtime.tv_sec,
                                       sx.stx_mtime.tv_nsec, sx.stx_size);
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return 0;
  bool has_attributes = true, has_created = true;
  char names_buffer[2048];
  ssize_t n = list(names_buffer, sizeof names_buffer);
  if (n < 0 && errno == ENOSYS) return ENOSYS;
  if (n < 0 && errno == ENOTSUP) return 0;
  if (n >= 0) {  // else (a long list) both are asked for
    has_attributes = has_created = false;
    std::string_view names(names_buffer, static_cast<size_t>(n));
    for (size_t pos = 0; pos < names.size();) {
      // Without a further NUL, find gives npos, the largest value, so min picks the end of the
      // list.
      size_t end = std::min(names.find('\0', pos), names.size());
      std::string_view each = names.substr(pos, end - pos);
      if (each == kAttributesXattr) has_attributes = true;
      if (each == kCreatedXattr) has_created = true;
      pos = end + 1;
    }
  }
  if (has_attributes) {
    uint8_t raw[kAttributesXattrSize];
    ssize_t got = get(kAttributesXattr, raw, sizeof raw);
    if (got < 0 && !Missing(errno) && errno != ERANGE && errno != ENOTSUP) {
      out->attributes = 0;  // unreadable, as ReadDosAttributes's failure leaves it
    } else {
      // If the record was removed after the listing, `got` is -1 and this yields the defaults
      // again.
      out->attributes = AttributesOfRecord(raw, got, sx.stx_mode, sx.stx_mtime.tv_sec,
                                           sx.stx_mtime.tv_nsec, sx.stx_size);
    }
  }
  // A missing or wrongly sized value keeps the default set above; another read error gives 0
  // without failing the whole call.
  if (has_created) {
    uint8_t raw[8];
    ssize_t got = get(kCreatedXattr, raw, sizeof raw);
    if (got == static_cast<ssize_t>(sizeof raw)) {
      out->created = Get64(raw);
    } else if (got < 0 && !Missing(errno) && errno != ERANGE && errno != ENOTSUP) {
      out->created = 0;
    }
  }
  return 0;
}

}  // namespace

// ENOSYS means these calls cannot be used here, at build time or at run time; ReadFileMetadata
// fills the same structure from an open descriptor.
int ReadEntryMetadata(int dir_fd, const char* name, EntryMetadata* out) {
#ifdef SYS_getxattrat
  if (g_no_xattrat.load(std::memory_order_relaxed)) return ENOSYS;
  // Describes a symbolic link itself and does not trigger an automount.
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMetadataMask, &out->stat) != 0) {
    return errno;
  }
  int err = FillMetadata(
      [&](char* list, size_t size) { return ListAt(dir_fd, name, list, size); },
      [&](const char* xattr, void* value, size_t size) {
        return GetAt(dir_fd, name, xattr, value, size);
      },
      out);
  // Relaxed order is enough, as the flag guards no other data: a thread that sees it late only
  // makes one more failing attempt.
  if (err == ENOSYS) g_no_xattrat.store(true, std::memory_order_relaxed);
  return err;
#else
  (void)dir_fd;
  (void)name;
  (void)out;
  return ENOSYS;
#endif
}

int ReadFileMetadata(int fd, EntryMetadata* out) {
  if (statx(fd, "", AT_EMPTY_PATH, kMetadataMask, &out->stat) != 0) return errno;
  return FillMetadata(
      [&](char* list, size_t size) {
        ssize_t n = flistxattr(fd, list, size);
        if (n < 0 && errno == EBADF) n = listxattr(ProcPath(fd).c_str(), list, size);
        return n;
      },
      [&](const char* xattr, void* value, size_t size) { return GetX(fd, xattr, value, size); },
      out);
}

// Sets only the xattr, which the readers prefer; the filesystem's own birth time is unchanged.
int WriteCreationTime(int fd, uint64_t filetime) {
  uint8_t raw[8];
  Put64(raw, filetime);
  return SetX(fd, kCreatedXattr, raw, sizeof raw);
}

// A NUL inside the name would cut it short when it is passed on as a C string. The length limit is
// inclusive.
bool IsExtendedAttributeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxExtendedAttributeName) return false;
  return name.find(':') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

int ListExtendedAttributes(int fd, std::vector<ExtendedAttribute>* out) {
  out->clear();
  std::string names;
  // A filesystem without xattr support counts as having no attributes.
  if (int err = ListX(fd, &names)) return err == ENOTSUP ? 0 : err;
  return ReadExtendedAttributes(fd, names, out);
}

// Gives the raw NUL-separated list with prefixes, in the form ReadExtendedAttributes takes, so one
// listing can serve several uses.
int ListXattrNames(int fd, std::string* names) {
  int err = ListX(fd, names);
  if (err == ENOTSUP) names->clear();
  return err == ENOTSUP ? 0 : err;
}

int ReadExtendedAttributes(int fd, std::string_view names, std::vector<ExtendedAttribute>* out) {
  out->clear();
  for (std::string_view name : EaNames(names)) {
    ExtendedAttribute ea;
    ea.name.assign(name);
    int err = ReadValue(fd, (kUserPrefix + ea.name).c_str(), &ea.value);
    if (Missing(err)) continue;  // removed meanwhile
    // `out` then still holds the attributes read so far.
    if (err) return err;
    out->push_back(std::move(ea));
  }
  return 0;
}

// Returns the stored spelling of the first match. No value means an invalid name, a failed listing
// or no match.
std::optional<std::string> FindExtendedAttribute(int fd, std::string_view name) {
  if (!IsExtendedAttributeName(name)) return std::nullopt;
  std::string names;
  if (ListX(fd, &names) != 0) return std::nullopt;
  for (std::string_view stored : EaNames(names)) {
    // The views are not NUL-terminated, so equal lengths are checked first and bound the
    // comparison.
    if (stored.size() == name.size() &&
        strncasecmp(stored.data(), name.data(), name.size()) == 0) {
      // Copied, because the view points into the local `names`.
      return std::string(stored);
    }
  }
  return std::nullopt;
}

int WriteExtendedAttribute(int fd, std::string_view name, std::string_view value) {
  if (!IsExtendedAttributeName(name)) return EINVAL;
  // An empty value means removal, and removing what is not there succeeds.
  if (value.empty()) {
    int err = RemoveExtendedAttribute(fd, name);
    return Missing(err) ? 0 : err;
  }
  std::optional<std::string> stored = FindExtendedAttribute(fd, name);
  // Reuses the stored spelling: writing "COLOR" over "Color" updates "user.Color" instead of
  // adding a second attribute.
  std::string full = kUserPrefix + (stored ? *stored : std::string(name));
  return SetX(fd, full.c_str(), value.data(), value.size());
}

int RemoveExtendedAttribute(int fd, std::string_view name) {
  std::optional<std::string> stored = FindExtendedAttribute(fd, name);
  // Tells a valid name that was not found (ENODATA) from an invalid one (EINVAL);
  // WriteExtendedAttribute relies on the former.
  if (!stored) return IsExtendedAttributeName(name) ? ENODATA : EINVAL;
  return RemoveX(fd, (kUserPrefix + *stored).c_str());
}

}  // namespace kel
