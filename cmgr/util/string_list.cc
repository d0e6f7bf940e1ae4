/*
 * Builds and frees singly linked lists of copied strings. Both text forms end in the byte form,
 * which makes both allocations before touching the list, so a failure leaves it unchanged.
 */
#include "cmgr/util/string_list.h"

#include <cstdlib>
#include <cstring>

#include "cmgr/util/util_alloc.h"

uint32_t AddBytesToStringList(StringList** link, const void* bytes, uint32_t length) {
  auto* node = static_cast<StringList*>(UtilMalloc(sizeof(StringList)));
  if (node == nullptr) return kStringListErrNoMemory;
  // Widening before the addition keeps a length of 0xFFFFFFFF from wrapping to 0 where size_t has
  // 64 bits.
  auto* copy = static_cast<char*>(UtilMalloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) {
    UtilFree(node);
    return kStringListErrNoMemory;
  }
  // With length 0, `bytes` may be null, which memcpy must not get.
  if (length != 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  node->text = copy;
  node->next = *link;
  *link = node;
  return 0;
}

uint32_t AddToStringList(StringList** link, const char* text) {
  if (text == nullptr) text = "";
  return AddBytesToStringList(link, text, static_cast<uint32_t>(std::strlen(text)));
}

uint32_t AddToStringList(StringList* node, const char* text) {
  return AddToStringList(&node->next, text);
}

void FreeStringList(StringList* head) {
  while (head != nullptr) {
    StringList* next = head->next;
    std::free(head->text);
    std::free(head);
    head = next;
  }
}
