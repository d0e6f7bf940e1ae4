// Readers and writers of the SMS records' wire forms.
#include "tsaresp/protocol/sms_records.h"

#include <cstdlib>
#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"

namespace {

// The in-memory list under construction by ReadDataSetNameList: the bytes written so far and the
// room they have.
class WireListBuilder {
 public:
  // The builder may free this list and put a larger one in its place, so the caller must take
  // list() back when done and drop its own pointer.
  explicit WireListBuilder(DataSetNameList* list) : list_(list) {}

  DataSetNameList* list() const { return list_; }
  // The address holds only until the next Ensure, which may move the list; ask again after each
  // one.
  uint8_t* at() { return reinterpret_cast<uint8_t*>(list_) + offset_; }
  uint32_t offset() const { return offset_; }
  void Advance(uint32_t n) { offset_ += n; }

  // Makes sure `piece` more bytes fit behind those written, growing the buffer when they do not
  // (by the piece and a remainder toward whole 2,048-byte steps). Answers 0, 0xFFFEFFFD, or
  // 0xFFFDFFE4 when the list would pass the 16-bit bufferSize.
  uint32_t Ensure(uint32_t piece) {
    // This size is trusted as the real room, so a list handed in by a caller must carry its true
    // bufferSize.
    const uint32_t old_size = list_->bufferSize;
    if (offset_ + piece <= old_size) return 0;
    uint32_t new_size =
        old_size + piece + (piece + kWireNameListInitialSize - 1) % kWireNameListInitialSize;
    if (new_size > kNameListMaxSize) new_size = kNameListMaxSize;
    // Tested after the cap: below the cap the new size has room for the piece, so this refuses
    // only a list that cannot fit even at the largest size.
    if (offset_ + piece > new_size) return kSmsErrInvalidName;
    void* fresh = malloc(new_size);
    // The old list is still in place here, so the caller can free it through list().
    if (fresh == nullptr) return kCmErrOutOfMemory;
    memcpy(fresh, list_, offset_);
    free(list_);
    list_ = static_cast<DataSetNameList*>(fresh);
    // Set anew on every growth, because the copy brings over only the offset_ bytes written so
    // far, which are none when the very first Ensure has to grow.
    list_->bufferSize = static_cast<uint16_t>(new_size);
    return 0;
  }

  // Bytes in use after bufferSize.
  void SetDataSize() { list_->dataSize = static_cast<uint16_t>(offset_ - 2); }

 private:
  DataSetNameList* list_;
  uint32_t offset_ = 0;
};

// Each part follows the same steps: Ensure room, read into at(), then Advance. Any failure returns
// at once with a half-built list still in the builder, which ReadDataSetNameList frees.
uint32_t ReadNameListInto(RpcMessage* message, WireListBuilder* b) {
  uint32_t rc = b->Ensure(kNameListHeadSize);
  if (rc != 0) return rc;
  b->list()->dataSize = 0;
  uint16_t name_count = 0;
  uint16_t extra_size = 0;
  message->ReadUInt16(&name_count);
  // Only the second result is tested, here and in the similar runs of reads below; this relies on
  // the message still reporting an earlier failure at the later read.
  rc = message->ReadUInt16(&extra_size);
  if (rc != 0) return rc;
  // The in-memory counts are 8 bits.
  if (name_count > kNameListMaxNames || extra_size > 255) return kSmsErrInvalidName;
  // The check above makes both narrowing casts lossless.
  b->list()->nameCount = static_cast<uint8_t>(name_count);
  b->list()->extraDataSize = static_cast<uint8_t>(extra_size);
  b->Advance(kNameListHeadSize);
  b->SetDataSize();
  if ((rc = b->Ensure(extra_size)) != 0) return rc;
  if ((rc = message->ReadBytes(b->at(), extra_size)) != 0) return rc;
  b->Advance(extra_size);
  b->SetDataSize();

  for (uint32_t i = 0; i < name_count; ++i) {
    // Types and the position count: 9 bytes in memory, 10 asked for.
    if ((rc = b->Ensure(10)) != 0) return rc;
    uint32_t name_space_type = 0;
    uint32_t selection_type = 0;
    uint16_t k = 0;
    message->ReadUInt32(&name_space_type);
    message->ReadUInt32(&selection_type);
    if ((rc = message->ReadUInt16(&k)) != 0) return rc;
    // Checked before the store below, which keeps k in a single byte.
    if (k > kNameListMaxPositions) return kSmsErrInvalidName;
    StoreLe32(b->at(), name_space_type);
    StoreLe32(b->at() + 4, selection_type);
    b->at()[8] = static_cast<uint8_t>(k);
    // Two 4-byte types and the 1-byte count. Entries are packed without padding, which is why the
    // values are stored through the byte-wise helpers.
    b->Advance(9);

    // The two position arrays (the wire and memory forms are the same bytes) and the length.
    const uint32_t arrays = 4 * static_cast<uint32_t>(k);
    // For k = 3 the arrays take 12 bytes, three 16-bit name positions and then three separator
    // positions, and the extra 2 bytes hold the name length.
    if ((rc = b->Ensure(arrays + 2)) != 0) return rc;
    // Taken after the Ensure above and last used before the next one, so it cannot point into a
    // freed buffer.
    uint8_t* const positions = b->at();
    message->ReadBytes(positions, arrays);
    uint16_t name_length = 0;
    if ((rc = message->ReadUInt16(&name_length)) != 0) return rc;
    // A position outside the name would lead its users outside it.
    for (uint32_t p = 0; p < 2 * static_cast<uint32_t>(k); ++p) {
      // The length follows the positions on the wire, so they can be checked only now. A position
      // equal to the length passes: in a name of 10 characters 10 is accepted and 11 refused.
      if (LoadLe16(positions + 2 * p) > name_length) return kSmsErrInvalidName;
    }
    StoreLe16(positions + arrays, name_length);
    b->Advance(arrays + 2);

    // The name, terminated in memory.
    if ((rc = b->Ensure(name_length + 1u)) != 0) return rc;
    // The terminator is counted in 32 bits, so a length of 65,535 asks for 65,536 bytes and is
    // refused by Ensure instead of wrapping to 0.
    if ((rc = message->ReadBytes(b->at(), name_length)) != 0) return rc;
    b->at()[name_length] = 0;
    b->Advance(name_length + 1u);
    // Updated once per finished entry, so dataSize covers whole entries only.
    b->SetDataSize();
  }
  return 0;
}

// Counts the entries of `list` that can be walked, up to its nameCount.
uint32_t ReadableEntries(const DataSetNameList* list) {
  DataSetNameEntry entry;
  NameListIterator* iterator = nullptr;
  uint32_t count = 0;
  // The cast is needed because the iterator functions take a non-const list; the walk here only
  // counts. It ends at the first nonzero answer, whether that means the end or an entry that
  // cannot be walked.
  uint32_t rc = NameListFirst(const_cast<DataSetNameList*>(list), &entry, &iterator);
  while (rc == 0) {
    ++count;
    rc = NameListNext(&iterator, &entry);
  }
  if (iterator != nullptr) NameListEnd(&iterator);
  return count;
}

// The store and load helpers take the cursor by reference and move it past what they handled, so
// the order of the calls is the wire layout. None of them checks for room; the caller must have it
// beforehand.
void StoreBytes(uint8_t*& p, const void* data, uint32_t n) {
  memcpy(p, data, n);
  p += n;
}
void Store32(uint8_t*& p, uint32_t v) {
  StoreLe32(p, v);
  p += 4;
}
void Store16(uint8_t*& p, uint16_t v) {
  StoreLe16(p, v);
  p += 2;
}
uint32_t Load32(const uint8_t*& p) {
  const uint32_t v = LoadLe32(p);
  p += 4;
  return v;
}

// Reads a scan record's wire form: the 16-bit otherInfo size, otherInfo into the record behind
// its fixed part, then `after_size` bytes of fields, which `unpack` stores. Records get
// allocation_extra bytes to spare.
template <typename Record, typename Unpack>
uint32_t ReadScanRecord(RpcMessage* message, Record** record, uint32_t allocation_extra,
                        uint32_t after_size, Unpack unpack) {
  // The two scan records differ only in their fixed sizes and field order, so both share this
  // path. Once the size is read, everything is checked and allocated before any byte goes into the
  // record.
  uint16_t other_size = 0;
  uint32_t rc = message->ReadUInt16(&other_size);
  // Summed in 32 bits so that the test below sees the true size: a scan control with 65,535 bytes
  // of otherInfo gives 64 + 4 + 65,535 = 65,603 and is refused.
  const uint32_t allocation = sizeof(Record) + allocation_extra + other_size;
  // The record comes whole into the message buffer, and its size must fit the 16-bit
  // bufferSize.
  if (rc == 0 && (other_size + after_size > message->capacity() || allocation > 0xFFFF)) {
    rc = kCmErrRpcTooLarge;
  }
  // A record that is large enough is reused and keeps its own bufferSize. A smaller one is dropped
  // without copying, since its contents are about to be replaced.
  if (rc == 0 && *record != nullptr && (*record)->bufferSize < allocation) {
    free(*record);
    *record = nullptr;
  }
  if (rc == 0 && *record == nullptr) {
    *record = static_cast<Record*>(calloc(1, allocation));
    if (*record == nullptr) return kCmErrOutOfMemory;
    (*record)->bufferSize = static_cast<uint16_t>(allocation);
  }
  uint8_t fields[64];
  // Testing the scan control is enough for both records: it needs 57 bytes here, the scan
  // information 44.
  static_assert(kScanControlWireFixed - 2 <= sizeof(fields));
  if (rc == 0) {
    Record* r = *record;
    // Must be set before unpack runs, which derives the record's used size from it.
    r->otherInfoSize = other_size;
    message->ReadBytes(reinterpret_cast<uint8_t*>(r) + sizeof(Record), other_size);
    rc = message->ReadBytes(fields, after_size);
    // The fixed fields go through a local buffer, so they are unpacked only once all of them have
    // arrived.
    if (rc == 0) unpack(r, fields);
  }
  // This also covers a failure before anything was allocated, so a record the caller passed in is
  // freed as well.
  if (rc != 0) {
    free(*record);
    *record = nullptr;
  }
  return rc;
}

}  // namespace

uint32_t ReadDataSetNameList(RpcMessage* message, DataSetNameList** list) {
  if (*list == nullptr) {
    *list = static_cast<DataSetNameList*>(calloc(1, kWireNameListInitialSize));
    if (*list == nullptr) return kCmErrOutOfMemory;
    (*list)->bufferSize = kWireNameListInitialSize;
  }
  WireListBuilder builder(*list);
  // Growth may already have freed the buffer that *list points to. The pointer is therefore taken
  // back from the builder on success and failure alike, before the free below.
  const uint32_t rc = ReadNameListInto(message, &builder);
  *list = builder.list();
  if (rc != 0) {
    free(*list);
    *list = nullptr;
  }
  return rc;
}

uint32_t WriteDataSetNameList(RpcMessage* message, const DataSetNameList* list) {
  if (list == nullptr) {
    message->WriteUInt16(0);
    return message->WriteUInt16(0);
  }
  // The count precedes the entries on the wire, so the list is walked once to count and again to
  // write. This way the count matches what follows even when nameCount promises more than can be
  // walked.
  const uint32_t count = ReadableEntries(list);
  message->WriteUInt16(static_cast<uint16_t>(count));
  message->WriteUInt16(list->extraDataSize);
  message->WriteBytes(NameListExtraData(list), list->extraDataSize);
  DataSetNameEntry e;
  NameListIterator* iterator = nullptr;
  uint32_t rc = NameListFirst(const_cast<DataSetNameList*>(list), &e, &iterator);
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    message->WriteUInt32(static_cast<uint32_t>(e.nameSpaceType));
    message->WriteUInt32(static_cast<uint32_t>(e.selectionType));
    message->WriteUInt16(e.positionCount);
    if (e.positionCount > 0) {
      // The arrays go out as they lie in memory, 2 bytes a position, name positions first;
      // ReadNameListInto expects the same order.
      message->WriteBytes(e.namePositions, 2u * e.positionCount);
      message->WriteBytes(e.separatorPositions, 2u * e.positionCount);
    }
    message->WriteUInt16(e.nameLength);
    message->WriteBytes(e.name, e.nameLength);
    rc = NameListNext(&iterator, &e);
  }
  if (iterator != nullptr) NameListEnd(&iterator);
  // The iterator's last answer is not reported, since running out of entries is the normal end of
  // the loop.
  return message->status();
}

uint32_t ReadScanControl(RpcMessage* message, ScanControl** record) {
  // The 57 bytes after otherInfo are nine 4-byte values (36), six flags, 6 reserved bytes, two
  // 4-byte values (8) and a last flag. The unpacking order must match WriteScanControl.
  return ReadScanRecord(message, record, kScanControlSpare, kScanControlWireFixed - 2,
                        [](ScanControl* r, const uint8_t* p) {
                          // The 64-byte fixed part without bufferSize's own 2 bytes: 10 bytes of
                          // otherInfo give 72. The allocation limit keeps the sum within 16 bits.
                          r->controlSize = static_cast<uint16_t>(r->otherInfoSize + 62);
                          r->scanType = Load32(p);
                          r->firstAccessTime = Load32(p);
                          r->lastAccessTime = Load32(p);
                          r->firstCreateTime = Load32(p);
                          r->lastCreateTime = Load32(p);
                          r->firstModifyTime = Load32(p);
                          r->lastModifyTime = Load32(p);
                          r->firstSpareTime = Load32(p);
                          r->lastSpareTime = Load32(p);
                          r->scanFlag1 = *p++;
                          r->parentsOnly = *p++;
                          r->childrenOnly = *p++;
                          r->scanFlag4 = *p++;
                          r->scanFlag5 = *p++;
                          r->scanFlag6 = *p++;
                          memcpy(r->reserved, p, sizeof(r->reserved));
                          p += sizeof(r->reserved);
                          r->scanValue1 = Load32(p);
                          r->scanValue2 = Load32(p);
                          r->scanFlag7 = *p;
                        });
}

uint32_t WriteScanControl(RpcMessage* message, const ScanControl* r) {
  uint8_t* p = nullptr;
  // One reservation covers the whole record, so the stores below need no checks of their own. With
  // 10 bytes of otherInfo it is 69: the 2-byte size, the 10 bytes and 57 of fields. bufferSize,
  // controlSize and alignment are not sent.
  const uint32_t rc = message->Reserve(r->otherInfoSize + kScanControlWireFixed, &p);
  if (rc != 0) return rc;
  Store16(p, r->otherInfoSize);
  StoreBytes(p, ScanControlOtherInfo(r), r->otherInfoSize);
  Store32(p, r->scanType);
  Store32(p, r->firstAccessTime);
  Store32(p, r->lastAccessTime);
  Store32(p, r->firstCreateTime);
  Store32(p, r->lastCreateTime);
  Store32(p, r->firstModifyTime);
  Store32(p, r->lastModifyTime);
  Store32(p, r->firstSpareTime);
  Store32(p, r->lastSpareTime);
  *p++ = r->scanFlag1;
  *p++ = r->parentsOnly;
  *p++ = r->childrenOnly;
  *p++ = r->scanFlag4;
  *p++ = r->scanFlag5;
  *p++ = r->scanFlag6;
  StoreBytes(p, r->reserved, sizeof(r->reserved));
  Store32(p, r->scanValue1);
  Store32(p, r->scanValue2);
  *p = r->scanFlag7;
  return message->status();
}

uint32_t ReadScanInformation(RpcMessage* message, ScanInformation** record) {
  // The 44 bytes after otherInfo are five 4-byte values (20), three flags, 5 reserved bytes and
  // four date-times (16), in the order WriteScanInformation stores them.
  return ReadScanRecord(message, record, kScanInformationSpare, kScanInformationWireFixed - 2,
                        [](ScanInformation* r, const uint8_t* p) {
                          // The 50-byte fixed part without bufferSize: 20 bytes of otherInfo give
                          // 68.
                          r->infoSize = static_cast<uint16_t>(r->otherInfoSize + 48);
                          r->attributes = Load32(p);
                          r->spareValue = Load32(p);
                          // Loaded as unsigned, so a type of -2 arrives as 0xFFFFFFFE.
                          r->nameSpaceType = Load32(p);
                          r->primarySize = Load32(p);
                          r->allocatedSize = Load32(p);
                          r->modifiedFlag = *p++;
                          r->spareFlag = *p++;
                          r->parentFlag = *p++;
                          memcpy(r->reserved, p, sizeof(r->reserved));
                          p += sizeof(r->reserved);
                          r->accessTime = Load32(p);
                          r->createTime = Load32(p);
                          r->modifyTime = Load32(p);
                          r->spareTime = Load32(p);
                        });
}

uint32_t WriteScanInformation(RpcMessage* message, const ScanInformation* r) {
  uint8_t* p = nullptr;
  // With 20 bytes of otherInfo this reserves 66. A change to the stores below must keep their
  // total equal to this size and be mirrored in ReadScanInformation.
  const uint32_t rc = message->Reserve(r->otherInfoSize + kScanInformationWireFixed, &p);
  if (rc != 0) return rc;
  Store16(p, r->otherInfoSize);
  StoreBytes(p, ScanInformationOtherInfo(r), r->otherInfoSize);
  Store32(p, r->attributes);
  Store32(p, r->spareValue);
  Store32(p, r->nameSpaceType);
  Store32(p, r->primarySize);
  Store32(p, r->allocatedSize);
  *p++ = r->modifiedFlag;
  *p++ = r->spareFlag;
  *p++ = r->parentFlag;
  StoreBytes(p, r->reserved, sizeof(r->reserved));
  Store32(p, r->accessTime);
  Store32(p, r->createTime);
  Store32(p, r->modifyTime);
  Store32(p, r->spareTime);
  return message->status();
}

uint32_t ReadModuleVersionInfo(RpcMessage* message, ModuleVersionInfo** record) {
  if (*record == nullptr) {
    *record = static_cast<ModuleVersionInfo*>(calloc(1, sizeof(ModuleVersionInfo)));
    if (*record == nullptr) return kCmErrOutOfMemory;
  }
  ModuleVersionInfo* r = *record;
  // One byte is held back for the terminator.
  uint32_t length = sizeof(r->moduleName) - 1;
  message->ReadString(r->moduleName, &length);
  message->ReadUInt8(&r->majorVersion);
  message->ReadUInt8(&r->minorVersion);
  message->ReadUInt16(&r->revision);
  // Set again because ReadString takes the length by address and may have changed it, and because
  // this field is smaller.
  length = sizeof(r->osName) - 1;
  message->ReadString(r->osName, &length);
  message->ReadUInt8(&r->osMajorVersion);
  message->ReadUInt8(&r->osMinorVersion);
  // On failure the record may be only partly filled and stays with the caller, including one
  // allocated here.
  return message->ReadUInt16(&r->osRevision);
}

uint32_t WriteModuleVersionInfo(RpcMessage* message, const ModuleVersionInfo* r) {
  // The bounded length keeps the read inside the array even if the name has no terminator, and
  // matches what ReadModuleVersionInfo keeps.
  message->WriteString(r->moduleName,
                       static_cast<uint32_t>(strnlen(r->moduleName, sizeof(r->moduleName) - 1)));
  message->WriteUInt8(r->majorVersion);
  message->WriteUInt8(r->minorVersion);
  message->WriteUInt16(r->revision);
  message->WriteString(r->osName, static_cast<uint32_t>(strnlen(r->osName, sizeof(r->osName) - 1)));
  message->WriteUInt8(r->osMajorVersion);
  message->WriteUInt8(r->osMinorVersion);
  return message->WriteUInt16(r->osRevision);
}

// These wrappers only restore the type behind the void pointer. The compiler cannot catch a wrong
// item, such as a reader given the record itself instead of the address of its pointer.
uint32_t ReadDataSetNameListItem(RpcMessage* message, void* item) {
  return ReadDataSetNameList(message, static_cast<DataSetNameList**>(item));
}
uint32_t WriteDataSetNameListItem(RpcMessage* message, const void* item) {
  return WriteDataSetNameList(message, static_cast<const DataSetNameList*>(item));
}
uint32_t ReadScanControlItem(RpcMessage* message, void* item) {
  return ReadScanControl(message, static_cast<ScanControl**>(item));
}
// Unlike the name list, whose writer accepts null, a scan record must be present, because its
// writer reads otherInfoSize at once.
uint32_t WriteScanControlItem(RpcMessage* message, const void* item) {
  return WriteScanControl(message, static_cast<const ScanControl*>(item));
}
uint32_t ReadScanInformationItem(RpcMessage* message, void* item) {
  return ReadScanInformation(message, static_cast<ScanInformation**>(item));
}
uint32_t WriteScanInformationItem(RpcMessage* message, const void* item) {
  return WriteScanInformation(message, static_cast<const ScanInformation*>(item));
}
