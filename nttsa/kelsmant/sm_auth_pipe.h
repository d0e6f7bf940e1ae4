// SMAuthPipe: the agent's side of the connection manager's logon pipe. The agent cannot log
// users on by itself; the service does, and puts the user's token on the agent's thread.
//
// One request and one reply at a time over one pipe, opened on the first request and closed
// with the object (the connection makes a fresh one for Connect, for each BeginCall that must
// put the token on again, and for the release at its end). The messages, their scrambling, the
// busy waits and the checks of every reply are the pipe client's of the connection manager
// (cmgr/logon/logon_pipe_client.h), which this class speaks through.
//
// Codes: -391679 the service is not running; -391678 every authentication connection busy;
// -131140 the transport failed; -131103 a reply that does not answer the request or is too
// short for its code, and a logon whose user, domain and password together pass 101 characters
// (refused before anything is built or sent); -131073 the service process is gone when the
// thread is handed over; otherwise the reply's status.
//
// Thread safety: one thread at a time; SetThreadToken puts the token on the calling thread.
#ifndef NTTSA_KELSMANT_SM_AUTH_PIPE_H_
#define NTTSA_KELSMANT_SM_AUTH_PIPE_H_

#include <cstdint>

#include "cmgr/logon/logon_pipe_client.h"

class SMAuthPipe {
 public:
  SMAuthPipe() = default;
  ~SMAuthPipe() { ClosePipe(); }
  SMAuthPipe(const SMAuthPipe&) = delete;
  SMAuthPipe& operator=(const SMAuthPipe&) = delete;

  uint32_t Open() { return client_.Open(); }
  // Request 17; on status 0 *logon_handle is the service's handle of the user's token.
  uint32_t Logon(const char* user, const char* domain, const char* password,
                 uint32_t* logon_handle);
  // Request 18 for the thread `thread_handle` names in the service (HandThreadToService).
  uint32_t SetThreadToken(uint32_t logon_handle, uint32_t thread_handle);
  // Request 19.
  uint32_t Release(uint32_t logon_handle);
  // Request 22.
  uint32_t GetServiceProcessId(uint32_t* process_id);
  // Makes the calling thread known to the service: after request 22, the value the service
  // accepts as this thread in request 18 (the service checks through the kernel that the thread
  // belongs to the process at the pipe's other end, so no handle ever crosses). -131073 when the
  // service process is gone.
  uint32_t HandThreadToService(uint32_t* thread_handle);
  void ClosePipe() { client_.Close(); }

 private:
  LogonPipeClient client_;
};

#endif  // NTTSA_KELSMANT_SM_AUTH_PIPE_H_
