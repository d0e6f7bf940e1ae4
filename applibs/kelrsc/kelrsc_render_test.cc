// Every dialog of kelrsc renders as its template says: each control at its template rectangle
// in the template font's dialog units, with its text, and every text fits its control. The
// renders are saved in build/ui-shots for a person to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/core/win_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/resource/resource.h"
#include "platform/ui/resource/resource_format.h"
#include "platform/ui/screen.h"
#include "platform/ui/scripted_user.h"
#include "platform/ui/user.h"
#include "platform/win32/module/module.h"

namespace {

// KEL_BIN_DIR is set by the build, and the shots go to a directory beside it. RenderAll creates
// that directory when it saves, so it need not exist beforehand.
const std::string kShots = std::string(KEL_BIN_DIR) + "/../ui-shots";

// Why a control's text does not fit it, or empty when it does.
std::string FitProblem(HWND control) {
  const std::string cls = kel::ui::WindowClass(control);
  const std::string text = kel::ui::WindowText(control);
  const UINT style = static_cast<UINT>(GetWindowLongA(control, GWL_STYLE));
  // Only buttons and static controls are measured. A control of another class, or one with no
  // text, counts as fitting.
  if (text.empty() || (cls != "BUTTON" && cls != "STATIC")) return "";
  // SS_LEFT, SS_CENTER and SS_RIGHT are types 0 to 2. Above them only SS_SIMPLE and
  // SS_LEFTNOWORDWRAP are measured as text, so SS_ICON, which is 3, returns here.
  if (cls == "STATIC" && (style & SS_TYPEMASK) > SS_RIGHT && (style & SS_TYPEMASK) != SS_LEFTNOWORDWRAP &&
      (style & SS_TYPEMASK) != SS_SIMPLE)
    return "";
  RECT client;
  GetClientRect(control, &client);
  HDC hdc = GetDC(control);
  // DrawTextA measures with the font selected in the device context, so the control's own font
  // must be selected before the text is measured.
  SelectObject(hdc, static_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
  const UINT type = style & 0xF;
  int room = client.right;
  // Part of a button's width is not available to its text, and how much depends on its kind. A
  // client area 50 pixels wide leaves 44 for a push button, 34 for a group box and 33 for the
  // other buttons.
  if (cls == "BUTTON" && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)) room -= 6;
  else if (cls == "BUTTON" && type == BS_GROUPBOX) room -= 16;
  else if (cls == "BUTTON") room -= 17;
  RECT r{0, 0, room, 0};
  const bool wraps = cls == "STATIC" && (style & SS_TYPEMASK) <= SS_RIGHT;
  // DT_CALCRECT draws nothing and writes the size the text needs into r. Wrapped text keeps to the
  // width and grows downwards, so a text that is too long shows up as too high. A single word
  // wider than the room still widens r.
  DrawTextA(hdc, text.c_str(), -1, &r, DT_CALCRECT | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
  ReleaseDC(control, hdc);
  if (r.right > room) return "\"" + text + "\" is " + std::to_string(r.right) + " px wide, room " + std::to_string(room);
  if (r.bottom > client.bottom)
    return "\"" + text + "\" is " + std::to_string(r.bottom) + " px high, room " + std::to_string(client.bottom);
  return "";
}

// A resource without a name is written as "#" and its number, such as "#850". The file names of
// the saved shots and the prefix sought by the second test depend on this form.
std::string NameOf(const KelResourceEntry& e) {
  return e.name ? std::string(e.name) : "#" + std::to_string(e.name_id);
}

// Renders every dialog of the module; returns the problems found.
std::vector<std::string> RenderAll(HMODULE module, bool save) {
  // Problems are gathered instead of ending the walk, so one run reports on all dialogs and the
  // caller decides which problems are failures.
  std::vector<std::string> problems;
  const KelResourceDirectory* dir = kel::ResourceDirectoryOf(module);
  if (!dir) return {"no resources"};
  for (uint32_t i = 0; i < dir->entry_count; ++i) {
    const KelResourceEntry& e = dir->entries[i];
    if (e.type_id != kRtDialog) continue;
    const std::string name = NameOf(e);
    kel::DialogTemplate t;
    // The decoded template supplies the expected values, while the dialog manager builds the
    // window from the same resource. The checks below compare the two.
    if (!kel::DecodeDialog(e.data, e.size, &t)) {
      problems.push_back(name + ": template does not decode");
      continue;
    }
    LPCSTR res = e.name ? e.name : MAKEINTRESOURCEA(e.name_id);
    const HWND dlg = CreateDialogParamA(module, res, 0, kel::ui::DefaultDialogProc, 0);
    if (!dlg) {
      problems.push_back(name + ": not created");
      continue;
    }
    ShowWindow(dlg, SW_SHOW);
    // This expectation fails the running test directly and is not among the returned problems, so
    // a caller cannot excuse a wrong caption.
    EXPECT_EQ(kel::ui::WindowText(dlg), t.caption) << name;
    RECT client;
    GetClientRect(dlg, &client);
    RECT want{0, 0, t.cx, t.cy};
    // A template's size is in dialog units and describes the client area without the frame. With a
    // horizontal base unit of 6, a width of 100 units becomes 100 * 6 / 4 = 150 pixels.
    MapDialogRect(dlg, &want);
    if (client.right != want.right || client.bottom != want.bottom)
      problems.push_back(name + ": client area differs from the template");
    for (const auto& item : t.items) {
      HWND c = 0;
      if (item.id != -1) {
        c = GetDlgItem(dlg, item.id);
      } else {
        // Static texts without an id: found by their text.
        for (const auto& info : kel::ui::ListControls(dlg))
          if (info.id == 0xFFFF && info.text == item.text && GetParent(info.hwnd) == dlg) c = info.hwnd;
      }
      if (!c) {
        problems.push_back(name + ": control " + std::to_string(item.id) + " missing");
        continue;
      }
      // The dialog manager maps a control's origin and its extent each on its own.
      RECT r{item.x, item.y, item.cx, item.cy};
      MapDialogRect(dlg, &r);
      // Adding after the mapping keeps the rounding of each part. With a base unit of 6, an origin
      // and an extent of 3 units are 4.5 pixels each: their sum mapped at once gives 9, but two
      // rounded parts give 8 or 10.
      r.right += r.left;
      r.bottom += r.top;
      RECT got;
      // GetWindowRect answers in screen coordinates. Subtracting the screen position of the
      // dialog's client origin makes the rectangle comparable with the template's.
      GetWindowRect(c, &got);
      POINT o{0, 0};
      ClientToScreen(dlg, &o);
      OffsetRect(&got, -o.x, -o.y);
      const bool combo = item.class_name == "COMBOBOX";  // its template height includes the list
      if (got.left != r.left || got.top != r.top || got.right != r.right || (!combo && got.bottom != r.bottom))
        problems.push_back(name + ": control " + std::to_string(item.id) + " not at its template rectangle");
      if (item.class_name != "COMBOBOX" && item.class_name != "EDIT" && item.class_name != "LISTBOX" &&
          (item.style & SS_TYPEMASK) != SS_ICON && kel::ui::WindowText(c) != item.text)
        problems.push_back(name + ": control " + std::to_string(item.id) + " text differs");
      const std::string fit = FitProblem(c);
      if (!fit.empty()) problems.push_back(name + ": control " + std::to_string(item.id) + ": " + fit);
    }
    if (save) {
      std::filesystem::create_directories(kShots);
      // The "#" is dropped from numbered dialogs: "#850" would be saved as kelrsc-850.png, while
      // "EHDIALOG" becomes kelrsc-EHDIALOG.png.
      EXPECT_TRUE(kel::ui::SaveWindowPng(dlg, kShots + "/kelrsc-" + name.substr(name[0] == '#' ? 1 : 0) + ".png"));
    }
    DestroyWindow(dlg);
  }
  return problems;
}

TEST(KelrscRenderTest, EveryDialogRendersAsItsTemplateSays) {
  const HMODULE module = LoadLibraryA("KELRSC.DLL");
  ASSERT_NE(module, 0u) << GetLastError();
  const auto problems = RenderAll(module, true);
  for (const auto& p : problems) ADD_FAILURE() << p;
  // The dialog units of 8-point "MS Sans Serif" (drawn in DejaVu Sans at 96 dpi).
  const LONG units = GetDialogBaseUnits();
  // The low word is the horizontal base unit. A range is accepted because the value follows from
  // the font's character widths.
  EXPECT_GE(LOWORD(static_cast<uint32_t>(units)), 5);
  EXPECT_LE(LOWORD(static_cast<uint32_t>(units)), 9);
  FreeLibrary(module);
}

// Runs the same checks on a module whose dialog 850 has a control too narrow for its text, to show
// that RenderAll can report a misfit. Nothing is saved for this module.
TEST(KelrscRenderTest, ATextWiderThanItsControlIsCaught) {
  const HMODULE module = LoadLibraryA("KELUITESTRES.DLL");
  ASSERT_NE(module, 0u) << GetLastError();
  const auto problems = RenderAll(module, false);
  bool narrow = false;
  for (const auto& p : problems) {
    // Only a fit problem puts a colon right after the control's number. A missing, misplaced or
    // differently worded control 1 therefore does not match and fails the test, as does a problem
    // of control 10 or of another dialog.
    if (p.rfind("#850: control 1: ", 0) == 0) narrow = true;
    else ADD_FAILURE() << p;
  }
  EXPECT_TRUE(narrow);
  FreeLibrary(module);
}

}  // namespace
