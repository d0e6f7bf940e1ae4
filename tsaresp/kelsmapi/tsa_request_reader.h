// TsaRequestReader: reads the fields of one TsaProtocol request for the responder, and tells a
// request that ended before its plain fields (numbers, strings, optional-record markers) from
// one that is whole.
//
// A request that ends early is answered with the exception 0xFFFE0202 and its entry is not
// called: an entry given made-up zeros in place of a handle, count or name would act on
// something nobody asked for. A record (name list, scan control) that cannot be read, a failed
// transport or a request flagged as an exception part-way end the responder instead, unanswered.
//
// Usage: read the fields in wire order, then Finish. Reads after the end are harmless no-ops
// that give zero or the empty text.
// Thread safety: one thread, like the message.
#ifndef TSARESP_KELSMAPI_TSA_REQUEST_READER_H_
#define TSARESP_KELSMAPI_TSA_REQUEST_READER_H_

#include <cstdint>

#include "cmgr/rpc/rpc_message.h"

struct DataSetNameList;

class TsaRequestReader {
 public:
  // How a request ended.
  enum class Outcome {
    kWhole,  // every field came: call the entry
    kShort,  // a plain field was missing: answer 0xFFFE0202 without calling the entry
    kFailed, // end the responder with Finish's code, unanswered
  };

  explicit TsaRequestReader(RpcMessage* message) : message_(message) {}

  uint32_t U32();
  uint16_t U16();
  uint8_t U8();
  // Keeps at most `max` characters. REQUIRES: `text` holds max + 1 bytes.
  void Text(char* text, uint32_t max);
  // The length of the string that comes next (it stays to be read); 0 when there is none.
  uint32_t PeekTextLength();
  // A name list into *list (reused or replaced, freed and nulled on failure). A list that cannot
  // be read whole fails the request.
  void NameList(DataSetNameList** list);
  // An optional record: the marker, then `reader` when it is 1. A present record that cannot be
  // read fails the request; a request that ends before the marker is short.
  void Optional(void* item, RpcMessage::ItemReader reader);

  // Skips the rest of the request (RpcMessage::FinishRead) and says how it ended; *code is the
  // code to end the responder with when the outcome is kFailed.
  Outcome Finish(uint32_t* code);

 private:
  void NoteRecord(uint32_t rc);

  RpcMessage* const message_;
  uint32_t record_failure_ = 0;
};

#endif  // TSARESP_KELSMAPI_TSA_REQUEST_READER_H_
