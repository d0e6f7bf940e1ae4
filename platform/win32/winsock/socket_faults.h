// Test hooks that make the socket layer fail, so that the failure paths of its callers run for
// real (a listen refused, a send failing mid-stream, a receive interrupted by a signal).
//
// Faults are process-wide: the next matching call of any thread takes them. They are applied
// by the dispatcher before the socket's provider is called, so a failed call changes nothing.
#ifndef PLATFORM_WIN32_WINSOCK_SOCKET_FAULTS_H_
#define PLATFORM_WIN32_WINSOCK_SOCKET_FAULTS_H_

#include <cstdint>

namespace kel {

enum class SocketCall : int32_t {
  kSocket,
  kBind,
  kListen,
  kAccept,
  kConnect,
  kSend,
  kRecv,
  kSendTo,
  kRecvFrom,
  kShutdown,
  kSetSockOpt,
  kGetSockOpt,
  kGetSockName,
  kGetPeerName,
  kIoctlSocket,
  kGetHostByName,
  kCount,
};

// The `count` calls of kind `call` that follow the next `after` ones fail with `wsa_error`
// (gethostbyname answers null with it). Replaces an earlier fault of that kind.
void FailNextSocketCalls(SocketCall call, int32_t count, int32_t wsa_error, int32_t after = 0);
// Each send and recv of a stream moves at most `max_bytes` (0: no limit), as a busy or
// interrupted socket may; callers that must move everything have to loop.
void LimitStreamTransfers(int32_t max_bytes);
// Removes every fault and limit.
void ClearSocketFaults();

// For the dispatcher: the error an injected fault gives this call, or 0.
int32_t TakeSocketFault(SocketCall call);
// For the dispatcher: the stream transfer limit, or 0.
int32_t StreamTransferLimit();

}  // namespace kel

#endif  // PLATFORM_WIN32_WINSOCK_SOCKET_FAULTS_H_
