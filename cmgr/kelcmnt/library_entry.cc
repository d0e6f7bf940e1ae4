// kelcmnt's library entry: the process's one connection manager, made when the library is
// loaded and deleted when it is unloaded.
//
// A connection manager that cannot be made refuses the load: the reason is appended to the
// error log "kelcm.log" (CreateConnectManager does that) and written to standard error, and
// the process that loaded the library ends with exit code 1, so that no program that needs
// the connection manager (kelcmsrv, kelprep) starts without one.
//
// At unload (the end of the process) the object is deleted only when no thread of it runs
// any more (Stop was called, or Start never was); otherwise it is left to the process's end,
// since its threads still use it.
#include <unistd.h>

#include <cstdio>

#include "cmgr/errors/error_text.h"
#include "cmgr/kelcmnt/connect_manager.h"

namespace {

ConnectManager* g_manager = nullptr;

__attribute__((constructor)) void AttachProcess() {
  if (g_manager != nullptr) return;
  uint32_t error = 0;
  g_manager = CreateConnectManager(&error);
  if (g_manager == nullptr) {
    const char* text = FindErrorText(error);
    fprintf(stderr, "kelcmnt: the connection manager could not be created: 0x%08X %s\n", error,
            text != nullptr ? text : "");
    fflush(stderr);
    _exit(1);
  }
}

__attribute__((destructor)) void DetachProcess() {
  if (g_manager != nullptr && !g_manager->HasRunningThreads()) {
    delete g_manager;
    g_manager = nullptr;
  }
}

}  // namespace

ConnectManagerBase* SMTargetGlobal() { return g_manager; }
