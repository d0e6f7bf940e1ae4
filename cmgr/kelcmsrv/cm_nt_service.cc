/*
 * Runs the process's connection manager as a Windows service or from a console. Start hands
 * ServiceMain to the control dispatcher; ServiceMain registers the control handler, creates the
 * worker that starts the manager, and waits on the exit event. A stop control or a failure goes
 * through Exit, which stops the manager and sets that event, so that ServiceMain can report
 * stopped last. The service lock covers short reads and writes of shared state, while exit_lock_
 * is held across the manager's start and stop and is taken first when both are needed. RunConsole
 * uses no service object and waits for a signal instead.
 */
#include "cmgr/kelcmsrv/cm_nt_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/errors/error_text.h"
#include "cmgr/kelcmnt/connect_manager_base.h"
#include "platform/core/clock.h"
#include "platform/core/thread.h"
#include "platform/win32/service/event_log.h"

namespace {

// The service lock: handles, state, flags and errors of the one service object.
CRITICAL_SECTION g_service_lock;

// Holds the service lock for one scope. The CmNtService constructor initializes the lock and the
// destructor deletes it, so it can be taken only while the service object exists.
class ServiceLock {
 public:
  ServiceLock() { EnterCriticalSection(&g_service_lock); }
  ~ServiceLock() { LeaveCriticalSection(&g_service_lock); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
};

// Consistency checks guard programming errors: they name the unit and the expression.
void CheckFailed(const char* expression, int line) {
  fprintf(stderr, "smntserv(%d): check failed: %s\n", line, expression);
}
// A failed check only prints, and execution goes on, so callers that cannot work with a null
// pointer still test for it themselves.
#define CM_CHECK(expression)                                  \
  do {                                                        \
    if (!(expression)) CheckFailed(#expression, __LINE__);    \
  } while (0)

}  // namespace

CmNtService* CmNtService::m_pService = nullptr;

CmNtService::CmNtService(WorkerFunction worker, DWORD controls_accepted, DWORD wait_hint)
    : controls_accepted_(controls_accepted), wait_hint_(wait_hint), pThread(worker) {
  CM_CHECK(0 != pThread);
  InitializeCriticalSection(&g_service_lock);
  InitializeCriticalSection(&exit_lock_);
  // ServiceMain and the control handler get no object argument and find the service through this
  // pointer; it is set last, when both locks are ready.
  m_pService = this;
}

CmNtService::~CmNtService() {
  // The worker uses the object, its locks and the exit event, so it must end before they go. After
  // a successful start it ends only once Exit has set the event.
  if (m_hThread != 0) WaitForSingleObject(m_hThread, INFINITE);
  if (m_hExitEvent != 0) CloseHandle(m_hExitEvent);
  if (m_hThread != 0) CloseHandle(m_hThread);
  m_hExitEvent = 0;
  m_hThread = 0;
  DeleteCriticalSection(&exit_lock_);
  DeleteCriticalSection(&g_service_lock);
  if (m_pService == this) m_pService = nullptr;
}

BOOL CmNtService::Start(const char* service_name) {
  std::strncpy(service_name_, service_name != nullptr ? service_name : "",
               sizeof service_name_ - 1);
  // strncpy writes no terminator when the name fills the space, so a longer name is cut and ended
  // here.
  service_name_[sizeof service_name_ - 1] = '\0';
  service_table_[0].lpServiceName = service_name_;
  service_table_[0].lpServiceProc = ServiceMain;
  service_table_[1].lpServiceName = nullptr;
  service_table_[1].lpServiceProc = nullptr;
  if (!StartServiceCtrlDispatcherA(service_table_)) {
    const DWORD error = GetLastError();
    ReportEvent(EVENTLOG_ERROR_TYPE, nullptr, error);
    return 0;
  }
  return 1;
}

void CmNtService::AssertValid() const {
  CM_CHECK(TRUE != m_fExiting);
  CM_CHECK(0 != m_hExitEvent);
  CM_CHECK(0 != m_hStatus);
  CM_CHECK(0 != m_hThread);
  CM_CHECK(0 != m_pService);
}

void CmNtService::OnInit(DWORD, LPSTR*) {}

void CmNtService::OnStop() {}

bool CmNtService::exiting() {
  ServiceLock lock;
  return m_fExiting;
}

bool CmNtService::StartManager(ConnectManagerBase* manager, uint32_t* code) {
  // The lock covers both the test and the start. An Exit that came first makes this return false
  // with code untouched; one that comes later waits until Start has returned and then stops the
  // manager.
  EnterCriticalSection(&exit_lock_);
  const bool start = !exiting();
  if (start) *code = manager != nullptr ? manager->Start() : kCmErrOutOfMemory;
  LeaveCriticalSection(&exit_lock_);
  return start;
}

void CmNtService::WaitForExit() {
  HANDLE exit_event;
  {
    ServiceLock lock;
    // Only the handle is read under the lock. Waiting with it held would block Exit, which needs
    // the same lock before it can set the event.
    exit_event = m_hExitEvent;
  }
  if (exit_event != 0) WaitForSingleObject(exit_event, INFINITE);
}

DWORD CmNtService::current_state() {
  ServiceLock lock;
  return current_state_;
}

// Sends one status and leaves a failure to the caller, with the reason in error, which is written
// only then. ReportStatus adds logging and Exit on top of this.
BOOL CmNtService::SendStatus(DWORD state, DWORD win32_exit_code, DWORD check_point,
                             DWORD wait_hint, DWORD specific_code, DWORD* error) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : controls_accepted_;
  // A nonzero specific code replaces the Win32 exit code: 0xfffe0603 goes out as the specific code
  // beside ERROR_SERVICE_SPECIFIC_ERROR.
  status.dwWin32ExitCode = specific_code != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : win32_exit_code;
  status.dwServiceSpecificExitCode = specific_code;
  status.dwCheckPoint = check_point;
  status.dwWaitHint = wait_hint;
  SERVICE_STATUS_HANDLE handle;
  {
    ServiceLock lock;
    handle = m_hStatus;
  }
  if (SetServiceStatus(handle, &status)) return TRUE;
  *error = GetLastError();
  return FALSE;
}

BOOL CmNtService::ReportStatus(DWORD state, DWORD win32_exit_code, DWORD check_point,
                               DWORD wait_hint, DWORD specific_code) {
  DWORD error = 0;
  if (SendStatus(state, win32_exit_code, check_point, wait_hint, specific_code, &error))
    return TRUE;
  ReportEvent(EVENTLOG_ERROR_TYPE, nullptr, error);
  // A service that cannot report its state is ended. Exit takes exit_lock_, so this method must
  // not be called with the service lock held.
  Exit();
  return FALSE;
}

void CmNtService::Exit(bool stop_pending_reports) {
  EnterCriticalSection(&exit_lock_);
  {
    // The flag is set before the manager is stopped, so the start-up steps and the control handler
    // see the exit while Stop is still waiting.
    ServiceLock lock;
    running_ = false;
    current_state_ = SERVICE_STOPPED;
    m_fExiting = true;
  }
  // While the connection manager stops (it waits for every thread), the service shows that
  // it is making progress.
  std::mutex tick_mu;
  std::condition_variable_any tick_cv;
  bool stopped = false;
  std::thread ticker;
  if (stop_pending_reports && wait_hint_ > 0) {
    ticker = std::thread([&] {
      DWORD check_point = 2;
      std::unique_lock<std::mutex> lock(tick_mu);
      // The wait is half the hint, so a hint of 3000 gives a report after every 1500, before the
      // previous hint runs out. Check points go on from 2 because the control handler has already
      // reported 1.
      while (!kel::WaitWithTimeout(tick_cv, lock, wait_hint_ / 2, [&] { return stopped; })) {
        DWORD error = 0;
        // ReportStatus would not do here: on failure it calls Exit, which would wait for
        // exit_lock_ while the thread holding that lock waits to join this one.
        SendStatus(SERVICE_STOP_PENDING, 0, check_point++, wait_hint_, 0, &error);
      }
    });
  }
  if (ConnectManagerBase* manager = SMTargetGlobal()) manager->Stop();
  if (ticker.joinable()) {
    {
      // Setting the flag under the mutex keeps the ticker from missing it between its test and its
      // wait.
      std::lock_guard<std::mutex> lock(tick_mu);
      stopped = true;
    }
    tick_cv.notify_all();
    // The ticker uses this function's locals by reference, and its last stop pending report must
    // precede the event that lets ServiceMain report stopped.
    ticker.join();
  }
  HANDLE exit_event;
  {
    ServiceLock lock;
    // Both lines share one hold of the lock, as do the test of exit_done_ and the creation of the
    // event in ServiceMain: either the event is seen here, or it is created already set.
    exit_done_ = true;
    exit_event = m_hExitEvent;
  }
  if (exit_event != 0) SetEvent(exit_event);
  LeaveCriticalSection(&exit_lock_);
}

void CmNtService::ReportEvent(WORD type, const char* extra, DWORD error) {
  const char* strings[2];
  WORD count = 0;
  char first[320];
  if (type == EVENTLOG_ERROR_TYPE) {
    DWORD last_error;
    {
      ServiceLock lock;
      // The error is kept because ServiceMain sends the last one as the exit code of the final
      // stopped status. An argument of 0 reuses the kept error, and with none kept nothing is
      // logged.
      if (error != 0) last_error_ = error;
      last_error = last_error_;
    }
    if (last_error == 0) return;
    snprintf(first, sizeof first, "%s error: %d", service_name_, static_cast<int>(last_error));
    strings[count++] = first;
    if (extra != nullptr) strings[count++] = extra;
  } else if (extra != nullptr) {
    strings[count++] = extra;
  }
  HANDLE source = RegisterEventSourceA(nullptr, service_name_[0] ? service_name_ : "kelcmsrv");
  if (source == 0) return;
  BOOL bRC = ReportEventA(source, type, 0, 0, nullptr, count, 0, strings, nullptr);
  CM_CHECK(FALSE != bRC);
  bRC = DeregisterEventSource(source);
  CM_CHECK(FALSE != bRC);
}

void CmNtService::EndAfterFailedStart(uint32_t code) {
  {
    ServiceLock lock;
    // ServiceMain reads this code for the final stopped status, where it takes precedence over the
    // last Win32 error.
    specific_code_ = code;
  }
  char text[256];
  const char* description = FindErrorText(code);
  snprintf(text, sizeof text, "The connection manager could not start: 0x%08X %s", code,
           description != nullptr ? description : "");
  ReportEvent(EVENTLOG_ERROR_TYPE, text, ERROR_SERVICE_SPECIFIC_ERROR);
  Exit();
}

void ServiceMain(DWORD argc, LPSTR* argv) {
  CmNtService* service = CmNtService::m_pService;
  CM_CHECK(0 != CmNtService::m_pService);
  if (service == nullptr) return;

  // 1: the control handler.
  DWORD error = 0;
  {
    ServiceLock lock;
    service->m_hStatus = RegisterServiceCtrlHandlerA(service->service_name_,
                                                     ServiceControlHandler);
    if (service->m_hStatus == 0) error = GetLastError();
  }
  if (error != 0) {
    service->ReportEvent(EVENTLOG_ERROR_TYPE, nullptr, error);
    service->Exit();
    return;
  }

  // A stop request may come at any time from here on (SIGTERM reaches the handler once it is
  // registered); then the start-up goes no further.
  bool go_on = service->ReportStatus(SERVICE_START_PENDING, 0, 1, service->wait_hint_, 0);
  if (go_on) {
    // The event ServiceMain waits on until the service ends; made set when an Exit has
    // finished already, since that Exit found no event to set.
    {
      ServiceLock lock;
      service->m_hExitEvent =
          CreateEventA(nullptr, TRUE, service->exit_done_ ? TRUE : FALSE, nullptr);
      if (service->m_hExitEvent == 0) error = GetLastError();
    }
    if (error != 0) {
      service->ReportEvent(EVENTLOG_ERROR_TYPE, nullptr, error);
      service->Exit();
      return;
    }
    // The exit flag is tested before each further report, so that a stop already seen is not
    // followed by another start pending.
    go_on = !service->exiting() &&
            service->ReportStatus(SERVICE_START_PENDING, 0, 2, service->wait_hint_, 0);
  }
  if (go_on) {
    service->OnInit(argc, argv);
    go_on = !service->exiting() &&
            service->ReportStatus(SERVICE_START_PENDING, 0, 3, service->wait_hint_, 0);
  }
  if (go_on) {
    DWORD thread_id = 0;
    HANDLE thread = CreateThread(nullptr, 0, service->pThread, service, 0, &thread_id);
    if (thread == 0) {
      error = GetLastError();
      service->ReportEvent(EVENTLOG_ERROR_TYPE, nullptr, error);
      service->Exit();
      go_on = false;
    } else {
      ServiceLock lock;
      // The new thread may be running by now; CmServiceWorker reads neither of these fields.
      service->m_hThread = thread;
      service->thread_id_ = thread_id;
    }
  }
  if (go_on) {
    bool exiting;
    {
      ServiceLock lock;
      // The worker may have ended the service already (its start failed): then running is
      // never shown. The state is running before it is reported, so that a control the
      // report lets in re-reports running, never start pending.
      exiting = service->m_fExiting;
      if (!exiting) {
        service->running_ = true;
        service->current_state_ = SERVICE_RUNNING;
      }
    }
    if (!exiting && !service->ReportStatus(SERVICE_RUNNING, 0, 0, 0, 0)) return;
  }
  // A start-up cut short waits here too: an Exit on another thread may still be stopping the
  // manager, and stopped is to be reported only after that.
  if (go_on || service->exiting()) {
    HANDLE exit_event;
    {
      ServiceLock lock;
      exit_event = service->m_hExitEvent;
    }
    if (exit_event != 0) WaitForSingleObject(exit_event, INFINITE);
  }
  // The worker ends once the service exits (a failed start has recorded its code by then); it
  // must not outlive the object it uses.
  HANDLE worker;
  {
    ServiceLock lock;
    worker = service->m_hThread;
  }
  if (worker != 0) WaitForSingleObject(worker, INFINITE);

  CM_CHECK(0 != CmNtService::m_pService);
  SERVICE_STATUS_HANDLE handle;
  DWORD last_error, specific_code;
  {
    ServiceLock lock;
    handle = service->m_hStatus;
    last_error = service->last_error_;
    specific_code = service->specific_code_;
  }
  if (handle != 0) service->ReportStatus(SERVICE_STOPPED, last_error, 0, 0, specific_code);
}

void ServiceControlHandler(DWORD control) {
  CmNtService* service = CmNtService::m_pService;
  CM_CHECK(0 != CmNtService::m_pService);
  if (service == nullptr) return;
  // An exiting service reports stopped once the connection manager is down; nothing else is
  // reported meanwhile (a second stop would show stop pending after stopped).
  if (service->exiting()) return;
  if (control == SERVICE_CONTROL_STOP) {
    // Stop pending goes out first, since OnStop and the manager's Stop may take long.
    service->ReportStatus(SERVICE_STOP_PENDING, 0, 1, service->wait_hint_, 0);
    {
      ServiceLock lock;
      service->running_ = false;
      service->current_state_ = SERVICE_STOPPED;
    }
    service->OnStop();
    service->Exit(true);
    return;
  }
  // Other controls, such as an interrogation, are answered by repeating the current state.
  service->ReportStatus(service->current_state(), 0, 0, 0, 0);
}

DWORD CmServiceWorker(void* argument) {
  auto* service = static_cast<CmNtService*>(argument);
  ConnectManagerBase* manager = SMTargetGlobal();
  uint32_t code = 0;
  // A stop request that came first leaves the connection manager unstarted.
  if (!service->StartManager(manager, &code)) return 0;
  if (code == 0) {
    // Running until the service exits.
    service->WaitForExit();
    return 0;
  }
  // A null manager gets here as well, since StartManager turns it into kCmErrOutOfMemory.
  if (manager != nullptr) manager->Stop();
  service->EndAfterFailedStart(code);
  return code;
}

namespace {

int g_console_pipe[2] = {-1, -1};

// The handler does nothing but write, which is allowed in a signal handler, and restores errno for
// the code it interrupted. The pipe does not block, so with a full pipe the byte is dropped, which
// is harmless because one unread byte is enough to end the wait.
void OnConsoleSignal(int) {
  const int saved = errno;
  const char c = 'S';
  ssize_t ignored = write(g_console_pipe[1], &c, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

int RunConsole() {
  // The handlers come first, so a signal during the start stops the manager once it started.
  if (pipe2(g_console_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = OnConsoleSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  ConnectManagerBase* manager = SMTargetGlobal();
  if (manager == nullptr) {
    fprintf(stderr, "kelcmsrv: there is no connection manager\n");
    return 1;
  }
  const uint32_t code = manager->Start();
  if (code != 0) {
    manager->Stop();
    const char* text = FindErrorText(code);
    fprintf(stderr, "kelcmsrv: the connection manager could not start: 0x%08X %s\n", code,
            text != nullptr ? text : "");
    return 1;
  }
  printf("kelcmsrv: the connection manager of %s is running; SIGINT or SIGTERM stops it\n",
         manager->GetComputerName());
  fflush(stdout);
  for (;;) {
    pollfd p{g_console_pipe[0], POLLIN, 0};
    // The byte is never read, so a signal that came during Start makes the first poll return at
    // once. SA_RESTART does not resume poll: an interrupted call gives EINTR, and the next round
    // finds the byte.
    int rc = poll(&p, 1, -1);
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) break;
  }
  manager->Stop();
  printf("kelcmsrv: the connection manager has stopped\n");
  fflush(stdout);
  return 0;
}
