/*
 * Supplies the record types for users to notify and for system settings as tables of functions
 * that the shared record-set code works through. Each NewSet function builds one key and one
 * record buffer of its type's size and passes them to RS_Init with the matching table. Both types
 * use the same index member, so a test on the key keeps each set to its own numbers. Numbers are
 * little-endian in the records but big-endian in the keys.
 */
#include "corelib/db/db_notify.h"

#include <cstring>

#include "corelib/base/memory.h"
#include "corelib/db/check_record.h"
#include "corelib/db/control_database.h"
#include "corelib/db/data_record.h"
#include "corelib/db/password_scrambler.h"

namespace corelib {
namespace {

const char* Truth(uint8_t flag) { return flag ? "TRUE" : "FALSE"; }

// A text field printed up to its terminator or its width, whichever comes first.
void PrintField(FILE* s, const char* format, const uint8_t* field, size_t width) {
  // Holds the widest field printed here, 257 bytes, and a terminator; anything wider would be cut
  // at 259.
  char text[260];
  const size_t n = width < sizeof(text) - 1 ? width : sizeof(text) - 1;
  std::memcpy(text, field, n);
  text[n] = '\0';
  std::fprintf(s, format, text);
}

// ---- DBNOTIFY ----

void NotifyTypeName(RecordSet*, FILE* s) { std::fputs("DBNOTIFY", s); }

// The bits are independent: 5 prints Note and Error. Only the low three count, so 8 prints None.
void Levels(FILE* s, uint16_t bits) {
  if ((bits & 7) == 0) std::fputs("\n    None", s);
  if (bits & 1) std::fputs("\n    Note", s);
  if (bits & 2) std::fputs("\n    Warning", s);
  if (bits & 4) std::fputs("\n    Error", s);
}

void NotifyDump(RecordSet* set, FILE* s) {
  const uint8_t* r = set->working->buffer;
  // The stored number includes the base of 100, so key 111 is shown as identifier 11.
  std::fprintf(s, "\n\n  Identifier     :  %d", static_cast<int16_t>(GetLittle16(r + 382)) - kNotifyKeyBase);
  PrintField(s, "\n  User Name      :  %s", r, 257);
  PrintField(s, "\n  Server Name    :  %s", r + 257, 49);
  PrintField(s, "\n  E-mail Name    :  %s", r + 306, 76);
  std::fputs("\n  User type      :  ", s);
  if (r[384] == 1) {
    std::fputs("Admin", s);
  } else if (r[384] == 2) {
    std::fputs("Operator", s);
  } else {
    std::fprintf(s, "Unknown <Value = %d>", r[384]);
  }
  std::fputs("\n  Notify by SEND messages on:", s);
  Levels(s, GetLittle16(r + 386));
  std::fputs("\n  Notify by E-mail on:", s);
  Levels(s, GetLittle16(r + 388));
}

void NotifyKeyFromRecord(RecordSet*, DBKEY* key, const DataRecord* record) {
  // High byte first makes a bytewise comparison agree with numeric order: 255 is 00 FF and 256 is
  // 01 00. A key on another offset keeps its buffer but still takes the record's position and
  // presence.
  if (key->file_offset == kNotifyKeyOffset) PutBigEndian16(key->buffer, GetLittle16(record->buffer + 382));
  key->position = record->position;
  key->is_in_db = record->present;
}

bool AboveTen(RecordSet* set, const void*) {
  // Read as signed, so a stored number of 0x8000 or more counts as negative and is rejected too.
  return static_cast<int16_t>(GetLittle16(set->working->buffer + 382)) > kNotifyKeyBase + 10;
}

// ---- DBSYSTEM ----

void SystemTypeName(RecordSet*, FILE* s) { std::fputs("DBSYSTEM", s); }

// A password is shown as one '*' per character, never in clear.
void PrintMasked(FILE* s, const char* format, const uint8_t* field) {
  char text[kPasswordFieldSize];
  // The text is unscrambled only to learn its length. UnscramblePassword terminates it within the
  // array and zeroes the rest, so strlen stays in bounds, and the stars then cover every clear
  // character before anything is printed.
  UnscramblePassword(field, text);
  const size_t n = std::strlen(text);
  std::memset(text, '*', n);
  std::fprintf(s, format, text);
  std::memset(text, 0, sizeof(text));
}

void SystemDump(RecordSet* set, FILE* s) {
  // The offsets are the stored layout and must not shift: the last field starts at 800 and its 128
  // bytes end at 928, the record size.
  const uint8_t* r = set->working->buffer;
  PrintField(s, "\n  User name             :  %s", r + 4, 257);
  PrintMasked(s, "\n  Password              :  %s", r + 261);
  std::fprintf(s, "\n  Max. processes        :  %d", r[390]);
  std::fprintf(s, "\n  Distribute new HDBs   :  %s", Truth(r[391]));
  std::fprintf(s, "\n  Exception DB lock time:  %d", r[392]);
  std::fprintf(s, "\n  Max. controllers      :  %d", r[393]);
  std::fprintf(s, "\n  Max. exception age    :  %d", GetLittle16(r + 394));
  std::fprintf(s, "\n  Max. exceptions in DB :  %d", GetLittle16(r + 396));
  std::fprintf(s, "\n  Backup timeout (sec)  :  %lu", static_cast<unsigned long>(GetLittle32(r + 400)));
  std::fprintf(s, "\n  Restore timeout (sec) :  %lu", static_cast<unsigned long>(GetLittle32(r + 404)));
  std::fprintf(s, "\n  Utility timeout (sec) :  %lu", static_cast<unsigned long>(GetLittle32(r + 408)));
  std::fprintf(s, "\n  Disable Text Error Log:  %s", Truth(r[412]));
  PrintField(s, "\n  NDS user name         :  %s", r + 414, 257);
  PrintMasked(s, "\n  NDS password          :  %s", r + 671);
  PrintField(s, "\n  Job quene description :  %s", r + 800, 128);
}

void SystemKeyFromRecord(RecordSet*, DBKEY* key, const DataRecord* record) {
  // The number is a constant, not a field of the record, so every record of this type maps to the
  // same key.
  if (key->file_offset == kNotifyKeyOffset) PutBigEndian16(key->buffer, kSystemKeyValue);
  key->position = record->position;
  key->is_in_db = record->present;
}

DBKEY** OneKey(Database* db) {
  // A list ended by a null pointer, hence two slots for one key.
  auto** keys = static_cast<DBKEY**>(AllocOrExit(2 * sizeof(DBKEY*)));
  keys[0] = KEY_New(db, kNotifyKeyOffset, 2, false, false);
  keys[1] = nullptr;
  return keys;
}

}  // namespace

// Both types keep their key in step the shared way: a changed number is added before the old
// one goes; DBSYSTEM's constant key is therefore written for a new record only.
const RecordTypeOps kNotifyOps = {NotifyTypeName, NotifyDump, RS_WriteKeyValue, NotifyKeyFromRecord, CheckRecord};
const RecordTypeOps kSystemOps = {SystemTypeName, SystemDump, RS_WriteKeyValue, SystemKeyFromRecord, CheckRecord};

void DBNOTIFY_NewSet(RecordSet* set, Database* db, int16_t current_key_offset) {
  DBKEY** keys = OneKey(db);
  // Two limits work together: this one keeps the key within DBNOTIFY's numbers, and the filter
  // below then passes over records numbered 100 to 110.
  KEY_SetRangeTest(keys[0], 100, 1000);
  RS_Init(set, &kNotifyOps, keys, DREC_New(db, kRecordVariable, kQmdbOffset, kNotifyRecordSize),
          current_key_offset);
  RS_AddFilter(set, RS_NewFilter(10, AboveTen, nullptr, 0));
}

void DBSYSTEM_NewSet(RecordSet* set, Database* db, int16_t current_key_offset) {
  DBKEY** keys = OneKey(db);
  // Without this test the set would also meet the DBNOTIFY numbers in the shared index member.
  KEY_SetValueTest(keys[0], kSystemKeyValue);
  RS_Init(set, &kSystemOps, keys, DREC_New(db, kRecordVariable, kQmdbOffset, kSystemRecordSize),
          current_key_offset);
}

}  // namespace corelib
