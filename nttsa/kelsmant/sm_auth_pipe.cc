/*
 * Passes each logon request straight to the pipe client; the one step added here checks that the
 * service process still exists before the calling thread's id is given out as its handle.
 */
#include "nttsa/kelsmant/sm_auth_pipe.h"

#include <signal.h>

#include <cerrno>

#include "nttsa/sms/sms_codes.h"
#include "platform/core/thread.h"

uint32_t SMAuthPipe::Logon(const char* user, const char* domain, const char* password,
                           uint32_t* logon_handle) {
  return client_.Logon(user, domain, password, logon_handle);
}

uint32_t SMAuthPipe::SetThreadToken(uint32_t logon_handle, uint32_t thread_handle) {
  return client_.SetThreadTokenFor(logon_handle, thread_handle);
}

uint32_t SMAuthPipe::Release(uint32_t logon_handle) { return client_.Release(logon_handle); }

uint32_t SMAuthPipe::GetServiceProcessId(uint32_t* process_id) {
  return client_.GetServerProcessId(process_id);
}

uint32_t SMAuthPipe::HandThreadToService(uint32_t* thread_handle) {
  uint32_t service = 0;
  const uint32_t code = GetServiceProcessId(&service);
  if (code != 0) return code;
  // Signal 0 delivers nothing and only probes. ESRCH alone counts as gone, since EPERM still
  // proves that a process exists; id 0 would address the caller's own process group.
  if (service == 0 || (kill(static_cast<pid_t>(service), 0) != 0 && errno == ESRCH)) {
    return kSmsErrAccessDenied;
  }
  *thread_handle = GetCurrentThreadId();
  return 0;
}
