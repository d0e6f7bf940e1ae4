// StringList: the singly linked list of heap strings in which the connection manager hands name
// lists (server names, service names, name spaces, resources) to its callers.
//
// Ownership: every node and every text is allocated with the C run time's malloc and belongs to
// the list. Whoever receives a list owns it and frees every text and every node with free(), or
// with FreeStringList. A caller holds a list through a head, a `StringList*` variable whose value
// is the first node or null; the head plays the part of a node's `next` field, so the address of
// the head and the address of a node's `next` are both places where a node can be linked.
#ifndef CMGR_UTIL_STRING_LIST_H_
#define CMGR_UTIL_STRING_LIST_H_

#include <cstdint>

// Out of memory; nothing was linked.
inline constexpr uint32_t kStringListErrNoMemory = 0xFFFBFFFB;

struct StringList {
  StringList* next;
  char* text;  // NUL-terminated, the node's own copy
};

// Links a new node holding a copy of `text` at `*link`, in front of what was there: with the
// address of the head the text comes first (texts added that way come back last-added first);
// with the address of the last node's `next` it comes last. 0, or kStringListErrNoMemory when the
// node or the copy cannot be allocated (nothing is linked). REQUIRES: link != nullptr; a null text
// is the empty one.
uint32_t AddToStringList(StringList** link, const char* text);
// The same behind `node`: AddToStringList(&node->next, text). REQUIRES: node != nullptr.
uint32_t AddToStringList(StringList* node, const char* text);
// For texts that may hold NUL bytes (a 4-byte name-space type before a name): copies exactly
// `length` bytes and terminates the copy with one more NUL.
uint32_t AddBytesToStringList(StringList** link, const void* bytes, uint32_t length);

// Frees every node of the list and its text; null is allowed.
void FreeStringList(StringList* head);

#endif  // CMGR_UTIL_STRING_LIST_H_
