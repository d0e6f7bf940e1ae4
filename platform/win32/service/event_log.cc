/*
 * Turns event reports made through handles into syslog messages. Registering wraps the source name
 * in a handle-table object; reporting looks that object up, builds a record and a joined message,
 * then passes one of them on: the record to a test hook if set, otherwise the message to syslog.
 * One mutex covers the injected failures, the hook and the openlog to closelog sequence, so
 * reports go out one at a time.
 */
#include "platform/win32/service/event_log.h"

#include <strings.h>
#include <syslog.h>

#include <memory>
#include <mutex>

#include "platform/core/handle_table.h"
#include "platform/core/machine.h"

namespace kel {
namespace {

// The name never changes after construction, so threads sharing a handle can read it without g_mu.
class EventSource : public KernelObject {
 public:
  explicit EventSource(std::string source) : source_(std::move(source)) {}
  const std::string& source() const { return source_; }

 private:
  const std::string source_;
};

std::mutex g_mu;  // guards the hooks and syslog's process-wide identity
std::function<void(const EventLogRecord&)>* g_hook = nullptr;
int g_fail_count = 0;
DWORD g_fail_error = 0;

int PriorityOf(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// Skips leading backslashes and ignores case, so for a machine named HOST both "\\host" and "HOST"
// match.
bool IsThisComputer(const char* server) {
  if (server == nullptr || *server == 0) return true;
  while (*server == '\\') ++server;
  return strcasecmp(server, CurrentMachine()->name().c_str()) == 0;
}

}  // namespace

void SetEventLogHookForTesting(std::function<void(const EventLogRecord&)> hook) {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_hook;
  // An empty function is stored as null, which is what sends ReportEventA back to syslog.
  g_hook = hook ? new std::function<void(const EventLogRecord&)>(std::move(hook)) : nullptr;
}

void FailNextEventReports(int count, DWORD error) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fail_count = count;
  g_fail_error = error;
}

}  // namespace kel

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  if (source == nullptr || *source == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!kel::IsThisComputer(server)) {
    SetLastError(ERROR_BAD_NETPATH);
    return 0;
  }
  HANDLE h = kel::InsertHandle(std::make_shared<kel::EventSource>(source));
  if (h == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, void*,
                  WORD num_strings, DWORD, LPCSTR* strings, LPVOID) {
  auto source = kel::LookupHandleAs<kel::EventSource>(event_log);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (num_strings > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  kel::EventLogRecord record;
  record.source = source->source();
  record.type = type;
  record.category = category;
  record.event_id = event_id;
  std::string message;
  for (WORD i = 0; i < num_strings; ++i) {
    // A null string counts as empty and keeps its place: "a", null, "b" gives "a |  | b".
    std::string text = strings[i] ? strings[i] : "";
    if (i > 0) message += " | ";
    message += text;
    record.strings.push_back(std::move(text));
  }
  std::lock_guard<std::mutex> lock(kel::g_mu);
  // Tested after the argument checks, so a call with bad arguments does not use up an injected
  // failure.
  if (kel::g_fail_count > 0) {
    --kel::g_fail_count;
    SetLastError(kel::g_fail_error);
    return FALSE;
  }
  // The hook runs with g_mu held, so it must not report events or set hooks itself: the mutex is
  // not recursive.
  if (kel::g_hook != nullptr) {
    (*kel::g_hook)(record);
    return TRUE;
  }
  // syslog keeps the identity's pointer: it is valid until closelog, under the lock.
  openlog(record.source.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // The fixed "%s" keeps percent signs in the message from being read as conversions.
  syslog(kel::PriorityOf(type), "%s", message.c_str());
  closelog();
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE event_log) {
  // The typed lookup comes first so that a handle to another kind of object is refused, not
  // closed.
  if (!kel::LookupHandleAs<kel::EventSource>(event_log)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CloseHandle(event_log);
  return TRUE;
}
