#include "cmgr/util/util_alloc.h"

#include <cstdlib>

namespace {

// -1: the hook is off. Otherwise the number of allocations that may still succeed.
thread_local int32_t g_successes_left = -1;
thread_local int32_t g_attempted = 0;

bool HookRefuses() {
  ++g_attempted;
  if (g_successes_left < 0) return false;
  if (g_successes_left == 0) return true;
  --g_successes_left;
  return false;
}

}  // namespace

void* UtilMalloc(size_t size) {
  if (HookRefuses()) return nullptr;
  // malloc(0) may answer null; callers treat null as out of memory, so never ask for 0 bytes.
  return std::malloc(size == 0 ? 1 : size);
}

void* UtilCalloc(size_t count, size_t size) {
  if (HookRefuses()) return nullptr;
  if (count == 0 || size == 0) return std::calloc(1, 1);
  return std::calloc(count, size);
}

void UtilFree(void* block) { std::free(block); }

void* UtilAllocated::operator new(size_t size, const std::nothrow_t&) noexcept {
  return UtilMalloc(size);
}

void* UtilAllocated::operator new(size_t size) {
  void* block = UtilMalloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void UtilAllocated::operator delete(void* block) noexcept { UtilFree(block); }

namespace util_testing {

void FailAllocationsAfter(int32_t successes) {
  g_successes_left = successes < 0 ? 0 : successes;
  g_attempted = 0;
}

void StopFailingAllocations() { g_successes_left = -1; }

int32_t AllocationsAttempted() { return g_attempted; }

}  // namespace util_testing
