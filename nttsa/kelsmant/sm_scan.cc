/*
 * Walks the data sets below a first one and returns those that pass the caller's filters and
 * selection. ScanNext asks parent_ for one child after another, so parent_ has to be set before,
 * and it fills the result buffers that SetUpResultBuffers chose, since it does not call that
 * method itself. An owner flag goes with each result buffer: the scan frees or replaces for size
 * only what it allocated. The control and the selection are copied, so filtering does not depend
 * on the caller's structures later.
 */
#include "nttsa/kelsmant/sm_scan.h"

#include <cstdlib>
#include <cstring>

#include "nttsa/kelsmant/sm_data_set.h"
#include "nttsa/names/scan_selection.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"

namespace {

uint32_t RoundUp512(uint32_t n) { return (n + 511) / 512 * 512; }

}  // namespace

SMScan::SMScan() = default;

SMScan::~SMScan() {
  if (current_ != parent_) {
    // The current data set may be a descendant the first one owns: take it out of its parent
    // before deleting it, so that the parent's destruction does not reach it again.
    delete current_;
  }
  delete parent_;
  current_ = nullptr;
  parent_ = nullptr;
  free(selection_copy_);
  if (owns_result_names_) free(result_names_);
  if (owns_scan_info_) free(scan_info_buffer_);
}

void SMScan::CopyScanControl(const ScanControl* control) {
  memset(scan_control_, 0, sizeof scan_control_);
  has_scan_control_ = control != nullptr;
  if (control == nullptr) return;
  // A control read from the wire is allocated with room for these bytes (sms_records.h).
  memcpy(scan_control_, control, kScanControlCopySize);
}

uint32_t SMScan::CopySelectionList(DataSetNameList* selection) {
  free(selection_copy_);
  selection_copy_ = nullptr;
  if (selection == nullptr || selection->nameCount == 0) return 0;
  // The copy below is rewritten at the list's own positions: they must lie inside its names.
  if (CheckNameList(selection) != 0) return kSmsErrInvalidPath;
  // dataSize leaves out the two bytes of bufferSize in front of the data, hence the 2: a dataSize
  // of 510 takes 512 bytes, 511 takes 1024.
  const uint32_t size = RoundUp512(uint32_t{selection->dataSize} + 2);
  auto* copy = static_cast<DataSetNameList*>(calloc(1, size));
  if (copy == nullptr) return kSmsErrOutOfMemory;
  memcpy(reinterpret_cast<uint8_t*>(copy) + 2, reinterpret_cast<uint8_t*>(selection) + 2,
         selection->dataSize);
  // Capped before the narrowing to 16 bits, which would turn a size of 66048 into 512.
  copy->bufferSize = static_cast<uint16_t>(size > kNameListMaxSize ? kNameListMaxSize : size);
  // The engine separates the components of DOS and long names with '/' inside its lists.
  DataSetNameEntry entry;
  NameListIterator* iterator = nullptr;
  uint32_t code = NameListFirst(copy, &entry, &iterator);
  while (code == 0) {
    if (entry.nameSpaceType == 0 || entry.nameSpaceType == 4) {
      // Changing the entry's name changes the copy. In "C:\A" a position of 2 holds the backslash
      // and the name becomes "C:/A"; a position of 4 equals the length and is not read.
      for (uint32_t i = 1; i < entry.positionCount; ++i) {
        const uint16_t at = SeparatorPosition(entry, i);
        if (at < entry.nameLength && entry.name[at] == '\\') entry.name[at] = '/';
      }
    }
    code = NameListNext(&iterator, &entry);
  }
  selection_copy_ = copy;
  return 0;
}

uint32_t SMScan::SetUpResultBuffers(ScanInformation** information, DataSetNameList** names) {
  if (information != nullptr) {
    if (*information == nullptr) {
      // A buffer of the scan's own is used again; one that belongs to a caller is only let go of,
      // and a new one takes its place.
      if (scan_info_buffer_ == nullptr || !owns_scan_info_) {
        scan_info_buffer_ =
            static_cast<ScanInformation*>(calloc(1, kScanInformationBufferSize));
        if (scan_info_buffer_ == nullptr) return kSmsErrOutOfMemory;
        owns_scan_info_ = 1;
      }
    } else {
      if (owns_scan_info_) free(scan_info_buffer_);
      scan_info_buffer_ = *information;
      owns_scan_info_ = 0;
    }
  }
  if (names != nullptr) {
    if (*names == nullptr) {
      // Marked as owned while still null: CopyResultNames allocates the buffer once it has names
      // to size it by.
      if (!owns_result_names_) result_names_ = nullptr;
      owns_result_names_ = 1;
    } else {
      if (owns_result_names_) free(result_names_);
      result_names_ = *names;
      owns_result_names_ = 0;
    }
  }
  return 0;
}

uint32_t SMScan::CopyResultNames(DataSetNameList* names) {
  if (names == nullptr) return 0;
  const uint32_t need = uint32_t{names->dataSize} + 2;
  if (result_names_ != nullptr && result_names_->bufferSize < need && owns_result_names_) {
    free(result_names_);
    result_names_ = nullptr;
  }
  if (result_names_ == nullptr) {
    // Gives the next multiple of 512 above bufferSize: 512 becomes 1024, where RoundUp512 would
    // leave 512.
    uint32_t size = (uint32_t{names->bufferSize} + 512) / 512 * 512;
    if (size < need) size = RoundUp512(need);
    if (size > kNameListMaxSize) size = kNameListMaxSize;
    result_names_ = static_cast<DataSetNameList*>(calloc(1, size));
    if (result_names_ == nullptr) return kSmsErrOutOfMemory;
    result_names_->bufferSize = static_cast<uint16_t>(size);
    owns_result_names_ = 1;
  }
  if (result_names_->bufferSize < need) return kSmsErrScan;
  // Copying starts after bufferSize, which must go on describing the destination.
  memcpy(reinterpret_cast<uint8_t*>(result_names_) + 2, reinterpret_cast<uint8_t*>(names) + 2,
         names->dataSize);
  return 0;
}

uint32_t SMScan::PassesScanFilter(SMDataSet* data_set) {
  if (data_set == nullptr) return 0;
  const ScanControl* control = scan_control();
  if (control == nullptr) return 1;
  const bool leaf = data_set->IsFile() != 0;
  // Only the value 1 switches a filter on. With both on, files fail the first test and everything
  // else fails the second, so nothing passes.
  if (control->parentsOnly == 1 && leaf) return 0;
  if (control->childrenOnly == 1 && !leaf) return 0;
  return 1;
}

uint32_t SMScan::MatchSelectionList(DataSetNameList* names) {
  return ::MatchSelectionList(selection_copy_, names) != 0 ? 1 : 0;
}

uint32_t SMScan::ScanNext(ScanInformation** information, DataSetNameList** names) {
  if (parent_ == nullptr) return kSmsErrScan;
  while (true) {
    SMDataSet* next = nullptr;
    // The first data set's NextChild may destroy the data set last produced (its child): the
    // scan no longer points at it, whatever the outcome.
    if (current_ != parent_) current_ = nullptr;
    uint32_t code = parent_->NextChild(&next);
    if (code != 0) return code;
    if (next == nullptr) return kSmsErrNoMoreDataSets;
    current_ = next;
    if (!PassesScanFilter(current_)) continue;
    if (information != nullptr) {
      // Here 0 means failure, the reverse of the codes around it. The buffer is filled before the
      // selection is checked, so it can hold the details of a data set that is then passed over.
      if (current_->GetScanInformation(scan_info_buffer_) == 0 && scan_info_buffer_ != nullptr) {
        return kSmsErrScan;
      }
      *information = scan_info_buffer_;
    }
    DataSetNameList* list = nullptr;
    code = current_->GetNameList(&list);
    if (code != 0) return code;
    if (!MatchSelectionList(list)) continue;
    code = CopyResultNames(list);
    if (code != 0) return code;
    if (names != nullptr) *names = result_names_;
    return 0;
  }
}
