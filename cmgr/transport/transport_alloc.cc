/*
 * Counts down a process-wide number of allocations to fail, taking each failure by
 * compare-and-swap so that two threads never use the same one.
 */
#include "cmgr/transport/transport_alloc.h"

#include <atomic>

namespace transport_testing {
namespace {
std::atomic<int32_t> g_failures{0};
}  // namespace

void FailTransportAllocations(int32_t count) { g_failures.store(count < 0 ? 0 : count); }

bool TakeAllocationFailure() {
  int32_t n = g_failures.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_failures.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace transport_testing
