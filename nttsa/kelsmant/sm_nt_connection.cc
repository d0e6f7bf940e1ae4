/*
 * Logs a user on for the backup engine, runs the data set operations under that user's identity,
 * and answers the engine's questions about drives, name spaces and sizes. Connect decides whether
 * the thread needs a token from the authentication pipe or can use the caller's own, and records
 * which privileges it holds. Later operations depend on that state: BeginCall puts the logon's
 * token on the thread, EndCall takes it off where required, and the data set methods go through
 * InCall. The resource queries share one list of names, which is built on demand.
 */
#include "nttsa/kelsmant/sm_nt_connection.h"

#include <strings.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "nttsa/kelsmant/sm_auth_pipe.h"
#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/handle_table.h"
#include "platform/core/system_info.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/drives.h"
#include "platform/win32/network/wksta_info.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/security/security.h"
#include "tsaresp/protocol/string_buffer.h"

namespace {

constexpr DWORD kNameBufferSize = kLogonNamePartMax + 1;
constexpr DWORD kTokenBufferSize = 512;
// The largest block size the engine's 16-bit field carries.
constexpr uint32_t kMaxBlockSize = 32768;

// The password text of an authentication record, always terminated, wiped on destruction.
class PasswordCopy {
 public:
  // A missing record or a count of 0 gives an empty text. Only a failed allocation leaves text()
  // null, which Connect reports as out of memory.
  explicit PasswordCopy(const void* authentication) {
    const uint16_t count = authentication == nullptr ? 0 : AuthRecordCount(authentication);
    // The sum is made in size_t, so a count of 65535 does not wrap, and calloc's zero in the extra
    // byte is the terminator.
    text_ = static_cast<char*>(calloc(size_t{count} + 1, 1));
    if (text_ != nullptr && count > 0) {
      memcpy(text_, AuthRecordText(authentication), count);
      size_ = size_t{count} + 1;
    }
  }
  ~PasswordCopy() {
    // A plain memset just before free could be optimised away; explicit_bzero is not.
    if (text_ != nullptr) explicit_bzero(text_, size_);
    free(text_);
  }
  // A copy would free the same buffer twice.
  PasswordCopy(const PasswordCopy&) = delete;
  PasswordCopy& operator=(const PasswordCopy&) = delete;
  const char* text() const { return text_; }

 private:
  char* text_ = nullptr;
  size_t size_ = 1;
};

// The LAN group of a domain controller, or false.
bool DomainControllerGroup(std::string* group) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  char product[256] = {};
  // One byte is held back because a registry string may be stored without its terminator; the
  // zeroed last byte then ends it.
  DWORD size = sizeof product - 1;
  DWORD type = 0;
  const bool controller =
      RegQueryValueExA(key, "ProductType", nullptr, &type, reinterpret_cast<BYTE*>(product),
                       &size) == ERROR_SUCCESS &&
      strcasecmp(product, "LANMANNT") == 0;
  RegCloseKey(key);
  // "LANMANNT" marks a domain controller. On other machines the caller keeps the computer name as
  // the domain.
  if (!controller) return false;
  BYTE* buffer = nullptr;
  if (NetWkstaGetInfo(nullptr, 100, &buffer) != NERR_Success) return false;
  const auto* info = reinterpret_cast<const WKSTA_INFO_100*>(buffer);
  std::string narrow;
  // The group is cut at 99 characters, and a character above 0xFF, which one byte cannot hold,
  // becomes '?'.
  for (LPCWSTR c = info->wki100_langroup; c != nullptr && *c != 0 && narrow.size() < 99; ++c) {
    narrow += *c < 0x100 ? static_cast<char>(*c) : '?';
  }
  // The string was copied first, since wki100_langroup points into this buffer.
  NetApiBufferFree(buffer);
  *group = narrow;
  return true;
}

// The caller's account and its domain, from the thread's token or else the process's.
bool CallerAccount(std::string* account, std::string* domain) {
  HANDLE token = 0;
  // The thread's token wins, because a thread that is already impersonating acts as that account;
  // a thread without a token acts as the process.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  alignas(8) BYTE buffer[kTokenBufferSize];
  DWORD length = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length);
  CloseHandle(token);
  if (!ok) return false;
  // user.User.Sid points into `buffer`, not into this copy, so the buffer has to stay alive until
  // the account lookup is done.
  TOKEN_USER user;
  memcpy(&user, buffer, sizeof user);
  char name[kNameBufferSize] = {};
  char name_domain[kNameBufferSize] = {};
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof name_domain;
  SID_NAME_USE use{};
  if (!LookupAccountSidA(nullptr, user.User.Sid, name, &name_size, name_domain, &domain_size,
                         &use)) {
    return false;
  }
  *account = name;
  *domain = name_domain;
  return true;
}

// Reads which of the two privileges the thread's token holds enabled.
void ReadPrivileges(const LUID& backup, const LUID& restore, uint32_t* can_back_up,
                    uint32_t* can_restore) {
  HANDLE token = 0;
  // Without a thread token the two results keep the values they came with.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return;
  alignas(8) BYTE buffer[kTokenBufferSize];
  DWORD length = 0;
  if (GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &length)) {
    DWORD count = 0;
    memcpy(&count, buffer, sizeof count);
    // The count read from the buffer is not used as the only bound: with 512 bytes, a 4-byte count
    // and 12-byte entries, at most 42 entries are looked at.
    const size_t room = (sizeof buffer - offsetof(TOKEN_PRIVILEGES, Privileges)) /
                        sizeof(LUID_AND_ATTRIBUTES);
    for (DWORD i = 0; i < count && i < room; ++i) {
      LUID_AND_ATTRIBUTES entry;
      memcpy(&entry,
             buffer + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof(LUID_AND_ATTRIBUTES),
             sizeof entry);
      // A token can hold a privilege that is switched off; such a privilege does not count as a
      // right here.
      const bool enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
      const bool is_backup =
          entry.Luid.LowPart == backup.LowPart && entry.Luid.HighPart == backup.HighPart;
      const bool is_restore =
          entry.Luid.LowPart == restore.LowPart && entry.Luid.HighPart == restore.HighPart;
      if (is_backup && enabled) {
        *can_back_up = 1;
      } else if (is_restore && enabled) {
        *can_restore = 1;
      }
    }
  }
  CloseHandle(token);
}

// Fills a text of the message table into a caller's buffer of `size` bytes.
void WordText(uint32_t id, char* text, size_t size) {
  text[0] = '\0';
  // A failed lookup may have left part of a text, so the buffer is emptied again and the caller
  // sees a string in either case.
  if (LookupMessage(&text, id, size) != 0) text[0] = '\0';
}

}  // namespace

// Expresses a volume in blocks that fit the engine's fields, 16 bits for the size and 32 for the
// counts. Clusters up to 32768 bytes pass unchanged. Larger ones are recounted: 1000 clusters of
// 65536 bytes become 2000 blocks of 32768. Counts too large for 32 bits are held at the maximum
// instead of wrapping.
ResourceBlocks ScaleResourceBlocks(uint64_t cluster_bytes, uint64_t total_clusters,
                                   uint64_t free_clusters) {
  uint64_t block = cluster_bytes;
  if (block > kMaxBlockSize) {
    // The counts follow the bytes, also for a cluster that is no whole multiple of 32,768.
    const auto scale = [&](uint64_t count) -> uint64_t {
      // The product of two 64-bit values can need up to 128 bits.
      const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * block;
      const unsigned __int128 blocks = bytes / kMaxBlockSize;
      // Must be limited before the cast, which would otherwise drop the high bits of a very large
      // result.
      return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint64_t>(blocks);
    };
    total_clusters = scale(total_clusters);
    free_clusters = scale(free_clusters);
    block = kMaxBlockSize;
  }
  // Needed for volumes that were not rescaled, whose counts arrive here as full 64-bit values.
  const auto clamp = [](uint64_t v) {
    return static_cast<uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v);
  };
  return {static_cast<uint16_t>(block), clamp(total_clusters), clamp(free_clusters)};
}

SMNtConnection::SMNtConnection() {
  resource_list_.InitPointers(kResourceListCapacity, kResourceListBlockHint);
}

// Returns null with *code set when either allocation fails, and a complete connection with *code 0
// otherwise. The caller must still call Connect before it can back up or restore.
SMNtConnection* SMNtConnection::New(uint32_t* code) {
  *code = 0;
  auto* connection = new (std::nothrow) SMNtConnection();
  if (connection == nullptr) {
    *code = kSmsErrOutOfMemory;
    return nullptr;
  }
  connection->restore_session_ = new (std::nothrow) SMRestoreSession();
  if (connection->restore_session_ == nullptr) {
    // Deleting the half-built connection runs the destructor, so its resource list is released as
    // well.
    delete connection;
    *code = kSmsErrOutOfMemory;
    return nullptr;
  }
  return connection;
}

// The list stores bare pointers to malloc'ed texts, so each text is freed before RemoveAll drops
// the pointers.
void SMNtConnection::FreeResourceList() {
  for (uint32_t i = 0; i < resource_list_.GetCount(); ++i) {
    void* text = nullptr;
    if (resource_list_.GetAt(i, &text) == 0) free(text);
  }
  resource_list_.RemoveAll();
}

// The thread goes back to its own identity before the logon is released, so it is not left running
// under a token whose logon has been given up. Only a logon that Connect kept is released: with
// the caller's own account logon_handle_ is not set there.
SMNtConnection::~SMNtConnection() {
  FreeResourceList();
  if (impersonating_) RevertToSelf();
  impersonating_ = 0;
  if (connected_ && logon_handle_ != 0) {
    SMAuthPipe pipe;
    pipe.Release(logon_handle_);
  }
}

// Splits the name into user and domain, compares them with the caller's account to choose how
// later calls get their identity, and then logs on. The logon is made even when the caller already
// is that user, so a failing one refuses the connection in every case. If anything before the
// logon fails, the result stays kSmsErrAccessDenied.
uint32_t SMNtConnection::Connect(const char* user_name, const void* authentication) {
  uint32_t result = kSmsErrAccessDenied;
  if (user_name == nullptr) return result;
  PasswordCopy password(authentication);
  if (password.text() == nullptr) return kSmsErrOutOfMemory;

  // domain/user or domain\user: the first '/' if there is one, else the first '\'.
  const char* separator = strchr(user_name, '/');
  // A '/' wins even when a backslash comes first: "A\b/c" is split into domain "A\b" and user "c".
  if (separator == nullptr) separator = strchr(user_name, '\\');
  std::string user, domain;
  bool ok = true;
  if (separator != nullptr) {
    domain.assign(user_name, separator - user_name);
    user = separator + 1;
  } else {
    user = user_name;
    char computer[kNameBufferSize] = {};
    DWORD size = sizeof computer;
    ok = GetComputerNameA(computer, &size);
    domain = computer;
    std::string group;
    // On a domain controller, a name without a domain means an account of its domain, not of the
    // computer.
    if (ok && DomainControllerGroup(&group)) domain = group;
  }
  // The parts live in 100-byte buffers on the other side of the pipe: longer ones never go out.
  ok = ok && user.size() <= kLogonNamePartMax && domain.size() <= kLogonNamePartMax;

  std::string account, account_domain;
  ok = ok && CallerAccount(&account, &account_domain);
  if (ok) {
    if (strcasecmp(account.c_str(), "SYSTEM") == 0 &&
        strcasecmp(account_domain.c_str(), "NT AUTHORITY") == 0) {
      // SYSTEM takes on the user's identity once and keeps it between calls.
      logon_through_pipe_ = 1;
      revert_after_call_ = 0;
    } else if (strcasecmp(account.c_str(), user.c_str()) != 0 ||
               strcasecmp(account_domain.c_str(), domain.c_str()) != 0) {
      // Under another account the thread belongs to someone else between calls, so EndCall has to
      // give it back its own identity each time.
      logon_through_pipe_ = 1;
      revert_after_call_ = 1;
    } else {
      // Caller and user are the same account, so the thread's own rights are enough and BeginCall
      // has nothing to do.
      logon_through_pipe_ = 0;
    }
  }
  LUID backup{}, restore{};
  // Both privilege values are looked up before the logon, so a failure here leaves no logon to
  // release.
  ok = ok && LookupPrivilegeValueA(nullptr, SE_BACKUP_NAME, &backup) &&
       LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &restore);

  if (ok) {
    SMAuthPipe pipe;
    uint32_t returned = 0;
    result = pipe.Logon(user.c_str(), domain.c_str(), password.text(), &returned);
    if (result == 0) {
      if (logon_through_pipe_) {
        // Stored before the steps that can still fail, so the destructor can release the logon
        // even if Connect returns an error.
        logon_handle_ = returned;
        result = pipe.HandThreadToService(&service_thread_handle_);
        if (result == 0) result = pipe.SetThreadToken(logon_handle_, service_thread_handle_);
        if (result == 0) impersonating_ = 1;
      } else {
        // This logon only had to succeed; the work is done under the caller's own token, so it is
        // released at once.
        result = pipe.Release(returned);
        // Gives the thread its own copy of the process token. The privileges enabled below then
        // change this thread alone, not the whole process.
        if (ImpersonateSelf(SecurityImpersonation)) impersonating_ = 1;
        HANDLE token = 0;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &token)) {
          // TOKEN_PRIVILEGES declares room for one entry; the second needs the extra space.
          alignas(8) BYTE buffer[sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES)];
          const DWORD count = 2;
          const LUID_AND_ATTRIBUTES entries[2] = {{backup, SE_PRIVILEGE_ENABLED},
                                                  {restore, SE_PRIVILEGE_ENABLED}};
          memcpy(buffer, &count, sizeof count);
          memcpy(buffer + offsetof(TOKEN_PRIVILEGES, Privileges), entries, sizeof entries);
          // AdjustTokenPrivileges can succeed without granting everything that was asked for, so
          // its result is not relied on: ReadPrivileges below finds out what is really enabled.
          AdjustTokenPrivileges(token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(buffer),
                                sizeof buffer, nullptr, nullptr);
          CloseHandle(token);
        }
      }
      // Has to run before EndCall, which may take the token off the thread.
      if (result == 0) ReadPrivileges(backup, restore, &can_back_up_, &can_restore_);
      // Set as soon as the logon succeeded, even if a later step failed, because the destructor
      // releases the logon only when this is set.
      connected_ = 1;
    }
  }
  const uint32_t end = EndCall();
  // An error of the logon takes precedence over one from giving the identity back.
  return result != 0 ? result : end;
}

// Does nothing when the caller's own account is used or when the token is still on the thread, as
// it is between calls under SYSTEM. Otherwise it asks the pipe to set the token kept since
// Connect.
uint32_t SMNtConnection::BeginCall() {
  if (!logon_through_pipe_ || impersonating_) return 0;
  SMAuthPipe pipe;
  const uint32_t code = pipe.SetThreadToken(logon_handle_, service_thread_handle_);
  if (code == 0) impersonating_ = 1;
  return code;
}

// If the revert fails, impersonating_ stays set, so the state still matches the thread and the
// destructor tries again.
uint32_t SMNtConnection::EndCall() {
  if (impersonating_ && revert_after_call_) {
    if (!RevertToSelf()) return kSmsErrAccessDenied;
    impersonating_ = 0;
  }
  return 0;
}

uint32_t SMNtConnection::CloseDataSet(uint32_t* handle) {
  return InCall([&] { return SMConnectionBase::CloseDataSet(handle); });
}

uint32_t SMNtConnection::DeleteDataSet(uint32_t handle) {
  return InCall([&] { return SMConnectionBase::DeleteDataSet(handle); });
}

uint32_t SMNtConnection::OpenDataSetForBackup(uint32_t scan_handle, uint32_t mode,
                                              uint32_t* handle) {
  // Uses the right recorded by Connect and fails before any identity change, so the engine gets a
  // code that names the missing right rather than a failed open.
  if (!can_back_up_) return kSmsErrNoBackupRights;
  return InCall([&] { return SMConnectionBase::OpenDataSetForBackup(scan_handle, mode, handle); });
}

uint32_t SMNtConnection::OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* names,
                                               uint32_t mode, uint32_t* handle) {
  // Backup and restore rights are separate: a user may hold one and be refused the other.
  if (!can_restore_) return kSmsErrNoRestoreRights;
  return InCall([&] {
    return SMConnectionBase::OpenDataSetForRestore(parent_handle, names, mode, handle);
  });
}

uint32_t SMNtConnection::ScanDataSetBegin(DataSetNameList* resource, ScanControl* control,
                                          DataSetNameList* selection, uint32_t* scan_handle,
                                          ScanInformation** information,
                                          DataSetNameList** names) {
  return InCall([&] {
    return SMConnectionBase::ScanDataSetBegin(resource, control, selection, scan_handle,
                                              information, names);
  });
}

uint32_t SMNtConnection::ScanNextDataSet(uint32_t* scan_handle, ScanInformation** information,
                                         DataSetNameList** names) {
  return InCall(
      [&] { return SMConnectionBase::ScanNextDataSet(scan_handle, information, names); });
}

uint32_t SMNtConnection::SetArchiveStatus(uint32_t handle, uint32_t flags, uint32_t time) {
  return InCall([&] { return SMConnectionBase::SetArchiveStatus(handle, flags, time); });
}

uint32_t SMNtConnection::WriteDataSet(uint32_t handle, uint32_t length, const void* bytes) {
  return InCall([&] { return SMConnectionBase::WriteDataSet(handle, length, bytes); });
}

uint32_t SMNtConnection::ReadDataSetInCall(uint32_t handle, uint32_t wanted, uint32_t* read,
                                           void* buffer) {
  *read = 0;
  // The count was cleared first, so a caller sees 0 bytes read if the call fails before the read
  // takes place.
  return InCall([&] { return ReadDataSet(handle, wanted, read, buffer); });
}

uint32_t SMNtConnection::ReturnToParentInCall(uint32_t handle) {
  return InCall([&] { return ReturnToParent(handle); });
}

uint32_t SMNtConnection::ScanDataSetEndInCall(uint32_t* scan_handle,
                                              ScanInformation** information,
                                              DataSetNameList** names) {
  return InCall([&] { return ScanDataSetEnd(scan_handle, information, names); });
}

// Resources and name spaces.

uint32_t SMNtConnection::BuildResourceList() {
  // Each build starts from nothing, so drives that have gone since the last one disappear and no
  // name is listed twice.
  FreeResourceList();
  for (uint32_t id : {kSmsWordAll, kSmsWordRegistry}) {
    char* text = nullptr;
    // With a null pointer and size 0 the lookup supplies the text itself, and this code then has
    // to free it.
    uint32_t code = LookupMessage(&text, id, 0);
    // Once added, the text belongs to the list and is freed by FreeResourceList; until then it is
    // freed here.
    if (code == 0) code = resource_list_.AddAtEnd(text);
    if (code != 0) {
      free(text);
      return code;
    }
  }
  const DWORD drives = GetLogicalDrives();
  char root[] = "C:\\";
  // Bit 2 stands for C:, so A: and B: are left out. The bit and the letter advance together in the
  // loop header, which keeps them in step on `continue` too: bit 3 is tested with root "D:\".
  for (int bit = 2; bit < 26; ++bit, ++root[0]) {
    if ((drives & (1u << bit)) == 0) continue;
    const UINT type = GetDriveTypeA(root);
    bool listed = type == DRIVE_FIXED;
    if (type == DRIVE_REMOVABLE) {
      // A removable drive is listed only if its root can be opened, that is, if a medium is in it.
      char probe[] = "C:\\.";
      probe[0] = root[0];
      OFSTRUCT info{};
      // Without this mode, an empty drive could make the system show a message box and wait for a
      // user. The former mode is put back right after the probe.
      const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
      // OF_EXIST closes the file again after the test, so no handle is left open.
      listed = OpenFile(probe, &info, OF_EXIST) != HFILE_ERROR;
      SetErrorMode(mode);
    }
    if (!listed) continue;
    // Room for the letter, the colon and the terminator.
    char* name = static_cast<char*>(malloc(3));
    if (name == nullptr) return kSmsErrOutOfMemory;
    name[0] = root[0];
    name[1] = ':';
    name[2] = '\0';
    const uint32_t code = resource_list_.AddAtEnd(name);
    if (code != 0) {
      free(name);
      return code;
    }
  }
  return 0;
}

bool SMNtConnection::IsListedResource(const char* resource) {
  if (resource == nullptr) return false;
  // Builds the list on first need, so a resource can be checked before the engine has asked for
  // the resources. The comparison ignores case: "c:" matches "C:".
  if (resource_list_.GetCount() == 0 && BuildResourceList() != 0) return false;
  for (uint32_t i = 0; i < resource_list_.GetCount(); ++i) {
    void* text = nullptr;
    if (resource_list_.GetAt(i, &text) == 0 &&
        strcasecmp(static_cast<const char*>(text), resource) == 0) {
      return true;
    }
  }
  return false;
}

// *sequence is the position in the list, and the caller passes it back unchanged. 0 rebuilds the
// list; each success moves it on by one. With C: as the one drive, 0 and 1 give the two words, 2
// gives "C:", and 3 ends with kSmsErrNoMoreResources.
uint32_t SMNtConnection::ScanTargetServiceResource(uint32_t* sequence, char* name) {
  if (sequence == nullptr || name == nullptr) return kSmsErrInvalidParameter;
  name[0] = '\0';
  if (*sequence == 0) {
    const uint32_t code = BuildResourceList();
    if (code != 0) return code;
  }
  void* text = nullptr;
  if (*sequence >= resource_list_.GetCount() || resource_list_.GetAt(*sequence, &text) != 0) {
    return kSmsErrNoMoreResources;
  }
  // Cuts a name that is too long for the caller's buffer, but always terminates it.
  snprintf(name, kSmResourceNameSize, "%s", static_cast<const char*>(text));
  ++*sequence;
  return 0;
}

// Works through *sequence like the resource scan: the first call passes 0, and kSmsErrNoMoreNames
// ends it. The registry has one name space, -2; an HPFS drive has one, 4; other drives have 4 and
// then 0.
uint32_t SMNtConnection::ScanSupportedNameSpaces(uint32_t* sequence, const char* resource,
                                                 int32_t* name_space_type, char* name) {
  if (sequence == nullptr || resource == nullptr || name_space_type == nullptr ||
      name == nullptr) {
    return kSmsErrInvalidParameter;
  }
  *name_space_type = 0;
  name[0] = '\0';
  const SMMessage* registry = FindMessage(kSmsWordRegistry);
  if (registry != nullptr && strcasecmp(resource, registry->text) == 0) {
    if (*sequence != 0) return kSmsErrNoMoreNames;
    *name_space_type = -2;
    WordText(kSmsWordTsaNameSpace, name, kSmNameSpaceNameSize);
    ++*sequence;
    return 0;
  }
  if (!IsListedResource(resource)) return kSmsErrNoMoreNames;
  // "ALL" stands for every drive: it offers what an NTFS drive offers.
  char file_system[40] = "NTFS";
  const SMMessage* all = FindMessage(kSmsWordAll);
  if (all == nullptr || strcasecmp(resource, all->text) != 0) {
    // GetVolumeInformationA wants the root with its trailing backslash, "C:\" rather than "C:".
    const std::string root = std::string(resource) + "\\";
    if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system,
                               sizeof file_system)) {
      return kSmsErrNoMoreNames;
    }
  }
  // HPFS volumes have no 8.3 names, so name space 0 is not offered for them.
  const bool hpfs = strncmp(file_system, "HPFS", 4) == 0;
  if (*sequence == 0) {
    *name_space_type = 4;
    WordText(hpfs ? kSmsWordOs2NameSpace : kSmsWordNtfsNameSpace, name, kSmNameSpaceNameSize);
  } else if (*sequence == 1 && !hpfs) {
    *name_space_type = 0;
    WordText(kSmsWordDosNameSpace, name, kSmNameSpaceNameSize);
  } else {
    return kSmsErrNoMoreNames;
  }
  ++*sequence;
  return 0;
}

// Gives the separator after the first component and the one between the rest: ":" and "\" for the
// file name spaces, "\" twice for the registry's -2. An unknown type frees whatever the caller's
// separators held, so no old value can be taken for an answer.
uint32_t SMNtConnection::GetNameSpaceTypeInfo(int32_t name_space_type, uint16_t* value,
                                              StringBuffer** separator1,
                                              StringBuffer** separator2) {
  if (value != nullptr) *value = 0;
  const char* first = nullptr;
  if (name_space_type == 0 || name_space_type == 4 || name_space_type == 5) {
    first = ":";
  } else if (name_space_type == -2) {
    first = "\\";
  } else {
    if (separator1 != nullptr) FreeStringBuffer(separator1);
    if (separator2 != nullptr) FreeStringBuffer(separator2);
    return kSmsErrInvalidNameSpace;
  }
  if (separator1 == nullptr || separator2 == nullptr) return kSmsErrInvalidParameter;
  if (CopyToStringBuffer(separator1, first, -1) == nullptr ||
      CopyToStringBuffer(separator2, "\\", -1) == nullptr) {
    return kSmsErrOutOfMemory;
  }
  return 0;
}

uint32_t SMNtConnection::GetTargetResourceInfo(const char* resource, uint16_t* block_size,
                                               uint32_t* total_blocks, uint32_t* free_blocks,
                                               uint16_t* removable, uint32_t* value1,
                                               uint32_t* value2, uint32_t* value3,
                                               uint32_t* value4, uint32_t* value5) {
  *block_size = 0;
  *total_blocks = 1;
  *free_blocks = 0;
  *removable = 0;
  for (uint32_t* v : {value1, value2, value3, value4, value5}) {
    if (v != nullptr) *v = 0;
  }
  // Only a drive has a size: the two words are in the list as well, but do not have the form of a
  // letter and a colon. The length is tested before resource[1] is read. On refusal the caller
  // keeps the defaults set above.
  if (resource == nullptr || strlen(resource) != 2 || resource[1] != ':' ||
      !IsListedResource(resource)) {
    return kSmsErrNotSupported;
  }
  const std::string root = std::string(resource) + "\\";
  DWORD sectors = 0, bytes = 0, free_clusters = 0, total_clusters = 0;
  if (!GetDiskFreeSpaceA(root.c_str(), &sectors, &bytes, &free_clusters, &total_clusters)) {
    return kSmsErrGetServerInfo;
  }
  // One factor is widened first, so the cluster size is computed in 64 bits. 64 sectors of 512
  // bytes give 32768, which still fits unscaled; 128 sectors give 65536 and are rescaled.
  const ResourceBlocks blocks =
      ScaleResourceBlocks(uint64_t{sectors} * bytes, total_clusters, free_clusters);
  *block_size = blocks.block_size;
  *total_blocks = blocks.total_blocks;
  *free_blocks = blocks.free_blocks;
  *removable = GetDriveTypeA(root.c_str()) == DRIVE_REMOVABLE ? 1 : 0;
  return 0;
}

uint32_t SMNtConnection::GetTargetTypeString(uint32_t scan_type_bit, char* text,
                                             uint32_t* value1, uint32_t* value2) {
  // Only the low byte counts: 0x10C is treated as 12. Values above 32 are invalid and 32 is
  // reported as unused; the rest succeed, with an empty text unless the value is 0 or 12.
  const uint32_t bit = scan_type_bit & 0xFF;
  text[0] = '\0';
  if (value1 != nullptr) *value1 = 0;
  if (value2 != nullptr) *value2 = 0;
  if (bit > 32) return kSmsErrInvalidScanType;
  if (bit == 32) return kSmsErrScanTypeUnused;
  if (bit == 0) WordText(kSmsWordScanOptionFirst, text, kSmOptionTextSize);
  if (bit == 12) WordText(0x2000B, text, kSmOptionTextSize);
  return 0;
}

// The answer is the same for every connection, needs no logon and cannot fail; either result may
// be left out by passing null.
uint32_t SMNtConnection::GetUnsupportedOptions(uint32_t* backup_options,
                                               uint32_t* restore_options) {
  if (backup_options != nullptr) *backup_options = 24;
  if (restore_options != nullptr) *restore_options = 0;
  return 0;
}
