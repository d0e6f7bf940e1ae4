// The single-shot TsaProtocol procedures.
#include "tsaresp/protocol/tsa_procedures.h"

#include <cstring>
#include <initializer_list>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"

namespace {

// Reads a string keeping at most `max` characters; `text` holds max + 1 bytes and is empty when
// the string cannot be read.
void ReadText(RpcMessage* message, char* text, uint32_t max) {
  text[0] = '\0';
  uint32_t length = max;
  // The result is dropped on purpose: the message remembers the first failure, and the finish call
  // that each reply reader makes afterwards reports it.
  message->ReadString(text, &length);
}

// Writes the text held in an entry's buffer of `buffer_size` bytes, terminated or not.
void WriteText(RpcMessage* message, const char* text, uint32_t buffer_size) {
  // A null text is sent as an empty string. Otherwise the search stops one byte short of the
  // buffer's end, so a full buffer of 64 bytes without a terminator is sent as 63 characters.
  const uint32_t length =
      text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, buffer_size - 1));
  message->WriteString(text == nullptr ? "" : text, length);
}

// Requests and replies whose fields are 32-bit values only (handles, sequences, modes, codes,
// option masks). A request read short leaves the missing values 0; a reply stores its values
// only when the whole reply came.
template <typename... Values>
uint32_t SendValuesRequest(RpcMessage* message, uint16_t procedure, Values... values) {
  // The values are written left to right in argument order, so the order in which a caller lists
  // them is the order of the fields in the message. The matching reader must list its pointers the
  // same way.
  message->BeginMessage(procedure);
  (message->WriteUInt32(values), ...);
  return message->EndMessage();
}

// Each value is cleared just before its own read, in field order. The single reads are not
// checked; the result is that of finishing the request.
template <typename... Values>
uint32_t ReadValuesRequest(RpcMessage* message, Values*... values) {
  ((*values = 0, message->ReadUInt32(values)), ...);
  return FinishTsaRequest(message);
}

uint32_t SendByteRequest(RpcMessage* message, uint16_t procedure, uint8_t value) {
  message->BeginMessage(procedure);
  message->WriteUInt8(value);
  return message->EndMessage();
}

uint32_t ReadByteRequest(RpcMessage* message, uint8_t* value) {
  *value = 0;
  message->ReadUInt8(value);
  return FinishTsaRequest(message);
}

// Starts a reply: an exception reply when `code` is not 0. Answers whether fields follow.
bool BeginReply(RpcMessage* message, uint16_t procedure, uint32_t code) {
  // The message is begun in both cases and the caller must call EndMessage in both, whatever the
  // answer is; only the writing of fields depends on it.
  message->BeginMessage(procedure);
  if (code == 0) return true;
  message->WriteException(code);
  return false;
}

// The values are passed even when `code` is not 0, but then they are not written, so callers need
// not clear them after a failed entry.
template <typename... Values>
uint32_t SendValuesReply(RpcMessage* message, uint16_t procedure, uint32_t code,
                         Values... values) {
  if (BeginReply(message, procedure, code)) (message->WriteUInt32(values), ...);
  return message->EndMessage();
}

// Reads into a local array first and copies to the caller only after FinishTsaReply answered 0. A
// reply cut short after the first of two values therefore changes neither of the caller's
// variables.
template <typename... Values>
uint32_t ReceiveValuesReply(RpcMessage* message, uint16_t procedure, Values*... values) {
  uint32_t rc = ReceiveTsaReply(message, procedure, true);
  if (rc != 0) return rc;
  // Sized by the number of pointers, so at least one must be passed; a reply without fields goes
  // through ReceiveEmptyReply.
  uint32_t got[sizeof...(values)] = {};
  for (uint32_t& value : got) message->ReadUInt32(&value);
  rc = FinishTsaReply(message);
  const uint32_t* next = got;
  // The comma fold runs left to right, so the first pointer gets got[0], the second got[1], and so
  // on.
  if (rc == 0) ((*values = *next++), ...);
  return rc;
}

// A text a reply carries from an entry's buffer of `buffer_size` bytes.
struct EntryText {
  // May be null, in which case WriteText sends an empty string.
  const char* text;
  uint32_t buffer_size;
};

// A caller's buffer for a reply text, of `max` + 1 bytes at least.
struct CallerText {
  char* text;
  uint32_t max;
};

// Replies whose fields are texts only (5, 14, 32, 33).
uint32_t SendTextsReply(RpcMessage* message, uint16_t procedure, uint32_t code,
                        std::initializer_list<EntryText> texts) {
  // The texts are not looked at when `code` is not 0, so buffers that a failed entry left unfilled
  // do no harm.
  if (BeginReply(message, procedure, code)) {
    for (const EntryText& t : texts) WriteText(message, t.text, t.buffer_size);
  }
  return message->EndMessage();
}

// The caller's texts are empty unless the reply came with them.
uint32_t ReceiveTextsReply(RpcMessage* message, uint16_t procedure,
                           std::initializer_list<CallerText> texts) {
  // Cleared before anything is received, so an exception reply or a transport failure leaves empty
  // strings and not the caller's old contents.
  for (const CallerText& t : texts) t.text[0] = '\0';
  const uint32_t rc = ReceiveTsaReply(message, procedure, true);
  if (rc != 0) return rc;
  // Texts go straight into the caller's buffers, unlike the numbers in ReceiveValuesReply. If the
  // reply breaks off after the first text, that text is already filled in although the result is
  // not 0, so a caller must go by the result.
  for (const CallerText& t : texts) ReadText(message, t.text, t.max);
  return FinishTsaReply(message);
}

// Requests of one string, behind a list sequence for the list entries 22 and 24 (`sequence`
// null: none, as for 30 and 33).
uint32_t SendTextRequest(RpcMessage* message, uint16_t procedure, const uint32_t* sequence,
                         const char* text) {
  message->BeginMessage(procedure);
  // The pointer only says whether the field exists. A sequence of 0 is still sent; a null pointer
  // sends nothing, and ReadTextRequest must then be called with null as well.
  if (sequence != nullptr) message->WriteUInt32(*sequence);
  message->WriteString(text);
  return message->EndMessage();
}

// Reads what SendTextRequest wrote. `text` needs max + 1 bytes; a longer string is cut to `max`
// characters without a failure.
uint32_t ReadTextRequest(RpcMessage* message, uint32_t* sequence, char* text, uint32_t max) {
  if (sequence != nullptr) {
    *sequence = 0;
    message->ReadUInt32(sequence);
  }
  ReadText(message, text, max);
  return FinishTsaRequest(message);
}

// Replies of the list entries 22, 24 and 25: the list sequence, the name-space type for 22
// (`type` null for the others), and a name.
uint32_t SendListEntryReply(RpcMessage* message, uint16_t procedure, uint32_t code,
                            uint32_t sequence, const int32_t* type, EntryText name) {
  if (BeginReply(message, procedure, code)) {
    message->WriteUInt32(sequence);
    // Whether the type is sent depends on the pointer alone, so the receiving call for the same
    // procedure must agree on passing null or not.
    if (type != nullptr) message->WriteUInt32(static_cast<uint32_t>(*type));
    WriteText(message, name.text, name.buffer_size);
  }
  return message->EndMessage();
}

uint32_t ReceiveListEntryReply(RpcMessage* message, uint16_t procedure, uint32_t* sequence,
                               int32_t* type, CallerText name) {
  name.text[0] = '\0';
  uint32_t rc = ReceiveTsaReply(message, procedure, true);
  if (rc != 0) return rc;
  // The numbers wait in locals until the reply is known to be whole, so a failed call does not
  // move the caller's place in the list. The name has no such protection and may be filled when
  // the result is not 0.
  uint32_t s = 0;
  uint32_t t = 0;
  message->ReadUInt32(&s);
  if (type != nullptr) message->ReadUInt32(&t);
  ReadText(message, name.text, name.max);
  rc = FinishTsaReply(message);
  if (rc == 0) {
    *sequence = s;
    if (type != nullptr) *type = static_cast<int32_t>(t);
  }
  return rc;
}

// Ends a reply whose fields were read with result `rc`: the message layer's failure comes first
// (a truncated reply, or the code of an exception that came after the first fields), then a
// refusal of a record reader's own (counts, sizes, memory), which the message never sees.
uint32_t FinishReplyWith(RpcMessage* message, uint32_t rc) {
  // Called whatever `rc` is, because a reader that gave up halfway leaves the rest of the reply to
  // be skipped.
  const uint32_t finish = FinishTsaReply(message);
  return finish != 0 ? finish : rc;
}

// Reads an optional record; a record that is present but cannot be read is the request's
// failure, while a request that ends before the marker leaves the record absent.
uint32_t ReadOptionalRecord(RpcMessage* message, void* item, RpcMessage::ItemReader reader) {
  bool present = false;
  const uint32_t rc = message->ReadOptional(item, reader, &present);
  // A failure counts only once the marker said that a record follows. Without one the answer is 0
  // and the caller goes on to its next field.
  return present ? rc : 0;
}

uint32_t SendScanReply(RpcMessage* message, uint16_t procedure, uint32_t code,
                       uint32_t scan_sequence, const ScanInformation* information,
                       const DataSetNameList* name) {
  if (BeginReply(message, procedure, code)) {
    message->WriteUInt32(scan_sequence);
    // A null `information` is sent as an absent record, which keeps the name list that follows at
    // a place the reader can find.
    message->WriteOptional(information, &WriteScanInformationItem);
    WriteDataSetNameList(message, name);
  }
  return message->EndMessage();
}

uint32_t ReceiveScanReply(RpcMessage* message, uint16_t procedure, uint32_t* scan_sequence,
                          ScanInformation** information, DataSetNameList** name) {
  uint32_t rc = ReceiveTsaReply(message, procedure, true);
  if (rc != 0) return rc;
  uint32_t sequence = 0;
  message->ReadUInt32(&sequence);
  // The responder may send the information although the caller passed null for it. It must still
  // be read to get to the name list behind it, so it goes into this pointer and is released at
  // once.
  ScanInformation* unwanted = nullptr;
  rc = message->ReadOptional(information != nullptr ? information : &unwanted,
                             &ReadScanInformationItem);
  // Still null when the caller took the information or none came, and freeing null does nothing.
  free(unwanted);
  // Skipped after a failure, since the start of the name list is then not known.
  if (rc == 0) rc = ReadDataSetNameList(message, name);
  rc = FinishReplyWith(message, rc);
  // Only the sequence is held back until success. `information` and `name` are handed to the
  // readers directly and may have been changed by a call that fails.
  if (rc == 0) *scan_sequence = sequence;
  return rc;
}

// Reads a string into a caller's StringBuffer grown to the text's length + 1.
uint32_t ReadIntoStringBuffer(RpcMessage* message, StringBuffer** buffer) {
  uint32_t length = 0;
  // With a null destination the read only reports the length and leaves the string in place, so
  // the buffer can be sized before the second read takes it.
  if (message->ReadString(nullptr, &length) != 0) return message->status();
  // Checked before the cast and the + 1: the largest length let through is kStringBufferMaxSize -
  // 1, which asks for exactly kStringBufferMaxSize bytes.
  if (length >= static_cast<uint32_t>(kStringBufferMaxSize) ||
      AllocStringBuffer(buffer, static_cast<int32_t>(length) + 1) == nullptr) {
    return kCmErrOutOfMemory;
  }
  // `length` still holds the full length, so it serves as the limit and nothing is cut.
  return message->ReadString(StringBufferText(*buffer), &length);
}

}  // namespace

// ---- 3, 6, 19, 21 ----

uint32_t SendCloseDataSetRequest(RpcMessage* message, uint32_t handle) {
  return SendValuesRequest(message, kSmApiCloseDataSet, handle);
}
uint32_t ReadCloseDataSetRequest(RpcMessage* message, uint32_t* handle) {
  return ReadValuesRequest(message, handle);
}
uint32_t SendDeleteDataSetRequest(RpcMessage* message, uint32_t handle) {
  return SendValuesRequest(message, kSmApiDeleteDataSet, handle);
}
uint32_t ReadDeleteDataSetRequest(RpcMessage* message, uint32_t* handle) {
  return ReadValuesRequest(message, handle);
}
uint32_t SendReturnToParentRequest(RpcMessage* message, uint32_t handle) {
  return SendValuesRequest(message, kSmApiReturnToParent, handle);
}
uint32_t ReadReturnToParentRequest(RpcMessage* message, uint32_t* handle) {
  return ReadValuesRequest(message, handle);
}
// `handle` is the one the entry answered. It is sent only with code 0, and the requester's
// variable keeps its value otherwise.
uint32_t SendReturnToParentReply(RpcMessage* message, uint32_t code, uint32_t handle) {
  return SendValuesReply(message, kSmApiReturnToParent, code, handle);
}
uint32_t ReceiveReturnToParentReply(RpcMessage* message, uint32_t* handle) {
  return ReceiveValuesReply(message, kSmApiReturnToParent, handle);
}
uint32_t SendScanDataSetEndRequest(RpcMessage* message, uint32_t scan_sequence) {
  return SendValuesRequest(message, kSmApiScanDataSetEnd, scan_sequence);
}
uint32_t ReadScanDataSetEndRequest(RpcMessage* message, uint32_t* scan_sequence) {
  return ReadValuesRequest(message, scan_sequence);
}

// ---- 5 ----

uint32_t SendConvertTSAErrorRequest(RpcMessage* message, uint32_t code) {
  return SendValuesRequest(message, kSmApiConvertTSAError, code);
}
uint32_t ReadConvertTSAErrorRequest(RpcMessage* message, uint32_t* code) {
  return ReadValuesRequest(message, code);
}
// `code` is the result of the entry call here, not the code whose text was asked for; that one
// travelled in the request.
uint32_t SendConvertTSAErrorReply(RpcMessage* message, uint32_t code, const char* text) {
  return SendTextsReply(message, kSmApiConvertTSAError, code, {{text, kTsaErrorTextBuffer}});
}
uint32_t ReceiveConvertTSAErrorReply(RpcMessage* message, char* text) {
  // The sender is bounded by the size of the entry's buffer and the receiver by its own character
  // limit. The caller's buffer must hold that limit plus the terminator.
  return ReceiveTextsReply(message, kSmApiConvertTSAError, {{text, kTsaReplyErrorTextChars}});
}

// ---- 7 ----

uint32_t SendIsDataSetExcludedRequest(RpcMessage* message, uint16_t flag,
                                      const DataSetNameList* list) {
  message->BeginMessage(kSmApiIsDataSetExcluded);
  message->WriteUInt16(flag);
  // Written with the list's own writer and not through WriteOptional, as the resource of procedure
  // 20 is. The request reader uses the matching call, so the two have to change together.
  WriteDataSetNameList(message, list);
  return message->EndMessage();
}
uint32_t ReadIsDataSetExcludedRequest(RpcMessage* message, TsaIsDataSetExcludedRequest* request) {
  message->ReadUInt16(&request->flag);
  const uint32_t rc = ReadDataSetNameList(message, &request->list);
  // Returns without finishing the request: a list that cannot be read ends the responder, which
  // then sends no answer.
  if (rc != 0) return rc;
  return FinishTsaRequest(message);
}

// ---- 11 ----

uint32_t SendGetNameSpaceTypeInfoRequest(RpcMessage* message, int32_t name_space_type) {
  // The type is signed for the callers but travels as its 32-bit pattern: -1 goes out as
  // 0xFFFFFFFF and the cast in the reader turns it back into -1.
  return SendValuesRequest(message, kSmApiGetNameSpaceTypeInfo,
                           static_cast<uint32_t>(name_space_type));
}
uint32_t ReadGetNameSpaceTypeInfoRequest(RpcMessage* message, int32_t* name_space_type) {
  uint32_t value = 0;
  // The value is stored whatever the result is; a request too short to hold it gives type 0.
  const uint32_t rc = ReadValuesRequest(message, &value);
  *name_space_type = static_cast<int32_t>(value);
  return rc;
}
uint32_t SendGetNameSpaceTypeInfoReply(RpcMessage* message, uint32_t code, uint16_t value,
                                       const StringBuffer* separator1,
                                       const StringBuffer* separator2) {
  if (BeginReply(message, kSmApiGetNameSpaceTypeInfo, code)) {
    message->WriteUInt16(value);
    // Both strings are always written, a null one as an empty string, because the reader expects
    // two.
    for (const StringBuffer* s : {separator1, separator2}) {
      const char* text = s == nullptr ? "" : StringBufferText(s);
      // The search is bounded, so a buffer whose text lacks a terminator cannot send the count
      // past kStringBufferMaxSize.
      message->WriteString(text, static_cast<uint32_t>(strnlen(text, kStringBufferMaxSize)));
    }
  }
  return message->EndMessage();
}
uint32_t ReceiveGetNameSpaceTypeInfoReply(RpcMessage* message, uint16_t* value,
                                          StringBuffer** separator1, StringBuffer** separator2) {
  uint32_t rc = ReceiveTsaReply(message, kSmApiGetNameSpaceTypeInfo, true);
  if (rc != 0) return rc;
  uint16_t v = 0;
  message->ReadUInt16(&v);
  // Picks up a failed read of the number, so that the separators are not read from a reply that
  // has already gone wrong.
  rc = message->status();
  if (rc == 0) rc = ReadIntoStringBuffer(message, separator1);
  // The separators are filled as they are read. If this one fails, the first already holds the new
  // text, while `value` is stored only after the whole reply succeeded.
  if (rc == 0) rc = ReadIntoStringBuffer(message, separator2);
  rc = FinishReplyWith(message, rc);
  if (rc == 0) *value = v;
  return rc;
}

// ---- 12, 13 ----

uint32_t SendOpenDataSetForBackupRequest(RpcMessage* message, uint32_t scan_sequence,
                                         uint32_t open_mode) {
  // The scan sequence goes first and the open mode second. Both are plain 32-bit numbers, so
  // swapping them on one side would go unnoticed by the message layer.
  return SendValuesRequest(message, kSmApiOpenDataSetForBackup, scan_sequence, open_mode);
}
uint32_t ReadOpenDataSetForBackupRequest(RpcMessage* message, uint32_t* scan_sequence,
                                         uint32_t* open_mode) {
  return ReadValuesRequest(message, scan_sequence, open_mode);
}
uint32_t SendOpenDataSetForBackupReply(RpcMessage* message, uint32_t code, uint32_t handle) {
  return SendValuesReply(message, kSmApiOpenDataSetForBackup, code, handle);
}
uint32_t ReceiveOpenDataSetForBackupReply(RpcMessage* message, uint32_t* handle) {
  return ReceiveValuesReply(message, kSmApiOpenDataSetForBackup, handle);
}
uint32_t SendOpenDataSetForRestoreRequest(RpcMessage* message, uint32_t parent_handle,
                                          const DataSetNameList* name, uint32_t open_mode) {
  message->BeginMessage(kSmApiOpenDataSetForRestore);
  message->WriteUInt32(parent_handle);
  // A null name is legal and is sent as absent. The marker is what lets the reader find the open
  // mode behind a record that may or may not be there.
  message->WriteOptional(name, &WriteDataSetNameListItem);
  message->WriteUInt32(open_mode);
  return message->EndMessage();
}
uint32_t ReadOpenDataSetForRestoreRequest(RpcMessage* message,
                                          TsaOpenDataSetForRestoreRequest* request) {
  message->ReadUInt32(&request->parent_handle);
  // A request that ends before the name gives 0 here, so reading goes on and the finish call
  // decides the result. A name that is present but unreadable stops at once, and the request is
  // not answered.
  const uint32_t rc = ReadOptionalRecord(message, &request->name, &ReadDataSetNameListItem);
  if (rc != 0) return rc;
  message->ReadUInt32(&request->open_mode);
  return FinishTsaRequest(message);
}
uint32_t SendOpenDataSetForRestoreReply(RpcMessage* message, uint32_t code, uint32_t handle) {
  return SendValuesReply(message, kSmApiOpenDataSetForRestore, code, handle);
}
uint32_t ReceiveOpenDataSetForRestoreReply(RpcMessage* message, uint32_t* handle) {
  return ReceiveValuesReply(message, kSmApiOpenDataSetForRestore, handle);
}

// ---- 14, 31, 32 ----

uint32_t SendGetOpenModeOptionStringRequest(RpcMessage* message, uint8_t option_bit) {
  return SendByteRequest(message, kSmApiGetOpenModeOptionString, option_bit);
}
uint32_t ReadGetOpenModeOptionStringRequest(RpcMessage* message, uint8_t* option_bit) {
  return ReadByteRequest(message, option_bit);
}
uint32_t SendGetOpenModeOptionStringReply(RpcMessage* message, uint32_t code, const char* text) {
  return SendTextsReply(message, kSmApiGetOpenModeOptionString, code,
                        {{text, kTsaOptionTextBuffer}});
}
uint32_t ReceiveGetOpenModeOptionStringReply(RpcMessage* message, char* text) {
  return ReceiveTextsReply(message, kSmApiGetOpenModeOptionString,
                           {{text, kTsaReplyOptionTextChars}});
}
uint32_t SendGetTargetTypeStringRequest(RpcMessage* message, uint8_t scan_type_bit) {
  return SendByteRequest(message, kSmApiGetTargetTypeString, scan_type_bit);
}
uint32_t ReadGetTargetTypeStringRequest(RpcMessage* message, uint8_t* scan_type_bit) {
  return ReadByteRequest(message, scan_type_bit);
}
uint32_t SendGetTargetTypeStringReply(RpcMessage* message, uint32_t code, const char* text,
                                      uint32_t value1, uint32_t value2) {
  // Written out by hand because two numbers follow the text, which neither SendTextsReply nor
  // SendValuesReply can express.
  if (BeginReply(message, kSmApiGetTargetTypeString, code)) {
    WriteText(message, text, kTsaOptionTextBuffer);
    message->WriteUInt32(value1);
    message->WriteUInt32(value2);
  }
  return message->EndMessage();
}
uint32_t ReceiveGetTargetTypeStringReply(RpcMessage* message, char* text, uint32_t* value1,
                                         uint32_t* value2) {
  text[0] = '\0';
  uint32_t rc = ReceiveTsaReply(message, kSmApiGetTargetTypeString, true);
  if (rc != 0) return rc;
  // The text is placed in the caller's buffer right away, while the two numbers wait for the
  // finish. After a reply cut behind the text, the text is new and the numbers are still the
  // caller's old ones.
  ReadText(message, text, kTsaReplyOptionTextChars);
  uint32_t v1 = 0;
  uint32_t v2 = 0;
  message->ReadUInt32(&v1);
  message->ReadUInt32(&v2);
  rc = FinishTsaReply(message);
  if (rc == 0) {
    *value1 = v1;
    *value2 = v2;
  }
  return rc;
}
uint32_t SendGetTargetSelectionTypeStrRequest(RpcMessage* message, uint8_t selection_type) {
  return SendByteRequest(message, kSmApiGetTargetSelectionTypeStr, selection_type);
}
uint32_t ReadGetTargetSelectionTypeStrRequest(RpcMessage* message, uint8_t* selection_type) {
  return ReadByteRequest(message, selection_type);
}
// The exclude text goes before the include text on both sides. The fields look alike, so a change
// of order in one function alone would silently exchange them.
uint32_t SendGetTargetSelectionTypeStrReply(RpcMessage* message, uint32_t code,
                                            const char* exclude_text, const char* include_text) {
  return SendTextsReply(message, kSmApiGetTargetSelectionTypeStr, code,
                        {{exclude_text, kTsaOptionTextBuffer},
                         {include_text, kTsaOptionTextBuffer}});
}
uint32_t ReceiveGetTargetSelectionTypeStrReply(RpcMessage* message, char* exclude_text,
                                               char* include_text) {
  return ReceiveTextsReply(
      message, kSmApiGetTargetSelectionTypeStr,
      {{exclude_text, kTsaReplyOptionTextChars}, {include_text, kTsaReplyOptionTextChars}});
}

// ---- 18 ----

uint32_t SendRenameDataSetRequest(RpcMessage* message, uint32_t handle, uint32_t value,
                                  const char* new_name) {
  message->BeginMessage(kSmApiRenameDataSet);
  message->WriteUInt32(handle);
  message->WriteUInt32(value);
  message->WriteString(new_name);
  return message->EndMessage();
}
uint32_t ReadRenameDataSetRequest(RpcMessage* message, TsaRenameDataSetRequest* request) {
  message->ReadUInt32(&request->handle);
  message->ReadUInt32(&request->value);
  uint32_t length = 0;
  request->new_name[0] = '\0';
  // Asks for the length alone first, so that a name that is too long can be told from one that
  // fits before anything is copied.
  if (message->ReadString(nullptr, &length) == 0) {
    if (length > kTsaNewNameChars) {
      // A cut name would rename the data set to something nobody asked for.
      request->refusal = kSmsErrInvalidName;
    } else {
      // `length` is already the true length and within the limit, so the name is copied whole.
      message->ReadString(request->new_name, &length);
    }
  }
  // A refused name is not a failure of the request: the result can be 0 with `refusal` set, so the
  // responder has to look at `refusal` before it calls the entry. The unread name is skipped here.
  return FinishTsaRequest(message);
}

// ---- 20, 23 ----

uint32_t SendScanDataSetBeginRequest(RpcMessage* message, const DataSetNameList* resource,
                                     const ScanControl* control, const DataSetNameList* selection,
                                     uint16_t want_information) {
  // The resource list is written without WriteOptional, whereas the control and the selection may
  // be null and are sent as absent. The reader takes the four fields in the same order.
  message->BeginMessage(kSmApiScanDataSetBegin);
  WriteDataSetNameList(message, resource);
  message->WriteOptional(control, &WriteScanControlItem);
  message->WriteOptional(selection, &WriteDataSetNameListItem);
  message->WriteUInt16(want_information);
  return message->EndMessage();
}
uint32_t ReadScanDataSetBeginRequest(RpcMessage* message, TsaScanDataSetBeginRequest* request) {
  uint32_t rc = ReadDataSetNameList(message, &request->resource);
  // Each record has to be read before the next can be found, so the first failure ends the
  // reading. Records read earlier stay in `request`.
  if (rc != 0) return rc;
  rc = ReadOptionalRecord(message, &request->control, &ReadScanControlItem);
  if (rc != 0) return rc;
  rc = ReadOptionalRecord(message, &request->selection, &ReadDataSetNameListItem);
  if (rc != 0) return rc;
  message->ReadUInt16(&request->want_information);
  return FinishTsaRequest(message);
}
uint32_t SendScanDataSetBeginReply(RpcMessage* message, uint32_t code, uint32_t scan_sequence,
                                   const ScanInformation* information,
                                   const DataSetNameList* name) {
  // Procedures 20 and 23 answer with the same fields and share one encoder and one decoder; they
  // differ only in the procedure number.
  return SendScanReply(message, kSmApiScanDataSetBegin, code, scan_sequence, information, name);
}
uint32_t ReceiveScanDataSetBeginReply(RpcMessage* message, uint32_t* scan_sequence,
                                      ScanInformation** information, DataSetNameList** name) {
  return ReceiveScanReply(message, kSmApiScanDataSetBegin, scan_sequence, information, name);
}
uint32_t SendScanNextDataSetRequest(RpcMessage* message, uint32_t scan_sequence,
                                    uint16_t want_information) {
  message->BeginMessage(kSmApiScanNextDataSet);
  message->WriteUInt32(scan_sequence);
  // A 16-bit field behind a 32-bit one, which is why this request does not go through
  // SendValuesRequest.
  message->WriteUInt16(want_information);
  return message->EndMessage();
}
uint32_t ReadScanNextDataSetRequest(RpcMessage* message, uint32_t* scan_sequence,
                                    uint16_t* want_information) {
  *scan_sequence = 0;
  *want_information = 0;
  // Both values were cleared above, so a request that ends early asks for sequence 0 or for no
  // information and does not use leftovers from an earlier call.
  message->ReadUInt32(scan_sequence);
  message->ReadUInt16(want_information);
  return FinishTsaRequest(message);
}
uint32_t SendScanNextDataSetReply(RpcMessage* message, uint32_t code, uint32_t scan_sequence,
                                  const ScanInformation* information, const DataSetNameList* name) {
  return SendScanReply(message, kSmApiScanNextDataSet, code, scan_sequence, information, name);
}
uint32_t ReceiveScanNextDataSetReply(RpcMessage* message, uint32_t* scan_sequence,
                                     ScanInformation** information, DataSetNameList** name) {
  return ReceiveScanReply(message, kSmApiScanNextDataSet, scan_sequence, information, name);
}

// ---- 22, 24, 25 ----

uint32_t SendScanSupportedNameSpacesRequest(RpcMessage* message, uint32_t sequence,
                                            const char* resource) {
  // The address of the parameter tells SendTextRequest that this request has a sequence field; the
  // value 0, which starts a list, is sent like any other.
  return SendTextRequest(message, kSmApiScanSupportedNameSpaces, &sequence, resource);
}
uint32_t ReadScanSupportedNameSpacesRequest(RpcMessage* message, uint32_t* sequence,
                                            char* resource) {
  // `resource` must hold kTsaResourceNameChars + 1 bytes.
  return ReadTextRequest(message, sequence, resource, kTsaResourceNameChars);
}
uint32_t SendScanSupportedNameSpacesReply(RpcMessage* message, uint32_t code, uint32_t sequence,
                                          int32_t name_space_type, const char* name) {
  // The non-null type pointer adds the type field that only this list entry has.
  return SendListEntryReply(message, kSmApiScanSupportedNameSpaces, code, sequence,
                            &name_space_type, {name, kTsaNameSpaceNameBuffer});
}
// `name_space_type` must not be null: the decoder would then leave the type unread and take its
// four bytes for the start of the name.
uint32_t ReceiveScanSupportedNameSpacesReply(RpcMessage* message, uint32_t* sequence,
                                             int32_t* name_space_type, char* name) {
  return ReceiveListEntryReply(message, kSmApiScanSupportedNameSpaces, sequence, name_space_type,
                               {name, kTsaReplyNameSpaceNameChars});
}
uint32_t SendScanTargetServiceNameRequest(RpcMessage* message, uint32_t sequence,
                                          const char* pattern) {
  return SendTextRequest(message, kSmApiScanTargetServiceName, &sequence, pattern);
}
uint32_t ReadScanTargetServiceNameRequest(RpcMessage* message, uint32_t* sequence, char* pattern) {
  return ReadTextRequest(message, sequence, pattern, kTsaServiceNameChars);
}
uint32_t SendScanTargetServiceNameReply(RpcMessage* message, uint32_t code, uint32_t sequence,
                                        const char* name) {
  // The null type leaves out the type field, and the receiving function below passes null for the
  // same reason.
  return SendListEntryReply(message, kSmApiScanTargetServiceName, code, sequence, nullptr,
                            {name, kTsaServiceNameBuffer});
}
uint32_t ReceiveScanTargetServiceNameReply(RpcMessage* message, uint32_t* sequence, char* name) {
  return ReceiveListEntryReply(message, kSmApiScanTargetServiceName, sequence, nullptr,
                               {name, kTsaReplyServiceNameChars});
}
uint32_t SendScanTargetServiceResourceRequest(RpcMessage* message, uint32_t sequence) {
  // This request has no string, only the sequence, so it uses the plain value helpers. Its reply
  // does carry a name and goes through the list entry helpers.
  return SendValuesRequest(message, kSmApiScanTargetServiceResource, sequence);
}
uint32_t ReadScanTargetServiceResourceRequest(RpcMessage* message, uint32_t* sequence) {
  return ReadValuesRequest(message, sequence);
}
uint32_t SendScanTargetServiceResourceReply(RpcMessage* message, uint32_t code, uint32_t sequence,
                                            const char* name) {
  return SendListEntryReply(message, kSmApiScanTargetServiceResource, code, sequence, nullptr,
                            {name, kTsaResourceNameBuffer});
}
uint32_t ReceiveScanTargetServiceResourceReply(RpcMessage* message, uint32_t* sequence,
                                               char* name) {
  return ReceiveListEntryReply(message, kSmApiScanTargetServiceResource, sequence, nullptr,
                               {name, kTsaReplyResourceNameChars});
}

// ---- 27 ----

uint32_t SendSetArchiveStatusRequest(RpcMessage* message, uint32_t handle, uint32_t flags,
                                     uint32_t time) {
  // Handle, flags and time are all 32-bit, so their order here and in the reader is the only thing
  // that tells them apart.
  return SendValuesRequest(message, kSmApiSetArchiveStatus, handle, flags, time);
}
uint32_t ReadSetArchiveStatusRequest(RpcMessage* message, uint32_t* handle, uint32_t* flags,
                                     uint32_t* time) {
  return ReadValuesRequest(message, handle, flags, time);
}

// ---- 28 ----

uint32_t SendSetRestoreOptionsRequest(RpcMessage* message, uint16_t first_option,
                                      uint16_t second_option, const DataSetNameList* selection) {
  message->BeginMessage(kSmApiSetRestoreOptions);
  message->WriteUInt16(first_option);
  message->WriteUInt16(second_option);
  // Null means that no selection is sent, which the reader accepts as an absent record and not as
  // a failure.
  message->WriteOptional(selection, &WriteDataSetNameListItem);
  return message->EndMessage();
}
uint32_t ReadSetRestoreOptionsRequest(RpcMessage* message, TsaSetRestoreOptionsRequest* request) {
  message->ReadUInt16(&request->first_option);
  message->ReadUInt16(&request->second_option);
  // The two options in front are read unchecked; a selection that is present but unreadable is the
  // one failure that returns before the request is finished.
  const uint32_t rc = ReadOptionalRecord(message, &request->selection, &ReadDataSetNameListItem);
  if (rc != 0) return rc;
  return FinishTsaRequest(message);
}

// ---- 30 ----

uint32_t SendGetTargetResourceInfoRequest(RpcMessage* message, const char* resource) {
  // The null pointer says that there is no sequence in front of the string; the reader passes null
  // as well.
  return SendTextRequest(message, kSmApiGetTargetResourceInfo, nullptr, resource);
}
uint32_t ReadGetTargetResourceInfoRequest(RpcMessage* message, char* resource) {
  return ReadTextRequest(message, nullptr, resource, kTsaResourceNameChars);
}
uint32_t SendGetTargetResourceInfoReply(RpcMessage* message, uint32_t code,
                                        const TsaResourceInfo& info) {
  if (BeginReply(message, kSmApiGetTargetResourceInfo, code)) {
    // The widths are mixed: 16, 32, 32 and 16 bits, then 32 for each of `values`. The reader has
    // to follow the same widths, or every later field shifts.
    message->WriteUInt16(info.block_size);
    message->WriteUInt32(info.total_blocks);
    message->WriteUInt32(info.free_blocks);
    message->WriteUInt16(info.removable);
    // The array's own size sets how many values are sent, and the reader loops over the same
    // array, so changing its size changes the message format on both sides.
    for (uint32_t v : info.values) message->WriteUInt32(v);
  }
  return message->EndMessage();
}
uint32_t ReceiveGetTargetResourceInfoReply(RpcMessage* message, TsaResourceInfo* info) {
  uint32_t rc = ReceiveTsaReply(message, kSmApiGetTargetResourceInfo, true);
  if (rc != 0) return rc;
  // Filled field by field and copied to the caller only as a whole, so a broken reply cannot leave
  // `info` half old and half new.
  TsaResourceInfo got;
  message->ReadUInt16(&got.block_size);
  message->ReadUInt32(&got.total_blocks);
  message->ReadUInt32(&got.free_blocks);
  message->ReadUInt16(&got.removable);
  for (uint32_t& v : got.values) message->ReadUInt32(&v);
  rc = FinishTsaReply(message);
  if (rc == 0) *info = got;
  return rc;
}

// ---- 33 ----

uint32_t SendGetTargetServiceTypeRequest(RpcMessage* message, const char* service_name) {
  return SendTextRequest(message, kSmApiGetTargetServiceType, nullptr, service_name);
}
uint32_t ReadGetTargetServiceTypeRequest(RpcMessage* message, char* service_name) {
  return ReadTextRequest(message, nullptr, service_name, kTsaServiceNameChars);
}
uint32_t SendGetTargetServiceTypeReply(RpcMessage* message, uint32_t code, const char* type_text,
                                       const char* version_text) {
  // Each text has its own buffer size, so the sizes must stay paired with the right text. Type
  // comes first and version second, as in the receiving function.
  return SendTextsReply(message, kSmApiGetTargetServiceType, code,
                        {{type_text, kTsaTypeTextBuffer}, {version_text, kTsaVersionTextBuffer}});
}
uint32_t ReceiveGetTargetServiceTypeReply(RpcMessage* message, char* type_text,
                                          char* version_text) {
  // Both texts are emptied before the reply is received, and each buffer needs one byte more than
  // its limit for the terminator.
  return ReceiveTextsReply(
      message, kSmApiGetTargetServiceType,
      {{type_text, kTsaReplyTypeTextChars}, {version_text, kTsaReplyVersionTextChars}});
}

// ---- 34 ----

uint32_t SendGetUnsupportedOptionsReply(RpcMessage* message, uint32_t code, uint32_t backup_options,
                                        uint32_t restore_options) {
  // Backup options go first and restore options second; both are left out when `code` is not 0.
  return SendValuesReply(message, kSmApiGetUnsupportedOptions, code, backup_options,
                         restore_options);
}
uint32_t ReceiveGetUnsupportedOptionsReply(RpcMessage* message, uint32_t* backup_options,
                                           uint32_t* restore_options) {
  // Neither mask is stored unless both arrived, so a caller never combines a new backup mask with
  // an old restore mask.
  return ReceiveValuesReply(message, kSmApiGetUnsupportedOptions, backup_options,
                            restore_options);
}

// ---- 36 ----

void ModuleVersionFromBlock(const void* version_block, ModuleVersionInfo* record) {
  // Clearing the record first does two jobs: a null block gives a record of zeros, and the name
  // copied below gets its terminator from it.
  memset(record, 0, sizeof(*record));
  if (version_block == nullptr) return;
  const uint8_t* b = static_cast<const uint8_t*>(version_block);
  // The block starts with six single bytes, three for the module's version and three for the
  // system's. Bytes 5, 0, 2, 4, 11, 0 give module 5.0 revision 2 and system 4.11 revision 0.
  record->majorVersion = b[0];
  record->minorVersion = b[1];
  record->revision = b[2];
  record->osMajorVersion = b[3];
  record->osMinorVersion = b[4];
  record->osRevision = b[5];
  // The name starts right behind the six numbers, at offset 6.
  const char* os_name = reinterpret_cast<const char*>(b + 6);
  // Copies at most one byte less than osName holds and no terminator. The bytes behind the copy
  // are still zero, so a longer name is cut and stays terminated.
  memcpy(record->osName, os_name, strnlen(os_name, sizeof(record->osName) - 1));
}

// Takes no code and so sends no exception: a module without a version block is answered with a
// record of zeros.
uint32_t SendModuleVersionReply(RpcMessage* message, const void* version_block) {
  ModuleVersionInfo record;
  ModuleVersionFromBlock(version_block, &record);
  message->BeginMessage(kTsaProcModuleVersion);
  WriteModuleVersionInfo(message, &record);
  return message->EndMessage();
}

uint32_t ReceiveModuleVersionReply(RpcMessage* message, ModuleVersionInfo* record) {
  const uint32_t rc = ReceiveTsaReply(message, kTsaProcModuleVersion, true);
  if (rc != 0) return rc;
  // The reader takes a pointer to a pointer, hence the address of the parameter. The record is not
  // buffered in a local first, so its contents count only when the result is 0.
  ReadModuleVersionInfo(message, &record);
  return FinishTsaReply(message);
}
