/*
 * Keeps equal-sized elements in a chain of blocks, each a header followed by a small array, so
 * that an insertion or removal shifts elements in at most two blocks. Value lists store the
 * element's bytes and pointer lists the pointer itself; Source and Visited hide the difference. A
 * position is found by walking the chain from the first block and adding up block lengths. Errors
 * come back as objects the caller must free, null meaning success. ListHolder wraps one list and
 * frees it only if it owns it.
 */
#include "corelib/base/list.h"

#include <cstring>

#include "corelib/base/memory.h"
#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

void ClearBlocks(ListRecord* list) { CL_Clear(list); }

int GrantAccess(ListBlock*, int) { return 1; }

const ListOperations kListOperations = {CL_NewBlock, ClearBlocks};
const BlockOperations kBlockOperations = {CL_FreeBlock, GrantAccess};

ErrorObject* Fail(uint32_t code) { return EH_Create(code, nullptr, nullptr); }

unsigned char* At(ListBlock* block, int32_t index) {
  return block->data + static_cast<size_t>(index) * static_cast<size_t>(block->element_size);
}

bool HasRoom(const ListBlock* block) {
  return block->last_index < static_cast<int32_t>(block->capacity) - 1;
}

bool Writable(ListBlock* block) { return block->operations->check_access(block, 1) != 0; }

// The bytes a caller's element stands for: the pointer itself for a pointer list.
const void* Source(const ListRecord* list, const void* const& element) {
  // For a pointer list this is the address of the caller's own variable, hence the reference
  // parameter: a copy would be gone before Put reads it.
  return list->by_value ? element : static_cast<const void*>(&element);
}

void Put(ListBlock* block, int32_t index, const void* bytes) {
  std::memcpy(At(block, index), bytes, static_cast<size_t>(block->element_size));
}

// Moves the elements from offset on one place up; the block gains one element.
void Open(ListBlock* block, int32_t offset) {
  const size_t size = static_cast<size_t>(block->element_size);
  // The block must have a free place. The two ranges overlap, so memcpy would not do. With
  // last_index 4 and offset 2, three elements move from 2..4 to 3..5; an offset just past the last
  // element moves nothing.
  std::memmove(At(block, offset + 1), At(block, offset),
               static_cast<size_t>(block->last_index + 1 - offset) * size);
  ++block->last_index;
}

void LinkAfter(ListBlock* block, ListBlock* fresh) {
  fresh->previous = block;
  fresh->next = block->next;
  if (block->next != nullptr) block->next->previous = fresh;
  block->next = fresh;
}

void AppendToBlock(ListRecord* list, ListBlock* block, const void* bytes) {
  if (HasRoom(block)) {
    ++block->last_index;
    Put(block, block->last_index, bytes);
    return;
  }
  LinkAfter(block, list->operations->new_block(list, bytes));
}

// Puts the new element before the one at offset, using the first of these that works: for offset 0
// the end of the previous block, a free place here, a place gained by handing one element to a
// neighbour, or a new block. The caller raises list->count.
void InsertInBlock(ListRecord* list, ListBlock* block, int32_t offset, const void* bytes) {
  ListBlock* previous = block->previous;
  if (offset == 0 && previous != nullptr && HasRoom(previous) && Writable(previous)) {
    ++previous->last_index;
    Put(previous, previous->last_index, bytes);
    return;
  }
  if (!HasRoom(block)) {
    const size_t size = static_cast<size_t>(block->element_size);
    if (offset > 0 && previous != nullptr && HasRoom(previous) && Writable(previous) &&
        Writable(block)) {
      // In a full block a b c d with X due at offset 2, a goes to the previous block, b drops to 0
      // and X takes 1, giving b X c d. Copying the first element out has to come before the
      // memmove that overwrites it.
      ++previous->last_index;
      Put(previous, previous->last_index, At(block, 0));
      std::memmove(At(block, 0), At(block, 1), static_cast<size_t>(offset - 1) * size);
      Put(block, offset - 1, bytes);
      return;
    }
    ListBlock* next = block->next;
    if (next != nullptr && HasRoom(next) && Writable(next) && Writable(block)) {
      Open(next, 0);
      Put(next, 0, At(block, block->last_index));
    } else {
      LinkAfter(block, list->operations->new_block(list, At(block, block->last_index)));
    }
    // The last element now lives in the next block, so its place here is free for Open. With
    // one-element blocks last_index is -1 until Open raises it.
    --block->last_index;
  }
  Open(block, offset);
  Put(block, offset, bytes);
}

// Both arguments are addresses of element cells, so in a pointer list compare receives pointers to
// pointers, while visiting functions get the stored pointer itself. The memcmp fallback makes
// pointers equal only by address, and its byte order need not be the numeric order of integers.
int CompareElement(const ListRecord* list, const void* stored, const void* key) {
  if (list->compare != nullptr) return list->compare(stored, key);
  return std::memcmp(stored, key, static_cast<size_t>(list->element_size));
}

// What a visiting function receives for the element copied into cell.
void* Visited(const ListRecord* list, void* cell) {
  return list->by_value ? cell : *static_cast<void**>(cell);
}

// Scratch room for one element, as large as any pointer cell.
struct Scratch {
  explicit Scratch(const ListRecord* list)
      : bytes(static_cast<unsigned char*>(
            AllocOrExit(static_cast<size_t>(list->element_size) + sizeof(void*)))) {}
  ~Scratch() { FreeMemory(bytes); }
  unsigned char* bytes;
};

ListRecord* NewList(uint32_t capacity, uint32_t hint, int32_t element_size, uint32_t by_value) {
  auto* list = static_cast<ListRecord*>(AllocOrExit(sizeof(ListRecord)));
  std::memset(list, 0, sizeof(*list));
  list->operations = &kListOperations;
  list->capacity = capacity;
  list->element_size = element_size;
  list->by_value = by_value;
  // Half the hint, kept within limits: a hint of 60 gives 30 and one of 200 is held at 50. A hint
  // of 8 gives 10, or the capacity if that is smaller, and a capacity of 0 still gives 1.
  uint32_t per_block = hint / 2;
  if (per_block < 10) per_block = capacity < 10 ? capacity : 10;
  if (per_block > 50) per_block = 50;
  if (per_block == 0) per_block = 1;
  list->elements_per_block = per_block;
  return list;
}

}  // namespace

// The list holds only the pointers: clearing or freeing it does not free what they point to.
ListRecord* CL_NewPointerList(uint32_t capacity, uint32_t hint) {
  return NewList(capacity, hint, static_cast<int32_t>(sizeof(void*)), 0);
}

ListRecord* CL_NewValueList(uint32_t capacity, uint32_t hint, uint32_t element_size) {
  return NewList(capacity, hint, static_cast<int32_t>(element_size), 1);
}

void CL_Free(ListRecord* list) {
  if (list == nullptr) return;
  list->operations->clear_blocks(list);
  FreeMemory(list);
}

void CL_Clear(ListRecord* list) {
  ListBlock* block = list->first;
  while (block != nullptr) {
    ListBlock* next = block->next;
    block->operations->free_block(block);
    block = next;
  }
  list->first = nullptr;
  list->count = 0;
}

ListBlock* CL_NewBlock(ListRecord* list, const void* bytes) {
  const size_t size = static_cast<size_t>(list->element_size);
  auto* block = static_cast<ListBlock*>(
      AllocOrExit(sizeof(ListBlock) + size * list->elements_per_block));
  std::memset(block, 0, sizeof(*block));
  block->operations = &kBlockOperations;
  block->owner = list;
  block->capacity = list->elements_per_block;
  block->element_size = list->element_size;
  block->data = reinterpret_cast<unsigned char*>(block + 1);
  // A block starts with one element and CL_RemoveAt frees it with its last, so blocks in the chain
  // are never left empty.
  block->last_index = 0;
  Put(block, 0, bytes);
  return block;
}

void CL_FreeBlock(ListBlock* block) {
  if (block->previous != nullptr) block->previous->next = block->next;
  if (block->next != nullptr) block->next->previous = block->previous;
  FreeMemory(block);
}

bool CL_FindBlock(const ListRecord* list, uint32_t index, ListBlock** found, int32_t* offset) {
  ListBlock* block = list->first;
  if (block == nullptr) return false;
  // b is the list index of the current block's last element. With two blocks of 10 and index 13, b
  // goes from 9 to 19 and the offset is 9 + 13 - 19 = 3.
  int64_t b = block->last_index;
  while (b < index && block->next != nullptr) {
    block = block->next;
    b += block->last_index + 1;
  }
  if (b < index) return false;
  *found = block;
  *offset = static_cast<int32_t>(block->last_index + static_cast<int64_t>(index) - b);
  return true;
}

ErrorObject* CL_InsertAt(ListRecord* list, uint32_t index, const void* element) {
  if (list->count >= list->capacity) return Fail(kListFull);
  const void* bytes = Source(list, element);
  if (index < list->count) {
    ListBlock* block;
    int32_t offset;
    if (list->first == nullptr || !CL_FindBlock(list, index, &block, &offset)) {
      return Fail(kListNoBlock);
    }
    InsertInBlock(list, block, offset, bytes);
  } else if (index > list->count) {
    return Fail(kListBeyondEnd);
  } else if (list->first != nullptr) {
    ListBlock* last = list->first;
    while (last->next != nullptr) last = last->next;
    AppendToBlock(list, last, bytes);
  } else {
    list->first = list->operations->new_block(list, bytes);
  }
  ++list->count;
  return nullptr;
}

ErrorObject* CL_Append(ListRecord* list, const void* element) {
  if (list->count >= list->capacity) return Fail(kListFull);
  const void* bytes = Source(list, element);
  if (list->first == nullptr) {
    list->first = list->operations->new_block(list, bytes);
  } else {
    ListBlock* block = list->first;
    while (!HasRoom(block) && block->next != nullptr) block = block->next;
    AppendToBlock(list, block, bytes);
  }
  ++list->count;
  return nullptr;
}

// Stops at the first stored element not below the new one, so an equal element goes before those
// already there. The list must already be sorted by the same comparison.
ErrorObject* CL_InsertSorted(ListRecord* list, const void* element) {
  if (list->count >= list->capacity) return Fail(kListFull);
  const void* bytes = Source(list, element);
  Scratch scratch(list);
  uint32_t i = 0;
  for (; i < list->count; ++i) {
    if (ErrorObject* error = CL_GetAt(list, i, scratch.bytes)) return error;
    if (CompareElement(list, scratch.bytes, bytes) >= 0) break;
  }
  // Passes element and not bytes, because CL_InsertAt applies Source itself; doing it twice would
  // store the wrong address in a pointer list.
  return CL_InsertAt(list, i, element);
}

ErrorObject* CL_GetAt(ListRecord* list, uint32_t index, void* output) {
  if (index >= list->count) return Fail(kListBeyondEnd);
  ListBlock* block;
  int32_t offset;
  if (list->first == nullptr || !CL_FindBlock(list, index, &block, &offset)) {
    return Fail(kListNoBlock);
  }
  if (offset > block->last_index) return EH_CreateWithDebugFile(kListNoBlock, nullptr, nullptr);
  block->operations->check_access(block, 0);
  std::memcpy(output, At(block, offset), static_cast<size_t>(list->element_size));
  return nullptr;
}

ErrorObject* CL_GetNext(ListRecord* list, void* output) {
  if (list->cursor >= list->count) return Fail(kListBeyondEnd);
  ErrorObject* error = CL_GetAt(list, list->cursor, output);
  // The cursor moves on even after a failed read; at the end of the list it stays where it is.
  ++list->cursor;
  return error;
}

ErrorObject* CL_ReplaceAt(ListRecord* list, uint32_t index, const void* element) {
  if (list->first == nullptr || index >= list->count) return Fail(kListBeyondEnd);
  ListBlock* block;
  int32_t offset;
  if (!CL_FindBlock(list, index, &block, &offset)) return Fail(kListNoBlock);
  block->operations->check_access(block, 1);
  Put(block, offset, Source(list, element));
  return nullptr;
}

ErrorObject* CL_RemoveAt(ListRecord* list, uint32_t index, void* output) {
  if (list->first == nullptr || index >= list->count) return Fail(kListBeyondEnd);
  ListBlock* block;
  int32_t offset;
  if (!CL_FindBlock(list, index, &block, &offset)) return Fail(kListNoBlock);
  block->operations->check_access(block, 0);
  const size_t size = static_cast<size_t>(list->element_size);
  if (output != nullptr) std::memcpy(output, At(block, offset), size);
  if (block->last_index == 0) {
    // CL_FreeBlock relinks the neighbours but not list->first, so the head must move on here,
    // while block->next can still be read.
    if (list->first == block) list->first = block->next;
    block->operations->free_block(block);
  } else {
    block->operations->check_access(block, 1);
    std::memmove(At(block, offset), At(block, offset + 1),
                 static_cast<size_t>(block->last_index - offset) * size);
    --block->last_index;
  }
  --list->count;
  return nullptr;
}

ErrorObject* CL_Find(ListRecord* list, const void* key, uint32_t* index) {
  if (list->count == 0) return Fail(kListEmpty);
  const void* bytes = Source(list, key);
  Scratch scratch(list);
  // The caller's index is the loop counter: a miss leaves it equal to count, while an empty list
  // returns before it is set.
  for (*index = 0; *index < list->count; ++*index) {
    if (ErrorObject* error = CL_GetAt(list, *index, scratch.bytes)) return error;
    if (CompareElement(list, scratch.bytes, bytes) == 0) return nullptr;
  }
  return Fail(kListNotFound);
}

void CL_SetCompare(ListRecord* list, ListCompare compare) { list->compare = compare; }

void CL_ForEach(ListRecord* list, void (*function)(void* element)) {
  // The function travels inside a struct because C++ does not guarantee that a function pointer
  // converts to void*.
  struct Plain {
    void (*function)(void*);
  } plain{function};
  CL_ForEachWithData(list, [](void* element, void* data) {
    static_cast<Plain*>(data)->function(element);
  }, &plain);
}

// In a value list function sees a copy in scratch memory, so its changes do not reach the list and
// the pointer must not be kept.
void CL_ForEachWithData(ListRecord* list, void (*function)(void* element, void* data), void* data) {
  if (list->count == 0) return;
  Scratch scratch(list);
  for (uint32_t i = 0; i < list->count; ++i) {
    ErrorObject* error = CL_GetAt(list, i, scratch.bytes);
    if (error != nullptr) {
      EH_Free(error);
      return;
    }
    function(Visited(list, scratch.bytes), data);
  }
}

ErrorObject* CL_ApplyUntilError(ListRecord* list, ErrorObject* (*function)(void* element, void* data),
                                void* data) {
  if (list->count == 0) return nullptr;
  Scratch scratch(list);
  // The loop has no bound of its own: kListBeyondEnd from CL_GetAt ends it and is turned into
  // success. The same code returned by function ends it the same way.
  for (uint32_t i = 0;; ++i) {
    ErrorObject* error = CL_GetAt(list, i, scratch.bytes);
    if (error == nullptr) error = function(Visited(list, scratch.bytes), data);
    if (error == nullptr) continue;
    if (EH_HasCode(error, kListBeyondEnd)) {
      EH_Free(error);
      return nullptr;
    }
    return error;
  }
}

// *index is both the start and the result: on a stop it names the element, which output still
// holds, and after a full scan it equals count. output is the working cell and must have room for
// one element.
ErrorObject* CL_ScanUntil(ListRecord* list,
                          ErrorObject* (*function)(void* element, int* stop, void* data), int* stop,
                          void* data, uint32_t* index, void* output) {
  *stop = 0;
  if (list->count == 0 || *index >= list->count) return nullptr;
  for (;;) {
    ErrorObject* error = CL_GetAt(list, *index, output);
    if (error == nullptr) error = function(Visited(list, output), stop, data);
    if (error != nullptr) {
      if (EH_HasCode(error, kListBeyondEnd)) {
        EH_Free(error);
        return nullptr;
      }
      return error;
    }
    if (*stop) return nullptr;
    ++*index;
  }
}

int CL_ScanWithData(ListRecord* list, int (*function)(void* element, void* data), void* data,
                    uint32_t* index, void* output) {
  if (list->count == 0 || *index >= list->count) return 0;
  int result = 0;
  while (*index < list->count) {
    ErrorObject* error = CL_GetAt(list, *index, output);
    if (error != nullptr) {
      EH_Free(error);
      break;
    }
    result = function(Visited(list, output), data);
    // Only the value 1 stops the scan; any other result is passed over, and the last one is
    // returned when the elements run out.
    if (result == 1) break;
    ++*index;
  }
  return result;
}

ListHolder::ListHolder() : owns_(1), list_(nullptr) {}
ListHolder::ListHolder(ListRecord* list, int owns) : owns_(owns), list_(list) {}
ListHolder::ListHolder(unsigned capacity, unsigned hint, unsigned element_size)
    : owns_(1), list_(CL_NewValueList(capacity, hint, element_size)) {}
ListHolder::ListHolder(unsigned capacity, unsigned hint)
    : owns_(1), list_(CL_NewPointerList(capacity, hint)) {}

ListHolder::~ListHolder() {
  if (owns_ && list_ != nullptr) CL_Free(list_);
}

void ListHolder::Attach(ListRecord* list, int owns) {
  // Attaching the list already held must not free it; only the ownership flag changes.
  if (owns_ && list_ != nullptr && list_ != list) CL_Free(list_);
  list_ = list;
  owns_ = owns;
}

// Returns from the method that uses it, so it fits only those returning an ErrorObject pointer;
// ScanWithData, Clear and Rewind test list_ themselves.
#define KEL_HELD_LIST_OR_FAIL \
  if (list_ == nullptr) return Fail(kListNoBlock)

ErrorObject* ListHolder::Append(const void* element) {
  KEL_HELD_LIST_OR_FAIL;
  return CL_Append(list_, element);
}
ErrorObject* ListHolder::GetAt(uint32_t index, void* output) {
  KEL_HELD_LIST_OR_FAIL;
  return CL_GetAt(list_, index, output);
}
ErrorObject* ListHolder::GetNext(void* output) {
  KEL_HELD_LIST_OR_FAIL;
  return CL_GetNext(list_, output);
}
ErrorObject* ListHolder::ReplaceAt(uint32_t index, const void* element) {
  KEL_HELD_LIST_OR_FAIL;
  return CL_ReplaceAt(list_, index, element);
}
ErrorObject* ListHolder::RemoveAt(uint32_t index, void* output) {
  KEL_HELD_LIST_OR_FAIL;
  return CL_RemoveAt(list_, index, output);
}
ErrorObject* ListHolder::RemoveFirst(void* output) { return RemoveAt(0, output); }
ErrorObject* ListHolder::RemoveLast(void* output) {
  KEL_HELD_LIST_OR_FAIL;
  // On an empty list count - 1 wraps to the largest index, which CL_RemoveAt refuses with
  // kListBeyondEnd.
  return CL_RemoveAt(list_, list_->count - 1, output);
}
ErrorObject* ListHolder::Find(const void* key, uint32_t* index) {
  KEL_HELD_LIST_OR_FAIL;
  return CL_Find(list_, key, index);
}
#undef KEL_HELD_LIST_OR_FAIL

int ListHolder::ScanWithData(int (*function)(void* element, void* data), void* data, uint32_t* index,
                             void* output) {
  return list_ != nullptr ? CL_ScanWithData(list_, function, data, index, output) : 0;
}
void ListHolder::Clear() {
  if (list_ != nullptr) CL_Clear(list_);
}
void ListHolder::Rewind() {
  if (list_ != nullptr) list_->cursor = 0;
}

}  // namespace corelib
