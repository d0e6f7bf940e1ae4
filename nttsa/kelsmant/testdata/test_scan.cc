/*
 * Simulates a two-level scan without touching a disk. ScanBegin makes the root from the first
 * start name, the root's NextChild makes a leaf for each name in the shared child list, and a leaf
 * generates its data when it is opened. Static counters shared by all objects record what was
 * created, deleted and flagged, so tests that use them depend on one another unless they reset
 * them.
 */
#include "nttsa/kelsmant/testdata/test_scan.h"

#include <cstring>

#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/protocol/sms_records.h"

int TestDataSet::live = 0;
int TestDataSet::deleted_on_disk = 0;
uint32_t TestDataSet::last_archive_flags = 0;
int TestScan::live = 0;
bool TestScan::last_was_registry = false;

std::vector<std::string>& TestScanChildren() {
  static std::vector<std::string> children{"FILE1", "FILE2", "FILE3"};
  return children;
}

// The live counts are left alone: they follow real objects, and zeroing them while some exist
// would make later destructors take them below zero.
void ResetTestScan() {
  TestScanChildren() = {"FILE1", "FILE2", "FILE3"};
  TestDataSet::deleted_on_disk = 0;
  TestDataSet::last_archive_flags = 0;
}

TestDataSet::TestDataSet(SMScan* scan, SMDataSet* parent, std::string name, bool leaf)
    : SMDataSet(scan, parent), name_(std::move(name)), leaf_(leaf) {
  ++live;
}

TestDataSet::~TestDataSet() {
  FreeNameList(names_);
  --live;
}

std::string TestDataSet::ContentOf(const std::string& name) {
  std::string content;
  for (uint32_t i = 0; i < kTestDataSetRepeats; ++i) content += name;
  return content;
}

// The list is built on the first call and kept; callers borrow it, and it is freed with the data
// set.
uint32_t TestDataSet::GetNameList(DataSetNameList** list) {
  if (names_ == nullptr) {
    const uint32_t code = NameListMakeSingle(&names_, 0, 0, ":", "\\", name_.c_str());
    if (code != 0) return code;
  }
  *list = names_;
  return 0;
}

// A null child with code 0 means there are no more. Under root "R" the first call gives "R\FILE1".
uint32_t TestDataSet::NextChild(SMDataSet** child) {
  *child = nullptr;
  if (leaf_ || next_ >= TestScanChildren().size()) return 0;
  auto* next = new TestDataSet(scan_, this, name_ + "\\" + TestScanChildren()[next_++], true);
  SetChild(next);
  *child = next;
  return 0;
}

uint32_t TestDataSet::OpenForBackup(uint32_t mode) {
  open_mode_ = mode;
  state_ = kDataSetOpen;
  // The full name is repeated, so "R\FILE1" (7 bytes) reads as 7000 bytes; a container reads as
  // empty.
  content_ = leaf_ ? ContentOf(name_) : std::string();
  position_ = 0;
  return 0;
}

uint32_t TestDataSet::Close() {
  state_ = kDataSetClosed;
  content_.clear();
  return SMDataSet::Close();
}

uint32_t TestDataSet::Read(uint32_t count, uint32_t* read, void* buffer) {
  // Close empties content_ but leaves position_ as it was, so without this check the subtraction
  // below could wrap.
  if (state_ != kDataSetOpen) {
    *read = 0;
    return kSmsErrInvalidData;
  }
  // The end shows as a short count, then 0: 7000 bytes read by 4096 give 4096, 2904 and 0.
  const size_t n = std::min<size_t>(count, content_.size() - position_);
  memcpy(buffer, content_.data() + position_, n);
  position_ += n;
  *read = static_cast<uint32_t>(n);
  return 0;
}

uint32_t TestDataSet::Delete() {
  // Counted before the outcome is known, so a refused delete of a root counts too.
  ++deleted_on_disk;
  return parent_ == nullptr ? kSmsErrDeleteDataSet : 0;
}

uint32_t TestDataSet::ParentForReturn(SMDataSet** data_set) {
  // A root has nothing to return. A leaf directly under the root returns itself; only a deeper
  // leaf would return its parent.
  if (parent_ == nullptr) return kSmsErrScan;
  *data_set = (leaf_ && parent_->parent() != nullptr) ? parent_ : this;
  return 0;
}

uint32_t TestDataSet::SetArchiveStatus(uint32_t flags, uint32_t) {
  last_archive_flags = flags;
  return 0;
}

uint32_t TestDataSet::GetScanInformation(ScanInformation* record) {
  // The result is a flag, not an error code: 0 from the base class is passed on and the fields
  // below stay unset.
  if (SMDataSet::GetScanInformation(record) == 0) return 0;
  record->primarySize = leaf_ ? static_cast<uint32_t>(ContentOf(name_).size()) : 0;
  record->parentFlag = leaf_ ? 0 : 1;
  return 1;
}

TestScan::TestScan() { ++live; }
TestScan::~TestScan() { --live; }

uint32_t TestScan::ScanBegin(DataSetNameList* first, ScanControl* control,
                             DataSetNameList* selection, ScanInformation** information,
                             DataSetNameList** names) {
  DataSetNameEntry entry;
  uint32_t code = NameListGetFirst(first, &entry);
  if (code != 0) return code;
  if (strcmp(entry.name, "FAIL") == 0) return kSmsErrScan;
  // The selection is only copied here; the root is returned as the first result without being
  // matched against it.
  CopyScanControl(control);
  code = CopySelectionList(selection);
  if (code == 0) code = SetUpResultBuffers(information, names);
  if (code != 0) return code;
  parent_ = new TestDataSet(this, nullptr, entry.name, false);
  current_ = parent_;
  if (information != nullptr) {
    current_->GetScanInformation(scan_info_buffer_);
    *information = scan_info_buffer_;
  }
  DataSetNameList* list = nullptr;
  code = current_->GetNameList(&list);
  if (code == 0) code = CopyResultNames(list);
  if (code == 0 && names != nullptr) *names = result_names_;
  return code;
}

// Creation itself reports success; the "FAIL" resource is refused later, in ScanBegin.
SMScan* NewTestScan(bool registry, uint32_t* code) {
  TestScan::last_was_registry = registry;
  *code = 0;
  return new TestScan();
}
