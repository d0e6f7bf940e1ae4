// DataSetNameList in memory: one data set named once per name space, each name with the
// positions of its components and separators, in one contiguous packed buffer.
//
// Layout (little-endian, no padding):
//   bufferSize     16-bit   bytes allocated for the whole buffer (at most 65,535)
//   dataSize       16-bit   bytes in use after bufferSize, up to the last entry's terminator
//   nameCount       8-bit   entries, at most 255
//   extraDataSize   8-bit   length of extraData
//   extraData               opaque bytes carried unchanged
//   entries, back to back:
//     nameSpaceType       signed 32-bit  (0 DOS, 4 NTFS or OS/2, 5 wide NT name, -2 TSA defined)
//     selectionType       signed 32-bit  (for selection lists, else 0)
//     positionCount        8-bit   k
//     namePositions        k x 16-bit  offset of each component's first character
//     separatorPositions   k x 16-bit  offset of the separator ending each component, 0 if none
//     nameLength          16-bit   bytes of the name without terminator
//     name, then one NUL (two for name space 5)
//
// Ownership: a list is one malloc block owned by whoever allocated it and freed with free (or
// FreeNameList). Lists these routines allocate start at kNameListInitialSize bytes and grow with
// realloc. An iterator is owned by its holder from NameListFirst/NameListStart until NameListEnd,
// or until NameListNext reaches the end; both null the holder's pointer.
//
// Error codes: kSmsErrNullPointer (0xFFFBFFFD), kSmsErrBadIterator (0xFFFBFFFF),
// kSmsErrNoMoreEntries (0xFFFBFFFC), kSmsErrListNoMemory (0xFFFBFFFB), and kSmsErrInvalidName
// (0xFFFDFFE4) for a name that no list can hold or an entry that runs past its buffer.
#ifndef NTTSA_SMS_NAME_LIST_H_
#define NTTSA_SMS_NAME_LIST_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nttsa/sms/le_bytes.h"

// The fixed head of a list; extraData and the entries follow it in the same block.
struct DataSetNameList {
  uint16_t bufferSize;
  uint16_t dataSize;
  uint8_t nameCount;
  uint8_t extraDataSize;
};
static_assert(sizeof(DataSetNameList) == 6, "the list head is packed");

inline constexpr uint32_t kNameListHeadSize = 6;
inline constexpr uint32_t kNameListInitialSize = 1024;
inline constexpr uint32_t kNameListMaxSize = 65535;
inline constexpr uint32_t kNameListMaxNames = 255;
inline constexpr uint32_t kNameListMaxPositions = 255;
// Entry bytes besides the position arrays and the name: two types, the count, the length and
// one terminator.
inline constexpr uint32_t kNameEntryFixedSize = 12;

inline uint8_t* NameListExtraData(DataSetNameList* list) {
  return reinterpret_cast<uint8_t*>(list) + kNameListHeadSize;
}
inline const uint8_t* NameListExtraData(const DataSetNameList* list) {
  return reinterpret_cast<const uint8_t*>(list) + kNameListHeadSize;
}
inline void FreeNameList(DataSetNameList* list) { std::free(list); }

// An unpacked view of one entry. Its pointers point into the list, so it is valid while the list
// is. The position arrays are packed little-endian 16-bit values at any alignment: read them with
// NamePosition and SeparatorPosition.
struct DataSetNameEntry {
  int32_t nameSpaceType;
  int32_t selectionType;
  uint16_t positionCount;
  uint8_t* namePositions;       // null when positionCount is 0
  uint8_t* separatorPositions;  // null when positionCount is 0
  uint16_t nameLength;
  char* name;  // terminated
};

inline uint16_t NamePosition(const DataSetNameEntry& entry, uint32_t i) {
  return LoadLe16(entry.namePositions + 2 * i);
}
inline uint16_t SeparatorPosition(const DataSetNameEntry& entry, uint32_t i) {
  return LoadLe16(entry.separatorPositions + 2 * i);
}

inline constexpr uint32_t kNameListIteratorValid = 0x2AAAAAAA;
inline constexpr uint32_t kNameListIteratorFreed = 0x15555555;

struct NameListIterator {
  uint32_t tag;  // kNameListIteratorValid while live
  DataSetNameList* list;
  uint8_t* end;     // list + bufferSize
  uint8_t* cursor;  // next entry
  uint16_t limit;   // the list's nameCount, when reading
  uint16_t index;   // entries read or written so far
};

// Reading.
// Opens an iterator on `list` and reads its first entry. An empty list gives
// kSmsErrNoMoreEntries and leaves no iterator (*iterator null).
uint32_t NameListFirst(DataSetNameList* list, DataSetNameEntry* entry, NameListIterator** iterator);
// Reads the next entry. At the end the iterator is freed, *iterator nulled and
// kSmsErrNoMoreEntries answered; a null *iterator gives kSmsErrNullPointer.
uint32_t NameListNext(NameListIterator** iterator, DataSetNameEntry* entry);
// Ends a live iterator: frees it and nulls *iterator. An iterator whose list was freed by a
// failed growth (its cursor is null) is ended too, so that it never leaks; only a null or
// foreign pointer (wrong tag) is refused with kSmsErrBadIterator.
uint32_t NameListEnd(NameListIterator** iterator);
// The first entry of `list`; no iterator is left behind.
uint32_t NameListGetFirst(DataSetNameList* list, DataSetNameEntry* entry);
// The first entry of name space `name_space_type`, or kSmsErrNoMoreEntries.
uint32_t NameListFind(DataSetNameList* list, int32_t name_space_type, DataSetNameEntry* entry);

// Building. Separators are texts (every builder passes ":" and "\"); a null or empty separator
// is not given.
//
// Starts a list with its first name. A null *list gets a new zeroed list of
// kNameListInitialSize bytes; a given list is emptied but keeps its extraData. On success
// *iterator is live for further writes and must be ended with NameListEnd. On failure *iterator
// is null; when growing the list failed, the list has been freed and *list is null.
uint32_t NameListStart(DataSetNameList** list, int32_t name_space_type, int32_t selection_type,
                       const char* separator1, const char* separator2, const char* name,
                       NameListIterator** iterator);
// A list holding exactly `name`: NameListStart then NameListEnd.
uint32_t NameListMakeSingle(DataSetNameList** list, int32_t name_space_type, int32_t selection_type,
                            const char* separator1, const char* separator2, const char* name);
// The number of components of the first `length` bytes of `name`: 0 without separator1.
uint32_t CountNameComponents(const char* separator1, const char* separator2, const char* name,
                             size_t length);
// Makes room at the iterator's cursor for a name of `length` bytes with `k` components, growing
// the list when fewer than length + 4k + 76 bytes are left (to bufferSize + length + 4k + 1036
// bytes, at most kNameListMaxSize). A name the largest list cannot hold, or a failed growth,
// frees the list, nulls *list and answers kSmsErrListNoMemory; the iterator then has no cursor
// and is only good for NameListEnd.
uint32_t NameListReserve(DataSetNameList** list, NameListIterator* iterator, size_t length,
                         uint32_t k);
// Writes one entry at the cursor and advances it. REQUIRES: NameListReserve succeeded for this
// length and k. A list already holding kNameListMaxNames entries answers kSmsErrNoMoreEntries.
uint32_t NameListWriteEntry(NameListIterator* iterator, int32_t name_space_type,
                            int32_t selection_type, const char* separator1, const char* separator2,
                            const char* name, size_t length, uint32_t k);

#endif  // NTTSA_SMS_NAME_LIST_H_
