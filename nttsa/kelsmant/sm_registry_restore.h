// SMRegistryRestore: puts a hive back from its record (sm_registry_data_set.h for the format).
//
// The record must come from the same release of the system (-391920 at its header, before any
// hive data is written). The hive's bytes are collected in a new file of the service's own
// hive directory (mode 0600, a name nobody can guess), then put in place: restored into the
// live key, else loaded as the key, else arranged to replace the hive at the next start
// (-391924, "restart needed"; the new hive and the old one's copy wait in that directory). A
// user's hive under HKEY_USERS that is not loaded goes to the user's profile image path instead,
// by one rename that replaces the old hive only once the new one is there. The collecting file
// is removed on every other path: after a restore, a failure, a skipped stream, mode 0x100.
//
// The session makes one when a file restore meets the registry header (handing over its
// handle) or when a data set is opened below a registry parent.
//
// Thread safety: none; used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_REGISTRY_RESTORE_H_
#define NTTSA_KELSMANT_SM_REGISTRY_RESTORE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nttsa/kelsmant/sm_restore_data_set.h"
#include "platform/win32/registry/registry.h"

class SMRegistryRestore : public SMRestoreDataSet {
 public:
  explicit SMRegistryRestore(SMRestoreSession* session);
  ~SMRegistryRestore() override;

  uint32_t ValidateAsParent() override { return 0; }
  uint32_t IsRegistry() override { return 1; }
  uint32_t Open(SMRestoreDataSet* parent, DataSetNameList* names, uint32_t mode,
                uint32_t check_crc) override;
  uint32_t OnCharacteristicsField(const FieldInfo& field, bool* stop) override;
  uint32_t OnSection(const FieldInfo& field, uint32_t phase, bool* stop) override;
  uint32_t OnSparseData(const uint8_t* bytes, uint32_t length, bool* stop) override;
  uint32_t OnStreamData(const uint8_t* bytes, uint32_t length, bool* stop) override;
  uint32_t OnStreamHeaderField(const FieldInfo& field, bool* stop) override;
  uint32_t OnStreamTrailerField(const FieldInfo& field, bool* stop) override;
  uint32_t OnRegistryHeaderField(const FieldInfo& field, bool* stop) override;
  uint32_t SetTargetName(DataSetNameList* names) override;

  // HKEY_LOCAL_MACHINE or HKEY_USERS by the text's beginning, with that root's name in
  // *root_name; 0 otherwise.
  static HKEY RootKeyOfPath(const std::string& text, std::string* root_name);

  const std::string& registry_name() const { return registry_name_; }
  bool restart_needed() const { return restart_needed_ != 0; }

 private:
  uint32_t OnField(const FieldInfo& field, bool* stop);
  uint32_t CheckHiveName() const;
  uint32_t RestoreHive();
  // True when the profile hive of the user `key_path` was put in place.
  bool RestoreUserProfile(const std::string& key_path);
  void DropTempFile();

  FILETIME hive_time_{};
  std::string hive_class_;
  std::string temp_file_;
  HANDLE temp_handle_ = INVALID_HANDLE_VALUE;
  SMRestoreDataSet* parent_ = nullptr;
  uint32_t restart_needed_ = 0;

  std::string registry_name_;
  bool name_set_ = false;
  uint32_t section_ = 0;  // the open section
  uint64_t stream_size_ = 0;
  bool skip_stream_ = false;
  uint32_t crc_ = 0;
  // Section 16 as it arrives: (name space, name) of each entry.
  std::vector<std::pair<int32_t, std::string>> names_;
  int32_t pending_name_space_ = 0;
};

SMRestoreDataSet* NewRegistryRestore(SMRestoreSession* session, uint32_t* code);

#endif  // NTTSA_KELSMANT_SM_REGISTRY_RESTORE_H_
