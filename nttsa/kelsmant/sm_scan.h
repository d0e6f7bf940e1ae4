// SMScan: the common base of the agent's scans (the file-system scan and the registry scan).
//
// A scan walks the data sets under a starting name and hands them to the engine one at a time
// (ScanDataSetBegin and ScanNextDataSet of the connection, sm_connection_base.h). It holds the
// caller's scan control and a copy of its selection list, asks its first data set for every
// further one, checks each against the control's filters and the selection, and fills the
// result buffers it hands back. The buffers it hands back stay valid until its next call.
//
// The order of the virtual operations is part of the agent's design (destructor first; then
// ScanBegin, which every scan implements; then ScanNext).
//
// Thread safety: none; a scan is used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_SCAN_H_
#define NTTSA_KELSMANT_SM_SCAN_H_

#include <cstdint>

#include "tsaresp/protocol/sms_records.h"

class SMDataSet;

// Bytes of the caller's scan control that a scan keeps.
inline constexpr uint32_t kScanControlCopySize = 68;
// Size of a scan-information buffer a scan makes for itself.
inline constexpr uint32_t kScanInformationBufferSize = 52;

class SMScan {
 public:
  SMScan();
  SMScan(const SMScan&) = delete;
  SMScan& operator=(const SMScan&) = delete;

  // slot 0: deletes the current data set (unless it is the first one) and the first data set,
  // frees the selection copy and the result buffers the scan owns.
  virtual ~SMScan();
  // slot 1: starts the scan at the first entry of `first` with the caller's control and
  // selection (either may be null); hands back the first data set's information and names
  // through the in/out buffers (a null buffer is made by the scan and stays the scan's).
  virtual uint32_t ScanBegin(DataSetNameList* first, ScanControl* control,
                             DataSetNameList* selection, ScanInformation** information,
                             DataSetNameList** names) = 0;
  // slot 2: the next data set that passes the filter and the selection: -131119 at the end,
  // -131132 without a first data set.
  virtual uint32_t ScanNext(ScanInformation** information, DataSetNameList** names);

  // 1 when `data_set` passes the control's parents-only and children-only filters.
  uint32_t PassesScanFilter(SMDataSet* data_set);
  // 1 to return the data set named by `names`, 0 to pass over it; 1 without a selection list.
  uint32_t MatchSelectionList(DataSetNameList* names);
  // Keeps a copy of the caller's selection list (none for a null list or one of no names).
  // -131127 without memory.
  uint32_t CopySelectionList(DataSetNameList* selection);
  // Keeps the first kScanControlCopySize bytes of the caller's control (null: none).
  void CopyScanControl(const ScanControl* control);
  // Takes the caller's buffers: a buffer given stays the caller's; a null scan-information
  // pointer gets a buffer of the scan's own, a null name-list pointer is made by
  // CopyResultNames. -131127 without memory.
  uint32_t SetUpResultBuffers(ScanInformation** information, DataSetNameList** names);
  // Copies a data set's names into the result buffer (growing a buffer of the scan's own);
  // -131132 when a caller's buffer is too small.
  uint32_t CopyResultNames(DataSetNameList* names);

  SMDataSet* current_data_set() const { return current_; }
  SMDataSet* parent_data_set() const { return parent_; }
  // The connection's return to the parent and delete operations replace the current data set.
  SMDataSet** current_data_set_slot() { return &current_; }
  void ClearParentDataSet() { parent_ = nullptr; }
  const ScanControl* scan_control() const {
    return has_scan_control_ ? reinterpret_cast<const ScanControl*>(scan_control_) : nullptr;
  }
  DataSetNameList* selection() const { return selection_copy_; }
  ScanInformation* scan_information() const { return scan_info_buffer_; }
  DataSetNameList* result_names() const { return result_names_; }
  bool owns_scan_information() const { return owns_scan_info_ != 0; }
  bool owns_result_names() const { return owns_result_names_ != 0; }

 protected:
  SMDataSet* current_ = nullptr;  // owned
  SMDataSet* parent_ = nullptr;   // owned; produces every other data set
  alignas(4) uint8_t scan_control_[kScanControlCopySize] = {};
  uint32_t has_scan_control_ = 0;
  DataSetNameList* selection_copy_ = nullptr;
  ScanInformation* scan_info_buffer_ = nullptr;
  uint32_t owns_scan_info_ = 0;
  DataSetNameList* result_names_ = nullptr;
  uint32_t owns_result_names_ = 0;
};

#endif  // NTTSA_KELSMANT_SM_SCAN_H_
