#include "platform/core/share_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/core/win_error.h"

namespace kel {
namespace {

// A file's entries live in one of kBuckets lock files of its device, at a range of its own:
// byte i (0..2) of the range: an open holds access bit i; byte 3 + i: an open denies it.
constexpr unsigned kBuckets = 64;
constexpr off_t kSlot = 8;
constexpr off_t kHoldBase = 0;
constexpr off_t kDenyBase = 3;
constexpr off_t kBytes = 6;

off_t RangeOf(ino_t ino) { return static_cast<off_t>(static_cast<uint64_t>(ino) / kBuckets) * kSlot; }

bool LockBytes(int fd, short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether an open other than `fd`'s holds a lock within [start, start + len).
bool OthersHold(int fd, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume held
  return fl.l_type != F_UNLCK;
}

DWORD ShareDirectory(const std::string& runtime_dir, std::string* dir) {
  *dir = runtime_dir + "/share";
  if (mkdir(dir->c_str(), 01777) == 0) {
    chmod(dir->c_str(), 01777);  // past the umask
  } else if (errno != EEXIST) {
    return Win32ErrorFromErrno(errno);
  }
  struct stat st;
  if (lstat(dir->c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

// Opens (a new open file description of) the file's bucket and takes its flock. Bucket files are
// made once and never removed, so every process that opens one meets the others' locks on it. The
// share directory is made when the machine loads; it is looked at again only when a bucket
// cannot be made in it.
DWORD OpenLocked(const std::string& runtime_dir, dev_t dev, ino_t ino, int* fd_out) {
  char name[64];
  snprintf(name, sizeof name, "/share/%llx-%02x", static_cast<unsigned long long>(dev),
           static_cast<unsigned>(static_cast<uint64_t>(ino) % kBuckets));
  const std::string path = runtime_dir + name;
  bool dir_checked = false;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 4; ++attempt) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);  // every account's opens read it
    } else if (errno == ENOENT && !dir_checked) {
      dir_checked = true;
      std::string dir;
      if (DWORD err = ShareDirectory(runtime_dir, &dir)) return err;
    } else if (errno != EEXIST) {
      break;  // EEXIST: made meanwhile, opened on the next round
    }
  }
  if (fd < 0) return Win32ErrorFromErrno(errno);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      close(fd);
      return Win32ErrorFromErrno(err);
    }
  }
  *fd_out = fd;
  return ERROR_SUCCESS;
}

bool Conflicts(int fd, off_t base, uint32_t access, uint32_t share) {
  if (access == 0) return false;
  if (!OthersHold(fd, base, kBytes)) return false;  // no other open: nothing to meet
  for (off_t bit = 0; bit < 3; ++bit) {
    uint32_t mask = 1u << bit;
    if ((access & mask) != 0 && OthersHold(fd, base + kDenyBase + bit, 1)) return true;
    if ((share & mask) == 0 && OthersHold(fd, base + kHoldBase + bit, 1)) return true;
  }
  return false;
}

// The bytes of a file's range an open's entry holds: bit i for byte i.
uint32_t EntryBytes(uint32_t access, uint32_t share) {
  if (access == 0) return 0;
  return access | ((~share & kShareAll) << kDenyBase);
}

}  // namespace

void PrepareShareTable(const std::string& runtime_dir) {
  std::string dir;
  ShareDirectory(runtime_dir, &dir);
}

DWORD ShareEntry::Acquire(const std::string& runtime_dir, dev_t dev, ino_t ino, uint32_t access,
                          uint32_t share, std::unique_ptr<ShareEntry>* out) {
  access &= kShareAll;
  share &= kShareAll;
  int fd = -1;
  if (DWORD err = OpenLocked(runtime_dir, dev, ino, &fd)) return err;
  const off_t base = RangeOf(ino);
  if (Conflicts(fd, base, access, share)) {
    close(fd);  // drops the flock; no lock was taken
    return ERROR_SHARING_VIOLATION;
  }
  // One lock for each run of neighbouring bytes.
  const uint32_t bytes = EntryBytes(access, share);
  for (off_t start = 0; start < kBytes;) {
    if ((bytes & (1u << start)) == 0) {
      ++start;
      continue;
    }
    off_t end = start;
    while (end < kBytes && (bytes & (1u << end)) != 0) ++end;
    if (!LockBytes(fd, F_RDLCK, base + start, end - start)) {
      int err = errno;
      close(fd);  // the locks taken so far go with it
      return Win32ErrorFromErrno(err);
    }
    start = end;
  }
  flock(fd, LOCK_UN);
  out->reset(new ShareEntry(fd, access, share));
  return ERROR_SUCCESS;
}

DWORD ShareEntry::Check(const std::string& runtime_dir, dev_t dev, ino_t ino, uint32_t access,
                        uint32_t share) {
  int fd = -1;
  if (DWORD err = OpenLocked(runtime_dir, dev, ino, &fd)) return err;
  bool conflict = Conflicts(fd, RangeOf(ino), access & kShareAll, share & kShareAll);
  close(fd);
  return conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

// Closing the entry's own open file description drops all its locks at once.
ShareEntry::~ShareEntry() { close(fd_); }

}  // namespace kel
