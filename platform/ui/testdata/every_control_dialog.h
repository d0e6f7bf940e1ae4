// The test dialog with every kind of control (template 800 of the test resources): its
// procedure fills the lists, counts their notifications, asks a question on "&Ask" and keeps
// what the controls hold when the dialog ends. Shared by the in-process tests and the helper
// program that kelui drives.
#ifndef PLATFORM_UI_TESTDATA_EVERY_CONTROL_DIALOG_H_
#define PLATFORM_UI_TESTDATA_EVERY_CONTROL_DIALOG_H_

#include <string>

#include "platform/ui/user.h"

namespace kel::ui::testing {

struct Seen {
  std::string name, password, notes, list, combo;
  UINT check = 0, radio_a = 0, radio_b = 0;
  int answer = 0;
  int list_changes = 0, combo_changes = 0;
};
extern Seen g_seen;

intptr_t EveryControlProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace kel::ui::testing

#endif  // PLATFORM_UI_TESTDATA_EVERY_CONTROL_DIALOG_H_
