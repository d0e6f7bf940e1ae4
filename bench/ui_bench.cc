// The window system's hot paths against the plainest form of the same work: posted messages
// between two threads, sends across threads, and painting a dialog into a PNG.
#include <cairo.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bench/comparison.h"
#include "platform/ui/screen.h"
#include "platform/ui/user.h"
#include "platform/win32/module/module.h"

namespace {

// Both numbers lie in the range from WM_USER up, which is left to window classes, so no system
// message is mistaken for them.
constexpr UINT kCount = WM_USER + 1;
constexpr UINT kEcho = WM_USER + 2;

// A window on a thread of its own that counts the messages posted to it.
class PostRoad {
 public:
  // A window's messages go to the queue of the thread that created it, so thread_ creates, pumps
  // and destroys the window itself.
  PostRoad() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "UiBenchCounter";
    // The result is ignored; main may build one PostRoad for ui_post and another for ui_send, and
    // the second registers a name already taken.
    RegisterClassA(&wc);
    std::promise<HWND> made;
    // The lambda borrows made from the constructor's stack, so the constructor must not return
    // before set_value has run; the wait on the future below holds it there.
    thread_ = std::thread([this, &made] {
      const HWND h = CreateWindowExA(0, "UiBenchCounter", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
      // Stored before the handle is published, so the first kCount finds the object. Messages that
      // arrive during creation still read 0, hence the test of self in Proc.
      SetWindowLongPtrA(h, GWL_USERDATA, reinterpret_cast<intptr_t>(this));
      made.set_value(h);
      MSG m;
      while (GetMessageA(&m, 0, 0, 0)) DispatchMessageA(&m);
      DestroyWindow(h);
    });
    hwnd_ = made.get_future().get();
  }
  ~PostRoad() {
    // GetMessageA answers 0 for WM_QUIT, which ends the loop. The join must finish before the
    // members that Proc uses are destroyed.
    PostMessageA(hwnd_, WM_QUIT, 0, 0);
    thread_.join();
  }
  // Returns once the last post is handled, not merely queued. With n = 3 the receiver counts 1, 2,
  // 3 and the third wakes this thread; with n = 0 the wait ends at once.
  bool Run(uint64_t n, std::string* why) {
    {
      std::lock_guard<std::mutex> lock(m_);
      seen_ = 0;
      target_ = n;
    }
    // (target_ is set before the first post; the receiver reads it after taking that post.)
    for (uint64_t i = 0; i < n; ++i)
      if (!PostMessageA(hwnd_, kCount, i, 0)) return kel::bench::Fail(why, "PostMessage failed");
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return seen_ == n; });
    return true;
  }
  // Cross-thread sends, one at a time.
  bool Send(uint64_t n, std::string* why) {
    // For i = 0 the answer must be 1, so the 0 of a message that nobody handled is noticed.
    for (uint64_t i = 0; i < n; ++i)
      if (SendMessageA(hwnd_, kEcho, i, 0) != static_cast<LRESULT>(i + 1))
        return kel::bench::Fail(why, "SendMessage answered wrongly");
    return true;
  }

 private:
  static LRESULT Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<PostRoad*>(GetWindowLongPtrA(h, GWL_USERDATA));
    if (msg == kCount && self) {
      // Counted without a lock, as the plain queue's consumer counts inside its one lock.
      if (self->seen_.fetch_add(1, std::memory_order_relaxed) + 1 == self->target_) {
        // Run tests seen_ under m_ and then sleeps; without this lock the notice could fall
        // between the two and be lost.
        std::lock_guard<std::mutex> lock(self->m_);
        self->cv_.notify_all();
      }
      return 0;
    }
    if (msg == kEcho) return static_cast<LRESULT>(wp + 1);
    return DefWindowProcA(h, msg, wp, lp);
  }
  HWND hwnd_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<uint64_t> seen_{0};
  uint64_t target_ = 0;
};

// The plain forms: a mutex-and-condition-variable queue with a consumer thread, and a
// condition-variable ping-pong.
class PlainQueue {
 public:
  // One consumer serves both Run and Send: cv_ wakes it and done_ carries the answer back. The
  // counters need no atomics because they are touched only under m_.
  PlainQueue() {
    thread_ = std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !items_.empty() || stop_ || ping_ != pong_; });
        // Tested first, so items still queued at destruction are dropped.
        if (stop_) return;
        // A request is open while the two differ. On the first Send ping_ is 1 and pong_ 0; the
        // consumer sets pong_ to 1 and answer_ to 2, the value Send checks.
        if (ping_ != pong_) {
          pong_ = ping_;
          answer_ = ping_ + 1;
          done_.notify_all();
          continue;
        }
        // Everything piled up is taken under one lock and announced once; Run sleeps again if
        // seen_ is still below n.
        while (!items_.empty()) {
          items_.pop_front();
          ++seen_;
        }
        done_.notify_all();
      }
    });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Run(uint64_t n, std::string*) {
    {
      std::lock_guard<std::mutex> lock(m_);
      seen_ = 0;
    }
    for (uint64_t i = 0; i < n; ++i) {
      std::lock_guard<std::mutex> lock(m_);
      items_.push_back(MSG{0, kCount, i, 0, 0, {0, 0}});
      cv_.notify_one();
    }
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [&] { return seen_ == n; });
    return true;
  }
  bool Send(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> lock(m_);
      ping_ = ping_ + 1;
      cv_.notify_one();
      // The wait releases m_, and only then can the consumer see the new ping_ and answer it.
      done_.wait(lock, [&] { return pong_ == ping_; });
      if (answer_ != ping_ + 1) return kel::bench::Fail(why, "ping-pong answered wrongly");
    }
    return true;
  }

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_, done_;
  std::deque<MSG> items_;
  uint64_t seen_ = 0, ping_ = 0, pong_ = 0, answer_ = 0;
  bool stop_ = false;
};

// Painting kelrsc's largest dialog and saving it, against filling a surface of its size and
// saving that.
class PaintRoad {
 public:
  // The process id keeps two runs at the same time from sharing a file. If the library or dialog
  // is missing, dialog_ stays 0 and Run reports it.
  PaintRoad() : path_("/tmp/kel-ui-bench-" + std::to_string(getpid()) + ".png") {
    module_ = LoadLibraryA("KELRSC.DLL");
    dialog_ = module_ ? CreateDialogParamA(module_, "EHDIALOG", 0, kel::ui::DefaultDialogProc, 0) : 0;
    if (dialog_) ShowWindow(dialog_, SW_SHOW);
  }
  ~PaintRoad() {
    if (dialog_) DestroyWindow(dialog_);
    if (module_) FreeLibrary(module_);
    unlink(path_.c_str());
  }
  bool Run(uint64_t n, std::string* why) {
    if (!dialog_) return kel::bench::Fail(why, "no EHDIALOG in KELRSC.DLL");
    for (uint64_t i = 0; i < n; ++i) {
      // Null marks the whole client area and TRUE has the background erased too, so every round
      // has the full painting to do.
      InvalidateRect(dialog_, nullptr, TRUE);
      if (!kel::ui::SaveWindowPng(dialog_, path_)) return kel::bench::Fail(why, "PNG not written");
    }
    return true;
  }
  // Edges are screen coordinates, so the caller subtracts: left 10 and right 310 make a width of
  // 300. All are zero without a dialog.
  RECT Size() const {
    RECT r{0, 0, 0, 0};
    if (dialog_) GetWindowRect(dialog_, &r);
    return r;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  HMODULE module_ = 0;
  HWND dialog_ = 0;
};

// The floor for PaintRoad: one flat fill and one PNG write, with a new surface each round so that
// its allocation is timed too.
class PlainPaint {
 public:
  PlainPaint(int w, int h, std::string path) : w_(w), h_(h), path_(std::move(path)) {}
  bool Run(uint64_t n, std::string* why) {
    for (uint64_t i = 0; i < n; ++i) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w_, h_);
      cairo_t* cr = cairo_create(s);
      cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
      cairo_paint(cr);
      cairo_destroy(cr);
      // Cairo returns an error surface rather than null, so a failed creation also shows here. The
      // result is kept so that the surface is freed before the failure return.
      const bool ok = cairo_surface_write_to_png(s, path_.c_str()) == CAIRO_STATUS_SUCCESS;
      cairo_surface_destroy(s);
      if (!ok) return kel::bench::Fail(why, "PNG not written");
    }
    return true;
  }

 private:
  int w_, h_;
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the first window is made; the 1 replaces a value already in the environment.
  setenv("KEL_UI_BACKEND", "offscreen", 1);
  kel::bench::Comparisons run(argc, argv);
  if (run.Selected("ui_post")) {
    PostRoad road;
    PlainQueue plain;
    kel::bench::Comparison c;
    c.name = "ui_post";
    c.what = "messages posted to a window of another thread, over a mutex-and-condvar queue";
    c.unit = "messages";
    c.units_per_iteration = 1;
    c.project = {"PostMessage/GetMessage", kel::bench::WorkOf(road)};
    c.baseline = {"mutex and condvar queue", kel::bench::WorkOf(plain)};
    // At 2 million messages a second through the plain queue, the window has to reach 1 million.
    c.goal = 0.5;
    run.Run(c);
  }
  if (run.Selected("ui_send")) {
    PostRoad road;
    PlainQueue plain;
    kel::bench::Comparison c;
    c.name = "ui_send";
    c.what = "SendMessage round trips to another thread, over a condvar ping-pong";
    c.unit = "round trips";
    c.units_per_iteration = 1;
    c.project = {"SendMessage", [&](uint64_t n, std::string* why) { return road.Send(n, why); }};
    c.baseline = {"condvar ping-pong", [&](uint64_t n, std::string* why) { return plain.Send(n, why); }};
    c.goal = 0.5;
    run.Run(c);
  }
  if (run.Selected("ui_paint_png")) {
    PaintRoad road;
    const RECT r = road.Size();
    PlainPaint plain(r.right - r.left, r.bottom - r.top, road.path() + ".plain.png");
    kel::bench::Comparison c;
    c.name = "ui_paint_png";
    c.what = "painting kelrsc's largest dialog and saving it as PNG, over filling and saving a "
             "surface of its size";
    c.unit = "images";
    c.units_per_iteration = 1;
    c.project = {"paint and save", kel::bench::WorkOf(road)};
    c.baseline = {"cairo fill and save", kel::bench::WorkOf(plain)};
    // In integers 1 / 3 would be 0. At 30 plain images a second the dialog has to reach 10.
    c.goal = 1.0 / 3;
    run.Run(c);
    // PaintRoad's destructor removes only its own file.
    unlink((road.path() + ".plain.png").c_str());
  }
  return run.Finish();
}
