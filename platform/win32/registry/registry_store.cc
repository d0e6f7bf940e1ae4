/*
 * Keeps a registry of keys and values in two SQLite files, one for persistent and one for volatile
 * keys, attached to a single connection per store. An operation locks `mu_`, has EnsureOpen (and
 * EnsureWritable for a change) bring the connection up to date, and runs a body of statements
 * through Transact, which works with Win32 codes. Threads with write access use the live files,
 * and a successful change is followed by publishing copies that other threads open read-only. A
 * boot check empties the volatile file, and the hive operations read and replace whole subtrees.
 */
#include "platform/win32/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"
#include "platform/core/system_info.h"
#include "platform/win32/registry/hive_file.h"
#include "platform/win32/registry/registry_path.h"

namespace kel {
namespace {

// Not a Win32 code: the store is held by another process; Transact runs the body again.
constexpr DWORD kRetry = 0xFFFFFFFFu;
// How long SQLite waits for another process's lock, and how often a whole transaction is tried.
constexpr int kBusyTimeoutMs = 2000;
constexpr int kAttempts = 5;
constexpr const char* kSchemaVersion = "1";

// What a transaction locks for writing, from its start. A change of values writes one file
// and reads only that one. A change of keys reads both files (names are unique across them), so
// it locks both: two such changes each locking one file while reading the other would wait on
// each other until the busy timeout.
constexpr int kRead = 0;
constexpr int kLockPersistent = 1;
constexpr int kLockVolatile = 2;
constexpr int kLockBoth = kLockPersistent | kLockVolatile;

int LockOf(KeyRef key) { return key.is_volatile ? kLockVolatile : kLockPersistent; }

}  // namespace

// AUTOINCREMENT keeps the id of a deleted key from being given out again, so a KeyRef held by an
// open handle cannot come to name a key made later. `name` keeps the caller's spelling, while
// `fold` (from FoldName) is what lookups and the unique index compare. The 'schema' row must equal
// kSchemaVersion, or FinishOpenLocked refuses the file.
const char kPersistentTablesSql[] = R"sql(
CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  class BLOB NOT NULL DEFAULT x'',
  last_write INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);
CREATE TABLE vals(
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
INSERT INTO meta(name, value) VALUES('schema', '1');
)sql";

namespace {

// These keys get set ids because the code reaches them by number (kLocalMachineId, kUsersId,
// kLastFixedId) and not by name. The two roots have a NULL parent, which is where KeyPath stops
// climbing. Keys made later get ids above 5.
const char kPersistentFixedKeys[] = R"sql(
INSERT INTO keys(id, parent, name, fold) VALUES
  (1, NULL, CAST('HKEY_LOCAL_MACHINE' AS BLOB), CAST('hkey_local_machine' AS BLOB)),
  (2, NULL, CAST('HKEY_USERS' AS BLOB), CAST('hkey_users' AS BLOB)),
  (3, 1, CAST('SOFTWARE' AS BLOB), CAST('software' AS BLOB)),
  (4, 3, CAST('Classes' AS BLOB), CAST('classes' AS BLOB)),
  (5, 2, CAST('.DEFAULT' AS BLOB), CAST('.default' AS BLOB));
)sql";
const std::string kPersistentSchema = std::string(kPersistentTablesSql) + kPersistentFixedKeys;

// A volatile key can hang under a key of either file, so its parent is the pair (`parent_kind`,
// `parent`): (0, 3) is persistent key 3 and (1, 3) is volatile key 3. Emptying the table at a new
// boot leaves the AUTOINCREMENT counter alone, so old volatile ids are not used again.
const char kVolatileSchema[] = R"sql(
CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_kind INTEGER NOT NULL,
  parent INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  class BLOB NOT NULL DEFAULT x'',
  last_write INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent_kind, parent, fold);
CREATE TABLE vals(
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
INSERT INTO meta(name, value) VALUES('schema', '1');
)sql";

// Indexes both kSqlText and `statements_`, so an entry here and its text there must stay at the
// same position. A P suffix means the statement works on the persistent file (main), a V suffix on
// the volatile one (vol).
enum Sql {
  kFindP,
  kFindV,
  kExistsP,
  kExistsV,
  kInsertP,
  kInsertV,
  kTouchP,
  kTouchV,
  kHasChildren,
  kDeleteValsP,
  kDeleteValsV,
  kDeleteKeyP,
  kDeleteKeyV,
  kSetValueP,
  kSetValueV,
  kGetValueP,
  kGetValueV,
  kDeleteValueP,
  kDeleteValueV,
  kEnumKeys,
  kSubKeyInfo,
  kKeyClassP,
  kKeyClassV,
  kEnumValuesP,
  kEnumValuesV,
  kValueInfoP,
  kValueInfoV,
  kGetBoot,
  kSetBoot,
  kWipeValues,
  kWipeKeys,
  kSqlCount
};

// Parameters: a parent is given as (kind, id), kind 0 for a persistent key and 1 for a
// volatile one; "visible" is 0 while the volatile keys are hidden (a stale boot).
const char* const kSqlText[kSqlCount] = {
    "SELECT id FROM main.keys WHERE parent = ?1 AND fold = ?2",
    "SELECT id FROM vol.keys WHERE parent_kind = ?1 AND parent = ?2 AND fold = ?3",
    "SELECT 1 FROM main.keys WHERE id = ?1",
    "SELECT 1 FROM vol.keys WHERE id = ?1",
    "INSERT INTO main.keys(parent, name, fold, class, last_write) VALUES(?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO vol.keys(parent_kind, parent, name, fold, class, last_write) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "UPDATE main.keys SET last_write = ?2 WHERE id = ?1",
    "UPDATE vol.keys SET last_write = ?2 WHERE id = ?1",
    "SELECT EXISTS(SELECT 1 FROM main.keys WHERE ?1 = 0 AND parent = ?2) "
    "OR EXISTS(SELECT 1 FROM vol.keys WHERE parent_kind = ?1 AND parent = ?2)",
    "DELETE FROM main.vals WHERE key = ?1",
    "DELETE FROM vol.vals WHERE key = ?1",
    "DELETE FROM main.keys WHERE id = ?1",
    "DELETE FROM vol.keys WHERE id = ?1",
    "INSERT INTO main.vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "INSERT INTO vol.vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "SELECT name, type, data FROM main.vals WHERE key = ?1 AND fold = ?2",
    "SELECT name, type, data FROM vol.vals WHERE key = ?1 AND fold = ?2",
    "DELETE FROM main.vals WHERE key = ?1 AND fold = ?2",
    "DELETE FROM vol.vals WHERE key = ?1 AND fold = ?2",
    "SELECT name, class, last_write FROM ("
    " SELECT name, fold, class, last_write FROM main.keys WHERE ?1 = 0 AND parent = ?2"
    " UNION ALL"
    " SELECT name, fold, class, last_write FROM vol.keys"
    "  WHERE ?3 AND parent_kind = ?1 AND parent = ?2)"
    " ORDER BY fold LIMIT 1 OFFSET ?4",
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(class)), 0) FROM ("
    " SELECT name, class FROM main.keys WHERE ?1 = 0 AND parent = ?2"
    " UNION ALL"
    " SELECT name, class FROM vol.keys WHERE ?3 AND parent_kind = ?1 AND parent = ?2)",
    "SELECT class, last_write FROM main.keys WHERE id = ?1",
    "SELECT class, last_write FROM vol.keys WHERE id = ?1",
    "SELECT name, type, data FROM main.vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vol.vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
    "FROM main.vals WHERE key = ?1",
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
    "FROM vol.vals WHERE key = ?1",
    "SELECT value FROM vol.meta WHERE name = 'boot_id'",
    "INSERT OR REPLACE INTO vol.meta(name, value) VALUES('boot_id', ?1)",
    "DELETE FROM vol.vals",
    "DELETE FROM vol.keys",
};

// One use of a prepared statement: bindings and reset are undone when it goes out of scope.
class Query {
 public:
  // The statement is borrowed and must outlive this object. Two Query objects on the same
  // statement must not overlap, since the destructor of one resets the row the other is reading.
  explicit Query(sqlite3_stmt* statement) : s_(statement) {}
  ~Query() {
    // A SELECT left without a reset stays active and could hold its read lock past the COMMIT.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Int(int index, int64_t value) {
    // The first bind error sticks in `rc_`: later binds are skipped and Step returns that error
    // without running the statement, so a chain of binds needs a single check at the end.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, index, value);
    return *this;
  }
  // Always a BLOB, also when empty (never NULL), copied by SQLite.
  Query& Blob(int index, std::string_view value) {
    if (rc_ == SQLITE_OK) {
      // An empty string_view may have a null data(), which SQLite would bind as NULL. NULL breaks
      // the NOT NULL columns and matches no `fold`, so a value with an empty name could be neither
      // stored nor found.
      rc_ = sqlite3_bind_blob64(s_, index, value.data() ? value.data() : "", value.size(),
                                SQLITE_TRANSIENT);
    }
    return *this;
  }
  Query& Text(int index, const std::string& value) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text64(s_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(s_) : rc_; }

  int64_t ColumnInt(int column) { return sqlite3_column_int64(s_, column); }
  bool ColumnIsNull(int column) { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
  std::string ColumnBlob(int column) {
    const void* data = sqlite3_column_blob(s_, column);
    const int size = sqlite3_column_bytes(s_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                : std::string();
  }

 private:
  sqlite3_stmt* s_;
  int rc_ = SQLITE_OK;
};

// Joins the two halves of the FILETIME into the 64-bit number stored as `last_write`: high 1 and
// low 2 give 0x100000002.
int64_t FileTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                              now.dwLowDateTime);
}

// Groups errno values by what a registry caller can tell apart. OpenLocked depends on the first
// group: ERROR_ACCESS_DENIED from the live files is what makes it turn to the published copies.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Whether the calling thread, with its own fsuid, fsgid, groups and capabilities, may access
// `path` with `mode`. A missing file counts as allowed (its directory decides).
bool ThreadMayAccess(const std::string& path, int mode) {
  // AT_EACCESS asks about the effective ids rather than the real ones. faccessat2 leaves the
  // decision to the kernel; the older call is tried where the kernel does not have it.
  long rc = syscall(SYS_faccessat2, AT_FDCWD, path.c_str(), mode, AT_EACCESS);
  if (rc != 0 && errno == ENOSYS) rc = faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS);
  return rc == 0 || errno == ENOENT;
}

// A random id for a newly made file.
std::string RandomInstance() {
  // Eight 32-bit words, each written as eight hex digits, give 64 digits. FinishOpenLocked
  // compares this id to learn whether the files on disk are still those it opened before.
  std::random_device device;
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    const unsigned word = device();
    for (int shift = 0; shift < 32; shift += 8) {
      id += kHex[(word >> (shift + 4)) & 0xF];
      id += kHex[(word >> shift) & 0xF];
    }
  }
  return id;
}

// A descriptor open on a file that was deleted or renamed over reports a link count of 0. A closed
// descriptor or a failed fstat counts as unlinked too.
bool Unlinked(int fd) {
  struct stat st;
  return fd < 0 || fstat(fd, &st) != 0 || st.st_nlink == 0;
}

// Creates the database at `path` when it is missing (`*created` says whether this call made
// it). It is built under a temporary name with its schema and fixed keys, given mode 0600
// whatever the umask, and linked into place, so no process ever sees a half-made store, and of
// two processes creating it at once one wins and the other uses the winner's file.
DWORD CreateDatabase(const std::string& path, const char* schema, bool* created) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return ERROR_SUCCESS;
  if (errno != ENOENT) return ErrorFromErrno(errno);
  // RemoveLeftovers finds files by this `.new-` when a process was killed before its unlink. The
  // temporary sits beside its target because link cannot cross file systems.
  std::string temp = path + ".new-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  const bool moded = fchmod(fd, 0600) == 0;
  close(fd);
  DWORD status = moded ? ERROR_SUCCESS : ErrorFromErrno(errno);
  if (status == ERROR_SUCCESS) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc == SQLITE_OK) {
      // Schema, fixed keys and instance id go in as one transaction. The first error skips the
      // remaining steps and leaves `rc` set, so the file is not linked into place.
      rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_stmt* insert = nullptr;
        rc = sqlite3_prepare_v2(db, "INSERT INTO meta(name, value) VALUES('instance', ?1)", -1,
                                &insert, nullptr);
        const std::string instance = RandomInstance();
        if (rc == SQLITE_OK) {
          rc = sqlite3_bind_text(insert, 1, instance.c_str(), -1, SQLITE_TRANSIENT);
        }
        if (rc == SQLITE_OK) rc = sqlite3_step(insert);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
        sqlite3_finalize(insert);
      }
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    if (rc != SQLITE_OK) status = ERROR_REGISTRY_IO_FAILED;
  }
  if (status == ERROR_SUCCESS) {
    // link refuses an existing name, where rename would replace it. The loser of a race gets
    // EEXIST, keeps ERROR_SUCCESS and leaves `*created` alone, and so goes on with the winner's
    // file.
    if (link(temp.c_str(), path.c_str()) == 0) {
      *created = true;
    } else if (errno != EEXIST) {
      status = ErrorFromErrno(errno);
    }
  }
  unlink(temp.c_str());
  return status;
}

// The header of an SQLite file: the file change counter (offset 24) and the user version
// (offset 60), which a published copy carries as its tag.
constexpr off_t kChangeCounterOffset = 24;
constexpr off_t kUserVersionOffset = 60;
constexpr size_t kHeaderSize = 100;

bool ReadHeader(int fd, unsigned char (&header)[kHeaderSize]) {
  return pread(fd, header, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize);
}

// SQLite keeps header numbers big-endian: bytes 00 00 01 02 give 258. PublishLocked writes its tag
// in the same order.
uint32_t HeaderWord(const unsigned char* header, off_t offset) {
  return (uint32_t{header[offset]} << 24) | (uint32_t{header[offset + 1]} << 16) |
         (uint32_t{header[offset + 2]} << 8) | uint32_t{header[offset + 3]};
}

// The tag of the published copy at `path` (0 for a file of an older store, never published).
bool FileTag(int fd, uint32_t* tag) {
  unsigned char header[kHeaderSize];
  if (!ReadHeader(fd, header)) return false;
  *tag = HeaderWord(header, kUserVersionOffset);
  return true;
}

// A file name as an SQLite URI path: everything but unreserved characters percent-encoded, so
// that '?', '#' and '%' in a machine root stay part of the name.
std::string UriPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // `unsigned char` keeps bytes above 0x7F positive, so they index kHex correctly: a space (0x20)
  // becomes %20 and 0xC4 becomes %C4. '/' stays as the directory separator.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// Copies the whole of `from` into the new file `to` (both descriptors; `from`'s offset is left
// alone).
bool CopyFile(int from, int to) {
  struct stat st;
  if (fstat(from, &st) != 0) return false;
  off_t in = 0, out = 0;
  while (in < st.st_size) {
    // copy_file_range advances `in` and `out` itself, and may copy less than asked, so the loop
    // goes by `in` and not by the number of calls.
    const ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(st.st_size - in), 0);
    if (n > 0) continue;
    if (n == 0) return false;  // shrank under us: the publish lock should prevent it
    if (errno == EINTR) continue;
    // These errors mean that the copy cannot be done inside the kernel here. The block below then
    // moves one buffer of up to 64 KiB by hand, and the loop tries copy_file_range again; other
    // errors end the copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    char buffer[65536];
    const ssize_t got = pread(from, buffer, sizeof buffer, in);
    if (got <= 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = pwrite(to, buffer + done, static_cast<size_t>(got - done), out);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
      out += put;
    }
    in += got;
  }
  return true;
}

// Removes the entries of `dir` whose names contain `marker` (what killed processes left).
void RemoveLeftovers(const std::string& dir, const std::vector<std::string>& markers) {
  // Matching is by substring and does not ask who made the file, so the caller must hold the
  // publish lock, or it could delete a temporary still being written. Errors are ignored; what
  // stays is tried again at the next live open.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* entry = readdir(d)) {
    const std::string_view name(entry->d_name);
    for (const std::string& marker : markers) {
      if (name.find(marker) != std::string_view::npos) {
        unlinkat(dirfd(d), entry->d_name, 0);
        break;
      }
    }
  }
  closedir(d);
}

// Opens `path` and attaches `vol_path` as "vol" on a new connection with the store's settings.
// `flags` are SQLite's open flags; the names are URIs when `flags` says so.
int OpenConnection(const std::string& path, const std::string& vol_path, int flags,
                   sqlite3** db) {
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own serialising, so a connection must be used by one
  // thread at a time; the store sees to that with `mu_`. `*db` can be set even when the open
  // fails, so the caller has to close it on errors too.
  int rc = sqlite3_open_v2(path.c_str(), db,
                           flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                               SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(*db, kBusyTimeoutMs);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(*db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(*db, "PRAGMA trusted_schema = OFF", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    sqlite3_stmt* attach = nullptr;
    // The path is bound as a parameter, so quotes in the root directory's name need no escaping.
    rc = sqlite3_prepare_v2(*db, "ATTACH DATABASE ?1 AS vol", -1, &attach, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_bind_text(attach, 1, vol_path.c_str(), -1, SQLITE_TRANSIENT);
      if (rc == SQLITE_OK) rc = sqlite3_step(attach);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(attach);
  }
  return rc;
}

// How often a reader opens the published copies again when it met one old and one new.
constexpr int kPublishedAttempts = 50;

}  // namespace

// The stores of this process, and the fork handlers that keep connections out of children.
struct StoreList {
  // Lock order is this mutex first, then the `mu_` of each store, as Prepare takes them. Code
  // holding a store's `mu_` must not call ForRoot, or it could deadlock with a fork.
  std::mutex mu;
  std::map<std::string, RegistryStore*> stores;

  static StoreList& Get() {
    // Never destroyed: threads may use the registry while the process exits.
    static StoreList* list = new StoreList;
    return *list;
  }
  // Before fork: waits for every operation in progress and closes every connection, so that no
  // SQLite connection or lock state is copied into the child.
  static void Prepare() {
    StoreList& list = Get();
    // The mutexes stay held across the fork, and Release unlocks them in the parent and in the
    // child. The next operation on either side reopens through EnsureOpen; `instance_` survives
    // the close, so open handles stay valid if the files are the same.
    list.mu.lock();
    for (auto& entry : list.stores) {
      entry.second->mu_.lock();
      entry.second->CloseLocked();
    }
  }
  static void Release() {
    StoreList& list = Get();
    for (auto& entry : list.stores) entry.second->mu_.unlock();
    list.mu.unlock();
  }
};

// Returns the store of `root` in this process, made at first use and never freed, so the pointer
// may be kept. The map goes by the string as given: two spellings of one directory get two stores.
RegistryStore* RegistryStore::ForRoot(const std::string& root) {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(&StoreList::Prepare, &StoreList::Release, &StoreList::Release);
  });
  StoreList& list = StoreList::Get();
  std::lock_guard<std::mutex> lock(list.mu);
  RegistryStore*& store = list.stores[root];
  if (store == nullptr) store = new RegistryStore(root);
  return store;
}

// Builds the paths and touches no file; opening waits for the first operation. The published
// copies lie in `dir_`, and the files that are written lie in `live_dir_` under the same names.
RegistryStore::RegistryStore(std::string root)
    : root_(std::move(root)),
      dir_(root_ + "/registry"),
      live_dir_(dir_ + "/live"),
      live_persistent_path_(live_dir_ + "/persistent.db"),
      live_volatile_path_(live_dir_ + "/volatile.db"),
      persistent_path_(dir_ + "/persistent.db"),
      volatile_path_(dir_ + "/volatile.db") {}

DWORD RegistryStore::MapSqlite(int rc) {
  // The low byte is the primary result code. Connections opened with SQLITE_OPEN_EXRESCODE give
  // extended ones: SQLITE_IOERR_WRITE is 778 = 3 * 256 + 10, and 778 & 0xFF is 10, SQLITE_IOERR.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    // A statement that ends without a row counts as success here, so a body that needs a row has
    // to test for SQLITE_DONE before mapping.
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kRetry;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      // A journal the calling thread may not create (an impersonating thread) is a refusal.
      const int err = db_ ? sqlite3_system_errno(db_) : 0;
      return err == EACCES || err == EPERM || err == EROFS ? ERROR_ACCESS_DENIED
                                                           : ERROR_REGISTRY_IO_FAILED;
    }
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

DWORD RegistryStore::CheckWriteAccess() {
  // The directories matter as much as the files: SQLite makes its journals beside the live files,
  // and PublishLocked makes and renames its copies in `dir_`. In a store not made yet the missing
  // paths count as allowed, so the first open can create them.
  if (!ThreadMayAccess(dir_, W_OK | X_OK) || !ThreadMayAccess(live_dir_, W_OK | X_OK) ||
      !ThreadMayAccess(live_persistent_path_, W_OK) ||
      !ThreadMayAccess(live_volatile_path_, W_OK)) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Runs `body` between BEGIN and COMMIT and returns its status or that of the COMMIT. The writes of
// a body that answers an error are rolled back. A body that answers kRetry may be called again, so
// it has to reset whatever it captured by reference. The caller holds `mu_` and has a connection
// open.
template <class Body>
DWORD RegistryStore::RunTransaction(int locks, Body&& body) {
  static thread_local std::minstd_rand jitter(static_cast<unsigned>(getpid()) ^
                                              static_cast<unsigned>(pthread_self()));
  for (int attempt = 1;; ++attempt) {
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    // Write locks are taken first, always in the same order, and only on the files the change
    // writes: a commit that holds both needs a super-journal and twice the syncs.
    if (rc == SQLITE_OK && (locks & kLockPersistent)) {
      // Deletes no row, yet as a write statement it takes the file's write lock; the plain BEGIN
      // before it takes no lock.
      rc = sqlite3_exec(db_, "DELETE FROM main.meta WHERE 0", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK && (locks & kLockVolatile)) {
      rc = sqlite3_exec(db_, "DELETE FROM vol.meta WHERE 0", nullptr, nullptr, nullptr);
    }
    // A read takes both files' read locks at once, in that same order: a read holding the
    // volatile file while it waits for the persistent one would deadlock with a key change
    // until the busy timeout.
    if (rc == SQLITE_OK && locks == kRead) rc = LockForReading();
    DWORD status = MapSqlite(rc);
    if (status == ERROR_SUCCESS) {
      status = body();
      if (status == ERROR_SUCCESS) {
        rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        status = MapSqlite(rc);
      }
      if (sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    if (status != kRetry) return status;
    if (attempt >= kAttempts) return ERROR_BUSY;
    // The body may have had to lock a file it did not expect (another process changed the
    // keys meanwhile), and lost; the next attempt locks both up front.
    if (locks != kRead) locks = kLockBoth;
    // The range of the pause grows with the attempt, from 1 to 20 ms after the first up to 1 to 80
    // ms after the fourth. The random part keeps two contenders from meeting again in step.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % (20u * attempt)));
  }
}

// Adds publishing around RunTransaction for changes; reads go straight through. A failed publish
// does not fail the change, which is committed by then: PublishLocked sets `publish_stale_`, and
// the next change publishes again.
template <class Body>
DWORD RegistryStore::Transact(int locks, Body&& body) {
  if (locks == kRead || live_dir_fd_ < 0) return RunTransaction(locks, body);
  // Held from before the change until its copies are out, so that copies are published in the
  // order of the changes they carry.
  if (!LockPublish()) return ERROR_BUSY;
  const DWORD status = RunTransaction(locks, body);
  // A refused change wrote nothing, unless an earlier copy is still owed.
  if (status == ERROR_SUCCESS || publish_stale_) PublishLocked();
  UnlockPublish();
  return status;
}

// Takes an exclusive flock on the live directory, which orders the processes that write. Holds are
// counted, so a nested call succeeds at once and the outermost UnlockPublish releases the lock.
// `live_dir_fd_` must be open.
bool RegistryStore::LockPublish() {
  if (publish_holds_ > 0) {
    ++publish_holds_;
    return true;
  }
  // As long as a change waits for SQLite's locks in all its attempts: an owner process stuck
  // with the lock makes changes fail as busy, never hang.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(kBusyTimeoutMs * kAttempts);
  // Polled with LOCK_NB because a blocking flock has no time limit; with the constants above the
  // loop gives up after 2000 * 5 ms, that is 10 seconds.
  while (flock(live_dir_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  publish_holds_ = 1;
  return true;
}

void RegistryStore::UnlockPublish() {
  if (--publish_holds_ > 0) return;
  flock(live_dir_fd_, LOCK_UN);
}

// Copies both live files to temporaries, stamps one random tag into both headers and renames them
// over the published names. The publish lock must be held, as it keeps other processes from
// changing the files during the copy. If the copying fails, the older published files stay in
// place.
DWORD RegistryStore::PublishLocked() {
  std::random_device device;
  // 0 is left out because OpenLiveLocked takes a tag of 0 for a file that was never published.
  uint32_t tag = 0;
  while (tag == 0) tag = device();
  const int sources[2] = {volatile_fd_, persistent_fd_};
  const std::string* targets[2] = {&volatile_path_, &persistent_path_};
  std::string temps[2];
  DWORD status = ERROR_SUCCESS;
  for (int i = 0; i < 2 && status == ERROR_SUCCESS; ++i) {
    // Made in the directory of its target, so that the rename stays within one file system and a
    // reader sees either the whole old copy or the whole new one.
    temps[i] = *targets[i] + ".pub-XXXXXX";
    const int fd = mkostemp(temps[i].data(), O_CLOEXEC);
    if (fd < 0) {
      temps[i].clear();
      status = ErrorFromErrno(errno);
      break;
    }
    const unsigned char word[4] = {static_cast<unsigned char>(tag >> 24),
                                   static_cast<unsigned char>(tag >> 16),
                                   static_cast<unsigned char>(tag >> 8),
                                   static_cast<unsigned char>(tag)};
    // 0644 lets other users read the copy, while the live file is made with 0600. The tag fills
    // bytes 60 to 63 and leaves the change counter as copied, which PublishedCurrentLocked
    // compares with the live file's.
    if (fchmod(fd, 0644) != 0 || !CopyFile(sources[i], fd) ||
        pwrite(fd, word, sizeof word, kUserVersionOffset) != static_cast<ssize_t>(sizeof word)) {
      status = ErrorFromErrno(errno);
    }
    close(fd);
  }
  // The volatile copy first: a reader that meets the new one beside the old persistent copy
  // sees the tags differ and opens both again.
  for (int i = 0; i < 2 && status == ERROR_SUCCESS; ++i) {
    if (rename(temps[i].c_str(), targets[i]->c_str()) != 0) status = ErrorFromErrno(errno);
    else temps[i].clear();
  }
  for (const std::string& temp : temps) {
    if (!temp.empty()) unlink(temp.c_str());
  }
  publish_stale_ = status != ERROR_SUCCESS;
  return status;
}

// Tells whether the published copies match the live files as they stand: change counters equal
// file by file, and both tags equal and not 0. A missing or short file answers false. An owner
// killed between its commit and its renames leaves copies that fail this test, and the next live
// open replaces them.
bool RegistryStore::PublishedCurrentLocked() {
  const int live[2] = {persistent_fd_, volatile_fd_};
  const std::string* published[2] = {&persistent_path_, &volatile_path_};
  uint32_t tags[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    unsigned char mine[kHeaderSize], theirs[kHeaderSize];
    const int fd = open(published[i]->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool read = ReadHeader(live[i], mine) && ReadHeader(fd, theirs);
    close(fd);
    if (!read) return false;
    tags[i] = HeaderWord(theirs, kUserVersionOffset);
    // Every commit of a rollback-journal file raises its change counter.
    if (std::memcmp(mine + kChangeCounterOffset, theirs + kChangeCounterOffset, 4) != 0) {
      return false;
    }
  }
  return tags[0] != 0 && tags[0] == tags[1];
}

// One statement reads from both files, so its step takes both read locks, and the open transaction
// keeps them after the reset. Scalar subqueries yield a row even for empty tables, so a result
// other than SQLITE_ROW is an error.
int RegistryStore::LockForReading() {
  if (read_lock_ == nullptr) {
    const int rc = sqlite3_prepare_v3(db_,
                                      "SELECT (SELECT 1 FROM main.meta LIMIT 1),"
                                      " (SELECT 1 FROM vol.meta LIMIT 1)",
                                      -1, SQLITE_PREPARE_PERSISTENT, &read_lock_, nullptr);
    // Only files without the store's tables fail to prepare it.
    if (rc != SQLITE_OK) return (rc & 0xFF) == SQLITE_ERROR ? SQLITE_CORRUPT : rc;
  }
  const int rc = sqlite3_step(read_lock_);
  sqlite3_reset(read_lock_);
  return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Tries the live files if this thread may write them. Of their failures, ERROR_ACCESS_DENIED alone
// leads on to the published copies: a busy or corrupt live store is reported and not hidden behind
// an older copy.
DWORD RegistryStore::OpenLocked() {
  DWORD status = ERROR_ACCESS_DENIED;
  if (CheckWriteAccess() == ERROR_SUCCESS) {
    status = OpenLiveLocked();
    if (status != ERROR_ACCESS_DENIED) return status;
  }
  // Any other thread reads the published copies; with none there yet, the live refusal stands.
  const DWORD published = OpenPublishedLocked();
  return published == ERROR_FILE_NOT_FOUND ? status : published;
}

// Makes the directories, takes the publish lock, clears leftovers, moves an old layout, creates
// missing files, connects, checks and publishes, in that order. Once `live_dir_fd_` is open,
// failures go through CloseLocked, so a failed open leaves no descriptor or connection behind.
DWORD RegistryStore::OpenLiveLocked() {
  if (mkdir(dir_.c_str(), 0755) == 0) {
    chmod(dir_.c_str(), 0755);  // whatever the umask: every process reads the copies
  } else if (errno != EEXIST) {
    return ErrorFromErrno(errno);
  }
  // 0700 keeps other users from opening the directory, so they can neither reach the files in it
  // nor take the flock.
  if (mkdir(live_dir_.c_str(), 0700) == 0) {
    chmod(live_dir_.c_str(), 0700);
  } else if (errno != EEXIST) {
    return ErrorFromErrno(errno);
  }
  live_dir_fd_ = open(live_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (live_dir_fd_ < 0) return ErrorFromErrno(errno);
  if (!LockPublish()) {
    CloseLocked();
    return ERROR_BUSY;
  }
  // No other owner is inside a change or a copy now: every temporary is a killed one's.
  RemoveLeftovers(live_dir_, {".new-"});
  RemoveLeftovers(dir_, {".pub-", ".new-"});
  DWORD status = ERROR_SUCCESS;
  bool created = false;
  // A store of the layout before copies were published: its files move into the live
  // directory, once any change a killed writer left is rolled back where it was made.
  struct stat st;
  if (lstat(live_persistent_path_.c_str(), &st) != 0 &&
      lstat(persistent_path_.c_str(), &st) == 0) {
    const int fd = open(persistent_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Starts at 1 so that a file that cannot be read is not taken for the old layout, whose sign
    // is a tag of 0.
    uint32_t tag = 1;
    const bool old_layout = fd >= 0 && FileTag(fd, &tag) && tag == 0;
    if (fd >= 0) close(fd);
    if (old_layout) {
      sqlite3* old = nullptr;
      // SQLite finds a journal by the name of its database, so the rollback has to happen before
      // the files are renamed. Reading a table of each file sets it off.
      int rc = OpenConnection(persistent_path_, volatile_path_, SQLITE_OPEN_READWRITE, &old);
      if (rc == SQLITE_OK) {
        rc = sqlite3_exec(old,
                          "BEGIN; SELECT (SELECT 1 FROM main.meta LIMIT 1),"
                          " (SELECT 1 FROM vol.meta LIMIT 1); COMMIT",
                          nullptr, nullptr, nullptr);
      }
      sqlite3_close(old);
      if (rc != SQLITE_OK) status = ERROR_REGISTRY_CORRUPT;
      for (const char* name : {"/persistent.db", "/volatile.db"}) {
        if (status == ERROR_SUCCESS &&
            rename((dir_ + name).c_str(), (live_dir_ + name).c_str()) != 0 && errno != ENOENT) {
          status = ErrorFromErrno(errno);
        }
      }
      RemoveLeftovers(dir_, {"persistent.db-mj"});
      created = true;  // the copies are to be made
    }
  }
  if (status == ERROR_SUCCESS) {
    status = CreateDatabase(live_persistent_path_, kPersistentSchema.c_str(), &created);
  }
  if (status == ERROR_SUCCESS) status = CreateDatabase(live_volatile_path_, kVolatileSchema, &created);
  if (status == ERROR_SUCCESS) {
    // Kept as long as the connection: PublishLocked copies from these descriptors, and EnsureOpen
    // tests them to learn whether the files were replaced.
    persistent_fd_ = open(live_persistent_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    volatile_fd_ = open(live_volatile_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (persistent_fd_ < 0 || volatile_fd_ < 0) status = ErrorFromErrno(errno);
  }
  if (status == ERROR_SUCCESS) {
    const int rc = OpenConnection(live_persistent_path_, live_volatile_path_,
                                  SQLITE_OPEN_READWRITE, &db_);
    if (rc != SQLITE_OK) {
      status = MapSqlite(rc);
      if (status == kRetry) status = ERROR_BUSY;
    }
  }
  if (status == ERROR_SUCCESS) {
    // SQLite may open a file read-only although SQLITE_OPEN_READWRITE was asked for, so the result
    // is looked up.
    writable_ = sqlite3_db_readonly(db_, "main") == 0 && sqlite3_db_readonly(db_, "vol") == 0;
    // Volatile keys need no durability beyond a crash of the process.
    sqlite3_exec(db_,
                 "PRAGMA main.synchronous = FULL; PRAGMA vol.synchronous = NORMAL;"
                 " PRAGMA main.journal_mode = DELETE; PRAGMA vol.journal_mode = DELETE",
                 nullptr, nullptr, nullptr);
    // Reads both files: SQLite rolls back here what a killed writer left in its journals.
    status = FinishOpenLocked();
  }
  if (status == ERROR_SUCCESS) {
    // Rolled back, and no other change in progress: a super-journal left now is orphaned.
    RemoveLeftovers(live_dir_, {"persistent.db-mj", "volatile.db-mj"});
    if (created || !PublishedCurrentLocked()) PublishLocked();
  }
  UnlockPublish();
  if (status != ERROR_SUCCESS) CloseLocked();
  return status;
}

// Opens the two published copies and checks that they come from one publication. They are renamed
// one after the other, so a reader may catch a new one beside an old one; it then closes both and
// tries again after 1 ms, and answers ERROR_BUSY after kPublishedAttempts tries.
DWORD RegistryStore::OpenPublishedLocked() {
  // immutable=1 makes SQLite take no locks and look for no journal. This fits because a published
  // file is replaced by rename and not written in place.
  const std::string persistent_uri = UriPath(persistent_path_) + "?immutable=1";
  const std::string volatile_uri = UriPath(volatile_path_) + "?immutable=1";
  for (int attempt = 0; attempt < kPublishedAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    struct stat st;
    if (lstat(persistent_path_.c_str(), &st) != 0 || lstat(volatile_path_.c_str(), &st) != 0) {
      return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    }
    int rc = OpenConnection(persistent_uri, volatile_uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                            &db_);
    // The tags as SQLite reads them, then as the descriptors kept to notice a newer copy do:
    // all four equal, or a copy was replaced meanwhile.
    int64_t tags[2] = {-1, -2};
    for (int i = 0; i < 2 && rc == SQLITE_OK; ++i) {
      sqlite3_stmt* query = nullptr;
      rc = sqlite3_prepare_v2(db_, i == 0 ? "PRAGMA main.user_version" : "PRAGMA vol.user_version",
                              -1, &query, nullptr);
      if (rc == SQLITE_OK) {
        rc = sqlite3_step(query);
        if (rc == SQLITE_ROW) {
          tags[i] = sqlite3_column_int64(query, 0) & 0xFFFFFFFF;
          rc = SQLITE_OK;
        }
      }
      sqlite3_finalize(query);
    }
    if (rc != SQLITE_OK) {
      const DWORD status = MapSqlite(rc);
      CloseLocked();
      return status == kRetry ? ERROR_BUSY : status;
    }
    persistent_fd_ = open(persistent_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    volatile_fd_ = open(volatile_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    uint32_t file_tags[2] = {0, 1};
    const bool same = persistent_fd_ >= 0 && volatile_fd_ >= 0 &&
                      FileTag(persistent_fd_, &file_tags[0]) &&
                      FileTag(volatile_fd_, &file_tags[1]) && tags[0] == tags[1] &&
                      file_tags[0] == tags[0] && file_tags[1] == tags[0];
    if (same) {
      writable_ = false;
      const DWORD status = FinishOpenLocked();
      if (status != ERROR_SUCCESS) CloseLocked();
      return status;
    }
    CloseLocked();
  }
  return ERROR_BUSY;
}

// Common end of both opens: checks the schema version in both files, notes which files these are
// and prepares the cached statements, so Statement cannot be used before this has run. The
// instance ids of the two files are joined with a "/" between them; a file without one adds
// nothing to its side.
DWORD RegistryStore::FinishOpenLocked() {
  DWORD status = ERROR_SUCCESS;
  int rc = SQLITE_OK;
  std::string instance;
  status = Transact(kRead, [&]() -> DWORD {
    sqlite3_stmt* check = nullptr;
    int rc2 = sqlite3_prepare_v2(db_,
                                 "SELECT (SELECT value FROM main.meta WHERE name = 'schema'),"
                                 " (SELECT value FROM vol.meta WHERE name = 'schema'),"
                                 " (SELECT value FROM main.meta WHERE name = 'instance'),"
                                 " (SELECT value FROM vol.meta WHERE name = 'instance')",
                                 -1, &check, nullptr);
    DWORD result = ERROR_REGISTRY_CORRUPT;
    if (rc2 == SQLITE_OK) {
      rc2 = sqlite3_step(check);
      if (rc2 == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(check, 0);
        const unsigned char* v = sqlite3_column_text(check, 1);
        if (p && v && std::string_view(reinterpret_cast<const char*>(p)) == kSchemaVersion &&
            std::string_view(reinterpret_cast<const char*>(v)) == kSchemaVersion) {
          result = ERROR_SUCCESS;
          const unsigned char* pi = sqlite3_column_text(check, 2);
          const unsigned char* vi = sqlite3_column_text(check, 3);
          instance = std::string(pi ? reinterpret_cast<const char*>(pi) : "") + "/" +
                     (vi ? reinterpret_cast<const char*>(vi) : "");
        }
      } else if ((rc2 & 0xFF) == SQLITE_BUSY) {
        result = kRetry;
      }
    } else if ((rc2 & 0xFF) == SQLITE_BUSY) {
      result = kRetry;
    }
    sqlite3_finalize(check);
    return result;
  });
  // When files are deleted and made again their ids start over, so a KeyRef from before could
  // match an unrelated new key; the raised `incarnation_` lets CheckKey reject it. Reopening the
  // same files changes nothing here.
  if (status == ERROR_SUCCESS && instance != instance_) {
    // Other files than before (or the first): keys found in older ones are gone.
    if (!instance_.empty()) ++incarnation_;
    instance_ = instance;
  }
  if (status == ERROR_SUCCESS) {
    statements_.assign(kSqlCount, nullptr);
    for (int i = 0; i < kSqlCount && status == ERROR_SUCCESS; ++i) {
      // Prepared once per connection and kept until CloseLocked. A statement that cannot be
      // prepared is taken as a sign that the tables are not the store's; those already made are
      // finalized when the caller closes.
      rc = sqlite3_prepare_v3(db_, kSqlText[i], -1, SQLITE_PREPARE_PERSISTENT, &statements_[i],
                              nullptr);
      if (rc != SQLITE_OK) status = ERROR_REGISTRY_CORRUPT;
    }
  }
  return status;
}

// Returns the store to its unopened state, also from a half-finished open: finalizing a null
// statement does nothing. Statements go before the connection, as sqlite3_close refuses while some
// remain. `instance_`, `incarnation_` and `publish_stale_` are kept, since they describe the files
// and not the connection.
void RegistryStore::CloseLocked() {
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  statements_.clear();
  sqlite3_finalize(read_lock_);
  read_lock_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
  // After the connection: closing these drops this process's locks on the files.
  for (int* fd : {&persistent_fd_, &volatile_fd_, &live_dir_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  publish_holds_ = 0;
  writable_ = false;
  verified_boot_.clear();
  volatile_hidden_ = false;
}

// Gives the caller an open connection whose boot has been checked. `entry` is true for operations
// that resolve a path and false for those on a key already open, which test for replaced files
// just when reading published copies.
DWORD RegistryStore::EnsureOpen(bool entry) {
  // Published copies are replaced after every change; live files only when the store is made
  // again, which the entry points that resolve paths notice.
  if (db_ && (entry || !writable_) && (Unlinked(persistent_fd_) || Unlinked(volatile_fd_))) {
    CloseLocked();  // removed or replaced under this connection: open what is there now
  }
  if (!db_) {
    const DWORD status = OpenLocked();
    if (status != ERROR_SUCCESS) return status;
  }
  // Handle operations rely on the last check; a fresh connection has had none.
  if (entry || verified_boot_.empty()) CheckBootLocked();
  return ERROR_SUCCESS;
}

// Follows EnsureOpen in a change. Access is tested for the calling thread even if the connection
// is writable already, because a thread with more rights may have opened it.
DWORD RegistryStore::EnsureWritable() {
  DWORD status = CheckWriteAccess();
  if (status != ERROR_SUCCESS) return status;
  if (!writable_) {
    // Opened read-only earlier (by a thread that had fewer rights): open again as this one.
    CloseLocked();
    status = OpenLocked();
    if (status != ERROR_SUCCESS) return status;
    if (!writable_) return ERROR_ACCESS_DENIED;
  }
  // Gives stale volatile keys another chance to be emptied, now that the connection may write.
  if (volatile_hidden_ || verified_boot_.empty()) CheckBootLocked();
  // Writing next to volatile keys of a past boot could make names that collide once they are
  // emptied; a store this process cannot bring up to date is busy.
  return volatile_hidden_ ? ERROR_BUSY : ERROR_SUCCESS;
}

// Compares the machine's boot id with the one recorded in the volatile file. If they are equal,
// the volatile keys are shown. If they differ and the store is writable, the keys are emptied, the
// new id is recorded and BootLocked runs. Otherwise, or on an error, `volatile_hidden_` hides
// them.
DWORD RegistryStore::CheckBootLocked() {
  const std::shared_ptr<const Machine> machine = CurrentMachine();
  if (machine->root() != root_) return ERROR_SUCCESS;  // a store of another machine
  const std::string boot = machine->BootId();
  if (!volatile_hidden_ && boot == verified_boot_) return ERROR_SUCCESS;

  auto read_boot = [&](std::string* recorded) -> DWORD {
    Query q(Statement(kGetBoot));
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
      *recorded = q.ColumnBlob(0);
      return ERROR_SUCCESS;
    }
    // A new volatile file has no boot row; the empty string with ERROR_SUCCESS makes it go the
    // same way as a file from an earlier boot.
    recorded->clear();
    return MapSqlite(rc);
  };
  std::string recorded;
  bool booted_here = false;
  DWORD status = Transact(kRead, [&] { return read_boot(&recorded); });
  if (status == ERROR_SUCCESS && recorded != boot && writable_) {
    // A boot since the volatile keys were written: empty them, once, in whichever process
    // notices first.
    status = Transact(kLockVolatile, [&]() -> DWORD {
      booted_here = false;
      // Read again under the write lock, as another process may have emptied the file since the
      // first look. In that case nothing is wiped, and BootLocked does not run in this process.
      DWORD s = read_boot(&recorded);
      if (s != ERROR_SUCCESS || recorded == boot) return s;
      for (int which : {kWipeValues, kWipeKeys}) {
        Query q(Statement(which));
        const int rc = q.Step();
        if (rc != SQLITE_DONE) return MapSqlite(rc);
      }
      Query q(Statement(kSetBoot));
      q.Text(1, boot);
      const int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
      recorded = boot;
      booted_here = true;
      return ERROR_SUCCESS;
    });
  }
  if (status == ERROR_SUCCESS && recorded == boot) {
    verified_boot_ = boot;
    volatile_hidden_ = false;
  } else {
    // Stale (or unreadable) and not ours to empty: read as if there were no volatile keys.
    verified_boot_.clear();
    volatile_hidden_ = true;
  }
  // Runs after the wipe is committed, because BootLocked starts transactions of its own and SQLite
  // does not nest them.
  if (booted_here && !volatile_hidden_) BootLocked();
  return status;
}

sqlite3_stmt* RegistryStore::Statement(int which) { return statements_[which]; }

// Run inside the transaction that then uses the key, since it may have been deleted after its
// handle was opened. Fixed keys have the same ids in a new store, so they skip the incarnation
// test. Keys of an older store and hidden volatile ones are refused without a query.
DWORD RegistryStore::CheckKey(KeyRef key) {
  const bool fixed = !key.is_volatile && key.id <= kLastFixedId;
  if (!fixed && key.incarnation != incarnation_) return ERROR_KEY_DELETED;
  if (key.is_volatile && volatile_hidden_) return ERROR_KEY_DELETED;
  Query q(Statement(key.is_volatile ? kExistsV : kExistsP));
  q.Int(1, key.id);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : MapSqlite(rc);
}

// The frame for operations on a key already open: lock, open, ask for write access if `locks`
// does, then run `body` in a transaction behind CheckKey. The body can count on the key existing,
// and no other process can delete it until the transaction ends.
template <class Body>
DWORD RegistryStore::OnKey(KeyRef key, int locks, Body&& body) {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD status = EnsureOpen(false);
  if (status == ERROR_SUCCESS && locks != kRead) status = EnsureWritable();
  if (status != ERROR_SUCCESS) return status;
  return Transact(locks, [&]() -> DWORD {
    const DWORD s = CheckKey(key);
    return s == ERROR_SUCCESS ? body() : s;
  });
}

// Looks in the persistent file, then in the volatile one; a volatile parent has no persistent
// children, so the first step is skipped for it. Absence is not an error: the answer is
// ERROR_SUCCESS with `*found` false and `*child` untouched. `parent` is taken by value, so `child`
// may point at the caller's own variable for it, as in Walk.
DWORD RegistryStore::FindChild(KeyRef parent, const std::string& fold, KeyRef* child,
                               bool* found) {
  *found = false;
  if (!parent.is_volatile) {
    Query q(Statement(kFindP));
    q.Int(1, parent.id).Blob(2, fold);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
      *child = KeyRef{false, q.ColumnInt(0), incarnation_};
      *found = true;
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return MapSqlite(rc);
  }
  if (volatile_hidden_) return ERROR_SUCCESS;
  Query q(Statement(kFindV));
  q.Int(1, parent.is_volatile ? 1 : 0).Int(2, parent.id).Blob(3, fold);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *child = KeyRef{true, q.ColumnInt(0), incarnation_};
    *found = true;
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
}

// Follows `path` one name at a time. For A\B it finds A, then B, and leaves A in `*parent`. An
// empty path gives `base` itself and does not set `*parent`. `*out` is written when the whole path
// was found.
DWORD RegistryStore::Walk(KeyRef base, const std::vector<std::string_view>& path, KeyRef* out,
                          KeyRef* parent) {
  DWORD status = CheckKey(base);
  if (status != ERROR_SUCCESS) return status;
  KeyRef current = base;
  for (std::string_view name : path) {
    if (parent) *parent = current;
    bool found = false;
    status = FindChild(current, FoldName(name), &current, &found);
    if (status != ERROR_SUCCESS) return status;
    if (!found) return ERROR_FILE_NOT_FOUND;
  }
  *out = current;
  return ERROR_SUCCESS;
}

// Looks in both files, since a persistent key may have volatile children. The query yields a row
// whatever it finds, so SQLITE_DONE is treated as damage.
DWORD RegistryStore::HasChildren(KeyRef key, bool* any) {
  Query q(Statement(kHasChildren));
  q.Int(1, key.is_volatile ? 1 : 0).Int(2, key.id);
  const int rc = q.Step();
  if (rc != SQLITE_ROW) return MapSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
  *any = q.ColumnInt(0) != 0;
  return ERROR_SUCCESS;
}

// Runs in the caller's transaction, so the new time is committed together with the change it
// belongs to.
DWORD RegistryStore::Touch(KeyRef key, int64_t now) {
  Query q(Statement(key.is_volatile ? kTouchV : kTouchP));
  q.Int(1, key.id).Int(2, now);
  const int rc = q.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
}

DWORD RegistryStore::OpenKey(KeyRef base, const std::vector<std::string_view>& path,
                             KeyRef* out) {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD status = EnsureOpen(true);
  if (status != ERROR_SUCCESS) return status;
  return Transact(kRead, [&] { return Walk(base, path, out, nullptr); });
}

// Works in two transactions: a read that returns at once if the whole path exists, and a write
// that makes what is missing. The second walks again from `base`, because another process can add
// or delete keys in between; if nothing is missing by then, the disposition is still
// REG_OPENED_EXISTING_KEY.
DWORD RegistryStore::CreateKey(KeyRef base, const std::vector<std::string_view>& path,
                               std::string_view class_name, bool want_volatile,
                               bool may_create_child, KeyRef* out, DWORD* disposition) {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD status = EnsureOpen(true);
  if (status != ERROR_SUCCESS) return status;
  // An existing key is only opened: no write right is needed for that.
  status = Transact(kRead, [&] { return Walk(base, path, out, nullptr); });
  if (status == ERROR_SUCCESS) {
    *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  if (status != ERROR_FILE_NOT_FOUND) return status;
  status = EnsureWritable();
  if (status != ERROR_SUCCESS) return status;

  const int64_t now = FileTimeNow();
  bool created = false;
  status = Transact(kLockBoth, [&]() -> DWORD {
    created = false;
    DWORD s = CheckKey(base);
    if (s != ERROR_SUCCESS) return s;
    KeyRef current = base;
    for (size_t i = 0; i < path.size(); ++i) {
      const std::string fold = FoldName(path[i]);
      KeyRef next;
      bool found = false;
      s = FindChild(current, fold, &next, &found);
      if (s != ERROR_SUCCESS) return s;
      if (!found) {
        // The option is the last key's; keys made on the way follow their parent.
        const bool last = i + 1 == path.size();
        // With `want_volatile` set, making X\Y\Z under a persistent key that has no X gives
        // persistent X and Y and a volatile Z.
        const bool make_volatile = last ? want_volatile : current.is_volatile;
        // Volatile keys are emptied at a new boot, which would leave a persistent child without
        // its parent. This can happen for the last key alone, since those on the way copy their
        // parent's kind.
        if (current.is_volatile && !make_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
        // `may_create_child` speaks for `base`, so it is asked when the new key hangs directly
        // under it, that is when `i` is 0.
        if (i == 0 && !may_create_child) return ERROR_ACCESS_DENIED;
        // Users' keys appear only as their hives are loaded.
        if (!current.is_volatile && current.id == kUsersId) return ERROR_ACCESS_DENIED;
        int rc;
        if (make_volatile) {
          Query q(Statement(kInsertV));
          q.Int(1, current.is_volatile ? 1 : 0)
              .Int(2, current.id)
              .Blob(3, path[i])
              .Blob(4, fold)
              .Blob(5, class_name)
              .Int(6, now);
          rc = q.Step();
        } else {
          Query q(Statement(kInsertP));
          q.Int(1, current.id).Blob(2, path[i]).Blob(3, fold).Blob(4, class_name).Int(5, now);
          rc = q.Step();
        }
        if (rc != SQLITE_DONE) return MapSqlite(rc);
        // The last rowid is kept per connection and not per table, so it is read before any other
        // insert; `mu_` keeps other threads out in between.
        next = KeyRef{make_volatile, sqlite3_last_insert_rowid(db_), incarnation_};
        s = Touch(current, now);
        if (s != ERROR_SUCCESS) return s;
        created = true;
      }
      current = next;
    }
    *out = current;
    return ERROR_SUCCESS;
  });
  if (status == ERROR_SUCCESS) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return status;
}

// Deletes one key with its values and not a tree: a key with sub-keys is refused, as is a fixed
// key. `check` runs under read locks first and again under write locks, because a child may have
// been added in between; each run fills `target` and `parent` anew.
DWORD RegistryStore::DeleteKey(KeyRef base, const std::vector<std::string_view>& path) {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD status = EnsureOpen(true);
  if (status != ERROR_SUCCESS) return status;
  KeyRef target, parent;
  // With an empty path `base` itself is deleted. Walk then names no parent, so no parent's time is
  // updated.
  bool has_parent = !path.empty();
  auto check = [&]() -> DWORD {
    DWORD s = Walk(base, path, &target, &parent);
    if (s != ERROR_SUCCESS) return s;
    if (!target.is_volatile && target.id <= kLastFixedId) return ERROR_ACCESS_DENIED;
    bool any = false;
    s = HasChildren(target, &any);
    if (s != ERROR_SUCCESS) return s;
    return any ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  };
  // Checked before the write right, so a missing key answers ERROR_FILE_NOT_FOUND to everyone.
  status = Transact(kRead, check);
  if (status != ERROR_SUCCESS) return status;
  status = EnsureWritable();
  if (status != ERROR_SUCCESS) return status;
  const int64_t now = FileTimeNow();
  return Transact(kLockBoth, [&]() -> DWORD {
    DWORD s = check();
    if (s != ERROR_SUCCESS) return s;
    // The tables have no foreign keys, so the values must be deleted explicitly or they would stay
    // as rows that no key reaches.
    for (int which : {target.is_volatile ? kDeleteValsV : kDeleteValsP,
                      target.is_volatile ? kDeleteKeyV : kDeleteKeyP}) {
      Query q(Statement(which));
      q.Int(1, target.id);
      const int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
    return has_parent ? Touch(parent, now) : ERROR_SUCCESS;
  });
}

// Inserts the value or, if the key has one whose folded name matches, replaces its type and data.
// The first spelling stays: setting "FOO" over "Foo" leaves "Foo". The data is stored as bytes
// whatever `type` says, and the length of `name` is not checked here.
DWORD RegistryStore::SetValue(KeyRef key, std::string_view name, DWORD type,
                              std::string_view data) {
  const int64_t now = FileTimeNow();
  return OnKey(key, LockOf(key), [&]() -> DWORD {
    Query q(Statement(key.is_volatile ? kSetValueV : kSetValueP));
    q.Int(1, key.id).Blob(2, name).Blob(3, FoldName(name)).Int(4, type).Blob(5, data);
    const int rc = q.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    return Touch(key, now);
  });
}

// `out->name` is the stored spelling, which can differ in case from `name`. ERROR_FILE_NOT_FOUND
// means that the key has no such value; a key that is gone is reported by OnKey before this body
// runs.
DWORD RegistryStore::QueryValue(KeyRef key, std::string_view name, RegistryValue* out) {
  return OnKey(key, kRead, [&]() -> DWORD {
    Query q(Statement(key.is_volatile ? kGetValueV : kGetValueP));
    q.Int(1, key.id).Blob(2, FoldName(name));
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    out->name = q.ColumnBlob(0);
    out->type = static_cast<DWORD>(q.ColumnInt(1));
    out->data = q.ColumnBlob(2);
    return ERROR_SUCCESS;
  });
}

DWORD RegistryStore::DeleteValue(KeyRef key, std::string_view name) {
  const int64_t now = FileTimeNow();
  return OnKey(key, LockOf(key), [&]() -> DWORD {
    Query q(Statement(key.is_volatile ? kDeleteValueV : kDeleteValueP));
    q.Int(1, key.id).Blob(2, FoldName(name));
    const int rc = q.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    // A DELETE that matches no row still ends in SQLITE_DONE, so the number of changed rows tells
    // whether the value existed. Returning here leaves the key's last-write time alone.
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    return Touch(key, now);
  });
}

// `index` is a position in folded order over the sub-keys of both files, looked up anew in each
// call. A change between calls shifts positions: with A, B and C, deleting A after reading index 0
// makes index 1 give C.
DWORD RegistryStore::EnumKey(KeyRef key, DWORD index, RegistryKeyEntry* out) {
  return OnKey(key, kRead, [&]() -> DWORD {
    Query q(Statement(kEnumKeys));
    // Kind 1 shuts off the persistent half of the union, and a third parameter of 0 shuts off the
    // volatile half.
    q.Int(1, key.is_volatile ? 1 : 0).Int(2, key.id).Int(3, volatile_hidden_ ? 0 : 1).Int(4, index);
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    out->name = q.ColumnBlob(0);
    out->class_name = q.ColumnBlob(1);
    out->last_write = q.ColumnInt(2);
    return ERROR_SUCCESS;
  });
}

// A value lies in its key's own file, so one table is read here, unlike in EnumKey. The order is
// again that of the folded names, with the same shift when values change between calls.
DWORD RegistryStore::EnumValue(KeyRef key, DWORD index, RegistryValue* out) {
  return OnKey(key, kRead, [&]() -> DWORD {
    Query q(Statement(key.is_volatile ? kEnumValuesV : kEnumValuesP));
    q.Int(1, key.id).Int(2, index);
    const int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    out->name = q.ColumnBlob(0);
    out->type = static_cast<DWORD>(q.ColumnInt(1));
    out->data = q.ColumnBlob(2);
    return ERROR_SUCCESS;
  });
}

// Three queries in one transaction, so counts and lengths describe the same moment. Name lengths
// are byte counts with no terminator added: sub-keys "A" and "Soft" give `sub_keys` 2 and
// `max_sub_key_len` 4, and a key without sub-keys gives 0 for both.
DWORD RegistryStore::QueryInfo(KeyRef key, RegistryKeyInfo* out) {
  return OnKey(key, kRead, [&]() -> DWORD {
    {
      Query q(Statement(key.is_volatile ? kKeyClassV : kKeyClassP));
      q.Int(1, key.id);
      const int rc = q.Step();
      if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
      if (rc != SQLITE_ROW) return MapSqlite(rc);
      out->class_name = q.ColumnBlob(0);
      out->last_write = q.ColumnInt(1);
    }
    {
      Query q(Statement(kSubKeyInfo));
      q.Int(1, key.is_volatile ? 1 : 0).Int(2, key.id).Int(3, volatile_hidden_ ? 0 : 1);
      const int rc = q.Step();
      if (rc != SQLITE_ROW) return MapSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
      out->sub_keys = static_cast<DWORD>(q.ColumnInt(0));
      out->max_sub_key_len = static_cast<DWORD>(q.ColumnInt(1));
      out->max_class_len = static_cast<DWORD>(q.ColumnInt(2));
    }
    Query q(Statement(key.is_volatile ? kValueInfoV : kValueInfoP));
    q.Int(1, key.id);
    const int rc = q.Step();
    if (rc != SQLITE_ROW) return MapSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    out->values = static_cast<DWORD>(q.ColumnInt(0));
    out->max_value_name_len = static_cast<DWORD>(q.ColumnInt(1));
    out->max_value_len = static_cast<DWORD>(q.ColumnInt(2));
    return ERROR_SUCCESS;
  });
}

}  // namespace kel

namespace kel {
namespace {

// A statement made for one operation (the hive calls are rare; the cached ones serve the rest).
class OneShot {
 public:
  // `s_` stays null if the prepare fails, so rc() has to be checked before get() is used. The
  // object must be gone before the connection closes; living inside a transaction body ensures
  // that.
  OneShot(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~OneShot() { sqlite3_finalize(s_); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

const char kHiveListPath[] = "SYSTEM\\CurrentControlSet\\Control\\hivelist";
constexpr const char* kMachineHives[] = {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"};

// Pending replacements, one a line: the key's names and the new file, each field in hex,
// separated by spaces (the names are data of any bytes).
std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Accepts what Hex writes, lower-case digits in pairs; an empty text gives an empty string and
// true. On false, `*out` may hold a decoded beginning.
bool Unhex(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

struct Pending {
  std::vector<std::string> path;
  std::string new_file;
};

// Decodes the file line by line. The line "736f 6162" gives path {"so"} and new_file "ab": the
// last field is the file, those before it are the path. A file that cannot be opened counts as
// empty, and a line with a bad field or fewer than two fields is skipped while the others still
// count.
std::vector<Pending> ReadPending(const std::string& file) {
  std::vector<Pending> out;
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    size_t from = 0;
    bool sound = true;
    // `<=` lets the loop see an empty last field. An empty line thus gives one empty field and is
    // dropped below for having fewer than two.
    while (from <= line.size()) {
      size_t to = line.find(' ', from);
      if (to == std::string_view::npos) to = line.size();
      std::string field;
      sound = sound && Unhex(line.substr(from, to - from), &field);
      fields.push_back(std::move(field));
      from = to + 1;
    }
    if (!sound || fields.size() < 2) continue;
    Pending p;
    p.new_file = fields.back();
    fields.pop_back();
    p.path = std::move(fields);
    out.push_back(std::move(p));
  }
  return out;
}

bool SamePath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldName(a[i]) != FoldName(b[i])) return false;
  }
  return true;
}

}  // namespace

// Finds the child or makes it, inside a transaction of the caller that locks both files. An
// existing child is returned whether or not its kind fits `make_volatile`. Do not ask for a
// persistent child of a volatile parent: the insert would use the volatile id as a persistent one.
DWORD RegistryStore::EnsureChild(KeyRef parent, std::string_view name, bool make_volatile,
                                 int64_t now, KeyRef* out) {
  bool found = false;
  const std::string fold = FoldName(name);
  DWORD s = FindChild(parent, fold, out, &found);
  if (s != ERROR_SUCCESS || found) return s;
  int rc;
  if (make_volatile) {
    Query q(Statement(kInsertV));
    q.Int(1, parent.is_volatile ? 1 : 0).Int(2, parent.id).Blob(3, name).Blob(4, fold);
    q.Blob(5, "").Int(6, now);
    rc = q.Step();
  } else {
    Query q(Statement(kInsertP));
    q.Int(1, parent.id).Blob(2, name).Blob(3, fold).Blob(4, "").Int(5, now);
    rc = q.Step();
  }
  if (rc != SQLITE_DONE) return MapSqlite(rc);
  *out = KeyRef{make_volatile, sqlite3_last_insert_rowid(db_), incarnation_};
  return Touch(parent, now);
}

// Lists the persistent keys from `key` down in breadth-first order, so a parent stands before its
// children, as ReplaceSubtreeBody demands. Volatile sub-keys are left out. Entry 0 is `key`
// itself, for which no name is recorded.
DWORD RegistryStore::ReadSubtree(KeyRef key, HiveTree* out) {
  if (key.is_volatile) return ERROR_INVALID_PARAMETER;
  return OnKey(key, kRead, [&]() -> DWORD {
    // Cleared inside the body, because a repeated run would otherwise add to what the earlier one
    // left.
    out->clear();
    OneShot children(db_,
                     "SELECT id, name, class, last_write FROM main.keys WHERE parent = ?1 "
                     "ORDER BY fold");
    OneShot values(db_, "SELECT name, type, data FROM main.vals WHERE key = ?1 ORDER BY fold");
    if (children.rc() != SQLITE_OK) return MapSqlite(children.rc());
    if (values.rc() != SQLITE_OK) return MapSqlite(values.rc());
    std::vector<int64_t> ids;  // store id of each tree entry
    {
      Query q(Statement(kKeyClassP));
      q.Int(1, key.id);
      const int rc = q.Step();
      if (rc != SQLITE_ROW) return MapSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
      HiveKey top;
      top.class_name = q.ColumnBlob(0);
      top.last_write = q.ColumnInt(1);
      out->push_back(std::move(top));
      ids.push_back(key.id);
    }
    // `out` grows while it is walked, and `ids` with it, so entry i of one belongs to entry i of
    // the other. If the top key has B and C, and B has D, the order is top, B, C, D, with parents
    // 0, 0 and 1 for the last three.
    for (size_t i = 0; i < out->size(); ++i) {
      {
        Query q(values.get());
        q.Int(1, ids[i]);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
          RegistryValue v;
          v.name = q.ColumnBlob(0);
          v.type = static_cast<DWORD>(q.ColumnInt(1));
          v.data = q.ColumnBlob(2);
          (*out)[i].values.push_back(std::move(v));
        }
        if (rc != SQLITE_DONE) return MapSqlite(rc);
      }
      Query q(children.get());
      q.Int(1, ids[i]);
      int rc;
      while ((rc = q.Step()) == SQLITE_ROW) {
        HiveKey k;
        k.parent = static_cast<int64_t>(i);
        k.name = q.ColumnBlob(1);
        k.class_name = q.ColumnBlob(2);
        k.last_write = q.ColumnInt(3);
        ids.push_back(q.ColumnInt(0));
        out->push_back(std::move(k));
      }
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
    return ERROR_SUCCESS;
  });
}

// Empties `key` and fills it from `tree`. The caller has a transaction that locks both files and
// has made sure that `key` is persistent. `key` keeps its id and name, so handles to it stay
// valid. After an error partway, the rollback restores what was deleted.
DWORD RegistryStore::ReplaceSubtreeBody(KeyRef key, const HiveTree& tree, int64_t now) {
  if (tree.empty()) return ERROR_INVALID_PARAMETER;
  // Everything below `key`, persistent and volatile, goes; fixed keys lose only their values.
  std::vector<KeyRef> doomed{key};
  {
    OneShot persistent(db_, "SELECT id FROM main.keys WHERE parent = ?1");
    OneShot vol(db_, "SELECT id FROM vol.keys WHERE parent_kind = ?1 AND parent = ?2");
    if (persistent.rc() != SQLITE_OK) return MapSqlite(persistent.rc());
    if (vol.rc() != SQLITE_OK) return MapSqlite(vol.rc());
    for (size_t i = 0; i < doomed.size(); ++i) {
      // A copy and not a reference, since push_back may move the elements.
      const KeyRef k = doomed[i];
      int rc;
      if (!k.is_volatile) {
        Query q(persistent.get());
        q.Int(1, k.id);
        while ((rc = q.Step()) == SQLITE_ROW) doomed.push_back(KeyRef{false, q.ColumnInt(0), 0});
        if (rc != SQLITE_DONE) return MapSqlite(rc);
      }
      Query q(vol.get());
      q.Int(1, k.is_volatile ? 1 : 0).Int(2, k.id);
      while ((rc = q.Step()) == SQLITE_ROW) doomed.push_back(KeyRef{true, q.ColumnInt(0), 0});
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
  }
  for (size_t i = 0; i < doomed.size(); ++i) {
    const KeyRef k = doomed[i];
    // Entry 0 is `key`. Fixed keys below it stay because the code depends on their ids: replacing
    // key 1 keeps 3 and 4 without their values, and FindChild picks them up again if the tree
    // names them.
    const bool keep = i == 0 || (!k.is_volatile && k.id <= kLastFixedId);
    for (int which : {k.is_volatile ? kDeleteValsV : kDeleteValsP,
                      k.is_volatile ? kDeleteKeyV : kDeleteKeyP}) {
      if (keep && (which == kDeleteKeyP || which == kDeleteKeyV)) continue;
      Query q(Statement(which));
      q.Int(1, k.id);
      const int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
  }
  // The top key and the fixed keys are already there, so class and time are set by an UPDATE; for
  // a key just inserted it repeats the same values.
  OneShot set_key(db_, "UPDATE main.keys SET class = ?2, last_write = ?3 WHERE id = ?1");
  if (set_key.rc() != SQLITE_OK) return MapSqlite(set_key.rc());
  std::vector<KeyRef> made(tree.size());
  for (size_t i = 0; i < tree.size(); ++i) {
    const HiveKey& k = tree[i];
    KeyRef here = key;
    if (i > 0) {
      // The parent must have been made already, so its index has to be below i: for entry 3,
      // parents 0 to 2 pass, while -1 or 3 is refused.
      if (k.parent < 0 || static_cast<size_t>(k.parent) >= i) return ERROR_INVALID_PARAMETER;
      const KeyRef parent = made[static_cast<size_t>(k.parent)];
      bool found = false;
      const std::string fold = FoldName(k.name);
      // Finds a fixed key that was kept, or an earlier sibling whose name folds the same. Such
      // siblings are merged, and the later one's class, time and same-named values win.
      DWORD s = FindChild(parent, fold, &here, &found);
      if (s != ERROR_SUCCESS) return s;
      if (!found) {
        Query q(Statement(kInsertP));
        q.Int(1, parent.id).Blob(2, k.name).Blob(3, fold).Blob(4, k.class_name);
        q.Int(5, k.last_write);
        const int rc = q.Step();
        if (rc != SQLITE_DONE) return MapSqlite(rc);
        here = KeyRef{false, sqlite3_last_insert_rowid(db_), incarnation_};
      }
    }
    made[i] = here;
    {
      Query q(set_key.get());
      // The top key gets the time of the replacement, the keys below it the times recorded in the
      // tree.
      q.Int(1, here.id).Blob(2, k.class_name).Int(3, i == 0 ? now : k.last_write);
      const int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
    for (const RegistryValue& v : k.values) {
      Query q(Statement(kSetValueP));
      q.Int(1, here.id).Blob(2, v.name).Blob(3, FoldName(v.name)).Int(4, v.type).Blob(5, v.data);
      const int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
  }
  return ERROR_SUCCESS;
}

DWORD RegistryStore::ReplaceSubtree(KeyRef key, const HiveTree& tree) {
  if (key.is_volatile) return ERROR_INVALID_PARAMETER;
  const int64_t now = FileTimeNow();
  return OnKey(key, kLockBoth, [&] { return ReplaceSubtreeBody(key, tree, now); });
}

// Makes `name` directly under one of the two roots, fills it from `tree` and records `file` in the
// hivelist, all in one transaction, so a failure leaves no half-loaded key. CreateKey refuses new
// keys directly under kUsersId; this adds them. If the name is taken, the answer is
// ERROR_ALREADY_EXISTS.
DWORD RegistryStore::LoadSubtree(KeyRef root, std::string_view name, const HiveTree& tree,
                                 const std::string& file, KeyRef* out) {
  const bool machine = !root.is_volatile && root.id == kLocalMachineId;
  if (!machine && (root.is_volatile || root.id != kUsersId)) return ERROR_INVALID_PARAMETER;
  const int64_t now = FileTimeNow();
  std::vector<std::string_view> list_path;
  DWORD status = SplitKeyPath(kHiveListPath, &list_path);
  if (status != ERROR_SUCCESS) return status;
  const std::string value_name =
      std::string(machine ? "\\REGISTRY\\MACHINE\\" : "\\REGISTRY\\USER\\") + std::string(name);
  return OnKey(root, kLockBoth, [&]() -> DWORD {
    bool found = false;
    const std::string fold = FoldName(name);
    DWORD s = FindChild(root, fold, out, &found);
    if (s != ERROR_SUCCESS) return s;
    if (found) return ERROR_ALREADY_EXISTS;
    {
      Query q(Statement(kInsertP));
      q.Int(1, root.id).Blob(2, name).Blob(3, fold).Blob(4, "").Int(5, now);
      const int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
    *out = KeyRef{false, sqlite3_last_insert_rowid(db_), incarnation_};
    s = ReplaceSubtreeBody(*out, tree, now);
    if (s != ERROR_SUCCESS) return s;
    KeyRef list;
    s = Walk(FixedKey(kLocalMachineId), list_path, &list, nullptr);
    // Without a hivelist key the load still succeeds and is just not listed.
    if (s != ERROR_SUCCESS) return s == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : s;
    Query q(Statement(list.is_volatile ? kSetValueV : kSetValueP));
    q.Int(1, list.id).Blob(2, value_name).Blob(3, FoldName(value_name)).Int(4, REG_SZ);
    // `size() + 1` takes in the NUL behind c_str(), as REG_SZ data carries its terminator: a name
    // of 3 characters is stored as 4 bytes.
    q.Blob(5, std::string_view(file.c_str(), file.size() + 1));
    const int rc = q.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
  });
}

// Climbs from `key` to its root, collecting names from the bottom up, and reverses them at the
// end, so `names` starts with the root's own name. The climb passes from the volatile file to the
// persistent one where parent_kind is 0, and stays there.
DWORD RegistryStore::KeyPath(KeyRef key, std::vector<std::string>* names) {
  return OnKey(key, kRead, [&]() -> DWORD {
    names->clear();
    OneShot persistent(db_, "SELECT parent, name FROM main.keys WHERE id = ?1");
    OneShot vol(db_, "SELECT parent_kind, parent, name FROM vol.keys WHERE id = ?1");
    if (persistent.rc() != SQLITE_OK) return MapSqlite(persistent.rc());
    if (vol.rc() != SQLITE_OK) return MapSqlite(vol.rc());
    KeyRef at = key;
    // The bound makes a cycle of parents in a damaged file end in ERROR_REGISTRY_CORRUPT and not
    // in an endless loop.
    for (int depth = 0; depth < 4096; ++depth) {
      if (at.is_volatile) {
        Query q(vol.get());
        q.Int(1, at.id);
        const int rc = q.Step();
        if (rc != SQLITE_ROW) return MapSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
        names->push_back(q.ColumnBlob(2));
        at = KeyRef{q.ColumnInt(0) != 0, q.ColumnInt(1), 0};
        continue;
      }
      Query q(persistent.get());
      q.Int(1, at.id);
      const int rc = q.Step();
      if (rc != SQLITE_ROW) return MapSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
      names->push_back(q.ColumnBlob(1));
      if (q.ColumnIsNull(0)) {
        std::reverse(names->begin(), names->end());
        return ERROR_SUCCESS;
      }
      at = KeyRef{false, q.ColumnInt(0), 0};
    }
    return ERROR_REGISTRY_CORRUPT;
  });
}

// Appends one line to the file that BootLocked reads at the next boot; no key changes now. A
// second request for the same key, compared by folded names, is refused with
// ERROR_MR_MID_NOT_FOUND.
DWORD RegistryStore::AddPendingReplacement(const std::vector<std::string>& path,
                                           const std::string& new_file) {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD status = EnsureOpen(false);
  if (status == ERROR_SUCCESS) status = EnsureWritable();
  if (status != ERROR_SUCCESS) return status;
  // Under the publish lock, so two owner processes never both add one.
  if (!LockPublish()) return ERROR_BUSY;
  const std::string file = PendingPath();
  for (const Pending& p : ReadPending(file)) {
    if (SamePath(p.path, path)) {
      UnlockPublish();
      return ERROR_MR_MID_NOT_FOUND;
    }
  }
  std::string line;
  for (const std::string& name : path) line += Hex(name) + " ";
  line += Hex(new_file) + "\n";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  status = fd < 0 ? ErrorFromErrno(errno) : ERROR_SUCCESS;
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      status = ErrorFromErrno(errno);
    }
    // The request has to outlast the reboot it waits for, so it is forced to disk before success
    // is reported.
    if (fsync(fd) != 0 && status == ERROR_SUCCESS) status = ErrorFromErrno(errno);
    close(fd);
  }
  UnlockPublish();
  return status;
}

// Called by CheckBootLocked, with `mu_` held, after this process emptied the volatile file. One
// transaction provides the hive keys, the hivelist and a SystemRoot value; pending replacements
// follow, each in its own. No status is returned, so a failure here does not fail the operation
// that led to it.
void RegistryStore::BootLocked() {
  const int64_t now = FileTimeNow();
  char windows_dir[260];
  const UINT length = GetWindowsDirectoryA(windows_dir, sizeof windows_dir);
  const std::string config =
      (length > 0 && length < sizeof windows_dir ? std::string(windows_dir) : "C:\\WINNT") +
      "\\system32\\config\\";
  std::vector<std::string_view> list_path, version_path;
  SplitKeyPath(kHiveListPath, &list_path);
  SplitKeyPath("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", &version_path);
  const KeyRef machine = FixedKey(kLocalMachineId);
  // The machine's own hives, listed in a volatile hivelist as the running system lists them.
  Transact(kLockBoth, [&]() -> DWORD {
    KeyRef key;
    for (const char* hive : kMachineHives) {
      DWORD s = EnsureChild(machine, hive, false, now, &key);
      if (s != ERROR_SUCCESS) return s;
    }
    KeyRef at = machine;
    for (size_t i = 0; i < list_path.size(); ++i) {
      // Missing names on the way are made persistent and the last one, hivelist, volatile, so the
      // list goes away with the other volatile keys at the next boot.
      DWORD s = EnsureChild(at, list_path[i], i + 1 == list_path.size(), now, &at);
      if (s != ERROR_SUCCESS) return s;
    }
    auto list = [&](const std::string& name, const std::string& file) -> DWORD {
      // `at` has reached hivelist here. Its kind is asked because EnsureChild may have found a
      // persistent key of that name.
      Query q(Statement(at.is_volatile ? kSetValueV : kSetValueP));
      q.Int(1, at.id).Blob(2, name).Blob(3, FoldName(name)).Int(4, REG_SZ);
      q.Blob(5, std::string_view(file.c_str(), file.size() + 1));
      const int rc = q.Step();
      return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
    };
    for (const char* hive : kMachineHives) {
      DWORD s = list(std::string("\\REGISTRY\\MACHINE\\") + hive, config + hive);
      if (s != ERROR_SUCCESS) return s;
    }
    DWORD s = list("\\REGISTRY\\USER\\.DEFAULT", config + "DEFAULT");
    if (s != ERROR_SUCCESS) return s;
    KeyRef version = machine;
    for (std::string_view name : version_path) {
      s = EnsureChild(version, name, false, now, &version);
      if (s != ERROR_SUCCESS) return s;
    }
    RegistryValue existing;
    Query q(Statement(kGetValueP));
    // The query compares `fold`, so the name is given in lower case. A value that exists already
    // is kept.
    q.Int(1, version.id).Blob(2, "systemroot");
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    // Cuts the suffix off again: "C:\WINNT\system32\config\" gives "C:\WINNT".
    const std::string root = config.substr(0, config.size() - strlen("\\system32\\config\\"));
    Query set(Statement(kSetValueP));
    set.Int(1, version.id).Blob(2, "SystemRoot").Blob(3, "systemroot").Int(4, REG_SZ);
    set.Blob(5, std::string_view(root.c_str(), root.size() + 1));
    const int set_rc = set.Step();
    return set_rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(set_rc);
  });

  // Replacements arranged during the last boot take the hives' place now.
  const std::string file = PendingPath();
  const std::vector<Pending> pending = ReadPending(file);
  for (const Pending& p : pending) {
    if (p.path.size() < 2) continue;
    const bool users = FoldName(p.path[0]) == "hkey_users";
    if (!users && FoldName(p.path[0]) != "hkey_local_machine") continue;
    HiveTree tree;
    if (ReadHiveFile(p.new_file, &tree) != ERROR_SUCCESS) continue;
    // The root's name is left out because the walk starts at that root. The views point into
    // `pending`, which outlives the transaction.
    std::vector<std::string_view> names(p.path.begin() + 1, p.path.end());
    Transact(kLockBoth, [&]() -> DWORD {
      KeyRef key;
      DWORD s = Walk(FixedKey(users ? kUsersId : kLocalMachineId), names, &key, nullptr);
      if (s != ERROR_SUCCESS || key.is_volatile) return s;
      return ReplaceSubtreeBody(key, tree, now);
    });
    RemoveHiveFile(p.new_file);
  }
  if (!pending.empty()) unlink(file.c_str());
}

}  // namespace kel
