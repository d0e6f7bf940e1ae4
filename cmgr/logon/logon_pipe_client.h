// LogonPipeClient: a client of the logon pipe, one request and one reply at a time, as the agent's
// authentication pipe client speaks it. Used by tests and tools of the connection manager.
//
// The pipe opens on the first request: CreateFileA (which refuses a server that is not the
// machine's owner before anything is sent), up to 50 attempts while every instance is busy, each
// after WaitNamedPipeA of 5,000 ms; then message read mode. Every request is scrambled over the
// bytes sent and every reply unscrambled over the bytes received. The server drops a client
// silent for 5,000 ms: a request that finds its open pipe dropped (its write refused, so the
// server never saw it) is sent once more over a new one.
//
// Thread safety: one thread at a time. SetThreadToken puts the token on the calling thread: the
// token arrives with the reply and the thread applies it while it reads the reply.
#ifndef CMGR_LOGON_LOGON_PIPE_CLIENT_H_
#define CMGR_LOGON_LOGON_PIPE_CLIENT_H_

#include <cstdint>

#include "platform/core/win_types.h"

class LogonPipeClient {
 public:
  LogonPipeClient() = default;
  ~LogonPipeClient() { Close(); }
  LogonPipeClient(const LogonPipeClient&) = delete;
  LogonPipeClient& operator=(const LogonPipeClient&) = delete;

  // 0, kLogonErrServiceNotRunning (no pipe, or not the machine owner's, or its mode cannot be
  // set), kLogonErrNoConnections (every instance busy and a wait failed, or every attempt found
  // them busy).
  uint32_t Open();
  // Scrambles `length` bytes of `request` (a copy; the caller's bytes stay as they are), sends
  // them and reads the reply, unscrambled, into `reply` (128 bytes) with its length. 0 or
  // kLogonErrTransport (after draining a reply longer than 128 bytes), or Open's codes.
  uint32_t Transact(const uint8_t* request, uint32_t length, uint8_t* reply,
                    uint32_t* reply_length);

  // The four requests; each answers the reply's status, kLogonErrInvalidMessage for a reply whose
  // code does not answer the request (20 for 18 and 19, 21 for 17, 23 for 22) or that is shorter
  // than its code needs (16 bytes, 20 for 21 and 23), or the pipe's codes. User, domain and password together may have at most
  // 101 characters (kLogonErrInvalidMessage otherwise; nothing is sent).
  uint32_t Logon(const char* user, const char* domain, const char* password, uint32_t* id);
  uint32_t SetThreadToken(uint32_t id);  // for the calling thread
  uint32_t SetThreadTokenFor(uint32_t id, uint32_t thread_id);
  uint32_t Release(uint32_t id);
  uint32_t GetServerProcessId(uint32_t* pid);

  void Close();

 private:
  // Sends a request and checks that the reply carries the `expected` code: 20 gives the status,
  // 21 and 23 the status and *data.
  uint32_t Request(uint8_t* request, uint32_t length, uint32_t expected, uint32_t* data);

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

#endif  // CMGR_LOGON_LOGON_PIPE_CLIENT_H_
