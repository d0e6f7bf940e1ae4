// DBNOTIFY and DBSYSTEM: the System Control Database's users to notify and its one record of
// system settings, both in QMDB and keyed in QMNX member 8 by a 2-byte number (DBSYSTEM owns 8,
// DBNOTIFY 100..1000).
#ifndef CORELIB_DB_DB_NOTIFY_H_
#define CORELIB_DB_DB_NOTIFY_H_

#include <cstdint>

#include "corelib/db/record_set.h"

namespace corelib {

inline constexpr int16_t kNotifyKeyOffset = 13;  // QMNX member 8
inline constexpr uint16_t kNotifyRecordSize = 396;
inline constexpr uint16_t kSystemRecordSize = 928;
inline constexpr uint16_t kSystemKeyValue = 8;
inline constexpr int16_t kNotifyKeyBase = 100;

// Walks skip identifiers 0..10: the set accepts key numbers above 110 only.
void DBNOTIFY_NewSet(RecordSet* set, Database* db, int16_t current_key_offset);
void DBSYSTEM_NewSet(RecordSet* set, Database* db, int16_t current_key_offset);
extern const RecordTypeOps kNotifyOps;
extern const RecordTypeOps kSystemOps;

}  // namespace corelib

#endif  // CORELIB_DB_DB_NOTIFY_H_
