// The service side of the service control manager: the dispatcher, the control handler and
// status reports of a service program.
//
// The machine's service control manager is a small supervisor of our own (service_supervisor.h,
// the kelsvc program): it starts a registered service's program with a control channel (an
// inherited SOCK_SEQPACKET socket named by the environment variable KEL_SERVICE_CHANNEL), sends
// it the start request and the controls, and keeps the status the service reports.
//
// In the service program:
//   - StartServiceCtrlDispatcherA connects to that channel, runs the table's service main
//     function on a thread of its own with the start arguments (the service name first), and
//     dispatches every control to the registered handler on the calling thread. It returns
//     TRUE when the service main function has returned. Started without a supervisor (from a
//     console, say) it answers FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063).
//   - SIGTERM sent to the service's process reaches the handler as SERVICE_CONTROL_STOP (once
//     a handler is registered), and so does the loss of the supervisor.
//   - RegisterServiceCtrlHandlerA and SetServiceStatus keep the platform's conventions: 0 or
//     FALSE with the reason in GetLastError().
//
// Only the own-process kind of service exists (SERVICE_WIN32_OWN_PROCESS): one service per
// process, whose table entry's name is not checked, as on the platform.
#ifndef PLATFORM_WIN32_SERVICE_SERVICE_H_
#define PLATFORM_WIN32_SERVICE_SERVICE_H_

#include <string>

#include "platform/core/win_error.h"
#include "platform/core/win_types.h"

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

using SERVICE_STATUS_HANDLE = DWORD;
using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Runs the service of `table` (ended by an entry whose name is null) under the supervisor that
// started this process. FALSE with ERROR_INVALID_PARAMETER for an empty table,
// ERROR_SERVICE_ALREADY_RUNNING when a dispatcher runs already, and
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT without a supervisor.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Registers the service's control handler. 0 with ERROR_INVALID_PARAMETER for a null handler or
// name, ERROR_SERVICE_DOES_NOT_EXIST when no dispatcher runs in this process.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR service_name, LPHANDLER_FUNCTION handler);

// Reports the service's status to the supervisor. FALSE with ERROR_INVALID_HANDLE for a handle
// that RegisterServiceCtrlHandlerA did not give (or once the supervisor is gone),
// ERROR_INVALID_PARAMETER for a null status, ERROR_INVALID_DATA for an unknown state or service
// type. May be called from any thread.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

namespace kel {

// 1067: the service's process ended without reporting that it stopped.
inline constexpr DWORD kServiceProcessAborted = 1067;

// The environment variable that names the control channel's descriptor in a service process.
inline constexpr char kServiceChannelVariable[] = "KEL_SERVICE_CHANNEL";

// "STOPPED", "START_PENDING", ... ("UNKNOWN" for other values).
const char* ServiceStateName(DWORD state);

// Test hooks.
enum class ServiceCall { kStartDispatcher, kRegisterHandler, kSetStatus };
// After `skip` further successful calls of `call`, the next `count` calls fail with `error` and
// do nothing. A count of 0 clears the hook for that call.
void FailServiceCalls(ServiceCall call, int skip, int count, DWORD error);
// The next StartServiceCtrlDispatcherA of this process uses `fd` (one end of a SOCK_SEQPACKET
// pair whose other end a ServiceSupervisor attached to) instead of KEL_SERVICE_CHANNEL. The
// dispatcher takes the descriptor over and closes it when it returns.
void SetServiceChannelForTesting(int fd);

}  // namespace kel

#endif  // PLATFORM_WIN32_SERVICE_SERVICE_H_
