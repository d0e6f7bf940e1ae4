// The print and font dialogs: templates made in code (like the message box's) and run by the
// dialog engine's modal loop.
#include "platform/ui/common_dialogs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/ui/printer.h"
#include "platform/ui/resource/resource_format.h"
#include "platform/ui/resource/win_resource.h"
#include "platform/ui/ui_internal.h"
#include "platform/ui/window_core.h"

namespace kel::ui::internal {
HWND CreateDialogFromTemplate(HINSTANCE instance, const kel::DialogTemplate& t, HWND parent,
                              DLGPROC proc, LPARAM param, bool modal);
// The result is the value a dialog procedure gives EndDialog, so the callers here compare it with
// IDOK.
intptr_t RunModalDialog(HWND dialog, HWND owner);
}  // namespace kel::ui::internal

namespace {

using kel::ui::internal::CreateDialogFromTemplate;
using kel::ui::internal::RunModalDialog;

// One value per thread: CommDlgExtendedError reports on the last common dialog call made by the
// calling thread. Each entry point clears it first, so a Cancel reads as 0.
thread_local DWORD g_extended_error = 0;

kel::DialogItemTemplate Item(DWORD style, int x, int y, int cx, int cy, int id, const char* cls,
                             const std::string& text) {
  return {WS_CHILD | WS_VISIBLE | style, 0, static_cast<int16_t>(x), static_cast<int16_t>(y),
          static_cast<int16_t>(cx), static_cast<int16_t>(cy), id, cls, text};
}

// The position is left unset because DS_CENTER places the dialog; the sizes are dialog units, not
// pixels.
kel::DialogTemplate Frame(const char* caption, int cx, int cy) {
  kel::DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = static_cast<int16_t>(cx);
  t.cy = static_cast<int16_t>(cy);
  t.caption = caption;
  return t;
}

// Returns -1 when the dialog cannot be created, which stays distinct from IDOK and IDCANCEL. The
// modal loop is given the owner's top-level window, while the dialog itself is created with the
// owner as passed in.
intptr_t RunCommonDialog(const kel::DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param) {
  HWND top = owner ? kel::ui::internal::TopLevelOf(owner) : 0;
  const HWND dlg = CreateDialogFromTemplate(0, t, owner, proc, param, true);
  if (!dlg) return -1;
  return RunModalDialog(dlg, top);
}

// --- print dialog ---------------------------------------------------------------------------

std::string PrinterDescription() {
  std::string paper = "letter", orientation = "portrait", dpi = "300";
  // Each setting falls back to its default when the ini has no entry, and all three do when there
  // is no current machine: "Spool printer (Letter, 300 dpi, portrait)". Any paper other than "a4"
  // is shown as Letter.
  if (auto machine = kel::CurrentMachine()) {
    paper = kel::ToLowerAscii(machine->ini().Get("printer", "paper", paper));
    orientation = kel::ToLowerAscii(machine->ini().Get("printer", "orientation", orientation));
    dpi = machine->ini().Get("printer", "dpi", dpi);
  }
  return std::string("Spool printer (") + (paper == "a4" ? "A4" : "Letter") + ", " + dpi +
         " dpi, " + orientation + ")";
}

bool ReadPage(HWND dlg, int id, WORD* page) {
  BOOL ok = FALSE;
  const UINT v = GetDlgItemInt(dlg, id, &ok, FALSE);
  // The range is tested before narrowing to a WORD: 65537 would otherwise be stored as page 1.
  // *page is written only on success.
  if (!ok || v > 0xFFFF) return false;
  *page = static_cast<WORD>(v);
  return true;
}

// The caller's PRINTDLGA is reached through DWL_USER from WM_INITDIALOG on. It is written only
// when OK is accepted, so a Cancel or a refused range leaves the caller's pages and flags as they
// were.
intptr_t PrintProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  auto* pd = reinterpret_cast<PRINTDLGA*>(GetWindowLongPtrA(dlg, DWL_USER));
  if (msg == WM_INITDIALOG) {
    pd = reinterpret_cast<PRINTDLGA*>(lp);
    SetWindowLongPtrA(dlg, DWL_USER, lp);
    const bool pages = (pd->Flags & PD_PAGENUMS) != 0;
    CheckRadioButton(dlg, kPrintAllId, kPrintPagesId, pages ? kPrintPagesId : kPrintAllId);
    SetDlgItemInt(dlg, kPrintFromId, pd->nFromPage, FALSE);
    SetDlgItemInt(dlg, kPrintToId, pd->nToPage, FALSE);
    if (pd->Flags & PD_NOPAGENUMS)
      for (int id : {kPrintPagesId, kPrintFromId, kPrintToId}) EnableWindow(GetDlgItem(dlg, id), FALSE);
    return TRUE;
  }
  if (msg != WM_COMMAND) return FALSE;
  const int id = LOWORD(wp);
  // Only a change in the field that has the focus counts as typing. Text set by the program, as
  // WM_INITDIALOG does with both page fields, must not move the choice away from "All".
  if ((id == kPrintFromId || id == kPrintToId) && HIWORD(wp) == EN_CHANGE) {
    // Typing a page number means printing those pages.
    if (GetFocus() == GetDlgItem(dlg, id))
      CheckRadioButton(dlg, kPrintAllId, kPrintPagesId, kPrintPagesId);
    return TRUE;
  }
  if (id == IDCANCEL) {
    EndDialog(dlg, IDCANCEL);
    return TRUE;
  }
  if (id != IDOK) return FALSE;
  if (IsDlgButtonChecked(dlg, kPrintPagesId) == BST_CHECKED) {
    WORD from = 0, to = 0;
    // If "From:" cannot be read, "To:" is not read at all and stays 0; typed is then false and the
    // range tests are skipped.
    const bool typed = ReadPage(dlg, kPrintFromId, &from) && ReadPage(dlg, kPrintToId, &to);
    if (!typed || from < pd->nMinPage || from > pd->nMaxPage || to < pd->nMinPage ||
        to > pd->nMaxPage || from > to) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "This value is not within the page range.\nEnter a number between %u and %u.",
                    static_cast<unsigned>(pd->nMinPage), static_cast<unsigned>(pd->nMaxPage));
      MessageBoxA(dlg, text, "Print", MB_OK | MB_ICONEXCLAMATION);
      // Puts the user on the field to mend. With pages 1 to 5, From 0 leads to "From:"; From 2 To
      // 9, and also From 4 To 2, lead to "To:" because From is itself in range.
      const HWND bad = GetDlgItem(dlg, typed && from >= pd->nMinPage && from <= pd->nMaxPage
                                           ? kPrintToId : kPrintFromId);
      SetFocus(bad);
      // Selecting the whole text lets the next keystroke replace the bad number. The dialog stays
      // open because EndDialog has not been called.
      SendMessageA(bad, EM_SETSEL, 0, -1);
      return TRUE;
    }
    pd->nFromPage = from;
    pd->nToPage = to;
    pd->Flags |= PD_PAGENUMS;
  } else {
    // With "All" chosen only the flag changes; nFromPage and nToPage keep the values the caller
    // passed in.
    pd->Flags &= ~PD_PAGENUMS;
  }
  EndDialog(dlg, IDOK);
  return TRUE;
}

kel::DialogTemplate PrintTemplate() {
  kel::DialogTemplate t = Frame("Print", 230, 96);
  // Order matters here: Tab follows it, and a label's mnemonic moves to the control after it.
  // WS_GROUP on "All" opens the radio group and WS_GROUP on the "From:" label closes it, so the
  // arrow keys move between the two radio buttons only. Items with id 0xFFFF are never looked up.
  t.items = {
      Item(SS_LEFT, 8, 9, 30, 8, 0xFFFF, "STATIC", "Printer:"),
      Item(SS_LEFT | SS_NOPREFIX, 40, 9, 130, 8, kPrintPrinterId, "STATIC", PrinterDescription()),
      Item(BS_GROUPBOX, 8, 24, 162, 62, 0xFFFF, "BUTTON", "Print Range"),
      Item(BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 16, 38, 60, 10, kPrintAllId, "BUTTON", "&All"),
      Item(BS_AUTORADIOBUTTON, 16, 56, 40, 10, kPrintPagesId, "BUTTON", "Pa&ges"),
      Item(SS_RIGHT | WS_GROUP, 56, 57, 24, 8, 0xFFFF, "STATIC", "&From:"),
      Item(ES_NUMBER | ES_LEFT | WS_BORDER | WS_TABSTOP, 82, 55, 26, 12, kPrintFromId, "EDIT", ""),
      Item(SS_RIGHT, 110, 57, 16, 8, 0xFFFF, "STATIC", "&To:"),
      Item(ES_NUMBER | ES_LEFT | WS_BORDER | WS_TABSTOP, 128, 55, 26, 12, kPrintToId, "EDIT", ""),
      Item(BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 178, 8, 44, 14, IDOK, "BUTTON", "OK"),
      Item(BS_PUSHBUTTON | WS_TABSTOP, 178, 26, 44, 14, IDCANCEL, "BUTTON", "Cancel"),
  };
  return t;
}

// --- font dialog ----------------------------------------------------------------------------

// The faces a program may ask for by name: the font table's.
const char* const kFaces[] = {"Arial", "Courier", "Courier New", "Helv", "MS Sans Serif",
                              "MS Shell Dlg", "System", "Times New Roman"};
// The index carries the meaning: 2 or more is bold, and 1 and 3 are italic. Chosen and FontProc
// both compute with these positions, so the order must not change.
const char* const kStyles[] = {"Regular", "Italic", "Bold", "Bold Italic"};
// Must stay ascending, since SelectSize finds the place of an extra size by counting the smaller
// ones.
const int kSizes[] = {8, 9, 10, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 36, 48, 72};

// Lives on ChooseFontA's stack for as long as the modal loop runs. The dialog owns the sample
// font: ShowSample replaces it and WM_DESTROY releases it.
struct FontDialogState {
  CHOOSEFONTA* cf;
  HFONT sample = 0;
};

int ScreenDpi() { return kel::ui::internal::ScreenDpi(); }

// Turns a LOGFONT height into whole points, rounded to nearest and at least 1. A negative height
// is a character height and is used as it is; a positive one is a cell height and is first scaled
// down. At 96 dpi, -13 gives (13 * 72 + 48) / 96 = 10, and 16 becomes 14 pixels and then 11
// points. Height 0 counts as 10 points.
int PointsOf(LONG height) {
  if (height == 0) return 10;
  const LONG px = height < 0 ? -height : static_cast<LONG>(height / 1.164 + 0.5);
  return std::max(1, static_cast<int>((px * 72 + ScreenDpi() / 2) / ScreenDpi()));
}

// Gives an empty string when nothing is selected, or when the text with its terminator would not
// fit the buffer; the length is asked first because LB_GETTEXT takes no buffer size.
std::string ListText(HWND list) {
  const LRESULT i = SendMessageA(list, LB_GETCURSEL, 0, 0);
  if (i < 0) return {};
  char buf[64] = {};
  if (SendMessageA(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0) >= static_cast<LRESULT>(sizeof buf)) return {};
  SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
  return buf;
}

// The dialog's choice as a LOGFONT, starting from the caller's record.
LOGFONTA Chosen(HWND dlg, const LOGFONTA& base) {
  LOGFONTA lf = base;
  const std::string face = ListText(GetDlgItem(dlg, kFontFaceId));
  std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face.c_str());
  const LRESULT style = SendDlgItemMessageA(dlg, kFontStyleId, LB_GETCURSEL, 0, 0);
  // With no selection style is -1, which falls through to normal weight and no italic.
  lf.lfWeight = style >= 2 ? FW_BOLD : FW_NORMAL;
  lf.lfItalic = style == 1 || style == 3;
  const int points = std::atoi(ListText(GetDlgItem(dlg, kFontSizeId)).c_str());
  // Adding 36, half of 72, rounds to the nearest pixel: 14 points at 96 dpi is (1344 + 36) / 72 =
  // 19, stored as -19. The sign is applied after the division so that the rounding works on a
  // positive number.
  lf.lfHeight = -((points * ScreenDpi() + 36) / 72);
  return lf;
}

void ShowSample(HWND dlg, FontDialogState* s) {
  const LOGFONTA lf = Chosen(dlg, *s->cf->lpLogFont);
  const HFONT font = CreateFontIndirectA(&lf);
  // The new font goes into the control before the old one is deleted, so the control never holds a
  // deleted font.
  SendDlgItemMessageA(dlg, kFontSampleId, WM_SETFONT, font, TRUE);
  InvalidateRect(GetDlgItem(dlg, kFontSampleId), nullptr, TRUE);
  if (s->sample) DeleteObject(s->sample);
  s->sample = font;
}

// Selects the given size, adding it first if the list lacks it. For 13 points five sizes are
// smaller, so it goes in at index 5, between 12 and 14.
void SelectSize(HWND list, int points) {
  const std::string text = std::to_string(points);
  LRESULT i = SendMessageA(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
  if (i < 0) {
    // A size not offered (the caller's) goes in at its place among the others.
    int at = 0;
    for (int size : kSizes) at += size < points;
    i = SendMessageA(list, LB_INSERTSTRING, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(text.c_str()));
  }
  SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(i), 0);
}

intptr_t FontProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<FontDialogState*>(GetWindowLongPtrA(dlg, DWL_USER));
  if (msg == WM_INITDIALOG) {
    s = reinterpret_cast<FontDialogState*>(lp);
    SetWindowLongPtrA(dlg, DWL_USER, lp);
    const HWND faces = GetDlgItem(dlg, kFontFaceId), styles = GetDlgItem(dlg, kFontStyleId),
               sizes = GetDlgItem(dlg, kFontSizeId);
    for (const char* f : kFaces) SendMessageA(faces, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f));
    for (const char* st : kStyles) SendMessageA(styles, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(st));
    for (int size : kSizes) {
      const std::string text = std::to_string(size);
      SendMessageA(sizes, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    const LOGFONTA& lf = *s->cf->lpLogFont;
    const bool init = (s->cf->Flags & CF_INITTOLOGFONTSTRUCT) != 0;
    LRESULT face = init ? SendMessageA(faces, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(lf.lfFaceName))
                        : -1;
    if (face < 0) {
      // A face the table does not know is still the caller's choice until changed.
      if (init && lf.lfFaceName[0]) face = SendMessageA(faces, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lf.lfFaceName));
      else face = SendMessageA(faces, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("MS Sans Serif"));
    }
    SendMessageA(faces, LB_SETCURSEL, static_cast<WPARAM>(face), 0);
    // Builds the index into kStyles: weight 700 with italic gives 2 + 1 = 3, "Bold Italic".
    // Weights from 600 up count as bold, so after OK the caller gets back 400 or 700 rather than
    // an in-between weight.
    SendMessageA(styles, LB_SETCURSEL, init ? (lf.lfWeight >= 600 ? 2 : 0) + (lf.lfItalic ? 1 : 0) : 0, 0);
    SelectSize(sizes, init ? PointsOf(lf.lfHeight) : 8);
    // Comes last because it reads all three selections. Setting a selection by message sends no
    // LBN_SELCHANGE, so the first sample has to be drawn explicitly.
    ShowSample(dlg, s);
    return TRUE;
  }
  // A parent gets WM_DESTROY before its children are destroyed, so the sample control still exists
  // and can let go of the font before it is deleted. The test of s covers a dialog destroyed
  // before WM_INITDIALOG stored the state.
  if (msg == WM_DESTROY) {
    if (s && s->sample) {
      SendDlgItemMessageA(dlg, kFontSampleId, WM_SETFONT, 0, FALSE);
      DeleteObject(s->sample);
      s->sample = 0;
    }
    return FALSE;
  }
  if (msg != WM_COMMAND) return FALSE;
  const int id = LOWORD(wp);
  if ((id == kFontFaceId || id == kFontStyleId || id == kFontSizeId) && HIWORD(wp) == LBN_SELCHANGE) {
    ShowSample(dlg, s);
    return TRUE;
  }
  if (id == IDOK) {
    // The caller's record is the base of the choice, so fields the dialog does not offer pass
    // through unchanged. The lists are read before EndDialog, while the controls are still there.
    const LOGFONTA lf = Chosen(dlg, *s->cf->lpLogFont);
    *s->cf->lpLogFont = lf;
    s->cf->iPointSize = std::atoi(ListText(GetDlgItem(dlg, kFontSizeId)).c_str()) * 10;
    EndDialog(dlg, IDOK);
    return TRUE;
  }
  if (id == IDCANCEL) {
    EndDialog(dlg, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

kel::DialogTemplate FontTemplate() {
  // Only the face list is sorted, so an unknown face lands in alphabetical place. Sorted as text,
  // the sizes would put "10" before "8".
  const DWORD list = LBS_NOTIFY | LBS_SORT | WS_BORDER | WS_VSCROLL | WS_TABSTOP;
  kel::DialogTemplate t = Frame("Font", 264, 146);
  t.items = {
      Item(SS_LEFT, 8, 6, 80, 8, 0xFFFF, "STATIC", "&Font:"),
      Item(list, 8, 16, 98, 76, kFontFaceId, "LISTBOX", ""),
      Item(SS_LEFT, 112, 6, 60, 8, 0xFFFF, "STATIC", "Font st&yle:"),
      // The styles stay in weight order: Regular, Italic, Bold, Bold Italic.
      Item(LBS_NOTIFY | WS_BORDER | WS_TABSTOP, 112, 16, 60, 44, kFontStyleId, "LISTBOX", ""),
      Item(SS_LEFT, 178, 6, 30, 8, 0xFFFF, "STATIC", "&Size:"),
      Item(LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 178, 16, 30, 76, kFontSizeId, "LISTBOX", ""),
      Item(BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 214, 16, 44, 14, IDOK, "BUTTON", "OK"),
      Item(BS_PUSHBUTTON | WS_TABSTOP, 214, 34, 44, 14, IDCANCEL, "BUTTON", "Cancel"),
      Item(BS_GROUPBOX, 8, 98, 200, 42, 0xFFFF, "BUTTON", "Sample"),
      Item(SS_CENTER | SS_NOPREFIX, 14, 108, 188, 28, kFontSampleId, "STATIC", "AaBbYyZz"),
  };
  return t;
}

}  // namespace

BOOL PrintDlgA(PRINTDLGA* pd) {
  g_extended_error = 0;
  if (!pd) {
    g_extended_error = CDERR_INITIALIZATION;
    return FALSE;
  }
  if (pd->lStructSize != sizeof(PRINTDLGA)) {
    g_extended_error = CDERR_STRUCTSIZE;
    return FALSE;
  }
  // A range of one page, with both limits equal, is accepted.
  if (pd->nMinPage > pd->nMaxPage) {
    g_extended_error = CDERR_INITIALIZATION;
    return FALSE;
  }
  pd->hDC = 0;
  // With PD_RETURNDEFAULT the dialog is skipped and the record's pages and flags stay as passed; a
  // printer DC is still made below if PD_RETURNDC asks for one.
  if (!(pd->Flags & PD_RETURNDEFAULT)) {
    const intptr_t r = RunCommonDialog(PrintTemplate(), pd->hwndOwner, PrintProc, reinterpret_cast<LPARAM>(pd));
    // Only a dialog that could not be created is an error; a Cancel returns FALSE with the error
    // left at 0.
    if (r == -1) g_extended_error = CDERR_INITIALIZATION;
    if (r != IDOK) return FALSE;
  }
  if (pd->Flags & PD_RETURNDC) pd->hDC = CreateDCA("WINSPOOL", "Spool printer", nullptr, nullptr);
  return TRUE;
}

BOOL ChooseFontA(CHOOSEFONTA* cf) {
  g_extended_error = 0;
  if (!cf || !cf->lpLogFont || !(cf->Flags & (CF_SCREENFONTS | CF_PRINTERFONTS))) {
    g_extended_error = CDERR_INITIALIZATION;
    return FALSE;
  }
  if (cf->lStructSize != sizeof(CHOOSEFONTA)) {
    g_extended_error = CDERR_STRUCTSIZE;
    return FALSE;
  }
  // A local is enough because RunCommonDialog returns only after the modal loop has ended.
  FontDialogState state{cf};
  const intptr_t r = RunCommonDialog(FontTemplate(), cf->hwndOwner, FontProc, reinterpret_cast<LPARAM>(&state));
  if (r == -1) g_extended_error = CDERR_INITIALIZATION;
  return r == IDOK;
}

DWORD CommDlgExtendedError() { return g_extended_error; }
