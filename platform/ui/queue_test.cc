// Message queues: order, sends across threads, modal loops, quit, timers, destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/win_error.h"
#include "platform/ui/scripted_user.h"
#include "platform/ui/user.h"
#include "platform/ui/window_core.h"

namespace {

constexpr UINT kRecord = WM_USER + 1;
constexpr DWORD kWait = 60000;

std::mutex g_mutex;
std::vector<std::string> g_log;
void Log(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.push_back(s);
}
// The log, without the destruction entries of windows that a case made only to have a queue.
std::vector<std::string> TakeLog(bool with_destruction = false) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  for (auto& s : g_log)
    if (with_destruction || (s.rfind("destroy", 0) != 0 && s.rfind("ncdestroy", 0) != 0)) out.push_back(s);
  g_log.clear();
  return out;
}

LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRecord: Log("record " + std::to_string(wp)); return static_cast<LRESULT>(wp) * 10;
    case WM_TIMER: Log("timer " + std::to_string(wp)); return 0;
    case WM_DESTROY: Log("destroy " + kel::ui::WindowText(hwnd)); return 0;
    case WM_NCDESTROY: Log("ncdestroy " + kel::ui::WindowText(hwnd)); return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

void RegisterRecorder() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "QueueTestRecorder";
    ASSERT_NE(RegisterClassA(&wc), 0);
  });
}

HWND MakeWindow(const char* name, HWND parent = 0, DWORD style = WS_OVERLAPPED) {
  RegisterRecorder();
  return CreateWindowExA(0, "QueueTestRecorder", name, style, 0, 0, 100, 100, parent, 0, 0, nullptr);
}

// Pumps until WM_QUIT; returns its code.
int Pump() {
  MSG m;
  while (GetMessageA(&m, 0, 0, 0)) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return static_cast<int>(m.wParam);
}

size_t PendingSends(HWND hwnd) {
  auto w = kel::ui::internal::FindWindowObject(hwnd);
  std::lock_guard<std::mutex> lock(w->queue->m);
  return w->queue->sent.size();
}

// A window on a thread of its own that waits for `go` before it pumps.
struct Receiver {
  std::promise<HWND> made;
  std::promise<void> go;
  std::thread thread;
  int quit_code = -1;
  HWND hwnd = 0;
  Receiver() {
    auto go_future = go.get_future();
    thread = std::thread([this, f = std::move(go_future)]() mutable {
      const HWND h = MakeWindow("receiver");
      made.set_value(h);
      f.wait();
      quit_code = Pump();
      DestroyWindow(h);
    });
    hwnd = made.get_future().get();
  }
  ~Receiver() {
    if (thread.joinable()) thread.join();
  }
};

struct Case {
  const char* name;
  std::function<void()> run;
};

TEST(MessageQueueTest, Cases) {
  const Case cases[] = {
      {"sent before posted, posted in order, quit last",
       [] {
         Receiver r;
         for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageA(r.hwnd, kRecord, i, 0));
         std::atomic<LRESULT> answer{0};
         std::thread sender([&] { answer = SendMessageA(r.hwnd, kRecord, 9, 0); });
         // The send is queued before the receiver pumps, so it is served first.
         while (PendingSends(r.hwnd) == 0) std::this_thread::yield();
         PostMessageA(r.hwnd, WM_QUIT, 0, 0);  // a posted WM_QUIT is a posted message too
         r.go.set_value();
         sender.join();
         r.thread.join();
         EXPECT_EQ(answer.load(), 90);
         EXPECT_EQ(TakeLog(), (std::vector<std::string>{"record 9", "record 1", "record 2", "record 3"}));
       }},
      {"a send back during a send is served by the waiting sender",
       [] {
         // The sender's window answers 7; the receiver asks it while answering, then adds 1.
         static HWND back = 0;
         WNDCLASSA wc{};
         wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
           if (m == kRecord) return 7;
           if (m == kRecord + 1) return SendMessageA(back, kRecord, 0, 0) + 1;
           return DefWindowProcA(h, m, w, l);
         };
         wc.lpszClassName = "QueueTestBounce";
         static const ATOM atom = RegisterClassA(&wc);
         ASSERT_NE(atom, 0);
         back = CreateWindowExA(0, "QueueTestBounce", "back", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
         std::promise<HWND> made;
         std::thread other([&] {
           made.set_value(CreateWindowExA(0, "QueueTestBounce", "other", 0, 0, 0, 10, 10, 0, 0, 0, nullptr));
           Pump();
         });
         const HWND target = made.get_future().get();
         EXPECT_EQ(SendMessageA(target, kRecord + 1, 0, 0), 8);
         // The thread's id before the window (which names it) is gone.
         const DWORD thread = GetWindowThreadProcessId(target, nullptr);
         PostMessageA(target, WM_CLOSE, 0, 0);
         ASSERT_TRUE(PostThreadMessageA(thread, WM_QUIT, 0, 0));
         other.join();
         DestroyWindow(back);
       }},
      {"a send reaches a window whose thread runs a modal dialog",
       [] {
         // A thread opens a message box (a modal loop) over a window of its own.
         std::thread t([&] {
           const HWND owner = MakeWindow("owner");
           ShowWindow(owner, SW_SHOW);
           PostMessageA(owner, kRecord, 1, 0);
           const int answer = MessageBoxA(owner, "Carry on?", "Modal", MB_OKCANCEL);
           Log("answer " + std::to_string(answer));
           EXPECT_TRUE(IsWindowEnabled(owner));  // enabled again after the loop
           DestroyWindow(owner);
         });
         // Wait for the box, then send to its owner: the modal loop serves the send.
         const HWND found = kel::ui::WaitForWindow("Modal", kWait);
         ASSERT_NE(found, 0u);
         const HWND owner = GetParent(found);
         EXPECT_FALSE(IsWindowEnabled(owner));  // the modal box disabled its owner
         EXPECT_EQ(SendMessageA(owner, kRecord, 5, 0), 50);
         PostMessageA(found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
         t.join();
         auto log = TakeLog();
         EXPECT_NE(std::find(log.begin(), log.end(), "record 5"), log.end());
         EXPECT_NE(std::find(log.begin(), log.end(), "record 1"), log.end());  // posted work ran in the modal loop
         EXPECT_NE(std::find(log.begin(), log.end(), "answer 1"), log.end());
       }},
      {"WM_QUIT ends the inner loop and reaches the outer one",
       [] {
         std::thread t([] {
           const HWND owner = MakeWindow("outer");
           SetTimer(owner, 1, 0, [](HWND, UINT, uintptr_t, DWORD) {
             // Inside the message box's loop: quit the whole thread.
             PostQuitMessage(42);
           });
           // The timer fires inside the message box's loop; the box ends, the quit goes on.
           const int r = MessageBoxA(owner, "Nested", "Nested", MB_OK);
           Log("box " + std::to_string(r));
           KillTimer(owner, 1);
           Log("outer quit " + std::to_string(Pump()));
           DestroyWindow(owner);
         });
         t.join();
         EXPECT_EQ(TakeLog(), (std::vector<std::string>{"box 0", "outer quit 42"}));
       }},
      {"timers fire on the stepped clock",
       [] {
         kel::SetManualClock(true);
         const HWND h = MakeWindow("timers");
         SetTimer(h, 7, 1000, nullptr);
         SetTimer(h, 8, 3000, nullptr);
         MSG m;
         auto drain = [&] {
           while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
         };
         drain();
         kel::AdvanceClock(999);
         drain();
         EXPECT_TRUE(TakeLog().empty());
         kel::AdvanceClock(1);
         drain();
         EXPECT_EQ(TakeLog(), (std::vector<std::string>{"timer 7"}));
         kel::AdvanceClock(2000);
         drain();
         // Timer 7 is due once more however long the wait: timers never pile up.
         EXPECT_EQ(TakeLog(), (std::vector<std::string>{"timer 7", "timer 8"}));
         KillTimer(h, 7);
         kel::AdvanceClock(5000);
         drain();
         EXPECT_EQ(TakeLog(), (std::vector<std::string>{"timer 8"}));
         DestroyWindow(h);
         TakeLog();
         kel::SetManualClock(false);
       }},
      {"destruction: owned windows first, parents before children, handles never reused",
       [] {
         const HWND top = MakeWindow("top");
         const HWND child = MakeWindow("child", top, WS_CHILD);
         MakeWindow("grandchild", child, WS_CHILD);
         MakeWindow("owned", top);
         TakeLog();
         ASSERT_TRUE(DestroyWindow(top));
         EXPECT_EQ(TakeLog(true), (std::vector<std::string>{"destroy owned", "ncdestroy owned", "destroy top",
                                                        "destroy child", "destroy grandchild", "ncdestroy grandchild",
                                                        "ncdestroy child", "ncdestroy top"}));
         EXPECT_FALSE(IsWindow(top));
         EXPECT_FALSE(IsWindow(child));
         const HWND again = MakeWindow("again");
         EXPECT_NE(again, top);
         EXPECT_GT(again, child);
         EXPECT_EQ(PostMessageA(top, kRecord, 0, 0), FALSE);
         EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
         DestroyWindow(again);
         TakeLog();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLog();
    c.run();
  }
}

TEST(MessageQueueTest, SubclassingChainsToThePreviousProcedure) {
  static WNDPROC previous = nullptr;
  const HWND h = MakeWindow("subclassed");
  previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
      h, GWL_WNDPROC, reinterpret_cast<intptr_t>(+[](HWND w, UINT m, WPARAM p, LPARAM l) -> LRESULT {
        if (m == kRecord) return CallWindowProcA(previous, w, m, p + 1, l) + 1;
        return CallWindowProcA(previous, w, m, p, l);
      })));
  EXPECT_EQ(SendMessageA(h, kRecord, 4, 0), 51);
  SetWindowLongPtrA(h, GWL_USERDATA, 0x1234);
  EXPECT_EQ(GetWindowLongPtrA(h, GWL_USERDATA), 0x1234);
  DestroyWindow(h);
  TakeLog();
}

}  // namespace

namespace {

// The queue skips its search for windows to paint while none is invalid; a window invalidated
// while hidden must still paint once it becomes visible by its style alone, and each
// invalidation paints exactly once.
TEST(MessageQueueTest, PaintIsAskedForOncePerInvalidationEvenAfterAHiddenSpell) {
  const HWND h = MakeWindow("painted");
  ASSERT_NE(h, 0u);
  auto paints = [h] {
    int n = 0;
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
      if (m.message == WM_PAINT && m.hwnd == h) ++n;
      DispatchMessageA(&m);
    }
    return n;
  };
  paints();
  InvalidateRect(h, nullptr, TRUE);
  EXPECT_EQ(paints(), 0);  // hidden
  SetWindowLongA(h, GWL_STYLE, GetWindowLongA(h, GWL_STYLE) | static_cast<LONG>(WS_VISIBLE));
  EXPECT_EQ(paints(), 1);
  EXPECT_EQ(paints(), 0);
  InvalidateRect(h, nullptr, FALSE);
  EXPECT_EQ(paints(), 1);
  DestroyWindow(h);
  TakeLog(true);
}

}  // namespace
