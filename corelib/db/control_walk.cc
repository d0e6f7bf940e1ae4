/*
 * Runs one callback over the records of a control database; a table of record types decides which
 * sets are built and in what order. Dump and check share that walk: both open the files first and
 * close them last, and the check adds an exclusive section in between. Opening tries one stamp
 * first and, when the version is refused, a second time with the stamp found in the files.
 */
#include "corelib/db/control_walk.h"

#include <cstring>

#include "corelib/base/path_record.h"
#include "corelib/db/db_notify.h"
#include "corelib/errors/error_object.h"

namespace corelib {
namespace {

using SetMaker = void (*)(RecordSet* set, Database* db, int16_t key);

struct RecordType {
  SetMaker make;
  int16_t key;
  bool needs_4_0a;  // its index member exists from "4.0a" on
};

const RecordType kTypes[] = {
    {DBMEDIA_LIB_NewSet, kMediaLibKeyOffset, true},
    {DBSYSTEM_NewSet, kNotifyKeyOffset, false},
    {DBNOTIFY_NewSet, kNotifyKeyOffset, false},
};

// Installed as the error callback of each set the walk builds. It counts the key as found and
// corrected in one go, frees the chain and returns null in place of an error. The dump passes a
// null report, so there only the freeing remains.
ErrorObject* CountDangling(void* argument, ErrorObject* chain, RecordSet*, DBKEY*) {
  if (auto* report = static_cast<CheckReport*>(argument)) {
    ++report->problem_count;
    ++report->corrected_count;
  }
  EH_Free(chain);
  return nullptr;
}

// Visits every record of every type; a visit's error ends the walk.
template <typename Visit>
ErrorObject* Walk(ControlDatabase* db, CheckReport* report, Visit visit) {
  ErrorObject* error = nullptr;
  const bool new_stamp = DB_CompareVersions(&db->base, db->base.current_stamp, "4.0a") >= 0;
  for (const RecordType& type : kTypes) {
    if (type.needs_4_0a && !new_stamp) continue;
    RecordSet set;
    type.make(&set, &db->base, type.key);
    set.error_callback = CountDangling;
    set.error_argument = report;
    ErrorObject* found = RS_FindFirst(&set);
    // Every step moves on in key order, so the walk ends; the bound guards a damaged index.
    for (uint32_t steps = 0; found == nullptr && error == nullptr && steps < 1000000; ++steps) {
      error = visit(&set);
      if (error == nullptr) found = RS_FindNext(&set);
    }
    // Running out of records arrives as kDbNotFound and is the normal end of a type; another code
    // is a real failure and joins the result.
    if (found != nullptr && !EH_HasCode(found, kDbNotFound)) {
      EH_Chain(&error, found);
    } else {
      EH_Free(found);
    }
    RS_Destroy(&set);
    if (error != nullptr) break;
  }
  return error;
}

}  // namespace

ErrorObject* SCD_OpenAny(const PathRecord* directory, ControlDatabase** out) {
  *out = nullptr;
  ControlDatabase* probe = DB_NewControlDatabase(directory, "4.0a", -1, ".KVD");
  ErrorObject* error = DB_Open(&probe->base);
  if (error == nullptr) {
    *out = probe;
    return nullptr;
  }
  // The stamp is copied out before DB_Free gives up the probe that holds it, and byte 5 is forced
  // to zero so that the copy ends as a string.
  char stamp[6];
  std::memcpy(stamp, probe->base.current_stamp, sizeof(stamp));
  stamp[5] = '\0';
  DB_Free(&probe->base);
  // Only a version mismatch with a stamp that has file definitions earns the second try; otherwise
  // the first error goes to the caller.
  if (!EH_HasCode(error, kDbWrongVersion) || ControlDatabase_FileDefinitions(stamp) == nullptr) return error;
  EH_Free(error);
  ControlDatabase* db = DB_NewControlDatabase(directory, stamp, -1, ".KVD");
  error = DB_Open(&db->base);
  if (error != nullptr) {
    DB_Free(&db->base);
    return error;
  }
  *out = db;
  return nullptr;
}

ErrorObject* SCD_DumpAll(ControlDatabase* db, FILE* out) {
  if (ErrorObject* error = DB_OpenFiles(&db->base)) return error;
  ErrorObject* error = Walk(db, nullptr, [out](RecordSet* set) -> ErrorObject* {
    std::fputs("\n", out);
    set->operations->print_type_name(set, out);
    set->operations->dump(set, out);
    std::fputs("\n", out);
    return nullptr;
  });
  // Closing runs even after a failed walk, and its error is chained to the walk's.
  EH_Chain(&error, DB_Close(&db->base));
  return error;
}

ErrorObject* SCD_CheckAll(ControlDatabase* db, CheckReport* report) {
  if (ErrorObject* error = DB_OpenFiles(&db->base)) return error;
  ErrorObject* error = DB_BeginExclusive(&db->base);
  if (error == nullptr) {
    error = Walk(db, report, [report](RecordSet* set) -> ErrorObject* {
      int flag = 0;
      return set->operations->check_record(set, report, &flag);
    });
    EH_Chain(&error, DB_EndExclusive(&db->base));
  }
  EH_Chain(&error, DB_Close(&db->base));
  return error;
}

}  // namespace corelib
