// SegmentedArray: the general container of the connection manager and the target service agent.
//
// Holds up to `capacity` fixed-size elements in a doubly linked chain of small blocks, addressed by
// a zero-based index that counts through the chain block by block. Two kinds share the class:
//
//  - a pointer array stores pointer values (element size sizeof(void*)). An element argument is
//    the pointer value itself; GetAt, RemoveAt and Find copy the stored value into a caller's
//    `void*` variable (pass its address as the buffer).
//  - a value array stores copies of elements of a given size. An element argument is the address
//    of element-size bytes to copy in; GetAt, RemoveAt and Find copy element-size bytes out.
//
// Every operation answers a 32-bit completion code, 0 for success; a failed operation leaves the
// array as it was. Elements compared by bytes (Find without a compare function) compare all
// element-size bytes, so callers of a value array must hand in fully written elements: zero the
// unused tail of a name buffer and the padding of a structure before Add/InsertAt/SetAt/Find. The
// array itself never holds an uninitialised byte: block storage, vacated slots and ForEach's work
// element are zero-filled, and the Add/InsertAt/SetAt overloads that take a length store a shorter
// element (a name and its terminator) zero-filled to the element size.
//
// Ownership: the array owns its blocks and their data, never what a pointer array points to.
// Thread safety: none. Users that share an array between threads guard it themselves.
#ifndef CMGR_UTIL_SEGMENTED_ARRAY_H_
#define CMGR_UTIL_SEGMENTED_ARRAY_H_

#include <cstddef>
#include <cstdint>

#include "cmgr/util/util_alloc.h"

// Completion codes of the container.
inline constexpr uint32_t kSaErrFull = 0xFFFA0302;         // count = capacity
inline constexpr uint32_t kSaErrNoBlock = 0xFFFA0303;      // no block holds the position
inline constexpr uint32_t kSaErrNotFound = 0xFFFA0304;     // Find: no match, or an empty array
inline constexpr uint32_t kSaErrBadIndex = 0xFFFA0305;     // index out of range
inline constexpr uint32_t kUtilErrNoMemory = 0xFFFBFFFB;   // out of memory

// Capacity that serves as unlimited.
inline constexpr uint32_t kSaUnlimited = 0xFFFFFFFF;

// One block of the chain. It always holds at least one element, at positions 0 .. last_index.
struct SegmentedArrayBlock {
  SegmentedArrayBlock* next;
  SegmentedArrayBlock* previous;
  uint32_t capacity;      // elements per block of the owning array
  uint32_t element_size;  // bytes per element
  uint32_t last_index;    // element count minus 1
  uint8_t* data;          // capacity × element_size bytes
};

class SegmentedArray : public UtilAllocated {
 public:
  // (element, key) → below 0 when the element sorts before the key, 0 when equal, above 0 after.
  // `element` is, for a value array, the address of a copy of the element; for a pointer array the
  // stored pointer value. `key` is what the caller handed to Find, unchanged.
  using CompareFn = int32_t (*)(const void* element, const void* key);
  // Called for each element by ForEach; a non-zero result ends the walk and is its answer.
  // `element` is, for a value array, the address of a copy of the element (changes to it are not
  // stored); for a pointer array the stored pointer value.
  using ForEachFn = uint32_t (*)(void* element);
  using ForEachContextFn = uint32_t (*)(void* element, void* context);

  // Empty pointer array of capacity 0 (every Add answers kSaErrFull) until an Init call.
  SegmentedArray();
  ~SegmentedArray();  // RemoveAll
  SegmentedArray(const SegmentedArray&) = delete;
  SegmentedArray& operator=(const SegmentedArray&) = delete;

  // Set-up for an array that is a member of another object. REQUIRES: the array is empty.
  // Elements per block: hint / 2, but 10 when that is below 10 (the capacity itself when the
  // capacity is below 10), and 50 when it is above 50.
  void InitPointers(uint32_t capacity, uint32_t block_hint);
  // REQUIRES: element_size > 0 (a non-positive size makes every insertion answer
  // kUtilErrNoMemory).
  void InitValues(uint32_t capacity, uint32_t block_hint, int32_t element_size);

  // Heap arrays for result lists handed to callers, who delete them. Null and kUtilErrNoMemory in
  // *code when memory runs out; otherwise *code is 0. `code` may be null.
  static SegmentedArray* NewPointerArray(uint32_t capacity, uint32_t block_hint, uint32_t* code);
  static SegmentedArray* NewValueArray(uint32_t capacity, uint32_t block_hint,
                                       int32_t element_size, uint32_t* code);

  // Stores the element in the first block with room, so it may fill a gap that a removal left
  // inside the array rather than land at the end. kSaErrFull, kUtilErrNoMemory.
  uint32_t Add(const void* element);
  // Inserts so that the element gets `index` (0 .. count); the elements behind move up by one.
  // kSaErrFull, kSaErrNoBlock, kSaErrBadIndex (index > count), kUtilErrNoMemory.
  uint32_t InsertAt(uint32_t index, const void* element);
  // Appends at the very end: InsertAt(count, element).
  uint32_t AddAtEnd(const void* element) { return InsertAt(count_, element); }
  // Value arrays only: the first `length` bytes of `element` are stored, the rest of the element
  // is zero-filled. kSaErrBadIndex when length exceeds the element size or the array holds
  // pointers; otherwise as the forms above.
  uint32_t Add(const void* element, uint32_t length);
  uint32_t InsertAt(uint32_t index, const void* element, uint32_t length);
  uint32_t SetAt(uint32_t index, const void* element, uint32_t length);

  // Copies the element into `buffer` (element-size bytes). kSaErrBadIndex, kSaErrNoBlock.
  uint32_t GetAt(uint32_t index, void* buffer) const;
  // Overwrites the element. kSaErrBadIndex.
  uint32_t SetAt(uint32_t index, const void* element);
  // Removes the element, copying it into `buffer` first when that is not null. kSaErrBadIndex.
  uint32_t RemoveAt(uint32_t index, void* buffer);

  // Finds the element equal to `key`: with a compare function through it, otherwise by comparing
  // element-size bytes with the bytes `key` points to (value array) or with the pointer value
  // `key` itself (pointer array). A scan stops at the first equal element; with the sorted flag
  // set the search halves and *index is the match or where the key would be inserted. Answers 0
  // or kSaErrNotFound (also on an empty array, with *index 0; a missed scan leaves *index =
  // count). `work` (element-size bytes, may be null) receives a copy of the last element compared.
  uint32_t Find(const void* key, uint32_t* index, void* work) const;

  // Calls `fn` for each element in index order until it answers non-zero, and answers that value;
  // 0 when every call answered 0 or the array is empty. kUtilErrNoMemory when a value array's work
  // element cannot be allocated (no call is made). The function may change the array; the walk
  // goes on at the next index.
  uint32_t ForEach(ForEachFn fn);
  uint32_t ForEach(ForEachContextFn fn, void* context);

  uint32_t GetCount() const { return count_; }
  // Frees every block; count 0. The set-up stays.
  void RemoveAll();

  // Search rules: no user of the system sets them; they serve arrays that want them.
  void SetCompareFunction(CompareFn compare) { compare_ = compare; }
  void SetSorted(int16_t sorted) { sorted_ = sorted; }

  uint32_t GetCapacity() const { return capacity_; }
  int32_t GetElementSize() const { return element_size_; }
  bool IsByValue() const { return by_value_ != 0; }
  uint32_t GetElementsPerBlock() const { return per_block_; }
  // The chain, for tests and diagnostics: the first block or null.
  const SegmentedArrayBlock* FirstBlock() const { return first_; }


 private:
  void SetUp(uint32_t capacity, uint32_t block_hint, int32_t element_size);
  // The block holding `index` and the index of that block's first element, walking from `start`
  // (whose first element has index `start_base`). Null when the chain ends first.
  SegmentedArrayBlock* Locate(uint32_t index, SegmentedArrayBlock* start, uint32_t start_base,
                              uint32_t* position, uint32_t* base) const;
  // A new block holding `element` alone, or null when memory runs out.
  SegmentedArrayBlock* NewBlock(const uint8_t* element);
  void FreeBlock(SegmentedArrayBlock* block);
  void LinkAfter(SegmentedArrayBlock* block, SegmentedArrayBlock* fresh);
  void LinkBefore(SegmentedArrayBlock* block, SegmentedArrayBlock* fresh);
  uint8_t* Slot(const SegmentedArrayBlock* block, uint32_t position) const;
  bool Full(const SegmentedArrayBlock* block) const;
  // Copies `element` (element-size bytes) behind the block's last element.
  void Append(SegmentedArrayBlock* block, const uint8_t* element);
  // Stores `element` behind `block`'s last element when the block has room, else in a new block
  // linked after it; a null block stands for the empty chain. 0 or kUtilErrNoMemory.
  uint32_t AppendBehind(SegmentedArrayBlock* block, const uint8_t* element);
  uint32_t InsertInto(SegmentedArrayBlock* block, uint32_t position, const uint8_t* element);
  uint32_t AddBytes(const uint8_t* element);
  uint32_t InsertBytes(uint32_t index, const uint8_t* element);
  int32_t Compare(const uint8_t* element, const void* key) const;
  uint32_t Walk(ForEachContextFn fn, void* context);

  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  int32_t element_size_;
  uint32_t by_value_ = 0;
  CompareFn compare_ = nullptr;
  uint32_t per_block_ = 0;
  int16_t sorted_ = 0;
  SegmentedArrayBlock* first_ = nullptr;
  // Grows with every change of the chain, so ForEach notices a callback that changed it.
  uint32_t generation_ = 0;
};

#endif  // CMGR_UTIL_SEGMENTED_ARRAY_H_
