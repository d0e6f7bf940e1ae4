// Painting: DCs of windows, the default window procedure, the engine's captions and frames,
// the screen and its PNGs, icons and cursors, key state.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/ui/screen.h"
#include "platform/ui/window_core.h"

namespace kel::ui::internal {
namespace {

// Windows here draw into a pixel surface held by their top-level window, and a DC is a view on
// that surface with its own origin and clip. Painting runs from an invalid flag through a WM_PAINT
// dispatch to BeginPaint, which clears the flag and has the background erased; the frame, caption
// and scroll bars are drawn separately with a DC covering the whole window. The PNG functions
// first ask a window to finish its pending painting, then copy its surface. Window fields are
// shared under TableLock, while icons and input state have locks of their own.
int IniInt(const char* key, int fallback, int min, int max) {
  auto machine = kel::CurrentMachine();
  if (!machine) return fallback;
  const std::string v = machine->ini().Get("display", key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  // Trailing text such as "1024px" leaves `end` short of the terminator, so the whole value is
  // dropped for the fallback instead of being read as 1024.
  if (!end || *end != '\0' || n < min || n > max) return fallback;
  return static_cast<int>(n);
}

// A change of size swaps in a new surface, and pixels drawn earlier are not carried over. Callers
// hold a shared pointer, so a surface already handed out outlives its replacement.
std::shared_ptr<Surface> EnsureSurface(const std::shared_ptr<Window>& top) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // A window collapsed to nothing still gets a 1 x 1 surface, so later code need not handle an
  // empty one.
  const int w = std::max<int>(1, top->rect.right - top->rect.left);
  const int h = std::max<int>(1, top->rect.bottom - top->rect.top);
  if (!top->surface || top->surface->width != w || top->surface->height != h)
    top->surface = std::make_shared<Surface>(w, h, false);
  return top->surface;
}

// The part of the top-level window's pixels that a window may draw on: its own rectangle
// within every ancestor's client area.
RECT VisibleClip(HWND hwnd, RECT own) {
  RECT clip = own;
  // The walk ends at the top-level window, which is not its own child, so that window's client
  // area is intersected separately below. The IsChild test also keeps the walk from crossing to an
  // owner window, which GetParent can return for a popup.
  for (HWND p = GetParent(hwnd); p && IsChild(TopLevelOf(hwnd), p); p = GetParent(p)) {
    RECT pc = ClientInTopLevel(p, nullptr);
    // With a clip of (10,10)-(110,60) and a parent client of (0,30)-(80,200), (10,30)-(80,60)
    // remains. Rectangles that don't meet leave an empty clip, so nothing is drawn.
    IntersectRect(&clip, &clip, &pc);
  }
  const HWND top = TopLevelOf(hwnd);
  if (top != hwnd) {
    RECT tc = ClientInTopLevel(top, nullptr);
    IntersectRect(&clip, &clip, &tc);
  }
  return clip;
}

HDC WindowDc(HWND hwnd, bool whole_window) {
  auto w = FindWindowObject(hwnd);
  if (!w) return 0;
  HWND top_handle = 0;
  RECT client = ClientInTopLevel(hwnd, &top_handle);
  auto top = FindWindowObject(top_handle);
  if (!top) return 0;
  auto surface = EnsureSurface(top);
  RECT area = client;
  if (whole_window) {
    RECT wr, tr;
    GetWindowRect(hwnd, &wr);
    GetWindowRect(top_handle, &tr);
    // Screen coordinates become surface coordinates: a window at (130,90) inside a top-level
    // window at (100,50) starts at (30,40) on the surface.
    OffsetRect(&wr, -tr.left, -tr.top);
    area = wr;
  }
  // A top-level window is clipped to the requested area alone. VisibleClip would cut it down to
  // its client area and so remove its caption and frame.
  RECT clip = top_handle == hwnd ? area : VisibleClip(hwnd, area);
  return CreateSurfaceDc(surface, area.left, area.top, clip, hwnd);
}

// Draws four one-pixel strips. The top and left strips stop one pixel short, so the top-right and
// bottom-left corners take the bottom_right colour: in a 10 x 10 rectangle the top strip covers x
// 0 to 8 and the right strip owns x 9.
void Frame3d(HDC hdc, RECT r, COLORREF top_left, COLORREF bottom_right) {
  HBRUSH a = CreateSolidBrush(top_left), b = CreateSolidBrush(bottom_right);
  RECT t{r.left, r.top, r.right - 1, r.top + 1}, l{r.left, r.top, r.left + 1, r.bottom - 1};
  RECT bo{r.left, r.bottom - 1, r.right, r.bottom}, ri{r.right - 1, r.top, r.right, r.bottom};
  FillRect(hdc, &t, a);
  FillRect(hdc, &l, a);
  FillRect(hdc, &bo, b);
  FillRect(hdc, &ri, b);
  DeleteObject(a);
  DeleteObject(b);
}

}  // namespace

// A size outside the range yields the default, not the nearest limit: a width of 100 gives 1024,
// not 320.
int ScreenWidth() { return IniInt("width", 1024, 320, 8192); }
int ScreenHeight() { return IniInt("height", 768, 200, 8192); }
int ScreenDpi() { return IniInt("dpi", 96, 48, 480); }

// Two nested one-pixel frames make an edge two pixels thick; swapping the dark and light sides
// makes it look pushed in. `r` is a copy, so shrinking it leaves the caller's rectangle alone.
void DrawRaised(HDC hdc, RECT r, bool pressed) {
  if (pressed) {
    Frame3d(hdc, r, RGB(0, 0, 0), RGB(255, 255, 255));
    InflateRect(&r, -1, -1);
    Frame3d(hdc, r, RGB(128, 128, 128), RGB(192, 192, 192));
  } else {
    Frame3d(hdc, r, RGB(192, 192, 192), RGB(0, 0, 0));
    InflateRect(&r, -1, -1);
    Frame3d(hdc, r, RGB(255, 255, 255), RGB(128, 128, 128));
  }
}

void DrawSunken(HDC hdc, RECT r) {
  Frame3d(hdc, r, RGB(128, 128, 128), RGB(255, 255, 255));
  InflateRect(&r, -1, -1);
  Frame3d(hdc, r, RGB(0, 0, 0), RGB(192, 192, 192));
}

void PaintNonClient(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w) return;
  // In Win32 a child window's menu slot carries its control id, so a child must not be given a
  // menu bar on the strength of that field.
  const bool has_menu = !(w->style & WS_CHILD) && w->menu;
  // `in` depends on the styles and menu bar alone and places the edge and menu below; `all` is
  // asked of the window itself and decides whether there is anything to paint.
  const RECT in = NonClientInsets(w->style, w->ex_style, has_menu);
  const RECT all = WindowInsets(*w);
  if (all.left == 0 && all.top == 0 && all.right == 0 && all.bottom == 0) return;
  HDC hdc = WindowDc(hwnd, true);
  if (!hdc) return;
  RECT r{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  const bool framed = (w->style & WS_CAPTION) == WS_CAPTION || (w->style & (WS_DLGFRAME | WS_THICKFRAME)) ||
                      (w->ex_style & WS_EX_DLGMODALFRAME);
  if (framed) {
    DrawRaised(hdc, r, false);
    RECT face = r;
    // The raised edge takes two pixels and this ring a third; a sizing frame adds a fourth. These
    // widths must agree with `frame` below, which places the caption.
    InflateRect(&face, -2, -2);
    FrameRect(hdc, &face, GetSysColorBrush(COLOR_BTNFACE));
    if (w->style & WS_THICKFRAME) {
      InflateRect(&face, -1, -1);
      FrameRect(hdc, &face, GetSysColorBrush(COLOR_BTNFACE));
    }
  } else if (w->style & WS_BORDER) {
    FrameRect(hdc, &r, GetStockObject(BLACK_BRUSH));
  }
  if (w->ex_style & WS_EX_CLIENTEDGE) {
    // The sunken edge is two pixels thick and ends where the inset does. With a left inset of 5, f
    // is 3 and the edge fills columns 3 and 4.
    const int f = in.left - 2;
    RECT e{f, in.top - 2, r.right - f, r.bottom - f};
    DrawSunken(hdc, e);
  }
  const int frame = framed ? ((w->style & WS_THICKFRAME) ? 4 : 3) : (w->style & WS_BORDER ? 1 : 0);
  // WS_CAPTION is made of two bits, one of them WS_BORDER. Without the comparison a window with
  // just a thin border would pass and get a title bar.
  if ((w->style & WS_CAPTION) == WS_CAPTION) {
    const bool active = GetForegroundWindow() == TopLevelOf(hwnd);
    // The bar gives up its last row to the separator, so both together fill SM_CYCAPTION rows. For
    // a metric of 19 and a frame of 3, the bar covers rows 3 to 20 and the separator row 21.
    RECT bar{frame, frame, r.right - frame, frame + GetSystemMetrics(SM_CYCAPTION) - 1};
    FillRect(hdc, &bar, GetSysColorBrush(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
    RECT sep{bar.left, bar.bottom, bar.right, bar.bottom + 1};
    FillRect(hdc, &sep, GetSysColorBrush(COLOR_BTNFACE));
    HFONT caption_font = CreateFontA(-11, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "MS Sans Serif");
    HGDIOBJ old = SelectObject(hdc, caption_font);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
    RECT text = bar;
    text.left += 4;
    // The close box starts 18 pixels from the bar's right end, so 22 keeps a gap of 4 between it
    // and the title.
    text.right -= (w->style & WS_SYSMENU) ? 22 : 4;
    // DT_NOPREFIX shows an ampersand in the title as it is, instead of underlining the next
    // letter.
    DrawTextA(hdc, w->text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    // GDI objects must be selected out of a DC before they are deleted, so the old font goes back
    // first; the pen below follows the same order.
    SelectObject(hdc, old);
    DeleteObject(caption_font);
    if (w->style & WS_SYSMENU) {
      // The close box.
      RECT box{bar.right - 18, bar.top + 2, bar.right - 2, bar.bottom - 2};
      FillRect(hdc, &box, GetSysColorBrush(COLOR_BTNFACE));
      DrawRaised(hdc, box, false);
      HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
      HGDIOBJ op = SelectObject(hdc, pen);
      // Two passes, one pixel apart, make each stroke of the cross two pixels wide.
      for (int d = 0; d < 2; ++d) {
        MoveToEx(hdc, box.left + 4 + d, box.top + 3, nullptr);
        LineTo(hdc, box.right - 5 + d, box.bottom - 3);
        MoveToEx(hdc, box.right - 5 + d, box.top + 3, nullptr);
        LineTo(hdc, box.left + 4 + d, box.bottom - 3);
      }
      SelectObject(hdc, op);
      DeleteObject(pen);
    }
  }
  if (has_menu) {
    RECT bar{frame, in.top - GetSystemMetrics(SM_CYMENU), r.right - frame, in.top};
    DrawMenuBar(hdc, w->menu, bar);
  }
  RECT v, h;
  ScrollBarRects(*w, &v, &h);
  // The loop index doubles as the SB_HORZ or SB_VERT constant and as the index into w->scroll. An
  // empty rectangle means the window lacks that bar.
  for (int b = 0; b < 2; ++b) {
    const RECT bar = b == SB_VERT ? v : h;
    if (bar.right <= bar.left) continue;
    HBRUSH track = CreateSolidBrush(RGB(224, 224, 224));
    FillRect(hdc, &bar, track);
    DeleteObject(track);
    const ScrollBarState s = w->scroll[b];
    const int arrow = GetSystemMetrics(SM_CXVSCROLL);
    const bool vertical = b == SB_VERT;
    const int length = vertical ? bar.bottom - bar.top : bar.right - bar.left;
    RECT first = vertical ? RECT{bar.left, bar.top, bar.right, bar.top + arrow} : RECT{bar.left, bar.top, bar.left + arrow, bar.bottom};
    RECT last = vertical ? RECT{bar.left, bar.bottom - arrow, bar.right, bar.bottom} : RECT{bar.right - arrow, bar.top, bar.right, bar.bottom};
    for (RECT* a : {&first, &last}) {
      FillRect(hdc, a, GetSysColorBrush(COLOR_BTNFACE));
      DrawRaised(hdc, *a, false);
    }
    // The thumb is as long as an arrow, so the bar must hold more than three such lengths.
    // Requiring max > min also keeps the division below from dividing by zero.
    if (!s.disabled && s.max > s.min && length > 3 * arrow) {
      // With a length of 116, arrows of 16 and a position of 25 in 0 to 100, the thumb starts at
      // 16 + 68 * 25 / 100 = 33. At 100 it starts at 84 and ends at 100, right against the last
      // arrow.
      const int at = arrow + (length - 3 * arrow) * (s.pos - s.min) / (s.max - s.min);
      RECT thumb = vertical ? RECT{bar.left, bar.top + at, bar.right, bar.top + at + arrow}
                            : RECT{bar.left + at, bar.top, bar.left + at + arrow, bar.bottom};
      FillRect(hdc, &thumb, GetSysColorBrush(COLOR_BTNFACE));
      DrawRaised(hdc, thumb, false);
    }
  }
  // When both bars are present, the square where they meet belongs to neither and would keep stale
  // pixels.
  if (v.right > v.left && h.right > h.left) {
    RECT corner{v.left, h.top, v.right, h.bottom};
    FillRect(hdc, &corner, GetSysColorBrush(COLOR_BTNFACE));
  }
  DeleteDC(hdc);
}

// Each round searches again from the top, because the procedure just run may have destroyed,
// hidden or invalidated windows. The table lock covers the search but is released before the
// dispatch, so window procedures don't run under this function's lock.
void UpdateTree(HWND top) {
  // Parents first; a bounded number of rounds, since a procedure may invalidate again.
  for (int round = 0; round < 10000; ++round) {
    HWND next = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(TableLock());
      std::vector<HWND> stack{top};
      while (!stack.empty() && !next) {
        const HWND h = stack.back();
        stack.pop_back();
        auto w = FindWindowObject(h);
        // Skipping a hidden window here also skips its descendants, since its children are never
        // pushed.
        if (!w || !(w->style & WS_VISIBLE)) continue;
        if (w->invalid) {
          next = h;
          break;
        }
        // Pushing in reverse makes the first child come off the stack first: for A, B, C the order
        // pushed is C, B, A.
        for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) stack.push_back(*it);
      }
    }
    if (!next) return;
    MSG m{next, WM_PAINT, 0, 0, 0, {0, 0}};
    DispatchMessageA(&m);
  }
}

}  // namespace kel::ui::internal

using namespace kel::ui::internal;

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
  auto w = FindWindowObject(hwnd);
  if (!w) return 0;
  HDC hdc = WindowDc(hwnd, false);
  const bool erase = w->erase;
  // Both flags are cleared before the erase message goes out. An invalidation made while erasing
  // therefore survives and leads to another paint.
  w->invalid = false;
  w->erase = false;
  BOOL erased = TRUE;
  if (erase) erased = SendMessageA(hwnd, WM_ERASEBKGND, hdc, 0) ? TRUE : FALSE;
  if (paint) {
    paint->hdc = hdc;
    // fErase tells the caller that the background is still its job, which happens when the
    // WM_ERASEBKGND handler returned 0. The default procedure does that for a class without a
    // brush.
    paint->fErase = erased ? FALSE : TRUE;
    // Invalidity is kept as a flag without a region, so the paint rectangle is the full client
    // area.
    GetClientRect(hwnd, &paint->rcPaint);
  }
  return hdc;
}

// BeginPaint creates a DC for each call and this deletes it, so the two must be paired with the
// same structure.
BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
  if (paint) DeleteDC(paint->hdc);
  return TRUE;
}

HDC GetDC(HWND hwnd) {
  // Win32 uses a null window to ask for the screen's DC; here that request is refused with an
  // error code.
  if (hwnd == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return WindowDc(hwnd, false);
}

int ReleaseDC(HWND, HDC hdc) { return DeleteDC(hdc) ? 1 : 0; }

// `w` is a shared pointer, so the window object stays alive for the rest of the call even when a
// case destroys the window.
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = FindWindowObject(hwnd);
  if (!w) return 0;
  switch (msg) {
    // Win32 abandons the creation of a window whose WM_NCCREATE returns FALSE, so the default has
    // to agree.
    case WM_NCCREATE: return TRUE;
    case WM_SETTEXT: {
      {
        std::lock_guard<std::recursive_mutex> lock(TableLock());
        w->text = lp ? reinterpret_cast<const char*>(lp) : "";
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case WM_GETTEXT: {
      // A zero size must be turned away here, because the subtraction below would wrap to a huge
      // count.
      if (!lp || wp == 0) return 0;
      std::lock_guard<std::recursive_mutex> lock(TableLock());
      // wp counts the terminator: for "Report" and a size of 5, four characters are copied, giving
      // "Repo", and 4 is returned.
      const size_t n = std::min(w->text.size(), static_cast<size_t>(wp) - 1);
      std::memcpy(reinterpret_cast<char*>(lp), w->text.data(), n);
      reinterpret_cast<char*>(lp)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard<std::recursive_mutex> lock(TableLock());
      return static_cast<LRESULT>(w->text.size());
    }
    case WM_ERASEBKGND: {
      HBRUSH b = w->cls->wc.hbrBackground;
      if (!b) return 0;
      // A class background may name a system colour (its index plus one).
      if (b <= 31) b = GetSysColorBrush(static_cast<int>(b) - 1);
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(static_cast<HDC>(wp), &r, b);
      return 1;
    }
    // A procedure that ignores WM_PAINT still needs its invalid flag cleared. Without this pair
    // UpdateTree would pick the same window in round after round.
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SETFONT:
      w->font = static_cast<HFONT>(wp);
      if (lp) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return w->font;
    case WM_SETREDRAW:
      w->redraw = wp != 0;
      if (wp) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_SYSCOMMAND:
      // Win32 keeps the low four bits of wp for its own use, so they are masked off first: 0xF063
      // also matches.
      if ((wp & 0xFFF0) == 0xF060) SendMessageA(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_NCHITTEST: return 1;
    case WM_SYSKEYDOWN:
      // The close goes to the top-level window even if a child has the focus. Posting lets the key
      // message finish before the window is closed.
      if (wp == VK_F4) PostMessageA(TopLevelOf(hwnd), WM_CLOSE, 0, 0);
      return 0;
    default: return 0;
  }
}

// --- icons, cursors and keys ------------------------------------------------------------

namespace {
struct IconImage {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xAARRGGBB, top row first
};
// Guards the icon table and the handle counter. The mutex is allocated once and never freed, so it
// remains usable while static objects are being destroyed.
std::mutex& IconLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<HICON, IconImage>& Icons() {
  static auto* m = new std::map<HICON, IconImage>;
  return *m;
}

// The largest image of an icon file: a DIB twice its height (colour pixels, then the mask).
bool DecodeIcon(const uint8_t* d, size_t size, IconImage* out) {
  // Values are assembled byte by byte in little-endian order, so the data needs no alignment.
  // These readers don't check bounds; each use relies on a size test made before it.
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(d[at] | (d[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (size < 6 || u16(0) != 0 || (u16(2) != 1 && u16(2) != 2)) return false;
  const uint32_t count = u16(4);
  // The file starts with a 6-byte header and 16 bytes per image, so three images need at least 54
  // bytes.
  if (count == 0 || size < 6 + 16 * static_cast<size_t>(count)) return false;
  size_t best = 0;
  uint32_t best_w = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The width is stored in one byte, where 0 stands for 256. Among images of equal width the
    // first one wins, whatever its colour depth.
    const uint32_t w = d[6 + 16 * i] ? d[6 + 16 * i] : 256;
    if (w > best_w) best_w = w, best = i;
  }
  const size_t entry = 6 + 16 * best;
  const uint32_t bytes = u32(entry + 8), offset = u32(entry + 12);
  // Testing the offset first keeps `size - offset` from wrapping. The minimum of 40 bytes covers
  // the bitmap header read next.
  if (offset > size || bytes > size - offset || bytes < 40) return false;
  const uint8_t* dib = d + offset;
  auto du16 = [&](size_t at) { return static_cast<uint32_t>(dib[at] | (dib[at + 1] << 8)); };
  auto du32 = [&](size_t at) { return du16(at) | (du16(at + 2) << 16); };
  // An image stored as PNG fails here too, since its signature does not read as 40.
  if (du32(0) != 40) return false;
  const int32_t w = static_cast<int32_t>(du32(4));
  const int32_t h = static_cast<int32_t>(du32(8)) / 2;
  const uint32_t bpp = du16(14);
  if (w <= 0 || h <= 0 || w > 256 || h > 256 || (bpp != 32 && bpp != 24 && bpp != 8 && bpp != 4 && bpp != 1))
    return false;
  // A stored count of 0 means the full palette, so 4 bits per pixel gives 16 colours. The limit of
  // 256 is checked before the count is used to size the table.
  uint32_t colours = bpp <= 8 ? (du32(32) ? du32(32) : (1u << bpp)) : 0;
  if (colours > 256) return false;
  const size_t table = 40, pixels = table + colours * 4;
  // Rows are padded to four bytes: 17 pixels at 4 bits are 68 bits, which takes 12 bytes, while
  // the mask row for 17 pixels takes 4.
  const size_t row = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
  const size_t mask_row = ((static_cast<size_t>(w) + 31) / 32) * 4;
  // This one test covers the reads in the loops below. It is also the last way to fail, so `out`
  // is untouched when false is returned.
  if (pixels + row * h + mask_row * h > bytes) return false;
  out->width = w;
  out->height = h;
  out->pixels.assign(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y) {
    // Rows are stored bottom first, so y = 0 reads the last stored row of both the colours and the
    // mask.
    const uint8_t* r = dib + pixels + row * (h - 1 - y);
    const uint8_t* m = dib + pixels + row * h + mask_row * (h - 1 - y);
    for (int x = 0; x < w; ++x) {
      uint32_t p = 0, a = 0xFF;
      if (bpp == 32) {
        p = (r[x * 4 + 2] << 16) | (r[x * 4 + 1] << 8) | r[x * 4];
        a = r[x * 4 + 3];
      } else if (bpp == 24) {
        p = (r[x * 3 + 2] << 16) | (r[x * 3 + 1] << 8) | r[x * 3];
      } else {
        // The leftmost pixel sits in the highest bits: with 4 bits per pixel, the byte 0xA3 gives
        // index 10 for an even x and 3 for the odd x after it.
        uint32_t index = bpp == 8 ? r[x] : bpp == 4 ? (r[x / 2] >> (x % 2 ? 0 : 4)) & 0xF : (r[x / 8] >> (7 - x % 8)) & 1;
        // An index beyond a shortened palette is not looked up and leaves the pixel black.
        if (index < colours) {
          const uint8_t* c = dib + table + index * 4;
          p = (c[2] << 16) | (c[1] << 8) | c[0];
        }
      }
      // A set mask bit makes the pixel transparent even when a 32-bit image gives it an alpha.
      if (m[x / 8] & (0x80 >> (x % 8))) a = 0;
      else if (bpp != 32) a = 0xFF;
      out->pixels[static_cast<size_t>(y) * w + x] = (a << 24) | p;
    }
  }
  return true;
}

HICON AddIcon(IconImage image) {
  static uint32_t next = 0x00200000;
  std::lock_guard<std::mutex> lock(IconLock());
  // Handles start at 0x00200001, above the 16-bit ids that LoadCursorA returns as handles, so the
  // two cannot collide. The counter moves under the lock.
  const HICON h = ++next;
  Icons()[h] = std::move(image);
  return h;
}

HICON StockIcon(uintptr_t id) {
  // The system's icons: 32 x 32 discs and signs in their usual colours.
  static std::map<uintptr_t, HICON> made;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  // A new entry starts as 0, which means not drawn yet; afterwards each id keeps returning the
  // same handle.
  auto& h = made[id];
  if (h) return h;
  IconImage img;
  img.width = img.height = 32;
  img.pixels.assign(32 * 32, 0);
  uint32_t fill = 0xFF0000C0;  // application: navy
  if (id == 32513) fill = 0xFFE00000;      // hand / stop: red
  if (id == 32514 || id == 32516) fill = 0xFF0000FF;  // question, information: blue
  if (id == 32515) fill = 0xFFE0C000;      // exclamation: yellow
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The centre lies between pixels 15 and 16, which keeps the disc symmetric: columns 1 to 30
      // are touched and 0 and 31 stay transparent.
      const double dx = x - 15.5, dy = y - 15.5;
      if (dx * dx + dy * dy <= 15 * 15) img.pixels[y * 32 + x] = fill;
      // The sign's bar and dot in white.
      const bool bar = std::abs(dx) < 2 && ((id == 32515 || id == 32514) ? (y >= 6 && y <= 19) : (y >= 13 && y <= 25));
      const bool dot = std::abs(dx) < 2 && ((id == 32515 || id == 32514) ? (y >= 22 && y <= 25) : (y >= 7 && y <= 10));
      const bool cross = id == 32513 && (std::abs(dx - dy) < 2 || std::abs(dx + dy) < 2) && std::abs(dx) < 8 && std::abs(dy) < 8;
      if ((id != 32513 && id != 32512 && (bar || dot)) || cross) img.pixels[y * 32 + x] = 0xFFFFFFFF;
    }
  h = AddIcon(std::move(img));
  return h;
}
}  // namespace

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  if (instance == 0 && IS_INTRESOURCE(name) && reinterpret_cast<uintptr_t>(name) >= 32512)
    return StockIcon(reinterpret_cast<uintptr_t>(name));
  const uint8_t* data;
  size_t size;
  // The resource is decoded as a complete icon file, with header, entries and image data in one
  // block.
  if (!kel::FindResourceBytes(instance, name, RT_GROUP_ICON, &data, &size)) return 0;
  IconImage img;
  if (!DecodeIcon(data, size, &img)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return AddIcon(std::move(img));
}

BOOL DrawIcon(HDC hdc, int x, int y, HICON icon) {
  IconImage img;
  {
    // The image is copied out so that the lock is not held during the pixel loop below.
    std::lock_guard<std::mutex> lock(IconLock());
    auto it = Icons().find(icon);
    if (it == Icons().end()) return FALSE;
    img = it->second;
  }
  for (int j = 0; j < img.height; ++j)
    for (int i = 0; i < img.width; ++i) {
      const uint32_t p = img.pixels[static_cast<size_t>(j) * img.width + i];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      COLORREF c = RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
      if (a < 255) {
        const COLORREF under = GetPixel(hdc, x + i, y + j);
        // Weighted average by alpha: 200 over 100 at alpha 128 gives (200 * 128 + 100 * 127) / 255
        // = 150.
        auto mix = [&](int fg, int bg) { return (fg * static_cast<int>(a) + bg * (255 - static_cast<int>(a))) / 255; };
        c = RGB(mix(GetRValue(c), GetRValue(under)), mix(GetGValue(c), GetGValue(under)),
                mix(GetBValue(c), GetBValue(under)));
      }
      SetPixel(hdc, x + i, y + j, c);
    }
  return TRUE;
}

namespace {
// Guards the cursor shape and the key table. The cursor position does without it because it is a
// single atomic value.
std::mutex& InputLock() {
  static auto* m = new std::mutex;
  return *m;
}
// Keeping both coordinates in one atomic means a reader cannot see a new x together with an old y.
std::atomic<uint64_t> g_cursor{0};  // x in the low half, y in the high half
HCURSOR g_cursor_shape = 0;
uint8_t g_keys[256];
}  // namespace

HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) {
  // Without an instance the numeric id itself becomes the handle and no image is loaded; a string
  // name gives 0.
  if (instance == 0) return IS_INTRESOURCE(name) ? static_cast<HCURSOR>(reinterpret_cast<uintptr_t>(name)) : 0;
  const uint8_t* data;
  size_t size;
  if (!kel::FindResourceBytes(instance, name, RT_GROUP_CURSOR, &data, &size)) return 0;
  IconImage img;
  // DecodeIcon also accepts the cursor file type. The result shares the icon table, so DrawIcon
  // can draw a loaded cursor.
  if (!DecodeIcon(data, size, &img)) return 0;
  return AddIcon(std::move(img));
}

HCURSOR SetCursor(HCURSOR cursor) {
  std::lock_guard<std::mutex> lock(InputLock());
  // After the swap the parameter holds the previous shape, which is what the caller gets back.
  std::swap(g_cursor_shape, cursor);
  return cursor;
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  const uint64_t c = g_cursor.load(std::memory_order_relaxed);
  *point = {static_cast<int32_t>(static_cast<uint32_t>(c)), static_cast<int32_t>(static_cast<uint32_t>(c >> 32))};
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  // Going through uint32_t stops a negative x from spreading its sign into the y half: (-1, 2) is
  // stored as 0x00000002FFFFFFFF.
  g_cursor = static_cast<uint64_t>(static_cast<uint32_t>(x)) | (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 32);
  return TRUE;
}

SHORT GetKeyState(int vk) {
  std::lock_guard<std::mutex> lock(InputLock());
  // The down state is the top bit of a SHORT, so callers may test for a negative result. The
  // toggle bit is not reported.
  return (vk >= 0 && vk < 256 && g_keys[vk]) ? static_cast<SHORT>(0x8000) : 0;
}

SHORT GetAsyncKeyState(int vk) { return GetKeyState(vk); }

namespace kel::ui::internal {
void SetKeyDown(int vk, bool down) {
  std::lock_guard<std::mutex> lock(InputLock());
  if (vk >= 0 && vk < 256) g_keys[vk] = down ? 1 : 0;
}
}  // namespace kel::ui::internal

namespace kel::ui {

bool SaveWindowPng(HWND hwnd, const std::string& path) {
  const HWND top = internal::TopLevelOf(hwnd);
  if (!top) return false;
  // Pending painting is finished first so that the picture is current. The window is looked up
  // after this, since its procedures may have destroyed it.
  SendMessageA(top, internal::kMsgUpdateTree, 0, 0);
  std::shared_ptr<internal::Surface> surface;
  RECT r{};
  {
    auto w = internal::FindWindowObject(top);
    if (!w) return false;
    std::lock_guard<std::recursive_mutex> lock(internal::TableLock());
    // Holding the surface keeps these pixels alive if the window is resized or destroyed while the
    // file is written.
    surface = w->surface;
  }
  if (!surface) return false;
  if (hwnd == top) return internal::WritePng(*surface, path);
  // A child: its part of the top-level window's pixels.
  RECT wr, tr;
  GetWindowRect(hwnd, &wr);
  GetWindowRect(top, &tr);
  r = wr;
  // A child at (130,90)-(230,140) in a top-level window at (100,50) becomes (30,40)-(130,90),
  // which gives a 100 x 50 picture.
  OffsetRect(&r, -tr.left, -tr.top);
  internal::Surface part(r.right - r.left, r.bottom - r.top, false);
  cairo_t* cr = cairo_create(part.surface);
  // The negative offset moves the child's corner to the origin of the small surface.
  cairo_set_source_surface(cr, surface->surface, -r.left, -r.top);
  cairo_paint(cr);
  cairo_destroy(cr);
  return internal::WritePng(part, path);
}

std::shared_ptr<internal::Surface> ComposeScreen() {
  auto screen = std::make_shared<internal::Surface>(internal::ScreenWidth(), internal::ScreenHeight(), false);
  cairo_t* cr = cairo_create(screen->surface);
  const COLORREF desk = GetSysColor(COLOR_BACKGROUND);
  cairo_set_source_rgb(cr, GetRValue(desk) / 255.0, GetGValue(desk) / 255.0, GetBValue(desk) / 255.0);
  cairo_paint(cr);
  auto order = internal::TopLevelOrder();
  // Walking the order backwards draws its first window last, so that one covers the others.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto w = internal::FindWindowObject(*it);
    if (!w || !(w->style & WS_VISIBLE)) continue;
    SendMessageA(*it, internal::kMsgUpdateTree, 0, 0);
    std::shared_ptr<internal::Surface> s;
    RECT r;
    {
      // Surface and position are taken under one lock so that they belong to the same moment.
      std::lock_guard<std::recursive_mutex> lock(internal::TableLock());
      s = w->surface;
      r = w->rect;
    }
    if (!s) continue;
    cairo_surface_flush(s->surface);
    cairo_set_source_surface(cr, s->surface, r.left, r.top);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  return screen;
}

bool SaveScreenPng(const std::string& path) { return internal::WritePng(*ComposeScreen(), path); }

}  // namespace kel::ui
