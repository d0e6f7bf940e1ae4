/*
 * Presents the Windows registry to a scan as a small tree of data sets and turns a saved hive into
 * a record stream. The top creates one enumerator on demand, and that enumerator walks the
 * hivelist values and hands out objects whose hive has already been saved to a temporary file.
 * Opening such an object puts the registry header into the inherited writer; repeated reads then
 * drain the writer and advance hive_state_ step by step until the closing section is out. A failed
 * save is remembered in the object and answered at its open, so the scan itself can go on to the
 * next hive.
 */
#include "nttsa/kelsmant/sm_registry_data_set.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/clock.h"
#include "platform/core/system_info.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/files.h"
#include "platform/win32/pipe/io_object.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/registry/hive_file.h"
#include "platform/win32/security/security.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

// StartHive and Read both test this bit in open_mode_. They must agree, or a record would carry a
// stream trailer without the matching stream header.
constexpr uint32_t kOpenNoDataStreams = 0x100;
constexpr int32_t kRegistryNameSpace = -2;
constexpr DWORD kBackupRestoreOption = 0x00000004;  // REG_OPTION_BACKUP_RESTORE

// Any root other than the two tested reads as HKEY_LOCAL_MACHINE, so callers pass one of these
// three.
const char* RootName(HKEY root) {
  return root == HKEY_USERS ? "HKEY_USERS" : root == HKEY_CLASSES_ROOT ? "HKEY_CLASSES_ROOT"
                                                                       : "HKEY_LOCAL_MACHINE";
}

// The message size is taken to count the terminator, hence the minus one. The English word stands
// in when the message table has no entry.
std::string RegistryWord() {
  const SMMessage* word = FindMessage(kSmsWordRegistry);
  return word != nullptr ? std::string(word->text, word->size - 1) : std::string("Registry");
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

// The shape of key_path picks the role. The registry word itself makes the top, a path with a
// backslash such as kHiveListKeyPath makes the enumerator "Registry:ALL", and a plain key such as
// SOFTWARE makes the hive "Registry:SOFTWARE". A null path counts as empty and takes the last
// branch.
SMRegistryDataSet::SMRegistryDataSet(SMScan* scan, SMRegistryDataSet* parent,
                                     const char* key_path, uint32_t* code, HKEY root,
                                     bool lists_hives)
    : SMDataSet(scan, parent), lists_hives_(lists_hives ? 1 : 0) {
  name_space_type_ = kRegistryNameSpace;
  *code = 0;
  const std::string path = key_path != nullptr ? key_path : "";
  const std::string word = RegistryWord();
  if (strcasecmp(path.c_str(), word.c_str()) == 0) {
    name_ = word + ":";
    // The predefined root serves as the top's key. Being non-zero it skips the open below, and the
    // destructor leaves it unclosed.
    key_ = HKEY_LOCAL_MACHINE;
    is_top_ = 1;
  } else if (path.find('\\') != std::string::npos) {
    const SMMessage* all = FindMessage(kSmsWordAll);
    name_ = word + ":" + (all != nullptr ? std::string(all->text, all->size - 1) : "ALL");
    is_enumerator_ = 1;
  } else {
    name_ = word + ":" + path;
  }
  if (key_ == 0) {
    // A backup only reads: a key that does not exist is no hive to save, never one to make.
    if (HasBackupRestorePrivileges() != 0 ||
        RegOpenKeyExA(root, path.c_str(), kBackupRestoreOption, KEY_READ, &key_) !=
            ERROR_SUCCESS) {
      // Zeroing key_ keeps the destructor from closing a handle that was never opened. The early
      // return also means that no save is tried.
      key_ = 0;
      *code = kSmsErrAccessDenied;
      return;
    }
    // A failed query, for instance for a class name longer than this buffer, is not an error: the
    // class name and the counts keep their defaults and the data set stays usable.
    char class_name[256];
    DWORD class_size = sizeof class_name;
    DWORD subkeys = 0, values = 0, max_name = 0, max_value = 0;
    if (RegQueryInfoKeyA(key_, class_name, &class_size, nullptr, &subkeys, nullptr, nullptr,
                         &values, &max_name, &max_value, nullptr,
                         &last_write_time_) == ERROR_SUCCESS) {
      class_name_.assign(class_name, class_size);
      subkey_count_ = subkeys;
      value_count_ = values;
      // The registry reports the longest value name without its terminator, so one is added to
      // give a buffer size.
      max_value_name_length_ = max_name + 1;
      max_value_length_ = max_value + 1;
    }
  }
  // When lists_hives is set, NextHive saves the hive itself after construction has succeeded;
  // saving here as well would write it twice.
  if (!lists_hives_) {
    full_key_path_ = RootName(root);
    SaveHive(root, path);
  }
}

SMRegistryDataSet::~SMRegistryDataSet() {
  if (key_ != 0 && key_ != HKEY_LOCAL_MACHINE) RegCloseKey(key_);
  DropTempFile();
  FreeNameList(names_);
}

// The handle goes first, because StartHive opens the file without sharing and Win32 does not
// delete a file held that way. Both members are reset, so calling this again does nothing.
void SMRegistryDataSet::DropTempFile() {
  if (temp_handle_ != INVALID_HANDLE_VALUE) CloseHandle(temp_handle_);
  temp_handle_ = INVALID_HANDLE_VALUE;
  if (!temp_file_.empty()) DeleteFileA(temp_file_.c_str());
  temp_file_.clear();
}

// Resetting enum_index_ makes an enumerator start again at the first hivelist value. The temporary
// file is not touched here.
uint32_t SMRegistryDataSet::Close() {
  enum_index_ = 0;
  hive_read_failed_ = 0;
  return SMDataSet::Close();
}

// The list stays owned by this object. Each call frees the one before, so a pointer handed out
// earlier is valid only until the next call or the destructor.
uint32_t SMRegistryDataSet::GetNameList(DataSetNameList** list) {
  if (list != nullptr) *list = nullptr;
  FreeNameList(names_);
  names_ = nullptr;
  // The top is named "Registry:" like the start name that scans it, so that a selection can
  // name it.
  const uint32_t code =
      NameListMakeSingle(&names_, kRegistryNameSpace, 0, ":", "\\", name_.c_str());
  if (code != 0) return code;
  if (list != nullptr) *list = names_;
  return 0;
}

// Only a top that lists hives has children. The enumerator is made on the first call and kept as
// child_, since its enum_index_ remembers how far the listing has come.
uint32_t SMRegistryDataSet::NextChild(SMDataSet** child) {
  if (child != nullptr) *child = nullptr;
  if (!lists_hives_ || !is_top_) return kSmsErrNoMoreDataSets;
  if (child_ == nullptr) {
    uint32_t code = 0;
    auto* enumerator = new (std::nothrow)
        SMRegistryDataSet(scan_, this, kHiveListKeyPath, &code, HKEY_LOCAL_MACHINE, true);
    if (enumerator == nullptr) return kSmsErrOutOfMemory;
    if (code != 0) {
      delete enumerator;
      return code;
    }
    SetChild(enumerator);
  }
  auto* enumerator = static_cast<SMRegistryDataSet*>(child_);
  SMRegistryDataSet* hive = nullptr;
  const uint32_t code = enumerator->NextHive(&hive);
  if (code != 0 || hive == nullptr) return code != 0 ? code : kSmsErrNoMoreDataSets;
  // The enumerator takes ownership of the hive here, so the caller must not delete it.
  enumerator->SetChild(hive);
  if (child != nullptr) *child = hive;
  return 0;
}

// Goes through hivelist values until one yields a hive object, passing over values that do not
// fit. The value name gives the place in the registry and the value data gives the hive's file.
uint32_t SMRegistryDataSet::NextHive(SMRegistryDataSet** hive) {
  *hive = nullptr;
  if (!is_enumerator_ || key_ == 0) return kSmsErrNoMoreDataSets;
  for (;;) {
    char name[1024];
    char data[1024];
    DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
    const LSTATUS status = RegEnumValueA(key_, enum_index_, name, &name_size, nullptr, &type,
                                         reinterpret_cast<BYTE*>(data), &data_size);
    // The index moves on before any of the exits below. Otherwise a skipped value would be read
    // again without end, and the next call would return the same hive.
    ++enum_index_;
    if (status == ERROR_NO_MORE_ITEMS) return kSmsErrNoMoreDataSets;
    if (status != ERROR_SUCCESS) {
      // A name or file path that does not fit in 1024 bytes costs just that one value; other
      // errors end the listing.
      if (status == ERROR_MORE_DATA) continue;
      return kSmsErrNoMoreDataSets;
    }
    // A hive without a file is not one the registry can save.
    if (data_size == 0 || data[0] == '\0') continue;
    // \REGISTRY\<root>\<key>
    const std::string value(name, name_size);
    if (value.empty() || value[0] != '\\') continue;
    // For \REGISTRY\MACHINE\SOFTWARE the second backslash is at 9 and the third at 17, so
    // root_name is the 7 characters from 10, MACHINE, and key is everything from 18, SOFTWARE. A
    // name that ends at the third backslash has no key and is passed over.
    const size_t second = value.find('\\', 1);
    if (second == std::string::npos) continue;
    const size_t third = value.find('\\', second + 1);
    if (third == std::string::npos || third + 1 >= value.size()) continue;
    const std::string root_name = value.substr(second + 1, third - second - 1);
    const std::string key = value.substr(third + 1);
    HKEY root = HKEY_CLASSES_ROOT;
    if (StartsWithNoCase(root_name, "MACHINE")) root = HKEY_LOCAL_MACHINE;
    else if (StartsWithNoCase(root_name, "USER")) root = HKEY_USERS;
    uint32_t code = 0;
    auto* made = new (std::nothrow) SMRegistryDataSet(scan_, this, key.c_str(), &code, root, true);
    if (made == nullptr) return kSmsErrOutOfMemory;
    if (code != 0) {
      // A hive whose key does not open is left out of the listing. One that opens but cannot be
      // saved is still returned, with the reason in save_error_.
      delete made;
      continue;
    }
    // SaveHive puts the full path here once it has opened the key. If it gives up earlier, the
    // root's name alone remains.
    made->full_key_path_ = RootName(root);
    made->SaveHive(root, key);
    *hive = made;
    return 0;
  }
}

// Returns nothing; the outcome is read from three members. Success leaves temp_file_ set, a full
// disk leaves it empty with source_disk_full_ set, and other failures leave it empty with
// save_error_ set.
void SMRegistryDataSet::SaveHive(HKEY root, const std::string& key) {
  DropTempFile();
  save_error_ = 0;
  source_disk_full_ = 0;
  if (HasBackupRestorePrivileges() != 0) {
    save_error_ = kSmsErrAccessDenied;
    return;
  }
  HKEY hive = 0;
  // The backup option lets a holder of the backup privilege open a key that its access list would
  // refuse.
  if (RegOpenKeyExA(root, key.c_str(), kBackupRestoreOption, KEY_READ, &hive) != ERROR_SUCCESS) {
    save_error_ = kSmsErrAccessDenied;
    return;
  }
  full_key_path_ = std::string(RootName(root)) + "\\" + key;
  temp_file_ = MakeTempFileName(nullptr);
  if (temp_file_.empty()) {
    save_error_ = kSmsErrReadFile;
  } else {
    // RegSaveKeyA refuses a file that already exists, so the name must be a fresh path and nothing
    // may create the file beforehand.
    const LSTATUS status = RegSaveKeyA(hive, temp_file_.c_str(), nullptr);
    if (status != ERROR_SUCCESS) {
      DeleteFileA(temp_file_.c_str());
      temp_file_.clear();
      if (status == ERROR_HANDLE_DISK_FULL || status == ERROR_DISK_FULL) {
        // Kept apart from save_error_ on purpose of order: OpenForBackup looks at save_error_
        // before the base class opens and at this flag afterwards, so Read can still produce the
        // end of the record and answer the code again.
        source_disk_full_ = 1;
      } else {
        // A privilege held but not enabled, or a failed write: the hive is not backed up.
        save_error_ = status == ERROR_PRIVILEGE_NOT_HELD ? kSmsErrAccessDenied : kSmsErrReadFile;
      }
    }
  }
  RegCloseKey(hive);
}

// Compares the end of each hivelist value name with hive_path. With \REGISTRY\MACHINE\SOFTWARE, 26
// characters, SOFTWARE needs a backslash at 26 - 8 - 1 = 17 and finds it; OFTWARE looks at 18,
// finds S and fails. The size test comes first so that the unsigned subtraction cannot wrap.
HKEY SMRegistryDataSet::FindHiveRoot(const char* hive_path) {
  if (hive_path == nullptr || hive_path[0] == '\0') return 0;
  HKEY list = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHiveListKeyPath, 0, KEY_READ, &list) != ERROR_SUCCESS) {
    return 0;
  }
  const size_t wanted = strlen(hive_path);
  HKEY found = 0;
  for (DWORD i = 0; found == 0; ++i) {
    char name[1024];
    DWORD size = sizeof name;
    const LSTATUS status = RegEnumValueA(list, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;
    // Whole trailing components only: SOFTWARE ends \REGISTRY\MACHINE\SOFTWARE, OFTWARE does
    // not name a hive.
    if (size <= wanted || name[size - wanted - 1] != '\\' ||
        strcasecmp(name + size - wanted, hive_path) != 0) {
      continue;
    }
    const std::string value(name, size);
    // A matching name that holds neither word leaves found at 0, and the search goes on.
    if (value.find("MACHINE") != std::string::npos) found = HKEY_LOCAL_MACHINE;
    else if (value.find("USER") != std::string::npos) found = HKEY_USERS;
  }
  RegCloseKey(list);
  return found;
}

uint32_t SMRegistryDataSet::HasBackupRestorePrivileges() {
  HANDLE token = 0;
  // The thread's token comes first because an impersonating thread may hold other privileges than
  // its process. TRUE has the right to open that token checked against the process, not the
  // impersonated user.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return GetLastError();
  }
  LUID backup{}, restore{};
  // A token lists privileges as LUIDs, which are local to the system, so both names are translated
  // before the comparison.
  if (!LookupPrivilegeValueA(nullptr, SE_BACKUP_NAME, &backup) ||
      !LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &restore)) {
    // The error is taken before CloseHandle, which could overwrite it.
    const DWORD error = GetLastError();
    CloseHandle(token);
    return error;
  }
  // The list is read whatever its size: a token of many privileges must not read as none.
  DWORD needed = 0;
  // This call is expected to fail; it is made for the size it leaves in needed.
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &needed);
  // The floor of 512 covers a size query that gave nothing useful. A list of one privilege needs
  // 16 bytes, exactly the size of the structure, and so gets 512 as well.
  std::vector<uint8_t> area(needed > sizeof(TOKEN_PRIVILEGES) ? needed : 512);
  if (!GetTokenInformation(token, TokenPrivileges, area.data(), static_cast<DWORD>(area.size()),
                           &needed)) {
    const DWORD error = GetLastError();
    CloseHandle(token);
    return error;
  }
  CloseHandle(token);
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(area.data());
  bool has_backup = false, has_restore = false;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID& luid = privileges->Privileges[i].Luid;
    // The attributes are not looked at, so a privilege that is held but disabled counts here, and
    // RegSaveKeyA may still answer ERROR_PRIVILEGE_NOT_HELD.
    if (luid.LowPart == backup.LowPart && luid.HighPart == backup.HighPart) has_backup = true;
    if (luid.LowPart == restore.LowPart && luid.HighPart == restore.HighPart) has_restore = true;
  }
  return has_backup && has_restore ? 0 : ERROR_ACCESS_DENIED;
}

// Returns a path and creates nothing. A prefix tmpSOFTWARE is cut to tmpSO, and 4 words of 8 hex
// digits add 32 characters, which makes a file name of 37.
std::string SMRegistryDataSet::MakeTempFileName(const char* prefix) {
  std::string dir;
  if (kel::PrivateHiveDirectory(&dir) != ERROR_SUCCESS) return std::string();
  std::string name = prefix != nullptr && prefix[0] != '\0' ? std::string(prefix).substr(0, 5)
                                                            : std::string("tmpal");
  // Hives hold password hashes: their names must not be guessable even inside the directory.
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = random();
    // Digits are taken from the low end, so the word 0x1F is written as f1000000.
    for (int shift = 0; shift < 32; shift += 4) name += kHex[(word >> shift) & 0xF];
  }
  return dir + "\\" + name;
}

uint32_t SMRegistryDataSet::OpenForBackup(uint32_t mode) {
  // A handle can be left from an open that was not read to its end. StartHive opens the file
  // without sharing and would fail while it is held.
  if (temp_handle_ != INVALID_HANDLE_VALUE) CloseHandle(temp_handle_);
  temp_handle_ = INVALID_HANDLE_VALUE;
  hive_read_failed_ = 0;
  stream_remaining_ = 0;
  // Answered before the base class opens, so a hive that was not saved never becomes an open data
  // set.
  if (save_error_ != 0) return save_error_;
  uint32_t code = SMDataSet::OpenForBackup(mode);
  if (code != 0) return code;
  // A non-empty temp_file_ is the sign that the save succeeded.
  if (!temp_file_.empty()) {
    hive_state_ = kHiveSaved;
  } else {
    hive_state_ = kHiveNone;
    if (source_disk_full_) return kSmsErrRegistryBackupDiskFull;
  }
  OSVERSIONINFOA version{};
  // GetVersionExA rejects a structure whose size is not filled in.
  version.dwOSVersionInfoSize = kOsVersionInfoSize;
  if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    return kSmsErrRegistryOsRelease;
  }
  // Version 5.2 gives "NT Registry - 5 - 2". The restore reads the numbers after the first and the
  // last hyphen, so this format and OnRegistryHeaderField must change together.
  const std::string release = "NT Registry - " + std::to_string(version.dwMajorVersion) + " - " +
                              std::to_string(version.dwMinorVersion);
  code = writer_->BeginSection(sidf::kRegistryHeader, true);
  if (code == 0) code = writer_->PutString(sidf::kOsRelease, release.c_str());
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof computer;
  // The computer name is optional: if it cannot be had, the header is written without it.
  if (code == 0 && GetComputerNameA(computer, &size)) {
    code = writer_->PutString(sidf::kComputerName, computer);
  }
  if (code == 0) code = writer_->EndSection();
  // Drops a half-built section, which Read would otherwise deliver.
  if (code != 0) writer_->Reset();
  return code;
}

// Queues the sections that come before the hive's bytes. The file is opened first because the
// stream header declares its size. If the open fails, the size stays 0, hive_read_failed_ is set,
// and the record still gets a complete, empty stream whose trailer is marked.
uint32_t SMRegistryDataSet::StartHive() {
  const bool no_streams = (open_mode_ & kOpenNoDataStreams) != 0;
  stream_remaining_ = 0;
  if (!no_streams) {
    temp_handle_ = CreateFileA(temp_file_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, 0);
    if (temp_handle_ != INVALID_HANDLE_VALUE) {
      DWORD high = 0;
      const DWORD low = GetFileSize(temp_handle_, &high);
      // 0xFFFFFFFF is both the failure value and a possible low half, so the last error decides.
      // With high 1 and low 16 the size is 4294967312.
      if (low != 0xFFFFFFFFu || GetLastError() == ERROR_SUCCESS) {
        stream_remaining_ = (uint64_t{high} << 32) | low;
      }
    } else {
      hive_read_failed_ = 1;
    }
  }
  uint32_t code = writer_->BeginSection(sidf::kHeader, false);
  if (code == 0 && no_streams) {
    const uint8_t bits = sidf::kHeaderFlagNoDataStreams;
    code = writer_->PutField(sidf::kHeaderFlags, 0, &bits);
  }
  if (code == 0) code = writer_->EndSection();
  DataSetNameList* list = nullptr;
  if (code == 0) {
    code = NameListMakeSingle(&list, kRegistryNameSpace, 0, ":", "\\", full_key_path_.c_str());
  }
  if (code == 0) code = writer_->PutNamesSection(list);
  FreeNameList(list);
  if (code == 0) code = writer_->BeginSection(sidf::kCharacteristics, true);
  if (code == 0) {
    SMEcmaTime time;
    time.SetFromFileTime(last_write_time_);
    code = writer_->PutEcmaTime(sidf::kModifyTime, time);
  }
  if (code == 0 && !class_name_.empty()) {
    code = writer_->PutString(sidf::kClassName, class_name_.c_str());
  }
  if (code == 0) code = writer_->EndSection();
  if (code == 0 && !no_streams) {
    code = writer_->BeginSection(sidf::kStreamHeader, false);
    if (code == 0) code = writer_->PutU32(sidf::kStreamType, 0);
    if (code == 0) code = writer_->PutU32(sidf::kStreamForm, 0);
    if (code == 0) code = writer_->PutU64(sidf::kDataSize, stream_remaining_);
    if (code == 0) code = writer_->EndSection();
  }
  if (code != 0) return code;
  // Without streams nobody will read the file, so it is deleted now and the copying state is
  // passed over.
  if (no_streams) {
    DropTempFile();
    hive_state_ = kHiveFileDone;
  } else {
    hive_state_ = kHiveCopying;
  }
  return 0;
}

// Puts hive bytes straight into the caller's buffer, bypassing the writer. With 1000 bytes
// remaining, a room of 4096 and a read that yields 600, the other 400 are filled with zeros, 1000
// are reported and the stream is finished.
uint32_t SMRegistryDataSet::CopyHive(uint8_t* out, uint32_t room, uint32_t* copied) {
  *copied = 0;
  // The comparison is made in 64 bits, so the cast is applied only to a value below room.
  const uint32_t want = stream_remaining_ < room ? static_cast<uint32_t>(stream_remaining_) : room;
  DWORD got = 0;
  // After one failure the file is not read again; later calls just fill with zeros.
  if (!hive_read_failed_ && want > 0) {
    if (!ReadFile(temp_handle_, out, want, &got, nullptr)) {
      got = 0;
      hive_read_failed_ = 1;
    } else if (got < want) {
      // The file ended before the size its header declared.
      hive_read_failed_ = 1;
    }
    if (got > want) got = want;
  }
  if (hive_read_failed_) {
    // What could not be read stands as zeros, so the stream keeps its declared size.
    memset(out + got, 0, want - got);
    got = want;
  }
  *copied = got;
  stream_remaining_ -= got;
  if (stream_remaining_ == 0) {
    DropTempFile();
    hive_state_ = kHiveFileDone;
  }
  return 0;
}

// Each turn drains the writer and then, if the buffer still has room, performs one state's work. A
// section larger than the buffer stays in the writer for the next call, so the caller may use any
// buffer size.
uint32_t SMRegistryDataSet::Read(uint32_t count, uint32_t* read, void* buffer) {
  *read = 0;
  if (writer_ == nullptr) return kSmsErrInvalidData;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t delivered = 0;
  uint32_t code = 0;
  while (code == 0) {
    delivered += writer_->ReadOut(count - delivered, out + delivered);
    const uint32_t room = count - delivered;
    if (room == 0 || hive_state_ == kHiveAllWritten) break;
    // Room left over means the writer had nothing more to give, so the reset loses no bytes.
    writer_->Reset();
    switch (hive_state_) {
      case kHiveSaved:
        code = StartHive();
        break;
      case kHiveCopying: {
        uint32_t copied = 0;
        code = CopyHive(out + delivered, room, &copied);
        delivered += copied;
        break;
      }
      case kHiveFileDone:
        if ((open_mode_ & kOpenNoDataStreams) == 0) {
          code = writer_->BeginSection(sidf::kStreamTrailer, false);
          // The field has no content; its presence is the mark, and the restore then refuses the
          // stream.
          if (code == 0 && hive_read_failed_) code = writer_->PutField(sidf::kReadFailed, 0, nullptr);
          if (code == 0) code = writer_->EndSection();
        }
        if (code == 0) code = writer_->EmptySection(sidf::kRecordEnd);
        hive_state_ = kHiveRecordDone;
        break;
      case kHiveNone:
      case kHiveRecordDone:
        // A data set carries one hive at most.
        hive_state_ = kHiveNoMore;
        break;
      case kHiveNoMore:
        code = writer_->EmptySection(sidf::kRegistryEnd);
        hive_state_ = kHiveAllWritten;
        break;
      default:
        hive_state_ = kHiveAllWritten;
        break;
    }
  }
  *read = delivered;
  // The failure is answered once the closing section has been drained. *read is already set, so
  // the last bytes can arrive together with an error code, and a caller must use both.
  if (code == 0 && hive_state_ == kHiveAllWritten && writer_->IsEmpty()) {
    if (source_disk_full_) return kSmsErrRegistryBackupDiskFull;
    if (hive_read_failed_) return kSmsErrReadFile;
  }
  return code;
}

uint32_t SMRegistryDataSet::Delete() { return kSmsErrNotSupported; }

// Hands out this object, not parent_, which is just tested for being there.
uint32_t SMRegistryDataSet::ParentForReturn(SMDataSet** data_set) {
  if (data_set != nullptr) *data_set = nullptr;
  if (parent_ == nullptr) return kSmsErrScan;
  if (data_set != nullptr) *data_set = this;
  return 0;
}

uint32_t SMRegistryDataSet::SetArchiveStatus(uint32_t, uint32_t) { return kSmsErrNotSupported; }

// Returns 0 when the base class filled the record. Otherwise the current time stands as the
// modification time and the answer is 1.
uint32_t SMRegistryDataSet::GetScanInformation(ScanInformation* record) {
  if (SMDataSet::GetScanInformation(record) == 0) return 0;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SMEcmaTime time;
  time.SetFromFileTime(now);
  record->modifyTime = time.AsDosDateTime();
  record->parentFlag = is_top_ ? 1 : 0;
  return 1;
}
