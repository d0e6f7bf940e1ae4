// Feeds arbitrary bytes to the decoder of the record in which a token reaches a pipe client's
// thread, as a reply's attachment may hold them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/win32/security/token_grant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the received bytes, so that a read past them is caught.
  auto* record = static_cast<uint8_t*>(malloc(size ? size : 1));
  memcpy(record, data, size);
  kel::TokenIdentity identity;
  uint32_t thread_id = 0;
  if (kel::DecodeTokenGrant(record, size, &identity, &thread_id)) {
    // What decodes encodes to a record that decodes to the same identity (a privilege enabled
    // but not held is dropped on the way).
    const std::vector<uint8_t> again = kel::EncodeTokenGrant(identity, thread_id);
    kel::TokenIdentity second;
    uint32_t second_thread = 0;
    if (!kel::DecodeTokenGrant(again.data(), again.size(), &second, &second_thread) ||
        !(second == identity) || second_thread != thread_id) {
      abort();
    }
  }
  free(record);
  return 0;
}
