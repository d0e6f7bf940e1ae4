// Walks over every record of a System Control Database, type by type in key order: the dump
// and the check that keldb runs, and that tests and the fuzzer run on damaged databases.
#ifndef CORELIB_DB_CONTROL_WALK_H_
#define CORELIB_DB_CONTROL_WALK_H_

#include <cstdio>

#include "corelib/db/check_record.h"
#include "corelib/db/control_database.h"

namespace corelib {

// The database in the directory, made for the stamp it holds (read through the first record of
// QMDB); its files are closed. *out is null on failure.
ErrorObject* SCD_OpenAny(const PathRecord* directory, ControlDatabase** out);
// Every record, PrintTypeName then Dump, each record type walked by its first key.
ErrorObject* SCD_DumpAll(ControlDatabase* db, FILE* out);
// CheckRecord on every record inside one exclusive section; a key found pointing at no record is
// removed by the walk and counted as a corrected problem.
ErrorObject* SCD_CheckAll(ControlDatabase* db, CheckReport* report);

}  // namespace corelib

#endif  // CORELIB_DB_CONTROL_WALK_H_
