// Dialogs from templates, the dialog manager's keys, message boxes, menus and accelerators.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/core/win_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/window_core.h"

namespace kel::ui::internal {
// Builds dialog windows out of decoded templates, runs modal loops and keeps menu and accelerator
// tables behind integer handles. CreateDialogFromTemplate attaches a DialogState to the window;
// RunModalDialog then pumps messages through IsDialogMessageA, which turns keys into focus moves
// and WM_COMMAND, until EndDialog sets the flag in that state. Message boxes build a template in
// memory and take the same path. Menus and accelerators live in process-wide maps guarded by
// MenuLock, and their items are copied out before drawing or sending messages. A popup menu is a
// window of its own that posts the chosen command to its owner.
void SetKeyDown(int vk, bool down);

namespace {

// Hangs on the window object, so it lives as long as that object keeps it. A def_id of 0 means
// that no default button is known, and saved_focus holds the control to return to when the dialog
// gets the focus back.
struct DialogState : ControlState {
  bool ended = false;
  intptr_t result = 0;
  int def_id = 0;
  HFONT font = 0;
  HWND saved_focus = 0;
};

// Gives null for a window that is gone, has no state yet or carries another kind of state. The
// pointer is borrowed from the window object: fetch it again after anything that may have
// destroyed the dialog.
DialogState* DialogOf(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w || !w->state) return nullptr;
  return dynamic_cast<DialogState*>(w->state.get());
}

// Rounds to the nearest integer, halves away from zero, with c positive. MulDiv(50, 7, 4) is (350
// + 2) / 4 = 88, and MulDiv(-5, 7, 4) is (-35 - 2) / 4 = -9. The 64-bit product keeps a * b from
// overflowing before the division.
int MulDiv(int a, int b, int c) {
  const int64_t p = static_cast<int64_t>(a) * b;
  return static_cast<int>((p >= 0 ? p + c / 2 : p - c / 2) / c);
}

// Base units of a font: the average width of the 52 letters and the cell height.
void BaseUnits(HFONT font, int* cx, int* cy) {
  HDC hdc = CreateCompatibleDC(0);
  SelectObject(hdc, font);
  SIZE size;
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The 52 letters are 26 pairs, so the width over 26 is that of two average letters, and the
  // halving rounds up. An extent of 364 gives 364 / 26 = 14, then (14 + 1) / 2 = 7.
  GetTextExtentPoint32A(hdc, letters, 52, &size);
  TEXTMETRICA tm;
  GetTextMetricsA(hdc, &tm);
  DeleteDC(hdc);
  *cx = (size.cx / 26 + 1) / 2;
  *cy = tm.tmHeight;
}

// Tests the control's own style bits; a hidden or disabled parent is not considered.
bool Focusable(HWND h) {
  const LONG style = GetWindowLongA(h, GWL_STYLE);
  return (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

// Returns a copy taken under the table lock, so callers can send messages that create or destroy
// controls while they walk the list. The order of this list is the order in which Tab, arrows and
// mnemonics search.
std::vector<HWND> Children(HWND dialog) {
  auto w = FindWindowObject(dialog);
  if (!w) return {};
  std::lock_guard<std::recursive_mutex> lock(TableLock());
  return w->children;
}

// The control's text has "&c": the mnemonic c (a doubled "&&" is a plain ampersand).
bool HasMnemonic(const std::string& text, char c) {
  // The bound i + 1 leaves a lone '&' at the end of the text without effect and also covers an
  // empty text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    // The first single '&' decides, and later ones are not looked at. In "A && &B" the doubled
    // pair is skipped and the mnemonic is b, compared without regard to case.
    return std::tolower(static_cast<unsigned char>(text[i + 1])) == std::tolower(static_cast<unsigned char>(c));
  }
  return false;
}

// Check boxes, radio buttons and group boxes are BUTTON windows too, so the class alone is not
// enough; the type bits of the style tell them apart.
bool IsPushButton(HWND h) {
  if (WindowClass(h) != "BUTTON") return false;
  const UINT type = static_cast<UINT>(GetWindowLongA(h, GWL_STYLE)) & BS_TYPEMASK;
  return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

// Goes through the children in order and stops at the first one whose text carries the mnemonic.
// True means the key is used up, even where nothing could be focused or clicked.
bool TryMnemonic(HWND dialog, char c) {
  auto children = Children(dialog);
  for (size_t i = 0; i < children.size(); ++i) {
    const HWND h = children[i];
    if (!(GetWindowLongA(h, GWL_STYLE) & WS_VISIBLE)) continue;
    const std::string cls = WindowClass(h);
    if (cls != "BUTTON" && cls != "STATIC") continue;
    // The class has to be checked along with the bit, because the same style bit has another
    // meaning on a button.
    if ((GetWindowLongA(h, GWL_STYLE) & SS_NOPREFIX) && cls == "STATIC") continue;
    if (!HasMnemonic(kel::ui::WindowText(h), c)) continue;
    const UINT type = static_cast<UINT>(GetWindowLongA(h, GWL_STYLE)) & 0xF;
    if (cls == "STATIC" || type == BS_GROUPBOX) {
      // A label gives the focus to the next control that takes it.
      for (size_t j = i + 1; j < children.size(); ++j) {
        // Other labels are passed over, so two labels in a row both lead to the control behind
        // them.
        if (Focusable(children[j]) && WindowClass(children[j]) != "STATIC") {
          SetFocus(children[j]);
          if (WindowClass(children[j]) == "EDIT") SendMessageA(children[j], EM_SETSEL, 0, -1);
          return true;
        }
      }
      // The label matched but no control after it takes the focus; the key still counts as
      // handled.
      return true;
    }
    // A disabled button swallows its mnemonic, and a later control with the same letter does not
    // get it.
    if (!IsWindowEnabled(h)) return true;
    // The focus moves before the click, so the command handler already finds the button focused.
    SetFocus(h);
    SendMessageA(h, BM_CLICK, 0, 0);
    return true;
  }
  return false;
}

LRESULT DefaultDialogProcBody(HWND hwnd, UINT msg, WPARAM wp, LPARAM) {
  // A dialog without a procedure of its own: any push button ends it with its id.
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
    const int id = LOWORD(wp);
    // IDOK and IDCANCEL count even without such a control, since Enter and Escape can send them to
    // a dialog that has no such button. Another id must belong to a push button, so a click on a
    // check box does not end the dialog.
    const HWND control = GetDlgItem(hwnd, id);
    if (id == IDOK || id == IDCANCEL || (control && IsPushButton(control))) {
      EndDialog(hwnd, id);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

}  // namespace kel::ui::internal

// The body sits in an unnamed namespace and can't be reached from other files; this forwarder
// gives it a name with external linkage.
intptr_t kel::ui::DefaultDialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return kel::ui::internal::DefaultDialogProcBody(hwnd, msg, wp, lp);
}

namespace kel::ui::internal {

// Offers each message to the dialog procedure first. A nonzero answer means handled; zero, or no
// procedure, falls through to the dialog's own defaults below and from there to DefWindowProcA.
LRESULT DialogClassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrA(hwnd, DWL_DLGPROC));
  if (proc) {
    const intptr_t r = proc(hwnd, msg, wp, lp);
    if (r) {
      switch (msg) {
        case WM_INITDIALOG: case WM_VKEYTOITEM: case WM_CHARTOITEM: case WM_CTLCOLORSTATIC:
          // For these messages the procedure's return value is itself the answer, so it goes back
          // to the sender unchanged.
          return r;
        default:
          // Elsewhere the return value says merely "handled"; the real result is what the
          // procedure stored under DWL_MSGRESULT.
          return GetWindowLongPtrA(hwnd, DWL_MSGRESULT);
      }
    }
  }
  switch (msg) {
    case WM_CLOSE: {
      const HWND cancel = GetDlgItem(hwnd, IDCANCEL);
      // Closing is turned into a press of Cancel and does not destroy the window here. A disabled
      // Cancel button blocks it, while a missing one does not, and the command then carries a zero
      // control handle.
      if (!cancel || IsWindowEnabled(cancel))
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), static_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      DialogState* d = DialogOf(hwnd);
      // The high word marks the answer as valid, so the caller can tell a real id in the low word
      // from "no default", which is 0.
      return d && d->def_id ? MAKELPARAM(d->def_id, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
      DialogState* d = DialogOf(hwnd);
      if (!d) return FALSE;
      // The old default has to lose its heavy border before def_id is overwritten, because it is
      // found through the old id. Ids of controls that are not push buttons are stored without a
      // style change.
      if (HWND old = GetDlgItem(hwnd, d->def_id); old && IsPushButton(old))
        SendMessageA(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
      d->def_id = static_cast<int>(wp);
      if (HWND now = GetDlgItem(hwnd, d->def_id); now && IsPushButton(now))
        SendMessageA(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      return TRUE;
    }
    case WM_SETFOCUS: {
      DialogState* d = DialogOf(hwnd);
      // The dialog window passes the focus on to a control: the one remembered at deactivation if
      // it still exists, otherwise the first tab stop.
      HWND to = d && IsWindow(d->saved_focus) ? d->saved_focus : GetNextDlgTabItem(hwnd, 0, FALSE);
      if (to) SetFocus(to);
      return 0;
    }
    case WM_ACTIVATE:
      // Zero is deactivation. The focus is noted only if it lies inside the dialog, so a focus
      // elsewhere does not overwrite the remembered control.
      if (wp == 0) {
        if (DialogState* d = DialogOf(hwnd)) {
          const HWND f = GetFocus();
          if (f && IsChild(hwnd, f)) d->saved_focus = f;
        }
      }
      return 0;
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
      // Minus one asks the list box to do its default action for the key.
      return -1;
    case WM_GETFONT: {
      DialogState* d = DialogOf(hwnd);
      return d ? d->font : 0;
    }
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// Creates the window hidden, then its controls, then sends WM_INITDIALOG, and shows it last if the
// template asks for that. Returns 0 when the window or a control can't be created, or when the
// dialog was destroyed during its own initialization.
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& t, HWND parent,
                              DLGPROC proc, LPARAM param, bool modal) {
  // The window classes for the dialog and its controls have to exist before the first
  // CreateWindowExA below.
  RegisterSystemClasses();
  const HFONT font = (t.style & DS_SETFONT) && t.point_size
                         ? FontForTemplate(t.font.empty() ? "MS Sans Serif" : t.font, t.point_size)
                         : SystemDialogFont();
  int bx, by;
  BaseUnits(font, &bx, &by);
  // A control or child window passed as parent is replaced by its top-level window, which becomes
  // the owner of a dialog that is not itself a child.
  const HWND owner = parent ? TopLevelOf(parent) : 0;
  HMENU menu = 0;
  if (!t.menu.empty()) {
    // A name such as "#105" stands for the integer resource 105; other text is looked up as a
    // name.
    LPCSTR name = t.menu[0] == '#' ? MAKEINTRESOURCEA(static_cast<uint32_t>(std::atoi(t.menu.c_str() + 1))) : t.menu.c_str();
    menu = LoadMenuA(instance, name);
  }
  // WS_VISIBLE is held back so that the dialog does not appear before its controls exist and
  // WM_INITDIALOG has run; the end of this function looks at the template's own bit again.
  const DWORD style = (t.style & ~WS_VISIBLE & ~WS_CHILD) | (t.style & WS_CHILD);
  // The menu takes room from the window, so it must be loaded before the insets are computed.
  const RECT in = NonClientInsets(style, t.ex_style, menu != 0);
  // Template sizes are in dialog units, 4 to the base width and 8 to the base height, and describe
  // the client area. With base units of 7 by 13, a width of 200 gives 350 pixels and a height of
  // 80 gives 130.
  const int cw = MulDiv(t.cx, bx, 4), ch = MulDiv(t.cy, by, 8);
  // Frame, caption and menu are added around the client area, because CreateWindowExA takes the
  // outer size.
  const int ww = cw + in.left + in.right, wh = ch + in.top + in.bottom;
  int x = MulDiv(t.x, bx, 4), y = MulDiv(t.y, by, 8);
  if (style & WS_CHILD) {
    // A child dialog lies in its parent's client area at the template's place.
  } else if (owner && !(t.style & DS_CENTER)) {
    // The template's place is relative to the owner's client area, but a window that is not a
    // child is placed in screen coordinates.
    POINT o{0, 0};
    ClientToScreen(owner, &o);
    x += o.x;
    y += o.y;
  } else {
    // Centres over the owner if there is one, otherwise on the screen. A 300 pixel wide dialog on
    // a 1024 pixel screen gets x = (1024 - 300) / 2 = 362. The template's own x and y are dropped
    // here.
    RECT area{0, 0, ScreenWidth(), ScreenHeight()};
    if (owner) GetWindowRect(owner, &area);
    x = area.left + (area.right - area.left - ww) / 2;
    y = area.top + (area.bottom - area.top - wh) / 2;
  }
  const std::string cls = t.class_name.empty() ? "#32770" : t.class_name;
  // For a child window the menu parameter holds a control id, so a child dialog passes 0 there.
  const HWND dlg = CreateWindowExA(t.ex_style, cls.c_str(), t.caption.c_str(), style, x, y, ww, wh,
                                   (style & WS_CHILD) ? parent : owner,
                                   (style & WS_CHILD) ? 0 : menu, instance, nullptr);
  if (!dlg) return 0;
  // Messages sent during CreateWindowExA arrive before this state exists, which is why the users
  // of DialogOf check for null.
  auto state = std::make_shared<DialogState>();
  state->font = font;
  FindWindowObject(dlg)->state = state;
  (void)modal;
  // Set after the window exists, so the dialog procedure does not see the messages of its
  // creation. It can get messages from the controls made below before WM_INITDIALOG arrives.
  SetWindowLongPtrA(dlg, DWL_DLGPROC, reinterpret_cast<intptr_t>(proc));
  for (const auto& item : t.items) {
    // The id is cut to 16 bits, so an item with id -1 is stored as 0xFFFF; GetDlgItem allows for
    // that.
    const HWND c = CreateWindowExA(item.ex_style, item.class_name.c_str(), item.text.c_str(),
                                   item.style | WS_CHILD, MulDiv(item.x, bx, 4), MulDiv(item.y, by, 8),
                                   MulDiv(item.cx, bx, 4), MulDiv(item.cy, by, 8), dlg,
                                   static_cast<HMENU>(static_cast<uint32_t>(item.id) & 0xFFFF), instance, nullptr);
    if (!c) {
      // One failed control gives up the whole dialog, so a caller never gets a partly filled one.
      DestroyWindow(dlg);
      return 0;
    }
    SendMessageA(c, WM_SETFONT, font, 0);
    // The first BS_DEFPUSHBUTTON in template order becomes the default; later ones leave def_id as
    // it is.
    if (!state->def_id && item.class_name == "BUTTON" && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
      state->def_id = item.id;
  }
  SendMessageA(dlg, WM_SETFONT, font, 0);
  const HWND first = GetNextDlgTabItem(dlg, 0, FALSE);
  // A nonzero answer asks for the default focus; zero means the procedure chose the focus itself.
  // The procedure may also have destroyed the dialog, so IsWindow is checked before going on.
  if (SendMessageA(dlg, WM_INITDIALOG, first, param) && IsWindow(dlg) && first) {
    SetFocus(first);
    if (WindowClass(first) == "EDIT") SendMessageA(first, EM_SETSEL, 0, -1);
  }
  if (IsWindow(dlg) && (t.style & WS_VISIBLE)) ShowWindow(dlg, SW_SHOW);
  return IsWindow(dlg) ? dlg : 0;
}

// Runs its own message loop until EndDialog has marked the state or the window is gone, then
// destroys the dialog and gives back the stored result.
intptr_t RunModalDialog(HWND dialog, HWND owner) {
  bool reenable = false;
  // An owner that was already disabled, for example by an outer modal dialog, stays disabled
  // afterwards; only a disable made here is undone.
  if (owner && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    reenable = true;
  }
  ShowWindow(dialog, SW_SHOW);
  UpdateWindow(dialog);
  for (;;) {
    // Fetched afresh on each turn, since the message just dispatched may have destroyed the window
    // and its state.
    DialogState* d = DialogOf(dialog);
    if (!d || d->ended) break;
    MSG m;
    if (!GetMessageA(&m, 0, 0, 0)) {
      // The quit belongs to the loop outside this one.
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    if (!IsDialogMessageA(dialog, &m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  DialogState* d = DialogOf(dialog);
  // A dialog destroyed without EndDialog counts as cancelled. After a quit message the state still
  // exists, and its result is 0 unless EndDialog has set one.
  const intptr_t result = d ? d->result : IDCANCEL;
  // The owner is enabled before the dialog is destroyed, so that it can take the activation when
  // the dialog goes.
  if (reenable) EnableWindow(owner, TRUE);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  if (owner && IsWindow(owner)) SetActiveWindow(owner);
  return result;
}

}  // namespace kel::ui::internal

using namespace kel::ui::internal;
using kel::ui::WindowClass;

namespace {
// Fills t from the RT_DIALOG resource. This function sets the last error itself only when the
// bytes were found but could not be decoded.
bool LoadTemplate(HINSTANCE instance, LPCSTR name, kel::DialogTemplate* t) {
  const uint8_t* data;
  size_t size;
  if (!kel::FindResourceBytes(instance, name, RT_DIALOG, &data, &size)) return false;
  if (!kel::DecodeDialog(data, size, t)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  return true;
}
}  // namespace

// The modeless form returns once the dialog is built. The caller's own loop must hand messages to
// IsDialogMessageA for the keyboard to work as in a modal dialog.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  kel::DialogTemplate t;
  if (!LoadTemplate(instance, name, &t)) return 0;
  return CreateDialogFromTemplate(instance, t, parent, proc, param, false);
}

// Blocks until the dialog ends. A failure to load or create gives -1, so a procedure that passes
// -1 to EndDialog can't be told from a failure.
intptr_t DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  kel::DialogTemplate t;
  if (!LoadTemplate(instance, name, &t)) return -1;
  // RunModalDialog shows the window itself, after the owner has been disabled.
  t.style &= ~WS_VISIBLE;
  const HWND dlg = CreateDialogFromTemplate(instance, t, parent, proc, param, true);
  if (!dlg) return -1;
  return RunModalDialog(dlg, parent ? TopLevelOf(parent) : 0);
}

// Marks the dialog as ended and hides it, but does not destroy it, so a procedure can call this
// and go on using its window until the modal loop takes over. On a modeless dialog nothing here
// destroys the window.
BOOL EndDialog(HWND dialog, intptr_t result) {
  auto w = FindWindowObject(dialog);
  DialogState* d = w && w->state ? dynamic_cast<DialogState*>(w->state.get()) : nullptr;
  if (!d) return FALSE;
  d->ended = true;
  d->result = result;
  ShowWindow(dialog, SW_HIDE);
  // The modal loop may be waiting in GetMessageA; this empty message wakes it so that it looks at
  // the ended flag.
  PostMessageA(dialog, WM_NULL, 0, 0);
  return TRUE;
}

// TRUE means the message is used up, including when it was translated and dispatched here, so the
// caller must not dispatch it again. FALSE is for messages of windows outside this dialog.
BOOL IsDialogMessageA(HWND dialog, MSG* msg) {
  if (!msg || !dialog) return FALSE;
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  const HWND target = msg->hwnd;
  auto pass = [&] {
    TranslateMessage(msg);
    DispatchMessageA(msg);
    return TRUE;
  };
  switch (msg->message) {
    case WM_KEYDOWN: {
      // The control under the key says which keys it wants for itself, and that answer comes
      // before the dialog's own use of Tab, arrows, Enter and Escape.
      const UINT code = static_cast<UINT>(SendMessageA(target, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)));
      if (code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE)) return pass();
      switch (msg->wParam) {
        case VK_TAB: {
          if (code & DLGC_WANTTAB) return pass();
          // A negative key state means the key is down, so Shift makes Tab go backwards.
          const HWND next = GetNextDlgTabItem(dialog, GetFocus(), GetKeyState(VK_SHIFT) < 0);
          if (next) {
            SetFocus(next);
            if (WindowClass(next) == "EDIT") SendMessageA(next, EM_SETSEL, 0, -1);
          }
          return TRUE;
        }
        case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: {
          if (code & DLGC_WANTARROWS) return pass();
          const HWND next = GetNextDlgGroupItem(dialog, GetFocus(), msg->wParam == VK_LEFT || msg->wParam == VK_UP);
          if (next) {
            SetFocus(next);
            const UINT type = static_cast<UINT>(GetWindowLongA(next, GWL_STYLE)) & BS_TYPEMASK;
            // Moving onto an automatic radio button also selects it, so the choice follows the
            // arrows; other controls just get the focus.
            if (WindowClass(next) == "BUTTON" && type == BS_AUTORADIOBUTTON) SendMessageA(next, BM_CLICK, 0, 0);
          }
          return TRUE;
        }
        case VK_RETURN: {
          const HWND focus = GetFocus();
          int id;
          // A focused push button takes Enter even if another button is the default. Otherwise the
          // dialog's default id is asked for, with IDOK when there is none.
          if (focus && IsPushButton(focus) && IsChild(dialog, focus)) {
            id = GetDlgCtrlID(focus);
          } else {
            const LRESULT def = SendMessageA(dialog, DM_GETDEFID, 0, 0);
            id = HIWORD(static_cast<uintptr_t>(def)) == DC_HASDEFID ? LOWORD(static_cast<uintptr_t>(def)) : IDOK;
          }
          const HWND button = GetDlgItem(dialog, id);
          // A disabled button uses up the key without a command. If no control has the id, the
          // command is still sent, with a zero handle.
          if (button && !IsWindowEnabled(button)) return TRUE;
          SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), static_cast<LPARAM>(button));
          return TRUE;
        }
        case VK_ESCAPE: {
          // Escape sends IDCANCEL whether or not a Cancel button exists, and the dialog procedure
          // decides what to do with it.
          const HWND button = GetDlgItem(dialog, IDCANCEL);
          if (button && !IsWindowEnabled(button)) return TRUE;
          SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), static_cast<LPARAM>(button));
          return TRUE;
        }
      }
      return pass();
    }
    case WM_CHAR: {
      const UINT code = static_cast<UINT>(SendMessageA(target, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)));
      if (msg->wParam == '\t' || msg->wParam == '\r' || msg->wParam == 0x1B) {
        // These characters belong to keys the dialog handles itself, so they are dropped unless
        // the control asked for every key.
        if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))) return TRUE;
      }
      // A control that takes characters, such as an edit field, gets them as typing. Elsewhere a
      // plain letter works as a mnemonic without Alt.
      if (code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS | DLGC_WANTMESSAGE)) return pass();
      if (TryMnemonic(dialog, static_cast<char>(msg->wParam))) return TRUE;
      return pass();
    }
    case WM_SYSCHAR:
      // With Alt held the control is not asked first, so mnemonics also work while the focus is in
      // an edit field.
      if (TryMnemonic(dialog, static_cast<char>(msg->wParam))) return TRUE;
      return pass();
  }
  return pass();
}

// Searches direct children and returns the first match, or 0. The id is compared both whole and
// cut to 16 bits, so -1 finds a template item stored as 0xFFFF.
HWND GetDlgItem(HWND dialog, int id) {
  for (HWND h : Children(dialog))
    if (GetWindowLongA(h, GWL_ID) == (id & 0xFFFF) || GetWindowLongA(h, GWL_ID) == id) return h;
  return 0;
}

int GetDlgCtrlID(HWND hwnd) { return static_cast<int>(GetWindowLongA(hwnd, GWL_ID)); }

// A missing control gives 0, which can't be told from a control that answered 0.
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp) {
  const HWND h = GetDlgItem(dialog, id);
  return h ? SendMessageA(h, msg, wp, lp) : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  const HWND h = GetDlgItem(dialog, id);
  return h ? SetWindowTextA(h, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int max) {
  const HWND h = GetDlgItem(dialog, id);
  if (!h) {
    // The buffer becomes an empty string for a missing control, so the caller does not read old
    // contents; GetDlgItemInt relies on this.
    if (buffer && max > 0) buffer[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(h, buffer, max));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  // The longest text, "-2147483648", needs 12 bytes with its terminator.
  char buf[16];
  if (is_signed) std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(value));
  else std::snprintf(buf, sizeof buf, "%u", value);
  return SetDlgItemTextA(dialog, id, buf);
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
  char buf[32];
  GetDlgItemTextA(dialog, id, buf, sizeof buf);
  char* end = nullptr;
  const long long v = std::strtoll(buf, &end, 10);
  // The whole text must be a number: "12a" fails because end stops at 'a', and an empty text fails
  // because end stays at buf. "-5" passes only when is_signed is set.
  const bool ok = end && end != buf && *end == '\0' && (is_signed || v >= 0) && v <= 0xFFFFFFFFLL;
  if (translated) *translated = ok ? TRUE : FALSE;
  // Failure returns 0, like a real zero, and translated is what separates the two. A signed -5
  // comes back as 0xFFFFFFFB.
  return ok ? static_cast<UINT>(v) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  const HWND h = GetDlgItem(dialog, id);
  if (!h) return FALSE;
  SendMessageA(h, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  const HWND h = GetDlgItem(dialog, id);
  return h ? static_cast<UINT>(SendMessageA(h, BM_GETCHECK, 0, 0)) : 0;
}

// Walks the ids from first to last inclusive and skips those without a control. If check lies
// outside the range, the whole group ends up unchecked.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  for (int id = first; id <= last; ++id)
    if (HWND h = GetDlgItem(dialog, id)) SendMessageA(h, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return TRUE;
}

// Steps through the children in a ring, forwards or backwards, to the next visible, enabled
// control with WS_TABSTOP. If there is none it returns the control passed in, which may be 0; a
// dialog without children gives 0.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  auto children = Children(dialog);
  const int n = static_cast<int>(children.size());
  if (n == 0) return 0;
  int start = static_cast<int>(std::find(children.begin(), children.end(), control) - children.begin());
  // An unknown or zero control starts one step outside the wanted end: with 3 children, forwards
  // starts at 2 so the first step reaches 0, and backwards starts at 0 so the first step reaches
  // 2.
  if (start >= n) start = previous ? 0 : n - 1;
  for (int k = 1; k <= n; ++k) {
    // Adding n * 2 keeps the left side of % from going negative: for start 0, k 3 and n 3, (0 - 3
    // + 6) % 3 = 0. The last step comes back to the start itself.
    const int i = previous ? (start - k + n * 2) % n : (start + k) % n;
    const HWND h = children[static_cast<size_t>(i)];
    if (Focusable(h) && (GetWindowLongA(h, GWL_STYLE) & WS_TABSTOP)) return h;
  }
  return control;
}

// Moves in a ring within the control's group and ignores WS_TABSTOP. Returns 0 if the control is
// not a direct child, and the control itself if no member can take the focus.
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  auto children = Children(dialog);
  auto it = std::find(children.begin(), children.end(), control);
  if (it == children.end()) return 0;
  // The group runs from the nearest control with WS_GROUP at or before this one to the next.
  auto begin = it;
  while (begin != children.begin() && !(GetWindowLongA(*begin, GWL_STYLE) & WS_GROUP)) --begin;
  // Starts behind the control, since one that carries WS_GROUP itself would otherwise end its
  // group at once and leave it empty.
  auto end = it + 1;
  while (end != children.end() && !(GetWindowLongA(*end, GWL_STYLE) & WS_GROUP)) ++end;
  std::vector<HWND> group(begin, end);
  const int n = static_cast<int>(group.size());
  const int at = static_cast<int>(std::find(group.begin(), group.end(), control) - group.begin());
  for (int k = 1; k <= n; ++k) {
    const int i = previous ? (at - k + n * 2) % n : (at + k) % n;
    if (Focusable(group[static_cast<size_t>(i)])) return group[static_cast<size_t>(i)];
  }
  return control;
}

// Converts dialog units to pixels in place, using the dialog's own font and the same rounding as
// its controls got at creation. With base units of 8 by 16, a right edge of 50 becomes 100 and a
// bottom of 14 becomes 28.
BOOL MapDialogRect(HWND dialog, RECT* rect) {
  DialogState* d = DialogOf(dialog);
  if (!d || !rect) return FALSE;
  int bx, by;
  BaseUnits(d->font, &bx, &by);
  *rect = {MulDiv(rect->left, bx, 4), MulDiv(rect->top, by, 8), MulDiv(rect->right, bx, 4),
           MulDiv(rect->bottom, by, 8)};
  return TRUE;
}

// Measured with the system font, so the result can differ from the units of a dialog with another
// font. The width is in the low word and the height in the high word.
LONG GetDialogBaseUnits() {
  int bx, by;
  BaseUnits(GetStockObject(SYSTEM_FONT), &bx, &by);
  return MAKELPARAM(bx, by);
}

// Turns a key-down into a character message and leaves the key message as it is. TRUE tells that a
// character was posted, not that the key was handled.
BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  const UINT vk = static_cast<UINT>(msg->wParam);
  const bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
  // Stays -1 for keys without a character. For letters Ctrl goes before Shift: Ctrl+A gives 'A' -
  // '@' = 1, Shift+A gives 'A' and a plain A gives 65 + 32 = 97, 'a'. Shifted digits index the
  // string, so Shift+1 gives '!'.
  int c = -1;
  if (vk == 0xE7) c = static_cast<int>((static_cast<uintptr_t>(msg->lParam) >> 16) & 0xFF);  // a typed character
  else if (vk >= 'A' && vk <= 'Z') c = ctrl ? static_cast<int>(vk - '@') : shift ? static_cast<int>(vk) : static_cast<int>(vk + 32);
  else if (vk >= '0' && vk <= '9') c = shift ? ")!@#$%^&*("[vk - '0'] : static_cast<int>(vk);
  else if (vk == VK_SPACE) c = ' ';
  else if (vk == VK_RETURN) c = '\r';
  else if (vk == VK_BACK) c = '\b';
  else if (vk == VK_TAB) c = '\t';
  else if (vk == VK_ESCAPE) c = 0x1B;
  if (c < 0) return FALSE;
  // Posted rather than sent, so the window handles the key-down before its character. The system
  // form stays apart, so Alt+letter arrives as WM_SYSCHAR and can serve as a mnemonic.
  PostMessageA(msg->hwnd, msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR, static_cast<WPARAM>(c), msg->lParam);
  return TRUE;
}

// --- message boxes ------------------------------------------------------------------------

namespace {
intptr_t MessageBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
    int id = LOWORD(wp);
    if (id == IDCANCEL && !GetDlgItem(hwnd, IDCANCEL)) {
      // Escape answers the only button of a one-button box; otherwise it needs a Cancel.
      if (GetDlgItem(hwnd, IDOK) && !GetDlgItem(hwnd, IDNO)) id = IDOK;
      else return TRUE;
    }
    // An id without a button is ignored. A Yes/No box therefore stays open on Escape and on its
    // close button, as it has neither Cancel nor OK.
    if (GetDlgItem(hwnd, id)) EndDialog(hwnd, id);
    return TRUE;
  }
  return FALSE;
}
}  // namespace

// Sizes the box around its text, builds a template in dialog units and runs it as a modal dialog.
// Returns the id of the chosen button, or 0 if the box could not be created.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  struct Button {
    int id;
    const char* text;
  };
  std::vector<Button> buttons;
  switch (type & 0xF) {
    case MB_OKCANCEL: buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}; break;
    case MB_ABORTRETRYIGNORE: buttons = {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}}; break;
    case MB_YESNOCANCEL: buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}}; break;
    case MB_YESNO: buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}}; break;
    case MB_RETRYCANCEL: buttons = {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}}; break;
    default: buttons = {{IDOK, "OK"}}; break;
  }
  // The default button's number is clamped to the last button: a request for the third (2) in a
  // two-button box gives min(2, 1) = 1.
  const size_t def = std::min<size_t>((type >> 8) & 0xF, buttons.size() - 1);
  const HFONT font = SystemDialogFont();
  int bx, by;
  BaseUnits(font, &bx, &by);
  // The text's size in pixels, wrapped at about two thirds of the screen.
  HDC hdc = CreateCompatibleDC(0);
  SelectObject(hdc, font);
  RECT tr{0, 0, ScreenWidth() * 2 / 3 - 80, 0};
  // DT_CALCRECT draws nothing and shrinks or grows tr to fit the text. DT_NOPREFIX matches the
  // SS_NOPREFIX label below, so '&' is measured as it will be shown.
  DrawTextA(hdc, text ? text : "", -1, &tr, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  DeleteDC(hdc);
  const int icon_kind = type & 0xF0;
  // Converts pixels to dialog units rounding up, so that the label is not cut off. With bx 7, 200
  // pixels give (800 + 6) / 7 = 115, plus 2 to spare; with by 13, 26 pixels give (208 + 12) / 13 =
  // 16.
  const int text_cx = (tr.right * 4 + bx - 1) / bx + 2, text_cy = (tr.bottom * 8 + by - 1) / by;
  const int left = icon_kind ? 8 + 24 : 8;
  // Each button is 50 units wide with a gap of 4, and the last has no gap after it: three buttons
  // take 3 * 54 - 4 = 158.
  const int buttons_cx = static_cast<int>(buttons.size()) * 54 - 4;
  const int cx = std::max(left + text_cx + 8, buttons_cx + 16);
  const int body = std::max(text_cy, icon_kind ? 22 : 0);
  kel::DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = static_cast<int16_t>(cx);
  // The text area starts at 8 and the buttons at body + 14, so they end at body + 28 and leave 6
  // units below.
  t.cy = static_cast<int16_t>(body + 34);
  t.caption = caption ? caption : "Error";
  if (icon_kind) {
    const int id = icon_kind == MB_ICONHAND ? 32513 : icon_kind == MB_ICONQUESTION ? 32514
                   : icon_kind == MB_ICONEXCLAMATION ? 32515 : 32516;
    t.items.push_back({WS_CHILD | WS_VISIBLE | SS_ICON, 0, 8, 8, 21, 20, -1, "STATIC", "#" + std::to_string(id)});
  }
  // A text shorter than the icon is centred beside it: for a body of 22 and a text of 8, y is 8 +
  // 7 = 15. The id 0xFFFF keeps the label from being found as one of the buttons.
  t.items.push_back({WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0,
                     static_cast<int16_t>(left), static_cast<int16_t>(8 + (body - text_cy) / 2),
                     static_cast<int16_t>(text_cx), static_cast<int16_t>(text_cy), 0xFFFF, "STATIC", text ? text : ""});
  int x = (cx - buttons_cx) / 2;
  for (size_t i = 0; i < buttons.size(); ++i) {
    // WS_GROUP on the first button starts a new group, so the arrow keys move among the buttons
    // and do not land on the text.
    t.items.push_back({WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? WS_GROUP : 0u) |
                           (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                       0, static_cast<int16_t>(x), static_cast<int16_t>(body + 14), 50, 14,
                       buttons[i].id, "BUTTON", buttons[i].text});
    x += 54;
  }
  MessageBeep(type);
  const HWND dlg = CreateDialogFromTemplate(0, t, owner, MessageBoxProc, 0, true);
  if (!dlg) return 0;
  // Creation put the focus on the first tab stop, which is the first button; it has to move if
  // another button is the default.
  if (HWND d = GetDlgItem(dlg, buttons[def].id)) SetFocus(d);
  return static_cast<int>(RunModalDialog(dlg, owner ? TopLevelOf(owner) : 0));
}

// --- menus --------------------------------------------------------------------------------

namespace {
// With MF_POPUP set, sub holds the submenu's handle and the item is not found by id; otherwise id
// is the command.
struct MenuItem {
  UINT flags;
  UINT id;
  std::string text;
  HMENU sub = 0;
};
struct Menu {
  std::vector<MenuItem> items;
};
// Recursive because DestroyMenu calls itself while holding it. The mutex is created on first use
// and not freed, so it stays usable while other statics are destroyed at exit. It guards the
// accelerator table too.
std::recursive_mutex& MenuLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::map<HMENU, Menu>& Menus() {
  static auto* m = new std::map<HMENU, Menu>;
  return *m;
}
// Handles count upwards and are not handed out again after a menu is destroyed. The lock covers
// both the counter and the insertion of the empty menu.
HMENU NewMenu() {
  static uint32_t next = 0x00300000;
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  const HMENU h = ++next;
  Menus()[h];
  return h;
}
// Builds submenus depth first, so an item enters its menu with its sub handle already filled in.
HMENU BuildMenu(const std::vector<kel::MenuItemTemplate>& items) {
  const HMENU h = NewMenu();
  for (const auto& t : items) {
    MenuItem item{t.flags, t.id, t.text, 0};
    if (t.flags & MF_POPUP) item.sub = BuildMenu(t.items);
    std::lock_guard<std::recursive_mutex> lock(MenuLock());
    Menus()[h].items.push_back(std::move(item));
  }
  return h;
}
// The item by command (searching popups too) or by position.
MenuItem* FindItem(HMENU menu, UINT item, UINT flags) {
  // The caller must hold MenuLock and keep it while using the result, which points into the menu's
  // vector and dies when the items change.
  auto it = Menus().find(menu);
  if (it == Menus().end()) return nullptr;
  auto& items = it->second.items;
  // A negative position cast to UINT becomes a very large number and fails this range check.
  if (flags & MF_BYPOSITION) return item < items.size() ? &items[item] : nullptr;
  for (auto& i : items) {
    // A popup's title is not matched by id, but its submenu is searched before the next item, so
    // the first match in depth-first order wins.
    if (!(i.flags & MF_POPUP) && i.id == item) return &i;
    if (i.sub)
      if (MenuItem* found = FindItem(i.sub, item, flags)) return found;
  }
  return nullptr;
}
}  // namespace

HMENU LoadMenuA(HINSTANCE instance, LPCSTR name) {
  const uint8_t* data;
  size_t size;
  if (!kel::FindResourceBytes(instance, name, RT_MENU, &data, &size)) return 0;
  std::vector<kel::MenuItemTemplate> items;
  if (!kel::DecodeMenu(data, size, &items)) return 0;
  return BuildMenu(items);
}

// Child windows give 0, because their menu field is the place where a control's id was passed at
// creation.
HMENU GetMenu(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  return w && !(w->style & WS_CHILD) ? w->menu : 0;
}

// The former menu is not destroyed here and stays in the table.
BOOL SetMenu(HWND hwnd, HMENU menu) {
  auto w = FindWindowObject(hwnd);
  if (!w || (w->style & WS_CHILD)) return FALSE;
  w->menu = menu;
  InvalidateRect(hwnd, nullptr, TRUE);
  return TRUE;
}

HMENU GetSubMenu(HMENU menu, int pos) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  MenuItem* i = FindItem(menu, static_cast<UINT>(pos), MF_BYPOSITION);
  return i ? i->sub : 0;
}

int GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  auto it = Menus().find(menu);
  return it == Menus().end() ? -1 : static_cast<int>(it->second.items.size());
}

// Popup items and bad positions both give 0xFFFFFFFF, so a popup has to be recognised through
// GetSubMenu.
UINT GetMenuItemID(HMENU menu, int pos) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  MenuItem* i = FindItem(menu, static_cast<UINT>(pos), MF_BYPOSITION);
  return i && !(i->flags & MF_POPUP) ? i->id : 0xFFFFFFFFu;
}

int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int max, UINT flags) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  MenuItem* i = FindItem(menu, item, flags);
  if (!i) return 0;
  if (buffer && max > 0) {
    // One byte is kept for the terminator: with max 5, "Open file" is cut to "Open" and 4 is
    // returned. Without a buffer the full length comes back instead.
    const int n = std::min<int>(static_cast<int>(i->text.size()), max - 1);
    std::memcpy(buffer, i->text.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
  }
  return static_cast<int>(i->text.size());
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  MenuItem* i = FindItem(menu, item, flags);
  if (!i) return 0xFFFFFFFFu;
  // The former check state is returned, and 0xFFFFFFFF stands for "no such item". Other flags of
  // the item are kept.
  const DWORD old = i->flags & MF_CHECKED;
  i->flags = (i->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  MenuItem* i = FindItem(menu, item, flags);
  if (!i) return -1;
  const BOOL old = static_cast<BOOL>(i->flags & (MF_GRAYED | MF_DISABLED));
  // Both bits are replaced together, so passing neither of them enables the item again.
  i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return old;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  MenuItem* i = FindItem(menu, item, flags);
  return i ? i->flags : 0xFFFFFFFFu;
}

BOOL ModifyMenuA(HMENU menu, UINT item, UINT flags, uintptr_t new_id, LPCSTR text) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  MenuItem* i = FindItem(menu, item, flags);
  if (!i) return FALSE;
  // MF_BYPOSITION says how the item was addressed and is not part of its state, so it is not
  // stored. The other old flags, such as a check mark, are replaced by the new ones.
  i->flags = flags & ~MF_BYPOSITION;
  if (flags & MF_POPUP) i->sub = static_cast<HMENU>(new_id);
  else i->id = static_cast<UINT>(new_id);
  i->text = text ? text : "";
  return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  auto it = Menus().find(menu);
  if (it == Menus().end()) return FALSE;
  // The submenu handles are gathered before the erase, which frees the items. Erasing before the
  // recursion also ends it if a menu contains itself, since the second visit no longer finds the
  // entry.
  std::vector<HMENU> subs;
  for (auto& i : it->second.items)
    if (i.sub) subs.push_back(i.sub);
  Menus().erase(it);
  for (HMENU s : subs) DestroyMenu(s);
  return TRUE;
}

namespace kel::ui::internal {

// Computes the places that both DrawMenuBar and PressMenuBar use, so what is drawn and what reacts
// to a press agree. The items are copied first, and the lock is not held while measuring.
std::vector<RECT> MenuBarItemRects(HMENU menu, RECT bar) {
  std::vector<MenuItem> items;
  {
    std::lock_guard<std::recursive_mutex> lock(MenuLock());
    auto it = Menus().find(menu);
    if (it == Menus().end()) return {};
    items = it->second.items;
  }
  HDC hdc = CreateCompatibleDC(0);
  SelectObject(hdc, SystemDialogFont());
  std::vector<RECT> out;
  int x = bar.left + 6;
  for (const auto& i : items) {
    RECT m{x, bar.top, bar.right, bar.bottom};
    DrawTextA(hdc, i.text.c_str(), -1, &m, DT_SINGLELINE | DT_CALCRECT);
    // Each item gets 6 pixels on both sides and touches the next. With the bar at 0 and a text of
    // 30 pixels, the first runs from 0 to 42; x becomes 48, so the second starts at 42.
    out.push_back({x - 6, bar.top, m.right + 6, bar.bottom});
    x = m.right + 12;
  }
  DeleteDC(hdc);
  return out;
}

void DrawMenuBar(HDC hdc, HMENU menu, RECT bar) {
  FillRect(hdc, &bar, GetSysColorBrush(COLOR_MENU));
  std::vector<MenuItem> items;
  {
    std::lock_guard<std::recursive_mutex> lock(MenuLock());
    auto it = Menus().find(menu);
    if (it == Menus().end()) return;
    items = it->second.items;
  }
  const auto rects = MenuBarItemRects(menu, bar);
  SelectObject(hdc, SystemDialogFont());
  SetBkMode(hdc, TRANSPARENT);
  // The menu may change between the copy above and the measuring, so both lengths limit the loop.
  for (size_t n = 0; n < items.size() && n < rects.size(); ++n) {
    RECT r = rects[n];
    SetTextColor(hdc, (items[n].flags & MF_GRAYED) ? RGB(128, 128, 128) : RGB(0, 0, 0));
    DrawTextA(hdc, items[n].text.c_str(), -1, &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  }
}

// --- popup menus -----------------------------------------------------------------------------

namespace {

// Hit testing, painting and the popup's height all use these two values and must stay in step.
constexpr int kItemHeight = 18, kSeparatorHeight = 8;

// The index of the item under the mouse is in hot, with -1 for none.
struct PopupState : ControlState {
  HMENU menu = 0;
  HWND owner = 0;
  int hot = -1;
};

PopupState* PopupOf(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  return w && w->state ? dynamic_cast<PopupState*>(w->state.get()) : nullptr;
}

std::vector<MenuItem> ItemsOf(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  auto it = Menus().find(menu);
  return it == Menus().end() ? std::vector<MenuItem>{} : it->second.items;
}

// The item at a client y of a popup, or -1.
int ItemAt(HMENU menu, int y) {
  // The first row starts 2 pixels down, as in WM_PAINT. With an item, a separator and an item, the
  // rows are 2 to 20, 20 to 28 and 28 to 46, so y = 25 gives index 1.
  int top = 2;
  const auto items = ItemsOf(menu);
  for (size_t i = 0; i < items.size(); ++i) {
    const int h = (items[i].flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
    if (y >= top && y < top + h) return static_cast<int>(i);
    top += h;
  }
  return -1;
}

// Draws the popup and follows the mouse. The state is attached after the window is created, so
// messages during creation find s null.
LRESULT MenuPopupProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  PopupState* s = PopupOf(hwnd);
  switch (msg) {
    case WM_MOUSEMOVE:
      if (s) {
        const int hot = ItemAt(s->menu, GET_Y_LPARAM(lp));
        // Repaints only when the mouse reaches another row, not on every move.
        if (hot != s->hot) {
          s->hot = hot;
          InvalidateRect(hwnd, nullptr, TRUE);
        }
      }
      return 0;
    case WM_LBUTTONUP: {
      if (!s) return 0;
      const int i = ItemAt(s->menu, GET_Y_LPARAM(lp));
      const auto items = ItemsOf(s->menu);
      if (i < 0 || (items[static_cast<size_t>(i)].flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP)))
        return 0;  // a separator, a grayed item or a submenu's title chooses nothing
      // Owner and id are copied out first, because destroying the window can take the state behind
      // s with it.
      const HWND owner = s->owner;
      const UINT id = items[static_cast<size_t>(i)].id;
      DestroyWindow(hwnd);
      // Posted, so the owner's handler runs after the popup is gone. The high word 0 marks a menu
      // command, while an accelerator sends 1.
      PostMessageA(owner, WM_COMMAND, MAKEWPARAM(static_cast<int>(id), 0), 0);
      return 0;
    }
    // Claims the erase as done, since WM_PAINT fills the whole client area itself.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      FillRect(hdc, &client, GetSysColorBrush(COLOR_MENU));
      SelectObject(hdc, SystemDialogFont());
      SetBkMode(hdc, TRANSPARENT);
      int top = 2;
      const auto items = s ? ItemsOf(s->menu) : std::vector<MenuItem>{};
      for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        if (item.flags & MF_SEPARATOR) {
          // A dark line and a light line below it, in the middle of the 8 pixel row, look like an
          // engraved groove.
          RECT dark{2, top + 3, client.right - 2, top + 4}, light{2, top + 4, client.right - 2, top + 5};
          FillRect(hdc, &dark, GetSysColorBrush(COLOR_BTNSHADOW));
          FillRect(hdc, &light, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
          top += kSeparatorHeight;
          continue;
        }
        RECT row{2, top, client.right - 2, top + kItemHeight};
        const bool grayed = item.flags & (MF_GRAYED | MF_DISABLED);
        const bool hot = s && s->hot == static_cast<int>(i) && !grayed;
        if (hot) FillRect(hdc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(hdc, grayed ? RGB(128, 128, 128) : hot ? RGB(255, 255, 255) : RGB(0, 0, 0));
        if (item.flags & MF_CHECKED) {
          RECT mark{row.left + 4, row.top, row.left + 18, row.bottom};
          DrawTextA(hdc, "x", 1, &mark, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        }
        RECT text{row.left + 20, row.top, row.right - 8, row.bottom};
        // A tab separates an item's text from its shortcut, which stands at the right.
        const size_t tab = item.text.find('\t');
        // Without a tab, substr(0, npos) is the whole text and no shortcut is drawn.
        DrawTextA(hdc, item.text.substr(0, tab).c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER);
        if (tab != std::string::npos)
          DrawTextA(hdc, item.text.substr(tab + 1).c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
        top += kItemHeight;
      }
      // The frame comes last, on top of the background.
      FrameRect(hdc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
      EndPaint(hwnd, &ps);
      return 0;
    }
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

void RegisterSystemClass(const char* name, WNDPROC proc, UINT style, HBRUSH background);

// Creates and shows the popup and returns at once; choosing an item is left to MenuPopupProc.
// Returns 0 if the window can't be created.
HWND OpenPopupMenu(HMENU menu, HWND owner, int x, int y, int index) {
  static std::once_flag once;
  std::call_once(once, [] { RegisterSystemClass("#32768", MenuPopupProc, CS_SAVEBITS, 0); });
  // Sent before the items are read, so the owner can still check, gray or change them, and the
  // size is computed from the result.
  SendMessageA(owner, WM_INITMENUPOPUP, menu, MAKELPARAM(index, 0));
  const auto items = ItemsOf(menu);
  HDC hdc = CreateCompatibleDC(0);
  SelectObject(hdc, SystemDialogFont());
  // The height starts with 2 pixels above and 2 below the rows. The 44 added to a text's width
  // covers the 22 pixels before it and the 10 behind it, with some to spare.
  int width = 80, height = 4;
  for (const auto& item : items) {
    RECT m{0, 0, 0, 0};
    DrawTextA(hdc, item.text.c_str(), -1, &m, DT_SINGLELINE | DT_CALCRECT);
    width = std::max<int>(width, m.right + 44);
    height += (item.flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
  }
  DeleteDC(hdc);
  const HWND popup = CreateWindowExA(WS_EX_TOPMOST, "#32768", "", WS_POPUP | WS_BORDER, x, y, width, height,
                                     owner, 0, 0, nullptr);
  if (!popup) return 0;
  auto state = std::make_shared<PopupState>();
  state->menu = menu;
  state->owner = owner;
  FindWindowObject(popup)->state = state;
  // Shown without activation, so the owner's window stays the active one while the menu is open.
  ShowWindow(popup, SW_SHOWNOACTIVATE);
  BringToTop(popup);
  return popup;
}

// Each popup is destroyed on the thread of its own window, whatever thread calls this.
void CloseMenus() {
  for (HWND h : TopLevelOrder())
    if (kel::ui::WindowClass(h) == "#32768") RunOnWindowThread(h, [h] { DestroyWindow(h); });
}

// A press on a top-level window's menu bar opens that item's popup below it.
bool PressMenuBar(HWND top, POINT screen) {
  const HMENU menu = GetMenu(top);
  if (!menu) return false;
  RECT wr;
  GetWindowRect(top, &wr);
  const DWORD style = static_cast<DWORD>(GetWindowLongA(top, GWL_STYLE));
  const RECT in = NonClientInsets(style, static_cast<DWORD>(GetWindowLongA(top, GWL_EXSTYLE)), true);
  // The insets were computed with a menu, so wr.top + in.top is the top of the client area and the
  // bar is the strip of SM_CYMENU pixels just above it.
  RECT bar{wr.left + in.left, wr.top + in.top - GetSystemMetrics(SM_CYMENU), wr.right - in.right, wr.top + in.top};
  if (!PtInRect(&bar, screen)) return false;
  const auto rects = MenuBarItemRects(menu, bar);
  for (size_t i = 0; i < rects.size(); ++i) {
    if (!PtInRect(&rects[i], screen)) continue;
    const HMENU sub = GetSubMenu(menu, static_cast<int>(i));
    if (sub) {
      const int x = rects[i].left, y = bar.bottom;
      // Everything is captured by value, because the work is handed to the thread that owns the
      // window and must not refer to this call's locals.
      RunOnWindowThread(top, [=] { OpenPopupMenu(sub, top, x, y, static_cast<int>(i)); });
    }
    // A press on the bar counts as used even if the item has no submenu or, below, if it hits no
    // item at all.
    return true;
  }
  return true;
}

}  // namespace kel::ui::internal

// Returns TRUE once the popup has closed, whether or not an item was chosen. The choice reaches
// the owner as a posted WM_COMMAND, which can still be waiting at that point.
BOOL TrackPopupMenu(HMENU menu, UINT, int x, int y, int, HWND owner, const RECT*) {
  const HWND popup = kel::ui::internal::OpenPopupMenu(menu, owner, x, y, 0);
  if (!popup) return FALSE;
  // Modal until the popup is chosen from or closed.
  while (IsWindow(popup)) {
    MSG m;
    if (!GetMessageA(&m, 0, 0, 0)) {
      // The quit message is posted again for the loop outside, which would otherwise never see it.
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return TRUE;
}

// --- accelerators -------------------------------------------------------------------------

namespace {
// Read and changed under MenuLock, like the menus.
std::map<HACCEL, std::vector<kel::AcceleratorEntry>>& Accels() {
  static auto* m = new std::map<HACCEL, std::vector<kel::AcceleratorEntry>>;
  return *m;
}
}  // namespace

HACCEL LoadAcceleratorsA(HINSTANCE instance, LPCSTR name) {
  const uint8_t* data;
  size_t size;
  if (!kel::FindResourceBytes(instance, name, RT_ACCELERATOR, &data, &size)) return 0;
  std::vector<kel::AcceleratorEntry> entries;
  if (!kel::DecodeAccelerators(data, size, &entries)) return 0;
  static uint32_t next = 0x00400000;
  std::lock_guard<std::recursive_mutex> lock(MenuLock());
  // The counter starts in another number range than the one for menus. Handles are counted up
  // under the lock.
  const HACCEL h = ++next;
  Accels()[h] = std::move(entries);
  return h;
}

// Returns 1 when an entry matched and its command was sent; the caller should then not translate
// or dispatch the message. The first matching entry wins.
int TranslateAcceleratorA(HWND hwnd, HACCEL accel, MSG* msg) {
  if (!msg || !hwnd) return 0;
  std::vector<kel::AcceleratorEntry> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(MenuLock());
    auto it = Accels().find(accel);
    if (it == Accels().end()) return 0;
    // Copied so that the lock is not held during SendMessageA, which runs the window's own code.
    entries = it->second;
  }
  const bool key = msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN;
  const bool chr = msg->message == WM_CHAR || msg->message == WM_SYSCHAR;
  if (!key && !chr) return 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0,
             alt = GetKeyState(VK_MENU) < 0;
  for (const auto& e : entries) {
    if (e.flags & FVIRTKEY) {
      if (!key || e.key != msg->wParam) continue;
      // Modifiers must match exactly, so an entry for Ctrl+S does not fire on Ctrl+Shift+S.
      if (((e.flags & FSHIFT) != 0) != shift || ((e.flags & FCONTROL) != 0) != ctrl ||
          ((e.flags & FALT) != 0) != alt)
        continue;
    } else {
      if (!chr || e.key != msg->wParam) continue;
      // Shift and Ctrl are already part of the character itself, so only Alt is compared here.
      if (((e.flags & FALT) != 0) != alt) continue;
    }
    SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(e.command, 1), 0);
    return 1;
  }
  return 0;
}
