/*
 * Begins a scan of the registry and makes the data set it starts from: the top for the whole
 * registry, or a single hive. ScanBegin checks names and privileges first, then copies the
 * selection, takes the start name apart and builds the data set. The scan control, selection and
 * result buffers are kept in the base class, so ScanBegin has to run before ScanNext. A start that
 * the filter or selection rejects is passed over, and the first name that fits is answered
 * instead.
 */
#include "nttsa/kelsmant/sm_registry_scan.h"

#include <strings.h>

#include <new>
#include <string>

#include "nttsa/kelsmant/sm_registry_data_set.h"
#include "nttsa/names/scan_selection.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"

namespace {
constexpr int32_t kRegistryNameSpace = -2;
}  // namespace

uint32_t SMRegistryScan::ScanBegin(DataSetNameList* first, ScanControl* control,
                                   DataSetNameList* selection, ScanInformation** information,
                                   DataSetNameList** names) {
  if (first == nullptr || CheckStartNames(first) != 0) return kSmsErrInvalidPath;
  if (selection != nullptr && selection->nameCount > 0 && CheckNameList(selection) != 0) {
    return kSmsErrInvalidPath;
  }
  CopyScanControl(control);
  if (SMRegistryDataSet::HasBackupRestorePrivileges() != 0) return kSmsErrAccessDenied;
  uint32_t code = CopySelectionList(selection);
  if (code != 0) return code;

  DataSetNameEntry entry;
  code = NameListGetFirst(first, &entry);
  if (code != 0) return code;
  if (entry.nameSpaceType != kRegistryNameSpace || entry.nameLength == 0) {
    return kSmsErrInvalidPath;
  }
  const std::string name(entry.name, entry.nameLength);
  const SMMessage* word = FindMessage(kSmsWordRegistry);
  if (word == nullptr) return kSmsErrInvalidName;
  // The message's size counts its closing zero, which must not take part in the comparison.
  const size_t word_length = word->size - 1;
  if (name.size() < word_length || strncasecmp(name.c_str(), word->text, word_length) != 0) {
    return kSmsErrInvalidName;
  }
  // The components as the list marks them, or as the separators give them.
  uint32_t components = entry.positionCount;
  // Offset of the hive's name behind the resource word: 9 for "Registry:SOFTWARE", whose separator
  // is at 8.
  size_t second = 0;
  if (components >= 2) {
    second = NamePosition(entry, 1);
  } else if (components == 0) {
    components = CountNameComponents(":", "\\", name.c_str(), name.size());
    const size_t separator = name.find_first_of(":\\");
    second = separator == std::string::npos ? name.size() : separator + 1;
  }
  if (components > 2) return kSmsErrInvalidName;
  std::string hive = name;
  // "Registry:" has no second component either and so also means the whole registry.
  const bool whole = components < 2;
  if (!whole) {
    if (second >= name.size()) return kSmsErrInvalidName;
    hive = name.substr(second);
  }
  const HKEY root = whole ? HKEY_LOCAL_MACHINE : SMRegistryDataSet::FindHiveRoot(hive.c_str());
  auto* data_set = new (std::nothrow)
      SMRegistryDataSet(this, nullptr, whole ? word->text : hive.c_str(), &code, root, whole);
  if (data_set == nullptr) return kSmsErrOutOfMemory;
  // The constructor reports through code, so an object that failed must be deleted here, before
  // the scan holds it.
  if (code != 0) {
    delete data_set;
    return code;
  }
  // From here on the scan holds the data set, so the returns below do not delete it.
  parent_ = current_ = data_set;

  code = SetUpResultBuffers(information, names);
  if (code != 0) return code;
  DataSetNameList* list = nullptr;
  code = current_->GetNameList(&list);
  if (code != 0) return code;
  if (!PassesScanFilter(current_) || !MatchSelectionList(list)) {
    return ScanNext(information, names);
  }
  if (information != nullptr) {
    // Unlike the calls around it, this one answers 0 when it fails.
    if (current_->GetScanInformation(scan_info_buffer_) == 0 && scan_info_buffer_ != nullptr) {
      return kSmsErrScan;
    }
    *information = scan_info_buffer_;
  }
  code = CopyResultNames(list);
  if (code != 0) return code;
  if (names != nullptr) *names = result_names_;
  return 0;
}

SMScan* NewRegistryScan(uint32_t* code) {
  SMScan* scan = new (std::nothrow) SMRegistryScan();
  *code = scan == nullptr ? kSmsErrOutOfMemory : 0;
  return scan;
}
