// Fuzzes the decoder of the datagrams that other processes post to this process's windows:
// anything but exactly 16 bytes (or a zero handle) is refused, and what decodes encodes back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/ui/remote_windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto post = kel::ui::internal::DecodeRemotePost(data, size);
  if (!post) return 0;
  if (size != kel::ui::internal::kRemotePostSize || post->hwnd == 0) std::abort();
  uint8_t again[kel::ui::internal::kRemotePostSize];
  kel::ui::internal::EncodeRemotePost(*post, again);
  if (std::memcmp(again, data, size) != 0) std::abort();
  return 0;
}
