/*
 * Turns a registry subtree into the bytes of an in-memory SQLite database and back, and moves
 * those bytes to and from disk. Writing encodes the whole tree before it touches the path, so an
 * encoding error leaves no file behind; reading takes in the whole file, then decodes it row by
 * row under strict checks. Both directions tie keys together by position: tree index i becomes row
 * id i + 1, and a map from row id to index rebuilds the links. The path functions share one
 * resolver, and the two that create files share one creator. The pending injected write failures
 * are the only state kept between calls.
 */
#include "platform/win32/registry/hive_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/core/system_info.h"
#include "platform/win32/files/drive_path.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/registry/registry_path.h"

namespace kel {
namespace {

// The store's own tables, marked as a hive.
const char kHiveMark[] = "INSERT INTO meta(name, value) VALUES('hive', '1');";

// Closes the handle even when opening failed, since SQLite usually hands one out then too. Declare
// it before any Statement on it: sqlite3_close refuses while statements are unfinalized, and
// locals are destroyed in reverse order.
class Db {
 public:
  Db() { rc_ = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr); }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }
  bool ok() const { return rc_ == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
  int rc_;
};

// The first prepare or bind error sticks in rc_: later binds are skipped and Step returns it. A
// caller can therefore bind a whole row and check only Run.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return s_; }
  void Blob(int index, std::string_view value) {
    if (rc_ == SQLITE_OK) {
      // A null pointer would bind SQL NULL instead of an empty blob, hence the "". SQLITE_STATIC
      // makes no copy, so the bytes must stay alive until the statement has run.
      rc_ = sqlite3_bind_blob64(s_, index, value.data() ? value.data() : "", value.size(),
                                SQLITE_STATIC);
    }
  }
  void Int(int index, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, index, value);
  }
  // SQLITE_ROW, SQLITE_DONE or an error; resets before the next bindings when `done`.
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(s_) : rc_; }
  // For statements that return no rows. The reset readies the next execution but keeps the
  // bindings, so each parameter must be bound again for the next row.
  bool Run() {
    const int rc = Step();
    sqlite3_reset(s_);
    return rc == SQLITE_DONE;
  }
  std::string ColumnBlob(int column) const {
    // The blob is fetched before its size, the order SQLite asks for when a column may need
    // conversion. An empty blob and NULL both come back as a null pointer and give an empty
    // string.
    const void* data = sqlite3_column_blob(s_, column);
    const int size = sqlite3_column_bytes(s_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                : std::string();
  }
  int64_t ColumnInt(int column) const { return sqlite3_column_int64(s_, column); }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Atomic so that a write with nothing pending takes no lock; the count and its error change
// together under the mutex.
std::atomic<int> g_write_failures{0};
std::mutex g_write_failure_mu;
DWORD g_write_failure_error = ERROR_SUCCESS;

bool TakeWriteFailure(DWORD* error) {
  if (g_write_failures.load(std::memory_order_relaxed) <= 0) return false;
  std::lock_guard<std::mutex> lock(g_write_failure_mu);
  // Checked again under the lock, because another thread may have taken the last failure since the
  // first look.
  if (g_write_failures.load(std::memory_order_relaxed) <= 0) return false;
  g_write_failures.fetch_sub(1, std::memory_order_relaxed);
  *error = g_write_failure_error;
  return true;
}

// ELOOP counts as denied access because an open with O_NOFOLLOW reports it for a symbolic link.
DWORD FileError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

}  // namespace

// Replaces whatever was pending instead of adding to it; zero or a negative count clears it.
// WriteHiveFile consumes these failures, CreateHiveFile does not.
void FailNextHiveWrites(int count, DWORD error) {
  std::lock_guard<std::mutex> lock(g_write_failure_mu);
  g_write_failure_error = error;
  g_write_failures.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

// Parents must stand before their children in the tree, since ids follow the index and DecodeHive
// accepts only parents it has already read. *bytes is untouched on failure.
DWORD EncodeHive(const HiveTree& tree, std::string* bytes) {
  Db db;
  if (!db.ok()) return ERROR_OUTOFMEMORY;
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.get(), kPersistentTablesSql, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.get(), kHiveMark, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return ERROR_REGISTRY_IO_FAILED;
  }
  // Prepared after the tables are made, because SQLite looks up table and column names at prepare
  // time.
  Statement key(db.get(),
                "INSERT INTO keys(id, parent, name, fold, class, last_write) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  Statement value(db.get(),
                  "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!key.ok() || !value.ok()) return ERROR_REGISTRY_IO_FAILED;
  for (size_t i = 0; i < tree.size(); ++i) {
    const HiveKey& k = tree[i];
    // Index 0 becomes key 1. A key at index 3 whose parent is index 0 is stored with id 4 and
    // parent 1.
    const int64_t id = static_cast<int64_t>(i) + 1;
    // Held in a local because Blob binds it without a copy and Run reads it later.
    const std::string fold = FoldName(k.name);
    key.Int(1, id);
    if (k.parent >= 0) key.Int(2, k.parent + 1);
    else sqlite3_bind_null(key.get(), 2);
    key.Blob(3, i == 0 ? std::string_view() : std::string_view(k.name));
    key.Blob(4, i == 0 ? std::string_view() : std::string_view(fold));
    key.Blob(5, k.class_name);
    key.Int(6, k.last_write);
    if (!key.Run()) return ERROR_REGISTRY_IO_FAILED;
    for (const RegistryValue& v : k.values) {
      const std::string value_fold = FoldName(v.name);
      value.Int(1, id);
      value.Blob(2, v.name);
      value.Blob(3, value_fold);
      value.Int(4, v.type);
      value.Blob(5, v.data);
      if (!value.Run()) return ERROR_REGISTRY_IO_FAILED;
    }
  }
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return ERROR_REGISTRY_IO_FAILED;
  }
  sqlite3_int64 size = 0;
  // SQLite allocates this buffer, so it goes back through sqlite3_free once copied.
  unsigned char* data = sqlite3_serialize(db.get(), "main", &size, 0);
  if (data == nullptr) return ERROR_OUTOFMEMORY;
  bytes->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  sqlite3_free(data);
  return ERROR_SUCCESS;
}

// The tree is filled as rows pass, so after an error it may hold part of the file; use it only on
// ERROR_SUCCESS.
DWORD DecodeHive(std::string_view bytes, HiveTree* tree) {
  tree->clear();
  // Shorter than an SQLite header, or no database at all.
  if (bytes.size() < 100 || bytes.compare(0, 16, std::string_view("SQLite format 3\0", 16)) != 0) {
    return ERROR_NOT_REGISTRY_FILE;
  }
  Db db;
  if (!db.ok()) return ERROR_OUTOFMEMORY;
  // FREEONCLOSE needs memory from SQLite's own allocator. SQLite owns the copy from the
  // deserialize call on and frees it even if that call fails, so no path here does.
  unsigned char* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  if (copy == nullptr) return ERROR_OUTOFMEMORY;
  memcpy(copy, bytes.data(), bytes.size());
  if (sqlite3_deserialize(db.get(), "main", copy, static_cast<sqlite3_int64>(bytes.size()),
                          static_cast<sqlite3_int64>(bytes.size()),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK) {
    return ERROR_NOT_REGISTRY_FILE;
  }
  // A hostile file must not make queries run away or reach other files.
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  // Views and triggers in the file's schema then cannot call functions or virtual tables that are
  // not marked innocuous.
  sqlite3_exec(db.get(), "PRAGMA trusted_schema = OFF", nullptr, nullptr, nullptr);
  {
    Statement meta(db.get(),
                   "SELECT count(*) FROM meta WHERE (name = 'schema' AND value = '1') OR "
                   "(name = 'hive' AND value = '1')");
    // A database with the schema mark alone counts 1 and is refused; one without a meta table
    // already fails at prepare.
    if (!meta.ok() || meta.Step() != SQLITE_ROW || meta.ColumnInt(0) != 2) {
      return ERROR_NOT_REGISTRY_FILE;
    }
  }
  std::map<int64_t, int64_t> index_of;  // key id in the file -> index in the tree
  std::set<std::pair<int64_t, std::string>> names;  // (parent index, folded name)
  // typeof tells a NULL parent from a stored 0, which ColumnInt would both return as 0.
  Statement keys(db.get(),
                 "SELECT id, parent, name, class, last_write, typeof(parent) FROM keys "
                 "ORDER BY id");
  if (!keys.ok()) return ERROR_NOT_REGISTRY_FILE;
  int rc;
  while ((rc = keys.Step()) == SQLITE_ROW) {
    HiveKey k;
    const int64_t id = keys.ColumnInt(0);
    const bool top = tree->empty();
    const bool no_parent = keys.ColumnBlob(5) == "null";
    // The first row must have no parent and every later row must have one, which leaves exactly
    // one top.
    if (top != no_parent) return ERROR_NOT_REGISTRY_FILE;
    if (!top) {
      // Only ids already read are in the map, so a key naming itself or a later row is refused and
      // no cycle can form. With key 2 under key 3, id 3 is not there yet.
      auto parent = index_of.find(keys.ColumnInt(1));
      if (parent == index_of.end()) return ERROR_NOT_REGISTRY_FILE;
      k.parent = parent->second;
      k.name = keys.ColumnBlob(2);
      // The file's fold column is not consulted: names are folded anew, so "A" and "a" under one
      // parent collide whatever the file claims.
      if (k.name.empty() || k.name.size() > kMaxKeyNameLength ||
          k.name.find('\\') != std::string::npos ||
          !names.emplace(k.parent, FoldName(k.name)).second) {
        return ERROR_NOT_REGISTRY_FILE;
      }
    }
    k.class_name = keys.ColumnBlob(3);
    k.last_write = keys.ColumnInt(4);
    index_of[id] = static_cast<int64_t>(tree->size());
    tree->push_back(std::move(k));
  }
  // The loop also ends on a read error, for instance in a damaged page, so anything but
  // SQLITE_DONE refuses the file.
  if (rc != SQLITE_DONE || tree->empty()) return ERROR_NOT_REGISTRY_FILE;
  Statement vals(db.get(), "SELECT key, name, type, data FROM vals ORDER BY key, fold");
  if (!vals.ok()) return ERROR_NOT_REGISTRY_FILE;
  std::set<std::pair<int64_t, std::string>> value_names;
  while ((rc = vals.Step()) == SQLITE_ROW) {
    auto owner = index_of.find(vals.ColumnInt(0));
    if (owner == index_of.end()) return ERROR_NOT_REGISTRY_FILE;
    RegistryValue v;
    v.name = vals.ColumnBlob(1);
    const int64_t type = vals.ColumnInt(2);
    // Checked at 64 bits before narrowing: 4294967296 would otherwise become type 0. An empty name
    // is allowed here, as it is the key's default value.
    if (v.name.size() > kMaxValueNameLength || type < 0 || type > 0xFFFFFFFFll ||
        !value_names.emplace(owner->second, FoldName(v.name)).second) {
      return ERROR_NOT_REGISTRY_FILE;
    }
    v.type = static_cast<DWORD>(type);
    v.data = vals.ColumnBlob(3);
    (*tree)[static_cast<size_t>(owner->second)].values.push_back(std::move(v));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_NOT_REGISTRY_FILE;
}

namespace {

// Where a hive file's name leads, never through a symbolic link.
DWORD ResolveHivePath(const std::string& path, LeafHolder* leaf) {
  DrivePath parsed;
  const DWORD status = ParseDrivePathA(path.c_str(), false, &parsed);
  return status != ERROR_SUCCESS ? status : ResolveLeaf(parsed, true, leaf);
}

// Makes the resolved name a new private file; *fd gets it open for writing.
DWORD CreatePrivateFile(const ResolvedLeaf& leaf, int* fd) {
  *fd = -1;
  if (leaf.leaf.empty()) return ERROR_ACCESS_DENIED;
  // An early answer only. If the name appears after this check, O_EXCL fails with EEXIST, which
  // FileError maps to the same code.
  if (leaf.exists) return ERROR_ALREADY_EXISTS;
  *fd = OpenLeaf(leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, true);
  // A negative *fd means nothing was created. When fchmod fails, *fd stays open beside the error,
  // and the caller must close it and remove the file.
  if (*fd < 0) return FileError(errno);
  // The umask cannot widen what the file may show.
  return fchmod(*fd, 0600) == 0 ? ERROR_SUCCESS : FileError(errno);
}

}  // namespace

DWORD WriteHiveFile(const std::string& path, const HiveTree& tree) {
  std::string bytes;
  DWORD status = EncodeHive(tree, &bytes);
  if (status != ERROR_SUCCESS) return status;
  LeafHolder leaf;
  status = ResolveHivePath(path, &leaf);
  if (status != ERROR_SUCCESS) return status;
  int fd = -1;
  status = CreatePrivateFile(*leaf, &fd);
  if (fd < 0) return status;
  DWORD injected;
  // Injected once the file exists, so a simulated failure takes the same cleanup path as a real
  // one.
  if (status == ERROR_SUCCESS && TakeWriteFailure(&injected)) status = injected;
  size_t done = 0;
  while (status == ERROR_SUCCESS && done < bytes.size()) {
    // A write may take only part: if 4096 of 8192 bytes go out, the next round starts at offset
    // 4096.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes makes no progress and would loop forever, so it counts as a full
      // disk.
      status = n < 0 ? FileError(errno) : ERROR_DISK_FULL;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The kernel may report a failed write only at fsync or close, so both can still turn success
  // into an error; an earlier error is kept.
  if (status == ERROR_SUCCESS && fsync(fd) != 0) status = FileError(errno);
  if (close(fd) != 0 && status == ERROR_SUCCESS) status = FileError(errno);
  // Removed relative to the directory resolved above, so a path changed meanwhile cannot redirect
  // the removal.
  if (status != ERROR_SUCCESS) unlinkat(leaf->parent_fd, leaf->leaf.c_str(), 0);
  return status;
}

DWORD CreateHiveFile(const std::string& path) {
  LeafHolder leaf;
  DWORD status = ResolveHivePath(path, &leaf);
  if (status != ERROR_SUCCESS) return status;
  int fd = -1;
  status = CreatePrivateFile(*leaf, &fd);
  if (fd < 0) return status;
  close(fd);
  if (status != ERROR_SUCCESS) unlinkat(leaf->parent_fd, leaf->leaf.c_str(), 0);
  return status;
}

DWORD ReadHiveFile(const std::string& path, HiveTree* tree) {
  LeafHolder leaf;
  DWORD status = ResolveHivePath(path, &leaf);
  if (status != ERROR_SUCCESS) return status;
  // A name missing now is a missing file; one that vanishes before the open gets
  // ERROR_PATH_NOT_FOUND from FileError.
  if (!leaf->exists) return ERROR_FILE_NOT_FOUND;
  const int fd = OpenLeaf(*leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, true);
  if (fd < 0) return FileError(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = FileError(errno);
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return status == ERROR_SUCCESS ? DecodeHive(bytes, tree) : status;
}

DWORD RemoveHiveFile(const std::string& path) {
  LeafHolder leaf;
  const DWORD status = ResolveHivePath(path, &leaf);
  if (status != ERROR_SUCCESS) return status;
  if (!leaf->exists || leaf->leaf.empty()) return ERROR_FILE_NOT_FOUND;
  return unlinkat(leaf->parent_fd, leaf->leaf.c_str(), 0) == 0 ? ERROR_SUCCESS : FileError(errno);
}

DWORD PrivateHiveDirectory(std::string* dir) {
  char windows[260];
  const UINT length = GetWindowsDirectoryA(windows, sizeof windows);
  // A result as large as the buffer or larger is the size needed, not a length, and the buffer
  // then holds no usable path.
  if (length == 0 || length >= sizeof windows) return ERROR_PATH_NOT_FOUND;
  const std::string system = windows;
  const std::string temp = system + "\\TEMP";
  const std::string hives = temp + "\\HIVES";
  for (const std::string* path : {&system, &temp, &hives}) {
    LeafHolder leaf;
    DWORD status = ResolveHivePath(*path, &leaf);
    if (status != ERROR_SUCCESS) return status;
    const bool last = path == &hives;
    if (leaf->leaf.empty()) continue;  // the drive's root
    // EEXIST is accepted because another process may create the directory between the lookup and
    // this call.
    if (!leaf->exists &&
        mkdirat(leaf->parent_fd, leaf->leaf.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
      return FileError(errno);
    }
    if (!last) continue;
    // The checks and the chmod below work on this descriptor, so they concern one directory even
    // if the name is changed meanwhile.
    const int fd = openat(leaf->parent_fd, leaf->leaf.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    struct stat st;
    status = fstat(fd, &st) == 0 ? ERROR_SUCCESS : FileError(errno);
    // 077 covers the group and other bits: 0755 leaves 055 and needs closing, 0700 leaves 0.
    // Ownership is tested before the chmod, since root could change another account's directory
    // too.
    if (status == ERROR_SUCCESS && (st.st_mode & 077) != 0) {
      // Ours but open to others (made under a wide umask, or changed): close it again.
      status = st.st_uid == geteuid() && fchmod(fd, 0700) == 0 ? ERROR_SUCCESS
                                                              : ERROR_ACCESS_DENIED;
    }
    close(fd);
    if (status != ERROR_SUCCESS) return status;
  }
  *dir = hives;
  return ERROR_SUCCESS;
}

}  // namespace kel
