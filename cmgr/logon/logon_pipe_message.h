// LogonPipeMessage: the records of the logon pipe, at most 128 bytes of little-endian 32-bit
// words, scrambled in both directions (cmgr/util/pipe_scrambler.h).
//
// Request: word 0 the client's process id (not trusted: the server asks the kernel), word 1 the
// value 1, word 2 the request code, then its payload. Reply: word 0 kLogonReplyMarker, word 1 the
// value 1, word 2 the reply code, word 3 the status, word 4 the data (reply codes 21 and 23).
//
//   code 17 log on            lengths of user, domain and password (each counting its NUL) in
//                             words 3-5, the three texts from byte 24     → 21, status, logon id
//   code 18 set thread token  logon id, the client's thread id            → 20, status
//   code 19 release           logon id                                    → 20, status
//   code 22 server process id                                             → 23, 0, process id
//   any other code                                                        → 20, 0xFFFDFFE1
//
// Word 4 of request 18 is the client's own thread id (GetCurrentThreadId), where a platform with
// handle duplication puts a thread handle valid in the server: the server checks through the
// kernel that the thread belongs to the client's process and never uses a value from the wire as
// a handle. The token then travels with the reply and the client thread applies it itself while it
// reads the reply (platform/win32/pipe/pipe.h).
#ifndef CMGR_LOGON_LOGON_PIPE_MESSAGE_H_
#define CMGR_LOGON_LOGON_PIPE_MESSAGE_H_

#include <cstdint>

inline constexpr const char* kLogonPipeName = "\\\\.\\pipe\\KelmarsdenConnectManager";
inline constexpr uint32_t kLogonMessageSize = 128;
inline constexpr uint32_t kLogonReplyMarker = 0x98BADCFE;

inline constexpr uint32_t kLogonRequestLogon = 17;
inline constexpr uint32_t kLogonRequestSetToken = 18;
inline constexpr uint32_t kLogonRequestRelease = 19;
inline constexpr uint32_t kLogonRequestServerPid = 22;

inline constexpr uint32_t kLogonReplyStatus = 20;
inline constexpr uint32_t kLogonReplyLogon = 21;
inline constexpr uint32_t kLogonReplyServerPid = 23;

inline constexpr uint32_t kLogonStatusReplyLength = 16;
inline constexpr uint32_t kLogonDataReplyLength = 20;
inline constexpr uint32_t kLogonTextsOffset = 24;  // where a logon request's texts begin

// Completion codes of the logon service.
inline constexpr uint32_t kLogonErrAccessDenied = 0xFFFDFFFF;      // bad user/auth, free entry
inline constexpr uint32_t kLogonErrLoginDenied = 0xFFFDFFD7;       // wrong password, disabled
inline constexpr uint32_t kLogonErrNoMemory = 0xFFFDFFC9;          // duplicate not made
inline constexpr uint32_t kLogonErrInvalidSequence = 0xFFFDFFD8;   // not this process's id
inline constexpr uint32_t kLogonErrInvalidMessage = 0xFFFDFFE1;    // unknown or malformed
inline constexpr uint32_t kLogonErrServerBusy = 0xFFFDFFD4;        // ConnectNamedPipe failed
inline constexpr uint32_t kLogonErrNoMoreData = 0xFFFDFFD2;        // the stop event
inline constexpr uint32_t kLogonErrPipeState = 0xFFFA0701;         // invalid pipe state
inline constexpr uint32_t kLogonErrOutOfMemory = 0xFFFEFFFD;       // server not created
// Codes of the client side (the agent's pipe client answers the same).
inline constexpr uint32_t kLogonErrServiceNotRunning = 0xFFFA0601;  // -391679
inline constexpr uint32_t kLogonErrNoConnections = 0xFFFA0602;      // -391678
inline constexpr uint32_t kLogonErrTransport = 0xFFFDFFBC;          // -131140

inline uint32_t GetLogonWord(const uint8_t* buffer, uint32_t index) {
  const uint8_t* p = buffer + 4 * index;
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void PutLogonWord(uint8_t* buffer, uint32_t index, uint32_t value) {
  uint8_t* p = buffer + 4 * index;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

// The texts of a checked logon request; they point into the request.
struct LogonCredentials {
  const char* user = nullptr;
  const char* domain = nullptr;
  const char* password = nullptr;
};

// Checks an unscrambled request of `length` received bytes (at most kLogonMessageSize) before
// anything of it is used: at least 12 bytes; 24 for code 17, 20 for 18, 16 for 19; for code 17
// each of the three lengths at least 1, the texts within the received bytes and each ending in
// its NUL, its first. Answers 0 or kLogonErrInvalidMessage; codes without a payload pass with 12
// bytes. On 0 for code 17, *credentials points at the three texts.
uint32_t CheckLogonRequest(const uint8_t* request, uint32_t length, LogonCredentials* credentials);

// Checks an unscrambled reply of `length` received bytes to a request whose answer carries reply
// code `expected` (20 for 18 and 19, 21 for 17, 23 for 22): the code must be that one and the
// reply long enough for it (16 bytes, 20 for 21 and 23). Answers 0 with *status (and *data for
// 21 and 23; data may be null), or kLogonErrInvalidMessage: a reply that does not answer the
// request is never read as a status.
uint32_t CheckLogonReply(const uint8_t* reply, uint32_t length, uint32_t expected,
                         uint32_t* status, uint32_t* data);

#endif  // CMGR_LOGON_LOGON_PIPE_MESSAGE_H_
