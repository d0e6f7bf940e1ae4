/*
 * Decides whether received bytes may be read as a logon request or as a reply. Both checks go from
 * the outside in: first the length that makes the code word readable, then the code, then the
 * length and contents which that code needs. They keep no state and copy nothing, so the texts
 * handed out live only as long as the request buffer.
 */
#include "cmgr/logon/logon_pipe_message.h"

#include <cstring>

namespace {

// Whether the text of `length` bytes at `offset` ends in its NUL and holds no earlier one.
bool IsOneText(const uint8_t* request, uint64_t offset, uint64_t length) {
  // The first NUL must be the last byte. The length must be at least 1, which the caller has
  // checked: for "a" at offset 24 with length 2, the NUL has to be at 25.
  const void* nul = memchr(request + offset, 0, static_cast<size_t>(length));
  return nul == request + offset + length - 1;
}

}  // namespace

uint32_t CheckLogonRequest(const uint8_t* request, uint32_t length, LogonCredentials* credentials) {
  if (request == nullptr || length < 12 || length > kLogonMessageSize) return kLogonErrInvalidMessage;
  const uint32_t code = GetLogonWord(request, 2);
  switch (code) {
    case kLogonRequestLogon: {
      if (length < kLogonTextsOffset) return kLogonErrInvalidMessage;
      const uint64_t user_length = GetLogonWord(request, 3);
      const uint64_t domain_length = GetLogonWord(request, 4);
      const uint64_t password_length = GetLogonWord(request, 5);
      if (user_length == 0 || domain_length == 0 || password_length == 0) {
        return kLogonErrInvalidMessage;
      }
      // 64-bit sums: no length can wrap around.
      const uint64_t end = kLogonTextsOffset + user_length + domain_length + password_length;
      // Lengths 5, 0xFFFFFFFF and 4 give 4,294,967,328 here; in 32 bits the sum would wrap to 32
      // and could pass.
      if (end > length) return kLogonErrInvalidMessage;
      const uint64_t user_at = kLogonTextsOffset;
      const uint64_t domain_at = user_at + user_length;
      const uint64_t password_at = domain_at + domain_length;
      if (!IsOneText(request, user_at, user_length) ||
          !IsOneText(request, domain_at, domain_length) ||
          !IsOneText(request, password_at, password_length)) {
        return kLogonErrInvalidMessage;
      }
      if (credentials != nullptr) {
        credentials->user = reinterpret_cast<const char*>(request + user_at);
        credentials->domain = reinterpret_cast<const char*>(request + domain_at);
        credentials->password = reinterpret_cast<const char*>(request + password_at);
      }
      return 0;
    }
    case kLogonRequestSetToken:
      return length >= 20 ? 0 : kLogonErrInvalidMessage;
    case kLogonRequestRelease:
      return length >= 16 ? 0 : kLogonErrInvalidMessage;
    // Unknown codes pass as well; the server's Answer gives them their error reply.
    default:
      return 0;
  }
}

uint32_t CheckLogonReply(const uint8_t* reply, uint32_t length, uint32_t expected,
                         uint32_t* status, uint32_t* data) {
  if (reply == nullptr || length < kLogonStatusReplyLength || length > kLogonMessageSize) {
    return kLogonErrInvalidMessage;
  }
  const uint32_t code = GetLogonWord(reply, 2);
  if (code != expected) return kLogonErrInvalidMessage;
  if (code == kLogonReplyStatus) {
    *status = GetLogonWord(reply, 3);
    return 0;
  }
  // Matching the expected code is not enough: a caller expecting 22 gets past the comparison above
  // and is refused here.
  if ((code != kLogonReplyLogon && code != kLogonReplyServerPid) ||
      length < kLogonDataReplyLength) {
    return kLogonErrInvalidMessage;
  }
  *status = GetLogonWord(reply, 3);
  if (data != nullptr) *data = GetLogonWord(reply, 4);
  return 0;
}
