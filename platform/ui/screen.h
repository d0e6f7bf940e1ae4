// The screen: a window or the whole screen as pixels and PNG files.
//
// The screen has the size and resolution of machine.ini's [display] section (width, height,
// dpi; 1024 x 768 at 96 by default). Every top-level window keeps its own pixels, which the
// engine paints (its caption and frame too) and its procedures draw into; a render repeats
// exactly on one machine.
#ifndef PLATFORM_UI_SCREEN_H_
#define PLATFORM_UI_SCREEN_H_

#include <memory>
#include <string>

#include "platform/ui/user.h"

namespace kel::ui {

namespace internal {
struct Surface;
}

// Paints what is invalid in the window's top-level window (on its own thread) and saves the
// window's part of it as PNG.
bool SaveWindowPng(HWND hwnd, const std::string& path);
// The desktop with every visible top-level window, back to front.
bool SaveScreenPng(const std::string& path);
std::shared_ptr<internal::Surface> ComposeScreen();

}  // namespace kel::ui

#endif  // PLATFORM_UI_SCREEN_H_
