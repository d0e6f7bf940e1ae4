// The system's control classes: BUTTON, STATIC, EDIT, LISTBOX, COMBOBOX and SCROLLBAR.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/ui/gdi.h"
#include "platform/ui/window_core.h"

namespace kel::ui::internal {
// Holds the window procedures of the built-in control classes and registers them once under their
// system names. Input messages change a per-window state object and invalidate the window;
// WM_PAINT later draws from that state, and the parent hears of changes through WM_COMMAND. An
// edit's text lives in the window object itself, while list items live in the control's state. A
// combo box is assembled from the other classes: a popup holding a list box, plus an edit unless
// it is of the drop-down list type. The popup receives the list's notices and turns them into the
// combo box's own.
void DrawRaised(HDC hdc, RECT r, bool pressed);
void DrawSunken(HDC hdc, RECT r);
void RegisterSystemClass(const char* name, WNDPROC proc, UINT style, HBRUSH background);
LRESULT DialogClassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

namespace {

// Gives the control's state, creating it on the first call, so no message has to come first. The
// window must exist, and S must be the one type its class uses: the cast is unchecked, and
// whichever type is asked for first is the one that gets stored.
template <class S>
S& StateOf(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  if (!w->state) w->state = std::make_shared<S>();
  return *static_cast<S*>(w->state.get());
}

// Tells the parent through WM_COMMAND: id in the low word, code in the high word, the control's
// handle in lParam. SendMessageA returns only after the parent has handled it, so callers finish
// their own state changes first. Without a parent nothing is sent.
void Notify(HWND hwnd, UINT code) {
  auto w = FindWindowObject(hwnd);
  if (!w || !w->parent) return;
  SendMessageA(w->parent, WM_COMMAND, MAKEWPARAM(w->id, static_cast<int>(code)), static_cast<LPARAM>(hwnd));
}

// A control that was given no font draws and measures with the system dialog font.
HFONT FontOfWindow(HWND hwnd) {
  auto w = FindWindowObject(hwnd);
  return w && w->font ? w->font : SystemDialogFont();
}

int LineHeight(HDC hdc) {
  TEXTMETRICA tm;
  GetTextMetricsA(hdc, &tm);
  return tm.tmHeight;
}

// A DC for painting a control: its font selected, its colours the dialog's.
struct ControlPaint {
  // BeginPaint here pairs with EndPaint in the destructor, so a WM_PAINT branch that returns
  // early, as the owner-drawn button's does, still closes its paint.
  explicit ControlPaint(HWND h) : hwnd(h) {
    hdc = BeginPaint(h, &ps);
    SelectObject(hdc, FontOfWindow(h));
    SetBkMode(hdc, TRANSPARENT);
    GetClientRect(h, &client);
    enabled = IsWindowEnabled(h);
  }
  ~ControlPaint() { EndPaint(hwnd, &ps); }
  HWND hwnd;
  HDC hdc;
  PAINTSTRUCT ps;
  RECT client;
  bool enabled;
};

// Disabled text is drawn twice: a white copy one pixel right and down, then the gray text over it.
// The order matters, as the white copy would otherwise cover the gray one.
void GrayableText(HDC hdc, const std::string& text, RECT r, UINT format, bool enabled) {
  if (!enabled) {
    RECT shadow = r;
    OffsetRect(&shadow, 1, 1);
    SetTextColor(hdc, RGB(255, 255, 255));
    DrawTextA(hdc, text.c_str(), -1, &shadow, format);
    SetTextColor(hdc, RGB(128, 128, 128));
  } else {
    SetTextColor(hdc, RGB(0, 0, 0));
  }
  DrawTextA(hdc, text.c_str(), -1, &r, format);
}

// --- BUTTON ------------------------------------------------------------------------------

struct ButtonState : ControlState {
  // One of BST_UNCHECKED (0), BST_CHECKED (1) or BST_INDETERMINATE (2). It changes through
  // BM_SETCHECK alone, which also redraws.
  UINT check = BST_UNCHECKED;
  // True between a press (mouse or Space) and its release. The release clicks only if this is
  // still set.
  bool pushed = false;
  bool focus = false;
};

// The type is a number in the low style bits and not a set of flags, so it has to be masked out
// and compared whole.
UINT ButtonType(HWND hwnd) { return static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE)) & BS_TYPEMASK; }

bool IsPush(UINT type) { return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_OWNERDRAW; }

// Carries out a click however it came about: mouse, Space or BM_CLICK. The auto types change their
// check mark first and BN_CLICKED goes out last, so a parent that asks for BM_GETCHECK in its
// handler gets the new value. Other types only notify.
void ButtonClick(HWND hwnd) {
  const UINT type = ButtonType(hwnd);
  auto& s = StateOf<ButtonState>(hwnd);
  if (type == BS_AUTOCHECKBOX) {
    // Only a checked box is cleared; any other value becomes checked.
    SendMessageA(hwnd, BM_SETCHECK, s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  } else if (type == BS_AUTO3STATE) {
    // Steps 0, 1, 2 and back to 0: unchecked, checked, indeterminate, unchecked.
    SendMessageA(hwnd, BM_SETCHECK, (s.check + 1) % 3, 0);
  } else if (type == BS_AUTORADIOBUTTON) {
    // Checking one radio button of a group clears the others.
    auto w = FindWindowObject(hwnd);
    HWND parent = w ? w->parent : 0;
    if (parent) {
      auto p = FindWindowObject(parent);
      // The child list is copied because the loop below sends messages, and a change to the
      // parent's list meanwhile must not disturb the iteration.
      std::vector<HWND> children = p ? p->children : std::vector<HWND>{};
      auto it = std::find(children.begin(), children.end(), hwnd);
      // Walk back to the group's first control, then forward to its end.
      auto begin = it;
      while (begin != children.begin() && !(GetWindowLongA(*begin, GWL_STYLE) & WS_GROUP)) --begin;
      // Say the children are A (WS_GROUP), B, C and D (WS_GROUP), and C is clicked: the walk back
      // stops at A, the loop clears A and B, passes over C and stops at D.
      for (auto c = begin; c != children.end(); ++c) {
        // The first control carries WS_GROUP itself, so it is exempt; otherwise the loop would end
        // before it began.
        if (c != begin && (GetWindowLongA(*c, GWL_STYLE) & WS_GROUP)) break;
        // A group may hold other controls as well, so only auto radio buttons are cleared.
        if (*c != hwnd && WindowClass(*c) == "BUTTON" && ButtonType(*c) == BS_AUTORADIOBUTTON)
          SendMessageA(*c, BM_SETCHECK, BST_UNCHECKED, 0);
      }
    }
    SendMessageA(hwnd, BM_SETCHECK, BST_CHECKED, 0);
  }
  Notify(hwnd, BN_CLICKED);
}

LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const UINT type = ButtonType(hwnd);
  switch (msg) {
    case WM_GETDLGCODE:
      // The dialog code tells the dialog manager how to treat the button; the push types report
      // whether they are the default one at present. An owner-drawn button answers like an
      // ordinary push button, and a group box like a static.
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    case BM_GETCHECK: return StateOf<ButtonState>(hwnd).check;
    case BM_SETCHECK:
      StateOf<ButtonState>(hwnd).check = static_cast<UINT>(wp);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case BM_GETSTATE: {
      auto& s = StateOf<ButtonState>(hwnd);
      return s.check | (s.pushed ? BST_PUSHED : 0) | (s.focus ? BST_FOCUS : 0);
    }
    case BM_SETSTATE:
      StateOf<ButtonState>(hwnd).pushed = wp != 0;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case BM_SETSTYLE: {
      const LONG style = GetWindowLongA(hwnd, GWL_STYLE);
      // Swaps the type bits and keeps every other style bit, so a push button can become the
      // default one without losing WS_VISIBLE, WS_GROUP and the like. The redraw depends on
      // lParam.
      SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>((style & ~BS_TYPEMASK) | (wp & BS_TYPEMASK)));
      if (lp) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case BM_CLICK:
      // Clicks directly, without focus, capture or a pressed look. A disabled button or a group
      // box ignores it.
      if (IsWindowEnabled(hwnd) && type != BS_GROUPBOX) ButtonClick(hwnd);
      return 0;
    case WM_SETFOCUS:
      StateOf<ButtonState>(hwnd).focus = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_KILLFOCUS: {
      auto& s = StateOf<ButtonState>(hwnd);
      s.focus = false;
      // Dropping the press with the focus means that a later release of Space or of the mouse
      // button finds pushed false and does not click.
      s.pushed = false;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      // The class has CS_DBLCLKS, so the second press of a quick pair arrives as WM_LBUTTONDBLCLK.
      // Handling both alike lets two fast clicks count as two.
      if (type == BS_GROUPBOX) return 0;
      SetFocus(hwnd);
      // With the capture, the release reaches this button even when the pointer has left it;
      // without it the button could stay drawn pressed.
      SetCapture(hwnd);
      StateOf<ButtonState>(hwnd).pushed = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_LBUTTONUP: {
      // A release whose press did not begin on this button is ignored.
      if (GetCapture() != hwnd) return 0;
      ReleaseCapture();
      auto& s = StateOf<ButtonState>(hwnd);
      // The press is remembered and then cleared before ButtonClick, because the parent's handler
      // may run a dialog or destroy the button. The state is not touched after that call.
      const bool was = s.pushed;
      s.pushed = false;
      InvalidateRect(hwnd, nullptr, TRUE);
      RECT r;
      GetClientRect(hwnd, &r);
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // Dragging off the button before letting go cancels the click. The coordinates are signed,
      // so a point left of or above the button is negative and falls outside.
      if (was && PtInRect(&r, p)) ButtonClick(hwnd);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_SPACE && type != BS_GROUPBOX) {
        StateOf<ButtonState>(hwnd).pushed = true;
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    case WM_KEYUP:
      // Space clicks on release, and only if this button also saw the key go down.
      if (wp == VK_SPACE && StateOf<ButtonState>(hwnd).pushed) {
        StateOf<ButtonState>(hwnd).pushed = false;
        InvalidateRect(hwnd, nullptr, TRUE);
        ButtonClick(hwnd);
      }
      return 0;
    // Reports the background as done; WM_PAINT covers it, and a separate erase would flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      ControlPaint p(hwnd);
      auto& s = StateOf<ButtonState>(hwnd);
      const std::string text = kel::ui::WindowText(hwnd);
      RECT r = p.client;
      if (type == BS_OWNERDRAW) {
        auto w = FindWindowObject(hwnd);
        // The parent draws the whole button from this structure. It lives on the stack, which is
        // enough because SendMessageA does not return before the parent is done with it.
        DRAWITEMSTRUCT dis{ODT_BUTTON, static_cast<UINT>(w->id), 0, ODA_DRAWENTIRE,
                           (s.pushed ? ODS_SELECTED : 0u) | (s.focus ? ODS_FOCUS : 0u) | (p.enabled ? 0u : ODS_DISABLED),
                           hwnd, p.hdc, r, 0};
        SendMessageA(w->parent, WM_DRAWITEM, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&dis));
        return 0;
      }
      FillRect(p.hdc, &r, GetSysColorBrush(COLOR_BTNFACE));
      if (IsPush(type)) {
        if (type == BS_DEFPUSHBUTTON) {
          // The default button has a one-pixel black frame; the rectangle then shrinks so that the
          // raised edge is drawn inside the frame and not over it.
          FrameRect(p.hdc, &r, GetStockObject(BLACK_BRUSH));
          InflateRect(&r, -1, -1);
        }
        DrawRaised(p.hdc, r, s.pushed);
        RECT t = r;
        // The text moves one pixel with the pressed face.
        if (s.pushed) OffsetRect(&t, 1, 1);
        GrayableText(p.hdc, text, t, DT_CENTER | DT_VCENTER | DT_SINGLELINE, p.enabled);
        if (s.focus) {
          RECT f = r;
          InflateRect(&f, -4, -4);
          DrawFocusRect(p.hdc, &f);
        }
      } else if (type == BS_GROUPBOX) {
        const int h = LineHeight(p.hdc);
        // The frame's top edge runs through the middle of the caption: with text 16 pixels high it
        // starts 8 pixels down.
        RECT frame{r.left, r.top + h / 2, r.right, r.bottom};
        RECT inner = frame;
        OffsetRect(&inner, 1, 1);
        // The light frame, shifted by one pixel, goes first and the dark one over it, which gives
        // an etched line. Swapped, the light frame would cover parts of the dark one.
        FrameRect(p.hdc, &inner, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
        FrameRect(p.hdc, &frame, GetSysColorBrush(COLOR_BTNSHADOW));
        RECT label{r.left + 8, r.top, r.right - 8, r.top + h};
        RECT measure = label;
        // DT_CALCRECT only measures. The caption's width is needed to wipe a gap in the frame, two
        // pixels wider on either side, before the caption is drawn into it.
        DrawTextA(p.hdc, text.c_str(), -1, &measure, DT_SINGLELINE | DT_CALCRECT);
        RECT gap{label.left - 2, label.top, measure.right + 2, label.bottom};
        FillRect(p.hdc, &gap, GetSysColorBrush(COLOR_BTNFACE));
        GrayableText(p.hdc, text, label, DT_SINGLELINE, p.enabled);
      } else {
        // Check boxes and radio buttons: a 13-pixel box or disc, then the text.
        const int box = 13;
        // Centres the box in the height: in a client area 20 pixels high, (20 - 13) / 2 puts it at
        // 3, and it ends at 16.
        const int top = (r.bottom - r.top - box) / 2;
        RECT b{r.left, top, r.left + box, top + box};
        const bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
        if (radio) {
          // The radio button is built from discs laid over each other, without outlines: gray,
          // then white one pixel right and down so that a gray rim remains at the upper left, then
          // the inside, and a black dot if checked.
          SelectObject(p.hdc, GetStockObject(NULL_PEN));
          HBRUSH dark = CreateSolidBrush(RGB(128, 128, 128));
          SelectObject(p.hdc, dark);
          Ellipse(p.hdc, b.left, b.top, b.right, b.bottom);
          SelectObject(p.hdc, GetStockObject(WHITE_BRUSH));
          Ellipse(p.hdc, b.left + 1, b.top + 1, b.right, b.bottom);
          SelectObject(p.hdc, s.pushed ? GetSysColorBrush(COLOR_BTNFACE) : GetStockObject(WHITE_BRUSH));
          Ellipse(p.hdc, b.left + 2, b.top + 2, b.right - 1, b.bottom - 1);
          if (s.check == BST_CHECKED) {
            SelectObject(p.hdc, GetStockObject(BLACK_BRUSH));
            Ellipse(p.hdc, b.left + 4, b.top + 4, b.right - 4, b.bottom - 4);
          }
          SelectObject(p.hdc, GetStockObject(WHITE_BRUSH));
          DeleteObject(dark);
        } else {
          FillRect(p.hdc, &b, (s.pushed || !p.enabled) ? GetSysColorBrush(COLOR_BTNFACE) : GetStockObject(WHITE_BRUSH));
          DrawSunken(p.hdc, b);
          // Both checked and indeterminate get a tick; the indeterminate one is gray.
          if (s.check != BST_UNCHECKED) {
            HPEN pen = CreatePen(PS_SOLID, 1, s.check == BST_CHECKED ? RGB(0, 0, 0) : RGB(128, 128, 128));
            SelectObject(p.hdc, pen);
            // Three copies of the tick, each one pixel lower, make it three pixels thick.
            for (int d = 0; d < 3; ++d) {
              MoveToEx(p.hdc, b.left + 3, b.top + 5 + d, nullptr);
              LineTo(p.hdc, b.left + 5, b.top + 7 + d);
              LineTo(p.hdc, b.left + 10, b.top + 2 + d);
            }
            // A stock pen goes back into the DC first, since GDI objects must not be deleted while
            // selected.
            SelectObject(p.hdc, GetStockObject(BLACK_PEN));
            DeleteObject(pen);
          }
        }
        RECT t{r.left + box + 4, r.top, r.right, r.bottom};
        GrayableText(p.hdc, text, t, DT_SINGLELINE | DT_VCENTER, p.enabled);
        if (s.focus) {
          RECT f = t;
          DrawTextA(p.hdc, text.c_str(), -1, &f, DT_SINGLELINE | DT_CALCRECT);
          // DT_CALCRECT leaves the measured rectangle at the top while the text is centred, so the
          // focus frame is centred by hand. With a height of 20 and text of 13: (20 - 13) / 2 - 1
          // = 2, and the bottom is 2 + 13 + 2 = 17.
          f.top = t.top + (t.bottom - t.top - (f.bottom - f.top)) / 2 - 1;
          f.bottom = f.top + LineHeight(p.hdc) + 2;
          f.left -= 1;
          f.right += 1;
          DrawFocusRect(p.hdc, &f);
        }
      }
      return 0;
    }
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// --- STATIC ------------------------------------------------------------------------------

struct StaticState : ControlState {
  // Zero means no icon, and then only the background is painted.
  HICON icon = 0;
};

LRESULT StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const UINT style = static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE));
  const UINT type = style & SS_TYPEMASK;
  switch (msg) {
    case WM_CREATE:
      if (type == SS_ICON) {
        auto w = FindWindowObject(hwnd);
        const std::string& name = w->text;
        LPCSTR res = name.c_str();
        // An icon control's text names its resource. "#101" stands for the integer id 101;
        // anything else is looked up by name.
        if (!name.empty() && name[0] == '#') res = MAKEINTRESOURCEA(static_cast<uint32_t>(std::atoi(name.c_str() + 1)));
        StateOf<StaticState>(hwnd).icon = LoadIconA(w->instance, res);
      }
      return 0;
    case STM_SETICON: {
      auto& s = StateOf<StaticState>(hwnd);
      const HICON old = s.icon;
      s.icon = static_cast<HICON>(wp);
      InvalidateRect(hwnd, nullptr, TRUE);
      // The former icon goes back to the caller, who decides what becomes of it; the control does
      // not destroy it.
      return old;
    }
    case STM_GETICON: return StateOf<StaticState>(hwnd).icon;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_NCHITTEST: return -1;  // transparent: clicks fall to what lies behind
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      ControlPaint p(hwnd);
      auto w = FindWindowObject(hwnd);
      const COLORREF face = GetSysColor(COLOR_BTNFACE);
      HBRUSH back = CreateSolidBrush(face);
      switch (type) {
        case SS_BLACKFRAME: FrameRect(p.hdc, &p.client, GetStockObject(BLACK_BRUSH)); break;
        case SS_GRAYFRAME: FrameRect(p.hdc, &p.client, GetSysColorBrush(COLOR_BTNSHADOW)); break;
        case SS_WHITEFRAME: FrameRect(p.hdc, &p.client, GetStockObject(WHITE_BRUSH)); break;
        case SS_BLACKRECT: FillRect(p.hdc, &p.client, GetStockObject(BLACK_BRUSH)); break;
        case SS_GRAYRECT: FillRect(p.hdc, &p.client, GetSysColorBrush(COLOR_BTNSHADOW)); break;
        case SS_WHITERECT: FillRect(p.hdc, &p.client, GetStockObject(WHITE_BRUSH)); break;
        case SS_ICON:
          FillRect(p.hdc, &p.client, back);
          if (auto icon = StateOf<StaticState>(hwnd).icon) DrawIcon(p.hdc, 0, 0, icon);
          break;
        default: {
          FillRect(p.hdc, &p.client, back);
          // Left-aligned wrapped text is the fallback for types not named below. Unless
          // SS_NOPREFIX is set, DrawTextA takes "&" as the mark for an underlined letter.
          UINT format = DT_WORDBREAK;
          if (type == SS_CENTER) format = DT_CENTER | DT_WORDBREAK;
          if (type == SS_RIGHT) format = DT_RIGHT | DT_WORDBREAK;
          if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP) format = DT_SINGLELINE;
          if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
          GrayableText(p.hdc, w->text, p.client, format, p.enabled);
        }
      }
      // The edge goes on last, as each case above may fill the whole client area.
      if (style & SS_SUNKEN) DrawSunken(p.hdc, p.client);
      DeleteObject(back);
      return 0;
    }
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// --- EDIT --------------------------------------------------------------------------------

struct EditState : ControlState {
  // The caret and the anchor are byte offsets into the text, from 0 to its size. The selection
  // lies between them in either order; when they are equal, nothing is selected.
  size_t caret = 0;
  size_t anchor = 0;
  // The most bytes that typing or EM_REPLACESEL may bring the text to.
  size_t limit = 30000;
  bool focus = false;
  char password = '*';
  // The line shown at the top of a multiline edit, counted in '\n' characters and not in wrapped
  // lines.
  size_t first_line = 0;
};

// A reference to the window's own text: writing through it changes the control directly, with no
// redraw, no notice and no move of the caret.
std::string& EditText(HWND hwnd) { return FindWindowObject(hwnd)->text; }

// The one routine for typing, deleting and EM_REPLACESEL: it puts a string in place of the
// selection. With nothing selected this is an insertion, with an empty string a deletion. The text
// is first adapted to the style and cut to the limit; afterwards the caret stands behind it with
// nothing selected.
void EditReplace(HWND hwnd, const std::string& with, bool notify) {
  auto& s = StateOf<EditState>(hwnd);
  std::string& text = EditText(hwnd);
  const UINT style = static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE));
  const size_t a = std::min(s.caret, s.anchor), b = std::max(s.caret, s.anchor);
  std::string insert = with;
  if (style & ES_UPPERCASE) for (char& c : insert) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (style & ES_LOWERCASE) for (char& c : insert) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!(style & ES_MULTILINE)) insert.erase(std::remove(insert.begin(), insert.end(), '\n'), insert.end());
  // Room counts the selection as already gone. With 10 bytes of text, 3 to 5 selected and a limit
  // of 12, 8 bytes stay and 4 may be added, so a six-byte string loses its last 2. The comparison
  // comes first because the sizes are unsigned: if the kept text already exceeds the limit,
  // subtracting would wrap around.
  const size_t room = s.limit > text.size() - (b - a) ? s.limit - (text.size() - (b - a)) : 0;
  if (insert.size() > room) {
    insert.resize(room);
    MessageBeep(0);
  }
  text.replace(a, b - a, insert);
  s.caret = s.anchor = a + insert.size();
  InvalidateRect(hwnd, nullptr, TRUE);
  // Sent last, so the parent reads the new text and the new caret.
  if (notify) Notify(hwnd, EN_CHANGE);
}

LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const UINT style = static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE));
  switch (msg) {
    case WM_CREATE: {
      auto& s = StateOf<EditState>(hwnd);
      s.caret = s.anchor = 0;
      return 0;
    }
    case WM_GETDLGCODE: {
      UINT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      if ((style & ES_MULTILINE) && (style & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
      // When the dialog asks about a particular key, lParam points to its message; otherwise it is
      // zero and only the general answer counts.
      if (lp) {
        const MSG* m = reinterpret_cast<const MSG*>(lp);
        if (m->message == WM_KEYDOWN && m->wParam == VK_RETURN && (style & ES_WANTRETURN)) code |= DLGC_WANTMESSAGE;
        // Tab and Escape stay with the dialog even if the edit wants all other keys; without this
        // a user could not tab out of such an edit.
        if (m->message == WM_KEYDOWN && (m->wParam == VK_TAB || m->wParam == VK_ESCAPE)) code &= ~DLGC_WANTALLKEYS;
      }
      return code;
    }
    case WM_SETTEXT: {
      // The default procedure stores the text first; only then are the offsets, which belonged to
      // the old text, set back to 0. EN_CHANGE follows here too, so a parent that sets this text
      // from its EN_CHANGE handler must guard against calling itself endlessly.
      DefWindowProcA(hwnd, msg, wp, lp);
      auto& s = StateOf<EditState>(hwnd);
      s.caret = s.anchor = 0;
      s.first_line = 0;
      Notify(hwnd, EN_CHANGE);
      return TRUE;
    }
    // Zero restores the default of 30000. Text already longer is not cut; the limit bears on later
    // insertions.
    case EM_LIMITTEXT: StateOf<EditState>(hwnd).limit = wp ? wp : 30000; return 0;
    case EM_SETREADONLY:
      SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>(wp ? style | ES_READONLY : style & ~ES_READONLY));
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case EM_SETPASSWORDCHAR: StateOf<EditState>(hwnd).password = static_cast<char>(wp); return 0;
    case EM_GETSEL: {
      auto& s = StateOf<EditState>(hwnd);
      const size_t a = std::min(s.caret, s.anchor), b = std::max(s.caret, s.anchor);
      // Start and end come out in ascending order whichever way the selection was made, and either
      // pointer may be null. The packed result has only 16 bits for each, so larger offsets need
      // the pointers.
      if (wp) *reinterpret_cast<DWORD*>(wp) = static_cast<DWORD>(a);
      if (lp) *reinterpret_cast<DWORD*>(lp) = static_cast<DWORD>(b);
      return MAKELPARAM(static_cast<int>(a), static_cast<int>(b));
    }
    case EM_SETSEL: {
      auto& s = StateOf<EditState>(hwnd);
      const size_t n = EditText(hwnd).size();
      // Read as signed, since -1 has a meaning: as the start it drops the selection and leaves the
      // caret, as the end it means the end of the text. With 5 bytes of text, (0, -1) selects all
      // and (2, 99) selects from 2 to 5.
      const intptr_t a = static_cast<intptr_t>(wp), b = lp;
      if (a < 0) {
        s.anchor = s.caret;
      } else {
        s.anchor = std::min<size_t>(static_cast<size_t>(a), n);
        s.caret = b < 0 ? n : std::min<size_t>(static_cast<size_t>(b), n);
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case EM_REPLACESEL:
      // A null string counts as empty and so deletes the selection. ES_READONLY is not consulted
      // here; it stops the user's keys, not the program.
      EditReplace(hwnd, lp ? reinterpret_cast<const char*>(lp) : "", true);
      return 0;
    case EM_SCROLLCARET: {
      auto& s = StateOf<EditState>(hwnd);
      const std::string& t = EditText(hwnd);
      // Counts the line breaks before the caret, which makes the caret's line the top one. In
      // "a\nb\nc" with the caret at 4 there are two, so painting starts at "c".
      s.first_line = static_cast<size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(s.caret), '\n'));
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case EM_GETLINECOUNT: {
      const std::string& t = EditText(hwnd);
      // Empty text counts as one line, and lines made by wrapping are not counted.
      return 1 + std::count(t.begin(), t.end(), '\n');
    }
    case WM_SETFOCUS: {
      auto& s = StateOf<EditState>(hwnd);
      s.focus = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, EN_SETFOCUS);
      return 0;
    }
    case WM_KILLFOCUS:
      StateOf<EditState>(hwnd).focus = false;
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      // The caret goes to the nearest character boundary of the clicked line.
      auto& s = StateOf<EditState>(hwnd);
      HDC hdc = GetDC(hwnd);
      SelectObject(hdc, FontOfWindow(hwnd));
      const std::string& t = EditText(hwnd);
      const int x = GET_X_LPARAM(lp) - 3;
      size_t best = 0;
      for (size_t i = 0; i <= t.size() && (i == 0 || t[i - 1] != '\n'); ++i) {
        SIZE sz;
        GetTextExtentPoint32A(hdc, t.c_str(), static_cast<int>(i), &sz);
        if (sz.cx <= x) best = i;
      }
      ReleaseDC(hwnd, hdc);
      s.caret = s.anchor = best;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_CHAR: {
      if (style & ES_READONLY) return 0;
      const char c = static_cast<char>(wp);
      if (c == '\b') {
        auto& s = StateOf<EditState>(hwnd);
        // With nothing selected, the byte before the caret becomes the selection, and the
        // replacement by an empty string then removes it.
        if (s.caret == s.anchor && s.caret > 0) s.anchor = s.caret - 1;
        EditReplace(hwnd, "", true);
      } else if (c == '\r') {
        // Enter arrives as '\r' and is stored as '\n', the only line break the line counting
        // knows. A single-line edit ignores it.
        if (style & ES_MULTILINE) EditReplace(hwnd, "\n", true);
      } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
        // A numeric edit takes digits only, so a tab is refused too. The cast to unsigned matters:
        // isdigit is undefined for negative values, which bytes from 0x80 can be as plain char.
        if ((style & ES_NUMBER) && !std::isdigit(static_cast<unsigned char>(c))) {
          MessageBeep(0);
          return 0;
        }
        EditReplace(hwnd, std::string(1, c), true);
      }
      return 0;
    }
    case WM_KEYDOWN: {
      auto& s = StateOf<EditState>(hwnd);
      const size_t n = EditText(hwnd).size();
      const bool shift = GetKeyState(VK_SHIFT) < 0;
      switch (wp) {
        case VK_LEFT: if (s.caret > 0) --s.caret; break;
        case VK_RIGHT: if (s.caret < n) ++s.caret; break;
        case VK_HOME: s.caret = 0; break;
        case VK_END: s.caret = n; break;
        case VK_DELETE:
          if (!(style & ES_READONLY)) {
            // The counterpart of backspace: with nothing selected, the byte after the caret is
            // taken as the selection.
            if (s.caret == s.anchor && s.caret < n) s.anchor = s.caret + 1;
            EditReplace(hwnd, "", true);
          }
          return 0;
        // Returning here skips the anchor update below, so pressing another key, Shift itself
        // included, keeps the selection.
        default: return 0;
      }
      // Without Shift the anchor follows the caret and the selection goes away. With Shift it
      // stays put: from offset 2, Shift+Right twice leaves the anchor at 2 and the caret at 4, so
      // two bytes are selected.
      if (!shift) s.anchor = s.caret;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      ControlPaint p(hwnd);
      auto& s = StateOf<EditState>(hwnd);
      const bool readonly = (style & ES_READONLY) || !p.enabled;
      FillRect(p.hdc, &p.client, readonly ? GetSysColorBrush(COLOR_BTNFACE) : GetStockObject(WHITE_BRUSH));
      RECT text_rect = p.client;
      if (style & WS_BORDER) {
        DrawSunken(p.hdc, p.client);
        InflateRect(&text_rect, -3, -2);
      } else {
        InflateRect(&text_rect, -1, 0);
      }
      std::string shown = EditText(hwnd);
      // The mask has the same length as the text, so the caret and selection offsets still fit
      // when widths are measured below.
      if ((style & ES_PASSWORD) && !(style & ES_MULTILINE)) shown.assign(shown.size(), s.password);
      SetTextColor(p.hdc, p.enabled ? RGB(0, 0, 0) : RGB(128, 128, 128));
      const int lh = LineHeight(p.hdc);
      if (style & ES_MULTILINE) {
        std::string visible;
        size_t line = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
          // The test comes before the count, so a line break still belongs to the line it ends and
          // goes away with it. Lines above first_line are left out of the drawn text altogether.
          if (line >= s.first_line) visible.push_back(shown[i]);
          if (shown[i] == '\n') ++line;
        }
        DrawTextA(p.hdc, visible.c_str(), -1, &text_rect, DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
      } else {
        RECT line_rect = text_rect;
        // Centres the line in the box; the lower bound of 0 keeps the top of the text in view when
        // the box is lower than a line.
        line_rect.top += std::max<LONG>(0, (text_rect.bottom - text_rect.top - lh) / 2);
        const size_t a = std::min(s.caret, s.anchor), b = std::max(s.caret, s.anchor);
        // The highlight spans from the width of the text before the selection to the width up to
        // its end. It has to be filled before the text is drawn, or it would hide it.
        if (s.focus && a != b) {
          SIZE before, upto;
          GetTextExtentPoint32A(p.hdc, shown.c_str(), static_cast<int>(a), &before);
          GetTextExtentPoint32A(p.hdc, shown.c_str(), static_cast<int>(b), &upto);
          RECT sel{line_rect.left + before.cx, line_rect.top, line_rect.left + upto.cx, line_rect.top + lh};
          FillRect(p.hdc, &sel, GetSysColorBrush(COLOR_HIGHLIGHT));
        }
        DrawTextA(p.hdc, shown.c_str(), -1, &line_rect, DT_SINGLELINE | DT_NOPREFIX);
        // The caret is a one-pixel bar painted with the rest, which is why each caret move
        // invalidates the window.
        if (s.focus && !(style & ES_READONLY)) {
          SIZE at;
          GetTextExtentPoint32A(p.hdc, shown.c_str(), static_cast<int>(s.caret), &at);
          RECT caret{line_rect.left + at.cx, line_rect.top, line_rect.left + at.cx + 1, line_rect.top + lh};
          FillRect(p.hdc, &caret, GetStockObject(BLACK_BRUSH));
        }
      }
      return 0;
    }
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// --- LISTBOX -----------------------------------------------------------------------------

struct ListItem {
  std::string text;
  // The caller's value for the item. In an owner-drawn list without strings it is what was passed
  // on insertion, and the text stays empty.
  uintptr_t data = 0;
  bool selected = false;
};

struct ListState : ControlState {
  std::vector<ListItem> items;
  // The current item, or -1 for none. Insertions and deletions adjust it so that it keeps pointing
  // at the same item.
  int cur = -1;
  int top = 0;
  // In pixels; 0 means not known yet, and ItemHeight then measures it.
  int item_height = 0;
};

// Only an owner-drawn list without LBS_HASSTRINGS has no strings. Callers must then take the
// lParam of an insertion as a plain value, not as a pointer to text.
bool HasStrings(UINT style) {
  return !(style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) || (style & LBS_HASSTRINGS);
}

int ItemHeight(HWND hwnd) {
  auto& s = StateOf<ListState>(hwnd);
  // Measured from the font on first need and then kept, unless the parent or LB_SETITEMHEIGHT has
  // already supplied a height.
  if (s.item_height == 0) {
    HDC hdc = GetDC(hwnd);
    SelectObject(hdc, FontOfWindow(hwnd));
    s.item_height = LineHeight(hdc);
    ReleaseDC(hwnd, hdc);
  }
  return s.item_height;
}

int VisibleRows(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  // Counts whole rows: 100 pixels at 16 a row give 6. At least 1 is returned, so paging and the
  // thumb's size have a usable number even in a tiny list.
  return std::max(1, static_cast<int>(r.bottom / std::max(1, ItemHeight(hwnd))));
}

void ListEnsureVisible(HWND hwnd) {
  auto& s = StateOf<ListState>(hwnd);
  const int rows = VisibleRows(hwnd);
  if (s.cur < 0) return;
  // Scrolls no further than needed. With 6 rows showing from item 0, making item 8 current sets
  // top to 8 - 6 + 1 = 3, which puts it in the last row.
  if (s.cur < s.top) s.top = s.cur;
  if (s.cur >= s.top + rows) s.top = s.cur - rows + 1;
}

void ListNotify(HWND hwnd, UINT code) {
  const UINT style = static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE));
  // A list without LBS_NOTIFY changes silently.
  if (style & LBS_NOTIFY) Notify(hwnd, code);
}

// Makes one item current and the only one selected, and scrolls it into view. Index -1 clears the
// selection; any other index out of range changes nothing. User actions pass notify as true, the
// LB_ messages false, so a program is not told of its own changes.
void ListSelect(HWND hwnd, int index, bool notify) {
  auto& s = StateOf<ListState>(hwnd);
  if (index < -1 || index >= static_cast<int>(s.items.size())) return;
  for (auto& item : s.items) item.selected = false;
  s.cur = index;
  if (index >= 0) s.items[static_cast<size_t>(index)].selected = true;
  ListEnsureVisible(hwnd);
  InvalidateRect(hwnd, nullptr, TRUE);
  if (notify) ListNotify(hwnd, LBN_SELCHANGE);
}

// Looks for a text without regard to case, either whole or as a prefix, beginning after the given
// item and wrapping round to end on that item itself. A null text or an empty list finds nothing.
int ListFind(HWND hwnd, int after, const char* text, bool exact) {
  auto& s = StateOf<ListState>(hwnd);
  const int n = static_cast<int>(s.items.size());
  if (!text || n == 0) return LB_ERR;
  const size_t len = std::strlen(text);
  for (int k = 1; k <= n; ++k) {
    // With 3 items and after = 2, the order is 0, 1, 2. With after = -1 it also starts at 0;
    // adding n keeps the sum from going negative there.
    const int i = (after + k + n) % n;
    const std::string& t = s.items[static_cast<size_t>(i)].text;
    if (exact ? strcasecmp(t.c_str(), text) == 0 : strncasecmp(t.c_str(), text, len) == 0) return i;
  }
  return LB_ERR;
}

int ListInsert(HWND hwnd, int index, LPARAM lp, bool sorted) {
  auto& s = StateOf<ListState>(hwnd);
  const UINT style = static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE));
  ListItem item;
  if (HasStrings(style)) item.text = lp ? reinterpret_cast<const char*>(lp) : "";
  else item.data = static_cast<uintptr_t>(lp);
  // A negative index, or one past the end, appends.
  int at = index < 0 || index > static_cast<int>(s.items.size()) ? static_cast<int>(s.items.size()) : index;
  if (sorted && HasStrings(style)) {
    // The scan passes over items that compare equal, so duplicates keep the order they were added
    // in. Putting "b" into "a", "c" passes "a", stops at "c" and inserts at 1.
    at = 0;
    while (at < static_cast<int>(s.items.size()) &&
           strcasecmp(s.items[static_cast<size_t>(at)].text.c_str(), item.text.c_str()) <= 0)
      ++at;
  }
  s.items.insert(s.items.begin() + at, std::move(item));
  // The current item moved down with the rest, so its index follows.
  if (s.cur >= at) ++s.cur;
  InvalidateRect(hwnd, nullptr, TRUE);
  return at;
}

// Moves the current item for a navigation key. It returns false if the list is empty or the key is
// another one. The combo box calls it directly on its list, even while that list is hidden.
bool ListKey(HWND hwnd, UINT vk) {
  auto& s = StateOf<ListState>(hwnd);
  const int n = static_cast<int>(s.items.size());
  if (n == 0) return false;
  const int rows = VisibleRows(hwnd);
  int next = s.cur;
  switch (vk) {
    case VK_UP: next = std::max(0, s.cur - 1); break;
    // With no current item (-1) this gives 0, so the first Down picks the first item.
    case VK_DOWN: next = std::min(n - 1, s.cur + 1); break;
    case VK_HOME: next = 0; break;
    case VK_END: next = n - 1; break;
    case VK_PRIOR: next = std::max(0, s.cur - rows + 1); break;
    // A page moves by one row less than is visible, so one row stays in sight: with 6 rows, item 2
    // leads to item 7.
    case VK_NEXT: next = std::min(n - 1, std::max(0, s.cur) + rows - 1); break;
    default: return false;
  }
  // At either end the key leaves the item as it is, and the parent gets no notice.
  if (next != s.cur) ListSelect(hwnd, next, true);
  return true;
}

LRESULT ListProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const UINT style = static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE));
  auto w = FindWindowObject(hwnd);
  switch (msg) {
    case WM_CREATE:
      if (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) {
        // An owner-drawn list asks its parent for the row height once, while it is being created,
        // so the parent must be able to answer by then. An answer of 0 leaves the height to the
        // font.
        MEASUREITEMSTRUCT mis{ODT_LISTBOX, static_cast<UINT>(w->id), 0, 0, 0, 0};
        SendMessageA(w->parent, WM_MEASUREITEM, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight) StateOf<ListState>(hwnd).item_height = static_cast<int>(mis.itemHeight);
      }
      return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_ADDSTRING: return ListInsert(hwnd, -1, lp, (style & LBS_SORT) != 0);
    // The caller's position is honoured even in an LBS_SORT list.
    case LB_INSERTSTRING: return ListInsert(hwnd, static_cast<int>(static_cast<intptr_t>(wp)), lp, false);
    case LB_DELETESTRING: {
      auto& s = StateOf<ListState>(hwnd);
      const int i = static_cast<int>(wp);
      if (i < 0 || i >= static_cast<int>(s.items.size())) return LB_ERR;
      s.items.erase(s.items.begin() + i);
      // With item 4 current, deleting item 2 makes it 3, still the same item; deleting item 4
      // itself leaves none current.
      if (s.cur == i) s.cur = -1;
      else if (s.cur > i) --s.cur;
      InvalidateRect(hwnd, nullptr, TRUE);
      return static_cast<LRESULT>(s.items.size());
    }
    case LB_RESETCONTENT: {
      auto& s = StateOf<ListState>(hwnd);
      s.items.clear();
      s.cur = -1;
      s.top = 0;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case LB_GETCOUNT: return static_cast<LRESULT>(StateOf<ListState>(hwnd).items.size());
    case LB_GETCURSEL: return StateOf<ListState>(hwnd).cur;
    case LB_SETCURSEL: {
      const int i = static_cast<int>(static_cast<intptr_t>(wp));
      if (i >= static_cast<int>(StateOf<ListState>(hwnd).items.size())) return LB_ERR;
      ListSelect(hwnd, i, false);
      // Clearing with -1 succeeds and yet returns LB_ERR, as in Windows, so that result is not a
      // sign of failure there.
      return i < 0 ? LB_ERR : i;
    }
    case LB_GETSEL: {
      auto& s = StateOf<ListState>(hwnd);
      const size_t i = static_cast<size_t>(wp);
      return i < s.items.size() ? s.items[i].selected : LB_ERR;
    }
    case LB_SETSEL: {
      auto& s = StateOf<ListState>(hwnd);
      const intptr_t i = lp;
      // Index -1 sets or clears all items. Only the marks change: the current item stays, and no
      // notice goes out.
      if (i == -1) for (auto& item : s.items) item.selected = wp != 0;
      else if (i >= 0 && static_cast<size_t>(i) < s.items.size()) s.items[static_cast<size_t>(i)].selected = wp != 0;
      else return LB_ERR;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case LB_GETTEXT: {
      auto& s = StateOf<ListState>(hwnd);
      const size_t i = static_cast<size_t>(wp);
      if (i >= s.items.size() || !lp) return LB_ERR;
      // Without strings the buffer receives the item's value, so it must have room for a
      // uintptr_t. Otherwise it must hold LB_GETTEXTLEN bytes and the terminator.
      if (!HasStrings(style)) {
        *reinterpret_cast<uintptr_t*>(lp) = s.items[i].data;
        return sizeof(uintptr_t);
      }
      std::strcpy(reinterpret_cast<char*>(lp), s.items[i].text.c_str());
      return static_cast<LRESULT>(s.items[i].text.size());
    }
    case LB_GETTEXTLEN: {
      auto& s = StateOf<ListState>(hwnd);
      const size_t i = static_cast<size_t>(wp);
      return i < s.items.size() ? static_cast<LRESULT>(s.items[i].text.size()) : LB_ERR;
    }
    case LB_GETITEMDATA: {
      auto& s = StateOf<ListState>(hwnd);
      const size_t i = static_cast<size_t>(wp);
      return i < s.items.size() ? static_cast<LRESULT>(s.items[i].data) : LB_ERR;
    }
    case LB_SETITEMDATA: {
      auto& s = StateOf<ListState>(hwnd);
      const size_t i = static_cast<size_t>(wp);
      if (i >= s.items.size()) return LB_ERR;
      s.items[i].data = static_cast<uintptr_t>(lp);
      return 0;
    }
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
      return ListFind(hwnd, static_cast<int>(static_cast<intptr_t>(wp)), reinterpret_cast<const char*>(lp), msg == LB_FINDSTRINGEXACT);
    case LB_SELECTSTRING: {
      const int i = ListFind(hwnd, static_cast<int>(static_cast<intptr_t>(wp)), reinterpret_cast<const char*>(lp), false);
      // Matches by prefix, and if nothing matches the old selection remains.
      if (i != LB_ERR) ListSelect(hwnd, i, false);
      return i;
    }
    case LB_GETTOPINDEX: return StateOf<ListState>(hwnd).top;
    case LB_SETTOPINDEX: StateOf<ListState>(hwnd).top = static_cast<int>(wp); InvalidateRect(hwnd, nullptr, TRUE); return 0;
    case LB_SETITEMHEIGHT: StateOf<ListState>(hwnd).item_height = static_cast<int>(LOWORD(static_cast<uintptr_t>(lp))); return 0;
    case LB_GETITEMHEIGHT: return ItemHeight(hwnd);
    case WM_SETFOCUS: case WM_KILLFOCUS: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      SetFocus(hwnd);
      auto& s = StateOf<ListState>(hwnd);
      // Turns the click's height into an item: with top 3 and rows of 16 pixels, y = 40 gives 3 +
      // 2 = 5. A click below the last item only takes the focus.
      const int i = s.top + GET_Y_LPARAM(lp) / std::max(1, ItemHeight(hwnd));
      if (i >= 0 && i < static_cast<int>(s.items.size())) {
        // A combo box's list closes on any pick, the current item too.
        if (i != s.cur || WindowClass(w->parent) == "#KelComboPopup") ListSelect(hwnd, i, true);
        if (msg == WM_LBUTTONDBLCLK) ListNotify(hwnd, LBN_DBLCLK);
      }
      return 0;
    }
    case WM_KEYDOWN: {
      if (style & LBS_WANTKEYBOARDINPUT) {
        // The owner may take the key: -2 handled, -1 default, an index selects it.
        const LRESULT r = SendMessageA(w->parent, WM_VKEYTOITEM, MAKEWPARAM(static_cast<int>(wp), StateOf<ListState>(hwnd).cur), static_cast<LPARAM>(hwnd));
        if (r == -2) return 0;
        if (r >= 0) {
          ListSelect(hwnd, static_cast<int>(r), true);
          return 0;
        }
      }
      ListKey(hwnd, static_cast<UINT>(wp));
      return 0;
    }
    case WM_CHAR: {
      auto& s = StateOf<ListState>(hwnd);
      // Without strings there is no text to search, so the owner is asked for the item. A negative
      // answer selects nothing.
      if ((style & LBS_WANTKEYBOARDINPUT) && !HasStrings(style)) {
        const LRESULT r = SendMessageA(w->parent, WM_CHARTOITEM, MAKEWPARAM(static_cast<int>(wp), s.cur), static_cast<LPARAM>(hwnd));
        if (r >= 0) ListSelect(hwnd, static_cast<int>(r), true);
        return 0;
      }
      const char text[2] = {static_cast<char>(wp), 0};
      // The search starts after the current item, so pressing a letter again moves on to the next
      // item beginning with it and wraps round at the end.
      const int i = ListFind(hwnd, s.cur, text, false);
      if (i != LB_ERR && i != s.cur) ListSelect(hwnd, i, true);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      ControlPaint p(hwnd);
      auto& s = StateOf<ListState>(hwnd);
      FillRect(p.hdc, &p.client, GetStockObject(WHITE_BRUSH));
      const int h = ItemHeight(hwnd);
      const bool focused = GetFocus() == hwnd;
      RECT area = p.client;
      // The strip for the scroll bar is kept out of the rows, which would otherwise lie beneath
      // it.
      if (style & WS_VSCROLL) area.right -= GetSystemMetrics(SM_CXVSCROLL);
      for (int i = s.top; i < static_cast<int>(s.items.size()); ++i) {
        RECT r{area.left, (i - s.top) * h, area.right, (i - s.top + 1) * h};
        // Rows stop at the first one wholly below the area; a row cut off by the edge is still
        // drawn.
        if (r.top >= area.bottom) break;
        const ListItem& item = s.items[static_cast<size_t>(i)];
        if (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) {
          // Each visible row is drawn by the parent, which gets the item's value and whether it is
          // selected or has the focus.
          DRAWITEMSTRUCT dis{ODT_LISTBOX, static_cast<UINT>(w->id), static_cast<UINT>(i), ODA_DRAWENTIRE,
                             (item.selected ? ODS_SELECTED : 0u) | (focused && i == s.cur ? ODS_FOCUS : 0u),
                             hwnd, p.hdc, r, item.data};
          SendMessageA(w->parent, WM_DRAWITEM, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&dis));
          continue;
        }
        if (item.selected) FillRect(p.hdc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(p.hdc, item.selected ? RGB(255, 255, 255) : RGB(0, 0, 0));
        RECT t = r;
        t.left += 2;
        DrawTextA(p.hdc, item.text.c_str(), -1, &t, DT_SINGLELINE | DT_NOPREFIX | DT_VCENTER);
        if (focused && i == s.cur) DrawFocusRect(p.hdc, &r);
      }
      if (style & WS_VSCROLL) {
        // The scroll bar: arrows and a thumb where the first row lies.
        RECT bar{area.right, 0, p.client.right, p.client.bottom};
        HBRUSH light = CreateSolidBrush(RGB(224, 224, 224));
        FillRect(p.hdc, &bar, light);
        DeleteObject(light);
        const int arrow = GetSystemMetrics(SM_CXVSCROLL);
        RECT up{bar.left, 0, bar.right, arrow}, down{bar.left, bar.bottom - arrow, bar.right, bar.bottom};
        for (RECT* r : {&up, &down}) {
          FillRect(p.hdc, r, GetSysColorBrush(COLOR_BTNFACE));
          DrawRaised(p.hdc, *r, false);
        }
        const int n = static_cast<int>(s.items.size()), rows = VisibleRows(hwnd);
        // No thumb is drawn when everything fits.
        if (n > rows) {
          const int track = bar.bottom - 2 * arrow;
          // The thumb's share of the track is the visible share of the items, but at least 8
          // pixels. For a height of 100, arrows of 16, 20 items and 5 rows: the track is 68 and
          // the thumb 17. At the last position, top = 15, it starts at 16 + 51 = 67 and ends at
          // 84, where the lower arrow begins.
          const int thumb = std::max(8, track * rows / n);
          const int at = arrow + (track - thumb) * s.top / std::max(1, n - rows);
          RECT t{bar.left, at, bar.right, at + thumb};
          FillRect(p.hdc, &t, GetSysColorBrush(COLOR_BTNFACE));
          DrawRaised(p.hdc, t, false);
        }
      }
      return 0;
    }
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// --- COMBOBOX ----------------------------------------------------------------------------

struct ComboState : ControlState {
  HWND list = 0;    // the drop-down list: a popup holding a list box
  HWND popup = 0;
  HWND edit = 0;    // drop-down and simple combo boxes
  // Whether the popup is showing. Only ComboDrop changes it.
  bool dropped = false;
  bool focus = false;
};

// The type is a number in the two low style bits, not flags, so it must be compared whole:
// CBS_DROPDOWNLIST has both bits set.
int ComboType(HWND hwnd) { return static_cast<int>(GetWindowLongA(hwnd, GWL_STYLE) & 3); }

void ComboShowSelection(HWND hwnd) {
  auto& s = StateOf<ComboState>(hwnd);
  if (s.edit) {
    const int cur = static_cast<int>(SendMessageA(s.list, LB_GETCURSEL, 0, 0));
    char buf[1024] = "";
    // The length is checked before the copy into the fixed buffer. With no current item, or a text
    // of 1024 bytes or more, the buffer stays empty and so does the edit.
    if (cur >= 0 && SendMessageA(s.list, LB_GETTEXTLEN, static_cast<WPARAM>(cur), 0) < 1024)
      SendMessageA(s.list, LB_GETTEXT, static_cast<WPARAM>(cur), reinterpret_cast<LPARAM>(buf));
    auto e = FindWindowObject(s.edit);
    // Written straight into the window object and not with WM_SETTEXT, which would send EN_CHANGE
    // and reach the owner as CBN_EDITCHANGE, as if the user had typed.
    if (e) e->text = buf;
    InvalidateRect(s.edit, nullptr, TRUE);
  }
  InvalidateRect(hwnd, nullptr, TRUE);
}

void ComboDrop(HWND hwnd, bool drop) {
  auto& s = StateOf<ComboState>(hwnd);
  if (drop == s.dropped || !s.popup) return;
  // Set before any message goes out, so a nested call asking for the same state returns at once.
  s.dropped = drop;
  if (drop) {
    // Sent before the items are counted, which lets the owner fill the list at this moment and
    // still get a popup of the right height.
    Notify(hwnd, CBN_DROPDOWN);
    RECT r;
    GetWindowRect(hwnd, &r);
    const int count = std::max<int>(1, static_cast<int>(SendMessageA(s.list, LB_GETCOUNT, 0, 0)));
    // Up to 8 rows, and 2 pixels for the popup's border: 3 items of 16 pixels give 50, 20 items
    // give 130. An empty list still gets one row.
    const int h = std::min(8, count) * ItemHeight(s.list) + 2;
    SetWindowPos(s.popup, HWND_TOP, r.left, r.bottom, r.right - r.left, h, 0);
    SetWindowPos(s.list, 0, 0, 0, r.right - r.left - 2, h - 2, SWP_NOZORDER);
    // Shown without activation, so the combo box's own window stays active while the list is open.
    ShowWindow(s.popup, SW_SHOWNOACTIVATE);
    BringToTop(s.popup);
  } else {
    ShowWindow(s.popup, SW_HIDE);
    Notify(hwnd, CBN_CLOSEUP);
  }
}

// Stands between the list box and the combo box. The list's parent is the popup, so the list's
// notices end here and are passed on as the combo box's, whose handle is kept in the popup's user
// data.
LRESULT ComboPopupProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND && HIWORD(wp) == LBN_SELCHANGE) {
    const HWND combo = static_cast<HWND>(GetWindowLongPtrA(hwnd, GWL_USERDATA));
    // The order matters: the new text is shown, the list closed and the focus returned before the
    // owner hears CBN_SELCHANGE, so its handler finds the combo box in its final state.
    ComboShowSelection(combo);
    ComboDrop(combo, false);
    SetFocus(combo);
    Notify(combo, CBN_SELCHANGE);
    return 0;
  }
  if (msg == WM_COMMAND && HIWORD(wp) == LBN_DBLCLK) {
    const HWND combo = static_cast<HWND>(GetWindowLongPtrA(hwnd, GWL_USERDATA));
    ComboDrop(combo, false);
    Notify(combo, CBN_DBLCLK);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT ComboProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const UINT style = static_cast<UINT>(GetWindowLongA(hwnd, GWL_STYLE));
  auto w = FindWindowObject(hwnd);
  // List messages go to the list box: CB_x and LB_x differ by a fixed offset, mostly.
  static const std::map<UINT, UINT> to_list = {
      {CB_ADDSTRING, LB_ADDSTRING}, {CB_DELETESTRING, LB_DELETESTRING}, {CB_GETCOUNT, LB_GETCOUNT},
      {CB_GETCURSEL, LB_GETCURSEL}, {CB_GETLBTEXT, LB_GETTEXT}, {CB_GETLBTEXTLEN, LB_GETTEXTLEN},
      {CB_INSERTSTRING, LB_INSERTSTRING}, {CB_RESETCONTENT, LB_RESETCONTENT},
      {CB_FINDSTRING, LB_FINDSTRING}, {CB_FINDSTRINGEXACT, LB_FINDSTRINGEXACT},
      {CB_GETITEMDATA, LB_GETITEMDATA}, {CB_SETITEMDATA, LB_SETITEMDATA}};
  switch (msg) {
    case WM_CREATE: {
      auto& s = StateOf<ComboState>(hwnd);
      // The template's height is that of the box with its list dropped; the box itself is one
      // edit line high.
      RECT r = w->rect;
      HDC hdc = GetDC(hwnd);
      SelectObject(hdc, FontOfWindow(hwnd));
      const int line = LineHeight(hdc);
      ReleaseDC(hwnd, hdc);
      // Only the height changes, and r above keeps the old rectangle for the widths below.
      w->rect.bottom = w->rect.top + line + 8;
      static bool registered = false;
      if (!registered) {
        RegisterSystemClass("#KelComboPopup", ComboPopupProc, 0, 0);
        registered = true;
      }
      // A top-level popup and not a child of the combo box, so the list can reach beyond the
      // dialog's edges.
      s.popup = CreateWindowExA(WS_EX_TOPMOST, "#KelComboPopup", "", WS_POPUP | WS_BORDER, 0, 0,
                                r.right - r.left, 100, TopLevelOf(hwnd), 0, w->instance, nullptr);
      // ComboPopupProc finds its combo box by this value, so it is set before the list that sends
      // the notices exists.
      SetWindowLongPtrA(s.popup, GWL_USERDATA, static_cast<intptr_t>(hwnd));
      // LBS_NOTIFY is required: without it the popup would never learn of a pick.
      UINT list_style = WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY;
      if (style & CBS_SORT) list_style |= LBS_SORT;
      if (style & CBS_OWNERDRAWFIXED) list_style |= LBS_OWNERDRAWFIXED;
      if (style & CBS_HASSTRINGS) list_style |= LBS_HASSTRINGS;
      s.list = CreateWindowExA(0, "LISTBOX", "", list_style, 0, 0, r.right - r.left - 2, 98, s.popup, 0, w->instance, nullptr);
      // From here on, a nonzero edit handle is what tells the editable types from the drop-down
      // list, which paints its selected text itself.
      if (ComboType(hwnd) != static_cast<int>(CBS_DROPDOWNLIST)) {
        s.edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 3, 3,
                                 r.right - r.left - 6 - 16, line + 2, hwnd, 1001, w->instance, nullptr);
      }
      return 0;
    }
    case WM_SETFONT: {
      auto& s = StateOf<ComboState>(hwnd);
      // The list and the edit are windows with fonts of their own, so each has to be told.
      if (s.list) SendMessageA(s.list, WM_SETFONT, wp, lp);
      if (s.edit) SendMessageA(s.edit, WM_SETFONT, wp, lp);
      return DefWindowProcA(hwnd, msg, wp, lp);
    }
    case WM_DESTROY: {
      auto& s = StateOf<ComboState>(hwnd);
      // The popup is not a child of the combo box and has to be destroyed explicitly; its list
      // goes with it. The zeroed handle makes any later ComboDrop return at once.
      if (s.popup) DestroyWindow(s.popup);
      s.popup = s.list = 0;
      return 0;
    }
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case CB_SETCURSEL: {
      auto& s = StateOf<ComboState>(hwnd);
      // The list is set without a notice, so the owner gets no CBN_SELCHANGE for its own change,
      // and the text shown must be refreshed here.
      const LRESULT r = SendMessageA(s.list, LB_SETCURSEL, wp, 0);
      ComboShowSelection(hwnd);
      return r;
    }
    case CB_SELECTSTRING: {
      auto& s = StateOf<ComboState>(hwnd);
      const LRESULT r = SendMessageA(s.list, LB_SELECTSTRING, wp, lp);
      ComboShowSelection(hwnd);
      return r;
    }
    case CB_SHOWDROPDOWN: ComboDrop(hwnd, wp != 0); return TRUE;
    case CB_GETDROPPEDSTATE: return StateOf<ComboState>(hwnd).dropped;
    case CB_LIMITTEXT: {
      auto& s = StateOf<ComboState>(hwnd);
      if (s.edit) SendMessageA(s.edit, EM_LIMITTEXT, wp, 0);
      return TRUE;
    }
    case WM_SETTEXT: {
      auto& s = StateOf<ComboState>(hwnd);
      if (s.edit) return SendMessageA(s.edit, WM_SETTEXT, wp, lp);
      // Without an edit, setting the text means picking the item with exactly that text, case
      // aside. The -1 makes the search start at the first item; if there is none, the selection
      // stays.
      const int i = static_cast<int>(SendMessageA(s.list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), lp));
      if (i < 0) return CB_ERR;
      SendMessageA(s.list, LB_SETCURSEL, static_cast<WPARAM>(i), 0);
      ComboShowSelection(hwnd);
      return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      auto& s = StateOf<ComboState>(hwnd);
      if (s.edit) return SendMessageA(s.edit, msg, wp, lp);
      const int cur = static_cast<int>(SendMessageA(s.list, LB_GETCURSEL, 0, 0));
      std::string text;
      if (cur >= 0) {
        const LRESULT n = SendMessageA(s.list, LB_GETTEXTLEN, static_cast<WPARAM>(cur), 0);
        text.assign(static_cast<size_t>(std::max<LRESULT>(n, 0)) + 1, '\0');
        SendMessageA(s.list, LB_GETTEXT, static_cast<WPARAM>(cur), reinterpret_cast<LPARAM>(text.data()));
        text.resize(std::strlen(text.c_str()));
      }
      if (msg == WM_GETTEXTLENGTH) return static_cast<LRESULT>(text.size());
      if (!lp || wp == 0) return 0;
      // Room is kept for the terminator, and the result counts the bytes without it: "Beta" into a
      // buffer of 4 gives "Bet" and 3.
      const size_t n = std::min(text.size(), static_cast<size_t>(wp) - 1);
      std::memcpy(reinterpret_cast<char*>(lp), text.data(), n);
      reinterpret_cast<char*>(lp)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_COMMAND:
      // The edit's changes become the combo box's.
      if (HIWORD(wp) == EN_CHANGE) Notify(hwnd, CBN_EDITCHANGE);
      return 0;
    case WM_SETFOCUS: {
      auto& s = StateOf<ComboState>(hwnd);
      s.focus = true;
      // An editable combo box hands the focus on to its edit, which then receives the keys.
      if (s.edit) SetFocus(s.edit);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_KILLFOCUS: {
      auto& s = StateOf<ComboState>(hwnd);
      s.focus = false;
      // wParam is the window receiving the focus. Moving to the box's own edit or list must not
      // close it: a click in the list takes the focus first, and the popup would vanish before the
      // item was picked.
      if (static_cast<HWND>(wp) != s.edit && static_cast<HWND>(wp) != s.list) ComboDrop(hwnd, false);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      auto& s = StateOf<ComboState>(hwnd);
      if (!s.edit) SetFocus(hwnd);
      ComboDrop(hwnd, !s.dropped);
      return 0;
    }
    case WM_KEYDOWN: {
      auto& s = StateOf<ComboState>(hwnd);
      // F4, or Alt with Up or Down, opens and closes the list. Without Alt the arrows go on to
      // ListKey and change the item.
      if (wp == VK_F4 || ((wp == VK_DOWN || wp == VK_UP) && GetKeyState(VK_MENU) < 0)) {
        ComboDrop(hwnd, !s.dropped);
        return 0;
      }
      if (wp == VK_RETURN || wp == VK_ESCAPE) {
        // Closes the list only; the current item is neither taken back nor reported again.
        ComboDrop(hwnd, false);
        return 0;
      }
      // The list tells its popup, which shows the selection and notifies the owner.
      ListKey(s.list, static_cast<UINT>(wp));
      return 0;
    }
    case WM_CHAR: {
      auto& s = StateOf<ComboState>(hwnd);
      const char text[2] = {static_cast<char>(wp), 0};
      const int cur = static_cast<int>(SendMessageA(s.list, LB_GETCURSEL, 0, 0));
      const int i = static_cast<int>(SendMessageA(s.list, LB_FINDSTRING, static_cast<WPARAM>(cur), reinterpret_cast<LPARAM>(text)));
      // Selecting with a notice sends the change through the popup, so typing a letter reaches the
      // owner as CBN_SELCHANGE just like a click.
      if (i >= 0 && i != cur) ListSelect(s.list, i, true);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      ControlPaint p(hwnd);
      auto& s = StateOf<ComboState>(hwnd);
      FillRect(p.hdc, &p.client, p.enabled ? GetStockObject(WHITE_BRUSH) : GetSysColorBrush(COLOR_BTNFACE));
      DrawSunken(p.hdc, p.client);
      const int arrow = GetSystemMetrics(SM_CXVSCROLL);
      RECT button{p.client.right - 2 - arrow, 2, p.client.right - 2, p.client.bottom - 2};
      FillRect(p.hdc, &button, GetSysColorBrush(COLOR_BTNFACE));
      DrawRaised(p.hdc, button, s.dropped);
      // The arrow: a small filled triangle.
      const int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2 - 1;
      // Four rows, one pixel high and centred on cx, with widths of 7, 5, 3 and 1.
      for (int i = 0; i < 4; ++i) {
        RECT line{cx - 3 + i, cy + i, cx + 4 - i, cy + i + 1};
        FillRect(p.hdc, &line, p.enabled ? GetStockObject(BLACK_BRUSH) : GetSysColorBrush(COLOR_GRAYTEXT));
      }
      // With an edit there is nothing more to draw, as the edit paints the text itself.
      if (!s.edit) {
        const std::string text = kel::ui::WindowText(hwnd);
        RECT t{3, 3, button.left - 1, p.client.bottom - 3};
        if (s.focus) {
          FillRect(p.hdc, &t, GetSysColorBrush(COLOR_HIGHLIGHT));
          SetTextColor(p.hdc, RGB(255, 255, 255));
        } else {
          SetTextColor(p.hdc, p.enabled ? RGB(0, 0, 0) : RGB(128, 128, 128));
        }
        RECT tt = t;
        tt.left += 2;
        DrawTextA(p.hdc, text.c_str(), -1, &tt, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (s.focus) DrawFocusRect(p.hdc, &t);
      }
      return 0;
    }
  }
  // Reached by the messages the switch did not take. Those in the table go to the list with their
  // parameters unchanged, and the list's result is the answer.
  auto it = to_list.find(msg);
  if (it != to_list.end()) {
    auto& s = StateOf<ComboState>(hwnd);
    const LRESULT r = SendMessageA(s.list, it->second, wp, lp);
    // The text shown belonged to an item that is now gone, so it is refreshed.
    if (msg == CB_RESETCONTENT) ComboShowSelection(hwnd);
    return r;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// --- SCROLLBAR ---------------------------------------------------------------------------

LRESULT ScrollBarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_PAINT) {
    ControlPaint p(hwnd);
    // The control shows an empty light strip and handles no input of its own. The bar of a list
    // box is not one of these; ListProc paints that itself.
    HBRUSH light = CreateSolidBrush(RGB(224, 224, 224));
    FillRect(p.hdc, &p.client, light);
    DeleteObject(light);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

// Ties the class names to their procedures. It may be called repeatedly and from several threads:
// call_once registers them a single time, and other callers wait until that is done.
void RegisterSystemClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The six controls have no background brush, as each answers WM_ERASEBKGND itself. CS_DBLCLKS
    // is what makes double clicks arrive as messages of their own.
    RegisterSystemClass("BUTTON", ButtonProc, CS_DBLCLKS, 0);
    RegisterSystemClass("STATIC", StaticProc, 0, 0);
    RegisterSystemClass("EDIT", EditProc, CS_DBLCLKS, 0);
    RegisterSystemClass("LISTBOX", ListProc, CS_DBLCLKS, 0);
    RegisterSystemClass("COMBOBOX", ComboProc, CS_DBLCLKS, 0);
    RegisterSystemClass("SCROLLBAR", ScrollBarProc, 0, 0);
    // The dialog class is given its background as a system colour number plus one, the Windows
    // convention that keeps colour 0 distinct from no brush.
    RegisterSystemClass("#32770", DialogClassProc, CS_SAVEBITS, COLOR_BTNFACE + 1);
  });
}

}  // namespace kel::ui::internal
