#include "tsaresp/kelsmapi/tsa_request_reader.h"

#include "cmgr/errors/cm_errors.h"
#include "tsaresp/protocol/sms_records.h"

uint32_t TsaRequestReader::U32() {
  uint32_t value = 0;
  if (message_->ReadUInt32(&value) != 0) return 0;
  return value;
}

uint16_t TsaRequestReader::U16() {
  uint16_t value = 0;
  if (message_->ReadUInt16(&value) != 0) return 0;
  return value;
}

uint8_t TsaRequestReader::U8() {
  uint8_t value = 0;
  if (message_->ReadUInt8(&value) != 0) return 0;
  return value;
}

void TsaRequestReader::Text(char* text, uint32_t max) {
  text[0] = '\0';
  uint32_t length = max;
  message_->ReadString(text, &length);
}

uint32_t TsaRequestReader::PeekTextLength() {
  uint32_t length = 0;
  if (message_->ReadString(nullptr, &length) != 0) return 0;
  return length;
}

void TsaRequestReader::NoteRecord(uint32_t rc) {
  if (rc != 0 && record_failure_ == 0) record_failure_ = rc;
}

void TsaRequestReader::NameList(DataSetNameList** list) {
  if (record_failure_ != 0) return;
  NoteRecord(ReadDataSetNameList(message_, list));
}

void TsaRequestReader::Optional(void* item, RpcMessage::ItemReader reader) {
  if (record_failure_ != 0 || message_->status() != 0) return;
  bool present = false;
  const uint32_t rc = message_->ReadOptional(item, reader, &present);
  // Without its marker the record is a missing plain field (the status shows it); a record that
  // is there but unreadable fails the request.
  if (present) NoteRecord(rc);
}

TsaRequestReader::Outcome TsaRequestReader::Finish(uint32_t* code) {
  *code = 0;
  const uint32_t status = message_->status();
  const uint32_t finish = message_->FinishRead();
  if (finish != 0) {
    *code = finish;
    return Outcome::kFailed;
  }
  if (record_failure_ != 0) {
    *code = record_failure_;
    return Outcome::kFailed;
  }
  if (status == 0) return Outcome::kWhole;
  if (status == kCmErrRpcEndOfMessage) return Outcome::kShort;
  // A fragment flagged as an exception part-way through the request, or a value larger than the
  // message buffer.
  *code = status;
  return Outcome::kFailed;
}
