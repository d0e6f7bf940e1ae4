// The X11 backend: each visible top-level window is an X window of its own at the same place
// on the X screen, showing the window's pixels; the X server's pointer and key events take the
// one input path. The engine draws captions and frames itself, so the X windows are
// override-redirect: no window manager decorates or moves them, and both backends look alike.
//
// One thread owns the X connection. Windows' threads only queue requests for it (present these
// pixels, show, hide, move, forget) and wake it through a pipe.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ui/backend.h"
#include "platform/ui/scripted_user.h"
#include "platform/ui/window_core.h"

namespace kel::ui::internal {
namespace {

// Mirrors the program's top-level windows as X windows and turns X input into the engine's own.
// Changed records a handle in a set and writes a byte to a pipe; the loop in Run takes the whole
// set, and Update brings each X window into line with its Window before Blit copies the pixels. X
// events come back through Handle, which repaints or injects mouse and key input. Of the window
// bookkeeping only the dirty set is shared between threads, under the mutex; the two maps belong
// to the loop's thread and need no lock.
class X11Backend {
 public:
  // The static is initialized once even when several threads arrive together. A failed Open is
  // remembered as null, so it is not tried again. A backend that opened is never deleted, because
  // its detached thread goes on using it.
  static X11Backend* Get() {
    static X11Backend* backend = [] {
      auto* b = new X11Backend;
      if (!b->Open()) {
        delete b;
        return static_cast<X11Backend*>(nullptr);
      }
      return b;
    }();
    return backend;
  }

  void Changed(HWND top) {
    std::lock_guard<std::mutex> lock(m_);
    // A set, so several changes to one window before the loop's next pass cost one Update.
    dirty_.insert(top);
    // The handle goes in before the byte, so a woken loop finds it. The pipe does not block: if it
    // is full the write is dropped, which does no harm, since the bytes already there wake the
    // loop.
    const char c = 1;
    (void)!write(wake_[1], &c, 1);
  }

 private:
  // The geometry and map state last sent to the server; Update compares against them to send only
  // what changed.
  struct XWin {
    ::Window window = 0;
    int x = 0, y = 0, w = 0, h = 0;
    bool mapped = false;
  };

  bool Open() {
    // Comes before the other Xlib calls here, because the display is opened on the caller's thread
    // and then used on the loop's.
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
    return true;
  }

  void Run() {
    for (;;) {
      std::set<HWND> dirty;
      {
        std::lock_guard<std::mutex> lock(m_);
        // Swapping keeps the lock short: callers of Changed never wait for the X calls below.
        dirty.swap(dirty_);
      }
      for (HWND h : dirty) Update(h);
      XFlush(display_);
      // Events Xlib has already read into its own queue no longer make the socket readable, so
      // they must be drained before the poll.
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        Handle(e);
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, 1000);
      char buf[64];
      // Empties the pipe so old bytes do not wake the next poll. A change whose byte is swallowed
      // here is already in dirty_, which the next pass takes.
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  void Update(HWND hwnd) {
    auto w = FindWindowObject(hwnd);
    auto it = windows_.find(hwnd);
    // The window is gone from the table, so its X window and both map entries go together.
    if (!w) {
      if (it != windows_.end()) {
        XDestroyWindow(display_, it->second.window);
        by_x_.erase(it->second.window);
        windows_.erase(it);
      }
      return;
    }
    std::shared_ptr<Surface> surface;
    RECT r;
    bool visible;
    std::string title;
    {
      // Copies everything under the table lock so that the X calls run without it; the shared
      // pointer keeps the pixels alive afterwards.
      std::lock_guard<std::recursive_mutex> lock(TableLock());
      surface = w->surface;
      r = w->rect;
      visible = (w->style & WS_VISIBLE) != 0;
      title = w->text;
    }
    // X refuses a window of zero width or height, so an empty rectangle becomes 1 by 1.
    const int width = std::max<int>(1, r.right - r.left), height = std::max<int>(1, r.bottom - r.top);
    if (it == windows_.end()) {
      // A window that has never been shown gets no X window until it becomes visible.
      if (!visible) return;
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = 0;
      a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     KeyPressMask | KeyReleaseMask;
      XWin x;
      x.window = XCreateWindow(display_, DefaultRootWindow(display_), r.left, r.top, width, height, 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
      x.x = r.left, x.y = r.top, x.w = width, x.h = height;
      it = windows_.emplace(hwnd, x).first;
      by_x_[x.window] = hwnd;
    }
    XWin& x = it->second;
    XStoreName(display_, x.window, title.c_str());
    if (x.x != r.left || x.y != r.top || x.w != width || x.h != height) {
      XMoveResizeWindow(display_, x.window, r.left, r.top, width, height);
      x.x = r.left, x.y = r.top, x.w = width, x.h = height;
    }
    // Focus is taken only on the change from hidden to shown, not on each repaint, and after
    // mapping, since X refuses focus to a window that is not viewable.
    if (visible && !x.mapped) {
      XMapRaised(display_, x.window);
      XSetInputFocus(display_, x.window, RevertToParent, CurrentTime);
      x.mapped = true;
    } else if (!visible && x.mapped) {
      XUnmapWindow(display_, x.window);
      x.mapped = false;
    }
    if (visible && surface) Blit(x, *surface);
  }

  void Blit(const XWin& x, Surface& s) {
    // Cairo must finish pending drawing before its pixel memory is read directly.
    cairo_surface_flush(s.surface);
    // Copies only the overlap: a surface of 800x600 on an X window of 640x480 sends 640x480.
    const int w = std::min(x.w, s.width), h = std::min(x.h, s.height);
    // A 24-bit TrueColor visual takes the pixels as they are: 32-bit words 0x00RRGGBB.
    XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                                 static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))),
                                 ZPixmap, 0, reinterpret_cast<char*>(cairo_image_surface_get_data(s.surface)),
                                 static_cast<unsigned>(s.width), static_cast<unsigned>(s.height), 32, s.stride);
    if (!image) return;
    GC gc = DefaultGC(display_, DefaultScreen(display_));
    XPutImage(display_, x.window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    image->data = nullptr;  // the pixels stay the surface's
    XDestroyImage(image);
  }

  // Both letter cases give the capital's code: XK_c is XK_a + 2, so 'C'. Zero means no virtual
  // key, and Handle then tries the typed text.
  static UINT VirtualKey(KeySym k) {
    if (k >= XK_a && k <= XK_z) return static_cast<UINT>('A' + (k - XK_a));
    if (k >= XK_A && k <= XK_Z) return static_cast<UINT>('A' + (k - XK_A));
    if (k >= XK_0 && k <= XK_9) return static_cast<UINT>('0' + (k - XK_0));
    switch (k) {
      case XK_Tab: case XK_ISO_Left_Tab: return VK_TAB;
      case XK_Return: case XK_KP_Enter: return VK_RETURN;
      case XK_Escape: return VK_ESCAPE;
      case XK_BackSpace: return VK_BACK;
      case XK_space: return VK_SPACE;
      case XK_Left: return VK_LEFT;
      case XK_Right: return VK_RIGHT;
      case XK_Up: return VK_UP;
      case XK_Down: return VK_DOWN;
      case XK_Home: return VK_HOME;
      case XK_End: return VK_END;
      case XK_Prior: return VK_PRIOR;
      case XK_Next: return VK_NEXT;
      case XK_Delete: return VK_DELETE;
      case XK_F1: return VK_F1;
      case XK_F4: return VK_F4;
      case XK_Shift_L: case XK_Shift_R: return VK_SHIFT;
      case XK_Control_L: case XK_Control_R: return VK_CONTROL;
      case XK_Alt_L: case XK_Alt_R: return VK_MENU;
      default: return 0;
    }
  }

  void Handle(XEvent& e) {
    switch (e.type) {
      case Expose: {
        auto it = by_x_.find(e.xexpose.window);
        if (it != by_x_.end()) Update(it->second);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        // Root coordinates are screen coordinates, the same ones the windows are placed by.
        if (e.xbutton.button == Button1) InjectMouseButton(e.xbutton.x_root, e.xbutton.y_root, e.type == ButtonPress);
        break;
      case MotionNotify:
        InjectMouseMove(e.xmotion.x_root, e.xmotion.y_root);
        break;
      case KeyPress:
      case KeyRelease: {
        char text[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        const UINT vk = VirtualKey(sym);
        // A key goes one way or the other, never both. Shift+5 on a US layout gives the percent
        // keysym, which has no virtual key, so its press injects the character '%' and its release
        // nothing.
        if (vk) {
          InjectKey(vk, e.type == KeyPress);
        } else if (e.type == KeyPress && n == 1) {
          InjectChar(text[0]);
        }
        break;
      }
    }
  }

  Display* display_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::set<HWND> dirty_;
  std::map<HWND, XWin> windows_;
  // The reverse of windows_, to find the handle for an Expose; Update adds and removes entries in
  // both.
  std::map<::Window, HWND> by_x_;
};

}  // namespace

// Decided on the first call and kept, so later changes to the environment have no effect. A
// KEL_UI_BACKEND value other than the two known ones falls through to DISPLAY, where an empty
// value counts as no display.
bool UseX11Backend() {
  static const bool x11 = [] {
    const char* choice = std::getenv("KEL_UI_BACKEND");
    if (choice && std::strcmp(choice, "offscreen") == 0) return false;
    if (choice && std::strcmp(choice, "x11") == 0) return true;
    const char* display = std::getenv("DISPLAY");
    return display && *display;
  }();
  return x11;
}

// Does nothing when the X backend is not chosen or could not be opened.
void BackendWindowChanged(HWND top) {
  if (!UseX11Backend() || !top) return;
  if (X11Backend* b = X11Backend::Get()) b->Changed(top);
}

}  // namespace kel::ui::internal
