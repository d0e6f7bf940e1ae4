/*
 * Keeps an ordered list in a doubly linked chain of fixed-capacity blocks, storing either pointer
 * values or elements of one fixed size copied by value. Access by index walks the chain through
 * Locate, and an insert uses room in the block or its neighbours before it allocates a new one.
 * SetUp fixes the element size and block capacity for the whole chain, so it empties the array
 * first. Adding and removing elements raises generation_, by which Walk notices that its place in
 * the chain may be stale. Nothing here takes a lock.
 */
#include "cmgr/util/segmented_array.h"

#include <cstring>

#include "cmgr/util/util_alloc.h"

namespace {

// Up to this element size, a short element is widened on the stack.
constexpr uint32_t kStackElementBytes = 1024;

uint32_t CallPlain(void* element, void* context) {
  return (*static_cast<SegmentedArray::ForEachFn*>(context))(element);
}

}  // namespace

SegmentedArray::SegmentedArray() : element_size_(static_cast<int32_t>(sizeof(void*))) {}

SegmentedArray::~SegmentedArray() { RemoveAll(); }

void SegmentedArray::SetUp(uint32_t capacity, uint32_t block_hint, int32_t element_size) {
  // A set-up on a used array must not leak its chain.
  RemoveAll();
  sorted_ = 0;
  count_ = 0;
  element_size_ = element_size;
  capacity_ = capacity;
  // Half the hint, held between 10 and 50, except that a small capacity lowers the floor. A hint
  // of 60 gives 30; 200 gives 50; 12 gives 10, or 4 when the capacity is 4.
  uint32_t per_block = block_hint / 2;
  if (per_block < 10) {
    per_block = capacity < 10 ? capacity : 10;
  } else if (per_block > 50) {
    per_block = 50;
  }
  per_block_ = per_block;
}

void SegmentedArray::InitPointers(uint32_t capacity, uint32_t block_hint) {
  SetUp(capacity, block_hint, static_cast<int32_t>(sizeof(void*)));
  by_value_ = 0;
}

void SegmentedArray::InitValues(uint32_t capacity, uint32_t block_hint, int32_t element_size) {
  SetUp(capacity, block_hint, element_size);
  by_value_ = 1;
}

SegmentedArray* SegmentedArray::NewPointerArray(uint32_t capacity, uint32_t block_hint,
                                                uint32_t* code) {
  SegmentedArray* array = new (std::nothrow) SegmentedArray();
  if (code != nullptr) *code = array == nullptr ? kUtilErrNoMemory : 0;
  if (array != nullptr) array->InitPointers(capacity, block_hint);
  return array;
}

SegmentedArray* SegmentedArray::NewValueArray(uint32_t capacity, uint32_t block_hint,
                                              int32_t element_size, uint32_t* code) {
  SegmentedArray* array = new (std::nothrow) SegmentedArray();
  if (code != nullptr) *code = array == nullptr ? kUtilErrNoMemory : 0;
  if (array != nullptr) array->InitValues(capacity, block_hint, element_size);
  return array;
}

uint8_t* SegmentedArray::Slot(const SegmentedArrayBlock* block, uint32_t position) const {
  return block->data + static_cast<size_t>(position) * block->element_size;
}

bool SegmentedArray::Full(const SegmentedArrayBlock* block) const {
  // last_index is the position of the last element, not a count: a block of 10 is full at 9.
  return block->last_index + 1 >= block->capacity;
}

SegmentedArrayBlock* SegmentedArray::NewBlock(const uint8_t* element) {
  if (per_block_ == 0 || element_size_ <= 0) return nullptr;
  auto* block = static_cast<SegmentedArrayBlock*>(UtilMalloc(sizeof(SegmentedArrayBlock)));
  if (block == nullptr) return nullptr;
  // Zero-filled, so that no slot ever holds bytes nobody wrote.
  auto* data = static_cast<uint8_t*>(UtilCalloc(per_block_, static_cast<size_t>(element_size_)));
  if (data == nullptr) {
    UtilFree(block);
    return nullptr;
  }
  block->next = nullptr;
  block->previous = nullptr;
  block->capacity = per_block_;
  block->element_size = static_cast<uint32_t>(element_size_);
  // Position 0 is taken at once by the element copied below, so a linked block holds at least one
  // element. RemoveAt keeps that rule by freeing a block that would become empty.
  block->last_index = 0;
  block->data = data;
  std::memcpy(data, element, block->element_size);
  return block;
}

void SegmentedArray::FreeBlock(SegmentedArrayBlock* block) {
  UtilFree(block->data);
  UtilFree(block);
}

void SegmentedArray::LinkAfter(SegmentedArrayBlock* block, SegmentedArrayBlock* fresh) {
  fresh->previous = block;
  fresh->next = block->next;
  if (block->next != nullptr) block->next->previous = fresh;
  block->next = fresh;
}

void SegmentedArray::LinkBefore(SegmentedArrayBlock* block, SegmentedArrayBlock* fresh) {
  // Only ever called with a block that has a predecessor: the first block changes by removal only.
  fresh->next = block;
  fresh->previous = block->previous;
  if (block->previous != nullptr) {
    block->previous->next = fresh;
  } else {
    first_ = fresh;
  }
  block->previous = fresh;
}

void SegmentedArray::Append(SegmentedArrayBlock* block, const uint8_t* element) {
  ++block->last_index;
  std::memcpy(Slot(block, block->last_index), element, block->element_size);
}

SegmentedArrayBlock* SegmentedArray::Locate(uint32_t index, SegmentedArrayBlock* start,
                                            uint32_t start_base, uint32_t* position,
                                            uint32_t* base) const {
  // 64 bits wide, so that adding block sizes cannot wrap. With blocks of 3 and 5 elements, index 4
  // skips the first (sum becomes 3) and is found in the second at position 1 with base 3.
  uint64_t sum = start_base;
  for (SegmentedArrayBlock* block = start; block != nullptr; block = block->next) {
    uint64_t held = static_cast<uint64_t>(block->last_index) + 1;
    if (sum + held > index) {
      *position = static_cast<uint32_t>(index - sum);
      *base = static_cast<uint32_t>(sum);
      return block;
    }
    sum += held;
  }
  return nullptr;
}

uint32_t SegmentedArray::AppendBehind(SegmentedArrayBlock* block, const uint8_t* element) {
  if (block != nullptr && !Full(block)) {
    Append(block, element);
    return 0;
  }
  SegmentedArrayBlock* fresh = NewBlock(element);
  if (fresh == nullptr) return kUtilErrNoMemory;
  if (block == nullptr) {
    first_ = fresh;
  } else {
    LinkAfter(block, fresh);
  }
  return 0;
}

uint32_t SegmentedArray::AddBytes(const uint8_t* element) {
  // The new element need not end up last. If blocks of capacity 10 hold 9 and 3 elements, it goes
  // into the first at index 9, and the three behind it move up by one; InsertAt with index count_
  // puts it at the end.
  if (count_ >= capacity_) return kSaErrFull;
  // The first block with room, else the last block.
  SegmentedArrayBlock* block = first_;
  while (block != nullptr && Full(block) && block->next != nullptr) block = block->next;
  if (uint32_t code = AppendBehind(block, element)) return code;
  ++count_;
  ++generation_;
  return 0;
}

uint32_t SegmentedArray::InsertInto(SegmentedArrayBlock* block, uint32_t position,
                                    const uint8_t* element) {
  const size_t size = block->element_size;
  const uint32_t last = block->last_index;
  SegmentedArrayBlock* previous = block->previous;
  SegmentedArrayBlock* next = block->next;

  // At the front of a block, the end of a non-full predecessor is the same index.
  if (position == 0 && previous != nullptr && !Full(previous)) {
    Append(previous, element);
    return 0;
  }
  if (!Full(block)) {
    std::memmove(Slot(block, position + 1), Slot(block, position), (last - position + 1) * size);
    std::memcpy(Slot(block, position), element, size);
    ++block->last_index;
    return 0;
  }
  // The block is full from here on. Shift its first element into a predecessor with room
  // (position is at least 1 here: position 0 was served above).
  if (previous != nullptr && !Full(previous)) {
    // With a b c d here and x for position 2, a leaves for the predecessor, b moves to the front
    // and x takes position 1, giving b x c d. The block now starts one index later, so x still has
    // the index asked for.
    Append(previous, Slot(block, 0));
    std::memmove(Slot(block, 0), Slot(block, 1), (position - 1) * size);
    std::memcpy(Slot(block, position - 1), element, size);
    return 0;
  }
  // Or its last element into a successor with room.
  if (next != nullptr && !Full(next)) {
    std::memmove(Slot(next, 1), Slot(next, 0), (static_cast<size_t>(next->last_index) + 1) * size);
    ++next->last_index;
    // The last element must be saved into the successor before the next line shifts over its slot:
    // a b c d with x for position 1 becomes a x b c, and d leads the next block.
    std::memcpy(Slot(next, 0), Slot(block, last), size);
    std::memmove(Slot(block, position + 1), Slot(block, position), (last - position) * size);
    std::memcpy(Slot(block, position), element, size);
    return 0;
  }
  // Otherwise a new block, before the block when the position is in its first half.
  if (previous != nullptr && position < last / 2) {
    // With 10 elements last / 2 is 4, so positions 0 to 3 come here. At position 0 nothing has to
    // move: the new block holds just the new element.
    if (position == 0) {
      SegmentedArrayBlock* fresh = NewBlock(element);
      if (fresh == nullptr) return kUtilErrNoMemory;
      LinkBefore(block, fresh);
      return 0;
    }
    // Allocates before anything shifts, so running out of memory leaves the block intact.
    SegmentedArrayBlock* fresh = NewBlock(Slot(block, 0));
    if (fresh == nullptr) return kUtilErrNoMemory;
    LinkBefore(block, fresh);
    std::memmove(Slot(block, 0), Slot(block, 1), (position - 1) * size);
    std::memcpy(Slot(block, position - 1), element, size);
    return 0;
  }
  // Copies the last element out first, which frees its slot for the shift. For position equal to
  // last nothing shifts, and the new element overwrites the slot just copied. The first block
  // splits here too whatever the position, so an insert never puts a block in front of it.
  SegmentedArrayBlock* fresh = NewBlock(Slot(block, last));
  if (fresh == nullptr) return kUtilErrNoMemory;
  LinkAfter(block, fresh);
  std::memmove(Slot(block, position + 1), Slot(block, position), (last - position) * size);
  std::memcpy(Slot(block, position), element, size);
  return 0;
}

uint32_t SegmentedArray::InsertBytes(uint32_t index, const uint8_t* element) {
  if (count_ >= capacity_) return kSaErrFull;
  if (index < count_) {
    uint32_t position = 0;
    uint32_t base = 0;
    SegmentedArrayBlock* block = Locate(index, first_, 0, &position, &base);
    if (block == nullptr) return kSaErrNoBlock;
    uint32_t code = InsertInto(block, position, element);
    if (code != 0) return code;
  } else if (index == count_) {
    SegmentedArrayBlock* block = first_;
    while (block != nullptr && block->next != nullptr) block = block->next;
    // Goes behind the last block, even if an earlier one has room, because the element must get
    // index count_.
    if (uint32_t code = AppendBehind(block, element)) return code;
  } else {
    return kSaErrBadIndex;
  }
  ++count_;
  ++generation_;
  return 0;
}

uint32_t SegmentedArray::Add(const void* element) {
  // A pointer array stores the pointer value, i.e. the bytes of the argument itself.
  const auto* bytes = by_value_ ? static_cast<const uint8_t*>(element)
                                : reinterpret_cast<const uint8_t*>(&element);
  return AddBytes(bytes);
}

uint32_t SegmentedArray::InsertAt(uint32_t index, const void* element) {
  const auto* bytes = by_value_ ? static_cast<const uint8_t*>(element)
                                : reinterpret_cast<const uint8_t*>(&element);
  return InsertBytes(index, bytes);
}

uint32_t SegmentedArray::SetAt(uint32_t index, const void* element) {
  if (first_ == nullptr || index >= count_) return kSaErrBadIndex;
  uint32_t position = 0;
  uint32_t base = 0;
  SegmentedArrayBlock* block = Locate(index, first_, 0, &position, &base);
  if (block == nullptr) return kSaErrNoBlock;
  const auto* bytes = by_value_ ? static_cast<const uint8_t*>(element)
                                : reinterpret_cast<const uint8_t*>(&element);
  // Neither count_ nor generation_ changes: the chain keeps its shape, so a running Walk can keep
  // its place.
  std::memcpy(Slot(block, position), bytes, block->element_size);
  return 0;
}

namespace {

// A value element of `size` bytes built from `length` bytes and zeros, on the stack when small.
class WideElement {
 public:
  WideElement(const void* element, uint32_t length, uint32_t size) {
    data_ = size <= kStackElementBytes ? small_ : static_cast<uint8_t*>(UtilCalloc(1, size));
    if (data_ == nullptr) return;
    std::memset(data_, 0, size);
    if (length != 0) std::memcpy(data_, element, length);
  }
  ~WideElement() {
    if (data_ != small_) UtilFree(data_);
  }
  // A copy's data_ would point into the other object's buffer or free the same memory twice.
  WideElement(const WideElement&) = delete;
  WideElement& operator=(const WideElement&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  uint8_t small_[kStackElementBytes];
  uint8_t* data_;
};

// Widens a short value element of `array` to its element size and hands it to `store`.
// kSaErrBadIndex when the array holds pointers or `length` exceeds the element size.
template <typename Store>
uint32_t StoreWidened(const SegmentedArray& array, const void* element, uint32_t length,
                      Store store) {
  const int32_t size = array.GetElementSize();
  // With element size 8 and length 3, the three bytes are followed by five zeros. Pointer arrays
  // are refused because their element is the pointer value itself, which has no length to widen.
  if (!array.IsByValue() || size <= 0 || length > static_cast<uint32_t>(size)) {
    return kSaErrBadIndex;
  }
  WideElement wide(element, length, static_cast<uint32_t>(size));
  if (wide.data() == nullptr) return kUtilErrNoMemory;
  return store(wide.data());
}

}  // namespace

uint32_t SegmentedArray::Add(const void* element, uint32_t length) {
  return StoreWidened(*this, element, length, [this](const uint8_t* e) { return AddBytes(e); });
}

uint32_t SegmentedArray::InsertAt(uint32_t index, const void* element, uint32_t length) {
  return StoreWidened(*this, element, length,
                      [this, index](const uint8_t* e) { return InsertBytes(index, e); });
}

uint32_t SegmentedArray::SetAt(uint32_t index, const void* element, uint32_t length) {
  // StoreWidened has made sure that the array holds values, so the two-argument SetAt reads e as
  // the element's bytes and not as a pointer to store.
  return StoreWidened(*this, element, length,
                      [this, index](const uint8_t* e) { return SetAt(index, e); });
}

uint32_t SegmentedArray::GetAt(uint32_t index, void* buffer) const {
  if (index >= count_) return kSaErrBadIndex;
  uint32_t position = 0;
  uint32_t base = 0;
  SegmentedArrayBlock* block = Locate(index, first_, 0, &position, &base);
  if (block == nullptr) return kSaErrNoBlock;
  // buffer must have room for a full element; from a pointer array it receives the pointer value.
  std::memcpy(buffer, Slot(block, position), block->element_size);
  return 0;
}

uint32_t SegmentedArray::RemoveAt(uint32_t index, void* buffer) {
  if (first_ == nullptr || index >= count_) return kSaErrBadIndex;
  uint32_t position = 0;
  uint32_t base = 0;
  SegmentedArrayBlock* block = Locate(index, first_, 0, &position, &base);
  if (block == nullptr) return kSaErrNoBlock;
  if (buffer != nullptr) std::memcpy(buffer, Slot(block, position), block->element_size);
  if (block->last_index == 0) {
    if (block->previous != nullptr) {
      block->previous->next = block->next;
    } else {
      first_ = block->next;
    }
    if (block->next != nullptr) block->next->previous = block->previous;
    FreeBlock(block);
  } else {
    const size_t size = block->element_size;
    std::memmove(Slot(block, position), Slot(block, position + 1),
                 (block->last_index - position) * size);
    // Clears the slot that the shift left as a duplicate, so unused slots stay zero as NewBlock
    // made them.
    std::memset(Slot(block, block->last_index), 0, size);
    --block->last_index;
  }
  --count_;
  ++generation_;
  return 0;
}

// Negative means that the element sorts before the key, which is how Find reads it.
int32_t SegmentedArray::Compare(const uint8_t* element, const void* key) const {
  if (compare_ != nullptr) {
    if (by_value_) return compare_(element, key);
    void* value = nullptr;
    std::memcpy(&value, element, sizeof(value));
    return compare_(value, key);
  }
  // Byte order, not number order: on a little-endian machine 256 (00 01) comes before 1 (01 00).
  if (by_value_) return std::memcmp(element, key, static_cast<size_t>(element_size_));
  // Compares the stored pointer with key itself, not what they point to.
  return std::memcmp(element, &key, sizeof(key));
}

uint32_t SegmentedArray::Find(const void* key, uint32_t* index, void* work) const {
  uint32_t unused_index = 0;
  if (index == nullptr) index = &unused_index;
  *index = 0;
  if (count_ == 0 || first_ == nullptr) return kSaErrNotFound;
  const size_t size = static_cast<size_t>(element_size_);
  // The element handed to the comparison: the caller's copy when there is one.
  auto probe = [&](const uint8_t* stored) -> int32_t {
    if (work == nullptr) return Compare(stored, key);
    // work must hold a full element and keeps the last one compared, which on success is the
    // match.
    std::memcpy(work, stored, size);
    return Compare(static_cast<const uint8_t*>(work), key);
  };

  int32_t last = 1;
  // Halving works only if the elements are ordered as Compare orders them. In 10 20 30 40, key 25
  // tests 20, then 30, and stops with low at 2, the index where 25 would belong. With duplicates,
  // whichever is hit first is reported.
  if (sorted_ == 1) {
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(count_) - 1;
    while (high >= low) {
      int64_t middle = low + (high - low) / 2;
      uint32_t position = 0;
      uint32_t base = 0;
      SegmentedArrayBlock* block =
          Locate(static_cast<uint32_t>(middle), first_, 0, &position, &base);
      if (block == nullptr) break;
      last = probe(Slot(block, position));
      if (last == 0) {
        low = middle;
        break;
      }
      if (last < 0) {
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    *index = static_cast<uint32_t>(low);
  } else {
    // An unsorted array reports the first match, and on a miss the number of elements looked at.
    uint32_t at = 0;
    for (const SegmentedArrayBlock* block = first_; block != nullptr && at < count_;
         block = block->next) {
      for (uint32_t position = 0; position <= block->last_index && at < count_; ++position) {
        last = probe(Slot(block, position));
        if (last == 0) {
          *index = at;
          return 0;
        }
        ++at;
      }
    }
    *index = at;
  }
  return last == 0 ? 0 : kSaErrNotFound;
}

uint32_t SegmentedArray::Walk(ForEachContextFn fn, void* context) {
  if (count_ == 0) return 0;
  const size_t size = static_cast<size_t>(element_size_);
  uint8_t* work = nullptr;
  if (by_value_) {
    // The callback gets a copy: its changes do not reach the array, and the same buffer is reused
    // for the next element, so it must not keep the pointer.
    work = static_cast<uint8_t*>(UtilCalloc(1, size));
    if (work == nullptr) return kUtilErrNoMemory;
  }
  // Walk by index as the callers see it, resuming from the block last reached unless the
  // callback changed the chain.
  SegmentedArrayBlock* cursor = first_;
  uint32_t cursor_base = 0;
  uint32_t seen_generation = generation_;
  uint32_t result = 0;
  // count_ is read anew each round, because the callback may add or remove elements. Removing the
  // element at index brings the next one to the same index, and the walk then goes on past it.
  for (uint32_t index = 0; index < count_; ++index) {
    if (seen_generation != generation_) {
      // After a change the cursor may point to a freed block or have a stale base, so the search
      // starts over from the first block.
      cursor = first_;
      cursor_base = 0;
      seen_generation = generation_;
    }
    uint32_t position = 0;
    uint32_t base = 0;
    SegmentedArrayBlock* block = Locate(index, cursor, cursor_base, &position, &base);
    if (block == nullptr) break;
    cursor = block;
    cursor_base = base;
    if (by_value_) {
      std::memcpy(work, Slot(block, position), size);
      result = fn(work, context);
    } else {
      void* value = nullptr;
      std::memcpy(&value, Slot(block, position), sizeof(value));
      result = fn(value, context);
    }
    if (result != 0) break;
  }
  UtilFree(work);
  return result;
}

uint32_t SegmentedArray::ForEach(ForEachFn fn) { return Walk(CallPlain, &fn); }

uint32_t SegmentedArray::ForEach(ForEachContextFn fn, void* context) { return Walk(fn, context); }

void SegmentedArray::RemoveAll() {
  SegmentedArrayBlock* block = first_;
  while (block != nullptr) {
    SegmentedArrayBlock* next = block->next;
    FreeBlock(block);
    block = next;
  }
  first_ = nullptr;
  count_ = 0;
  // Tells a Walk in progress to drop its cursor. The sizes set by SetUp stay, so the array can be
  // filled again.
  ++generation_;
}
