/*
 * Answers the operations of one engine session by turning handles into objects. A scan handle is a
 * table index plus one and leads to the scan and on to its current data set, where backup reads,
 * closes and deletes are carried out; restore work goes to the restore session. ScanDataSetBegin
 * fills a place in the table, and a failed ScanNextDataSet, ScanDataSetEnd or the destructor
 * deletes the scan again. A freed place is set to null instead of being cut out, so the other
 * handles keep their meaning. The name and option text operations use no session state.
 */
#include "nttsa/kelsmant/sm_connection_base.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nttsa/kelsmant/sm_data_set.h"
#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/kelsmant/sm_scan.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/protocol/string_buffer.h"

namespace {

// Null selects NewAgentScan. The pointer is shared by all connections of the process, so a test
// that sets it has to put null back.
SMConnectionBase::ScanFactory g_scan_factory = nullptr;

// An option text by message id into the caller's buffer: 0x20000 is the empty text; a lookup
// that fails leaves the text empty.
void OptionText(uint32_t id, char* text) {
  text[0] = '\0';
  if (id == 0x20000) return;
  // The buffer must hold kSmOptionTextSize bytes, the limit given to the lookup.
  if (LookupMessage(&text, id, kSmOptionTextSize) != 0) text[0] = '\0';
}

}  // namespace

void SMConnectionBase::SetScanFactoryForTesting(ScanFactory factory) { g_scan_factory = factory; }

// restore_session_ stays null here, so restore operations answer with an error code until a
// derived class has made the session.
SMConnectionBase::SMConnectionBase() {
  handle_table_.InitPointers(kHandleTableCapacity, kHandleTableBlockHint);
}

SMConnectionBase::~SMConnectionBase() {
  for (uint32_t i = 0; i < handle_table_.GetCount(); ++i) {
    void* scan = nullptr;
    // Freed places hold null, and deleting null does nothing, so they need no test of their own.
    if (handle_table_.GetAt(i, &scan) == 0) delete static_cast<SMScan*>(scan);
  }
  handle_table_.RemoveAll();
  delete restore_session_;
  restore_session_ = nullptr;
}

SMScan* SMConnectionBase::LookupScan(uint32_t handle) const {
  // Zero has to be refused before the subtraction below, where it would wrap to 0xFFFFFFFF.
  // Restore handles are not table indexes at all.
  if (handle == 0 || SMRestoreSession::IsRestoreHandle(handle)) return nullptr;
  void* scan = nullptr;
  if (handle_table_.GetAt(handle - 1, &scan) != 0) return nullptr;
  return static_cast<SMScan*>(scan);
}

uint32_t SMConnectionBase::AddScan(SMScan* scan, uint32_t* handle) {
  uint32_t index = 0;
  uint32_t code = 0;
  // Searching for null finds a freed place. With handles 1 and 2 in use, ending 1 nulls index 0,
  // so the next scan gets handle 1 again; the one after finds no free place, goes to index 2 and
  // gets handle 3.
  if (handle_table_.Find(nullptr, &index, nullptr) == 0) {
    code = handle_table_.SetAt(index, scan);
  } else {
    index = handle_table_.GetCount();
    code = handle_table_.AddAtEnd(scan);
  }
  // On failure *handle is not written and the scan still belongs to the caller, who must delete
  // it.
  if (code != 0) return code;
  *handle = index + 1;
  return 0;
}

SMScan* SMConnectionBase::RemoveScan(uint32_t handle) {
  SMScan* scan = LookupScan(handle);
  // The place is nulled, not removed: moving later entries down would make their handles name
  // other scans. Ownership passes to the caller.
  if (scan != nullptr) handle_table_.SetAt(handle - 1, nullptr);
  return scan;
}

uint32_t SMConnectionBase::scan_count() const {
  uint32_t n = 0;
  // GetCount includes freed places, so only the entries that are not null are counted.
  for (uint32_t i = 0; i < handle_table_.GetCount(); ++i) {
    void* scan = nullptr;
    if (handle_table_.GetAt(i, &scan) == 0 && scan != nullptr) ++n;
  }
  return n;
}

uint32_t SMConnectionBase::CatDataSetName(int32_t, const char* parent, const char* child,
                                          uint32_t child_is_parent, StringBuffer** result) {
  if (parent == nullptr || child == nullptr || result == nullptr) return kSmsErrInvalidParameter;
  std::string joined = parent;
  // An empty parent also gets the separator, so "" and "A" give "\A", while "C:\DIR\" is not given
  // a second one. From here on the joined text is never empty, which the back() below needs.
  if (joined.empty() || joined.back() != '\\') joined += '\\';
  joined += child;
  // The flag is a 16-bit value, so the upper half is masked off: 0x10000 counts as not set.
  if ((child_is_parent & 0xFFFF) != 0 && joined.back() != '\\') joined += '\\';
  if (*result == nullptr && AllocStringBuffer(result, kCatNameBufferSize) == nullptr) {
    return kSmsErrOutOfMemory;
  }
  // CopyToStringBuffer grows the buffer to the text's size before it writes.
  if (CopyToStringBuffer(result, joined.c_str(), static_cast<int32_t>(joined.size())) == nullptr) {
    return kSmsErrOutOfMemory;
  }
  return 0;
}

uint32_t SMConnectionBase::CloseDataSet(uint32_t* handle) {
  // This test comes first because LookupScan answers null for a restore handle, which would end in
  // kSmsErrInvalidSequence.
  if (SMRestoreSession::IsRestoreHandle(*handle)) {
    if (restore_session_ == nullptr) return kSmsErrInvalidDataSetHandle;
    return restore_session_->Close(*handle);
  }
  SMScan* scan = LookupScan(*handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  if (scan->current_data_set() == nullptr) return kSmsErrInvalidData;
  return scan->current_data_set()->Close();
}

uint32_t SMConnectionBase::DeleteDataSet(uint32_t handle) {
  SMScan* scan = LookupScan(handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  SMDataSet* data_set = scan->current_data_set();
  if (data_set == nullptr) return kSmsErrInvalidData;
  const uint32_t code = data_set->Delete();
  // The scan may hold the same object as its parent data set. Both pointers are cleared before the
  // delete, or the scan would keep one to freed memory. This happens whatever Delete answered; its
  // code is only passed on.
  if (scan->parent_data_set() == data_set) scan->ClearParentDataSet();
  *scan->current_data_set_slot() = nullptr;
  delete data_set;
  return code;
}

uint32_t SMConnectionBase::GetOpenModeOptionString(uint32_t option, char* text) {
  const uint32_t bit = option & 0xFF;
  text[0] = '\0';
  // Bits 25 to 255 are invalid and 24 has a code of its own. Of the rest only 0 and 1 have a text;
  // 2 to 23 succeed with an empty one.
  if (bit > 24) return kSmsErrInvalidOpenMode;
  if (bit == 24) return kSmsErrOpenOptionUnused;
  OptionText(bit == 0 ? kSmsWordOpenModeFirst : bit == 1 ? kSmsWordOpenModeFirst + 1 : 0x20000,
             text);
  return 0;
}

uint32_t SMConnectionBase::GetTargetSelectionTypeStr(uint32_t type, char* exclude_text,
                                                     char* include_text) {
  const uint32_t t = type & 0xFF;
  exclude_text[0] = '\0';
  include_text[0] = '\0';
  // As only the low byte counts, 0x204 is type 4, the one type with texts. Types 1 to 3 and 5 to
  // 31 succeed with both texts empty.
  if (t > 31) return kSmsErrInvalidSelectionType;
  if (t == 0) return kSmsErrSelectionTypeUnused;
  if (t == 4) {
    OptionText(0x20012, exclude_text);
    OptionText(0x20013, include_text);
  }
  return 0;
}

uint32_t SMConnectionBase::OpenDataSetForBackup(uint32_t scan_handle, uint32_t mode,
                                                uint32_t* handle) {
  SMScan* scan = LookupScan(scan_handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  *handle = scan_handle;
  // *handle is already set at this point, so it holds the scan's handle even when the open fails.
  if (scan->current_data_set() == nullptr) return kSmsErrInvalidData;
  return scan->current_data_set()->OpenForBackup(mode);
}

uint32_t SMConnectionBase::OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* names,
                                                 uint32_t mode, uint32_t* handle) {
  if (restore_session_ == nullptr) return kSmsErrOutOfMemory;
  return restore_session_->OpenDataSetForRestore(parent_handle, names, mode, handle);
}

uint32_t SMConnectionBase::ParseDataSetName(int32_t name_space_type, const char* name,
                                            uint16_t* count, uint16_t** name_positions,
                                            uint16_t** separator_positions) {
  if (name_space_type != 0) return kSmsErrInvalidNameSpace;
  if (name == nullptr) return kSmsErrInvalidParameter;
  const size_t length = strlen(name);
  // Positions are stored in 16 bits. At the longest accepted length, 65535, even the position just
  // behind a final separator still fits.
  if (length > 0xFFFF) return kSmsErrInvalidName;
  const uint32_t start = name[0] == '\\' ? 1 : 0;
  uint32_t k = 0;
  for (size_t i = start; i < length; ++i) k += name[i] == '\\';
  // Each array starts with a count. Separators need k more entries; names need k + 1, because a
  // component start is recorded for the beginning and after each separator.
  auto* separators = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * (k + 1)));
  auto* names = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * (k + 2)));
  if (separators == nullptr || names == nullptr) {
    free(separators);
    free(names);
    return kSmsErrOutOfMemory;
  }
  separators[0] = static_cast<uint16_t>(k);
  names[1] = static_cast<uint16_t>(start);
  uint32_t s = 0;
  for (size_t i = start; i < length; ++i) {
    if (name[i] != '\\') continue;
    separators[1 + s] = static_cast<uint16_t>(i);
    names[2 + s] = static_cast<uint16_t>(i + 1);
    ++s;
  }
  // An empty last component is left out of the count though its start is stored. "A\B\" has k = 2
  // and names {2, 0, 2, 4}, of which the 4 lies beyond the counted entries; "\" and the empty name
  // count no components.
  const bool last_empty = length == start || name[length - 1] == '\\';
  names[0] = static_cast<uint16_t>(k + (last_empty ? 0 : 1));
  *count = static_cast<uint16_t>(k);
  *name_positions = names;
  *separator_positions = separators;
  return 0;
}

uint32_t SMConnectionBase::ReleaseTargetService() { return 0; }

uint32_t SMConnectionBase::RenameDataSet(uint32_t, uint32_t, const char*) {
  return kSmsErrNotSupported;
}

uint32_t SMConnectionBase::ScanDataSetBegin(DataSetNameList* resource, ScanControl* control,
                                            DataSetNameList* selection, uint32_t* scan_handle,
                                            ScanInformation** information,
                                            DataSetNameList** names) {
  DataSetNameEntry first;
  uint32_t code = NameListGetFirst(resource, &first);
  if (code != 0) return code;
  const SMMessage* registry_word = FindMessage(kSmsWordRegistry);
  if (registry_word == nullptr) return kSmsErrInvalidName;
  // The stored size includes the terminating NUL, which must not take part in the comparison.
  const size_t registry_length = registry_word->size - 1;
  // Only the beginning is compared, without regard to case: "registryX" selects the registry scan,
  // "Regist" is too short and selects the file scan.
  const bool registry = first.nameLength >= registry_length &&
                        strncasecmp(first.name, registry_word->text, registry_length) == 0;
  SMScan* scan = (g_scan_factory ? g_scan_factory : &NewAgentScan)(registry, &code);
  // The code is still 0 from reading the first name, so a factory that answers null without
  // setting one is reported as out of memory.
  if (scan == nullptr) return code != 0 ? code : kSmsErrOutOfMemory;
  code = scan->ScanBegin(resource, control, selection, information, names);
  if (code == 0) code = AddScan(scan, scan_handle);
  // The table owns the scan only once AddScan has succeeded; until then each failure has to delete
  // it here.
  if (code != 0) delete scan;
  return code;
}

uint32_t SMConnectionBase::ScanNextDataSet(uint32_t* scan_handle, ScanInformation** information,
                                           DataSetNameList** names) {
  SMScan* scan = LookupScan(*scan_handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  const uint32_t code = scan->ScanNext(information, names);
  if (code != 0) {
    // The place is freed before the scan is deleted, so the table never holds a dead pointer, and
    // the handle is cleared last because RemoveScan needs it.
    RemoveScan(*scan_handle);
    delete scan;
    *scan_handle = 0;
  }
  return code;
}

uint32_t SMConnectionBase::SeparateDataSetName(int32_t name_space_type, const char* name,
                                               StringBuffer** parent, StringBuffer** child) {
  if (name_space_type != 0) return kSmsErrInvalidNameSpace;
  if (name == nullptr) return kSmsErrInvalidParameter;
  const char* last = strrchr(name, '\\');
  // The parent leaves out the separator itself: "C:\DIR\FILE" splits at index 6 into "C:\DIR" and
  // "FILE", and "\A" has a parent of length 0.
  const int32_t parent_length = last == nullptr ? 0 : static_cast<int32_t>(last - name);
  const char* child_text = last == nullptr ? name : last + 1;
  // Either out pointer may be null, and that half is then skipped.
  if (parent != nullptr && CopyToStringBuffer(parent, name, parent_length) == nullptr) {
    return kSmsErrOutOfMemory;
  }
  if (child != nullptr && CopyToStringBuffer(child, child_text, -1) == nullptr) {
    return kSmsErrOutOfMemory;
  }
  return 0;
}

uint32_t SMConnectionBase::SetArchiveStatus(uint32_t handle, uint32_t flags, uint32_t time) {
  if (SMRestoreSession::IsRestoreHandle(handle)) return kSmsErrNotSupported;
  SMScan* scan = LookupScan(handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  if (scan->current_data_set() == nullptr) return kSmsErrInvalidData;
  return scan->current_data_set()->SetArchiveStatus(flags, time);
}

uint32_t SMConnectionBase::WriteDataSet(uint32_t handle, uint32_t length, const void* bytes) {
  // The handle is not examined here; telling a good restore handle from a bad one is left to the
  // session.
  if (restore_session_ == nullptr) return kSmsErrInvalidDataSetHandle;
  return restore_session_->WriteDataSet(handle, length, bytes);
}

uint32_t SMConnectionBase::ReadDataSet(uint32_t handle, uint32_t wanted, uint32_t* read,
                                       void* buffer) {
  SMScan* scan = LookupScan(handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  if (scan->current_data_set() == nullptr) {
    *read = 0;
    return kSmsErrInvalidData;
  }
  return scan->current_data_set()->Read(wanted, read, buffer);
}

uint32_t SMConnectionBase::ReturnToParent(uint32_t handle) {
  SMScan* scan = LookupScan(handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  SMDataSet** slot = scan->current_data_set_slot();
  if (*slot == nullptr) return kSmsErrInvalidData;
  const uint32_t code = (*slot)->ParentForReturn(slot);
  if (code == 0) {
    // The slot is read again after the call, since ParentForReturn was given its address and may
    // have changed what it holds. It is emptied before the delete, and the scan's parent pointer
    // is cleared if it names the same object.
    SMDataSet* dropped = *slot;
    *slot = nullptr;
    if (dropped != nullptr && dropped == scan->parent_data_set()) scan->ClearParentDataSet();
    delete dropped;
  }
  return code;
}

uint32_t SMConnectionBase::ScanDataSetEnd(uint32_t* scan_handle, ScanInformation** information,
                                          DataSetNameList** names) {
  // Taking the scan out first makes a second end of the same handle fail with
  // kSmsErrInvalidSequence. *scan_handle itself is left as it was, unlike after a failed
  // ScanNextDataSet.
  SMScan* scan = RemoveScan(*scan_handle);
  if (scan == nullptr) return kSmsErrInvalidSequence;
  if (information != nullptr) *information = nullptr;
  if (names != nullptr) *names = nullptr;
  delete scan;
  return 0;
}

uint32_t SMConnectionBase::SetRestoreOptions(uint32_t crc_check, uint32_t option_flag,
                                             DataSetNameList* list) {
  if (restore_session_ == nullptr) return kSmsErrOutOfMemory;
  return restore_session_->SetRestoreOptions(crc_check, option_flag, list);
}
