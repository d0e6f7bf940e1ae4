/*
 * Base behaviour of a node in a scan's tree: it owns at most one child and, once opened for
 * backup, a record writer. OpenForBackup creates that writer, Read drains it and Close drops it.
 * The other operations give neutral answers that a derived data set overrides.
 */
#include "nttsa/kelsmant/sm_data_set.h"

#include <new>

#include "nttsa/kelsmant/sm_scan.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/protocol/sms_records.h"

SMDataSet::SMDataSet(SMScan* scan, SMDataSet* parent) : scan_(scan), parent_(parent) {}

SMDataSet::~SMDataSet() {
  delete child_;
  child_ = nullptr;
  // Unlink only if the parent still points here: after TakeChild or a replacement its pointer is
  // null or names another child.
  if (parent_ != nullptr && parent_->child_ == this) parent_->child_ = nullptr;
  if (owns_writer_) delete writer_;
}

void SMDataSet::SetChild(SMDataSet* child) {
  // Setting the current child again must not destroy the object that is about to be kept.
  if (child_ == child) return;
  delete child_;
  child_ = child;
}

SMDataSet* SMDataSet::TakeChild() {
  SMDataSet* child = child_;
  child_ = nullptr;
  return child;
}

uint32_t SMDataSet::Close() {
  // A writer that is not owned is only forgotten, not freed.
  if (owns_writer_) delete writer_;
  writer_ = nullptr;
  owns_writer_ = 0;
  open_mode_ = 0;
  return 0;
}

uint32_t SMDataSet::GetNameList(DataSetNameList** list) {
  if (list != nullptr) *list = nullptr;
  return 0;
}

uint32_t SMDataSet::NextChild(SMDataSet** child) {
  if (child != nullptr) *child = nullptr;
  return 0;
}

uint32_t SMDataSet::OpenForBackup(uint32_t mode) {
  open_mode_ = mode;
  if (writer_ != nullptr) {
    writer_->Reset();
    return 0;
  }
  writer_ = new (std::nothrow) SMSidfWriter(SMSidfWriter::kRecordBufferSize);
  // Capacity 0 counts as failure too. The object is freed here because owns_writer_ is set only
  // after this check.
  if (writer_ == nullptr || writer_->capacity() == 0) {
    delete writer_;
    writer_ = nullptr;
    return kSmsErrOpenFile;
  }
  owns_writer_ = 1;
  return 0;
}

// With no writer this succeeds and reports 0 bytes; `read` must not be null.
uint32_t SMDataSet::Read(uint32_t count, uint32_t* read, void* buffer) {
  *read = writer_ == nullptr ? 0 : writer_->ReadOut(count, static_cast<uint8_t*>(buffer));
  return 0;
}

uint32_t SMDataSet::Delete() { return 0; }

uint32_t SMDataSet::ParentForReturn(SMDataSet** data_set) {
  if (data_set != nullptr) *data_set = nullptr;
  return 0;
}

uint32_t SMDataSet::SetArchiveStatus(uint32_t, uint32_t) { return kSmsErrNotSupported; }

uint32_t SMDataSet::GetScanInformation(ScanInformation* record) {
  if (record == nullptr) return 0;
  record->bufferSize = kScanInformationBufferSize;
  record->infoSize = sizeof(ScanInformation);
  record->attributes = 0;
  record->spareValue = 0;
  record->nameSpaceType = static_cast<uint32_t>(name_space_type_);
  record->primarySize = 0;
  record->allocatedSize = 0;
  record->modifiedFlag = 1;
  record->spareFlag = 0;
  record->parentFlag = 1;
  record->accessTime = 0;
  record->createTime = 0;
  record->modifyTime = 0;
  record->spareTime = 0;
  record->otherInfoSize = 0;
  return 1;
}
