// SMDataSet: one object a scan walks over (a file, a directory, the scan's root, a registry
// hive), opened for backup and read as a byte stream of records.
//
// The connection reaches data sets only through the scan that made them (its current data set,
// sm_connection_base.h). A data set produces its successors itself: a container's NextChild
// hands out its next child, which it owns; destroying a data set destroys that child and clears
// its parent's pointer to it.
//
// The order of the virtual operations is part of the agent's design: the file-system and
// registry data sets override them slot by slot (destructor first). Every operation answers an
// SMS completion code unless said otherwise.
//
// Thread safety: none; a data set is used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_DATA_SET_H_
#define NTTSA_KELSMANT_SM_DATA_SET_H_

#include <cstdint>

#include "nttsa/record/sidf_writer.h"

class SMScan;
struct DataSetNameList;
struct ScanInformation;

// `state` values shared by the data sets' readers.
inline constexpr uint32_t kDataSetClosed = 0;
inline constexpr uint32_t kDataSetOpen = 1;          // open, before the first stream
inline constexpr uint32_t kDataSetEndPending = 5;    // nothing left to read but the end
inline constexpr uint32_t kDataSetAllWritten = 6;    // the whole record is in the writer

class SMDataSet {
 public:
  // `scan` made the data set (not owned); `parent` produced it (not owned), null at the top.
  SMDataSet(SMScan* scan, SMDataSet* parent);
  SMDataSet(const SMDataSet&) = delete;
  SMDataSet& operator=(const SMDataSet&) = delete;

  // slot 0: destroys `child`, clears the parent's `child` when it is this one, frees the writer
  // when owned.
  virtual ~SMDataSet();
  // slot 1: frees the writer; openMode 0.
  virtual uint32_t Close();
  // slot 2: the data set's names for the scan, owned by the data set or its name engine (base:
  // none, 0).
  virtual uint32_t GetNameList(DataSetNameList** list);
  // slot 3: 1 for a leaf (a file, a registry hive), 0 for a container.
  virtual uint32_t IsFile() = 0;
  // slot 4: the next data set below this one, or null (base: none, 0). The child belongs to this
  // data set (`child`).
  virtual uint32_t NextChild(SMDataSet** child);
  // slot 5: keeps the mode and makes (or resets) the record writer of kRecordBufferSize bytes;
  // -131124 when none can be had.
  virtual uint32_t OpenForBackup(uint32_t mode);
  // slot 6: copies at most `count` bytes of the record into `buffer`; *read gets how many (base:
  // what the writer holds).
  virtual uint32_t Read(uint32_t count, uint32_t* read, void* buffer);
  // slot 7: removes the object from the disk (base: 0).
  virtual uint32_t Delete();
  // slot 8: the data set the engine's return to the parent drops (with its subtree); the
  // caller destroys it (base: none, 0).
  virtual uint32_t ParentForReturn(SMDataSet** data_set);
  // slot 9: clears the archive state as `flags` asks; the second value is not used (base:
  // -131143, not supported).
  virtual uint32_t SetArchiveStatus(uint32_t flags, uint32_t unused);
  // slot 10: fills the scan-information record. A null record is left alone and answers 0;
  // otherwise the base fills the common part (sizes 52 and 50, the name space, modified and
  // parent flags 1, everything else 0 but `reserved`) and answers 1.
  virtual uint32_t GetScanInformation(ScanInformation* record);

  SMScan* scan() const { return scan_; }
  SMDataSet* parent() const { return parent_; }
  SMDataSet* child() const { return child_; }
  // Replaces the owned child (the old one is destroyed first).
  void SetChild(SMDataSet* child);
  // Gives up the owned child without destroying it.
  SMDataSet* TakeChild();
  uint32_t open_mode() const { return open_mode_; }
  int32_t name_space_type() const { return name_space_type_; }
  uint32_t state() const { return state_; }
  SMSidfWriter* writer() const { return writer_; }

 protected:
  SMScan* scan_;
  SMDataSet* parent_;
  SMDataSet* child_ = nullptr;
  uint32_t open_mode_ = 0;
  uint32_t owns_writer_ = 0;
  SMSidfWriter* writer_ = nullptr;
  int32_t name_space_type_ = 0;
  uint32_t state_ = kDataSetClosed;
};

#endif  // NTTSA_KELSMANT_SM_DATA_SET_H_
