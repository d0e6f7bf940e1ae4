/*
 * Feeds the written pieces of one data set's stream to a record parser and keeps the first
 * failure. The parser's events come back through two plain functions that cast the context to the
 * data set and call its virtual operations, whose base versions accept everything by answering 0.
 * The state left after the last write decides what closing answers.
 */
#include "nttsa/kelsmant/sm_restore_data_set.h"

#include "nttsa/sms/sms_codes.h"

namespace {

// The parser's events go to the data set's slots.
uint32_t SectionEvent(void* context, const FieldInfo& field, uint32_t phase, bool* stop) {
  return static_cast<SMRestoreDataSet*>(context)->OnSection(field, phase, stop);
}

uint32_t DataEvent(void* context, const uint8_t* bytes, uint32_t length, bool* stop) {
  return static_cast<SMRestoreDataSet*>(context)->OnStreamData(bytes, length, stop);
}

}  // namespace

SMRestoreDataSet::SMRestoreDataSet(SMRestoreSession* session) : session_(session) {
  // The calls made later are virtual, so a derived class's override receives the events although
  // the registration happens in the base constructor.
  parser_.SetSectionCallback(&SectionEvent, this);
  parser_.SetDataCallback(&DataEvent, this);
}

SMRestoreDataSet::~SMRestoreDataSet() = default;

uint32_t SMRestoreDataSet::ValidateAsParent() { return 0; }
uint32_t SMRestoreDataSet::IsRegistry() { return 0; }
uint32_t SMRestoreDataSet::OnCharacteristicsField(const FieldInfo&, bool*) { return 0; }
uint32_t SMRestoreDataSet::OnSection(const FieldInfo&, uint32_t, bool*) { return 0; }
uint32_t SMRestoreDataSet::OnSparseData(const uint8_t*, uint32_t, bool*) { return 0; }
uint32_t SMRestoreDataSet::OnStreamData(const uint8_t*, uint32_t, bool*) { return 0; }
uint32_t SMRestoreDataSet::OnStreamHeaderField(const FieldInfo&, bool*) { return 0; }
uint32_t SMRestoreDataSet::OnStreamTrailerField(const FieldInfo&, bool*) { return 0; }
uint32_t SMRestoreDataSet::OnRegistryHeaderField(const FieldInfo&, bool*) { return 0; }
uint32_t SMRestoreDataSet::SetTargetName(DataSetNameList*) { return 0; }

uint32_t SMRestoreDataSet::Write(uint32_t length, const void* bytes) {
  // A stream the parser refused stays refused: answering later pieces with success would report
  // a data set restored that was not.
  if (failed_ != 0) return failed_;
  // An empty write does not count, so closing after only empty writes still answers 0.
  if (length != 0) written_ = true;
  uint32_t consumed = 0;
  const uint32_t code = parser_.Feed(static_cast<const uint8_t*>(bytes), length, &consumed);
  // Kept on failure too; the session reads it to find the bytes a replaced data set did not take.
  last_consumed_ = consumed;
  if (code != 0) failed_ = code;
  return code;
}

uint32_t SMRestoreDataSet::CloseCode() const {
  // Write has already answered a failure, so closing does not report it again.
  if (failed_ != 0 || !written_) return 0;
  if (record_open_ || parser_.pending_length() != 0 || parser_.open_section() != 0 ||
      parser_.in_stream_data()) {
    return kSmsErrInvalidData;
  }
  return 0;
}
