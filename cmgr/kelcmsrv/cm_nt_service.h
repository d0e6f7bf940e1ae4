// CmNtService: the service life around the connection manager (source unit "smntserv").
//
// kelcmsrv registers with the service control manager, reports its start-up states, runs a
// worker thread that starts the connection manager (the object SMTargetGlobal gives), and on a
// stop request stops it. The threads: the dispatcher's (controls arrive there), the one that
// runs ServiceMain and waits for the exit event, and the worker.
//
// States as reported: start pending (check points 1, 2, 3, wait hint 5,000 ms), running; on a
// stop request stop pending with a check point that advances every half wait hint while the
// connection manager stops, then stopped with exit code 0. A stop request (SIGTERM) that comes
// while the service is still starting ends the start-up there: nothing is started, and
// neither start pending nor running is reported after stop pending. Once the service is
// exiting, further controls report nothing (stopped follows). When the connection manager cannot
// start, the service reports stopped with Win32 exit code 1066 (ERROR_SERVICE_SPECIFIC_ERROR)
// and the connection manager's code as its service-specific code; the code and its text are
// also in the error log "kelcm.log" and the event log. A shutdown or interrogate control only
// re-reports the state.
//
// Every failure reported to the event log carries the error of the call that failed, taken
// when it failed.
//
// One CmNtService exists per process (m_pService). The service lock guards the handles, the
// state, the flags and the errors; it is held only for short updates, never across a call
// that waits.
#ifndef CMGR_KELCMSRV_CM_NT_SERVICE_H_
#define CMGR_KELCMSRV_CM_NT_SERVICE_H_

#include <cstdint>

#include "platform/core/sync.h"
#include "platform/core/win_types.h"
#include "platform/win32/service/service.h"

class ConnectManagerBase;

inline constexpr char kCmServiceName[] = "Kelmarsden Connection Manager";
inline constexpr DWORD kCmControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
inline constexpr DWORD kCmWaitHintMs = 5000;

class CmNtService {
 public:
  // The worker gets the service object as its argument; its result is the thread's exit code.
  using WorkerFunction = DWORD (*)(void* service);

  // REQUIRES: no other CmNtService exists.
  CmNtService(WorkerFunction worker, DWORD controls_accepted, DWORD wait_hint);
  // Slot 0. Waits for the worker thread, then closes its handle and the exit event.
  virtual ~CmNtService();
  CmNtService(const CmNtService&) = delete;
  CmNtService& operator=(const CmNtService&) = delete;

  // Slot 1. Runs the service control dispatcher under `service_name` (at most 255 characters
  // are kept). 1 when the dispatcher ran (it returns once the service has stopped), 0 when it
  // could not start (reported to the event log).
  virtual BOOL Start(const char* service_name);
  // Slot 2. The consistency checks of the object.
  virtual void AssertValid() const;
  // Slot 3. Start-up hook; does nothing.
  virtual void OnInit(DWORD argc, LPSTR* argv);
  // Slot 4. Stop hook; does nothing.
  virtual void OnStop();

  // Reports a status. 1066 replaces `win32_exit_code` when `specific_code` is not 0; while
  // start is pending no control is accepted. On failure the failure goes to the event log and
  // Exit runs. Answers what SetServiceStatus answered.
  BOOL ReportStatus(DWORD state, DWORD win32_exit_code, DWORD check_point, DWORD wait_hint,
                    DWORD specific_code);
  // Stops the connection manager (waiting for all its threads) and ends ServiceMain's wait.
  // May run more than once and on several threads; every run after the first finds nothing
  // left to do but waits until the first has finished. With `stop_pending_reports`, the stop
  // pending check point advances while the connection manager stops.
  void Exit(bool stop_pending_reports = false);
  // Reports to the event log: for the error type "<service> error: <error>" (the last error
  // becomes `error`; 0 keeps the one recorded) and `extra` when given; for other types `extra`
  // alone.
  void ReportEvent(WORD type, const char* extra, DWORD error);
  // The worker's way out when the connection manager could not start: records `code` as the
  // service-specific exit code, reports it and ends the service.
  void EndAfterFailedStart(uint32_t code);

  // Runs `manager`'s Start unless the service is exiting already: false then (nothing is
  // started). An Exit that comes meanwhile waits until Start has returned, so the connection
  // manager is never started after it was stopped.
  bool StartManager(ConnectManagerBase* manager, uint32_t* code);
  // Waits until the service exits (the worker's wait while the connection manager runs).
  void WaitForExit();

  const char* service_name() const { return service_name_; }
  DWORD current_state();

  static CmNtService* m_pService;

 private:
  friend void ServiceMain(DWORD argc, LPSTR* argv);
  friend void ServiceControlHandler(DWORD control);

  // Whether Exit has begun.
  bool exiting();
  // SetServiceStatus with the record filled; no event report and no Exit on failure.
  BOOL SendStatus(DWORD state, DWORD win32_exit_code, DWORD check_point, DWORD wait_hint,
                  DWORD specific_code, DWORD* error);

  HANDLE m_hThread = 0;
  DWORD controls_accepted_;
  DWORD wait_hint_;
  DWORD thread_id_ = 0;
  WorkerFunction pThread;
  HANDLE m_hExitEvent = 0;
  SERVICE_STATUS_HANDLE m_hStatus = 0;
  DWORD last_error_ = 0;
  DWORD specific_code_ = 0;
  DWORD current_state_ = SERVICE_START_PENDING;
  bool running_ = false;
  bool m_fExiting = false;
  bool exit_done_ = false;  // an Exit has stopped the connection manager and set the event
  CRITICAL_SECTION exit_lock_;  // one Exit at a time, and none while the worker starts
  SERVICE_TABLE_ENTRYA service_table_[2] = {};
  char service_name_[256] = {};
};

// The service's main function, run by the dispatcher.
void ServiceMain(DWORD argc, LPSTR* argv);
// The control handler: stop stops the service; every other control re-reports the state.
void ServiceControlHandler(DWORD control);
// The worker of the service mode: starts the connection manager and waits until the service
// exits; when the start fails, stops the manager again and ends the service with the code.
DWORD CmServiceWorker(void* service);
// The console mode: starts the connection manager and runs until SIGINT or SIGTERM, then stops
// it. 0 after a clean stop; 1 when the connection manager is missing or cannot start (the
// reason goes to standard error and the error log).
int RunConsole();

#endif  // CMGR_KELCMSRV_CM_NT_SERVICE_H_
