/*
 * Puts registry hives back from a record stream, driven by parser callbacks. Section starts and
 * ends, and fields as a third phase, all arrive in one method that tracks the open section and
 * passes fields to the matching handler. The names section gives the target, the end of the stream
 * header creates a private temporary file, stream data fills it, and the end of the trailer starts
 * the actual restore. Ownership of that file follows temp_file_: while it is non-empty this object
 * must delete the file, and it is cleared once the file belongs to somebody else.
 */
#include "nttsa/kelsmant/sm_registry_restore.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "nttsa/kelsmant/sm_registry_data_set.h"
#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/sms/crc32.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/system_info.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/files.h"
#include "platform/win32/pipe/io_object.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/registry/hive_file.h"
#include "platform/win32/security/security.h"

namespace {

constexpr uint32_t kOpenNoDataStreams = 0x100;
constexpr DWORD kBackupRestoreOption = 0x00000004;  // REG_OPTION_BACKUP_RESTORE
constexpr uint32_t kErrCrcMismatch = 0xFFFA0505;     // -391931
constexpr uint32_t kErrStreamTooLarge = 0xFFFA0504;  // -391932
constexpr const char kProfileListPath[] =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char kCurrentVersionPath[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Name-section fields.
constexpr uint32_t kNameSpaceField = 0x11;
constexpr uint32_t kNameField = 0x12;

bool StartsWith(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// OnSection tests for 2 before anything else, so the value must differ from the parser's own begin
// and end phases.
uint32_t FieldEvent(void* context, const FieldInfo& field, bool* stop) {
  return static_cast<SMRegistryRestore*>(context)->OnSection(field, 2, stop);
}

// The text of a registry value (without its terminator), or empty.
std::string QueryText(HKEY key, const char* name, DWORD* type) {
  // The registry need not store a terminator with a string, so one byte is held back to add it. A
  // value of more than 1024 bytes fails the query and reads as empty.
  char data[1025];
  DWORD size = sizeof data - 1;
  if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size) !=
      ERROR_SUCCESS) {
    return std::string();
  }
  data[size] = '\0';
  return std::string(data);
}

}  // namespace

SMRegistryRestore::SMRegistryRestore(SMRestoreSession* session) : SMRestoreDataSet(session) {
  // Fields come through OnSection with phase 2, so one place knows which section is open.
  parser_.SetFieldCallback(&FieldEvent, this);
}

// A stream that stops halfway leaves its file behind; it is removed here.
SMRegistryRestore::~SMRegistryRestore() { DropTempFile(); }

void SMRegistryRestore::DropTempFile() {
  if (temp_handle_ != INVALID_HANDLE_VALUE) CloseHandle(temp_handle_);
  temp_handle_ = INVALID_HANDLE_VALUE;
  if (!temp_file_.empty()) DeleteFileA(temp_file_.c_str());
  temp_file_.clear();
}

// Creates nothing and does not use the name list passed in: the target comes from the record's
// names section. The CRC flag is also kept here because OnStreamData computes the stream's CRC
// itself.
uint32_t SMRegistryRestore::Open(SMRestoreDataSet* parent, DataSetNameList*, uint32_t mode,
                                 uint32_t check_crc) {
  parent_ = parent;
  mode_ = mode;
  check_crc_ = check_crc;
  parser_.set_check_crc(check_crc != 0);
  return 0;
}

// This is a prefix test, so HKEY_USERSX would also match HKEY_USERS. root_name is returned so that
// RestoreHive can check that a backslash follows directly.
HKEY SMRegistryRestore::RootKeyOfPath(const std::string& text, std::string* root_name) {
  for (const auto& [name, key] : {std::pair<const char*, HKEY>{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                  std::pair<const char*, HKEY>{"HKEY_USERS", HKEY_USERS}}) {
    if (StartsWith(text, name)) {
      if (root_name != nullptr) *root_name = name;
      return key;
    }
  }
  return 0;
}

uint32_t SMRegistryRestore::OnSection(const FieldInfo& field, uint32_t phase, bool* stop) {
  if (phase == 2) return OnField(field, stop);
  const uint32_t id = field.fid;
  const bool begin = phase == SMSidfParser::kPhaseBegin;
  // The very first section must be the registry header; anything else is a data set of another
  // type.
  if (first_section_ == 0) {
    if (id != sidf::kRegistryHeader) return kSmsErrInvalidDataSetType;
    first_section_ = id;
    record_open_ = true;
  }
  // A section's end clears section_, and so does a skip, which makes OnField ignore fields that
  // belong to no handled section.
  section_ = begin ? id : 0;
  switch (id) {
    case sidf::kRecordEnd:
      if (begin) {
        // Forgets the target, so the next hive in the stream gets its name from its own names
        // section.
        registry_name_.clear();
        name_set_ = false;
        hive_class_.clear();
        parser_.Skip();
        section_ = 0;
      }
      return 0;
    case sidf::kNames:
      if (begin) {
        names_.clear();
        pending_name_space_ = 0;
        return 0;
      }
      // name_set_ lets just the first usable names section count until the record's end clears it.
      if (!name_set_ && !names_.empty()) {
        DataSetNameList* list = nullptr;
        NameListIterator* it = nullptr;
        uint32_t code = NameListStart(&list, names_[0].first, 0, ":", "\\",
                                      names_[0].second.c_str(), &it);
        for (size_t i = 1; code == 0 && i < names_.size(); ++i) {
          const std::string& t = names_[i].second;
          const uint32_t k = CountNameComponents(":", "\\", t.c_str(), t.size());
          code = NameListReserve(&list, it, t.size(), k);
          if (code == 0) code = NameListWriteEntry(it, names_[i].first, 0, ":", "\\", t.c_str(),
                                                   t.size(), k);
        }
        if (it != nullptr) NameListEnd(&it);
        if (code == 0) code = SetTargetName(list);
        // SetTargetName copies the text it needs, so the list is freed whether or not it
        // succeeded.
        FreeNameList(list);
        return code;
      }
      return 0;
    case sidf::kStreamHeader:
      if (begin) {
        stream_size_ = 0;
        skip_stream_ = false;
        // Checked at the start of the stream header, before a file is made or any hive byte is
        // taken in.
        if (const uint32_t code = CheckHiveName()) return code;
        if ((mode_ & kOpenNoDataStreams) != 0) {
          // Without data streams nothing is restored: no file to collect the hive in.
          parser_.Skip();
          section_ = 0;
        }
        return 0;
      }
      if (skip_stream_) return 0;
      // The file is made at the end of the section, when the type and size fields have been seen.
      // One left from an earlier stream goes first.
      DropTempFile();
      temp_file_ = SMRegistryDataSet::MakeTempFileName(nullptr);
      if (temp_file_.empty()) return kSmsErrRegistryNoTempLocation;
      // Made new and private (the hive may hold password hashes), then filled through a handle.
      if (kel::CreateHiveFile(temp_file_) != ERROR_SUCCESS) {
        temp_file_.clear();
        return kSmsErrCreateFile;
      }
      temp_handle_ = CreateFileA(temp_file_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, 0);
      if (temp_handle_ == INVALID_HANDLE_VALUE) {
        DropTempFile();
        return kSmsErrCreateFile;
      }
      // Starting value of the running CRC; the result is compared with the trailer's field without
      // a final inversion.
      if (check_crc_ != 0) crc_ = 0xFFFFFFFF;
      return 0;
    case sidf::kStreamTrailer: {
      // No open file means that the stream was skipped or already given up, so there is nothing to
      // restore.
      if (begin || temp_handle_ == INVALID_HANDLE_VALUE) return 0;
      // Ends the file at the last byte written. The handle is then closed before RestoreHive,
      // since it was opened without sharing and the registry has to open the file itself.
      const bool ended = SetEndOfFile(temp_handle_) != 0;
      CloseHandle(temp_handle_);
      temp_handle_ = INVALID_HANDLE_VALUE;
      if (!ended) {
        DropTempFile();
        return kSmsErrRegistryRestoreDiskFull;
      }
      return RestoreHive();
    }
    case sidf::kRegistryEnd:
      if (!begin) {
        if (registry_name_.empty()) {
          const SMMessage* word = FindMessage(kSmsWordRegistry);
          registry_name_ = word != nullptr ? std::string(word->text, word->size - 1) : "Registry";
        }
        record_open_ = false;
      }
      return 0;
    // Named here so that they do not fall to the default, which would skip them and lose the
    // fields OnField handles.
    case sidf::kRegistryHeader:
    case sidf::kHeader:
    case sidf::kCharacteristics:
      return 0;
    default:
      if (begin) {
        parser_.Skip();
        section_ = 0;
      }
      return 0;
  }
}

uint32_t SMRegistryRestore::OnField(const FieldInfo& field, bool* stop) {
  switch (section_) {
    case sidf::kRegistryHeader:
      return OnRegistryHeaderField(field, stop);
    case sidf::kCharacteristics:
      return OnCharacteristicsField(field, stop);
    case sidf::kStreamHeader:
      return OnStreamHeaderField(field, stop);
    case sidf::kStreamTrailer:
      return OnStreamTrailerField(field, stop);
    case sidf::kNames:
      // The name space comes before the name it belongs to and is held until that name arrives,
      // when the two are stored as a pair.
      if (field.fid == kNameSpaceField) {
        pending_name_space_ = static_cast<int32_t>(SMSidfParser::ValueOf(field));
      } else if (field.fid == kNameField) {
        names_.emplace_back(pending_name_space_,
                            std::string(reinterpret_cast<const char*>(field.data),
                                        static_cast<size_t>(field.size)));
      }
      return 0;
    default:
      return 0;
  }
}

// Accepts two forms of the release. A field under 5 bytes is a number that must equal GetVersion;
// a longer one is text that must carry this system's major and minor version.
uint32_t SMRegistryRestore::OnRegistryHeaderField(const FieldInfo& field, bool*) {
  if (field.fid != sidf::kOsRelease) return 0;  // the computer name is not compared
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = kOsVersionInfoSize;
  const bool nt = GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
  if (field.size < 5) {
    return nt && SMSidfParser::ValueOf(field) == GetVersion() ? 0 : kSmsErrRegistryOsRelease;
  }
  const std::string release(reinterpret_cast<const char*>(field.data),
                            static_cast<size_t>(field.size));
  if (!StartsWith(release, "NT Registry")) return kSmsErrInvalidDataSetType;
  // In "NT Registry - 5 - 2" the hyphens are at 12 and 16, so strtol starts at 13 and 17, skips
  // the blank and gives 5 and 2. With a single hyphen both searches find the same one.
  const size_t first = release.find('-'), last = release.rfind('-');
  if (!nt || first == std::string::npos) return kSmsErrRegistryOsRelease;
  const long major = strtol(release.c_str() + first + 1, nullptr, 10);
  const long minor = strtol(release.c_str() + last + 1, nullptr, 10);
  if (major != static_cast<long>(version.dwMajorVersion) ||
      minor != static_cast<long>(version.dwMinorVersion)) {
    return kSmsErrRegistryOsRelease;
  }
  return 0;
}

uint32_t SMRegistryRestore::OnCharacteristicsField(const FieldInfo& field, bool*) {
  // A time field shorter than kBytes is passed over, and hive_time_ keeps its value.
  if (field.fid == sidf::kModifyTime && field.size >= SMEcmaTime::kBytes) {
    SMEcmaTime time;
    time.SetBytes(field.data);
    time.ToFileTime(&hive_time_);
  } else if (field.fid == sidf::kClassName) {
    hive_class_.assign(reinterpret_cast<const char*>(field.data), static_cast<size_t>(field.size));
  }
  return 0;
}

uint32_t SMRegistryRestore::OnStreamHeaderField(const FieldInfo& field, bool*) {
  switch (field.fid) {
    case sidf::kDataSize: {
      uint64_t size = 0;
      // A size must fit in 32 bits: 0xFFFFFFFF is accepted and 0x100000000 refused.
      if (SMSidfParser::U64Of(field, &size) != 0 || (size >> 32) != 0) return kErrStreamTooLarge;
      stream_size_ = size;
      return 0;
    }
    case sidf::kStreamType:
      if (SMSidfParser::ValueOf(field) != 0) {
        // Not a hive's bytes: passed over with its trailer.
        skip_stream_ = true;
        parser_.Skip();
        section_ = 0;
      }
      return 0;
    default:
      return 0;
  }
}

// Relies on the file made at the end of the stream header and fails without it. A short write
// counts as a full disk and drops the file, so later data is refused too.
uint32_t SMRegistryRestore::OnStreamData(const uint8_t* bytes, uint32_t length, bool*) {
  if (temp_handle_ == INVALID_HANDLE_VALUE) return kSmsErrWriteFile;
  DWORD written = 0;
  if (!WriteFile(temp_handle_, bytes, length, &written, nullptr) || written != length) {
    DropTempFile();
    return kSmsErrRegistryRestoreDiskFull;
  }
  if (check_crc_ != 0) crc_ = ComputeCrc32(length, crc_, bytes);
  return 0;
}

uint32_t SMRegistryRestore::OnSparseData(const uint8_t*, uint32_t, bool*) { return 0; }

// Fields arrive before the section's end. Dropping the file here also closes its handle, so the
// trailer's end finds nothing and cannot start a restore of a bad stream.
uint32_t SMRegistryRestore::OnStreamTrailerField(const FieldInfo& field, bool*) {
  if (field.fid == sidf::kReadFailed) {
    // The backup could not read the whole hive: zeros are no hive to put in place.
    DropTempFile();
    return kSmsErrWriteFile;
  }
  if (field.fid == sidf::kStreamCrc && check_crc_ != 0 && SMSidfParser::ValueOf(field) != crc_) {
    DropTempFile();
    return kErrCrcMismatch;
  }
  return 0;
}

// Sets or extends registry_name_. The list's first entry is the fallback when the lookup with 0
// finds none. A name without a usable last component leaves an already set target as it is.
uint32_t SMRegistryRestore::SetTargetName(DataSetNameList* names) {
  DataSetNameEntry entry;
  if (names == nullptr || (NameListFind(names, 0, &entry) != 0 &&
                           NameListGetFirst(names, &entry) != 0)) {
    return kSmsErrInvalidPath;
  }
  const std::string name(entry.name, entry.nameLength);
  if (!registry_name_.empty()) {
    // Below a hive already named: the new name's last component goes below it.
    const size_t last = name.find_last_of("\\:");
    // With HKEY_USERS already set, a new name HKEY_USERS\.DEFAULT adds its last component and
    // gives HKEY_USERS\.DEFAULT.
    if (last != std::string::npos && last + 1 < name.size()) {
      registry_name_ += "\\" + name.substr(last + 1);
    }
    name_set_ = true;
    return 0;
  }
  if (name.empty()) return kSmsErrInvalidPath;
  registry_name_ = name;
  name_set_ = true;
  return 0;
}

// An early, loose check that refuses an empty or foreign name. RestoreHive applies the strict one,
// which needs both a root and a key.
uint32_t SMRegistryRestore::CheckHiveName() const {
  if (StartsWith(registry_name_, "Registry")) return 0;
  return RootKeyOfPath(registry_name_, nullptr) != 0 ? 0 : kSmsErrInvalidName;
}

// Tries ever less direct ways: writing into the existing key, loading the file as a hive, and last
// having the system swap the files at its next start. Each exit must leave the temporary file
// either deleted or owned by the registry or the profile.
uint32_t SMRegistryRestore::RestoreHive() {
  if (SMRegistryDataSet::HasBackupRestorePrivileges() != 0) {
    DropTempFile();
    return kSmsErrAccessDenied;
  }
  std::string root_name;
  const HKEY root = RootKeyOfPath(registry_name_, &root_name);
  const size_t separator = registry_name_.find('\\');
  const std::string key_path =
      separator == std::string::npos ? std::string() : registry_name_.substr(separator + 1);
  // For HKEY_USERS\.DEFAULT the separator is at 10, the length of the root's name. Any other
  // position means the text only began like a root.
  if (root == 0 || key_path.empty() || separator != root_name.size()) {
    // Nothing names where the hive goes: say so, and keep no stray copy of it.
    DropTempFile();
    return kSmsErrInvalidName;
  }
  HKEY key = 0;
  char empty_class[] = "";
  // Opens the key, or creates it when it is missing.
  if (RegCreateKeyExA(root, key_path.c_str(), 0, empty_class, kBackupRestoreOption, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    // A user's hive that is not loaded has no key here, so its file is replaced directly instead.
    const bool restored = root == HKEY_USERS && RestoreUserProfile(key_path);
    DropTempFile();
    return restored ? 0 : kSmsErrAccessDenied;
  }
  // Replaces the key's content in place. It fails while keys below are open in another program,
  // which is where the next two ways come in.
  const LSTATUS restored = RegRestoreKeyA(key, temp_file_.c_str(), 0);
  // Closed whatever the result, so that this handle does not keep the key in use during the steps
  // that follow.
  RegCloseKey(key);
  if (restored == ERROR_SUCCESS) {
    DropTempFile();
    return 0;
  }
  // A hive can be loaded only directly under HKEY_LOCAL_MACHINE or HKEY_USERS, the two roots that
  // RootKeyOfPath knows.
  if (RegLoadKeyA(root, key_path.c_str(), temp_file_.c_str()) == ERROR_SUCCESS) {
    // The file is the loaded hive's now.
    temp_file_.clear();
    return 0;
  }
  // For SOFTWARE the prefix becomes tmpSOFTWARE, of which MakeTempFileName keeps tmpSO.
  std::string prefix = "tmp" + key_path;
  const std::string new_file = SMRegistryDataSet::MakeTempFileName(prefix.c_str());
  if (new_file.empty() || !MoveFileA(temp_file_.c_str(), new_file.c_str())) {
    DropTempFile();
    return kSmsErrCreateFile;
  }
  // After the rename DropTempFile no longer knows the file, so the failure path below has to
  // delete new_file itself.
  temp_file_.clear();
  const std::string old_file = SMRegistryDataSet::MakeTempFileName(nullptr);
  // Registers new_file as the hive's file from the next start and has the present one kept as
  // old_file. Until then the running system goes on with the old content.
  const LSTATUS replaced =
      old_file.empty() ? ERROR_PATH_NOT_FOUND
                       : RegReplaceKeyA(root, key_path.c_str(), new_file.c_str(), old_file.c_str());
  if (replaced == ERROR_SUCCESS) {
    restart_needed_ = 1;
    // A non-zero code although the replacement was accepted: the caller must learn that it takes
    // effect after a restart.
    return kSmsErrRegistryRestartNeeded;
  }
  DeleteFileA(new_file.c_str());
  if (!old_file.empty()) DeleteFileA(old_file.c_str());
  switch (replaced) {
    // The registry swaps the files by renaming, which does not work across volumes.
    case ERROR_NOT_SAME_DEVICE:
      return kSmsErrRegistryNoTempLocation;
    case ERROR_MR_MID_NOT_FOUND:
      return kSmsErrRegistryPendingUpdate;
    default:
      return kSmsErrRegistryHiveRestore;
  }
}

// Uses key_path as the name of a subkey of the profile list and moves the temporary file over the
// path found there. On false the temporary file is still this object's, and RestoreHive deletes
// it.
bool SMRegistryRestore::RestoreUserProfile(const std::string& key_path) {
  HKEY list = 0, profile = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProfileListPath, 0, KEY_READ, &list) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS opened = RegOpenKeyExA(list, key_path.c_str(), 0, KEY_READ, &profile);
  // Closed before the result is tested, so both outcomes release it.
  RegCloseKey(list);
  if (opened != ERROR_SUCCESS) return false;
  DWORD type = 0;
  std::string path = QueryText(profile, "ProfileImagePath", &type);
  RegCloseKey(profile);
  if (type == REG_EXPAND_SZ) {
    const size_t first = path.find('%'), last = path.rfind('%');
    if (first != std::string::npos && last > first) {
      HKEY version = 0;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCurrentVersionPath, 0, KEY_READ, &version) !=
          ERROR_SUCCESS) {
        return false;
      }
      const std::string name = path.substr(first + 1, last - first - 1);
      const std::string value = QueryText(version, name.c_str(), nullptr);
      RegCloseKey(version);
      path = value + path.substr(last + 1);
    }
  }
  // An empty result, such as from a missing ProfileImagePath, must not become a move target.
  if (path.empty() || temp_file_.empty()) return false;
  // One rename: the old hive stays until the new one takes its name.
  if (!MoveFileExA(temp_file_.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  // The file is the profile's now; with the name cleared, DropTempFile in RestoreHive cannot
  // delete it.
  temp_file_.clear();
  return true;
}

// Returns null with an out-of-memory code when the allocation fails. Otherwise the caller owns the
// object.
SMRestoreDataSet* NewRegistryRestore(SMRestoreSession* session, uint32_t* code) {
  SMRestoreDataSet* data_set = new (std::nothrow) SMRegistryRestore(session);
  *code = data_set == nullptr ? kSmsErrOutOfMemory : 0;
  return data_set;
}
