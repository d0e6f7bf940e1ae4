// The scripted user for another program: a control socket that a windowed program opens when
// its environment has KEL_UI_CONTROL=1 (and never otherwise), at
// <machine run directory>/ui/control-<pid>.sock (mode 0600). `kelui` speaks to it.
//
// Only a process of the program's own account is served (the kernel's SO_PEERCRED answer);
// any other connection is closed unanswered. One command per packet, fields separated by tabs,
// each answered by one packet, "ok" and its result, or "error" and the reason:
//   list                          every visible top-level window and its controls, one a line:
//                                 handle, class, id, flags (v visible, e enabled, c checked,
//                                 f focused), x, y, cx, cy in the window's client coordinates,
//                                 and the text (tabs and line breaks as \t and \n)
//   click WINDOW CONTROL          a click on the control
//   pick WINDOW CONTROL ITEM      picks an item of a list or combo box
//   type TEXT                     types the text into the focus window
//   key KEY                       presses a key: a name (tab, enter, escape, space, up, down,
//                                 left, right, home, end, pageup, pagedown, delete, backspace,
//                                 f1, f4) or one letter or digit, after "shift+", "ctrl+",
//                                 "alt+" as wanted
//   text WINDOW CONTROL           the control's text
//   shot WINDOW PATH              saves the window as PNG at PATH (an absolute path)
//   wait WINDOW                   waits up to a minute for the window (and for the program to
//                                 be idle)
// WINDOW is a visible top-level window's caption; CONTROL is "#id" or a control's text (its
// "&" marks left out). Every field is checked: a command with other fields, a field longer
// than 4096 bytes or a byte below 0x20 in it is refused with "error".
#ifndef PLATFORM_UI_CONTROL_SOCKET_H_
#define PLATFORM_UI_CONTROL_SOCKET_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/user.h"

namespace kel::ui {

struct ControlCommand {
  std::string verb;
  std::vector<std::string> args;
};

// Parses and checks one packet; empty with *why for anything not of the grammar above.
std::optional<ControlCommand> ParseControlCommand(const std::string& packet, std::string* why);
// Parses a key: the virtual key and its modifiers.
bool ParseKeyName(const std::string& text, UINT* vk, bool* shift, bool* ctrl, bool* alt);
// Runs a checked command in this process; the answer packet.
std::string RunControlCommand(const ControlCommand& command);
// The control socket's path for a process of this machine.
std::string ControlSocketPath(long pid);
// Opens the control socket when KEL_UI_CONTROL=1 (once; later calls do nothing).
void StartControlSocketIfEnabled();

}  // namespace kel::ui

#endif  // PLATFORM_UI_CONTROL_SOCKET_H_
