// Windows across the processes of one machine.
//
// Window handles are unique on the machine and never reused: each process takes blocks of
// handles from a counter in the machine's run directory (run/ui/counter, under a lock), so a
// handle that one process keeps in shared memory or a file names exactly one window for every
// process, for good.
//
// A process's top-level windows are entered in run/ui/windows/<handle> (its pid and the
// process's start time) while they live. For another process:
//   - IsWindow(handle) is true while the entry exists and its process still runs (a killed
//     process's windows are gone even though nobody removed their entries);
//   - PostMessageA(handle, msg, wParam, lParam) sends the four values, 32 bits each, to the
//     owning process's socket run/ui/<pid>.sock, which posts them to the window. The kernel
//     tells the receiver who sent them: only the owner's own account may post; anything else,
//     a malformed datagram, or a handle that is not one of the receiver's live top-level
//     windows, is dropped.
// Sends, pointers and child windows do not cross processes.
#ifndef PLATFORM_UI_REMOTE_WINDOWS_H_
#define PLATFORM_UI_REMOTE_WINDOWS_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/ui/user.h"

namespace kel::ui::internal {

// The next window handle of this process (from its block of the machine's handles).
HWND AllocateWindowHandle();
// Enters or removes a top-level window of this process in the machine's table.
void PublishTopLevel(HWND hwnd);
void WithdrawTopLevel(HWND hwnd);
// For handles of other processes.
bool IsRemoteWindow(HWND hwnd);
bool PostRemote(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The datagram a remote post travels in: hwnd, message, wParam, lParam, each u32 little-endian.
struct RemotePost {
  uint32_t hwnd, msg, wparam, lparam;
};
inline constexpr size_t kRemotePostSize = 16;
void EncodeRemotePost(const RemotePost& post, uint8_t out[kRemotePostSize]);
// Empty for anything but exactly 16 bytes.
std::optional<RemotePost> DecodeRemotePost(const uint8_t* data, size_t size);

}  // namespace kel::ui::internal

#endif  // PLATFORM_UI_REMOTE_WINDOWS_H_
