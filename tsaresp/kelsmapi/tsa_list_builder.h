// TsaListBuilder: builds the StringList that the requesters' list operations answer
// (ListNameSpaces, ListResources, ListTargetServiceNames), the same for both requesters.
//
// Elements are appended behind what the caller's list already holds, in the order they come.
// A name-space element is the 4-byte little-endian type followed by the name; the others are the
// name alone. Names are cut to what the wire carries: 30 characters of a name-space or resource
// name, 48 of a target-service name.
#ifndef TSARESP_KELSMAPI_TSA_LIST_BUILDER_H_
#define TSARESP_KELSMAPI_TSA_LIST_BUILDER_H_

#include <cstdint>

#include "cmgr/util/string_list.h"

class TsaListBuilder {
 public:
  // `procedure`: 8, 9 or 10. REQUIRES: head != nullptr.
  TsaListBuilder(StringList** head, uint16_t procedure);

  // 0, or 0xFFFBFFFB when the element cannot be allocated (nothing is added).
  uint32_t Add(int32_t name_space_type, const char* name);

  // The form of a TsaListSink (tsa_lists.h) over a TsaListBuilder.
  static uint32_t Sink(void* builder, int32_t name_space_type, const char* name);

 private:
  StringList** tail_;
  bool typed_;
  uint32_t max_chars_;
};

#endif  // TSARESP_KELSMAPI_TSA_LIST_BUILDER_H_
