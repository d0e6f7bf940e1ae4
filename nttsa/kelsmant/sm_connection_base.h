// SMConnectionBase: one engine session with the agent, as the entries see it. Each TSA entry
// that takes a connection calls one virtual operation here, named after the entry.
//
// The connection reaches its scans, and through them the backup data sets, by handle:
//   - a scan's handle is its place in `handleTable` plus 1 (1, 2, 3, ...); a new scan takes the
//     first free place, so handles are reused lowest first;
//   - a backup data set's handle is the handle of the scan whose current data set it is;
//   - restore handles have bit 31 set and belong to the restore session.
// A handle of 0, beyond the table or of an ended scan is refused with -131112.
//
// The order of the virtual operations is part of the agent's design (destructor, Connect, then
// the entries' operations alphabetically). Operations the NT connection answers from the machine
// are only declared here (a bare base is never made); the name operations and the handle-table
// operations are the base's and serve the NT connection unchanged.
//
// Thread safety: none; a connection is used by the one thread that connected it.
#ifndef NTTSA_KELSMANT_SM_CONNECTION_BASE_H_
#define NTTSA_KELSMANT_SM_CONNECTION_BASE_H_

#include <cstdint>

#include "cmgr/util/segmented_array.h"

class SMRestoreSession;
class SMScan;
struct DataSetNameList;
struct ScanControl;
struct ScanInformation;
struct StringBuffer;

inline constexpr uint32_t kHandleTableCapacity = 65535;
inline constexpr uint32_t kHandleTableBlockHint = 15;
// The size of the buffer CatDataSetName makes when the caller gives none.
inline constexpr int32_t kCatNameBufferSize = 260;

class SMConnectionBase {
 public:
  // Makes the scan ScanDataSetBegin starts: a registry scan (`registry` true) or a file-system
  // scan. Null with *code set when it cannot be made. Replaceable for tests.
  using ScanFactory = SMScan* (*)(bool registry, uint32_t* code);

  SMConnectionBase();
  SMConnectionBase(const SMConnectionBase&) = delete;
  SMConnectionBase& operator=(const SMConnectionBase&) = delete;

  // slot 0: deletes every scan still in the table and the restore session.
  virtual ~SMConnectionBase();
  // slot 1: logs the user on; `authentication` is the entry's authentication record.
  virtual uint32_t Connect(const char* user, const void* authentication) = 0;
  // slot 2
  virtual uint32_t BuildResourceList() = 0;
  // slot 3: joins parent and child with '\' (and a trailing '\' when `child_is_parent`); the
  // buffer is made (null *result, kCatNameBufferSize bytes) or grown to fit the joined text,
  // never written past. -131127 when it cannot grow.
  virtual uint32_t CatDataSetName(int32_t name_space_type, const char* parent, const char* child,
                                  uint32_t child_is_parent, StringBuffer** result);
  // slot 4: a restore handle is closed by the restore session, any other through the scan's
  // current data set (-131098 without one).
  virtual uint32_t CloseDataSet(uint32_t* handle);
  // slot 5: deletes the scan's current data set from the disk and from the scan.
  virtual uint32_t DeleteDataSet(uint32_t handle);
  // slot 6
  virtual uint32_t GetNameSpaceTypeInfo(int32_t name_space_type, uint16_t* value,
                                        StringBuffer** separator1, StringBuffer** separator2) = 0;
  // slot 7: the text of open-mode option bit `option` (low byte used).
  virtual uint32_t GetOpenModeOptionString(uint32_t option, char* text);
  // slot 8
  virtual uint32_t GetTargetResourceInfo(const char* resource, uint16_t* block_size,
                                         uint32_t* total_blocks, uint32_t* free_blocks,
                                         uint16_t* removable, uint32_t* value1, uint32_t* value2,
                                         uint32_t* value3, uint32_t* value4,
                                         uint32_t* value5) = 0;
  // slot 9
  virtual uint32_t GetTargetTypeString(uint32_t scan_type_bit, char* text, uint32_t* value1,
                                       uint32_t* value2) = 0;
  // slot 10: the texts of selection type `type` (low byte used).
  virtual uint32_t GetTargetSelectionTypeStr(uint32_t type, char* exclude_text,
                                             char* include_text);
  // slot 11
  virtual uint32_t GetUnsupportedOptions(uint32_t* backup_options, uint32_t* restore_options) = 0;
  // slot 12: opens the scan's current data set for backup; its handle is the scan's.
  virtual uint32_t OpenDataSetForBackup(uint32_t scan_handle, uint32_t mode, uint32_t* handle);
  // slot 13: the restore session's open.
  virtual uint32_t OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* names,
                                         uint32_t mode, uint32_t* handle);
  // slot 14: the positions of a DOS-style name's components and separators (two arrays the
  // caller frees with free).
  virtual uint32_t ParseDataSetName(int32_t name_space_type, const char* name, uint16_t* count,
                                    uint16_t** name_positions, uint16_t** separator_positions);
  // slot 15: 0; the target deletes the connection.
  virtual uint32_t ReleaseTargetService();
  // slot 16: not supported.
  virtual uint32_t RenameDataSet(uint32_t handle, uint32_t value, const char* new_name);
  // slot 17: makes a scan for the first name of `resource`, begins it and enters it in the table.
  virtual uint32_t ScanDataSetBegin(DataSetNameList* resource, ScanControl* control,
                                    DataSetNameList* selection, uint32_t* scan_handle,
                                    ScanInformation** information, DataSetNameList** names);
  // slot 18: the scan's next data set; any failure (the end among them) ends the scan and
  // clears the handle.
  virtual uint32_t ScanNextDataSet(uint32_t* scan_handle, ScanInformation** information,
                                   DataSetNameList** names);
  // slot 19
  virtual uint32_t ScanSupportedNameSpaces(uint32_t* sequence, const char* resource,
                                           int32_t* name_space_type, char* name) = 0;
  // slot 20
  virtual uint32_t ScanTargetServiceResource(uint32_t* sequence, char* name) = 0;
  // slot 21: splits a DOS-style name at its last '\'; a name without one has an empty parent
  // and is all child.
  virtual uint32_t SeparateDataSetName(int32_t name_space_type, const char* name,
                                       StringBuffer** parent, StringBuffer** child);
  // slot 22: the archive operation of the scan's current data set (-131143 for a restore
  // handle).
  virtual uint32_t SetArchiveStatus(uint32_t handle, uint32_t flags, uint32_t time);
  // slot 23: the restore session's write.
  virtual uint32_t WriteDataSet(uint32_t handle, uint32_t length, const void* bytes);

  // The entries' own work on the table (not virtual).
  // Reads the current data set of the handle's scan: -131112 for an unknown handle; without a
  // current data set *read is 0 and the answer -131098.
  uint32_t ReadDataSet(uint32_t handle, uint32_t wanted, uint32_t* read, void* buffer);
  // Drops the current data set's subtree as the data set decides; the handle is unchanged.
  uint32_t ReturnToParent(uint32_t handle);
  // Takes the scan out of the table and deletes it; the out pointers given are nulled.
  uint32_t ScanDataSetEnd(uint32_t* scan_handle, ScanInformation** information,
                          DataSetNameList** names);
  // The restore session keeps the options (the entry passes 16-bit values widened).
  uint32_t SetRestoreOptions(uint32_t crc_check, uint32_t option_flag, DataSetNameList* list);

  // The scan of `handle`, or null (handle 0, beyond the table, or a free place).
  SMScan* LookupScan(uint32_t handle) const;
  // Enters a scan at the first free place; its handle goes to *handle.
  uint32_t AddScan(SMScan* scan, uint32_t* handle);
  // Frees the handle's place and answers its scan (null when none).
  SMScan* RemoveScan(uint32_t handle);
  uint32_t scan_count() const;
  SMRestoreSession* restore_session() const { return restore_session_; }

  static void SetScanFactoryForTesting(ScanFactory factory);

 protected:
  SegmentedArray handle_table_;
  SMRestoreSession* restore_session_ = nullptr;  // owned; made by the NT connection
};

// The factory of the agent's scans (file-system and registry scan).
SMScan* NewAgentScan(bool registry, uint32_t* code);

#endif  // NTTSA_KELSMANT_SM_CONNECTION_BASE_H_
