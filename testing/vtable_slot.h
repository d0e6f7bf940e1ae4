// The vtable slot of a virtual member function, for the tests that hold a class that crosses
// library boundaries to its slot order.
//
// This ABI (Itanium C++) gives a virtual destructor two slots; the order the system documents
// gives it one. Classes whose destructor comes first therefore have each later operation one
// slot further on here: DocumentedSlot takes that one back, so tests compare with the documented
// numbers as they stand.
#ifndef TESTING_VTABLE_SLOT_H_
#define TESTING_VTABLE_SLOT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kel::testing {

// The vtable index of a virtual member function: the pointer holds 1 + the byte offset of its
// slot.
template <class M>
size_t VtableIndex(M member) {
  struct {
    uintptr_t ptr;
    uintptr_t adj;
  } raw;
  static_assert(sizeof(member) == sizeof(raw));
  std::memcpy(&raw, &member, sizeof raw);
  return (raw.ptr - 1) / sizeof(void*);
}

// The documented slot of an operation of a class whose destructor is slot 0.
template <class M>
size_t DocumentedSlot(M member) {
  return VtableIndex(member) - 1;
}

}  // namespace kel::testing

#endif  // TESTING_VTABLE_SLOT_H_
