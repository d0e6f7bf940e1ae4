// Fuzzes the file server's decoder of bindery requests: a decoded request re-encodes to the very
// frame body it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/netware/bindery_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::netware::BinderyRequest request;
  if (!kel::netware::DecodeBinderyRequest(data, size, &request)) return 0;
  const std::vector<uint8_t> frame = kel::netware::EncodeBinderyRequest(request);
  if (frame.size() != size + 2 || std::memcmp(frame.data() + 2, data, size) != 0) std::abort();
  kel::netware::BinderyReply reply;
  kel::netware::DecodeBinderyReply(data, size, &reply);
  return 0;
}
