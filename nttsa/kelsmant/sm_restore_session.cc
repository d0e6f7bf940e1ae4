/*
 * Keeps a connection's open restore data sets in a table whose index, with bit 31 set, is the
 * handle. Opening makes a file or registry restore through a factory, writing passes bytes to it,
 * and a data set may be exchanged for a registry restore under the same handle in the middle of a
 * write. The session also owns the restore options, the hard-link map and the directories whose
 * settling waits until the restore leaves them.
 */
#include "nttsa/kelsmant/sm_restore_session.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "nttsa/kelsmant/sm_file_restore.h"
#include "nttsa/kelsmant/sm_restore_data_set.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"

namespace {

SMRestoreSession::DataSetFactory g_factory = nullptr;

constexpr uint32_t kLinkMapCapacity = 65535;
constexpr uint32_t kLinkMapBlockHint = 48;
constexpr uint32_t kOpenBlockHint = 30;

}  // namespace

void SMRestoreSession::SetDataSetFactoryForTesting(DataSetFactory factory) { g_factory = factory; }

// Answers only equal (0) or different (1), which gives no order to sort by. The path is not
// compared, so FindLink can search with a key whose path is null.
int32_t SMRestoreSession::CompareLinks(const void* element, const void* key) {
  const auto* a = static_cast<const LinkEntry*>(element);
  const auto* b = static_cast<const LinkEntry*>(key);
  const bool equal = a->volume_serial == b->volume_serial && a->file_index == b->file_index &&
                     a->time_low == b->time_low;
  return equal ? 0 : 1;
}

SMRestoreSession::SMRestoreSession()
    : pending_directories_(new std::vector<PendingDirectory>()),
      directory_cache_(new DirectoryCache()) {
  open_data_sets_.InitPointers(kRestoreSessionCapacity, kOpenBlockHint);
  link_map_.InitValues(kLinkMapCapacity, kLinkMapBlockHint, sizeof(LinkEntry));
  link_map_.SetCompareFunction(&CompareLinks);
}

SMRestoreSession::~SMRestoreSession() {
  // Settling reads the pending list, so it has to run before that list is deleted.
  SettleAllDirectories();
  delete pending_directories_;
  delete directory_cache_;
  for (uint32_t i = 0; i < link_map_.GetCount(); ++i) {
    LinkEntry entry{};
    // The entries own their paths through plain pointers, so each path is deleted before RemoveAll
    // drops the entries.
    if (link_map_.GetAt(i, &entry) == 0) delete entry.path;
  }
  link_map_.RemoveAll();
  for (uint32_t i = 0; i < open_data_sets_.GetCount(); ++i) {
    void* data_set = nullptr;
    if (open_data_sets_.GetAt(i, &data_set) == 0) delete static_cast<SMRestoreDataSet*>(data_set);
  }
  open_data_sets_.RemoveAll();
  free(option_list_);
}

SMRestoreDataSet* SMRestoreSession::Lookup(uint32_t handle) const {
  if (!IsRestoreHandle(handle)) return nullptr;
  void* data_set = nullptr;
  // Clearing bit 31 gives the index: 0x80000005 is place 5. A closed place holds null, so callers
  // see the same null as for an index outside the table.
  if (open_data_sets_.GetAt(handle & ~kRestoreHandleBit, &data_set) != 0) return nullptr;
  return static_cast<SMRestoreDataSet*>(data_set);
}

uint32_t SMRestoreSession::open_count() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < open_data_sets_.GetCount(); ++i) {
    void* data_set = nullptr;
    // Closed places stay in the table as null, so GetCount alone would count them too.
    if (open_data_sets_.GetAt(i, &data_set) == 0 && data_set != nullptr) ++n;
  }
  return n;
}

uint32_t SMRestoreSession::OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* names,
                                                 uint32_t mode, uint32_t* handle) {
  SMRestoreDataSet* parent = nullptr;
  if (parent_handle != 0) {
    parent = Lookup(parent_handle);
    // ValidateAsParent answers 0 for yes, so any other value refuses the parent.
    if (parent == nullptr || parent->ValidateAsParent() != 0) return kSmsErrInvalidDataSetHandle;
  }
  const bool registry = parent != nullptr && parent->IsRegistry() != 0;
  uint32_t code = 0;
  // The parent decides the kind: below a registry restore another registry restore is made,
  // otherwise a file restore.
  SMRestoreDataSet* data_set = (g_factory ? g_factory : &NewRestoreDataSet)(this, registry, &code);
  if (data_set == nullptr) return code != 0 ? code : kSmsErrOutOfMemory;
  code = data_set->Open(parent, names, mode, crc_check_);
  if (code != 0) {
    delete data_set;
    return code;
  }
  uint32_t index = 0;
  // A null place is reused before the table grows. With places 0 to 2 and place 1 closed, the next
  // handle is 0x80000001; with all three in use it is 0x80000003.
  if (open_data_sets_.Find(nullptr, &index, nullptr) == 0) {
    code = open_data_sets_.SetAt(index, data_set);
  } else {
    index = open_data_sets_.GetCount();
    code = open_data_sets_.AddAtEnd(data_set);
  }
  if (code != 0) {
    delete data_set;
    return kRestoreErrTableFull;
  }
  *handle = index | kRestoreHandleBit;
  return 0;
}

uint32_t SMRestoreSession::WriteDataSet(uint32_t handle, uint32_t length, const void* bytes) {
  SMRestoreDataSet* data_set = Lookup(handle);
  if (data_set == nullptr) return kSmsErrInvalidDataSetHandle;
  uint32_t code = data_set->Write(length, bytes);
  // The write itself can set this flag, when the data set calls ReplaceWithRegistryRestore from
  // inside it.
  if (code == 0 && replaced_) {
    replaced_ = 0;
    // What the file restore did not take: a field's start held from earlier writes, then the
    // rest of this piece.
    const SMSidfParser* parser = data_set->parser();
    // Copied before the delete below, because the held bytes belong to the old data set's parser.
    // With 3 bytes held and 40 of 100 taken, the registry restore gets 3 + 60 = 63 bytes.
    std::vector<uint8_t> rest(parser->pending_bytes(),
                              parser->pending_bytes() + parser->pending_length());
    const uint32_t taken = data_set->last_consumed();
    rest.insert(rest.end(), static_cast<const uint8_t*>(bytes) + taken,
                static_cast<const uint8_t*>(bytes) + length);
    delete data_set;
    // The same handle now finds the registry restore, since its place was overwritten during the
    // write.
    SMRestoreDataSet* registry = Lookup(handle);
    if (registry == nullptr) return kSmsErrInvalidDataSetHandle;
    code = registry->Write(static_cast<uint32_t>(rest.size()), rest.data());
  }
  return code;
}

uint32_t SMRestoreSession::Close(uint32_t handle) {
  SMRestoreDataSet* data_set = Lookup(handle);
  if (data_set == nullptr) return kSmsErrInvalidDataSetHandle;
  // The place is emptied first, so the handle no longer finds the data set; its close code must be
  // read before it is deleted.
  open_data_sets_.SetAt(handle & ~kRestoreHandleBit, nullptr);
  const uint32_t code = data_set->CloseCode();
  delete data_set;
  return code;
}

uint32_t SMRestoreSession::ReplaceWithRegistryRestore(uint32_t mode,
                                                      SMRestoreDataSet* old_data_set) {
  uint32_t code = 0;
  SMRestoreDataSet* registry = (g_factory ? g_factory : &NewRestoreDataSet)(this, true, &code);
  if (registry == nullptr) return code != 0 ? code : kSmsErrOutOfMemory;
  // Opened without parent or names, so the stream supplies the name. The old data set keeps its
  // place until this succeeds.
  code = registry->Open(nullptr, nullptr, mode, crc_check_);
  if (code != 0) {
    delete registry;
    return code;
  }
  uint32_t index = 0;
  if (open_data_sets_.Find(old_data_set, &index, nullptr) != 0) {
    delete registry;
    return kSmsErrInvalidDataSetHandle;
  }
  open_data_sets_.SetAt(index, registry);
  // The old data set is not deleted here because its Write is still running; the flag leaves that
  // to WriteDataSet once the call has returned.
  replaced_ = 1;
  return 0;
}

uint32_t SMRestoreSession::SetRestoreOptions(uint32_t crc_check, uint32_t option_flag,
                                             const DataSetNameList* list) {
  // Only the low 16 bits count: 0x00010001 becomes 1 and 0x00010000 becomes 0.
  crc_check_ = crc_check & 0xFFFF;
  option_flag_ = option_flag & 0xFFFF;
  free(option_list_);
  option_list_ = nullptr;
  if (list == nullptr) return 0;
  const uint16_t size = LoadLe16(list);
  // A list too short for its head is treated like no list: the earlier one is already freed and
  // the answer is 0.
  if (size < kNameListHeadSize) return 0;
  option_list_ = static_cast<DataSetNameList*>(malloc(size));
  if (option_list_ == nullptr) return kSmsErrOutOfMemory;
  memcpy(option_list_, list, size);
  return 0;
}

uint32_t SMRestoreSession::FindLink(uint32_t volume_serial, uint64_t file_index,
                                    uint32_t time_low, std::u16string* path) const {
  LinkEntry key{volume_serial, time_low, file_index, nullptr};
  LinkEntry found{};
  uint32_t index = 0;
  if (link_map_.Find(&key, &index, &found) != 0) return kRestoreErrNoLink;
  if (link_map_.GetAt(index, &found) != 0 || found.path == nullptr) return kRestoreErrNoLink;
  *path = *found.path;
  return 0;
}

uint32_t SMRestoreSession::AddLink(uint32_t volume_serial, uint64_t file_index, uint32_t time_low,
                                   const std::u16string& path) {
  auto* copy = new (std::nothrow) std::u16string(path);
  if (copy == nullptr) return kSmsErrOutOfMemory;
  LinkEntry entry{volume_serial, time_low, file_index, copy};
  const uint32_t code = link_map_.Add(&entry);
  // The map owns the copy only once Add succeeded; until then it has to be freed here.
  if (code != 0) delete copy;
  return code;
}

void SMRestoreSession::DeferDirectory(const PendingDirectory& directory) {
  // Settling first keeps the list a chain of nested directories, innermost last. With C:\a and
  // C:\a\b kept, deferring C:\a\c settles C:\a\b and leaves C:\a, C:\a\c.
  SettleDirectoriesOutside(directory.path);
  pending_directories_->push_back(directory);
}

void SMRestoreSession::SettleDirectoriesOutside(const std::u16string& path) {
  while (!pending_directories_->empty()) {
    const PendingDirectory& last = pending_directories_->back();
    std::u16string prefix = last.path;
    if (prefix.empty() || prefix.back() != u'\\') prefix += u'\\';
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return;
    SettleDirectory(last);
    pending_directories_->pop_back();
  }
}

void SMRestoreSession::SettleAllDirectories() {
  while (!pending_directories_->empty()) {
    // Works from the back, so inner directories are settled before those that contain them. The
    // entry is removed only afterwards, since the call uses it in place.
    SettleDirectory(pending_directories_->back());
    pending_directories_->pop_back();
  }
}
