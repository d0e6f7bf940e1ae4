// The X11 backend under a virtual X server that the test starts: `kelui show` puts its dialog
// on the X screen with the very pixels of the offscreen render, and a press of OK through the
// X server's test extension ends it with IDOK.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/ui/screen.h"
#include "platform/ui/scripted_user.h"
#include "platform/ui/user.h"
#include "platform/win32/module/module.h"
#include "testing/temp_machine.h"
#include "tests/child_process.h"

// X's headers come last: their macros (None, Bool, Status) would clash with the test's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(60);

::Window FindByName(Display* d, ::Window parent, const std::string& name) {
  ::Window root, up, *children = nullptr;
  unsigned n = 0;
  ::Window found = 0;
  // Looks at direct children only. That is enough under the root window here, as the test starts
  // no window manager that would put the dialog inside a frame.
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* title = nullptr;
    if (XFetchName(d, children[i], &title) && title) {
      // The first match ends the loop through `found`; the title and the child list are Xlib's
      // allocations and go back through XFree.
      if (name == title) found = children[i];
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

// The X window's pixels equal the PNG's (every pixel, colour only).
bool SamePixels(Display* d, ::Window w, cairo_surface_t* png, std::string* why) {
  const int width = cairo_image_surface_get_width(png), height = cairo_image_surface_get_height(png);
  XWindowAttributes a;
  // The state is checked before the pixels are fetched: XGetImage on a window that is not viewable
  // is an X error, and Xlib's default handler ends the process on one.
  if (!XGetWindowAttributes(d, w, &a) || a.width != width || a.height != height || a.map_state != IsViewable) {
    *why = "size or state differs";
    return false;
  }
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned char* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  int differ = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The stride counts bytes, so the row is found before the cast to pixels. The mask drops the
      // top byte, which holds no colour: 0xFF336699 and 0x00336699 both compare as 0x336699.
      const uint32_t want = reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
      const uint32_t got = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
      if (want != got) ++differ;
    }
  XDestroyImage(image);
  *why = std::to_string(differ) + " pixels differ";
  return differ == 0;
}

TEST(X11BackendTest, ShowOnXvfbLooksLikeTheRenderAndOkEndsIt) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  kel::testing::TempMachine machine;
  // This process draws offscreen; the program under test draws on the X server.
  setenv("KEL_UI_BACKEND", "offscreen", 1);
  const HMODULE module = LoadLibraryA("KELRSC.DLL");
  ASSERT_NE(module, 0u);
  const HWND expected = CreateDialogParamA(module, MAKEINTRESOURCEA(27050), 0, kel::ui::DefaultDialogProc, 0);
  ASSERT_NE(expected, 0u);
  ShowWindow(expected, SW_SHOW);
  const std::string png_path = machine.root() + "/expected.png";
  ASSERT_TRUE(kel::ui::SaveWindowPng(expected, png_path));
  // Both rectangles must be read while the dialog exists. Only their difference is used later, so
  // its offscreen position does not matter.
  RECT window, ok;
  GetWindowRect(expected, &window);
  GetWindowRect(GetDlgItem(expected, IDOK), &ok);
  DestroyWindow(expected);

  // A display number nobody holds.
  int number = 90 + static_cast<int>(getpid() % 100);
  while (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
  // The search starts at 90 plus the process ID modulo 100, so tests running side by side tend to
  // begin apart: process 1234 starts at 124 and moves up past each lock file it finds.
  const std::string display = ":" + std::to_string(number);
  auto xvfb = kel::testing::ChildProcess::Start(
      {"/usr/bin/Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  ASSERT_NE(xvfb, nullptr);
  Display* d = nullptr;
  // The server needs a moment before it accepts connections, so opening is tried again until it
  // works, the time is up or the server has exited.
  for (auto end = Clock::now() + kWait; !d && Clock::now() < end && xvfb->Running();) {
    d = XOpenDisplay(display.c_str());
    if (!d) std::this_thread::yield();
  }
  ASSERT_NE(d, nullptr) << xvfb->Output();

  // Set only now, after the expected picture was drawn, because the child takes both variables
  // from this environment.
  setenv("DISPLAY", display.c_str(), 1);
  setenv("KEL_UI_BACKEND", "x11", 1);
  auto show = kel::testing::ChildProcess::Start(
      {std::string(KEL_BIN_DIR) + "/kelui", "show", "KELRSC.DLL", "27050"});
  ASSERT_NE(show, nullptr);
  cairo_surface_t* png = cairo_image_surface_create_from_png(png_path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  ::Window w = 0;
  std::string why = "no window";
  bool same = false;
  // The window can be found before it is mapped or fully painted, so a mismatch is only a reason
  // to look again. `why` keeps the last mismatch for the failure message.
  for (auto end = Clock::now() + kWait; !same && Clock::now() < end && show->Running();) {
    if (!w) w = FindByName(d, DefaultRootWindow(d), "Client Installation");
    if (w) same = SamePixels(d, w, png, &why);
    if (!same) std::this_thread::yield();
  }
  cairo_surface_destroy(png);
  ASSERT_TRUE(same) << why << "\n" << show->Output();

  // The X screen as a person sees it, for build/ui-shots.
  {
    XImage* screen = XGetImage(d, DefaultRootWindow(d), 0, 0, 1024, 768, AllPlanes, ZPixmap);
    ASSERT_NE(screen, nullptr);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1024, 768);
    // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards, or it
    // may work from stale contents.
    cairo_surface_flush(out);
    for (int y = 0; y < 768; ++y)
      for (int x = 0; x < 1024; ++x)
        reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(out) + y * cairo_image_surface_get_stride(out))[x] =
            static_cast<uint32_t>(XGetPixel(screen, x, y)) & 0xFFFFFF;
    cairo_surface_mark_dirty(out);
    fs::create_directories(std::string(KEL_BIN_DIR) + "/../ui-shots");
    cairo_surface_write_to_png(out, (std::string(KEL_BIN_DIR) + "/../ui-shots/xvfb-27050.png").c_str());
    cairo_surface_destroy(out);
    XDestroyImage(screen);
  }

  // Press OK where it lies on the X screen.
  int wx = 0, wy = 0;
  ::Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &wx, &wy, &child);
  // The button's centre is taken relative to the dialog and moved to the X window's origin. With
  // wx 100, window.left 50 and OK from 150 to 230, x is 100 + 190 - 50 = 240.
  const int x = wx + (ok.left + ok.right) / 2 - window.left, y = wy + (ok.top + ok.bottom) / 2 - window.top;
  // A button event acts where the pointer is, so the motion comes first, and a click needs both
  // the press and the release.
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  // Without the flush the events could stay in Xlib's buffer while the test waits for the program
  // to end.
  XFlush(d);
  int code = -1;
  ASSERT_TRUE(show->Wait(60000, &code)) << show->Output();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(show->Output(), "IDOK\n");
  XCloseDisplay(d);
  unsetenv("DISPLAY");
  // Later tests in this process must not be left with the x11 backend, whose server ends with this
  // test.
  setenv("KEL_UI_BACKEND", "offscreen", 1);
  FreeLibrary(module);
}

}  // namespace
