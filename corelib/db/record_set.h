// Record sets: a cursor over one record type that ties a working record to its keys, searches
// by any key, filters what it finds, and saves and deletes a record together with all its keys.
//
// Each record type supplies a RecordTypeOps table and a constructor building its keys. The
// stored record mirrors what the set last found or wrote; saves and deletes compare the working
// record with it to decide whether the record must be found first.
//
// Crash safety: a changed key's new value is added before its old value is removed, so a process
// killed between the two leaves an extra key (which the check corrects), never a record that no
// key reaches. A failed save undoes only what it wrote.
#ifndef CORELIB_DB_RECORD_SET_H_
#define CORELIB_DB_RECORD_SET_H_

#include <cstdint>
#include <cstdio>

#include "corelib/db/data_record.h"

namespace corelib {

struct RecordSet;
struct CheckReport;

struct RecordTypeOps {
  void (*print_type_name)(RecordSet* set, FILE* stream);
  void (*dump)(RecordSet* set, FILE* stream);
  ErrorObject* (*write_keys)(RecordSet* set, DBKEY* key);
  void (*key_from_record)(RecordSet* set, DBKEY* key, const DataRecord* record);
  ErrorObject* (*check_record)(RecordSet* set, CheckReport* report, int* flag);
};

using RecordFilterTest = bool (*)(RecordSet* set, const void* argument);

struct RecordFilter {
  uint8_t priority;
  RecordFilterTest test;
  uint8_t* argument;
  uint16_t argument_length;
  RecordFilter* next;
};

// Called when a key points at no record; its answer replaces the chain (null: go on).
using RecordSetErrorCallback = ErrorObject* (*)(void* argument, ErrorObject* chain, RecordSet* set,
                                                DBKEY* key);

using KeySearch = ErrorObject* (*)(DBKEY* key);

struct RecordSet {
  const RecordTypeOps* operations;
  DBKEY* current_key;
  DBKEY** keys;  // null-terminated, owned
  DataRecord* working;
  DataRecord* stored;
  RecordFilter* filters;
  RecordSetErrorCallback error_callback;
  void* error_argument;
  uint8_t flags;
};

// Takes ownership of the keys (an AllocOrExit array) and of the working record.
void RS_Init(RecordSet* set, const RecordTypeOps* operations, DBKEY** keys, DataRecord* working,
             int16_t current_key_offset);
void RS_Destroy(RecordSet* set);
// The previous current key's offset. An offset none of the keys has is reported through the
// current error manager (0x80004) and leaves the current key.
int16_t RS_SelectKey(RecordSet* set, int16_t file_offset);
ErrorObject* RS_Find(RecordSet* set, KeySearch first, KeySearch then);
ErrorObject* RS_FindExact(RecordSet* set);
ErrorObject* RS_FindFirst(RecordSet* set);
ErrorObject* RS_FindNext(RecordSet* set);
ErrorObject* RS_FindLast(RecordSet* set);
ErrorObject* RS_FindPrev(RecordSet* set);
ErrorObject* RS_Save(RecordSet* set);
ErrorObject* RS_Delete(RecordSet* set);
void RS_Clear(RecordSet* set);

RecordFilter* RS_NewFilter(uint8_t priority, RecordFilterTest test, const void* argument,
                           uint16_t argument_length);
void RS_AddFilter(RecordSet* set, RecordFilter* filter);

// The default error callback: reports the chain through the current error manager, answers null.
ErrorObject* RS_ReportError(void* argument, ErrorObject* chain, RecordSet* set, DBKEY* key);

// The WriteKeys every type shares: when the key's value from the working record differs from the
// stored record's (or nothing is stored), the new value is added with the working record's
// position, then the old one removed.
ErrorObject* RS_WriteKeyValue(RecordSet* set, DBKEY* key);

// True when the chain holds engine state 0x20000 | state.
bool RS_HasEngineState(const ErrorObject* chain, int16_t state);
// A read that failed because no record is at the position.
bool RS_NoRecordThere(const ErrorObject* chain);

}  // namespace corelib

#endif  // CORELIB_DB_RECORD_SET_H_
