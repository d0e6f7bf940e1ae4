/*
 * Checks one record against its index entries, repairs entries that disagree or are missing, and
 * writes what it found to a report. CheckRecord deals with the set's current key first and then
 * goes through the key list, stopping at the first error it cannot absorb. The report has to be
 * set up with CheckReport_Init before and released with CheckReport_Destroy afterwards; in
 * between, its counts and its list of problem numbers add up over the records checked.
 */
#include "corelib/db/check_record.h"

#include <cstring>

#include "corelib/base/list.h"
#include "corelib/db/record_set.h"
#include "corelib/errors/error_object.h"
#include "corelib/errors/resource_file.h"

namespace corelib {
namespace {

// Both pointers refer to uint16_t values, matching the element size given to the list in
// CheckReport_Init.
int CompareProblem(const void* stored, const void* key) {
  const uint16_t a = *static_cast<const uint16_t*>(stored);
  const uint16_t b = *static_cast<const uint16_t*>(key);
  return a < b ? -1 : a > b ? 1 : 0;
}

// A text that cannot be fetched is left out of the entry.
bool Text(uint32_t id, char* buffer, size_t size) {
  buffer[0] = '\0';
  ResourceFile* rsc = RSC_GetCurrent();
  if (rsc == nullptr) return false;
  if (ErrorObject* error = RSC_Read(rsc, buffer, size, 1, id)) {
    EH_Free(error);
    buffer[0] = '\0';
    return false;
  }
  return true;
}

void PutText(uint32_t id, FILE* stream) {
  char text[512];
  if (Text(id, text, sizeof(text))) std::fputs(text, stream);
}

// The header's one "%d", "%u" or "%hu" takes the problem number; anything else in it is written as
// it stands (a message text is never a format of its own).
void PutHeader(const char* header, uint16_t problem, FILE* out) {
  for (const char* at = header; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == '%') {
      std::fputc('%', out);
      ++at;
      continue;
    }
    if (at[0] == '%') {
      // At the end of the text this points at the NUL, which matches no letter, so a lone '%' is
      // written as it stands.
      const char* letter = at + 1;
      if (*letter == 'h') ++letter;
      if (*letter == 'd' || *letter == 'u') {
        std::fprintf(out, "%u", static_cast<unsigned>(problem));
        // Stops on the letter, not behind it, because the loop's own step moves past it. "No.
        // %hu:" with 3 gives "No. 3:".
        at = letter;
        continue;
      }
    }
    std::fputc(*at, out);
  }
}

void WriteEntry(RecordSet* set, CheckReport* report, uint16_t problem, const DBKEY* key) {
  FILE* out = report->stream;
  char header[512];
  if (Text(kCheckEntryHeader, header, sizeof(header))) {
    PutHeader(header, problem, out);
  }
  if (problem == kProblemKeyDisagreed) {
    PutText(kCheckKeyDisagreedType, out);
    set->operations->print_type_name(set, out);
    std::fputs("\n", out);
    PutText(kCheckKeyDisagreedKey, out);
    KEY_Dump(key, out);
    std::fputs("\n", out);
    PutText(kCheckKeyDisagreedRecord, out);
    set->operations->dump(set, out);
    std::fputs("\n", out);
  } else {
    PutText(kCheckKeyMissingType, out);
    set->operations->print_type_name(set, out);
    std::fputs("\n", out);
    PutText(kCheckKeyMissingKey, out);
    KEY_Dump(key, out);
    std::fputs("\n", out);
  }
  ++report->problem_count;
  ++report->corrected_count;
  uint32_t index = 0;
  // An error object here means the number is not in the list yet. It is freed and the number
  // inserted, so each number is listed once however often the problem occurs.
  ErrorObject* absent = CL_Find(report->problem_numbers, &problem, &index);
  if (absent != nullptr) {
    EH_Free(absent);
    EH_Free(CL_InsertSorted(report->problem_numbers, &problem));
  }
  PutText(kCheckEntryFooter, out);
}

// A key of length 0 counts as all zero too.
bool AllZero(const DBKEY* key) {
  for (uint16_t i = 0; i < key->key_length; ++i) {
    if (key->buffer[i] != 0) return false;
  }
  return true;
}

}  // namespace

// The stream stays the caller's: CheckReport_Destroy frees only the list and does not close it.
void CheckReport_Init(CheckReport* report, FILE* stream) {
  report->stream = stream;
  report->problem_count = 0;
  report->corrected_count = 0;
  report->problem_numbers = CL_NewValueList(0xFFFF, 16, sizeof(uint16_t));
  CL_SetCompare(report->problem_numbers, CompareProblem);
}

void CheckReport_Destroy(CheckReport* report) {
  CL_Free(report->problem_numbers);
  report->problem_numbers = nullptr;
}

ErrorObject* CheckRecord(RecordSet* set, CheckReport* report, int* flag) {
  *flag = 0;
  // The current key is checked against the working copy and the other keys are built from the
  // stored one, so both must hold the same record at the same position before the comparisons
  // start.
  if (!set->stored->present || DREC_Differ(set->working, set->stored) ||
      set->stored->position != set->working->position) {
    if (ErrorObject* error = RS_FindExact(set)) return error;
  }
  ErrorObject* error = nullptr;
  DBKEY* current = set->current_key;
  // The current key as the record says it should be, against the entry found in the index.
  DBKEY* expected = KEY_Clone(current);
  set->operations->key_from_record(set, expected, set->working);
  if (current->is_in_db && std::memcmp(current->buffer, expected->buffer, current->key_length) != 0) {
    // Written before the repair, while current still holds the disagreeing value; the loop below
    // overwrites it with the record's own.
    WriteEntry(set, report, kProblemKeyDisagreed, current);
    error = KEY_Delete(current);
    if (error == nullptr) {
      expected->is_in_db = 0;
      expected->position = set->working->position;
      error = KEY_Add(expected);
      // An add refused with engine state 2 is not treated as a failure, and the check goes on. Any
      // other error skips the loop and is returned.
      if (error != nullptr && RS_HasEngineState(error, 2)) {
        EH_Free(error);
        error = nullptr;
      }
    }
  }
  KEY_Free(expected);
  for (DBKEY** k = set->keys; *k != nullptr && error == nullptr; ++k) {
    DBKEY* key = *k;
    // Comes before the test for the current key, so that this key also ends up with the value from
    // the record.
    set->operations->key_from_record(set, key, set->stored);
    if (key == current) continue;
    // A key without write_zeros is not expected in the index when its value is all zero, so its
    // absence is no problem.
    if (!key->write_zeros && AllZero(key)) continue;
    // The search runs on a clone, so the set's own key keeps the value just built for the add
    // below.
    DBKEY* probe = KEY_Clone(key);
    bool missing = false;
    ErrorObject* found = KEY_Find(probe);
    if (found == nullptr) {
      // Only a key without duplicates can be judged by position: with duplicates, the entry found
      // may rightly belong to another record with the same value.
      if (!probe->allows_dups && probe->position != set->working->position) {
        // The value points at another record: that entry goes and this record's is added.
        error = KEY_Delete(probe);
        missing = error == nullptr;
      }
    } else if (EH_HasCode(found, kDbNotFound) && !EH_HasCode(found, kDbCannotFindKey)) {
      // Not found is the answer being looked for, so the error ends here; other errors go to the
      // caller, who then owns them.
      EH_Free(found);
      missing = true;
    } else {
      error = found;
    }
    if (missing) {
      key->position = set->working->position;
      key->is_in_db = 0;
      error = KEY_Add(key);
      // Reported only after the add has succeeded, because WriteEntry also raises the corrected
      // count.
      if (error == nullptr) WriteEntry(set, report, kProblemKeyMissing, key);
    }
    KEY_Free(probe);
  }
  return error;
}

}  // namespace corelib
