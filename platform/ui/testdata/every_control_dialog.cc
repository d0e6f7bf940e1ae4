/*
 * Control values are read into g_seen only on OK or Cancel, just before the dialog ends, while the
 * change counts and the question's answer are stored as their notifications arrive.
 */
#include "platform/ui/testdata/every_control_dialog.h"

#include <string>

namespace kel::ui::testing {

// The procedure never clears this, so the counts add up over successive dialogs in a process.
Seen g_seen;

namespace {

std::string Text(HWND dlg, int id) {
  char buf[256];
  // Text past 255 characters is cut to leave room for the terminator.
  GetDlgItemTextA(dlg, id, buf, sizeof buf);
  return buf;
}

}  // namespace

intptr_t EveryControlProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      for (const char* s : {"Pear", "Apple", "Fig", "Damson"})
        SendDlgItemMessageA(dlg, 807, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      for (const char* s : {"Gamma", "Alpha", "Beta"})
        SendDlgItemMessageA(dlg, 808, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      SendDlgItemMessageA(dlg, 808, CB_SETCURSEL, 0, 0);
      SendDlgItemMessageA(dlg, 801, EM_LIMITTEXT, 8, 0);
      CheckRadioButton(dlg, 805, 806, 805);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == 807 && HIWORD(wp) == LBN_SELCHANGE) ++g_seen.list_changes;
      if (LOWORD(wp) == 808 && HIWORD(wp) == CBN_SELCHANGE) ++g_seen.combo_changes;
      if (LOWORD(wp) == 809 && HIWORD(wp) == BN_CLICKED) {
        // Modal: this handler does not return until the box is answered.
        g_seen.answer = MessageBoxA(dlg, "Keep going?", "Ask", MB_YESNO | MB_ICONQUESTION);
        return TRUE;
      }
      // Cancel records the same values as OK; only the dialog's result differs.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        g_seen.name = Text(dlg, 801);
        g_seen.password = Text(dlg, 802);
        g_seen.notes = Text(dlg, 803);
        g_seen.check = IsDlgButtonChecked(dlg, 804);
        g_seen.radio_a = IsDlgButtonChecked(dlg, 805);
        g_seen.radio_b = IsDlgButtonChecked(dlg, 806);
        const int sel = static_cast<int>(SendDlgItemMessageA(dlg, 807, LB_GETCURSEL, 0, 0));
        char buf[64] = "";
        // LB_GETCURSEL gives -1 with nothing selected, which leaves buf empty. LB_GETTEXT takes no
        // buffer size; the longest item added above, "Damson", needs 7 bytes of the 64.
        if (sel >= 0) SendDlgItemMessageA(dlg, 807, LB_GETTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(buf));
        g_seen.list = buf;
        g_seen.combo = Text(dlg, 808);
        EndDialog(dlg, LOWORD(wp));
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

}  // namespace kel::ui::testing
