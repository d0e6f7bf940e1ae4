// The library's allocation pair, its out-of-memory handler and the exit callbacks.
//
// Everything in the library allocates through AllocOrRetry and frees through FreeMemory. With a
// handler installed, a failed allocation calls the handler and tries again until it succeeds;
// without one it answers null. Requests above kMaxAllocation (a corrupt length read from a file
// or the network) answer null at once, handler or not, so that they never retry for ever.
//
// Thread safety: the handler and the exit-callback list are process-wide and unguarded; the
// library runs on one thread.
#ifndef CORELIB_BASE_MEMORY_H_
#define CORELIB_BASE_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace corelib {

using MemoryHandler = void (*)();
using ExitCallback = void (*)(uint32_t argument);

// Nothing the library keeps comes near this; a length above it is damage, not need.
inline constexpr size_t kMaxAllocation = size_t{256} << 20;

void* AllocOrRetry(size_t size);
// For what the library treats as unable to fail (path records, list blocks): a block, or the
// program ends with a message naming the size. Never returns null.
void* AllocOrExit(size_t size);
void FreeMemory(void* block);
// Returns the previous handler (null the first time).
MemoryHandler SetMemoryHandler(MemoryHandler handler);

// Enters a callback that RunExitCallbacks calls with its argument, newest first.
void AddExitCallback(ExitCallback callback, uint32_t argument);
void RunExitCallbacks();

// A copy of text from AllocOrRetry, or null.
char* DuplicateText(const char* text);

}  // namespace corelib

#endif  // CORELIB_BASE_MEMORY_H_
