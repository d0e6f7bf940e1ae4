// The list container: an ordered list of fixed-size elements with a fixed maximum count, kept in
// a chain of blocks so that an insertion in the middle moves at most one block's elements.
//
// A pointer list stores pointers as they are (what they point to stays the caller's); a value
// list copies elements of its element size in and out. For a pointer list the caller passes the
// pointer itself where an element is asked for, and reads receive the pointer into a void* cell;
// for a value list the caller passes a pointer to the element's bytes. The compare callback
// always receives pointers to element-sized cells (for a pointer list, to the stored pointers).
//
// Every operation that can fail returns an error chain (CL module 0x1A), null for success; a
// failed insertion leaves the list unchanged. Block invariants: blocks are chained in list
// order, no block is empty, count is the sum of the blocks' counts and never exceeds capacity.
//
// Thread safety: none; a list is used by one thread at a time.
#ifndef CORELIB_BASE_LIST_H_
#define CORELIB_BASE_LIST_H_

#include <cstdint>

namespace corelib {

struct ErrorObject;
struct ListRecord;
struct ListBlock;

inline constexpr uint32_t kListEmpty = 0x1A0001;
inline constexpr uint32_t kListFull = 0x1A0002;
inline constexpr uint32_t kListNoBlock = 0x1A0003;
inline constexpr uint32_t kListBeyondEnd = 0x1A0005;
inline constexpr uint32_t kListNotFound = 0x1A0007;

using ListCompare = int (*)(const void* stored, const void* key);

struct ListOperations {
  ListBlock* (*new_block)(ListRecord* list, const void* element);
  void (*clear_blocks)(ListRecord* list);
};

struct BlockOperations {
  void (*free_block)(ListBlock* block);
  // 0 for a read, 1 for a write; nonzero grants.
  int (*check_access)(ListBlock* block, int write);
};

struct ListRecord {
  const ListOperations* operations;
  uint32_t capacity;
  uint32_t cursor;
  uint32_t count;
  int32_t element_size;
  uint32_t by_value;
  ListCompare compare;
  uint32_t elements_per_block;
  ListBlock* first;
};

struct ListBlock {
  ListBlock* next;
  ListBlock* previous;
  const BlockOperations* operations;
  ListRecord* owner;
  uint32_t capacity;
  int32_t element_size;
  int32_t last_index;  // number of elements - 1
  unsigned char* data;
};

// Pointer lists hold pointer-sized elements.
ListRecord* CL_NewPointerList(uint32_t capacity, uint32_t hint);
ListRecord* CL_NewValueList(uint32_t capacity, uint32_t hint, uint32_t element_size);
void CL_Free(ListRecord* list);
void CL_Clear(ListRecord* list);
ErrorObject* CL_InsertAt(ListRecord* list, uint32_t index, const void* element);
ErrorObject* CL_Append(ListRecord* list, const void* element);
ErrorObject* CL_InsertSorted(ListRecord* list, const void* element);
ErrorObject* CL_GetAt(ListRecord* list, uint32_t index, void* output);
ErrorObject* CL_GetNext(ListRecord* list, void* output);
ErrorObject* CL_ReplaceAt(ListRecord* list, uint32_t index, const void* element);
ErrorObject* CL_RemoveAt(ListRecord* list, uint32_t index, void* output);
ErrorObject* CL_Find(ListRecord* list, const void* key, uint32_t* index);
void CL_SetCompare(ListRecord* list, ListCompare compare);

void CL_ForEach(ListRecord* list, void (*function)(void* element));
void CL_ForEachWithData(ListRecord* list, void (*function)(void* element, void* data), void* data);
ErrorObject* CL_ApplyUntilError(ListRecord* list, ErrorObject* (*function)(void* element, void* data),
                                void* data);
ErrorObject* CL_ScanUntil(ListRecord* list,
                          ErrorObject* (*function)(void* element, int* stop, void* data), int* stop,
                          void* data, uint32_t* index, void* output);
int CL_ScanWithData(ListRecord* list, int (*function)(void* element, void* data), void* data,
                    uint32_t* index, void* output);

// Block operations the list operations use.
bool CL_FindBlock(const ListRecord* list, uint32_t index, ListBlock** block, int32_t* offset);
ListBlock* CL_NewBlock(ListRecord* list, const void* element);
void CL_FreeBlock(ListBlock* block);

class ListHolder {
 public:
  ListHolder();
  ListHolder(ListRecord* list, int owns);
  ListHolder(unsigned capacity, unsigned hint, unsigned element_size);
  ListHolder(unsigned capacity, unsigned hint);
  ~ListHolder();
  ListHolder(const ListHolder&) = delete;
  ListHolder& operator=(const ListHolder&) = delete;

  ListRecord* GetList() const { return list_; }
  int GetOwns() const { return owns_; }
  void Attach(ListRecord* list, int owns);
  uint32_t Count() const { return list_ != nullptr ? list_->count : 0; }
  ErrorObject* Append(const void* element);
  ErrorObject* GetAt(uint32_t index, void* output);
  ErrorObject* GetNext(void* output);
  ErrorObject* ReplaceAt(uint32_t index, const void* element);
  ErrorObject* RemoveAt(uint32_t index, void* output);
  ErrorObject* RemoveFirst(void* output);
  ErrorObject* RemoveLast(void* output);
  ErrorObject* Find(const void* key, uint32_t* index);
  int ScanWithData(int (*function)(void* element, void* data), void* data, uint32_t* index,
                   void* output);
  void Clear();
  void Rewind();

 private:
  int32_t owns_;
  ListRecord* list_;
};

}  // namespace corelib

#endif  // CORELIB_BASE_LIST_H_
