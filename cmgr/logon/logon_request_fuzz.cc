// Feeds arbitrary bytes to the logon pipe's request check, as any local account may send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cmgr/logon/logon_pipe_message.h"
#include "cmgr/util/pipe_scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLogonMessageSize) size = kLogonMessageSize;
  // Exactly the received bytes, so that a read past them is caught.
  auto* request = static_cast<uint8_t*>(malloc(size ? size : 1));
  memcpy(request, data, size);
  UnscrambleBuffer(request, static_cast<uint32_t>(size));
  LogonCredentials credentials;
  if (CheckLogonRequest(request, static_cast<uint32_t>(size), &credentials) == 0 &&
      size >= 12 && GetLogonWord(request, 2) == kLogonRequestLogon) {
    const char* end = reinterpret_cast<const char*>(request) + size;
    for (const char* text : {credentials.user, credentials.domain, credentials.password}) {
      if (text < reinterpret_cast<const char*>(request) + kLogonTextsOffset || text >= end) abort();
      if (memchr(text, 0, static_cast<size_t>(end - text)) == nullptr) abort();
    }
  }
  free(request);
  return 0;
}
