// Heap allocation of the connection manager's containers and utilities.
//
// Everything the utilities take from the heap goes through these calls, so that a test can make
// allocations fail and exercise the out-of-memory paths for real. The memory comes from the C run
// time's malloc, so a block obtained here may be released with free() by whoever owns it (the
// texts and nodes of a StringList are freed that way by the lists' receivers).
#ifndef CMGR_UTIL_UTIL_ALLOC_H_
#define CMGR_UTIL_UTIL_ALLOC_H_

#include <cstddef>
#include <cstdint>
#include <new>

// malloc(size), or null when memory runs out or the test hook says so.
void* UtilMalloc(size_t size);
// calloc(count, size): zero-filled, null on overflow of count × size, when memory runs out, or
// when the test hook says so.
void* UtilCalloc(size_t count, size_t size);
// free(block); null is allowed.
void UtilFree(void* block);

// Base of the utilities' classes whose heap objects come from UtilMalloc (so the test hook
// applies to them too); `delete` releases them. Adds no data.
struct UtilAllocated {
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void* operator new(size_t size);  // throws std::bad_alloc: only for callers that allow it
  static void operator delete(void* block) noexcept;
};

// Test hook. The hook is per thread, so a test that arms it affects only its own thread.
namespace util_testing {
// The next `successes` allocations of the calling thread succeed, every later one fails, until
// StopFailingAllocations. FailAllocationsAfter(0) makes the very next allocation fail.
void FailAllocationsAfter(int32_t successes);
void StopFailingAllocations();
// Allocations the calling thread asked for since the last FailAllocationsAfter (counting failed
// ones), so a test can walk every failure point: for n in 0 .. count, fail after n.
int32_t AllocationsAttempted();
}  // namespace util_testing

#endif  // CMGR_UTIL_UTIL_ALLOC_H_
