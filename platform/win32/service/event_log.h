// The event log: RegisterEventSourceA, ReportEventA and DeregisterEventSource over syslog.
//
// A report goes to syslog (facility daemon) with the event source as the identity and the
// report's strings joined by " | " as the message; the type gives the priority (error: err,
// warning: warning, audit failure: notice, everything else: info). Category, event id, user
// and binary data are accepted and not stored.
//
// Thread safety: every call may be made from any thread.
#ifndef PLATFORM_WIN32_SERVICE_EVENT_LOG_H_
#define PLATFORM_WIN32_SERVICE_EVENT_LOG_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/core/win_error.h"
#include "platform/core/win_types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// A handle for reporting under `source` on `server`: null or empty for this computer (also
// "\\NAME" or "NAME" with this computer's name); another server answers 0 with
// ERROR_BAD_NETPATH, a null or empty source 0 with ERROR_INVALID_PARAMETER.
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
// FALSE with ERROR_INVALID_HANDLE for a handle RegisterEventSourceA did not give, or
// ERROR_INVALID_PARAMETER when strings are counted but not given.
BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, void* user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data);
// FALSE with ERROR_INVALID_HANDLE for a handle RegisterEventSourceA did not give.
BOOL DeregisterEventSource(HANDLE event_log);

namespace kel {

struct EventLogRecord {
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;
};

// Test hooks. While a hook is set, reports go to it instead of syslog (null: syslog again).
void SetEventLogHookForTesting(std::function<void(const EventLogRecord&)> hook);
// The next `count` calls of ReportEventA fail with `error` and report nothing (0: clears).
void FailNextEventReports(int count, DWORD error);

}  // namespace kel

#endif  // PLATFORM_WIN32_SERVICE_EVENT_LOG_H_
