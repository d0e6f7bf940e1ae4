// A dialog with every kind of control, driven by the scripted user as a person would.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "platform/core/win_error.h"
#include "platform/ui/screen.h"
#include "platform/ui/testdata/every_control_dialog.h"
#include "platform/ui/scripted_user.h"
#include "platform/ui/user.h"
#include "platform/win32/module/module.h"
#include "testing/wait_until.h"

namespace {

constexpr DWORD kWait = 60000;

using kel::ui::testing::EveryControlProc;
using kel::ui::testing::g_seen;
using kel::ui::testing::Seen;

class EveryControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    module_ = LoadLibraryA("KELUITESTRES.DLL");
    ASSERT_NE(module_, 0u) << GetLastError();
    result_ = std::async(std::launch::async, [m = module_] {
      return DialogBoxParamA(m, MAKEINTRESOURCEA(800), 0, EveryControlProc, 0);
    });
    dialog_ = kel::ui::WaitForWindow("Every Control", kWait);
    ASSERT_NE(dialog_, 0u);
    ASSERT_TRUE(kel::ui::WaitForIdle(dialog_, kWait));
  }
  void TearDown() override {
    if (result_.valid() && IsWindow(dialog_)) {
      PostMessageA(dialog_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    if (result_.valid()) result_.wait();
    if (module_) FreeLibrary(module_);
  }
  HWND Focused() {
    for (const auto& c : kel::ui::ListControls(dialog_))
      if (c.focused) return c.hwnd;
    return 0;
  }
  intptr_t Result() {
    EXPECT_EQ(result_.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
    return result_.get();
  }
  HMODULE module_ = 0;
  HWND dialog_ = 0;
  std::future<intptr_t> result_;
};

TEST_F(EveryControlTest, TabOrderMnemonicsListKeysComboPickAndEnter) {
  using kel::ui::FindControlById;
  // The focus starts on the first control with a tab stop and walks the tab order.
  EXPECT_EQ(Focused(), FindControlById(dialog_, 801));
  const int order[] = {802, 803, 804, 805, 807, 808, IDOK, IDCANCEL, 809, 801};
  for (int id : order) {
    ASSERT_TRUE(kel::ui::PressKey(VK_TAB));
    EXPECT_EQ(Focused(), FindControlById(dialog_, id)) << id;
  }
  ASSERT_TRUE(kel::ui::PressKey(VK_TAB, true));  // Shift+Tab goes back
  EXPECT_EQ(Focused(), FindControlById(dialog_, 809));
  // Typing goes to the focused edit; its limit holds.
  ASSERT_TRUE(kel::ui::Click(FindControlById(dialog_, 801)));
  ASSERT_TRUE(kel::ui::Type("alice-and-bob"));
  // A label's mnemonic moves to the control after it; a button's clicks it.
  ASSERT_TRUE(kel::ui::PressKey('P', false, false, true));
  EXPECT_EQ(Focused(), FindControlById(dialog_, 802));
  ASSERT_TRUE(kel::ui::Type("s3cret"));
  ASSERT_TRUE(kel::ui::PressKey('C', false, false, true));
  ASSERT_TRUE(kel::ui::PressKey('B', false, false, true));
  // The multi-line edit takes Enter as a line break.
  ASSERT_TRUE(kel::ui::Click(FindControlById(dialog_, 803)));
  ASSERT_TRUE(kel::ui::Type("one"));
  ASSERT_TRUE(kel::ui::PressKey(VK_RETURN));
  ASSERT_TRUE(kel::ui::Type("two"));
  // List keys: the list is sorted; Home, Down and a letter move the selection.
  const HWND list = FindControlById(dialog_, 807);
  ASSERT_TRUE(kel::ui::Click(list));
  ASSERT_TRUE(kel::ui::PressKey(VK_HOME));
  ASSERT_TRUE(kel::ui::PressKey(VK_DOWN));
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 1);  // Damson
  ASSERT_TRUE(kel::ui::PressKey('P'));
  // The combo box drops down and the item is clicked.
  ASSERT_TRUE(kel::ui::PickItem(FindControlById(dialog_, 808), "Gamma"));
  EXPECT_EQ(kel::ui::WindowText(FindControlById(dialog_, 808)), "Gamma");
  EXPECT_EQ(g_seen.combo_changes, 1);
  // Enter, with the focus away from a push button, presses the default button.
  ASSERT_TRUE(kel::ui::PressKey(VK_RETURN));
  EXPECT_EQ(Result(), IDOK);
  EXPECT_EQ(g_seen.name, "alice-an");
  EXPECT_EQ(g_seen.password, "s3cret");
  EXPECT_EQ(g_seen.notes, "one\ntwo");
  EXPECT_EQ(g_seen.check, BST_CHECKED);
  EXPECT_EQ(g_seen.radio_a, BST_UNCHECKED);
  EXPECT_EQ(g_seen.radio_b, BST_CHECKED);
  EXPECT_EQ(g_seen.list, "Pear");
  EXPECT_GE(g_seen.list_changes, 3);
  EXPECT_EQ(g_seen.combo, "Gamma");
}

TEST_F(EveryControlTest, AMessageBoxIsAnsweredAndEscapeCancels) {
  ASSERT_TRUE(kel::ui::Click(kel::ui::FindControlById(dialog_, 809)));
  ASSERT_TRUE(kel::ui::AnswerMessageBox("Ask", "No", kWait));
  ASSERT_TRUE(kel::ui::WaitForIdle(dialog_, kWait));
  EXPECT_EQ(g_seen.answer, IDNO);
  // While the box was up its owner was disabled; now it takes input again.
  EXPECT_TRUE(IsWindowEnabled(dialog_));
  ASSERT_TRUE(kel::ui::PressKey(VK_ESCAPE));
  EXPECT_EQ(Result(), IDCANCEL);
}

TEST(DialogTemplateTest, AMissingTemplateGivesMinusOne) {
  const HMODULE module = LoadLibraryA("KELUITESTRES.DLL");
  ASSERT_NE(module, 0u);
  EXPECT_EQ(DialogBoxParamA(module, MAKEINTRESOURCEA(999), 0, kel::ui::DefaultDialogProc, 0), -1);
  EXPECT_EQ(DialogBoxParamA(module, "NO_SUCH_DIALOG", 0, kel::ui::DefaultDialogProc, 0), -1);
  // Names ignore case.
  const HWND wait = CreateDialogParamA(module, "please_WAIT", 0, kel::ui::DefaultDialogProc, 0);
  ASSERT_NE(wait, 0u);
  EXPECT_EQ(kel::ui::WindowText(wait), "Please Wait");
  DestroyWindow(wait);
  FreeLibrary(module);
}

}  // namespace

namespace {

std::mutex g_menu_mutex;
std::vector<std::string> g_menu_log;

LRESULT MenuFrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND || msg == WM_INITMENUPOPUP) {
    std::lock_guard<std::mutex> lock(g_menu_mutex);
    g_menu_log.push_back(msg == WM_COMMAND ? "command " + std::to_string(LOWORD(wp)) : "init popup");
    return 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcA(h, msg, wp, lp);
}

TEST(MenuTest, ABarItemOpensItsPopupAndOnlyAnEnabledItemSendsItsCommand) {
  const HMODULE module = LoadLibraryA("KELUITESTRES.DLL");
  ASSERT_NE(module, 0u);
  WNDCLASSA wc{};
  wc.lpfnWndProc = MenuFrameProc;
  wc.hbrBackground = COLOR_WINDOW + 1;
  wc.lpszClassName = "MenuTestFrame";
  RegisterClassA(&wc);
  std::promise<HWND> made;
  std::thread ui([&] {
    const HWND frame = CreateWindowExA(0, "MenuTestFrame", "Menu Frame", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                       100, 320, 200, 0, LoadMenuA(module, MAKEINTRESOURCEA(500)), module, nullptr);
    made.set_value(frame);
    MSG m;
    while (GetMessageA(&m, 0, 0, 0)) DispatchMessageA(&m);
  });
  const HWND frame = made.get_future().get();
  ASSERT_NE(frame, 0u);
  ASSERT_TRUE(kel::ui::WaitForIdle(frame, kWait));
  // Exit is grayed: choosing it does nothing, and its popup stays open.
  ASSERT_TRUE(kel::ui::PickMenuItem(frame, "File", "Exit", kWait));
  std::filesystem::create_directories(std::string(KEL_BIN_DIR) + "/../ui-shots");
  EXPECT_TRUE(kel::ui::SaveScreenPng(std::string(KEL_BIN_DIR) + "/../ui-shots/menu-open.png"));
  ASSERT_TRUE(kel::ui::PickMenuItem(frame, "&File", "&Open", kWait));
  {
    std::lock_guard<std::mutex> lock(g_menu_mutex);
    EXPECT_EQ(g_menu_log, (std::vector<std::string>{"init popup", "init popup", "command 57601"}));
  }
  PostMessageA(frame, WM_CLOSE, 0, 0);
  ui.join();
  FreeLibrary(module);
}

}  // namespace

namespace {

std::mutex g_scroll_mutex;
std::vector<std::string> g_scroll_log;

LRESULT ScrollFrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_VSCROLL || msg == WM_HSCROLL) {
    std::lock_guard<std::mutex> lock(g_scroll_mutex);
    g_scroll_log.push_back((msg == WM_VSCROLL ? "v " : "h ") + std::to_string(LOWORD(wp)));
    return 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcA(h, msg, wp, lp);
}

TEST(ScrollBarTest, AWindowsBarsTakeTheirRoomKeepTheirPositionsAndTellItsProcedure) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = ScrollFrameProc;
  wc.hbrBackground = COLOR_WINDOW + 1;
  wc.lpszClassName = "ScrollTestFrame";
  RegisterClassA(&wc);
  std::promise<HWND> made;
  std::thread ui([&] {
    made.set_value(CreateWindowExA(0, "ScrollTestFrame", "Scrolling", WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_HSCROLL |
                                   WS_VISIBLE, 200, 150, 300, 200, 0, 0, 0, nullptr));
    MSG m;
    while (GetMessageA(&m, 0, 0, 0)) DispatchMessageA(&m);
  });
  const HWND frame = made.get_future().get();
  ASSERT_NE(frame, 0u);
  RECT client, window;
  GetClientRect(frame, &client);
  GetWindowRect(frame, &window);
  // 4-pixel frames, a 19-pixel caption and 16-pixel bars.
  EXPECT_EQ(client.right, 300 - 8 - 16);
  EXPECT_EQ(client.bottom, 200 - 8 - 19 - 16);
  EXPECT_TRUE(SetScrollRange(frame, SB_VERT, 0, 10, TRUE));
  EXPECT_EQ(SetScrollPos(frame, SB_VERT, 3, TRUE), 0);
  EXPECT_EQ(SetScrollPos(frame, SB_VERT, 20, TRUE), 3);
  EXPECT_EQ(GetScrollPos(frame, SB_VERT), 10);
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_PAGE | SIF_POS, 0, 0, 4, 0, 0};
  EXPECT_EQ(SetScrollInfo(frame, SB_VERT, &info, TRUE), 0);
  info.nPos = 9;
  EXPECT_EQ(SetScrollInfo(frame, SB_VERT, &info, TRUE), 7);  // the last page starts at 7
  ASSERT_TRUE(kel::ui::WaitForIdle(frame, kWait));
  // The lower arrow, then the track above the thumb.
  POINT arrow{window.right - 4 - 8, window.bottom - 4 - 16 - 8};
  kel::ui::InjectMouseButton(arrow.x, arrow.y, true);
  kel::ui::InjectMouseButton(arrow.x, arrow.y, false);
  POINT track{arrow.x, window.top + 4 + 19 + 16 + 4};
  kel::ui::InjectMouseButton(track.x, track.y, true);
  kel::ui::InjectMouseButton(track.x, track.y, false);
  ASSERT_TRUE(kel::ui::WaitForIdle(frame, kWait));
  // The presses reach the frame's thread through the input path, which may still be handing
  // the last one over when the frame first looks idle: wait for all four reports.
  ASSERT_TRUE(kel::testing::WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_scroll_mutex);
    return g_scroll_log.size() >= 4;
  }));
  EXPECT_TRUE(kel::ui::SaveWindowPng(frame, std::string(KEL_BIN_DIR) + "/../ui-shots/scroll-bars.png"));
  {
    std::lock_guard<std::mutex> lock(g_scroll_mutex);
    EXPECT_EQ(g_scroll_log, (std::vector<std::string>{"v 1", "v 8", "v 2", "v 8"}));
  }
  PostMessageA(frame, WM_CLOSE, 0, 0);
  ui.join();
}

}  // namespace
