/*
 * Holds one pending fault per kind of call and one byte limit for stream transfers, which tests
 * set and the dispatcher reads. The mutex guards the fault slots, while g_armed counts the kinds
 * with failures left, so a call with nothing armed costs one atomic load and no lock.
 */
#include "platform/win32/winsock/socket_faults.h"

#include <atomic>
#include <mutex>

namespace kel {
namespace {

struct Fault {
  int32_t after = 0;
  int32_t count = 0;
  int32_t error = 0;
};

constexpr int kKinds = static_cast<int>(SocketCall::kCount);

std::mutex g_mu;
Fault g_faults[kKinds];
// Fast path: most processes never arm a fault.
std::atomic<int32_t> g_armed{0};
std::atomic<int32_t> g_transfer_limit{0};

}  // namespace

void FailNextSocketCalls(SocketCall call, int32_t count, int32_t wsa_error, int32_t after) {
  const int kind = static_cast<int>(call);
  if (kind < 0 || kind >= kKinds) return;
  std::lock_guard<std::mutex> lock(g_mu);
  Fault& f = g_faults[kind];
  const bool was_armed = f.count > 0;
  f.after = after < 0 ? 0 : after;
  f.count = count < 0 ? 0 : count;
  f.error = wsa_error;
  const bool armed = f.count > 0;
  // Only a change between idle and armed moves the counter; replacing count 3 by 1 leaves it
  // alone.
  if (armed && !was_armed) g_armed.fetch_add(1);
  if (!armed && was_armed) g_armed.fetch_sub(1);
}

void LimitStreamTransfers(int32_t max_bytes) {
  g_transfer_limit.store(max_bytes < 0 ? 0 : max_bytes);
}

void ClearSocketFaults() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (Fault& f : g_faults) f = Fault{};
  g_armed.store(0);
  g_transfer_limit.store(0);
}

int32_t TakeSocketFault(SocketCall call) {
  if (g_armed.load(std::memory_order_acquire) == 0) return 0;
  const int kind = static_cast<int>(call);
  if (kind < 0 || kind >= kKinds) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  Fault& f = g_faults[kind];
  if (f.count <= 0) return 0;
  // With after 1 and count 2, one call passes, two fail, and the second failure lowers g_armed.
  if (f.after > 0) {
    --f.after;
    return 0;
  }
  if (--f.count == 0) g_armed.fetch_sub(1);
  return f.error;
}

int32_t StreamTransferLimit() { return g_transfer_limit.load(std::memory_order_relaxed); }

}  // namespace kel
