// kelcmsrv: the connection manager's service program.
//
// Without arguments it runs as the service "Kelmarsden Connection Manager" under the machine's
// service control manager and always ends with exit code 0 (the service's outcome is in its
// reported status). With any argument ("kelcmsrv console") it runs the connection manager in
// the console until SIGINT or SIGTERM, and ends with 0 after a clean stop or 1 when the
// connection manager cannot start.
#include "cmgr/kelcmsrv/cm_nt_service.h"

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) return RunConsole();
  CmNtService service(CmServiceWorker, kCmControlsAccepted, kCmWaitHintMs);
  service.Start(kCmServiceName);
  return 0;
}
