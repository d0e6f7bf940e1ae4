// _SMVersion: the 70-byte version block handed to a responder or requester when it is made, and
// (with the connection manager's own values) answered to a version request.
//
// In memory only: it is passed by pointer between the libraries of one process. On the wire its
// fields travel one by one (the version request's reply), never as this struct.
#ifndef CMGR_SERVICES_SM_VERSION_H_
#define CMGR_SERVICES_SM_VERSION_H_

#include <cstdint>

struct _SMVersion {
  uint8_t serviceMajor;  // major version of the service
  uint8_t serviceMinor;  // minor version of the service
  uint8_t reserved1;     // 0
  uint8_t osMajor;       // major version of the operating system
  uint8_t osMinor;       // minor version of the operating system
  uint8_t reserved2;     // 0
  // NUL-terminated operating-system name, "Windows NT"; bytes after the terminator carry no
  // meaning.
  char osName[64];
};
static_assert(sizeof(_SMVersion) == 70, "the version block is 70 bytes");

#endif  // CMGR_SERVICES_SM_VERSION_H_
