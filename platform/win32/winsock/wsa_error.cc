/*
 * Carries the Winsock error in the same value that GetLastError and SetLastError use, and
 * translates Linux errno numbers into the WSA codes. The two halves are independent: the
 * translation only returns a code and stores nothing. A caller that wants WSAGetLastError to
 * report a failure must therefore pass the result on to WSASetLastError.
 */
#include "platform/win32/winsock/wsa_error.h"

#include <cerrno>

#include "platform/core/win_error.h"

int32_t WSAGetLastError() { return static_cast<int32_t>(GetLastError()); }
void WSASetLastError(int32_t error) { SetLastError(static_cast<DWORD>(error)); }

namespace kel {

// Several errno values fold into one code, so the result cannot be turned back: EBADF and ENOTSOCK
// both give WSAENOTSOCK. Pass it the errno of a failed call only, since 0 also reaches the default
// and becomes WSAEINVAL.
int32_t WsaErrorFromErrno(int err) {
  switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // A second label for EWOULDBLOCK would be a duplicate case and would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same number on Linux
    // A non-blocking connect in progress is "would block" on the platform.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    // Linux answers EPIPE to a send after this side shut the connection down.
    case EPIPE:
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    // Numbers without a case of their own still yield a valid Winsock error, never a raw errno.
    default: return WSAEINVAL;
  }
}

}  // namespace kel
