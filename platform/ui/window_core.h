// The window table and the message queues inside libkelui: what window.cc keeps and what the
// controls, dialogs, painting and input need of it.
#ifndef PLATFORM_UI_WINDOW_CORE_H_
#define PLATFORM_UI_WINDOW_CORE_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/resource/resource_format.h"
#include "platform/ui/ui_internal.h"
#include "platform/ui/user.h"

namespace kel::ui::internal {

struct Queue;

struct ClassRecord {
  std::string name;  // as registered
  WNDCLASSA wc{};
  bool system = false;
};

// A control's or dialog's own state, kept by the code of its class.
struct ControlState {
  virtual ~ControlState() = default;
};

struct ScrollBarState {
  int min = 0, max = 100, page = 0, pos = 0;
  bool disabled = false;
};

struct Window {
  HWND hwnd = 0;
  std::shared_ptr<ClassRecord> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0, ex_style = 0;
  std::string text;
  RECT rect{};  // window rectangle: in the parent's client coordinates, or the screen's
  HWND parent = 0, owner = 0;
  std::vector<HWND> children;  // front first
  int id = 0;
  HMENU menu = 0;
  HINSTANCE instance = 0;
  std::map<int, intptr_t> words;
  std::shared_ptr<Queue> queue;
  std::atomic<bool> destroyed{false};
  bool invalid = false;
  bool erase = false;
  bool redraw = true;
  HFONT font = 0;
  std::shared_ptr<ControlState> state;
  std::shared_ptr<Surface> surface;  // top-level windows: their pixels
  int show_cmd = SW_SHOWNORMAL;
  RECT normal_rect{};
  ScrollBarState scroll[2];  // SB_HORZ, SB_VERT of a window of a program's own class
};

struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<Queue> sender;
};

struct Timer {
  HWND hwnd;
  uintptr_t id;
  UINT elapse;
  uint64_t due;
  TIMERPROC proc;
};

struct Queue {
  std::mutex m;
  std::condition_variable_any cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::atomic<int> sent_count{0};  // sent.size(), read without the lock to skip an empty check
  std::vector<Timer> timers;
  bool quit = false;
  int quit_code = 0;
  // Posted messages the owner thread has taken over from `posted` in one go (only that thread
  // touches them, without the lock), so a busy queue costs one lock per batch, not per message.
  std::deque<MSG> local;
  std::atomic<size_t> local_count{0};
  std::atomic<bool> waiting{false};
  // Set whenever a window of this queue is invalidated and kept while any stays invalid, so a
  // queue with nothing to paint skips the walk of the window table.
  std::atomic<bool> paint_pending{true};
  int sleepers = 0;  // the owner thread blocked on cv (in GetMessage or in a send's wait)
  int in_send = 0;
  DWORD thread_id = 0;
  bool gone = false;
  HWND focus = 0, active = 0, capture = 0;
  DWORD last_time = 0;
};

// The calling thread's queue, made on first use.
const std::shared_ptr<Queue>& CurrentQueue();
std::shared_ptr<Window> FindWindowObject(HWND hwnd);
// The window without a new reference: valid on this thread until its next lookup of another
// handle (the thread's lookup cache holds it).
Window* FindWindowRaw(HWND hwnd);
// Every live window, in creation order (a snapshot).
std::vector<std::shared_ptr<Window>> AllWindows();
// Top-level windows, front first.
std::vector<HWND> TopLevelOrder();
void BringToTop(HWND hwnd);
std::recursive_mutex& TableLock();

// Non-client insets of a window of this style (frame, caption, menu bar).
RECT NonClientInsets(DWORD style, DWORD ex_style, bool has_menu);
// A window's own insets: the above, and its scroll bars when its class is a program's own (the
// system's list boxes and edits draw theirs inside).
RECT WindowInsets(const Window& w);
// The window's scroll bars, in its window coordinates (empty rectangles when it has none).
void ScrollBarRects(const Window& w, RECT* vertical, RECT* horizontal);
// A press at a screen point on one of the window's scroll bars: posts its WM_VSCROLL or
// WM_HSCROLL and answers true.
bool PressScrollBar(HWND hwnd, POINT screen);
// The window's client rectangle and its top-left, in its top-level window's coordinates.
RECT ClientInTopLevel(HWND hwnd, HWND* top_level);
HWND TopLevelOf(HWND hwnd);

// Registers the system's classes (BUTTON, STATIC, EDIT, LISTBOX, COMBOBOX, SCROLLBAR, the
// dialog class "#32770") once.
void RegisterSystemClasses();
LRESULT DefDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Draws the engine's caption, frame and menu bar of a window.
void PaintNonClient(HWND hwnd);
// Paints every invalid window of the tree under `top` on the calling thread.
void UpdateTree(HWND top);
// Creates a dialog from a decoded template (for resource templates and message boxes).
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& t, HWND parent,
                              DLGPROC proc, LPARAM param, bool modal);
intptr_t RunModalDialog(HWND dialog, HWND owner);
// Popup menus: open one (on the calling thread, the owner's), close every open one, and the
// press on a menu bar that opens its item's popup (false: the point is not on the bar).
HWND OpenPopupMenu(HMENU menu, HWND owner, int x, int y, int index);
void CloseMenus();
bool PressMenuBar(HWND top, POINT screen);
// The rectangles of a menu bar's items within `bar`.
std::vector<RECT> MenuBarItemRects(HMENU menu, RECT bar);
// Draws a menu bar into the non-client area of the window through `hdc` (top-level coords).
void DrawMenuBar(HDC hdc, HMENU menu, RECT bar);
// A message the engine handles itself before the window's procedure (internal range).
inline constexpr UINT kMsgUpdateTree = 0xBF00;
inline constexpr UINT kMsgRunOnThread = 0xBF01;  // lParam: std::function<void()>*

// Runs `f` on the thread of `hwnd` and waits for it (directly when that is this thread).
void RunOnWindowThread(HWND hwnd, const std::function<void()>& f);

int DoubleClickTime();

}  // namespace kel::ui::internal

#endif  // PLATFORM_UI_WINDOW_CORE_H_
