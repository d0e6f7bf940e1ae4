// The registry store of one machine: an embedded SQLite store under <root>/registry.
//
// Files (created on first use, see Open):
//   <root>/registry/                    mode 0755
//   <root>/registry/live/               mode 0700, what the store's owner reads and writes:
//     persistent.db                     the persistent keys (rollback journal)
//     volatile.db                       the volatile keys; emptied when the machine's boot id
//                                       differs from the one it recorded
//   <root>/registry/persistent.db       mode 0644, published copies of the two live files,
//   <root>/registry/volatile.db         for every other account
// The owner is whoever may write the live directory and files (root, on a real machine). Other
// accounts can neither open the live files nor lock them, so no reader of theirs can make the
// owner's writes wait or fail, and the owner never reads a file another account could write.
// After every change the owner copies both live files (under a lock that every owner's change
// holds, so copies are published in commit order) and renames the copies over the published
// ones; the two copies carry the same random tag in their header's user version, so a reader
// that meets one old and one new copy opens them again. Published copies are never changed in
// place: readers open them immutable, with no locks at all, and notice a newer copy by the link
// count of the one they hold.
// Changes are refused with ERROR_ACCESS_DENIED when the calling thread (its fsuid, fsgid, groups
// and capabilities, so impersonation counts) may not write the live files and their directory.
// At open, the owner rolls back what a killed writer left, removes the super-journals and
// temporaries that nothing else would remove, and publishes again when the copies are stale.
//
// Schema, the same shape in both files so that whole subtrees can later be saved and restored:
//   keys(id, [parent_kind,] parent, name, fold, class, last_write)
//   vals(key, name, fold, type, data)
//   meta(name, value)                 "schema" = 1, "instance" = random id of the file;
//                                     in volatile.db also "boot_id"
// `name` keeps the case of the first creation, `fold` (ASCII lower case) is what names are
// compared and ordered by; all names are BLOBs, bound as parameters, never SQL or paths.
// Persistent keys have persistent parents; a volatile key's parent is either a persistent key
// (parent_kind 0) or a volatile one (parent_kind 1). Key ids are never reused (AUTOINCREMENT),
// so a handle to a deleted key never finds another key.
//
// Fixed persistent keys: 1 HKEY_LOCAL_MACHINE, 2 HKEY_USERS, 3 HKEY_LOCAL_MACHINE\SOFTWARE,
// 4 HKEY_LOCAL_MACHINE\SOFTWARE\Classes, 5 HKEY_USERS\.DEFAULT. They cannot be deleted.
//
// Thread safety: one connection per store and process, every operation under the store's
// mutex. Connections never cross fork(): a fork closes them in the parent (they reopen on next
// use), so a child opens its own. Owner processes serialise through SQLite's file locks, with
// a busy timeout and whole-transaction retries.
#ifndef PLATFORM_WIN32_REGISTRY_REGISTRY_STORE_H_
#define PLATFORM_WIN32_REGISTRY_REGISTRY_STORE_H_

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/win_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kel {

// One key of a store.
struct KeyRef {
  bool is_volatile = false;
  int64_t id = 0;
  // The store's incarnation when the key was found: a store whose files were replaced under it
  // (removed and made again) starts a new one, and keys of an older one are gone.
  uint64_t incarnation = 0;
};

struct RegistryKeyInfo {
  std::string class_name;
  DWORD sub_keys = 0;
  DWORD max_sub_key_len = 0;  // characters, without terminator
  DWORD max_class_len = 0;
  DWORD values = 0;
  DWORD max_value_name_len = 0;
  DWORD max_value_len = 0;  // bytes
  // 100-ns intervals since 1601: when the key was made, or its values or subkeys last changed.
  int64_t last_write = 0;
};

struct RegistryKeyEntry {
  std::string name;
  std::string class_name;
  int64_t last_write = 0;
};

struct RegistryValue {
  std::string name;
  DWORD type = 0;
  std::string data;
};

// The tables of the persistent file (without its fixed keys); hive files are made of them too.
extern const char kPersistentTablesSql[];

// One key of a saved subtree. The tree's first key is the subtree's top (its name is not used);
// every other key names its parent by index, and parents come before their children.
struct HiveKey {
  int64_t parent = -1;
  std::string name;
  std::string class_name;
  int64_t last_write = 0;
  std::vector<RegistryValue> values;
};
using HiveTree = std::vector<HiveKey>;

class RegistryStore {
 public:
  // The fixed keys (see the file comment).
  static constexpr int64_t kLocalMachineId = 1;
  static constexpr int64_t kUsersId = 2;
  static constexpr int64_t kClassesRootId = 4;
  static constexpr int64_t kDefaultUserId = 5;
  static constexpr int64_t kLastFixedId = 5;

  // The store of the machine whose root is `root`; made on first use, lives as long as the
  // process. Never null.
  static RegistryStore* ForRoot(const std::string& root);

  // A fixed key; valid in every incarnation.
  static KeyRef FixedKey(int64_t id) { return KeyRef{false, id, 0}; }

  // Every operation answers ERROR_SUCCESS or a Win32 code. A `base` or `key` that no longer
  // exists answers ERROR_KEY_DELETED.

  // Follows `path` from `base`; ERROR_FILE_NOT_FOUND when a name is missing.
  DWORD OpenKey(KeyRef base, const std::vector<std::string_view>& path, KeyRef* out);
  // Follows `path` from `base`, creating what is missing with `class_name` (volatile when
  // `want_volatile`). `may_create_child` says whether the caller may create a key directly
  // under `base` (ERROR_ACCESS_DENIED when it must and may not). Missing intermediate keys
  // are persistent, or volatile beneath a volatile key. A missing non-volatile last key under a
  // volatile one answers ERROR_CHILD_MUST_BE_VOLATILE; an existing key is opened whatever its
  // kind. `*disposition` is REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  DWORD CreateKey(KeyRef base, const std::vector<std::string_view>& path,
                  std::string_view class_name, bool want_volatile, bool may_create_child,
                  KeyRef* out, DWORD* disposition);
  // Deletes the key at `path` below `base` (`base` itself when `path` is empty). A key with
  // subkeys or a fixed key answers ERROR_ACCESS_DENIED.
  DWORD DeleteKey(KeyRef base, const std::vector<std::string_view>& path);

  DWORD SetValue(KeyRef key, std::string_view name, DWORD type, std::string_view data);
  DWORD QueryValue(KeyRef key, std::string_view name, RegistryValue* out);
  DWORD DeleteValue(KeyRef key, std::string_view name);

  // Entry `index` of the subkeys (values), ordered by folded name; ERROR_NO_MORE_ITEMS past
  // the end.
  DWORD EnumKey(KeyRef key, DWORD index, RegistryKeyEntry* out);
  DWORD EnumValue(KeyRef key, DWORD index, RegistryValue* out);
  DWORD QueryInfo(KeyRef key, RegistryKeyInfo* out);

  // Whether the calling thread may change the store's files (ERROR_SUCCESS, or
  // ERROR_ACCESS_DENIED).
  DWORD CheckWriteAccess();

  // Hives. A saved subtree holds persistent keys only (volatile keys vanish with the boot
  // anyway); a volatile `key` answers ERROR_INVALID_PARAMETER.
  DWORD ReadSubtree(KeyRef key, HiveTree* out);
  // Replaces the values, class and subkeys of `key` with `tree`, in one transaction. The fixed
  // keys inside it stay (with the tree's content when it names them) so the predefined keys
  // keep working.
  DWORD ReplaceSubtree(KeyRef key, const HiveTree& tree);
  // Makes `name` directly under the root `root` holding `tree` (ERROR_ALREADY_EXISTS when
  // present) and lists it in hivelist with `file`.
  DWORD LoadSubtree(KeyRef root, std::string_view name, const HiveTree& tree,
                    const std::string& file, KeyRef* out);
  // The names from the root down to `key` ("HKEY_LOCAL_MACHINE", "SOFTWARE", ...).
  DWORD KeyPath(KeyRef key, std::vector<std::string>* names);
  // Records that at the machine's next boot the subtree at `path` (names from the root) is
  // replaced by the hive file `new_file`, which is then removed. ERROR_MR_MID_NOT_FOUND (317)
  // while one is pending for the same key.
  DWORD AddPendingReplacement(const std::vector<std::string>& path, const std::string& new_file);

  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

 private:
  explicit RegistryStore(std::string root);
  ~RegistryStore() = delete;  // lives as long as the process

  // The process's list of stores and its fork handlers.
  friend struct StoreList;

  // REQUIRES: mu_ held. Opens the connection when closed; with `entry`, also notices files
  // replaced under it and a new boot (the entry points that resolve paths pass it).
  DWORD EnsureOpen(bool entry);
  DWORD OpenLocked();
  void CloseLocked();
  // REQUIRES: mu_ held, connection open. Empties the volatile keys after a boot, or hides them
  // while they are stale and this process may not empty them.
  DWORD CheckBootLocked();
  // REQUIRES: mu_ held. Before a change: the calling thread's right to write the files, a
  // connection that can write, and volatile keys of the current boot.
  DWORD EnsureWritable();
  // SQLite result to Win32 code (kRetry for a busy store).
  DWORD MapSqlite(int rc);

  // REQUIRES: mu_ held, connection open. Runs `body` in a transaction that holds from its
  // start the write locks `locks` asks for (none: a read), retrying the whole of it while
  // another process holds the store.
  template <class Body>
  DWORD Transact(int locks, Body&& body);
  // Transact without the publish lock and the copies.
  template <class Body>
  DWORD RunTransaction(int locks, Body&& body);
  // REQUIRES: mu_ held, inside a transaction. Takes the read locks of both files at once,
  // persistent first: the order in which key changes take their write locks. An SQLite code.
  int LockForReading();

  // An operation on an open key: under mu_, with the connection open (and, for `locks` other
  // than a read, the right to write), runs `body` in a transaction once the key is found to
  // exist (ERROR_KEY_DELETED otherwise).
  template <class Body>
  DWORD OnKey(KeyRef key, int locks, Body&& body);

  // Transaction bodies' building blocks (REQUIRES: inside Transact). Return a Win32 code, or
  // kRetry when the store is busy.
  // ERROR_KEY_DELETED when the key no longer exists (or belongs to replaced files).
  DWORD CheckKey(KeyRef key);
  DWORD FindChild(KeyRef parent, const std::string& fold, KeyRef* child, bool* found);
  // `parent`, when given, receives the key above `out` (when `path` is not empty).
  DWORD Walk(KeyRef base, const std::vector<std::string_view>& path, KeyRef* out,
             KeyRef* parent);
  DWORD HasChildren(KeyRef key, bool* any);
  DWORD Touch(KeyRef key, int64_t now);
  // The child `name` of `parent`, made (persistent, or volatile when `make_volatile`) when
  // missing.
  DWORD EnsureChild(KeyRef parent, std::string_view name, bool make_volatile, int64_t now,
                    KeyRef* out);
  DWORD ReplaceSubtreeBody(KeyRef key, const HiveTree& tree, int64_t now);
  // REQUIRES: mu_ held, live connection open, after this process emptied the volatile keys of a
  // past boot. Makes the machine's own hives and lists them in hivelist, then applies the
  // replacements that waited for this boot.
  void BootLocked();
  std::string PendingPath() const { return live_dir_ + "/pending-replace"; }

  sqlite3_stmt* Statement(int which);

  // REQUIRES: mu_ held. The live files, for a thread that may write them.
  DWORD OpenLiveLocked();
  // REQUIRES: mu_ held. The published copies, for any other thread.
  DWORD OpenPublishedLocked();
  // REQUIRES: mu_ held, connection open. The schema check, the instance and the statements.
  DWORD FinishOpenLocked();
  // REQUIRES: mu_ held, live connection open, publish lock held. Copies both live files to the
  // published names.
  DWORD PublishLocked();
  // REQUIRES: mu_ held, live connection open. Whether the published copies are those of the
  // live files as they stand.
  bool PublishedCurrentLocked();
  // The lock every owner's change holds from its start until its copies are published; false
  // when another owner process kept it longer than a change may wait.
  bool LockPublish();
  void UnlockPublish();

  const std::string root_;
  const std::string dir_;
  const std::string live_dir_;
  const std::string live_persistent_path_;
  const std::string live_volatile_path_;
  const std::string persistent_path_;  // published copies
  const std::string volatile_path_;

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  bool writable_ = false;
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* read_lock_ = nullptr;  // see LockForReading
  // Descriptors of the two files as opened, to notice them removed or replaced (a link count
  // of 0); closed only after the connection, so SQLite's locks are never dropped by them.
  int persistent_fd_ = -1, volatile_fd_ = -1;
  // The live directory, opened for its flock (the publish lock); -1 on a published copy.
  int live_dir_fd_ = -1;
  // A copy failed after a committed change: the next change (or open) publishes again.
  bool publish_stale_ = false;
  int publish_holds_ = 0;  // nested holds of the publish lock
  // The random ids the two files were made with; a change starts a new incarnation.
  std::string instance_;
  uint64_t incarnation_ = 1;
  // The boot id the volatile keys were last found valid for; volatile keys stay hidden while
  // the recorded boot id is stale and this process cannot empty them.
  std::string verified_boot_;
  bool volatile_hidden_ = false;
};

}  // namespace kel

#endif  // PLATFORM_WIN32_REGISTRY_REGISTRY_STORE_H_
