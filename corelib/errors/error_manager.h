// The error manager: reports an error chain once, with its texts from the message database, to
// an error log and to the user, and the report writer behind it.
//
// One current manager per process, reached without a lock. Reporting with no current manager
// writes the chain in dialog form to the standard error, frees it (for the freeing calls) and
// answers the head's code, so callers that report without a manager lose nothing.
#ifndef CORELIB_ERRORS_ERROR_MANAGER_H_
#define CORELIB_ERRORS_ERROR_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace corelib {

struct ErrorObject;
struct OperationId;
struct PathRecord;
struct ErrorManager;

inline constexpr uint32_t kChoicesId = 0xD0001;
inline constexpr size_t kDescriptionSize = 2048;
inline constexpr int kWrapWidth = 56;

enum ReportForm : int { kDialogForm = 0, kLogForm = 1, kAlternateForm = 2, kPrintedForm = 3, kTaggedForm = 4 };

// A message header and a severity, as the message database holds them (decoded).
struct MessageHeader {
  uint32_t severity, category, description, recommendation;
};
struct SeverityRecord {
  uint32_t title;
  uint16_t severity_class;
  uint32_t dialog, log, alternate;
};

struct ErrorLogFile {
  PathRecord* path;
  FILE* file;
  uint16_t open_count;
};

using DisplayCallback = uint16_t (*)(ErrorManager* manager, ErrorObject* chain, uint32_t choices);
using ReportCallback = void (*)(ErrorManager* manager, ErrorObject* chain);

struct ErrorManager {
  PathRecord* program_directory;
  ErrorLogFile* log;
  OperationId* operation_id;
  char* application_name;
  uint8_t before_report_enabled;
  uint8_t log_to_file;
  uint8_t display;
  uint8_t use_display_callback;
  uint8_t after_report_enabled;
  uint16_t counts[5];  // other classes; 1; 2; 4 and 6; 8
  DisplayCallback display_callback;
  ReportCallback after_report;
  ReportCallback before_report;
};

ErrorManager* EHMGR_New(PathRecord* program_directory, ErrorLogFile* log, DisplayCallback display);
void EHMGR_Init(ErrorManager* manager, PathRecord* program_directory, ErrorLogFile* log,
                DisplayCallback display);
void EHMGR_Destroy(ErrorManager* manager);
void EHMGR_Free(ErrorManager* manager);
ErrorManager* EHMGR_GetCurrent();
void EHMGR_SetCurrent(ErrorManager* manager);
void EHMGR_SetApplicationName(ErrorManager* manager, const char* name);
void EHMGR_SetOperationId(ErrorManager* manager, const OperationId* id);
uint32_t EHMGR_Report(ErrorManager* manager, ErrorObject* chain);
uint32_t EHMGR_ReportAndFree(ErrorManager* manager, ErrorObject* chain);
uint32_t EHMGR_ReportFreeAndHook(ErrorManager* manager, ErrorObject* chain);

uint32_t EH_WriteReport(ErrorObject* error, FILE* file, int form, uint16_t chain_length, uint16_t number);
void EH_WriteChainReport(ErrorObject* chain, FILE* file, int form);
void EH_AppendToLog(ErrorObject* chain, ErrorLogFile* log);
FILE* EH_OpenLogFile(ErrorLogFile* log);
void EH_CloseLogFile(ErrorLogFile* log);

const SeverityRecord* EH_LoadMessageRecords(ErrorObject* error);
// New texts (FreeMemory), or null.
char* EH_GetSeverityTitle(ErrorObject* error);
char* EH_GetCategoryTitle(ErrorObject* error);
char* EH_GetRecommendation(ErrorObject* error);
char* EH_GetDescription(ErrorObject* error, char* buffer);  // kDescriptionSize characters
char* EH_GetAlternateDescription(ErrorObject* error, char* buffer);

// Test hook: how the log's retries wait for the next second (the platform's clock by default).
void EH_SetLogRetryWait(void (*wait)());

}  // namespace corelib

#endif  // CORELIB_ERRORS_ERROR_MANAGER_H_
