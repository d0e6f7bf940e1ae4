/*
 * Turns names that arrive one at a time into linked list elements, cutting each to its limit
 * first. The constructor finds the null link at the list's end, and each successful Add moves on
 * to the new element's link, so the list is walked only once. Sink gives Add a plain function
 * form.
 */
#include "tsaresp/kelsmapi/tsa_list_builder.h"

#include <cstring>

#include "nttsa/sms/le_bytes.h"
#include "tsaresp/protocol/tsa_lists.h"

TsaListBuilder::TsaListBuilder(StringList** head, uint16_t procedure)
    : tail_(head),
      typed_(procedure == kTsaProcListNameSpaces),
      max_chars_(procedure == kTsaProcListTargetServices ? kTsaListServiceChars
                                                         : kTsaListNameSpaceChars) {
  while (*tail_ != nullptr) tail_ = &(*tail_)->next;
}

uint32_t TsaListBuilder::Add(int32_t name_space_type, const char* name) {
  const uint32_t length = static_cast<uint32_t>(strnlen(name, max_chars_));
  uint32_t rc = 0;
  if (typed_) {
    uint8_t bytes[4 + kTsaListServiceChars];
    StoreLe32(bytes, static_cast<uint32_t>(name_space_type));
    memcpy(bytes + 4, name, length);
    rc = AddBytesToStringList(tail_, bytes, 4 + length);
  } else {
    char text[kTsaListServiceChars + 1];
    memcpy(text, name, length);
    text[length] = '\0';
    rc = AddToStringList(tail_, text);
  }
  // After a failure tail_ stays on the same link, so a later Add can still append there.
  if (rc == 0) tail_ = &(*tail_)->next;
  return rc;
}

uint32_t TsaListBuilder::Sink(void* builder, int32_t name_space_type, const char* name) {
  return static_cast<TsaListBuilder*>(builder)->Add(name_space_type, name);
}
