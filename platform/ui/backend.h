// The display backends: offscreen by default, X11 when DISPLAY is set (KEL_UI_BACKEND
// "offscreen" or "x11" chooses either). Offscreen, windows live only as pixels; on X11 each
// visible top-level window is also shown on the X server, and its events are input.
#ifndef PLATFORM_UI_BACKEND_H_
#define PLATFORM_UI_BACKEND_H_

#include "platform/ui/user.h"

namespace kel::ui::internal {

bool UseX11Backend();
// A top-level window was painted, shown, hidden, moved or destroyed.
void BackendWindowChanged(HWND top);

}  // namespace kel::ui::internal

#endif  // PLATFORM_UI_BACKEND_H_
