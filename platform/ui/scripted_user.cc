/*
 * Plays the user for scripts: finds windows and controls, moves the mouse, clicks, types, and
 * picks list and menu items. Higher calls such as Click and PickMenuItem work out a screen point
 * or a key and go through the Inject functions, which choose a target window and post messages to
 * it. Mouse input goes to the capture holder or the window under the point, keys to the focus of
 * the foreground window. Posting does not wait, so the higher calls end by waiting until the
 * window is idle. The cursor, the key states and the last press carry over between calls.
 */
#include "platform/ui/scripted_user.h"

#include <algorithm>
#include <cstdlib>

#include "platform/core/clock.h"
#include "platform/ui/window_core.h"

namespace kel::ui {
namespace internal {
void SetKeyDown(int vk, bool down);
}
namespace {

using internal::FindWindowObject;

// The last press that could still become the first half of a double click; hwnd 0 means there is
// none. Guarded by InputMutex.
struct ClickMemory {
  HWND hwnd = 0;
  uint64_t time = 0;
  POINT pt{0, 0};
};

std::mutex& InputMutex() {
  // Allocated and not freed, so the mutex stays usable while static objects are destroyed at exit.
  static auto* m = new std::mutex;
  return *m;
}
ClickMemory g_last_down;

HWND CaptureHolder() {
  for (HWND top : internal::TopLevelOrder()) {
    auto w = FindWindowObject(top);
    if (!w) continue;
    std::lock_guard<std::mutex> lock(w->queue->m);
    // Capture is kept per message queue, so each top-level window's queue is asked in turn. A
    // holder destroyed in the meantime is passed over.
    if (w->queue->capture && IsWindow(w->queue->capture)) return w->queue->capture;
  }
  return 0;
}

bool Usable(HWND h) {
  for (HWND x = h; x; x = GetParent(x)) {
    if (!IsWindowEnabled(x)) return false;
    // A disabled parent blocks its children, so the walk goes up through WS_CHILD windows. It
    // stops at the first other window, because beyond that GetParent gives an owner, whose state
    // does not count.
    if (!(GetWindowLongA(x, GWL_STYLE) & WS_CHILD)) break;
  }
  return true;
}

// The focus window of the foreground window's thread, where keys go.
HWND KeyTarget() {
  const HWND fg = GetForegroundWindow();
  auto w = FindWindowObject(fg);
  if (!w) return 0;
  std::lock_guard<std::mutex> lock(w->queue->m);
  // Without a live focus window the keys go to the foreground window itself.
  return w->queue->focus && IsWindow(w->queue->focus) ? w->queue->focus : fg;
}

// A window that no longer exists counts as idle: a click on a closing button may destroy the very
// control being waited for.
bool WaitIdle(HWND hwnd, DWORD ms) { return !IsWindow(hwnd) || WaitForIdle(hwnd, ms); }

POINT Centre(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

}  // namespace

void InjectMouseMove(int x, int y) {
  SetCursorPos(x, y);
  const POINT pt{x, y};
  // With a capture the move goes to its holder even when the pointer is outside that window.
  HWND target = CaptureHolder();
  if (!target) target = WindowFromPoint(pt);
  if (!target || !Usable(target)) return;
  POINT c = pt;
  ScreenToClient(target, &c);
  PostMessageA(target, WM_MOUSEMOVE, 0, MAKELPARAM(c.x, c.y));
}

void InjectMouseButton(int x, int y, bool down) {
  SetCursorPos(x, y);
  // Recorded before a target is sought, so the button state is right even if no window takes the
  // click.
  internal::SetKeyDown(VK_LBUTTON, down);
  const POINT pt{x, y};
  HWND target = CaptureHolder();
  if (!target) target = WindowFromPoint(pt);
  if (!target || !Usable(target)) {
    MessageBeep(0);
    return;
  }
  const HWND top = internal::TopLevelOf(target);
  // A press anywhere but on an open popup menu closes the open popups.
  if (down && WindowClass(top) != "#32768") internal::CloseMenus();
  POINT c = pt;
  ScreenToClient(target, &c);
  RECT client;
  GetClientRect(target, &client);
  // The order of these tests matters. A window's scroll bars lie outside its client area, so they
  // must be tried before a child's border is ignored, and the menu bar before the rest of the
  // frame.
  if (!PtInRect(&client, c) && down && internal::PressScrollBar(target, pt)) return;
  if (!PtInRect(&client, c) && target != top) return;  // a child's border takes no click
  if (!PtInRect(&client, c) && target == top) {
    if (down && internal::PressMenuBar(top, pt)) return;
    // The frame or caption: only the close box acts.
    RECT wr;
    GetWindowRect(top, &wr);
    const RECT in = internal::NonClientInsets(static_cast<DWORD>(GetWindowLongA(top, GWL_STYLE)), 0, false);
    // The close box is 16 pixels wide at the right of the caption. With wr.right 400, wr.top 100,
    // in.left 4 and in.top 23 it spans x 378 to 394 and y 106 to 120.
    RECT close{wr.right - in.left - 18, wr.top + in.left + 2, wr.right - in.left - 2, wr.top + in.top - 3};
    // The box acts on release, and 0xF060 is SC_CLOSE. The window is asked to close by message and
    // may decline.
    if (!down && (GetWindowLongA(top, GWL_STYLE) & WS_SYSMENU) && PtInRect(&close, pt))
      PostMessageA(top, WM_SYSCOMMAND, 0xF060, 0);
    if (down && GetForegroundWindow() != top) SetForegroundWindow(top);
    return;
  }
  // A topmost window is not brought to the foreground by a click, so keys keep going where they
  // went before.
  if (down && GetForegroundWindow() != top && !(GetWindowLongA(top, GWL_EXSTYLE) & WS_EX_TOPMOST))
    SetForegroundWindow(top);
  UINT msg = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
  if (down) {
    std::lock_guard<std::mutex> lock(InputMutex());
    const uint64_t now = NowMs();
    auto w = FindWindowObject(target);
    const bool dbl_class = w && (w->cls->wc.style & CS_DBLCLKS);
    // A press is a double click when the class asks for them and it hits the same window in time,
    // within 2 pixels each way: after (100, 50), a press at (102, 49) counts and one at (103, 50)
    // starts anew.
    if (dbl_class && g_last_down.hwnd == target && now - g_last_down.time <= static_cast<uint64_t>(internal::DoubleClickTime()) &&
        std::abs(g_last_down.pt.x - x) <= 2 && std::abs(g_last_down.pt.y - y) <= 2) {
      msg = WM_LBUTTONDBLCLK;
      // Forgotten at once, so a third quick press is a single click and not another double.
      g_last_down = {};
    } else {
      g_last_down = {target, now, pt};
    }
  }
  PostMessageA(target, msg, down ? 1 : 0, MAKELPARAM(c.x, c.y));
}

void InjectKey(UINT vk, bool down) {
  // Set before the target and message are chosen, since GetKeyState below is asked about Alt.
  internal::SetKeyDown(static_cast<int>(vk), down);
  const HWND target = KeyTarget();
  if (!target) return;
  // Alt held turns other keys into system keys; the Alt key itself is posted as a plain one.
  const bool alt = GetKeyState(VK_MENU) < 0 && vk != VK_MENU;
  const UINT msg = alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
  // On release, bit 30 says the key was down before and bit 31 that it is going up; the low word
  // is a repeat count of 1.
  PostMessageA(target, msg, vk, down ? 1 : static_cast<LPARAM>(0xC0000001u));
}

void InjectChar(char c) {
  const HWND target = KeyTarget();
  if (!target) return;
  // The character travels in bits 16 to 23 under key code 0xE7, VK_PACKET: 'A' gives 0x00410001.
  // The cast to unsigned char keeps a byte such as 0xE9 from filling the bits above with its sign.
  const LPARAM lp = static_cast<LPARAM>((static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16) | 1);
  PostMessageA(target, WM_KEYDOWN, 0xE7, lp);
  PostMessageA(target, WM_KEYUP, 0xE7, lp | static_cast<LPARAM>(0xC0000000u));
}

HWND WaitForWindow(const std::string& caption, DWORD wait_ms) {
  const uint64_t deadline = NowMs() + wait_ms;
  for (;;) {
    for (HWND h : internal::TopLevelOrder()) {
      auto w = FindWindowObject(h);
      if (w && (w->style & WS_VISIBLE) && w->text == caption) return h;
    }
    // Tested after the scan, so a wait of 0 still looks once.
    if (NowMs() >= deadline) return 0;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    // Nothing notifies cv; it serves as a sleep of at most 20 ms of the NowMs clock, turned into
    // real time. Should the deadline pass between the two clock reads, the subtraction wraps and
    // min still picks 20.
    cv.wait_for(lock, RealSliceFor(std::min<uint64_t>(20, deadline - NowMs())));
  }
}

std::string PlainText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the mark and keeps the character after it: "E&xit" gives "Exit" and "A && B" gives "A
    // & B". An '&' at the very end stays.
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

namespace {
void Walk(HWND h, std::vector<HWND>* out) {
  auto w = FindWindowObject(h);
  if (!w) return;
  std::vector<HWND> children;
  {
    std::lock_guard<std::recursive_mutex> lock(internal::TableLock());
    // Copied under the lock so that the recursion runs without it. Parents come before their
    // children in the result, and h itself is not included.
    children = w->children;
  }
  for (HWND c : children) {
    out->push_back(c);
    Walk(c, out);
  }
}
}  // namespace

HWND FindControlById(HWND top, int id) {
  std::vector<HWND> all;
  Walk(top, &all);
  for (HWND h : all)
    if (GetWindowLongA(h, GWL_ID) == id) return h;
  return 0;
}

// Marks are removed on both sides, so "OK" and "&OK" find the same control. The first match in
// tree order wins.
HWND FindControlByText(HWND top, const std::string& text) {
  std::vector<HWND> all;
  Walk(top, &all);
  for (HWND h : all)
    if (PlainText(WindowText(h)) == PlainText(text)) return h;
  return 0;
}

std::vector<HWND> FindControlsByClass(HWND top, const std::string& class_name) {
  std::vector<HWND> all, out;
  Walk(top, &all);
  for (HWND h : all)
    if (WindowClass(h) == class_name) out.push_back(h);
  return out;
}

bool Click(HWND control, DWORD wait_ms) {
  if (!IsWindowVisible(control) || !Usable(control)) return false;
  const POINT p = Centre(control);
  InjectMouseMove(p.x, p.y);
  // The target is found from the point, not from the control: a window covering the control's
  // centre would get the click.
  InjectMouseButton(p.x, p.y, true);
  InjectMouseButton(p.x, p.y, false);
  return WaitIdle(control, wait_ms);
}

bool DoubleClick(HWND control, DWORD wait_ms) {
  if (!IsWindowVisible(control) || !Usable(control)) return false;
  const POINT p = Centre(control);
  for (int i = 0; i < 2; ++i) {
    InjectMouseButton(p.x, p.y, true);
    InjectMouseButton(p.x, p.y, false);
  }
  return WaitIdle(control, wait_ms);
}

bool Type(const std::string& text, DWORD wait_ms) {
  const HWND target = KeyTarget();
  if (!target) return false;
  // InjectChar looks up the focus anew for each character, while the wait below is for the window
  // that had it at the start.
  for (char c : text) InjectChar(c);
  return WaitIdle(target, wait_ms);
}

bool PressKey(UINT vk, bool shift, bool control, bool alt, DWORD wait_ms) {
  const HWND target = KeyTarget();
  if (!target) return false;
  if (shift) InjectKey(VK_SHIFT, true);
  if (control) InjectKey(VK_CONTROL, true);
  if (alt) InjectKey(VK_MENU, true);
  InjectKey(vk, true);
  // The key's messages are taken while it is still held, as when a person presses it.
  WaitIdle(target, wait_ms);
  // Released even if the wait above timed out, so no key stays recorded as held. Modifiers go up
  // in the reverse order of their press.
  InjectKey(vk, false);
  if (alt) InjectKey(VK_MENU, false);
  if (control) InjectKey(VK_CONTROL, false);
  if (shift) InjectKey(VK_SHIFT, false);
  return WaitIdle(target, wait_ms);
}

bool PickItem(HWND control, const std::string& text, DWORD wait_ms) {
  const std::string cls = WindowClass(control);
  HWND list = control;
  if (cls == "COMBOBOX") {
    if (!SendMessageA(control, CB_GETDROPPEDSTATE, 0, 0)) {
      RECT r;
      GetWindowRect(control, &r);
      // The drop-down arrow at the right end.
      InjectMouseButton(r.right - 8, (r.top + r.bottom) / 2, true);
      InjectMouseButton(r.right - 8, (r.top + r.bottom) / 2, false);
      if (!WaitIdle(control, wait_ms)) return false;
    }
    list = 0;
    for (HWND top : internal::TopLevelOrder()) {
      if (WindowClass(top) != "#KelComboPopup" || !IsWindowVisible(top)) continue;
      // The open list is a top-level window of its own that keeps its combo box's handle in its
      // user data; the list box is its first child.
      if (GetWindowLongPtrA(top, GWL_USERDATA) == static_cast<intptr_t>(control)) list = GetWindow(top, GW_CHILD);
    }
    if (!list) return false;
  } else if (cls != "LISTBOX") {
    return false;
  }
  // A start of -1 searches from the first item for the whole text; a negative result means there
  // is none.
  const int index = static_cast<int>(SendMessageA(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str())));
  if (index < 0) return false;
  // Bring the item into view, then click its row.
  const int rows_h = static_cast<int>(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
  RECT r;
  GetClientRect(list, &r);
  const int rows = std::max(1, static_cast<int>(r.bottom / std::max(1, rows_h)));
  int top = static_cast<int>(SendMessageA(list, LB_GETTOPINDEX, 0, 0));
  if (index < top || index >= top + rows) {
    // Makes the item the last visible row. With 5 rows and index 12 the top becomes 8. It is read
    // back because the list may settle on another value, and the click's y depends on it.
    SendMessageA(list, LB_SETTOPINDEX, static_cast<WPARAM>(std::max(0, index - rows + 1)), 0);
    top = static_cast<int>(SendMessageA(list, LB_GETTOPINDEX, 0, 0));
  }
  POINT p{4, (index - top) * rows_h + rows_h / 2};
  ClientToScreen(list, &p);
  InjectMouseButton(p.x, p.y, true);
  InjectMouseButton(p.x, p.y, false);
  return WaitIdle(list, wait_ms);
}

bool PickMenuItem(HWND top, const std::string& bar_item, const std::string& item, DWORD wait_ms) {
  const HMENU menu = GetMenu(top);
  if (!menu || !IsWindowVisible(top)) return false;
  RECT wr;
  GetWindowRect(top, &wr);
  const RECT in = internal::NonClientInsets(static_cast<DWORD>(GetWindowLongA(top, GWL_STYLE)),
                                            static_cast<DWORD>(GetWindowLongA(top, GWL_EXSTYLE)), true);
  // The insets include the menu bar here, so the bar is the strip of SM_CYMENU pixels just above
  // the client area.
  RECT bar{wr.left + in.left, wr.top + in.top - GetSystemMetrics(SM_CYMENU), wr.right - in.right, wr.top + in.top};
  const auto rects = internal::MenuBarItemRects(menu, bar);
  int index = -1;
  for (int i = 0; i < GetMenuItemCount(menu) && i < static_cast<int>(rects.size()); ++i) {
    char text[256];
    GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
    if (PlainText(text) == PlainText(bar_item)) index = i;
  }
  if (index < 0) return false;
  const RECT& r = rects[static_cast<size_t>(index)];
  InjectMouseButton((r.left + r.right) / 2, (r.top + r.bottom) / 2, true);
  InjectMouseButton((r.left + r.right) / 2, (r.top + r.bottom) / 2, false);
  // The popup must have been opened by the window's own thread before it can be looked for.
  if (!WaitIdle(top, wait_ms)) return false;
  HWND popup = 0;
  for (HWND h : internal::TopLevelOrder())
    if (WindowClass(h) == "#32768" && IsWindowVisible(h)) popup = h;
  const HMENU sub = GetSubMenu(menu, index);
  if (!popup || !sub) return false;
  int y = 2;
  for (int i = 0; i < GetMenuItemCount(sub); ++i) {
    char text[256];
    GetMenuStringA(sub, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
    const bool separator = GetMenuState(sub, static_cast<UINT>(i), MF_BYPOSITION) & MF_SEPARATOR;
    // These heights and the 2 pixels at the top must agree with the popup's layout. After one item
    // and a separator the next row starts at 2 + 18 + 8 = 28 and is clicked at 37.
    const int h = separator ? 8 : 18;
    if (!separator && PlainText(text) == PlainText(item)) {
      POINT p{20, y + h / 2};
      ClientToScreen(popup, &p);
      InjectMouseMove(p.x, p.y);
      InjectMouseButton(p.x, p.y, true);
      InjectMouseButton(p.x, p.y, false);
      return WaitIdle(top, wait_ms);
    }
    y += h;
  }
  // The item was not found; the popup opened above is left open.
  return false;
}

bool AnswerMessageBox(const std::string& caption, const std::string& button, DWORD wait_ms) {
  const HWND box = WaitForWindow(caption, wait_ms);
  if (!box) return false;
  // Each of the three steps gets the full wait_ms, so the call may take up to three times as long.
  if (!WaitIdle(box, wait_ms)) return false;
  const HWND b = FindControlByText(box, button);
  return b && Click(b, wait_ms);
}

std::vector<ControlInfo> ListControls(HWND top) {
  std::vector<HWND> all;
  Walk(top, &all);
  std::vector<ControlInfo> out;
  for (HWND h : all) {
    ControlInfo info{};
    info.hwnd = h;
    info.id = GetDlgCtrlID(h);
    info.class_name = WindowClass(h);
    info.text = WindowText(h);
    RECT r;
    GetWindowRect(h, &r);
    POINT o{0, 0};
    ClientToScreen(top, &o);
    // Moves the rectangle from screen to client coordinates of top: a left edge at 110 with the
    // client origin at 104 becomes 6.
    OffsetRect(&r, -o.x, -o.y);
    info.rect = r;
    info.visible = IsWindowVisible(h);
    info.enabled = IsWindowEnabled(h);
    // Only buttons are asked, since other classes may read the message differently. A box in the
    // third, undetermined state counts as not checked.
    info.checked = info.class_name == "BUTTON" && SendMessageA(h, BM_GETCHECK, 0, 0) == BST_CHECKED;
    auto w = FindWindowObject(h);
    {
      std::lock_guard<std::mutex> lock(w->queue->m);
      info.focused = w->queue->focus == h;
    }
    out.push_back(info);
  }
  return out;
}

}  // namespace kel::ui
