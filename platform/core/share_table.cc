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

// Byte i (0..2) of a lock file: an open holds access bit i; byte 3 + i: an open denies it.
constexpr off_t kHoldBase = 0;
constexpr off_t kDenyBase = 3;
constexpr off_t kBytes = 6;

bool LockByte(int fd, short type, off_t start, off_t len, int cmd) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  while (fcntl(fd, cmd, &fl) != 0) {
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

// Opens the file's lock file and takes its flock; the returned descriptor names a lock file
// that is still linked at `path`. The share directory is made when the machine loads; it is
// looked at again only when a lock file cannot be made in it.
DWORD OpenLocked(const std::string& runtime_dir, dev_t dev, ino_t ino, int* fd_out,
                 std::string* path) {
  char name[64];
  snprintf(name, sizeof name, "/share/%llx-%llx", static_cast<unsigned long long>(dev),
           static_cast<unsigned long long>(ino));
  *path = runtime_dir + name;
  bool dir_checked = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(path->c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);  // every account's opens read it
    } else if (errno == EEXIST) {
      fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
    } else if (errno == ENOENT && !dir_checked) {
      dir_checked = true;
      std::string dir;
      if (DWORD err = ShareDirectory(runtime_dir, &dir)) return err;
      continue;
    }
    if (fd < 0) return Win32ErrorFromErrno(errno);
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        close(fd);
        return Win32ErrorFromErrno(err);
      }
    }
    struct stat mine, linked;
    if (fstat(fd, &mine) == 0 && mine.st_nlink > 0 && stat(path->c_str(), &linked) == 0 &&
        linked.st_ino == mine.st_ino && linked.st_dev == mine.st_dev) {
      *fd_out = fd;
      return ERROR_SUCCESS;
    }
    close(fd);  // the last leaver removed it before our flock: start again
  }
  return ERROR_SHARING_VIOLATION;
}

bool Conflicts(int fd, uint32_t access, uint32_t share) {
  if (access == 0) return false;
  if (!OthersHold(fd, 0, kBytes)) return false;  // no other open: nothing to meet
  for (off_t bit = 0; bit < 3; ++bit) {
    uint32_t mask = 1u << bit;
    if ((access & mask) != 0 && OthersHold(fd, kDenyBase + bit, 1)) return true;
    if ((share & mask) == 0 && OthersHold(fd, kHoldBase + bit, 1)) return true;
  }
  return false;
}

// The bytes of the lock file an open's entry holds: bit i for byte i.
uint32_t EntryBytes(uint32_t access, uint32_t share) {
  if (access == 0) return 0;
  return access | ((~share & kShareAll) << kDenyBase);
}

// Drops `fd`'s entry; removes the lock file when no other entry stands. REQUIRES: flock held.
void Leave(int fd, const std::string& path) {
  LockByte(fd, F_UNLCK, 0, kBytes, F_OFD_SETLK);
  if (!OthersHold(fd, 0, kBytes)) unlink(path.c_str());
  close(fd);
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
  std::string path;
  if (DWORD err = OpenLocked(runtime_dir, dev, ino, &fd, &path)) return err;
  if (Conflicts(fd, access, share)) {
    Leave(fd, path);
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
    if (!LockByte(fd, F_RDLCK, start, end - start, F_OFD_SETLK)) {
      int err = errno;
      Leave(fd, path);
      return Win32ErrorFromErrno(err);
    }
    start = end;
  }
  flock(fd, LOCK_UN);
  out->reset(new ShareEntry(fd, std::move(path), access, share));
  return ERROR_SUCCESS;
}

DWORD ShareEntry::Check(const std::string& runtime_dir, dev_t dev, ino_t ino, uint32_t access,
                        uint32_t share) {
  int fd = -1;
  std::string path;
  if (DWORD err = OpenLocked(runtime_dir, dev, ino, &fd, &path)) return err;
  bool conflict = Conflicts(fd, access & kShareAll, share & kShareAll);
  Leave(fd, path);
  return conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

ShareEntry::~ShareEntry() {
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  Leave(fd_, path_);
}

}  // namespace kel
