/*
 * Implements the ANSI registry calls as a thin layer between handles and the key store. A call
 * first turns its HKEY into a Target (store, key reference, granted rights), then checks its
 * arguments, and only then lets the store do the work and shapes the answer into the caller's
 * buffers. Rights belong to the handle and are compared here, while privileges for the hive calls
 * are read from the calling thread's identity. Opening or creating a key wraps the store's
 * reference in a RegistryKey object in the process handle table, which later calls look up again.
 * The calls that change keys or values also pass a test hook, placed after their own checks and
 * before the store is touched.
 */
#include "platform/win32/registry/registry.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/handle_table.h"
#include "platform/core/machine.h"
#include "platform/win32/registry/hive_file.h"
#include "platform/win32/registry/registry_key.h"
#include "platform/win32/security/token.h"
#include "platform/win32/registry/registry_path.h"
#include "platform/win32/registry/registry_store.h"

namespace kel {
namespace {

// Standard and generic rights, as keys understand them.
constexpr REGSAM kDelete = 0x00010000;
// Request bits that name no key right themselves. MapAccess replaces them with KEY_ rights, so
// later checks on a handle's mask need to look only at KEY_ bits and kDelete.
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;

// RegCloseKey treats this whole range, 0x80000000 to 0x80000006, as having nothing to close. It is
// wider than the four values Resolve maps to fixed keys; the other three go on to the handle table
// there.
constexpr HKEY kFirstPredefined = HKEY_CLASSES_ROOT;
constexpr HKEY kLastPredefined = 0x80000006u;

// Clears the generic bits and ORs in the key rights each stands for; other bits, kDelete among
// them, pass through unchanged. Generic read with generic write gives 0x00020019 | 0x00020006 =
// 0x0002001F. A request of 0 stays 0, and such a handle fails every check for a right.
REGSAM MapAccess(REGSAM desired) {
  REGSAM access =
      desired & ~(kMaximumAllowed | kGenericAll | kGenericExecute | kGenericWrite | kGenericRead);
  if (desired & kGenericRead) access |= KEY_READ;
  if (desired & kGenericWrite) access |= KEY_WRITE;
  if (desired & kGenericExecute) access |= KEY_EXECUTE;
  // Opening refuses no right, so the maximum allowed is simply everything.
  if (desired & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
  return access;
}

// What a handle comes down to for one call. The fields are copied out of the handle's object, and
// they mean something only after Resolve has returned ERROR_SUCCESS.
struct Target {
  RegistryStore* store = nullptr;
  KeyRef key;
  REGSAM access = 0;
};

// The key a handle names: a predefined key of the current machine, or an open key.
DWORD Resolve(HKEY handle, Target* out) {
  // Zero marks a handle that is not predefined, so the store's fixed ids must not be zero.
  int64_t fixed = 0;
  switch (handle) {
    case HKEY_LOCAL_MACHINE:
      fixed = RegistryStore::kLocalMachineId;
      break;
    case HKEY_USERS:
      fixed = RegistryStore::kUsersId;
      break;
    case HKEY_CLASSES_ROOT:
      fixed = RegistryStore::kClassesRootId;
      break;
    case HKEY_CURRENT_USER:
      fixed = RegistryStore::kDefaultUserId;
      break;
    default:
      break;
  }
  if (fixed != 0) {
    // The store is looked up from the current machine on each call, whereas an open key keeps the
    // store it was opened in.
    out->store = RegistryStore::ForRoot(CurrentMachine()->root());
    out->key = RegistryStore::FixedKey(fixed);
    out->access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  // The shared pointer keeps the object alive while its fields are copied, even if another thread
  // closes the handle meanwhile. A handle to some other kind of object comes back null and counts
  // as invalid.
  std::shared_ptr<RegistryKey> key = LookupHandleAs<RegistryKey>(handle);
  if (!key) return ERROR_INVALID_HANDLE;
  out->store = key->store();
  out->key = key->key();
  out->access = key->access();
  return ERROR_SUCCESS;
}

// The key a handle names, when the handle was opened with the `needed` rights.
DWORD ResolveWith(HKEY handle, REGSAM needed, Target* out) {
  const DWORD status = Resolve(handle, out);
  if (status != ERROR_SUCCESS) return status;
  // All the needed bits must be present, not just one of them; a mask with several rights is
  // refused if a single one is missing.
  return (out->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The key a handle names and the key names of a sub-key path below it.
DWORD ResolvePath(HKEY handle, LPCSTR sub_key, Target* target,
                  std::vector<std::string_view>* path) {
  // No right is checked here, because opening, creating and loading differ in what they ask of the
  // handle. The names are views rather than copies, so `sub_key` must stay valid as long as `path`
  // is used.
  const DWORD status = Resolve(handle, target);
  return status != ERROR_SUCCESS ? status : SplitKeyPath(sub_key, path);
}

// Puts a new RegistryKey into the handle table. `access` must already have been through MapAccess.
// When the table gives no handle, `*result` keeps the 0 its callers stored earlier.
DWORD NewHandle(RegistryStore* store, KeyRef key, REGSAM access, PHKEY result) {
  const HANDLE handle = InsertHandle(std::make_shared<RegistryKey>(store, key, access));
  if (handle == 0) return ERROR_NOT_ENOUGH_MEMORY;
  *result = handle;
  return ERROR_SUCCESS;
}

// Copies `text` and its terminator into `buffer` of `*size` characters; `*size` becomes the
// length without terminator. When it does not fit: ERROR_MORE_DATA, nothing copied, and
// `*size` the size needed, terminator included.
DWORD CopyName(const std::string& text, char* buffer, DWORD* size) {
  // Equality fails too, since the terminator needs a place. "abc" with *size 3 sets *size to 4 and
  // copies nothing; with *size 4 it is copied and *size becomes 3. A *size of 0 always ends here,
  // so the buffer is not touched.
  if (text.size() >= *size) {
    *size = static_cast<DWORD>(text.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Splits a 64-bit tick count into two halves: 0x0000000123456789 gives low 0x23456789 and high 1.
// The unsigned cast comes first so that the shift brings in zeros, not sign bits.
void ToFileTime(int64_t ticks, FILETIME* time) {
  time->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

// Turns a null name into an empty one, so both reach the store as the default value. The length is
// checked here, before the store or the fault hook sees the call.
DWORD ValueName(LPCSTR value_name, std::string_view* name) {
  *name = value_name ? std::string_view(value_name) : std::string_view();
  return name->size() > kMaxValueNameLength ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The fault hook.
std::atomic<int> g_failures_left{0};
// Guards g_failure_error and keeps it paired with the count: a new error and its count are set
// under one lock, so a failure is never taken with the error of an earlier setting.
std::mutex g_failure_mu;
LSTATUS g_failure_error = ERROR_SUCCESS;

// Uses up one injected failure and reports its error, or returns false and leaves `*error` unset.
// Callers must run their argument and handle checks first, or a refused call would use up a
// failure meant for a valid one.
bool TakeInjectedFailure(LSTATUS* error) {
  // Spares ordinary calls the lock when no failure is set.
  if (g_failures_left.load(std::memory_order_relaxed) <= 0) return false;
  std::lock_guard<std::mutex> lock(g_failure_mu);
  // Checked again because another thread may have taken the last failure between the first test
  // and the lock; without this the count would fall below zero.
  if (g_failures_left.load(std::memory_order_relaxed) <= 0) return false;
  g_failures_left.fetch_sub(1, std::memory_order_relaxed);
  *error = g_failure_error;
  return true;
}

// Whether the calling thread's identity (its token while it impersonates) has the privilege
// enabled: a privilege merely held does not let a thread save or restore hives.
bool PrivilegeEnabled(bool backup) {
  // The identity is read afresh on each call, so a change of token or privilege counts from the
  // next check on. While the thread impersonates, the process's own privileges do not help it.
  const std::optional<TokenIdentity> impersonated = CurrentThreadImpersonation();
  const TokenIdentity identity = impersonated ? *impersonated : ProcessIdentity();
  return backup ? identity.backup_enabled : identity.restore_enabled;
}

// The hives the machine runs on, which stay in use until it stops, and the roots above them.
bool IsMachineHive(const std::vector<std::string>& path) {
  if (path.size() == 1) return true;  // a root holds them all
  // Only the hive's top key matches. A key deeper inside, such as one three names long, is not
  // held back and can be restored by itself.
  if (path.size() != 2) return false;
  // Folding makes the comparison ignore case, so the literals below must stay in lower case.
  const std::string root = FoldName(path[0]), name = FoldName(path[1]);
  if (root == "hkey_users") return name == ".default";
  return root == "hkey_local_machine" &&
         (name == "system" || name == "software" || name == "sam" || name == "security");
}

}  // namespace

// Replaces whatever was set before rather than adding to it. A negative count is stored as 0,
// which clears the hook.
void FailNextRegistryWrites(int count, LSTATUS error) {
  std::lock_guard<std::mutex> lock(g_failure_mu);
  g_failure_error = error;
  g_failures_left.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

}  // namespace kel

using kel::KeyRef;
using kel::Target;

// Opens the key if it exists and creates it otherwise; the store decides which and reports it in
// `how`. `*result` is cleared before anything else can fail, so a failed call leaves no stale
// handle there.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD /*reserved*/, LPSTR class_name,
                        DWORD options, REGSAM desired, SECURITY_ATTRIBUTES* /*security*/,
                        PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  Target target;
  std::vector<std::string_view> path;
  DWORD status = kel::ResolvePath(key, sub_key, &target, &path);
  if (status != ERROR_SUCCESS) return status;
  LSTATUS injected;
  if (kel::TakeInjectedFailure(&injected)) return injected;
  KeyRef created;
  DWORD how = 0;
  // The create right is handed over as a flag instead of being checked here, because only the
  // store learns whether the key already exists, and opening an existing key does not need it.
  status = target.store->CreateKey(target.key, path, class_name ? class_name : "",
                                   (options & REG_OPTION_VOLATILE) != 0,
                                   (target.access & KEY_CREATE_SUB_KEY) != 0, &created, &how);
  if (status == ERROR_SUCCESS) {
    // The new handle's rights come from `desired` alone, not from those of the parent handle.
    status = kel::NewHandle(target.store, created, kel::MapAccess(desired), result);
  }
  // The disposition is written only when the caller really gets a handle.
  if (status == ERROR_SUCCESS && disposition) *disposition = how;
  return static_cast<LSTATUS>(status);
}

// Asks no right of the parent handle, so even one opened with no access can serve as a starting
// point. The fault hook is not consulted, since opening is not a write.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD /*options*/, REGSAM desired,
                      PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  Target target;
  std::vector<std::string_view> path;
  DWORD status = kel::ResolvePath(key, sub_key, &target, &path);
  if (status != ERROR_SUCCESS) return status;
  KeyRef opened;
  status = target.store->OpenKey(target.key, path, &opened);
  if (status == ERROR_SUCCESS) {
    status = kel::NewHandle(target.store, opened, kel::MapAccess(desired), result);
  }
  return static_cast<LSTATUS>(status);
}

// Hands back the predefined key itself rather than a new handle, so nothing enters the handle
// table and RegCloseKey on the result does nothing. `*result` is written only on success.
LSTATUS RegConnectRegistryA(LPCSTR machine, HKEY key, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_HANDLE;
  if (machine != nullptr && machine[0] != '\0') {
    std::string_view name(machine);
    // Only one leading pair of backslashes is dropped; any further one stays part of the name and
    // makes the comparison fail.
    if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') name.remove_prefix(2);
    const std::string& own = kel::CurrentMachine()->name();
    // Equal lengths are settled first, which keeps own[i] within bounds in the loop. The casts to
    // unsigned char are needed because std::toupper is undefined for negative values other than
    // EOF.
    bool same = name.size() == own.size();
    for (size_t i = 0; same && i < name.size(); ++i) {
      same = std::toupper(static_cast<unsigned char>(name[i])) ==
             std::toupper(static_cast<unsigned char>(own[i]));
    }
    if (!same) return ERROR_BAD_NETPATH;
  }
  *result = key;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key >= kel::kFirstPredefined && key <= kel::kLastPredefined) return ERROR_SUCCESS;
  // The handle table holds other kinds of objects too, so the type is checked before removal;
  // otherwise this call could close a handle that is not a key. If another thread closes the key
  // in between, RemoveHandle fails and the answer is ERROR_INVALID_HANDLE.
  if (!kel::LookupHandleAs<kel::RegistryKey>(key)) return ERROR_INVALID_HANDLE;
  return kel::RemoveHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Checks the right, the name, the data pointer and the fault hook in that order, then passes the
// bytes on without looking at whether they suit `type`.
LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD /*reserved*/, DWORD type,
                       const BYTE* data, DWORD size) {
  Target target;
  DWORD status = kel::ResolveWith(key, KEY_SET_VALUE, &target);
  if (status != ERROR_SUCCESS) return status;
  std::string_view name;
  status = kel::ValueName(value_name, &name);
  if (status != ERROR_SUCCESS) return status;
  if (data == nullptr && size != 0) return ERROR_NOACCESS;
  LSTATUS injected;
  if (kel::TakeInjectedFailure(&injected)) return injected;
  // The explicit size lets data contain zero bytes, and no terminator is added. Null data with
  // size 0 becomes an empty value.
  const std::string_view bytes(data ? reinterpret_cast<const char*>(data) : "", size);
  return static_cast<LSTATUS>(target.store->SetValue(target.key, name, type, bytes));
}

// Fetches the whole value first and then fits it to the caller's buffer, so a query for the size
// alone costs the same read.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD /*reserved*/, LPDWORD type,
                         BYTE* data, LPDWORD size) {
  Target target;
  DWORD status = kel::ResolveWith(key, KEY_QUERY_VALUE, &target);
  if (status != ERROR_SUCCESS) return status;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  std::string_view name;
  status = kel::ValueName(value_name, &name);
  if (status != ERROR_SUCCESS) return status;
  kel::RegistryValue value;
  status = target.store->QueryValue(target.key, name, &value);
  if (status != ERROR_SUCCESS) return status;
  // Set before the size test, so the caller learns the type even with ERROR_MORE_DATA.
  if (type) *type = value.type;
  if (size) {
    const DWORD needed = static_cast<DWORD>(value.data.size());
    if (data) {
      // A 6-byte value with *size 4 sets *size to 6 and copies nothing. With null data the same 6
      // is reported, but as success.
      if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
      }
      std::memcpy(data, value.data.data(), needed);
    }
    *size = needed;
  }
  return ERROR_SUCCESS;
}

// Names one subkey by position. The index is applied anew on each call, so adding or deleting
// subkeys during a loop can shift what an index means.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD /*reserved*/,
                      LPSTR class_name, LPDWORD class_size, FILETIME* last_write) {
  Target target;
  DWORD status = kel::ResolveWith(key, KEY_ENUMERATE_SUB_KEYS, &target);
  if (status != ERROR_SUCCESS) return status;
  if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
  if (class_name != nullptr && class_size == nullptr) return ERROR_INVALID_PARAMETER;
  kel::RegistryKeyEntry entry;
  status = target.store->EnumKey(target.key, index, &entry);
  if (status != ERROR_SUCCESS) return status;
  // A name that does not fit does not end the call: the class and time are still filled in, so one
  // failed call reports both sizes needed. The first error is the one returned.
  status = kel::CopyName(entry.name, name, name_size);
  if (class_name) {
    const DWORD class_status = kel::CopyName(entry.class_name, class_name, class_size);
    if (status == ERROR_SUCCESS) status = class_status;
  } else if (class_size) {
    *class_size = static_cast<DWORD>(entry.class_name.size());
  }
  if (last_write) kel::ToFileTime(entry.last_write, last_write);
  return static_cast<LSTATUS>(status);
}

// Passes a copy of the size, so after ERROR_MORE_DATA the caller is not told how much room is
// needed and must pick a larger buffer itself.
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size) {
  DWORD size = name_size;
  return RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

// Name and data are fitted separately. When one buffer is too small the other may still be filled,
// and both sizes are updated, so a caller can enlarge both before one retry.
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_size,
                      LPDWORD /*reserved*/, LPDWORD type, BYTE* data, LPDWORD data_size) {
  Target target;
  DWORD status = kel::ResolveWith(key, KEY_QUERY_VALUE, &target);
  if (status != ERROR_SUCCESS) return status;
  if (value_name == nullptr || value_name_size == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  kel::RegistryValue value;
  status = target.store->EnumValue(target.key, index, &value);
  if (status != ERROR_SUCCESS) return status;
  if (type) *type = value.type;
  status = kel::CopyName(value.name, value_name, value_name_size);
  if (data_size) {
    const DWORD needed = static_cast<DWORD>(value.data.size());
    if (data) {
      // Leaves an earlier name error in place when the data fits; a shortage in either gives the
      // same ERROR_MORE_DATA.
      if (*data_size < needed) status = ERROR_MORE_DATA;
      else std::memcpy(data, value.data.data(), needed);
    }
    *data_size = needed;
  }
  return static_cast<LSTATUS>(status);
}

// Each output is optional. A class buffer that is too small affects only the returned status: the
// counts, lengths and time are still written.
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD /*reserved*/,
                         LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                         LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                         LPDWORD security_descriptor_size, FILETIME* last_write) {
  Target target;
  DWORD status = kel::ResolveWith(key, KEY_QUERY_VALUE, &target);
  if (status != ERROR_SUCCESS) return status;
  if (class_name != nullptr && class_size == nullptr) return ERROR_INVALID_PARAMETER;
  kel::RegistryKeyInfo info;
  status = target.store->QueryInfo(target.key, &info);
  if (status != ERROR_SUCCESS) return status;
  if (class_name) {
    status = kel::CopyName(info.class_name, class_name, class_size);
  } else if (class_size) {
    *class_size = static_cast<DWORD>(info.class_name.size());
  }
  if (sub_keys) *sub_keys = info.sub_keys;
  if (max_sub_key_len) *max_sub_key_len = info.max_sub_key_len;
  if (max_class_len) *max_class_len = info.max_class_len;
  if (values) *values = info.values;
  if (max_value_name_len) *max_value_name_len = info.max_value_name_len;
  if (max_value_len) *max_value_len = info.max_value_len;
  // No descriptor size is taken from the store; the answer is fixed at 0.
  if (security_descriptor_size) *security_descriptor_size = 0;
  if (last_write) kel::ToFileTime(info.last_write, last_write);
  return static_cast<LSTATUS>(status);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  Target target;
  DWORD status = kel::Resolve(key, &target);
  if (status != ERROR_SUCCESS) return status;
  // Null is refused here, unlike an empty string, which goes on to name the key itself.
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> path;
  status = kel::SplitKeyPath(sub_key, &path);
  if (status != ERROR_SUCCESS) return status;
  // Only deleting the handle's own key asks for a right on it. KEY_ALL_ACCESS (0x000F003F)
  // contains kDelete, whereas KEY_WRITE (0x00020006) does not. For a path below the handle no
  // right is checked.
  if (path.empty() && (target.access & kel::kDelete) == 0) return ERROR_ACCESS_DENIED;
  LSTATUS injected;
  if (kel::TakeInjectedFailure(&injected)) return injected;
  return static_cast<LSTATUS>(target.store->DeleteKey(target.key, path));
}

// Runs the same checks in the same order as RegSetValueExA, so a null or empty name deletes the
// default value.
LSTATUS RegDeleteValueA(HKEY key, LPCSTR value_name) {
  Target target;
  DWORD status = kel::ResolveWith(key, KEY_SET_VALUE, &target);
  if (status != ERROR_SUCCESS) return status;
  std::string_view name;
  status = kel::ValueName(value_name, &name);
  if (status != ERROR_SUCCESS) return status;
  LSTATUS injected;
  if (kel::TakeInjectedFailure(&injected)) return injected;
  return static_cast<LSTATUS>(target.store->DeleteValue(target.key, name));
}

// Reads the subtree into memory before the file is made, so a key that cannot be read leaves no
// file behind. The handle itself needs no particular right; the backup privilege decides.
LSTATUS RegSaveKeyA(HKEY key, LPCSTR file, SECURITY_ATTRIBUTES* /*security*/) {
  Target target;
  DWORD status = kel::Resolve(key, &target);
  if (status != ERROR_SUCCESS) return status;
  if (file == nullptr || file[0] == '\0') return ERROR_INVALID_PARAMETER;
  if (!kel::PrivilegeEnabled(true)) return ERROR_PRIVILEGE_NOT_HELD;
  kel::HiveTree tree;
  status = target.store->ReadSubtree(target.key, &tree);
  if (status != ERROR_SUCCESS) return status;
  return static_cast<LSTATUS>(kel::WriteHiveFile(file, tree));
}

LSTATUS RegRestoreKeyA(HKEY key, LPCSTR file, DWORD /*flags*/) {
  Target target;
  DWORD status = kel::Resolve(key, &target);
  if (status != ERROR_SUCCESS) return status;
  if (file == nullptr || file[0] == '\0') return ERROR_INVALID_PARAMETER;
  if (!kel::PrivilegeEnabled(false)) return ERROR_PRIVILEGE_NOT_HELD;
  std::vector<std::string> path;
  // The test uses the key's path in the store rather than the handle, so a machine hive is
  // recognised whichever handle or spelling led to it.
  status = target.store->KeyPath(target.key, &path);
  if (status != ERROR_SUCCESS) return status;
  if (kel::IsMachineHive(path)) return ERROR_SHARING_VIOLATION;
  kel::HiveTree tree;
  // The file is read completely before the store is changed, so an unreadable or malformed hive
  // leaves the key as it was.
  status = kel::ReadHiveFile(file, &tree);
  if (status != ERROR_SUCCESS) return status;
  return static_cast<LSTATUS>(target.store->ReplaceSubtree(target.key, tree));
}

LSTATUS RegLoadKeyA(HKEY key, LPCSTR sub_key, LPCSTR file) {
  // Compares the handle value itself, so an opened handle to one of these roots is refused as
  // well.
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_PARAMETER;
  Target target;
  std::vector<std::string_view> path;
  DWORD status = kel::ResolvePath(key, sub_key, &target, &path);
  if (status != ERROR_SUCCESS) return status;
  // Exactly one name is allowed: "Extra" passes, while an empty path or "Extra\Sub" does not,
  // since a hive is mounted directly under the root.
  if (path.size() != 1 || file == nullptr || file[0] == '\0') return ERROR_INVALID_PARAMETER;
  if (!kel::PrivilegeEnabled(false)) return ERROR_PRIVILEGE_NOT_HELD;
  kel::HiveTree tree;
  status = kel::ReadHiveFile(file, &tree);
  if (status != ERROR_SUCCESS) return status;
  KeyRef loaded;
  // The store receives both the parsed tree and the file name. No handle is returned; the caller
  // opens the new key by its path.
  return static_cast<LSTATUS>(target.store->LoadSubtree(target.key, path[0], tree, file, &loaded));
}

// Nothing in the live hive changes here. The steps run from checks, through reading both trees, to
// writing the old copy and recording the replacement last, so a failure at any step leaves nothing
// pending.
LSTATUS RegReplaceKeyA(HKEY key, LPCSTR sub_key, LPCSTR new_file, LPCSTR old_file) {
  Target target;
  std::vector<std::string_view> names;
  DWORD status = kel::ResolvePath(key, sub_key, &target, &names);
  if (status != ERROR_SUCCESS) return status;
  if (new_file == nullptr || new_file[0] == '\0' || old_file == nullptr || old_file[0] == '\0') {
    return ERROR_INVALID_PARAMETER;
  }
  if (!kel::PrivilegeEnabled(false) || !kel::PrivilegeEnabled(true)) {
    return ERROR_PRIVILEGE_NOT_HELD;
  }
  KeyRef hive;
  status = target.store->OpenKey(target.key, names, &hive);
  if (status != ERROR_SUCCESS) return status;
  // A volatile key is gone by the next boot, when the replacement would be applied.
  if (hive.is_volatile) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> path;
  status = target.store->KeyPath(hive, &path);
  if (status != ERROR_SUCCESS) return status;
  kel::HiveTree replacement, current;
  // The parsed tree serves only as a check that the file is a usable hive now; what gets recorded
  // below is the file's name, so the file must stay in place.
  status = kel::ReadHiveFile(new_file, &replacement);
  if (status != ERROR_SUCCESS) return status;
  status = target.store->ReadSubtree(hive, &current);
  if (status != ERROR_SUCCESS) return status;
  // Returning on failure here matters for the cleanup below: old_file is removed only when this
  // call wrote it, so a file that already existed under that name is not deleted.
  status = kel::WriteHiveFile(old_file, current);
  if (status != ERROR_SUCCESS) return status;
  status = target.store->AddPendingReplacement(path, new_file);
  // Nothing is pending: the old copy would be a stray copy of the hive.
  if (status != ERROR_SUCCESS) kel::RemoveHiveFile(old_file);
  return static_cast<LSTATUS>(status);
}
