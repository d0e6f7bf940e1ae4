// Feeds arbitrary bytes to the check of a logon pipe reply, as the agent reads them from the
// service's pipe, for each reply code a request expects.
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
  auto* reply = static_cast<uint8_t*>(malloc(size ? size : 1));
  memcpy(reply, data, size);
  UnscrambleBuffer(reply, static_cast<uint32_t>(size));
  for (uint32_t expected : {kLogonReplyStatus, kLogonReplyLogon, kLogonReplyServerPid}) {
    uint32_t status = 0, value = 0;
    if (CheckLogonReply(reply, static_cast<uint32_t>(size), expected, &status, &value) == 0 &&
        (size < 16 || GetLogonWord(reply, 2) != expected)) {
      abort();
    }
  }
  free(reply);
  return 0;
}
