/*
 * Runs searches, saves and deletes over two records, working and stored, and the keys built from
 * them. RS_Find builds the current key from the working record, lets an engine search position it,
 * reads the record into stored, copies it to working and asks the filters. RS_Save writes the data
 * first and then each key through write_keys; when a key fails, UndoSave rebuilds the old state
 * from stored. Stored therefore takes the new bytes only after the last key is written. RS_Init
 * must come first, since the other calls rely on its records and current key.
 */
#include "corelib/db/record_set.h"

#include <cstring>
#include <initializer_list>

#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/db/database.h"
#include "corelib/errors/error_manager.h"
#include "corelib/errors/error_object.h"

namespace corelib {

bool RS_HasEngineState(const ErrorObject* chain, int16_t state) {
  // The cast to uint16_t keeps a negative state from sign-extending over the 0x20000 part; state
  // 158 is looked up as 0x2009E.
  return EH_HasCode(chain, 0x20000u | static_cast<uint16_t>(state));
}

// Searches and ClearedStaleEntry remove a key entry only on one of these states; a read that
// failed for another reason must not cost a key.
bool RS_NoRecordThere(const ErrorObject* chain) {
  for (int16_t state : {199, 29, 30, 123, 158, 35}) {
    if (RS_HasEngineState(chain, state)) return true;
  }
  return false;
}

ErrorObject* RS_ReportError(void*, ErrorObject* chain, RecordSet*, DBKEY*) {
  EHMGR_ReportAndFree(EHMGR_GetCurrent(), chain);
  return nullptr;
}

void RS_Init(RecordSet* set, const RecordTypeOps* operations, DBKEY** keys, DataRecord* working,
             int16_t current_key_offset) {
  std::memset(static_cast<void*>(set), 0, sizeof(*set));
  set->operations = operations;
  set->keys = keys;
  set->working = working;
  working->lock_mode = 0;
  set->stored = DREC_Clone(working);
  set->stored->lock_mode = 0;
  set->error_callback = RS_ReportError;
  // The first key is the fallback when no key has the wanted offset. The array must hold at least
  // one key, because RS_Find and RS_SelectKey use current_key without a null test.
  set->current_key = keys[0];
  for (DBKEY** k = keys; *k != nullptr; ++k) {
    if ((*k)->file_offset == current_key_offset) set->current_key = *k;
  }
}

void RS_Destroy(RecordSet* set) {
  if (set->keys != nullptr) {
    for (DBKEY** k = set->keys; *k != nullptr; ++k) KEY_Free(*k);
    FreeMemory(set->keys);
  }
  DREC_Free(set->working);
  DREC_Free(set->stored);
  while (set->filters != nullptr) {
    // The link is read before its filter is freed; the argument is the copy RS_NewFilter made, so
    // it goes too.
    RecordFilter* next = set->filters->next;
    FreeMemory(set->filters->argument);
    FreeMemory(set->filters);
    set->filters = next;
  }
  set->keys = nullptr;
  set->working = set->stored = nullptr;
  set->current_key = nullptr;
}

int16_t RS_SelectKey(RecordSet* set, int16_t file_offset) {
  const int16_t previous = set->current_key->file_offset;
  for (DBKEY** k = set->keys; *k != nullptr; ++k) {
    if ((*k)->file_offset == file_offset) {
      set->current_key = *k;
      return previous;
    }
  }
  EHMGR_ReportAndFree(EHMGR_GetCurrent(),
                      EH_Create(kDbUnknownKey, nullptr, "%hu", static_cast<uint32_t>(static_cast<uint16_t>(file_offset))));
  return previous;
}

namespace {

// Filters run in list order and the first refusal ends the run, so later filters may not see a
// record.
bool Accepted(RecordSet* set) {
  for (RecordFilter* f = set->filters; f != nullptr; f = f->next) {
    if (!f->test(set, f->argument)) return false;
  }
  return true;
}

ErrorObject* NotFound(const DBKEY* key) {
  const Database* db = key->database;
  return EH_Create(kDbNotFound, EH_NewExtraData(key->buffer, KEY_BufferLength(key)), "%hu%s%s",
                   static_cast<uint32_t>(KEY_FileNumber(key)), db->kind_name != nullptr ? db->kind_name : "",
                   PATH_GetText(&db->directory));
}

// A key pointing at no record: removed, and the callback told. Answers what the search does next:
// true to search again from the start, false to go on from this key (the removal could not
// write: searching again would meet the same key for ever).
bool DropDanglingKey(RecordSet* set, DBKEY* key, ErrorObject** error) {
  ErrorObject* removal = KEY_Remove(key);
  if (removal == nullptr) {
    EH_Chain(error, EH_Create(kDbDanglingKey, EH_NewExtraData(key->buffer, KEY_BufferLength(key)), nullptr));
    if (set->error_callback != nullptr) {
      *error = set->error_callback(set->error_argument, *error, set, key);
    } else {
      EH_Free(*error);
      *error = nullptr;
    }
    return true;
  }
  if (RS_HasEngineState(removal, 37)) {
    EH_Free(removal);
    EH_Free(*error);
    *error = nullptr;
    return false;
  }
  // Any other removal failure joins the read error. The answer is true with an error still set,
  // which makes RS_Find leave its loop and return the chain.
  EH_Chain(error, removal);
  return true;
}

}  // namespace

ErrorObject* RS_Find(RecordSet* set, KeySearch first, KeySearch then) {
  DBKEY* key = set->current_key;
  // For RS_FindNext and RS_FindPrev the working record is the one last found, so the key starts
  // from that record's value.
  set->operations->key_from_record(set, key, set->working);
  ErrorObject* error = first(key);
  while (error == nullptr) {
    error = DREC_Read(set->stored, key->position);
    if (error != nullptr) {
      if (!RS_NoRecordThere(error)) break;
      if (DropDanglingKey(set, key, &error)) {
        // The entry is gone, so the same first step is safe to repeat: KEY_Next, for example,
        // moves on from the removed value to the one after it.
        if (error == nullptr) error = first(key);
      } else {
        error = then != nullptr ? then(key) : NotFound(key);
      }
      continue;
    }
    // Filters are handed the set, so the candidate must be in the working record before they run.
    DREC_Copy(set->stored, set->working);
    if (Accepted(set)) return nullptr;
    error = then != nullptr ? then(key) : NotFound(key);
  }
  DREC_Clear(set->working);
  return error;
}

ErrorObject* RS_FindExact(RecordSet* set) { return RS_Find(set, KEY_Find, nullptr); }
ErrorObject* RS_FindFirst(RecordSet* set) { return RS_Find(set, KEY_First, KEY_Next); }
ErrorObject* RS_FindNext(RecordSet* set) { return RS_Find(set, KEY_Next, KEY_Next); }
ErrorObject* RS_FindLast(RecordSet* set) { return RS_Find(set, KEY_Last, KEY_Prev); }
ErrorObject* RS_FindPrev(RecordSet* set) { return RS_Find(set, KEY_Prev, KEY_Prev); }

namespace {

bool SameValue(const DBKEY* a, const DBKEY* b) {
  return std::memcmp(a->buffer, b->buffer, a->key_length) == 0;
}

}  // namespace

// With identifier 10 stored and 15 in the working record, the entry for 15 is added and then the
// one for 10 removed. An unchanged value returns early, since adding a unique value again would
// fail as a duplicate.
ErrorObject* RS_WriteKeyValue(RecordSet* set, DBKEY* key) {
  DBKEY* old_value = nullptr;
  if (set->stored->present) {
    old_value = KEY_Clone(key);
    set->operations->key_from_record(set, old_value, set->stored);
  }
  set->operations->key_from_record(set, key, set->working);
  if (old_value != nullptr && SameValue(old_value, key)) {
    KEY_Free(old_value);
    return nullptr;
  }
  // This is the position the data write settled, which is why RS_Save writes the record before its
  // keys.
  key->position = set->working->position;
  key->is_in_db = 0;
  ErrorObject* error = KEY_Add(key);
  if (error == nullptr && old_value != nullptr) error = KEY_Remove(old_value);
  KEY_Free(old_value);
  return error;
}

namespace {

// A unique key's value is already in the index: when its entry points at no record, the entry is
// removed (the callback is told) and the answer is true to try the key once more.
bool ClearedStaleEntry(RecordSet* set, DBKEY* key) {
  // The search runs on a clone, so the set's own key keeps its buffer and position for the retry.
  DBKEY* probe = KEY_Clone(key);
  set->operations->key_from_record(set, probe, set->working);
  bool cleared = false;
  if (ErrorObject* error = KEY_Find(probe)) {
    EH_Free(error);
  } else {
    // The trial read goes into a clone too: stored still holds the old values that
    // RS_WriteKeyValue and UndoSave compare with.
    DataRecord* there = DREC_Clone(set->stored);
    there->present = 0;
    ErrorObject* read = DREC_Read(there, probe->position);
    // If a record is there, the duplicate is genuine: the entry stays and the save fails.
    if (read != nullptr && RS_NoRecordThere(read)) {
      EH_Free(read);
      read = nullptr;
      ErrorObject* removal = KEY_Remove(probe);
      if (removal == nullptr) {
        cleared = true;
        ErrorObject* told = EH_Create(kDbDanglingKey, EH_NewExtraData(probe->buffer, KEY_BufferLength(probe)), nullptr);
        if (set->error_callback != nullptr) {
          // Unlike in a search, the callback's answer is discarded here and cannot stop the save.
          EH_Free(set->error_callback(set->error_argument, told, set, probe));
        } else {
          EH_Free(told);
        }
      } else {
        EH_Free(removal);
      }
    }
    EH_Free(read);
    DREC_Free(there);
  }
  KEY_Free(probe);
  return cleared;
}

// Takes back what a failed save wrote to the keys before `failed_at` and to the failed key
// itself: for a new record, its keys and the record; for an update, every key's new value goes and
// its old value comes back, and the old bytes are written back over the record.
void UndoSave(RecordSet* set, size_t failed_at, bool was_update, bool record_written) {
  // The failed key is included because its new value may have been added before removing the old
  // one failed.
  for (size_t i = 0; i <= failed_at && set->keys[i] != nullptr; ++i) {
    DBKEY* key = set->keys[i];
    DBKEY* new_value = KEY_Clone(key);
    set->operations->key_from_record(set, new_value, set->working);
    new_value->position = set->working->position;
    DBKEY* old_value = nullptr;
    if (was_update) {
      old_value = KEY_Clone(key);
      set->operations->key_from_record(set, old_value, set->stored);
    }
    const bool changed = old_value == nullptr || !SameValue(old_value, new_value);
    // The failed key's new value was never added when its add failed; only what this save put
    // in goes (its entry points at this record).
    if (changed && (i < failed_at || key->is_in_db)) {
      EH_Free(KEY_Remove(new_value));
    }
    if (changed && old_value != nullptr) {
      // If the add of the new value failed, the old entry was never removed, and adding it again
      // may fail as a duplicate. That error is dropped, as are the others here, so the caller gets
      // the one that stopped the save.
      old_value->is_in_db = 0;
      ErrorObject* error = KEY_Add(old_value);
      EH_Free(error);
    }
    key->is_in_db = 0;
    KEY_Free(new_value);
    KEY_Free(old_value);
  }
  if (!record_written) return;
  if (was_update) {
    // The old bytes are written from a clone, leaving stored itself untouched for RS_Save to copy
    // back into working.
    DataRecord* back = DREC_Clone(set->stored);
    back->present = 1;
    EH_Free(DREC_Write(back));
    DREC_Free(back);
  } else {
    EH_Free(DREC_Delete(set->working));
  }
}

}  // namespace

ErrorObject* RS_Save(RecordSet* set) {
  DataRecord* working = set->working;
  const bool was_update = set->stored->present != 0;
  // Presence and position come from stored, not from what the caller left in working: they decide
  // between rewriting the record in place and writing a new one.
  working->present = set->stored->present;
  if (was_update) working->position = set->stored->position;
  ErrorObject* error = DREC_Write(working);
  if (error != nullptr) {
    // Nothing was written: a record that could not be rewritten in place keeps its old bytes.
    if (!was_update) working->present = 0;
    return error;
  }
  size_t i = 0;
  for (; set->keys[i] != nullptr; ++i) {
    DBKEY* key = set->keys[i];
    error = set->operations->write_keys(set, key);
    // State 2 means the unique value is already in the index. The key is tried once more, and only
    // if the entry in its way pointed at no record.
    if (error != nullptr && RS_HasEngineState(error, 2) && ClearedStaleEntry(set, key)) {
      EH_Free(error);
      error = set->operations->write_keys(set, key);
    }
    if (error != nullptr) break;
  }
  if (error == nullptr) {
    DREC_Copy(working, set->stored);
    return nullptr;
  }
  UndoSave(set, i, was_update, true);
  if (was_update) {
    // After a failed update, working again equals what is stored, and the caller's changes are
    // gone.
    DREC_Copy(set->stored, working);
    working->present = 1;
  } else {
    // The new record was deleted again, so a later save must not take its old position for a live
    // one.
    working->present = 0;
    working->position = 0;
  }
  return error;
}

ErrorObject* RS_Delete(RecordSet* set) {
  ErrorObject* error = nullptr;
  // When working equals stored, the record is already at hand. Otherwise it is looked up by the
  // current key, and one that is missing or refused by a filter counts as nothing to delete.
  if (!set->stored->present || DREC_Differ(set->working, set->stored)) {
    error = RS_FindExact(set);
    if (error != nullptr) {
      if (EH_HasCode(error, kDbNotFound)) {
        EH_Free(error);
        return nullptr;
      }
      return error;
    }
  }
  for (DBKEY** k = set->keys; *k != nullptr; ++k) {
    // Keys are rebuilt from stored because the index holds the stored values.
    set->operations->key_from_record(set, *k, set->stored);
    // A failure is chained and the loop goes on, so one bad key does not keep the others or the
    // record from being removed.
    EH_Chain(&error, KEY_Remove(*k));
  }
  EH_Chain(&error, DREC_Delete(set->stored));
  set->working->present = set->stored->present;
  return error;
}

void RS_Clear(RecordSet* set) {
  // Both are cleared: a stored record left present would turn the next save into an update of it.
  DREC_Clear(set->working);
  DREC_Clear(set->stored);
}

RecordFilter* RS_NewFilter(uint8_t priority, RecordFilterTest test, const void* argument,
                           uint16_t argument_length) {
  auto* filter = static_cast<RecordFilter*>(AllocOrExit(sizeof(RecordFilter)));
  filter->priority = priority;
  filter->test = test;
  filter->argument = nullptr;
  filter->argument_length = argument_length;
  // The argument is copied, so the caller's buffer may go once this returns.
  if (argument != nullptr && argument_length > 0) {
    filter->argument = static_cast<uint8_t*>(AllocOrExit(argument_length));
    std::memcpy(filter->argument, argument, argument_length);
  }
  filter->next = nullptr;
  return filter;
}

void RS_AddFilter(RecordSet* set, RecordFilter* filter) {
  RecordFilter* head = set->filters;
  if (head == nullptr || filter->priority > head->priority) {
    filter->next = head;
    set->filters = filter;
    return;
  }
  // The head is passed over even at equal priority, but after it the new filter goes before its
  // equals. Adding 5a, 9b, 5c gives b, c, a. From here the set owns the filter.
  RecordFilter* at = head;
  while (at->next != nullptr && at->next->priority > filter->priority) at = at->next;
  filter->next = at->next;
  at->next = filter;
}

}  // namespace corelib
