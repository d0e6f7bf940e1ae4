// Helpers for the transport tests: knowing that another thread is really blocked in a socket
// call before closing its transport under it.
#ifndef CMGR_TRANSPORT_TRANSPORT_TEST_UTIL_H_
#define CMGR_TRANSPORT_TRANSPORT_TEST_UTIL_H_

#include <cstdint>

namespace transport_testing {

enum class BlockingCall { kAccept, kReceive, kSend };

// Waits (at most a few seconds) until the thread with kernel id `tid` of this process sleeps in
// the system call that `call` makes. False when it never gets there.
bool WaitUntilBlockedIn(uint32_t tid, BlockingCall call);

// The number of descriptors this process has open.
int32_t OpenDescriptorCount();

}  // namespace transport_testing

#endif  // CMGR_TRANSPORT_TRANSPORT_TEST_UTIL_H_
