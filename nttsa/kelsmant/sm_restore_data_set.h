// SMRestoreDataSet: one data set the engine opened for restore (a file or directory, or a
// registry hive), fed the bytes of each WriteDataSet through its record parser.
//
// The restore session (sm_restore_session.h) owns the open restore data sets and reaches them
// by handle. The parser's events call the virtual operations below, so that the registry
// restore's overrides take effect; their order is part of the agent's design (destructor
// first).
//
// Thread safety: none; used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_RESTORE_DATA_SET_H_
#define NTTSA_KELSMANT_SM_RESTORE_DATA_SET_H_

#include <cstdint>

#include "nttsa/record/field_codec.h"
#include "nttsa/record/sidf_parser.h"

class SMRestoreSession;
struct DataSetNameList;

class SMRestoreDataSet {
 public:
  explicit SMRestoreDataSet(SMRestoreSession* session);
  SMRestoreDataSet(const SMRestoreDataSet&) = delete;
  SMRestoreDataSet& operator=(const SMRestoreDataSet&) = delete;

  // slot 0: closes what the data set holds open.
  virtual ~SMRestoreDataSet();
  // slot 1: 0 when data sets may be opened below this one (base: 0).
  virtual uint32_t ValidateAsParent();
  // slot 2: 1 for a registry restore (base: 0).
  virtual uint32_t IsRegistry();
  // slot 3: prepares the restore of `names` (null: named by the stream) below `parent` (null:
  // none) in open mode `mode`; `check_crc` 1 asks for the streams' CRC check.
  virtual uint32_t Open(SMRestoreDataSet* parent, DataSetNameList* names, uint32_t mode,
                        uint32_t check_crc) = 0;
  // slots 4-10: the parser's events (sidf_parser.h), each answering a code, 0 to go on.
  virtual uint32_t OnCharacteristicsField(const FieldInfo& field, bool* stop);
  virtual uint32_t OnSection(const FieldInfo& field, uint32_t phase, bool* stop);
  virtual uint32_t OnSparseData(const uint8_t* bytes, uint32_t length, bool* stop);
  virtual uint32_t OnStreamData(const uint8_t* bytes, uint32_t length, bool* stop);
  virtual uint32_t OnStreamHeaderField(const FieldInfo& field, bool* stop);
  virtual uint32_t OnStreamTrailerField(const FieldInfo& field, bool* stop);
  virtual uint32_t OnRegistryHeaderField(const FieldInfo& field, bool* stop);
  // slot 11: takes the target's name from a name list.
  virtual uint32_t SetTargetName(DataSetNameList* names);

  // Feeds one piece of the stream to the parser. After the parser failed once, every further
  // write answers that failure again and does nothing (the handle stays open so the engine can
  // close it).
  uint32_t Write(uint32_t length, const void* bytes);

  SMRestoreSession* session() const { return session_; }
  SMSidfParser* parser() { return &parser_; }
  // The parser's failure, 0 while the stream is sound.
  uint32_t failure() const { return failed_; }
  // Bytes of the last write the parser took (all of them unless a callback stopped it).
  uint32_t last_consumed() const { return last_consumed_; }
  // What closing the data set answers: 0 when its stream ended cleanly, nothing was written,
  // or a failure was already answered; -131098 when the stream stopped early (inside a field,
  // a section, a stream's data, or before its record's end), whose target stays as it was.
  uint32_t CloseCode() const;

 protected:
  uint32_t first_section_ = 0;
  uint32_t mode_ = 0;
  uint32_t check_crc_ = 0;
  uint32_t failed_ = 0;  // the parser's first failure
  uint32_t last_consumed_ = 0;
  bool written_ = false;      // some bytes arrived
  bool record_open_ = false;  // a record began and has not reached its end
  SMSidfParser parser_;
  SMRestoreSession* session_;
};

#endif  // NTTSA_KELSMANT_SM_RESTORE_DATA_SET_H_
