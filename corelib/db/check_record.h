// The record check every record type shares: a record's keys are compared with what the index
// holds, repaired, and each repair written as an entry of the caller's check report.
#ifndef CORELIB_DB_CHECK_RECORD_H_
#define CORELIB_DB_CHECK_RECORD_H_

#include <cstdint>
#include <cstdio>

namespace corelib {

struct ErrorObject;
struct ListRecord;
struct RecordSet;

// Entry texts of the message database (string records).
inline constexpr uint32_t kCheckEntryHeader = 0x80065;
inline constexpr uint32_t kCheckEntryFooter = 0x80066;
inline constexpr uint32_t kCheckKeyDisagreedType = 0x80069;
inline constexpr uint32_t kCheckKeyDisagreedKey = 0x8006A;
inline constexpr uint32_t kCheckKeyDisagreedRecord = 0x8006B;
inline constexpr uint32_t kCheckKeyMissingType = 0x80070;
inline constexpr uint32_t kCheckKeyMissingKey = 0x80071;

inline constexpr uint16_t kProblemKeyDisagreed = 4;
inline constexpr uint16_t kProblemKeyMissing = 5;

// What the check uses of the report its program keeps.
struct CheckReport {
  FILE* stream;
  uint32_t problem_count;
  uint32_t corrected_count;
  ListRecord* problem_numbers;  // distinct uint16_t values, ascending
};

// A report writing to the stream, with an empty list; CheckReport_Destroy frees the list only.
void CheckReport_Init(CheckReport* report, FILE* stream);
void CheckReport_Destroy(CheckReport* report);

// The working record holds the record to check and the current key is the one it is found by.
ErrorObject* CheckRecord(RecordSet* set, CheckReport* report, int* flag);

}  // namespace corelib

#endif  // CORELIB_DB_CHECK_RECORD_H_
