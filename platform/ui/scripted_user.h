// Input and the scripted user.
//
// Every input event, from the X server or from a script, takes one path: a mouse event at a
// screen point is hit-tested to the window under it (or the window holding the capture) and
// becomes that window's mouse message (a double click when a second press follows within the
// double-click time at the same place); a key event goes to the focus window of the
// foreground window's thread. Messages are posted to the window's thread, as the platform's
// input would be; a disabled window (a modal dialog's owner) gets none.
//
// The scripted user drives windows as a person would, through that path, from any thread of
// the process. Waits are on the platform clock and bounded; a wait that ends without what it
// waited for answers 0 or false.
#ifndef PLATFORM_UI_SCRIPTED_USER_H_
#define PLATFORM_UI_SCRIPTED_USER_H_

#include <string>
#include <vector>

#include "platform/ui/user.h"

namespace kel::ui {

// The input path.
void InjectMouseMove(int x, int y);
void InjectMouseButton(int x, int y, bool down);
void InjectKey(UINT vk, bool down);
// A typed character that has no key of its own here (any byte of the system's character set).
void InjectChar(char c);

// Finding windows and controls.
// The visible top-level window with this caption (exactly), waiting up to `wait_ms`.
HWND WaitForWindow(const std::string& caption, DWORD wait_ms);
// A control of `top` (its children, depth first) by id, or by text without its "&" marks, or
// by class; 0 when none.
HWND FindControlById(HWND top, int id);
HWND FindControlByText(HWND top, const std::string& text);
std::vector<HWND> FindControlsByClass(HWND top, const std::string& class_name);
// "Button Text" without mnemonic marks.
std::string PlainText(const std::string& text);

// Acting as a person. Each returns false when the window is missing, hidden or disabled, or
// the window's thread did not take the input within `wait_ms`.
bool Click(HWND control, DWORD wait_ms = 10000);
bool DoubleClick(HWND control, DWORD wait_ms = 10000);
bool Type(const std::string& text, DWORD wait_ms = 10000);
// A key with modifiers ("shift", "control", "alt" held around it).
bool PressKey(UINT vk, bool shift = false, bool control = false, bool alt = false,
              DWORD wait_ms = 10000);
// Picks the item with this text in a list box or a combo box (dropping it down and clicking).
bool PickItem(HWND control, const std::string& text, DWORD wait_ms = 10000);
// Chooses an item of a top-level window's menu: a press on the menu bar's item, then one on
// the item of the popup that opens (texts without their "&" marks).
bool PickMenuItem(HWND top, const std::string& bar_item, const std::string& item, DWORD wait_ms = 10000);
// Answers the message box with this caption by clicking the button with this text.
bool AnswerMessageBox(const std::string& caption, const std::string& button, DWORD wait_ms = 10000);

// Reading what a person sees.
struct ControlInfo {
  HWND hwnd;
  int id;
  std::string class_name;
  std::string text;
  RECT rect;  // in the top-level window's client coordinates
  bool visible, enabled, checked, focused;
};
std::vector<ControlInfo> ListControls(HWND top);

}  // namespace kel::ui

#endif  // PLATFORM_UI_SCRIPTED_USER_H_
