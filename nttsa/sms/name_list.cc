// Building and reading in-memory data-set name lists.
#include "nttsa/sms/name_list.h"

#include <cstdlib>
#include <cstring>

#include "nttsa/sms/sms_codes.h"

namespace {

// Room kept free beyond an entry's name and positions before the list grows, and the margin a
// growth adds.
constexpr size_t kReserveSlack = 76;
// Added on top of the bytes a new entry needs, so a run of short names grows the list once in a
// while instead of at each write.
constexpr size_t kGrowthMargin = 1036;

// An empty separator must count as absent: a zero-length match succeeds at every position, and the
// loop in CountNameComponents would never advance.
bool Given(const char* separator) { return separator != nullptr && separator[0] != '\0'; }

// First occurrence of `separator` in [from, end), or null.
const char* FindSeparator(const char* from, const char* end, const char* separator) {
  if (!Given(separator)) return nullptr;
  const size_t n = strlen(separator);
  // The bound keeps a whole match inside the range, so the text needs no terminator, and a range
  // shorter than the separator gives null.
  for (const char* p = from; p + n <= end; ++p) {
    if (memcmp(p, separator, n) == 0) return p;
  }
  return nullptr;
}

// The tag tells a valid iterator from an ended or foreign one; the cursor is null after
// NameListReserve has freed the list.
bool IteratorLive(const NameListIterator* iterator) {
  return iterator->tag == kNameListIteratorValid && iterator->cursor != nullptr;
}

// Nulling the holder's pointer makes a second NameListEnd answer kSmsErrBadIterator. The list
// itself is not touched.
void FreeIterator(NameListIterator** iterator) {
  (*iterator)->tag = kNameListIteratorFreed;
  free(*iterator);
  *iterator = nullptr;
}

// Reads the entry at the cursor and advances past its terminator.
uint32_t ReadEntry(NameListIterator* iterator, DataSetNameEntry* entry) {
  // The entry count ends the walk, not dataSize. An iterator from NameListStart has limit 0, so
  // NameListNext on one ends it at once.
  if (iterator->index >= iterator->limit) return kSmsErrNoMoreEntries;
  uint8_t* p = iterator->cursor;
  uint8_t* const end = iterator->end;
  // A corrupt list must not lead the walk outside its buffer.
  if (end - p < 9) return kSmsErrInvalidName;
  entry->nameSpaceType = static_cast<int32_t>(LoadLe32(p));
  entry->selectionType = static_cast<int32_t>(LoadLe32(p + 4));
  const uint32_t k = p[8];
  p += 9;
  // Needs both position arrays and the 16-bit name length: k = 3 takes 12 + 2 = 14 bytes.
  if (static_cast<size_t>(end - p) < 4 * k + 2) return kSmsErrInvalidName;
  entry->positionCount = static_cast<uint16_t>(k);
  entry->namePositions = k > 0 ? p : nullptr;
  entry->separatorPositions = k > 0 ? p + 2 * k : nullptr;
  p += 4 * k;
  entry->nameLength = LoadLe16(p);
  p += 2;
  if (static_cast<size_t>(end - p) < static_cast<size_t>(entry->nameLength) + 1) {
    return kSmsErrInvalidName;
  }
  entry->name = reinterpret_cast<char*>(p);
  // The cursor moves only after every check has passed, so a refused entry is met again by the
  // next call. The caller's entry may be partly filled by then.
  iterator->cursor = p + entry->nameLength + 1;
  ++iterator->index;
  return kSmsSuccess;
}

}  // namespace

uint32_t NameListFirst(DataSetNameList* list, DataSetNameEntry* entry,
                       NameListIterator** iterator) {
  if (list == nullptr || entry == nullptr || iterator == nullptr) return kSmsErrNullPointer;
  *iterator = nullptr;
  NameListIterator* it = static_cast<NameListIterator*>(calloc(1, sizeof(NameListIterator)));
  if (it == nullptr) return kSmsErrListNoMemory;
  uint8_t* base = reinterpret_cast<uint8_t*>(list);
  it->tag = kNameListIteratorValid;
  it->list = list;
  it->end = base + list->bufferSize;
  it->cursor = base + kNameListHeadSize + list->extraDataSize;
  it->limit = list->nameCount;
  *iterator = it;
  // Tested before ReadEntry, so extraData that overruns the buffer is refused even when nameCount
  // is 0.
  if (it->cursor > it->end) {
    FreeIterator(iterator);
    return kSmsErrInvalidName;
  }
  const uint32_t rc = ReadEntry(it, entry);
  if (rc != kSmsSuccess) FreeIterator(iterator);
  return rc;
}

uint32_t NameListNext(NameListIterator** iterator, DataSetNameEntry* entry) {
  if (iterator == nullptr || *iterator == nullptr || entry == nullptr) return kSmsErrNullPointer;
  if (!IteratorLive(*iterator)) return kSmsErrBadIterator;
  const uint32_t rc = ReadEntry(*iterator, entry);
  // Only the end of the list frees the iterator. After kSmsErrInvalidName it is still live, and
  // the caller must end it.
  if (rc == kSmsErrNoMoreEntries) FreeIterator(iterator);
  return rc;
}

uint32_t NameListEnd(NameListIterator** iterator) {
  // The cursor is not looked at: an iterator left without one by a failed growth still belongs
  // to its holder and must be freed.
  if (iterator == nullptr || *iterator == nullptr || (*iterator)->tag != kNameListIteratorValid) {
    return kSmsErrBadIterator;
  }
  FreeIterator(iterator);
  return kSmsSuccess;
}

uint32_t NameListGetFirst(DataSetNameList* list, DataSetNameEntry* entry) {
  NameListIterator* iterator = nullptr;
  const uint32_t rc = NameListFirst(list, entry, &iterator);
  if (iterator != nullptr) NameListEnd(&iterator);
  return rc;
}

uint32_t NameListFind(DataSetNameList* list, int32_t name_space_type, DataSetNameEntry* entry) {
  NameListIterator* iterator = nullptr;
  uint32_t rc = NameListFirst(list, entry, &iterator);
  // When nothing matches, `entry` is left holding the last entry read, so callers must go by the
  // return code.
  while (rc == kSmsSuccess && entry->nameSpaceType != name_space_type) {
    rc = NameListNext(&iterator, entry);
  }
  if (iterator != nullptr) NameListEnd(&iterator);
  return rc;
}

// Counts the text before separator1, then one component per separator2, then any text left over.
// "C:\DIR\FILE" gives 1 for "C", 2 for the backslashes at 2 and 6, and 1 for "FILE": 4 in all.
uint32_t CountNameComponents(const char* separator1, const char* separator2, const char* name,
                             size_t length) {
  const char* const end = name + length;
  const char* first = FindSeparator(name, end, separator1);
  if (first == nullptr) return 0;
  uint32_t k = 1;
  const char* position = first + strlen(separator1);
  if (Given(separator2)) {
    const size_t n = strlen(separator2);
    for (const char* s = FindSeparator(position, end, separator2); s != nullptr;
         s = FindSeparator(position, end, separator2)) {
      ++k;
      position = s + n;
    }
  }
  // A trailing separator opens no further component: "C:\" gives 2, not 3.
  if (position != end) ++k;
  return k;
}

uint32_t NameListReserve(DataSetNameList** list, NameListIterator* iterator, size_t length,
                         uint32_t k) {
  if (list == nullptr || *list == nullptr || iterator == nullptr) return kSmsErrNullPointer;
  const size_t need = length + 4 * static_cast<size_t>(k);
  // The slack also covers the fixed bytes of an entry, which `need` leaves out, so
  // NameListWriteEntry can write without checking for room.
  if (static_cast<size_t>(iterator->end - iterator->cursor) >= need + kReserveSlack) {
    return kSmsSuccess;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>(*list);
  // Kept as an offset because realloc may move the block.
  const size_t cursor_offset = iterator->cursor - base;
  // bufferSize is 16 bits: a list grows to at most kNameListMaxSize, and an entry that even
  // that cannot hold (a wide terminator included) is refused.
  size_t new_size = (*list)->bufferSize + need + kGrowthMargin;
  if (new_size > kNameListMaxSize) new_size = kNameListMaxSize;
  void* grown = nullptr;
  // A name that is too long skips realloc and shares the failure path below. With the cursor at 6,
  // a 65,530-byte name needs 6 + 65,530 + 13 = 65,549 bytes.
  if (cursor_offset + need + kNameEntryFixedSize + 1 <= new_size) grown = realloc(base, new_size);
  if (grown == nullptr) {
    // A failed realloc leaves the old block allocated, so it has to be freed here in both cases.
    free(base);
    *list = nullptr;
    iterator->list = nullptr;
    iterator->cursor = nullptr;
    iterator->end = nullptr;
    return kSmsErrListNoMemory;
  }
  base = static_cast<uint8_t*>(grown);
  *list = reinterpret_cast<DataSetNameList*>(base);
  (*list)->bufferSize = static_cast<uint16_t>(new_size);
  // Only this iterator is moved to the new block. Entries and other iterators taken from the list
  // earlier may now point into freed memory.
  iterator->list = *list;
  iterator->cursor = base + cursor_offset;
  iterator->end = base + new_size;
  return kSmsSuccess;
}

uint32_t NameListWriteEntry(NameListIterator* iterator, int32_t name_space_type,
                            int32_t selection_type, const char* separator1, const char* separator2,
                            const char* name, size_t length, uint32_t k) {
  if (iterator == nullptr || name == nullptr) return kSmsErrNullPointer;
  if (!IteratorLive(iterator)) return kSmsErrBadIterator;
  DataSetNameList* list = iterator->list;
  // nameCount is 8 bits wide; one more entry would wrap it to 0.
  if (list->nameCount >= kNameListMaxNames) return kSmsErrNoMoreEntries;
  // These are the widths of the stored fields: one byte for k, 16 bits for the length.
  if (k > kNameListMaxPositions || length > 0xFFFF) return kSmsErrInvalidName;
  uint8_t* p = iterator->cursor;
  StoreLe32(p, static_cast<uint32_t>(name_space_type));
  StoreLe32(p + 4, static_cast<uint32_t>(selection_type));
  p[8] = static_cast<uint8_t>(k);
  p += 9;
  // `k` must be what CountNameComponents gives for the same name and separators, or the arrays
  // will not match the text. For "C:\A" with k = 3 the names are 0, 2, 3 and the separators 1, 2,
  // 0.
  if (k > 0) {
    uint8_t* names = p;
    uint8_t* separators = p + 2 * k;
    const char* const end = name + length;
    const char* position = name;
    StoreLe16(names, 0);
    StoreLe16(separators, 0);
    if (const char* s = FindSeparator(name, end, separator1); s != nullptr) {
      StoreLe16(separators, static_cast<uint16_t>(s - name));
      position = s + strlen(separator1);
    }
    for (uint32_t i = 1; i < k; ++i) {
      // A component starts right after the separator that ended the one before it.
      StoreLe16(names + 2 * i, static_cast<uint16_t>(position - name));
      if (const char* s = FindSeparator(position, end, separator2); s != nullptr) {
        StoreLe16(separators + 2 * i, static_cast<uint16_t>(s - name));
        position = s + strlen(separator2);
      } else {
        StoreLe16(separators + 2 * i, 0);
      }
    }
    p += 4 * k;
  }
  StoreLe16(p, static_cast<uint16_t>(length));
  p += 2;
  // Exactly `length` bytes are copied, so the source need not be terminated there.
  memcpy(p, name, length);
  p += length;
  *p++ = 0;
  iterator->cursor = p;
  ++iterator->index;
  ++list->nameCount;
  // From dataSize itself (offset 2) to the terminator inclusive.
  list->dataSize = static_cast<uint16_t>(p - reinterpret_cast<uint8_t*>(list) - 2);
  return kSmsSuccess;
}

uint32_t NameListStart(DataSetNameList** list, int32_t name_space_type, int32_t selection_type,
                       const char* separator1, const char* separator2, const char* name,
                       NameListIterator** iterator) {
  if (list == nullptr || iterator == nullptr || name == nullptr) return kSmsErrNullPointer;
  *iterator = nullptr;
  const size_t length = strlen(name);
  const uint32_t k = CountNameComponents(separator1, separator2, name, length);
  // Refused before the list is allocated or emptied, so a given list keeps its entries.
  if (k > kNameListMaxPositions || length > 0xFFFF) return kSmsErrInvalidName;
  if (*list == nullptr) {
    *list = static_cast<DataSetNameList*>(calloc(1, kNameListInitialSize));
    if (*list == nullptr) return kSmsErrListNoMemory;
    (*list)->bufferSize = kNameListInitialSize;
  }
  NameListIterator* it = static_cast<NameListIterator*>(calloc(1, sizeof(NameListIterator)));
  if (it == nullptr) return kSmsErrListNoMemory;
  uint8_t* base = reinterpret_cast<uint8_t*>(*list);
  it->tag = kNameListIteratorValid;
  it->list = *list;
  it->cursor = base + kNameListHeadSize + (*list)->extraDataSize;
  it->end = base + (*list)->bufferSize;
  (*list)->dataSize = 0;
  (*list)->nameCount = 0;
  *iterator = it;
  // Without this test the distance from cursor to end could be negative, and NameListReserve would
  // read it as a huge amount of free room.
  if (it->cursor > it->end) {
    FreeIterator(iterator);
    return kSmsErrInvalidName;
  }
  // May move the list or free it, so `base` must not be used after this call.
  uint32_t rc = NameListReserve(list, it, length, k);
  if (rc == kSmsSuccess) {
    rc = NameListWriteEntry(it, name_space_type, selection_type, separator1, separator2, name,
                            length, k);
  }
  if (rc != kSmsSuccess) FreeIterator(iterator);
  return rc;
}

uint32_t NameListMakeSingle(DataSetNameList** list, int32_t name_space_type, int32_t selection_type,
                            const char* separator1, const char* separator2, const char* name) {
  NameListIterator* iterator = nullptr;
  const uint32_t rc =
      NameListStart(list, name_space_type, selection_type, separator1, separator2, name, &iterator);
  // Null after a failure, since NameListStart leaves an iterator only on success.
  if (iterator != nullptr) NameListEnd(&iterator);
  return rc;
}
