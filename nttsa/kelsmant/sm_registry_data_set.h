// SMRegistryDataSet: the registry as data sets: the top "Registry:", the hive enumerator
// "Registry:ALL" (never returned by a scan) and one data set per hive, "Registry:" and the
// hive's key (SOFTWARE, .DEFAULT, ...).
//
// The top's children are the hives listed under HKEY_LOCAL_MACHINE
// SYSTEM\CurrentControlSet\Control\hivelist, found through the enumerator, which owns the hive
// last handed out. A hive is saved by the registry (RegSaveKeyA) into a temporary file of the
// service's own directory (PrivateHiveDirectory: mode 0700, names nobody can guess), and read
// for backup as the record 0x81EFF3 (release and computer name), 14, 16 (the hive's full key
// path, HKEY_LOCAL_MACHINE\SOFTWARE), 19 (last write time, class), 29 (field 32 in 8 bytes),
// the hive file's bytes, 30, 15, 0x81EFF2. Open mode 0x100 leaves out 29, the bytes and 30. The
// temporary file is deleted once read, when saving failed, and at the latest with the data set.
//
// A hive that cannot be opened or saved is reported at its open (-131073 for rights or a key
// that does not open, -131130 for a failed save), never backed up empty as a success; a full
// disk gives -391167 at the open and again at the end. A read of the saved hive that fails or
// ends early completes the stream with zeros up to its declared size, marks its trailer with
// field 33, and the end answers -131130.
//
// Virtual operations follow SMDataSet's slot order.
//
// Thread safety: none; a data set is used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_REGISTRY_DATA_SET_H_
#define NTTSA_KELSMANT_SM_REGISTRY_DATA_SET_H_

#include <cstdint>
#include <string>

#include "nttsa/kelsmant/sm_data_set.h"
#include "platform/win32/registry/registry.h"

inline constexpr const char kHiveListKeyPath[] = "SYSTEM\\CurrentControlSet\\Control\\hivelist";

class SMRegistryDataSet : public SMDataSet {
 public:
  // Hive reading states.
  static constexpr uint32_t kHiveNone = 0;
  static constexpr uint32_t kHiveSaved = 1;
  static constexpr uint32_t kHiveCopying = 2;
  static constexpr uint32_t kHiveFileDone = 3;
  static constexpr uint32_t kHiveRecordDone = 4;
  static constexpr uint32_t kHiveNoMore = 5;
  static constexpr uint32_t kHiveAllWritten = 6;

  // `key_path`: "Registry" for the top, a path with '\' for the enumerator, else a hive's key
  // under `root`. `lists_hives` false only for a hive the scan names directly, which is then
  // saved at once. A failure leaves its code in *code; the caller destroys the object.
  SMRegistryDataSet(SMScan* scan, SMRegistryDataSet* parent, const char* key_path,
                    uint32_t* code, HKEY root, bool lists_hives);
  ~SMRegistryDataSet() override;

  uint32_t Close() override;
  uint32_t GetNameList(DataSetNameList** list) override;
  uint32_t IsFile() override { return is_top_ ? 0 : 1; }
  uint32_t NextChild(SMDataSet** child) override;
  uint32_t OpenForBackup(uint32_t mode) override;
  uint32_t Read(uint32_t count, uint32_t* read, void* buffer) override;
  uint32_t Delete() override;
  uint32_t ParentForReturn(SMDataSet** data_set) override;
  uint32_t SetArchiveStatus(uint32_t flags, uint32_t unused) override;
  uint32_t GetScanInformation(ScanInformation* record) override;

  // The next hive of the enumerator, saved, or null with -131119.
  uint32_t NextHive(SMRegistryDataSet** hive);
  // Saves the hive `key` under `root` into a new temporary file.
  void SaveHive(HKEY root, const std::string& key);

  // HKEY_LOCAL_MACHINE or HKEY_USERS for the hive whose hivelist value ends with `hive_path`
  // (as whole trailing components: "OFTWARE" is no hive), or 0 when none does.
  static HKEY FindHiveRoot(const char* hive_path);
  // 0 when the calling thread's token (else the process's) holds both SeBackupPrivilege and
  // SeRestorePrivilege, enabled or not; 5 when one is missing; the system's error when the
  // token cannot be read.
  static uint32_t HasBackupRestorePrivileges();
  // A new path in the service's own hive directory: the first five characters of `prefix`
  // ("tmpal" when none) and a random part. Empty when there is no such directory.
  static std::string MakeTempFileName(const char* prefix);

  const std::string& name() const { return name_; }
  const std::string& full_key_path() const { return full_key_path_; }
  const std::string& temp_file() const { return temp_file_; }
  uint32_t hive_state() const { return hive_state_; }

 private:
  uint32_t StartHive();
  uint32_t CopyHive(uint8_t* out, uint32_t room, uint32_t* copied);
  void DropTempFile();

  HKEY key_ = 0;
  std::string name_;
  std::string class_name_;
  uint32_t subkey_count_ = 0;
  uint32_t value_count_ = 0;
  uint32_t max_value_name_length_ = 0;
  uint32_t max_value_length_ = 0;
  FILETIME last_write_time_{};
  uint32_t enum_index_ = 0;
  uint32_t hive_state_ = kHiveAllWritten;
  uint32_t hive_read_failed_ = 0;
  std::string temp_file_;
  HANDLE temp_handle_ = INVALID_HANDLE_VALUE;
  uint64_t stream_remaining_ = 0;
  std::string full_key_path_;
  uint32_t is_enumerator_ = 0;
  uint32_t is_top_ = 0;
  uint32_t lists_hives_ = 0;
  uint32_t source_disk_full_ = 0;
  // Why the hive could not be saved; answered by its open.
  uint32_t save_error_ = 0;
  DataSetNameList* names_ = nullptr;
};

#endif  // NTTSA_KELSMANT_SM_REGISTRY_DATA_SET_H_
