// Allocation of the transport objects, with a test hook that makes it fail, so that the paths
// the transports take when memory runs out (0xFFFEFFFD, an accepted socket that cannot be
// wrapped) are tested for real.
#ifndef CMGR_TRANSPORT_TRANSPORT_ALLOC_H_
#define CMGR_TRANSPORT_TRANSPORT_ALLOC_H_

#include <cstdint>

namespace transport_testing {
// The next `count` transport allocations of the process fail (0 stops failing).
void FailTransportAllocations(int32_t count);
// For the factories, before each allocation: true when this one must fail.
bool TakeAllocationFailure();
}  // namespace transport_testing

#endif  // CMGR_TRANSPORT_TRANSPORT_ALLOC_H_
