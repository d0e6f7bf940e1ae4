// Windows, classes and the per-thread message queues.
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core/clock.h"
#include "platform/core/win_error.h"
#include "platform/ui/backend.h"
#include "platform/ui/control_socket.h"
#include "platform/ui/gdi.h"
#include "platform/ui/remote_windows.h"
#include "platform/ui/window_core.h"

namespace kel::ui::internal {
namespace {

// Keeps the process's windows, window classes and per-thread message queues, and builds the window
// and message calls on them. One table under a recursive lock holds windows and classes; each
// thread has a queue with its own mutex, and where both are held the table lock is taken first.
// Posted messages are moved in batches to the owner's local list and leave through GetMessageA or
// PeekMessageA to DispatchMessageA, while quit, paint and timer messages are made on demand. A
// send within a thread calls the procedure directly; a send to another thread waits in that
// thread's queue. The code here calls window procedures with neither lock held, because they call
// back into these functions.
struct Table {
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::map<std::string, std::shared_ptr<ClassRecord>> classes;  // upper-case name
  std::vector<HWND> top_order;  // front first
  // Weak, so the table does not keep a finished thread's queue alive. Windows hold their queue
  // strongly, so a lookup can still yield a queue marked gone; posting and sending test that flag.
  std::map<DWORD, std::weak_ptr<Queue>> queues;
  // One value for the whole process, whereas focus, active window and capture are kept per queue.
  HWND foreground = 0;
};

Table& T() {
  // Allocated once and not deleted, so code that still runs during static or thread destruction
  // can use the table.
  static auto* t = new Table;
  return *t;
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper has undefined behaviour for negative values, which
  // bytes above 127 become where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Ends a thread's queue when the thread ends: pending sends to it are answered 0.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder() {
    if (!queue) return;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
      std::lock_guard<std::mutex> lock(queue->m);
      // Set under the same mutex that SendMessageA holds when it tests the flag and appends. A
      // send is therefore either in the list swapped out below or refused; none can slip in
      // between and wait for an answer that will not come.
      queue->gone = true;
      // Taken out first so that the answering below runs without this queue's mutex: it locks each
      // sender's mutex, and holding two queue mutexes at once could deadlock with a thread doing
      // the reverse.
      pending.swap(queue->sent);
      queue->sent_count = 0;
      queue->cv.notify_all();
    }
    for (auto& s : pending) {
      std::lock_guard<std::mutex> lock(s->sender->m);
      // The result is left at the 0 it was created with, which is what the blocked sender returns.
      s->done = true;
      s->sender->cv.notify_all();
    }
  }
};

DWORD ThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// A zero filter accepts messages for all windows, including those with no window. A nonzero filter
// accepts that window and its descendants, so a thread message with window 0 fails it. The range
// is inclusive, and 0 with 0 means no range at all.
bool Matches(const MSG& m, HWND filter, UINT min, UINT max) {
  if (filter && m.hwnd != filter && !IsChild(filter, m.hwnd)) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

// Single point through which messages reach a window procedure on the current thread. An unknown
// window, or one without a procedure, yields 0.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kMsgUpdateTree) {
    UpdateTree(hwnd);
    return 0;
  }
  // Both internal messages are handled before the window is looked up, so they do not reach the
  // program's procedure, and a queued function still runs if its window has been destroyed in the
  // meantime.
  if (msg == kMsgRunOnThread) {
    (*reinterpret_cast<const std::function<void()>*>(lp))();
    return 0;
  }
  Window* w = FindWindowRaw(hwnd);
  if (!w || !w->proc) return 0;
  return w->proc(hwnd, msg, wp, lp);
}

// The receiver's half of a cross-thread send. The result and the flag are written under the
// sender's mutex, the one SendMessageA holds when it reads them, so a sender that sees done also
// sees the result.
void Answer(const std::shared_ptr<SentMessage>& s, LRESULT result) {
  std::lock_guard<std::mutex> lock(s->sender->m);
  s->result = result;
  s->done = true;
  s->sender->cv.notify_all();
}

// Serves the sends waiting in the queue; returns whether any was served.
bool ServeSent(Queue& q) {
  bool any = false;
  for (;;) {
    // Cheap exit for the usual case: the atomic count mirrors the size of the sent list, so an
    // empty queue costs no lock on each message call.
    if (q.sent_count.load(std::memory_order_acquire) == 0) return any;
    std::shared_ptr<SentMessage> s;
    {
      std::lock_guard<std::mutex> lock(q.m);
      if (q.sent.empty()) return any;
      s = q.sent.front();
      // Removed before the procedure runs, because that procedure may send a message itself and so
      // re-enter this function; the same entry must not be served twice.
      q.sent.pop_front();
      q.sent_count.store(static_cast<int>(q.sent.size()), std::memory_order_release);
      // A counter rather than a flag, since served sends can nest. InSendMessage reports true
      // while it is above zero.
      ++q.in_send;
    }
    const LRESULT r = CallProc(s->hwnd, s->msg, s->wp, s->lp);
    {
      std::lock_guard<std::mutex> lock(q.m);
      --q.in_send;
    }
    Answer(s, r);
    any = true;
  }
}

// The highest invalid window of this queue (a parent paints before its children).
HWND FindPaint(const std::shared_ptr<Queue>& q, HWND filter) {
  // Cleared before the scan and set again for an invalid window found. InvalidateRect marks the
  // window and then sets the flag under the table lock, so an invalidation that races with this
  // line is either seen by the scan or leaves the flag set for the next call.
  if (!q->paint_pending.exchange(false)) return 0;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  for (auto& [h, w] : T().windows) {
    if (w->queue != q || !w->invalid) continue;
    // Invalid but hidden or filtered out: still to paint later.
    q->paint_pending.store(true);
    if (!(w->style & WS_VISIBLE)) continue;
    if (filter && h != filter && !IsChild(filter, h)) continue;
    bool parent_invalid = false;
    // Walks all the ancestors, not just the direct parent: a valid window may sit between this one
    // and an invalid ancestor. A hidden invalid ancestor does not hold the child back.
    for (HWND p = w->parent; p; ) {
      auto pw = T().windows.find(p);
      if (pw == T().windows.end()) break;
      if (pw->second->invalid && (pw->second->style & WS_VISIBLE)) parent_invalid = true;
      p = pw->second->parent;
    }
    if (!parent_invalid) return h;
  }
  return 0;
}

// Searches the owner thread's private batch, oldest first. Messages that fail the filter stay
// where they are, so their order is kept for a later call with a wider filter. A peek without
// removal copies the message and leaves it in place.
bool TakeLocal(Queue& q, MSG* msg, HWND filter, UINT min, UINT max, bool remove) {
  for (auto it = q.local.begin(); it != q.local.end(); ++it) {
    if (!Matches(*it, filter, min, max)) continue;
    *msg = *it;
    if (remove) {
      q.local.erase(it);
      q.local_count.store(q.local.size(), std::memory_order_release);
    }
    q.last_time = msg->time;
    // The thread now has work in hand, so it must not count as idle while it handles the message.
    q.waiting = false;
    return true;
  }
  return false;
}

// Picks the next message in a fixed order: the local batch, newly posted messages, quit, paint,
// then timers. Paint and timers thus come up when no matching posted message is left, so a burst
// of posts delays them. Returns false without blocking when there is nothing.
bool TakeMessage(const std::shared_ptr<Queue>& q, MSG* msg, HWND filter, UINT min, UINT max,
                 bool remove) {
  // The batch is searched first because its messages are older than those still in the posted
  // list. It belongs to the owner thread, so this needs no lock.
  if (TakeLocal(*q, msg, filter, min, max, remove)) return true;
  {
    std::lock_guard<std::mutex> lock(q->m);
    if (!q->posted.empty()) {
      // The whole posted list moves in one go, so one lock serves many messages. The local count
      // is updated before the mutex is released; otherwise IsThreadIdle could find both lists
      // empty while messages are still unhandled.
      for (auto& m : q->posted) q->local.push_back(m);
      q->posted.clear();
      q->local_count.store(q->local.size(), std::memory_order_release);
    }
  }
  if (TakeLocal(*q, msg, filter, min, max, remove)) return true;
  {
    std::lock_guard<std::mutex> lock(q->m);
    // Quit is a flag, not a queue entry, and it ignores the window filter and the message range. A
    // peek without removal leaves it set.
    if (q->quit) {
      *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, static_cast<DWORD>(NowMs()), {0, 0}};
      if (remove) q->quit = false;
      return true;
    }
  }
  if (min == 0 || (WM_PAINT >= min && WM_PAINT <= max)) {
    // FindPaint takes the table lock, so it is called with the queue mutex released, which keeps
    // the lock order of table first, queue second. Nothing is removed here: the same paint message
    // is offered again until the window is validated.
    if (HWND h = FindPaint(q, filter)) {
      *msg = MSG{h, WM_PAINT, 0, 0, static_cast<DWORD>(NowMs()), {0, 0}};
      return true;
    }
  }
  if (min == 0 || (WM_TIMER >= min && WM_TIMER <= max)) {
    std::lock_guard<std::mutex> lock(q->m);
    const uint64_t now = NowMs();
    for (auto& t : q->timers) {
      // A timer is due when its time has been reached, equality included. The first due timer in
      // list order wins, and each call returns one tick at most.
      if (t.due > now) continue;
      if (filter && t.hwnd != filter) continue;
      *msg = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc),
                 static_cast<DWORD>(now), {0, 0}};
      // Counted from now and not from the missed time, so late ticks do not pile up. With an
      // interval of 100 and a due time of 1000, a tick taken at 1350 sets the next one to 1450.
      // The minimum of 1 keeps a zero interval from being due again at the same instant.
      if (remove) t.due = now + std::max<UINT>(t.elapse, 1);
      return true;
    }
  }
  return false;
}

// Waits until something may have arrived: a post, a send, or the next timer's time.
void WaitForWork(const std::shared_ptr<Queue>& q) {
  std::unique_lock<std::mutex> lock(q->m);
  // Rechecked under the mutex: work that arrived after the last TakeMessage would otherwise be
  // slept through, since its notification came before the wait began.
  if (!q->posted.empty() || !q->sent.empty() || q->quit) return;
  uint64_t next = UINT64_MAX;
  for (auto& t : q->timers) next = std::min(next, t.due);
  // Announces idleness, and the notification wakes a WaitForIdle call that shares this condition
  // variable.
  q->waiting = true;
  q->cv.notify_all();
  const uint64_t now = NowMs();
  // PostMessageA notifies only when this count is nonzero. It is raised under the mutex that the
  // wait then releases, so a poster sees it before the thread can miss a message.
  ++q->sleepers;
  // With no timer the sleep is cut into 50 ms slices. The checks above do not look at pending
  // paint, so an invalidation that came just before the sleep is picked up after one slice at the
  // latest. If a timer is already due, neither branch sleeps.
  if (next == UINT64_MAX) {
    q->cv.wait_for(lock, std::chrono::milliseconds(50));
  } else if (next > now) {
    q->cv.wait_for(lock, RealSliceFor(next - now));
  }
  --q->sleepers;
  q->waiting = false;
}

void DestroyTree(HWND hwnd);

}  // namespace

// Recursive because the functions that hold it call one another: GetWindowRect, ClientToScreen and
// FindWindowObject each take it again on the same thread.
std::recursive_mutex& TableLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

// Creates the calling thread's queue on first use and registers it by thread id. The thread-local
// holder closes the queue when the thread ends. The returned reference points into that
// thread-local object, so it must not be handed to another thread.
const std::shared_ptr<Queue>& CurrentQueue() {
  static thread_local QueueHolder holder;
  if (!holder.queue) {
    holder.queue = std::make_shared<Queue>();
    holder.queue->thread_id = ThreadId();
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    // Assignment, not insertion: the system can give a finished thread's id to a new thread, and
    // the new queue must then replace the old entry.
    T().queues[holder.queue->thread_id] = holder.queue;
  }
  return holder.queue;
}

// Returns an unowned pointer, kept alive by this thread's one-entry cache. A later lookup of
// another handle on the same thread can replace that entry, so the pointer must not be kept across
// calls that may run other code; FindWindowObject gives an owning one.
Window* FindWindowRaw(HWND hwnd) {
  // Handles are never reused, so the window last found for a handle is that handle's window
  // for good; only its destruction needs checking. The thread's cache holds the window, which
  // keeps the table's lock and shared reference counts off the path of every posted and
  // dispatched message.
  struct Last {
    HWND hwnd = 0;
    std::shared_ptr<Window> window;
  };
  static thread_local Last last;
  if (hwnd && last.hwnd == hwnd && last.window && !last.window->destroyed) return last.window.get();
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = T().windows.find(hwnd);
  if (it == T().windows.end() || it->second->destroyed) return nullptr;
  last = {hwnd, it->second};
  return it->second.get();
}

// Owning version of the lookup. The table is read again under the lock because the window may be
// destroyed between the quick check and this point.
std::shared_ptr<Window> FindWindowObject(HWND hwnd) {
  if (!FindWindowRaw(hwnd)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = T().windows.find(hwnd);
  if (it == T().windows.end() || it->second->destroyed) return nullptr;
  return it->second;
}

// Returns a snapshot, so the caller can walk it and call window procedures without the table lock.
// An entry may be destroyed during the walk, but its object stays valid.
std::vector<std::shared_ptr<Window>> AllWindows() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [h, w] : T().windows)
    if (!w->destroyed) out.push_back(w);
  return out;
}

std::vector<HWND> TopLevelOrder() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return T().top_order;
}

// Moves a window to the front of the top-level order. A child window or an unknown handle is not
// in that list and is ignored.
void BringToTop(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto& order = T().top_order;
  auto it = std::find(order.begin(), order.end(), hwnd);
  if (it == order.end()) return;
  order.erase(it);
  order.insert(order.begin(), hwnd);
}

// Width of the border on each side between the window's edge and its client area. A captioned
// window without a thick frame but with a menu gets 3 on the left, right and bottom, and 3 + 19 +
// 19 = 41 at the top.
RECT NonClientInsets(DWORD style, DWORD ex_style, bool has_menu) {
  RECT r{0, 0, 0, 0};
  int frame = 0;
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so it has to be compared with the
  // full mask; a plain test would take any bordered window for a captioned one.
  if ((style & WS_CAPTION) == WS_CAPTION || (style & WS_DLGFRAME) || (ex_style & WS_EX_DLGMODALFRAME))
    frame = (style & WS_THICKFRAME) ? 4 : 3;
  else if (style & WS_THICKFRAME)
    frame = 4;
  else if (style & WS_BORDER)
    frame = 1;
  if (ex_style & WS_EX_CLIENTEDGE) frame += 2;
  r = {frame, frame, frame, frame};
  if ((style & WS_CAPTION) == WS_CAPTION) r.top += GetSystemMetrics(SM_CYCAPTION);
  if (has_menu) r.top += GetSystemMetrics(SM_CYMENU);
  return r;
}

// Adds the scroll bars to the frame. Windows of system classes are left out, so a scroll style on
// them does not shrink the client area here. The menu counts for non-child windows only, because
// for a child that creation argument is its id.
RECT WindowInsets(const Window& w) {
  RECT r = NonClientInsets(w.style, w.ex_style, !(w.style & WS_CHILD) && w.menu);
  if (!w.cls->system) {
    if (w.style & WS_VSCROLL) r.right += GetSystemMetrics(SM_CXVSCROLL);
    if (w.style & WS_HSCROLL) r.bottom += GetSystemMetrics(SM_CYHSCROLL);
  }
  return r;
}

// Gives both bars in coordinates relative to the window's own top left corner; a bar that is not
// shown stays an empty rectangle. With both bars, each stops short of the corner: a frameless 200
// by 100 window gets {184, 0, 200, 84} and {0, 84, 184, 100}.
void ScrollBarRects(const Window& w, RECT* v, RECT* h) {
  *v = *h = {0, 0, 0, 0};
  if (w.cls->system) return;
  const RECT base = NonClientInsets(w.style, w.ex_style, !(w.style & WS_CHILD) && w.menu);
  const int width = w.rect.right - w.rect.left, height = w.rect.bottom - w.rect.top;
  const int sx = GetSystemMetrics(SM_CXVSCROLL), sy = GetSystemMetrics(SM_CYHSCROLL);
  const bool hv = w.style & WS_VSCROLL, hh = w.style & WS_HSCROLL;
  if (hv) *v = {width - base.right - sx, base.top, width - base.right, height - base.bottom - (hh ? sy : 0)};
  if (hh) *h = {base.left, height - base.bottom - sy, width - base.right - (hv ? sx : 0), height - base.bottom};
}

// Climbs the parent links to the first window that is not a child. Returns 0 if the handle, or a
// parent on the way up, is no longer in the table.
HWND TopLevelOf(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  HWND h = hwnd;
  for (;;) {
    auto it = T().windows.find(h);
    if (it == T().windows.end()) return 0;
    if (!(it->second->style & WS_CHILD) || it->second->parent == 0) return h;
    h = it->second->parent;
  }
}

// Places the client area inside its top-level window, frame included. For a top-level window at
// (100, 100) with insets of 3 and 41, the client origin is (103, 141) on screen, so the result
// starts at (3, 41).
RECT ClientInTopLevel(HWND hwnd, HWND* top_level) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  RECT client{0, 0, 0, 0};
  GetClientRect(hwnd, &client);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  const HWND top = TopLevelOf(hwnd);
  RECT top_rect{};
  GetWindowRect(top, &top_rect);
  OffsetRect(&client, origin.x - top_rect.left, origin.y - top_rect.top);
  if (top_level) *top_level = top;
  return client;
}

// Runs a function on the thread that owns the window and returns when it is done. An unknown
// window makes it run on the caller's thread; if the owning thread has ended, it is not run at
// all.
void RunOnWindowThread(HWND hwnd, const std::function<void()>& f) {
  auto w = FindWindowObject(hwnd);
  if (!w || w->queue == CurrentQueue()) {
    f();
    return;
  }
  // Passing the address of f is sound because SendMessageA does not return before the receiver has
  // answered, so the object outlives its use.
  SendMessageA(hwnd, kMsgRunOnThread, 0, reinterpret_cast<LPARAM>(&f));
}

int DoubleClickTime() { return 500; }

namespace {

void DestroyTree(HWND hwnd) {
  // This reference keeps the object alive to the end of the function, past its removal from the
  // table.
  auto w = FindWindowObject(hwnd);
  if (!w) return;
  // Parents hear WM_DESTROY before their children and WM_NCDESTROY after them, so a procedure can
  // still reach its children in the first and can rely on their absence in the second.
  CallProc(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    // A copy is needed, because each child's own DestroyTree removes it from this list. A child
    // that a procedure has already destroyed is skipped by the lookup at the top.
    children = w->children;
  }
  for (HWND c : children) DestroyTree(c);
  CallProc(hwnd, WM_NCDESTROY, 0, 0);
  if (!(w->style & WS_CHILD)) WithdrawTopLevel(hwnd);
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  // The flag matters as well as the removal from the table: other threads may still hold this
  // window in their FindWindowRaw cache, and the flag is what makes them drop it.
  w->destroyed = true;
  if (w->parent) {
    auto p = T().windows.find(w->parent);
    if (p != T().windows.end()) {
      auto& c = p->second->children;
      c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
    }
  }
  auto& order = T().top_order;
  order.erase(std::remove(order.begin(), order.end(), hwnd), order.end());
  if (T().foreground == hwnd) T().foreground = 0;
  // Purges what the queue still holds for this handle, so that no timer or posted message arrives
  // for a dead window. The queue mutex is taken inside the table lock, which is the order to keep
  // elsewhere.
  if (w->queue) {
    std::lock_guard<std::mutex> ql(w->queue->m);
    auto& q = *w->queue;
    if (q.focus == hwnd) q.focus = 0;
    if (q.active == hwnd) q.active = 0;
    if (q.capture == hwnd) q.capture = 0;
    q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                  [&](const Timer& t) { return t.hwnd == hwnd; }),
                   q.timers.end());
    q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                  [&](const MSG& m) { return m.hwnd == hwnd; }),
                   q.posted.end());
    // The batch is the destroying thread's own (a window is destroyed by its own thread).
    q.local.erase(std::remove_if(q.local.begin(), q.local.end(),
                                 [&](const MSG& m) { return m.hwnd == hwnd; }),
                  q.local.end());
    q.local_count.store(q.local.size(), std::memory_order_release);
    q.cv.notify_all();  // a wait for this window's idle ends
  }
  T().windows.erase(hwnd);
}

}  // namespace
}  // namespace kel::ui::internal

using namespace kel::ui::internal;
using kel::NowMs;

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Comes before the duplicate check, so a program class that uses a system class's name is
  // refused like any other duplicate.
  RegisterSystemClasses();
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  const std::string key = Upper(wc->lpszClassName);
  auto& classes = T().classes;
  if (classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<ClassRecord>();
  c->name = wc->lpszClassName;
  c->wc = *wc;
  // The record keeps its own copy of the name. The caller's string pointers are dropped because
  // their memory may not outlive this call; GetClassInfoA hands back the name pointer that its own
  // caller passed in.
  c->wc.lpszClassName = nullptr;
  c->wc.lpszMenuName = nullptr;
  c->system = false;
  classes[key] = c;
  return static_cast<ATOM>(0xC000 + classes.size());
}

namespace kel::ui::internal {
void RegisterSystemClass(const char* name, WNDPROC proc, UINT style, HBRUSH background) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto c = std::make_shared<ClassRecord>();
  c->name = name;
  c->wc.lpfnWndProc = proc;
  c->wc.style = style;
  c->wc.hbrBackground = background;
  c->system = true;
  T().classes[Upper(name)] = c;
}
}  // namespace kel::ui::internal

// System classes cannot be removed and report the same error as an unknown name. Windows already
// created hold a shared reference to their class record, so they go on working after it leaves the
// table.
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE) {
  if (!class_name) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = T().classes.find(Upper(class_name));
  if (it == T().classes.end() || it->second->system) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  T().classes.erase(it);
  return TRUE;
}

BOOL GetClassInfoA(HINSTANCE, LPCSTR class_name, WNDCLASSA* wc) {
  RegisterSystemClasses();
  if (!class_name || !wc) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto it = T().classes.find(Upper(class_name));
  if (it == T().classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *wc = it->second->wc;
  wc->lpszClassName = class_name;
  return TRUE;
}

int GetClassNameA(HWND hwnd, LPSTR buffer, int max) {
  auto w = FindWindowObject(hwnd);
  if (!w || !buffer || max < 1) return 0;
  const std::string& n = w->cls->name;
  // Cuts the name to fit and leaves room for the terminator: with a buffer of 4, "BUTTON" becomes
  // "BUT" and 3 is returned.
  const int len = std::min<int>(static_cast<int>(n.size()), max - 1);
  std::memcpy(buffer, n.data(), static_cast<size_t>(len));
  buffer[len] = '\0';
  return len;
}

// Builds the window object, enters it in the table, then asks its procedure through WM_NCCREATE
// and WM_CREATE whether creation may go on. The window belongs to the calling thread's queue from
// then on. Failures return 0 and set the last error.
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu_or_id,
                     HINSTANCE instance, LPVOID param) {
  RegisterSystemClasses();
  kel::ui::StartControlSocketIfEnabled();
  if (!class_name) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return 0;
  }
  std::shared_ptr<ClassRecord> cls;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    auto it = T().classes.find(Upper(class_name));
    if (it == T().classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return 0;
    }
    cls = it->second;
  }
  if ((style & WS_CHILD) && !FindWindowObject(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto w = std::make_shared<Window>();
  w->cls = cls;
  w->proc = cls->wc.lpfnWndProc;
  // Visibility is held back so that the ShowWindow call at the end sees a real change; with the
  // bit already set it would send no WM_SHOWWINDOW and would not activate the window.
  w->style = style & ~WS_VISIBLE;
  w->ex_style = ex_style;
  w->text = window_name ? window_name : "";
  w->instance = instance;
  w->queue = CurrentQueue();
  // A default x replaces y too, and a default width replaces the height, whatever the caller
  // passed for them.
  if (x == CW_USEDEFAULT) x = 40, y = 40;
  if (width == CW_USEDEFAULT) width = 480, height = 360;
  w->rect = {x, y, x + width, y + height};
  w->normal_rect = w->rect;
  // The same argument is a control id for a child and a menu for any other window. Only a child
  // gets a parent; otherwise the given window, or the top-level window above it, becomes the
  // owner.
  if (style & WS_CHILD) {
    w->parent = parent;
    w->id = static_cast<int>(menu_or_id);
  } else {
    // A top-level window's "parent" is its owner, always a top-level window.
    w->owner = parent ? TopLevelOf(parent) : 0;
    w->menu = menu_or_id;
  }
  w->hwnd = AllocateWindowHandle();
  if (!w->hwnd) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    // Entered before the first message, because CallProc finds the procedure through the table and
    // the procedure will use its own handle.
    T().windows[w->hwnd] = w;
    if (w->parent) {
      // New children go to the bottom of the z-order: later siblings lie above earlier ones
      // in a dialog, so children are kept front first with the newest last.
      T().windows[w->parent]->children.push_back(w->hwnd);
    } else {
      T().top_order.insert(T().top_order.begin(), w->hwnd);
    }
  }
  CREATESTRUCTA cs{param, instance, menu_or_id, parent, height, width, y, x,
                   static_cast<LONG>(style), window_name, class_name, ex_style};
  const HWND h = w->hwnd;
  // Zero from WM_NCCREATE or -1 from WM_CREATE refuses the window. The error is set after
  // DestroyWindow, so that nothing done during the teardown can overwrite it.
  if (!CallProc(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
      CallProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The procedure may have destroyed its own window while handling these messages; a dead handle
  // must not be published or returned.
  if (!FindWindowObject(h)) return 0;
  if (!(style & WS_CHILD)) PublishTopLevel(h);
  InvalidateRect(h, nullptr, TRUE);
  if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  return h;
}

// Works only on the thread that owns the window, because the teardown calls the procedure directly
// and edits the queue's unlocked local batch.
BOOL DestroyWindow(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (w->queue != CurrentQueue()) {
    SetLastError(ERROR_ACCESS_DENIED_UI);
    return FALSE;
  }
  // Owned windows go first, as the platform destroys them with their owner.
  for (auto& other : AllWindows())
    if (other->owner == hwnd) DestroyWindow(other->hwnd);
  // Hidden while it is still intact, so the procedure gets its WM_SHOWWINDOW and a parent repaints
  // the uncovered area before the teardown starts.
  ShowWindow(hwnd, SW_HIDE);
  const bool top = !(w->style & WS_CHILD);
  DestroyTree(hwnd);
  if (top) BackendWindowChanged(hwnd);
  return TRUE;
}

// The conditional binds last, so this reads as a local window or a remote one, turned into TRUE or
// FALSE.
BOOL IsWindow(HWND hwnd) { return FindWindowRaw(hwnd) || IsRemoteWindow(hwnd) ? TRUE : FALSE; }

// True for a descendant at any depth, but not for the window itself. The climb stops at the first
// window without WS_CHILD, so an owned window is not a child of its owner.
BOOL IsChild(HWND parent, HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  while (w && (w->style & WS_CHILD) && w->parent) {
    if (w->parent == parent) return TRUE;
    w = FindWindowObject(w->parent);
  }
  return FALSE;
}

HWND GetParent(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w) return 0;
  return (w->style & WS_CHILD) ? w->parent : w->owner;
}

// Applies to child windows only. The child goes to the end of the new parent's list, and its
// rectangle is left as it is, now measured from the new parent's client area. Returns the old
// parent, or 0 on failure.
HWND SetParent(HWND child, HWND parent) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(child);
  auto p = FindWindowObject(parent);
  if (!w || !p || !(w->style & WS_CHILD)) return 0;
  const HWND old = w->parent;
  if (auto o = FindWindowObject(old)) {
    auto& c = o->children;
    c.erase(std::remove(c.begin(), c.end(), child), c.end());
  }
  w->parent = parent;
  p->children.push_back(child);
  return old;
}

// Steps through siblings without wrapping: past either end the answer is 0. The siblings are the
// parent's children for a child window and the top-level order otherwise.
HWND GetWindow(HWND hwnd, UINT cmd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  if (!w) return 0;
  if (cmd == GW_CHILD) return w->children.empty() ? 0 : w->children.front();
  if (cmd == GW_OWNER) return w->owner;
  std::vector<HWND> siblings;
  if (w->parent && (w->style & WS_CHILD)) {
    if (auto p = FindWindowObject(w->parent)) siblings = p->children;
  } else {
    siblings = T().top_order;
  }
  auto it = std::find(siblings.begin(), siblings.end(), hwnd);
  if (it == siblings.end()) return 0;
  switch (cmd) {
    case GW_HWNDFIRST: return siblings.front();
    case GW_HWNDLAST: return siblings.back();
    case GW_HWNDNEXT: return it + 1 == siblings.end() ? 0 : *(it + 1);
    case GW_HWNDPREV: return it == siblings.begin() ? 0 : *(it - 1);
  }
  return 0;
}

HWND GetDesktopWindow() { return 0; }

HWND GetTopWindow(HWND hwnd) {
  if (hwnd == 0) {
    auto order = TopLevelOrder();
    return order.empty() ? 0 : order.front();
  }
  return GetWindow(hwnd, GW_CHILD);
}

// Searches front to back and returns the first match. The class name is compared without regard to
// case and the title exactly; a null argument matches all. The stored text is read directly, so no
// message is sent to the window.
HWND FindWindowA(LPCSTR class_name, LPCSTR window_name) {
  for (HWND h : TopLevelOrder()) {
    auto w = FindWindowObject(h);
    if (!w) continue;
    if (class_name && strcasecmp(w->cls->name.c_str(), class_name) != 0) continue;
    if (window_name && w->text != window_name) continue;
    return h;
  }
  return 0;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  auto w = FindWindowObject(hwnd);
  if (!w) return 0;
  if (process_id) *process_id = static_cast<DWORD>(getpid());
  return w->queue->thread_id;
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return proc ? proc(hwnd, msg, wp, lp) : 0;
}

LONG GetWindowLongA(HWND hwnd, int index) {
  return static_cast<LONG>(GetWindowLongPtrA(hwnd, index));
}

LONG SetWindowLongA(HWND hwnd, int index, LONG value) {
  return static_cast<LONG>(SetWindowLongPtrA(hwnd, index, value));
}

// Known indexes map to fields; any other index reads the per-window map, where a slot that was not
// set gives 0. A stored 0 therefore looks the same as a missing one or as a failed call.
intptr_t GetWindowLongPtrA(HWND hwnd, int index) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->ex_style);
    case GWL_ID: return w->id;
    case GWL_WNDPROC: return reinterpret_cast<intptr_t>(w->proc);
    case GWL_HINSTANCE: return w->instance;
    case GWL_HWNDPARENT: return (w->style & WS_CHILD) ? w->parent : w->owner;
    default: {
      auto it = w->words.find(index);
      return it == w->words.end() ? 0 : it->second;
    }
  }
}

intptr_t SetWindowLongPtrA(HWND hwnd, int index, intptr_t value) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  intptr_t old = GetWindowLongPtrA(hwnd, index);
  switch (index) {
    // Writing a style changes the field alone. No message is sent and nothing is invalidated, so a
    // new frame or scroll bar shows at the next repaint.
    case GWL_STYLE: w->style = static_cast<DWORD>(value); break;
    case GWL_EXSTYLE: w->ex_style = static_cast<DWORD>(value); break;
    case GWL_ID: w->id = static_cast<int>(value); break;
    case GWL_WNDPROC: w->proc = reinterpret_cast<WNDPROC>(value); break;  // subclassing
    case GWL_HINSTANCE: w->instance = static_cast<HINSTANCE>(value); break;
    default: w->words[index] = value; break;
  }
  return old;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  if (!FindWindowObject(hwnd)) return FALSE;
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int max) {
  if (!buffer || max < 1) return 0;
  // Emptied first, so the caller has a valid string even when the window is unknown and the send
  // returns 0 without touching the buffer.
  buffer[0] = '\0';
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(max),
                                       reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) {
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// Returns whether the window was visible before, not whether the call worked. Messages, repaint
// and activation happen only when visibility changes, so minimizing a window that is already
// visible alters just its style and recorded state.
BOOL ShowWindow(HWND hwnd, int cmd) {
  auto w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  const bool was = (w->style & WS_VISIBLE) != 0;
  const bool show = cmd != SW_HIDE;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    // The minimize and maximize bits are separate from visibility: a minimized window keeps
    // WS_VISIBLE, and hiding leaves the recorded show state alone.
    if (show) w->style |= WS_VISIBLE; else w->style &= ~WS_VISIBLE;
    if (cmd == SW_SHOWMINIMIZED || cmd == SW_MINIMIZE) w->style |= WS_MINIMIZE, w->show_cmd = SW_SHOWMINIMIZED;
    else if (cmd == SW_SHOWMAXIMIZED) w->style |= WS_MAXIMIZE, w->show_cmd = SW_SHOWMAXIMIZED;
    else if (cmd == SW_RESTORE || cmd == SW_SHOWNORMAL) w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE), w->show_cmd = SW_SHOWNORMAL;
  }
  if (was != show) {
    CallProc(hwnd, WM_SHOWWINDOW, show, 0);
    if (show) {
      // Showing repaints the window itself; hiding a child repaints its parent, whose pixels lay
      // under it.
      InvalidateRect(hwnd, nullptr, TRUE);
    } else if (w->parent && (w->style & WS_CHILD)) {
      InvalidateRect(w->parent, nullptr, TRUE);
    }
    if (show && !(w->style & WS_CHILD) && cmd != SW_SHOWNOACTIVATE) SetActiveWindow(hwnd);
    if (!(w->style & WS_CHILD)) BackendWindowChanged(hwnd);
  }
  return was ? TRUE : FALSE;
}

// A window counts as visible only if it and its ancestors up to the top-level window have the bit
// set. A missing link on the way up gives FALSE.
BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  for (auto w = FindWindowObject(hwnd); w; w = (w->style & WS_CHILD) ? FindWindowObject(w->parent) : nullptr) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!(w->style & WS_CHILD)) return TRUE;
  }
  return FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  const bool was_disabled = (w->style & WS_DISABLED) != 0;
  // Already in the wanted state, so there is no message and no repaint. The return value tells
  // whether the window was disabled before the call.
  if (was_disabled == !enable) return was_disabled;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    if (enable) w->style &= ~WS_DISABLED; else w->style |= WS_DISABLED;
  }
  // A disabled window must not keep the focus. This reaches the calling thread's focus only, since
  // focus is kept per queue.
  if (!enable && GetFocus() == hwnd) SetFocus(0);
  SendMessageA(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
  InvalidateRect(hwnd, nullptr, TRUE);
  return was_disabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  return w && (w->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  return w && (w->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return SetWindowPos(hwnd, 0, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// Updates the rectangle and z-order under the table lock, then releases it before telling the
// backend and the procedure. WM_MOVE and WM_SIZE are sent for real changes only. SWP_SHOWWINDOW
// shows the window without activating it.
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  auto w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  RECT old;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    old = w->rect;
    RECT r = w->rect;
    // Moves by the difference, so the size stays: {10, 10, 110, 60} moved to (30, 20) becomes {30,
    // 20, 130, 70}. A child's coordinates are relative to its parent's client area.
    if (!(flags & SWP_NOMOVE)) OffsetRect(&r, x - r.left, y - r.top);
    if (!(flags & SWP_NOSIZE)) r.right = r.left + std::max(cx, 0), r.bottom = r.top + std::max(cy, 0);
    w->rect = r;
    // The normal rectangle remembers where to go back to, so changes made while minimized or
    // maximized do not overwrite it.
    if (!(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->normal_rect = r;
    if (!(flags & SWP_NOZORDER)) {
      std::vector<HWND>* list = nullptr;
      if (w->parent && (w->style & WS_CHILD)) {
        if (auto p = FindWindowObject(w->parent)) list = &p->children;
      } else {
        list = &T().top_order;
      }
      if (list) {
        // Taken out first, so the position found for the window to follow is already correct when
        // it is used. If that window is not in the list, this one goes to the end.
        list->erase(std::remove(list->begin(), list->end(), hwnd), list->end());
        if (after == HWND_BOTTOM) list->push_back(hwnd);
        else if (after == HWND_TOP) list->insert(list->begin(), hwnd);
        else {
          auto it = std::find(list->begin(), list->end(), after);
          list->insert(it == list->end() ? list->end() : it + 1, hwnd);
        }
      }
    }
  }
  if (!(w->style & WS_CHILD)) BackendWindowChanged(hwnd);
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  if (old.left != w->rect.left || old.top != w->rect.top)
    CallProc(hwnd, WM_MOVE, 0, 0);
  if (old.right - old.left != w->rect.right - w->rect.left ||
      old.bottom - old.top != w->rect.bottom - w->rect.top) {
    RECT c;
    GetClientRect(hwnd, &c);
    CallProc(hwnd, WM_SIZE, 0, MAKELPARAM(c.right, c.bottom));
  }
  if (!(flags & SWP_NOREDRAW)) {
    InvalidateRect(hwnd, nullptr, TRUE);
    // The parent repaints too, because the child may have uncovered part of it.
    if (w->parent && (w->style & WS_CHILD)) InvalidateRect(w->parent, nullptr, TRUE);
  }
  return TRUE;
}

// Returns screen coordinates. A child's rectangle is shifted by its parent's client origin, and
// ClientToScreen calls back here for that parent, so the two recurse up to the top-level window. A
// child at (10, 5) in a window at (100, 100) with insets of 3 and 41 lands at (113, 146).
BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  if (!w || !rect) return FALSE;
  *rect = w->rect;
  if ((w->style & WS_CHILD) && w->parent) {
    POINT p{0, 0};
    ClientToScreen(w->parent, &p);
    OffsetRect(rect, p.x, p.y);
  }
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  if (!w || !rect) return FALSE;
  const RECT in = WindowInsets(*w);
  *rect = {0, 0, std::max<LONG>(0, w->rect.right - w->rect.left - in.left - in.right),
           std::max<LONG>(0, w->rect.bottom - w->rect.top - in.top - in.bottom)};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  if (!w || !point) return FALSE;
  RECT wr;
  GetWindowRect(hwnd, &wr);
  const RECT in = WindowInsets(*w);
  point->x += wr.left + in.left;
  point->y += wr.top + in.top;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  POINT origin{0, 0};
  if (!point || !ClientToScreen(hwnd, &origin)) return FALSE;
  point->x -= origin.x;
  point->y -= origin.y;
  return TRUE;
}

BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* p) {
  auto w = FindWindowObject(hwnd);
  if (!w || !p) return FALSE;
  p->length = sizeof(WINDOWPLACEMENT);
  p->flags = 0;
  p->showCmd = static_cast<UINT>(w->show_cmd);
  p->ptMinPosition = {-1, -1};
  p->ptMaxPosition = {-1, -1};
  p->rcNormalPosition = w->normal_rect;
  return TRUE;
}

BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* p) {
  auto w = FindWindowObject(hwnd);
  if (!w || !p) return FALSE;
  const RECT& r = p->rcNormalPosition;
  SetWindowPos(hwnd, 0, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER);
  ShowWindow(hwnd, static_cast<int>(p->showCmd));
  return TRUE;
}

// Takes the point in the parent's client coordinates, the same ones the children's rectangles use.
// It looks at direct children only, and disabled ones can be hit. With no hit it returns the
// parent, which WindowFromPoint uses as its sign to stop.
HWND ChildWindowFromPoint(HWND parent, POINT pt) {
  std::vector<HWND> children;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    auto w = FindWindowObject(parent);
    if (!w) return 0;
    children = w->children;
  }
  // Later siblings lie above earlier ones.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    auto c = FindWindowObject(*it);
    if (!c || !(c->style & WS_VISIBLE)) continue;
    // A group box lies behind the controls it frames: it is never the one hit.
    if (c->cls->name == "BUTTON" && (c->style & BS_TYPEMASK) == BS_GROUPBOX) continue;
    if (PtInRect(&c->rect, pt)) return *it;
  }
  return parent;
}

HWND WindowFromPoint(POINT pt) {
  for (HWND top : TopLevelOrder()) {
    auto w = FindWindowObject(top);
    if (!w || !(w->style & WS_VISIBLE)) continue;
    RECT r;
    GetWindowRect(top, &r);
    if (!PtInRect(&r, pt)) continue;
    HWND h = top;
    for (;;) {
      POINT client = pt;
      ScreenToClient(h, &client);
      RECT cr;
      GetClientRect(h, &cr);
      // The point is on the frame, caption, menu or scroll bar, where no child can lie, so the
      // descent ends with this window.
      if (!PtInRect(&cr, client)) return h;
      const HWND child = ChildWindowFromPoint(h, client);
      if (child == h) return h;
      h = child;
    }
  }
  return 0;
}

// Moves the calling thread's focus and returns the old holder. A window that is unknown, disabled
// or owned by another thread is refused with 0.
HWND SetFocus(HWND hwnd) {
  auto q = CurrentQueue();
  HWND old;
  {
    std::lock_guard<std::mutex> lock(q->m);
    old = q->focus;
  }
  if (hwnd == old) return old;
  if (hwnd) {
    auto w = FindWindowObject(hwnd);
    if (!w || w->queue != q || (w->style & WS_DISABLED)) return 0;
  }
  {
    std::lock_guard<std::mutex> lock(q->m);
    // Stored before any message is sent, so a procedure that asks for the focus during
    // WM_KILLFOCUS gets the new one. The mutex is released first, as such a call locks it again
    // and it is not recursive.
    q->focus = hwnd;
  }
  if (old && IsWindow(old)) SendMessageA(old, WM_KILLFOCUS, hwnd, 0);
  if (hwnd) {
    const HWND top = TopLevelOf(hwnd);
    // GetActiveWindow locks the queue mutex itself, so it is evaluated before the lock below. This
    // path changes the active window without sending WM_ACTIVATE.
    if (top && top != GetActiveWindow()) {
      std::lock_guard<std::mutex> lock(q->m);
      q->active = top;
    }
    SendMessageA(hwnd, WM_SETFOCUS, old, 0);
  }
  return old;
}

HWND GetFocus() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  return q->focus;
}

// Sets the thread's active window and the process's foreground window and raises the window, even
// if it was active already. WM_ACTIVATE goes out on a change only, to the old window first. The
// three updates use separate locks, each released before the sends.
HWND SetActiveWindow(HWND hwnd) {
  auto q = CurrentQueue();
  HWND old;
  {
    std::lock_guard<std::mutex> lock(q->m);
    old = q->active;
    q->active = hwnd;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    T().foreground = hwnd;
  }
  BringToTop(hwnd);
  if (old != hwnd) {
    if (old && IsWindow(old)) {
      SendMessageA(old, WM_ACTIVATE, 0, hwnd);
      InvalidateRect(old, nullptr, FALSE);
    }
    if (hwnd) {
      SendMessageA(hwnd, WM_ACTIVATE, 1, old);
      InvalidateRect(hwnd, nullptr, FALSE);
    }
  }
  return old;
}

HWND GetActiveWindow() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  return q->active;
}

BOOL SetForegroundWindow(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  // The active window is stored in the calling thread's queue, so the change has to run on the
  // thread that owns the window.
  RunOnWindowThread(hwnd, [hwnd] { SetActiveWindow(hwnd); });
  return TRUE;
}

HWND GetForegroundWindow() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return T().foreground;
}

HWND SetCapture(HWND hwnd) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  // The swap leaves the previous capture window in the parameter, which is then returned.
  std::swap(q->capture, hwnd);
  return hwnd;
}

HWND GetCapture() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  return q->capture;
}

BOOL ReleaseCapture() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  q->capture = 0;
  return TRUE;
}

// Fixed sizes except for the screen. NonClientInsets and ScrollBarRects use the same values, so
// layout and hit testing follow a change made here. An unknown index gives 0.
int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return ScreenWidth();
    case SM_CYSCREEN: return ScreenHeight();
    case SM_CXVSCROLL: case SM_CYHSCROLL: return 16;
    case SM_CYCAPTION: return 19;
    case SM_CXBORDER: case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME: case SM_CYDLGFRAME: return 3;
    case SM_CXICON: case SM_CYICON: return 32;
    case SM_CYMENU: return 19;
    case SM_CXDOUBLECLK: case SM_CYDOUBLECLK: return 4;
    default: return 0;
  }
}

DWORD GetSysColor(int index) {
  switch (index) {
    case COLOR_BACKGROUND: return RGB(0, 128, 128);
    case COLOR_ACTIVECAPTION: return RGB(0, 0, 128);
    case COLOR_INACTIVECAPTION: return RGB(128, 128, 128);
    case COLOR_WINDOW: case COLOR_BTNHIGHLIGHT: case COLOR_CAPTIONTEXT:
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_MENU: case COLOR_BTNFACE: case COLOR_3DLIGHT:
    case COLOR_INACTIVECAPTIONTEXT: return RGB(192, 192, 192);
    case COLOR_HIGHLIGHT: return RGB(0, 0, 128);
    case COLOR_BTNSHADOW: case COLOR_GRAYTEXT: return RGB(128, 128, 128);
    case COLOR_INFOBK: return RGB(255, 255, 225);
    default: return RGB(0, 0, 0);
  }
}

// One brush per colour index, made on first use and shared by later callers, so a caller must not
// delete it. A failed creation leaves 0 in the cache and is tried again next time.
HBRUSH GetSysColorBrush(int index) {
  static std::mutex m;
  static std::map<int, HBRUSH> brushes;
  std::lock_guard<std::mutex> lock(m);
  auto& b = brushes[index];
  if (!b) b = CreateSolidBrush(GetSysColor(index));
  return b;
}

// The rectangle argument is ignored. It only marks windows and wakes the owner; the painting
// happens later through TakeMessage and DispatchMessageA.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL erase) {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  auto w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  // The whole window and every child below it repaint, parent first.
  std::vector<std::shared_ptr<Window>> stack{w};
  while (!stack.empty()) {
    auto x = stack.back();
    stack.pop_back();
    // A window with redrawing switched off is skipped together with everything below it, because
    // its children are not pushed.
    if (!x->redraw) continue;
    x->invalid = true;
    x->queue->paint_pending.store(true);
    // The erase request is sticky: a later invalidation without erase does not cancel an earlier
    // one that is still unpainted.
    x->erase = x->erase || erase;
    for (HWND c : x->children)
      if (auto cw = FindWindowObject(c)) stack.push_back(cw);
  }
  {
    std::lock_guard<std::mutex> ql(w->queue->m);
    // The thread has painting to do, so it stops counting as idle until it has looked at its queue
    // again.
    w->queue->waiting = false;
    w->queue->cv.notify_all();
  }
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  auto w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  w->invalid = false;
  w->erase = false;
  return TRUE;
}

// With whole-window invalidation the update area is either the full client rectangle or empty.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  auto w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  if (rect) {
    if (w->invalid) GetClientRect(hwnd, rect); else *rect = {0, 0, 0, 0};
  }
  return w->invalid ? TRUE : FALSE;
}

// Paints before it returns, on the owning thread, instead of waiting for the paint message to come
// up in the queue.
BOOL UpdateWindow(HWND hwnd) {
  if (!FindWindowObject(hwnd)) return FALSE;
  RunOnWindowThread(hwnd, [hwnd] { UpdateTree(hwnd); });
  return TRUE;
}

// --- messages -----------------------------------------------------------------------------

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Queue* q;
  if (hwnd == 0) {
    q = CurrentQueue().get();
  } else {
    Window* w = FindWindowRaw(hwnd);
    if (!w) {
      // A window of another process of this machine takes 32-bit values.
      if (PostRemote(hwnd, msg, wp, lp)) return TRUE;
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // The unowned pointer stays valid here because this thread's lookup cache holds the window,
    // which in turn holds its queue.
    q = w->queue.get();
  }
  POINT pt;
  // The position and time are those of the post, not of the later delivery; both are read before
  // the mutex is taken.
  GetCursorPos(&pt);
  const DWORD time = static_cast<DWORD>(NowMs());
  std::lock_guard<std::mutex> lock(q->m);
  if (q->gone) return FALSE;
  q->posted.push_back(MSG{hwnd, msg, wp, lp, time, pt});
  q->waiting = false;
  // Only a blocked owner needs waking; waits for idleness need no news of more work.
  if (q->sleepers) q->cv.notify_all();
  return TRUE;
}

// Reaches a thread only once it has a queue, which its first call needing one creates. Before
// that, the call fails with ERROR_INVALID_PARAMETER, so a new thread should make such a call
// before others post to it.
BOOL PostThreadMessageA(DWORD thread_id, UINT msg, WPARAM wp, LPARAM lp) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    auto it = T().queues.find(thread_id);
    if (it != T().queues.end()) q = it->second.lock();
  }
  if (!q) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(q->m);
  if (q->gone) return FALSE;
  q->posted.push_back(MSG{0, msg, wp, lp, static_cast<DWORD>(NowMs()), {0, 0}});
  q->cv.notify_all();
  return TRUE;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = FindWindowObject(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto self = CurrentQueue();
  // Same thread: the procedure runs at once, ahead of any posted messages.
  if (w->queue == self) return CallProc(hwnd, msg, wp, lp);
  // Shared between the sender and the receiver's queue, so the record stays valid for whichever
  // side lets go last.
  auto s = std::make_shared<SentMessage>();
  *s = SentMessage{hwnd, msg, wp, lp, 0, false, self};
  {
    std::lock_guard<std::mutex> lock(w->queue->m);
    if (w->queue->gone) return 0;
    w->queue->sent.push_back(s);
    w->queue->sent_count.store(static_cast<int>(w->queue->sent.size()), std::memory_order_release);
    w->queue->waiting = false;
    w->queue->cv.notify_all();
  }
  // While the answer is outstanding this thread serves the sends made to it, so a send back
  // from the receiver is answered.
  for (;;) {
    // Called without the queue mutex, which it takes itself and which the procedures it runs may
    // need.
    ServeSent(*self);
    std::unique_lock<std::mutex> lock(self->m);
    if (s->done) return s->result;
    // A send that arrived after ServeSent returned is served before sleeping; its sender may be
    // the very thread whose answer is awaited here.
    if (!self->sent.empty()) continue;
    ++self->sleepers;
    self->cv.wait_for(lock, std::chrono::milliseconds(50));
    --self->sleepers;
    if (s->done) return s->result;
  }
}

// True while this thread runs a procedure on behalf of another thread. A direct send within the
// thread does not count by itself.
BOOL InSendMessage() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  return q->in_send > 0 ? TRUE : FALSE;
}

// Serves waiting sends first, then looks for a message without blocking. With a null msg a
// matching message is still taken and lost if removal was asked for. An empty result marks the
// thread idle, which is what WaitForIdle waits for.
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  const auto& q = CurrentQueue();
  ServeSent(*q);
  MSG m;
  if (!TakeMessage(q, &m, hwnd, min, max, remove & PM_REMOVE)) {
    // Nothing to do: the thread is idle until its next call.
    std::lock_guard<std::mutex> lock(q->m);
    q->waiting = true;
    q->cv.notify_all();
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(q->m);
    q->waiting = false;
  }
  if (msg) *msg = m;
  return TRUE;
}

BOOL GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max) {
  const auto& q = CurrentQueue();
  for (;;) {
    ServeSent(*q);
    MSG m;
    if (TakeMessage(q, &m, hwnd, min, max, true)) {
      // Queued messages clear the idle mark in TakeLocal. Paint and timer messages are made on
      // demand and do not pass through it, so the mark is cleared here.
      if (m.message == WM_PAINT || m.message == WM_TIMER) {
        std::lock_guard<std::mutex> lock(q->m);
        q->waiting = false;
      }
      if (msg) *msg = m;
      // WM_QUIT gives FALSE, which ends the usual message loop. Taking it also clears the flag, so
      // another call would wait again.
      return m.message == WM_QUIT ? FALSE : TRUE;
    }
    WaitForWork(q);
  }
}

BOOL WaitMessage() {
  auto q = CurrentQueue();
  ServeSent(*q);
  // May return with no message there, after one wait slice, so callers have to check the queue and
  // call again.
  WaitForWork(q);
  return TRUE;
}

// Sets a flag instead of queueing a message, so matching posted messages still come out first,
// even those posted after this call.
void PostQuitMessage(int exit_code) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  q->quit = true;
  q->quit_code = exit_code;
  q->cv.notify_all();
}

DWORD GetCurrentThreadId() { return CurrentQueue()->thread_id; }

// Time of the last message taken or peeked from the local batch. Quit, paint and timer messages do
// not change it.
DWORD GetMessageTime() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->m);
  return q->last_time;
}

LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg) return 0;
  // A timer with a callback goes straight to that function and bypasses the window's procedure.
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam,
                                             static_cast<DWORD>(NowMs()));
    return 0;
  }
  if (!msg->hwnd) return 0;
  if (msg->message == WM_PAINT) {
    // The frame is painted before the client area, and the backend is told once both are done, so
    // it sees the finished window.
    PaintNonClient(msg->hwnd);
    const LRESULT r = CallProc(msg->hwnd, WM_PAINT, 0, 0);
    // A procedure that does not paint still validates, so paint is not asked for again.
    ValidateRect(msg->hwnd, nullptr);
    BackendWindowChanged(TopLevelOf(msg->hwnd));
    return r;
  }
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapse, TIMERPROC proc) {
  std::shared_ptr<Queue> q;
  if (hwnd) {
    auto w = FindWindowObject(hwnd);
    if (!w) return 0;
    q = w->queue;
  } else {
    q = CurrentQueue();
    static std::atomic<uintptr_t> next{0x7FF0};
    // A timer without a window gets a new id, the first being 0x7FF1, and the id passed in is
    // ignored. The caller needs the return value to stop it.
    id = ++next;
  }
  std::lock_guard<std::mutex> lock(q->m);
  for (auto& t : q->timers) {
    // The same window and id restart the existing timer with the new interval and callback rather
    // than adding a second one.
    if (t.hwnd == hwnd && t.id == id) {
      t.elapse = elapse;
      t.due = NowMs() + std::max<UINT>(elapse, 1);
      t.proc = proc;
      return id;
    }
  }
  q->timers.push_back(Timer{hwnd, id, elapse, NowMs() + std::max<UINT>(elapse, 1), proc});
  // Wakes a sleeping owner so that it works out its wait again; the new timer may be due sooner
  // than the one it was waiting for.
  q->cv.notify_all();
  return id ? id : 1;
}

// Ticks are made on demand from the timer list, so removing the entry leaves no tick of it in the
// queue. Returns FALSE if no such timer exists.
BOOL KillTimer(HWND hwnd, uintptr_t id) {
  std::shared_ptr<Queue> q;
  if (hwnd) {
    auto w = FindWindowObject(hwnd);
    if (!w) return FALSE;
    q = w->queue;
  } else {
    q = CurrentQueue();
  }
  std::lock_guard<std::mutex> lock(q->m);
  const size_t before = q->timers.size();
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                 [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }),
                  q->timers.end());
  return q->timers.size() != before ? TRUE : FALSE;
}

BOOL MessageBeep(UINT) { return TRUE; }

namespace kel::ui {

std::string WindowText(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w) return "";
  const int n = GetWindowTextLengthA(hwnd);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  GetWindowTextA(hwnd, s.data(), n + 1);
  // The text can change between the two sends, so the string is cut at the terminator actually
  // written instead of trusting the first length.
  s.resize(std::strlen(s.c_str()));
  return s;
}

std::string WindowClass(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  return w ? w->cls->name : "";
}

int WindowCount() {
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return static_cast<int>(T().windows.size());
}

bool IsThreadIdle(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(w->queue->m);
  // The mark alone is not enough: messages may have arrived since it was set, and those already
  // moved to the local batch count as unhandled too.
  return w->queue->waiting && w->queue->posted.empty() && w->queue->sent.empty() &&
         w->queue->local_count == 0;
}

// Blocks until the window's thread has run out of work or the time is up. The shared references to
// the window and queue keep both valid if the window is destroyed meanwhile.
bool WaitForIdle(HWND hwnd, DWORD ms) {
  auto w = FindWindowObject(hwnd);
  if (!w) return false;
  auto q = w->queue;
  std::unique_lock<std::mutex> lock(q->m);
  // A window that is gone, or whose thread ended, waits for nothing more.
  return kel::WaitWithTimeout(q->cv, lock, ms, [&] {
    return w->destroyed || q->gone ||
           (q->waiting && q->posted.empty() && q->sent.empty() && q->local_count == 0);
  });
}

}  // namespace kel::ui

// --- scroll bars of a program's own windows ------------------------------------------------

namespace {
// Finds the state of one bar, with SB_HORZ and SB_VERT used as array indexes; other values give
// null. The caller's keep reference holds the window alive for as long as the returned pointer is
// used.
ScrollBarState* Bar(HWND hwnd, int bar, std::shared_ptr<Window>* keep) {
  *keep = FindWindowObject(hwnd);
  if (!*keep || (bar != SB_HORZ && bar != SB_VERT)) return nullptr;
  return &(*keep)->scroll[bar];
}
void Clamp(ScrollBarState& s) {
  // The last position is the one that shows a full final page. With a range of 0 to 99 and a page
  // of 10 it is 90, so 95 becomes 90. A page larger than the range leaves the minimum.
  const int top = s.page > 0 ? std::max(s.min, s.max - s.page + 1) : s.max;
  s.pos = std::max(s.min, std::min(s.pos, top));
}
}  // namespace

BOOL SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw) {
  std::shared_ptr<Window> w;
  ScrollBarState* s = Bar(hwnd, bar, &w);
  // An inverted range is refused and nothing changes. A valid but smaller range can move the
  // current position, since it is clamped afterwards.
  if (!s || min > max) return FALSE;
  s->min = min;
  s->max = max;
  Clamp(*s);
  if (redraw) InvalidateRect(hwnd, nullptr, FALSE);
  return TRUE;
}

BOOL GetScrollRange(HWND hwnd, int bar, int* min, int* max) {
  std::shared_ptr<Window> w;
  ScrollBarState* s = Bar(hwnd, bar, &w);
  if (!s || !min || !max) return FALSE;
  *min = s->min;
  *max = s->max;
  return TRUE;
}

int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
  std::shared_ptr<Window> w;
  ScrollBarState* s = Bar(hwnd, bar, &w);
  if (!s) return 0;
  const int old = s->pos;
  s->pos = pos;
  Clamp(*s);
  if (redraw) InvalidateRect(hwnd, nullptr, FALSE);
  return old;
}

int GetScrollPos(HWND hwnd, int bar) {
  std::shared_ptr<Window> w;
  ScrollBarState* s = Bar(hwnd, bar, &w);
  return s ? s->pos : 0;
}

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw) {
  std::shared_ptr<Window> w;
  ScrollBarState* s = Bar(hwnd, bar, &w);
  if (!s || !info) return 0;
  if (info->fMask & SIF_RANGE) s->min = info->nMin, s->max = info->nMax;
  if (info->fMask & SIF_PAGE) s->page = static_cast<int>(info->nPage);
  if (info->fMask & SIF_POS) s->pos = info->nPos;
  // Clamped once, after all fields are stored, so a position given together with a new range or
  // page is measured against the new values. The clamped position is what the caller gets back.
  Clamp(*s);
  if (redraw) InvalidateRect(hwnd, nullptr, FALSE);
  return s->pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  std::shared_ptr<Window> w;
  ScrollBarState* s = Bar(hwnd, bar, &w);
  if (!s || !info) return FALSE;
  if (info->fMask & SIF_RANGE) info->nMin = s->min, info->nMax = s->max;
  if (info->fMask & SIF_PAGE) info->nPage = static_cast<UINT>(s->page);
  // Dragging the thumb is not modelled, so the tracking position is the same as the current one.
  if (info->fMask & (SIF_POS | SIF_TRACKPOS)) info->nPos = info->nTrackPos = s->pos;
  return TRUE;
}

BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows) {
  std::shared_ptr<Window> w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  // A bar is either wholly disabled or wholly enabled: only ESB_DISABLE_BOTH disables it, and
  // disabling a single arrow counts as enabled.
  for (int b = 0; b < 2; ++b)
    if (bar == SB_BOTH || static_cast<int>(bar) == b) w->scroll[b].disabled = arrows == ESB_DISABLE_BOTH;
  InvalidateRect(hwnd, nullptr, FALSE);
  return TRUE;
}

BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show) {
  std::shared_ptr<Window> w = FindWindowObject(hwnd);
  if (!w) return FALSE;
  DWORD bits = bar == SB_HORZ ? WS_HSCROLL : bar == SB_VERT ? WS_VSCROLL : bar == SB_BOTH ? WS_HSCROLL | WS_VSCROLL : 0;
  {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    w->style = show ? (w->style | bits) : (w->style & ~bits);
  }
  RECT c;
  GetClientRect(hwnd, &c);
  // WindowInsets depends on these style bits, so the client area has just changed although the
  // window's rectangle has not. The procedure is told its new size.
  CallProc(hwnd, WM_SIZE, 0, MAKELPARAM(c.right, c.bottom));
  InvalidateRect(hwnd, nullptr, TRUE);
  return TRUE;
}

BOOL ScrollWindow(HWND hwnd, int, int, const RECT*, const RECT*) {
  // Invalidation is of whole windows here: the window repaints in its new position at once.
  return InvalidateRect(hwnd, nullptr, TRUE);
}

namespace kel::ui::internal {

// Turns a press at a screen point into scroll messages. True means the point lay on a bar and the
// press is used up, even if the bar is disabled or the thumb was hit.
bool PressScrollBar(HWND hwnd, POINT screen) {
  auto w = FindWindowObject(hwnd);
  if (!w) return false;
  RECT v, h, wr;
  ScrollBarRects(*w, &v, &h);
  GetWindowRect(hwnd, &wr);
  const POINT p{screen.x - wr.left, screen.y - wr.top};
  for (int bar = 0; bar < 2; ++bar) {
    const RECT& r = bar == SB_VERT ? v : h;
    if (!PtInRect(&r, p)) continue;
    const ScrollBarState s = w->scroll[bar];
    if (s.disabled) return true;
    const int along = bar == SB_VERT ? p.y - r.top : p.x - r.left;
    const int length = bar == SB_VERT ? r.bottom - r.top : r.right - r.left;
    const int arrow = bar == SB_VERT ? GetSystemMetrics(SM_CYHSCROLL) : GetSystemMetrics(SM_CXVSCROLL);
    // At least 1, so an empty range does not divide by zero below.
    const int range = std::max(1, s.max - s.min);
    // The thumb is as long as an arrow, so its travel is the length less three arrows. On a 116
    // long bar with arrows of 16, range 0 to 100 and position 50, it starts at 16 + 68 * 50 / 100
    // = 50. A press at 30 then pages up, at 55 does nothing, and at 80 pages down.
    const int thumb = arrow + (length - 3 * arrow) * (s.pos - s.min) / range;
    int code;
    if (along < arrow) code = SB_LINEUP;
    else if (along >= length - arrow) code = SB_LINEDOWN;
    else if (along < thumb) code = SB_PAGEUP;
    else if (along >= thumb + arrow) code = SB_PAGEDOWN;
    else return true;  // the thumb: dragging it is not modelled
    const UINT msg = bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
    // Posted rather than called, so the procedure handles the scroll from its own message loop,
    // followed by the end-of-scroll notice.
    PostMessageA(hwnd, msg, MAKEWPARAM(code, 0), 0);
    PostMessageA(hwnd, msg, MAKEWPARAM(SB_ENDSCROLL, 0), 0);
    return true;
  }
  return false;
}

}  // namespace kel::ui::internal
