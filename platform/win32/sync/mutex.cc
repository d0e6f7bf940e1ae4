#include "platform/win32/sync/mutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/clock.h"
#include "platform/core/handle_table.h"
#include "platform/core/machine.h"
#include "platform/core/win_error.h"

namespace kel {
namespace {

constexpr size_t kMaxNameLength = 260;
constexpr uint32_t kMagic = 0x4B4D5458;  // "KMTX"
// Processes of different builds must not share a region whose mutex they lay out differently.
constexpr uint32_t kLayout = (1u << 16) | static_cast<uint32_t>(sizeof(pthread_mutex_t));

// The shared region. Only processes of this platform layer map it, all of one build (kLayout
// guards that), so the pthread mutex is kept in its native form.
struct Region {
  std::atomic<uint32_t> magic;  // kMagic once initialised
  uint32_t layout;
  uint32_t unused;  // formerly a count of the processes that map it (see UseLock)
  uint32_t reserved;
  pthread_mutex_t mutex;
};

size_t RegionSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string Hex64(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string CanonicalRoot() {
  const std::string& root = CurrentMachine()->root();
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved)) return resolved;
  return root;
}

// The account that owns the machine: the owner of its root.
bool MachineOwner(uid_t* owner) {
  struct stat st;
  if (stat(CurrentMachine()->root().c_str(), &st) != 0) return false;
  *owner = st.st_uid;
  return true;
}

void InitRegion(Region* region) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&region->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  region->layout = kLayout;
  region->unused = 0;
  region->reserved = 0;
  region->magic.store(kMagic, std::memory_order_release);
}

// Guards the process's table of named mutexes (below) and every use of the lock file.
// Not recursive: a fork child must be able to unlock what its parent's thread locked.
std::mutex& CacheMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Every process that maps a named object holds a shared open-file-description lock on byte 0 of
// its shared memory through a descriptor of its own (close-on-exec) and its mapping. The kernel
// keeps that lock exactly as long as the description is open: a forked child inherits it, a
// program started by exec and a process that ends, however it ends, give it up. The object is removed when a
// process that closes its use finds no lock of another holder left.
bool UseLock(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Serialises creation, first use and removal of the machine's named objects across processes,
// so a creator that dies half-way leaves nothing that a later opener cannot repair.
class LockFile {
 public:
  // Sets the last error and leaves ok() false on failure.
  LockFile(const std::string& path, uid_t owner) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return;
    }
    struct stat st;
    if (geteuid() == 0 && owner != 0) (void)fchown(fd_, owner, static_cast<gid_t>(-1));
    if (fstat(fd_, &st) != 0 || st.st_uid != owner || (st.st_mode & 077) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      Close();
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        SetLastError(Win32ErrorFromErrno(errno));
        Close();
        return;
      }
    }
  }
  ~LockFile() { Close(); }
  bool ok() const { return fd_ >= 0; }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);  // also releases the lock
    fd_ = -1;
  }
  int fd_ = -1;
};

class Mutex : public KernelObject {
 public:
  // `use_fd` holds this process's use lock (-1 for a mutex of this process alone); the object
  // closes it.
  Mutex(Region* region, std::string shm_name, std::string lock_path, uid_t owner, int use_fd)
      : region_(region),
        shm_name_(std::move(shm_name)),
        lock_path_(std::move(lock_path)),
        owner_(owner),
        use_fd_(use_fd) {}

  ~Mutex() override {
    // A thread of this process still holds it (or died holding it): the mapping must stay, the
    // pthread robust list of that thread points into it.
    if (LiveHolds() > 0) return;
    if (shm_name_.empty()) {
      pthread_mutex_destroy(&region_->mutex);
      munmap(region_, RegionSize());
      return;
    }
    // Under the cache lock, so that no fork copies the lock file's descriptor while it is held.
    std::lock_guard<std::mutex> cache_lock(CacheMutex());
    LockFile lock(lock_path_, owner_);
    // This process's use ends with both: a mapping keeps the open file description, and so its
    // lock, as a descriptor does. (A forked child's copies keep it for the child.)
    munmap(region_, RegionSize());
    close(use_fd_);
    if (lock.ok()) {
      if (!UsedElsewhere()) shm_unlink(shm_name_.c_str());
    } else if (MachineGone()) {
      // The machine's directories were removed (a test's machine, before the last handle
      // closed): nobody can open the object again, and its name must not stay behind.
      shm_unlink(shm_name_.c_str());
    }
  }

  bool IsWaitable() const override { return true; }
  bool HasOwnWait() const override { return true; }

  DWORD OwnWait(DWORD milliseconds) override {
    pthread_mutex_t* m = &region_->mutex;
    int rc;
    if (milliseconds == INFINITE) {
      rc = pthread_mutex_lock(m);
    } else {
      rc = pthread_mutex_trylock(m);
      if (rc == EBUSY && milliseconds > 0) {
        const uint64_t deadline = NowMs() + milliseconds;
        for (;;) {
          const uint64_t now = NowMs();
          if (now >= deadline) {
            rc = ETIMEDOUT;
            break;
          }
          // Short real slices, so a scaled or stepped clock ends the wait on its own time.
          auto slice = RealSliceFor(deadline - now);
          timespec ts;
          clock_gettime(CLOCK_MONOTONIC, &ts);
          const long long ns = ts.tv_nsec + static_cast<long long>(slice.count());
          ts.tv_sec += static_cast<time_t>(ns / 1000000000);
          ts.tv_nsec = static_cast<long>(ns % 1000000000);
          rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
          if (rc != ETIMEDOUT) break;
        }
      }
    }
    switch (rc) {
      case 0:
        CountHold(+1);
        return WAIT_OBJECT_0;
      case EOWNERDEAD:
        // The owner ended while holding it; the lock is ours now and usable again.
        pthread_mutex_consistent(m);
        CountHold(+1);
        return WAIT_ABANDONED;
      case EBUSY:
      case ETIMEDOUT:
        return WAIT_TIMEOUT;
      default:
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
  }

  BOOL Release() {
    int rc = pthread_mutex_unlock(&region_->mutex);
    if (rc != 0) {
      SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ERROR_INVALID_HANDLE);
      return FALSE;
    }
    CountHold(-1);
    return TRUE;
  }

 private:
  Region* const region_;
  const std::string shm_name_;  // empty: a mutex of this process alone
  // Kept from creation: the last reference may drop after the process switched machines.
  const std::string lock_path_;
  const uid_t owner_;
  const int use_fd_;

  // Whether another open file description (of any process) still holds a use lock. REQUIRES:
  // the lock file held, so that nobody opens the object meanwhile.
  bool UsedElsewhere() const {
    const int fd = shm_open(shm_name_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return true;  // gone already: nothing to remove
    const bool used = !UseLock(fd, F_WRLCK);
    close(fd);
    return used;
  }

  void CountHold(int delta) {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::lock_guard<std::mutex> lock(holds_mu_);
    if ((holds_[tid] += delta) <= 0) holds_.erase(tid);
  }

  // Whether the directory of the machine's lock file no longer exists.
  bool MachineGone() const {
    struct stat st;
    const std::string dir = lock_path_.substr(0, lock_path_.rfind('/'));
    return stat(dir.c_str(), &st) != 0 && errno == ENOENT;
  }

  // Levels held by live threads of this process; forgets threads that ended holding it.
  int LiveHolds() {
    std::lock_guard<std::mutex> lock(holds_mu_);
    int total = 0;
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (syscall(SYS_tgkill, getpid(), it->first, 0) != 0 && errno == ESRCH) {
        it = holds_.erase(it);
      } else {
        total += it->second;
        ++it;
      }
    }
    return total;
  }

  std::mutex holds_mu_;
  std::map<pid_t, int> holds_;  // obtained minus released, per thread of this process
};

// One object per named mutex and process; every handle of the process names it.
std::map<std::string, std::weak_ptr<Mutex>>& Cache() {
  static auto* cache = new std::map<std::string, std::weak_ptr<Mutex>>;
  return *cache;
}

// No fork copies the lock file's descriptor while another thread holds its lock (the child
// would keep the lock): every use of the lock file is under the cache lock, held across fork.
// A forked child's use of each object needs nothing more: it inherits the use locks.
void PrepareFork() { CacheMutex().lock(); }
void AfterFork() { CacheMutex().unlock(); }
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(&PrepareFork, &AfterFork, &AfterFork);

std::shared_ptr<Mutex> NewLocalMutex() {
  void* p = mmap(nullptr, RegionSize(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* region = static_cast<Region*>(p);
  InitRegion(region);
  return std::make_shared<Mutex>(region, std::string(), std::string(), getuid(), -1);
}

// Maps the named mutex, creating it when `create`. REQUIRES: CacheMutex() held and no live object
// for the name in this process. Sets *created when this call made (or had to repair) the object;
// the calling thread then owns it when `initial_owner`, before any other can open it.
std::shared_ptr<Mutex> MapNamed(const std::string& shm_name, bool create, bool initial_owner,
                                bool* created) {
  *created = false;
  uid_t owner;
  if (!MachineOwner(&owner)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  if (geteuid() != owner && geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string lock_path = CurrentMachine()->RuntimeDir() + "/named-objects.lock";
  LockFile lock(lock_path, owner);
  if (!lock.ok()) return nullptr;

  int fd = -1;
  if (create) {
    fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *created = true;
      if (geteuid() == 0 && owner != 0) (void)fchown(fd, owner, static_cast<gid_t>(-1));
    }
  }
  if (fd < 0) {
    if (create && errno != EEXIST) {
      SetLastError(Win32ErrorFromErrno(errno));
      return nullptr;
    }
    fd = shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
      SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
      return nullptr;
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != owner || (st.st_mode & 077) != 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const size_t size = RegionSize();
  if (st.st_size == 0) {
    // Made by a creator that died before sizing it.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      close(fd);
      return nullptr;
    }
  } else if (static_cast<size_t>(st.st_size) != size) {
    close(fd);
    SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to an object of another kind
    return nullptr;
  }
  // This process's use, for as long as it keeps `fd` (see UseLock).
  if (!UseLock(fd, F_RDLCK)) {
    SetLastError(Win32ErrorFromErrno(errno));
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* region = static_cast<Region*>(p);
  if (region->magic.load(std::memory_order_acquire) != kMagic) {
    // New, or left half-made: nobody can hold it, since every opener passes through here.
    InitRegion(region);
    *created = true;
  } else if (region->layout != kLayout) {
    munmap(p, size);
    close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto mutex = std::make_shared<Mutex>(region, shm_name, lock_path, owner, fd);
  if (*created && initial_owner) mutex->OwnWait(INFINITE);  // nobody else has it mapped yet
  return mutex;
}

HANDLE OpenOrCreate(BOOL initial_owner, LPCSTR name, bool create) {
  std::shared_ptr<Mutex> mutex;
  bool created = false;
  if (name == nullptr) {
    if (!create) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    mutex = NewLocalMutex();
    created = true;
    if (mutex && initial_owner) mutex->OwnWait(INFINITE);
  } else {
    if (strlen(name) > kMaxNameLength) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    const std::string shm_name = NamedMutexShmName(name);
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto& cache = Cache();
    auto it = cache.find(shm_name);
    if (it != cache.end()) mutex = it->second.lock();
    if (!mutex) {
      mutex = MapNamed(shm_name, create, initial_owner, &created);
      if (mutex) cache[shm_name] = mutex;
    }
  }
  if (!mutex) return 0;
  HANDLE handle = InsertHandle(mutex);
  if (handle == 0) {
    if (created && initial_owner) mutex->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  SetLastError(created || !create ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

}  // namespace

std::string NamedObjectPrefix() {
  return "/kelmx-" + Hex64(Fnv1a(CanonicalRoot(), 0xcbf29ce484222325ull)) + "-";
}

int RemoveNamedObjectsForTesting() {
  const std::string prefix = NamedObjectPrefix().substr(1);  // shm names start with '/'
  int removed = 0;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0 && shm_unlink(("/" + name).c_str()) == 0) ++removed;
    }
    closedir(dir);
  }
  return removed;
}

std::string NamedMutexShmName(const std::string& name) {
  // Two independent 64-bit hashes of the name: names are long and free-form, shm names are not.
  return NamedObjectPrefix() + Hex64(Fnv1a(name, 0xcbf29ce484222325ull)) +
         Hex64(Fnv1a(name, 0x84222325cbf29ce4ull));
}

}  // namespace kel

HANDLE CreateMutexA(SECURITY_ATTRIBUTES*, BOOL initial_owner, LPCSTR name) {
  return kel::OpenOrCreate(initial_owner, name, true);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) { return kel::OpenOrCreate(FALSE, name, false); }

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = kel::LookupHandleAs<kel::Mutex>(mutex);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return m->Release();
}
