// What the kernel says about another process: its start time and its threads. A process id alone
// can be reused once its process ends; the pair (id, start time) names one process for good.
#ifndef PLATFORM_WIN32_PIPE_PEER_PROCESS_H_
#define PLATFORM_WIN32_PIPE_PEER_PROCESS_H_

#include <cstdint>

namespace kel {

// The process's start time in clock ticks since boot (/proc/<pid>/stat), or 0 when no such
// process exists.
uint64_t ProcessStartTime(uint32_t pid);

// Whether thread `tid` belongs to the live process (pid, start time).
bool ThreadBelongsToProcess(uint32_t tid, uint32_t pid, uint64_t start_time);

}  // namespace kel

#endif  // PLATFORM_WIN32_PIPE_PEER_PROCESS_H_
