// kel_test_service: a service program for the supervisor's tests. Its command-line arguments
// (from the image path) choose how it behaves:
//   --exit N           report stopped with Win32 exit code N (default 0)
//   --abort            end the process once running, without reporting stopped
//   --no-dispatcher    end at once without starting the dispatcher
//   --args-file PATH   write the start arguments there, one a line
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/win32/service/service.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = 0;
SERVICE_STATUS g_status{};
DWORD g_exit_code = 0;
bool g_abort = false;
std::string g_args_file;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

void Report(DWORD state, DWORD check_point) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  g_status.dwWin32ExitCode = state == SERVICE_STOPPED ? g_exit_code : 0;
  g_status.dwCheckPoint = check_point;
  g_status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 1000;
  SetServiceStatus(g_handle, &g_status);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, 1);
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
    g_cv.notify_all();
    return;
  }
  SetServiceStatus(g_handle, &g_status);
}

void Main(DWORD argc, LPSTR* argv) {
  if (!g_args_file.empty()) {
    std::ofstream out(g_args_file);
    for (DWORD i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  g_handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (g_handle == 0) return;
  Report(SERVICE_START_PENDING, 1);
  Report(SERVICE_RUNNING, 0);
  if (g_abort) _exit(3);
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait(lock, [] { return g_stop; });
  lock.unlock();
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--exit" && i + 1 < argc) g_exit_code = static_cast<DWORD>(atoi(argv[++i]));
    else if (a == "--abort") g_abort = true;
    else if (a == "--no-dispatcher") return 0;
    else if (a == "--args-file" && i + 1 < argc) g_args_file = argv[++i];
  }
  char name[] = "TestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, Main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
