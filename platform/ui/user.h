// The window system: windows, classes, message queues, dialogs and controls, standing in for
// the platform's USER calls with their names, argument order and result conventions.
//
// Handles. Windows, menus, icons, cursors and GDI objects are 32-bit handles, never reused in a
// process, because programs keep them in 32-bit fields. 0 is never a valid handle.
//
// Threads. A window belongs to the thread that created it; its procedure runs only on that
// thread. Each thread that creates a window or calls GetMessage gets a queue. A send to a window
// of another thread waits for its answer and meanwhile serves the sends made to its own
// thread, so two threads that send to each other never deadlock. Posted messages keep their
// order; sent messages come before posted ones, posted before paint, paint before timers.
//
// Message parameters are pointer-sized inside a process: a window procedure may pass a pointer
// in lParam.
//
// Timers run on the platform clock (platform/core/clock.h), so tests can step them.
#ifndef PLATFORM_UI_USER_H_
#define PLATFORM_UI_USER_H_

#include <cstdint>
#include <string>

#include "platform/core/win_types.h"
#include "platform/ui/resource/resource.h"
#include "platform/ui/resource/win_resource.h"

using HWND = uint32_t;
using HMENU = uint32_t;
using HICON = uint32_t;
using HCURSOR = uint32_t;
using HBRUSH = uint32_t;
using HDC = uint32_t;
using HACCEL = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ATOM = uint16_t;
using COLORREF = uint32_t;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = intptr_t (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, uintptr_t, DWORD);

struct POINT {
  LONG x, y;
};
struct SIZE {
  LONG cx, cy;
};
// Right and bottom lie just outside the area, so a size is a plain difference: {10, 20, 110, 70}
// is 100 wide and 50 high, and column 110 is not part of it.
struct RECT {
  LONG left, top, right, bottom;
};
// One message on its way through a loop: GetMessageA or PeekMessageA fills it,
// TranslateAcceleratorA and IsDialogMessageA may consume it, and otherwise it goes on to
// TranslateMessage and DispatchMessageA. A consumed message must not go on, or its key would act
// twice.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};
// Size and position stand in the reverse of CreateWindowExA's argument order. Filling the four
// fields by position with 10, 20, 300, 200 gives cy 10, cx 20, y 300 and x 200, so assign them by
// name.
struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy, cx, y, x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};
struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
};
struct WINDOWPLACEMENT {
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  RECT rcNormalPosition;
};

// Reaches the owner by pointer in the lParam of WM_DRAWITEM. itemAction and itemState are sets of
// bits to test with &, while CtlType is a single value to compare.
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  uintptr_t itemData;
};
// Travels both ways: the sender fills in what identifies the item, and the handler of
// WM_MEASUREITEM writes itemWidth and itemHeight back through the pointer.
struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  uintptr_t itemData;
};
// Plain numbers, not bits: ODT_COMBOBOX is 3, which is also ODT_MENU | ODT_LISTBOX, so a test with
// & would confuse the types.
inline constexpr UINT ODT_MENU = 1, ODT_LISTBOX = 2, ODT_COMBOBOX = 3, ODT_BUTTON = 4;
inline constexpr UINT ODA_DRAWENTIRE = 1, ODA_SELECT = 2, ODA_FOCUS = 4;
// Bits that combine: a selected item with the focus has state 0x11, so comparing the whole state
// with ODS_SELECTED would miss it.
inline constexpr UINT ODS_SELECTED = 1, ODS_GRAYED = 2, ODS_DISABLED = 4, ODS_CHECKED = 8,
                      ODS_FOCUS = 0x10;

// Class styles.
inline constexpr UINT CS_VREDRAW = 0x1, CS_HREDRAW = 0x2, CS_DBLCLKS = 0x8, CS_OWNDC = 0x20,
                      CS_SAVEBITS = 0x800, CS_GLOBALCLASS = 0x4000;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400, ERROR_INVALID_MENU_HANDLE = 1401,
                       ERROR_CLASS_ALREADY_EXISTS = 1410, ERROR_CLASS_DOES_NOT_EXIST = 1411,
                       ERROR_CANNOT_FIND_WND_CLASS = 1407, ERROR_ACCESS_DENIED_UI = 5;

inline WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
// The mask after the shift drops what lies above bit 31, so a sign-extended 64-bit value gives the
// same word as its 32-bit form: 0x000AFFFB yields 0x000A.
inline WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Both halves are masked before they are joined, or a negative lo would fill the upper half with
// ones: lo -5 and hi 10 give 0x000AFFFB. The step through uint32_t stops sign extension, so where
// LPARAM has 64 bits (-1, -1) gives 0xFFFFFFFF and does not compare equal to -1.
inline LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>(static_cast<uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
// Packs a WM_COMMAND parameter with the control id low and the notification high: id 5 with
// EN_CHANGE is 0x03000005. As BN_CLICKED is 0, a click's value is the bare id.
inline WPARAM MAKEWPARAM(int lo, int hi) { return static_cast<WPARAM>(MAKELPARAM(lo, hi)); }
// The int16_t step restores the sign, which mouse positions need when a captured pointer is left
// of or above the window: 0x000AFFFB gives x -5, where LOWORD alone would give 65531. Coordinates
// outside -32768 to 32767 do not survive the packing.
inline int GET_X_LPARAM(LPARAM l) { return static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(l))); }
inline int GET_Y_LPARAM(LPARAM l) { return static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(l))); }

// Messages.
inline constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002,
                      WM_MOVE = 0x0003, WM_SIZE = 0x0005, WM_ACTIVATE = 0x0006,
                      WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_ENABLE = 0x000A,
                      WM_SETREDRAW = 0x000B, WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D,
                      WM_GETTEXTLENGTH = 0x000E, WM_PAINT = 0x000F, WM_CLOSE = 0x0010,
                      WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014, WM_SHOWWINDOW = 0x0018,
                      WM_SETCURSOR = 0x0020, WM_DRAWITEM = 0x002B, WM_MEASUREITEM = 0x002C,
                      WM_VKEYTOITEM = 0x002E, WM_CHARTOITEM = 0x002F, WM_SETFONT = 0x0030,
                      WM_GETFONT = 0x0031, WM_WINDOWPOSCHANGED = 0x0047, WM_NCCREATE = 0x0081,
                      WM_NCDESTROY = 0x0082, WM_NCHITTEST = 0x0084, WM_GETDLGCODE = 0x0087,
                      WM_NCLBUTTONDOWN = 0x00A1, WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101,
                      WM_CHAR = 0x0102, WM_SYSKEYDOWN = 0x0104, WM_SYSKEYUP = 0x0105,
                      WM_SYSCHAR = 0x0106, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111,
                      WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113, WM_HSCROLL = 0x0114,
                      WM_VSCROLL = 0x0115, WM_INITMENUPOPUP = 0x0117, WM_MENUSELECT = 0x011F,
                      WM_ENTERIDLE = 0x0121, WM_CTLCOLORSTATIC = 0x0138,
                      WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202,
                      WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204,
                      WM_RBUTTONUP = 0x0205, WM_CAPTURECHANGED = 0x0215, WM_USER = 0x0400;

// Show commands.
inline constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOWMAXIMIZED = 3,
                     SW_SHOWNOACTIVATE = 4, SW_SHOW = 5, SW_MINIMIZE = 6, SW_RESTORE = 9;

// SetWindowPos.
inline constexpr HWND HWND_TOP = 0, HWND_BOTTOM = 1;
// The first three flags switch something off, so flags of 0 ask for a move, a resize and a new
// place in the stacking order at once. A plain move needs SWP_NOSIZE | SWP_NOZORDER, which is 5;
// without the latter an `after` of 0 means HWND_TOP and raises the window.
inline constexpr UINT SWP_NOSIZE = 0x1, SWP_NOMOVE = 0x2, SWP_NOZORDER = 0x4,
                      SWP_NOREDRAW = 0x8, SWP_NOACTIVATE = 0x10, SWP_SHOWWINDOW = 0x40,
                      SWP_HIDEWINDOW = 0x80;

// Window words.
inline constexpr int GWL_WNDPROC = -4, GWL_HINSTANCE = -6, GWL_HWNDPARENT = -8,
                     GWL_STYLE = -16, GWL_EXSTYLE = -20, GWL_USERDATA = -21, GWL_ID = -12,
                     DWL_MSGRESULT = 0, DWL_DLGPROC = 4, DWL_USER = 8;

// GetWindow.
inline constexpr UINT GW_HWNDFIRST = 0, GW_HWNDLAST = 1, GW_HWNDNEXT = 2, GW_HWNDPREV = 3,
                      GW_OWNER = 4, GW_CHILD = 5;

// Notifications and control messages.
inline constexpr UINT BN_CLICKED = 0, BN_DBLCLK = 5;
inline constexpr UINT BM_GETCHECK = 0x00F0, BM_SETCHECK = 0x00F1, BM_GETSTATE = 0x00F2,
                      BM_SETSTATE = 0x00F3, BM_SETSTYLE = 0x00F4, BM_CLICK = 0x00F5;
// The first three are values of a two-bit field, the last two are separate bits. A checked button
// that is pressed and has the focus has state 1 + 4 + 8 = 13, so take state & 3 before comparing
// with BST_CHECKED.
inline constexpr UINT BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2,
                      BST_PUSHED = 4, BST_FOCUS = 8;
inline constexpr UINT EM_GETSEL = 0x00B0, EM_SETSEL = 0x00B1, EM_SCROLLCARET = 0x00B7,
                      EM_GETLINECOUNT = 0x00BA, EM_REPLACESEL = 0x00C2, EM_LIMITTEXT = 0x00C5,
                      EM_SETREADONLY = 0x00CF, EM_SETPASSWORDCHAR = 0x00CC;
inline constexpr UINT EN_CHANGE = 0x0300, EN_SETFOCUS = 0x0100, EN_KILLFOCUS = 0x0200;
inline constexpr UINT LB_ADDSTRING = 0x0180, LB_INSERTSTRING = 0x0181, LB_DELETESTRING = 0x0182,
                      LB_RESETCONTENT = 0x0184, LB_SETSEL = 0x0185, LB_SETCURSEL = 0x0186,
                      LB_GETSEL = 0x0187, LB_GETCURSEL = 0x0188, LB_GETTEXT = 0x0189,
                      LB_GETTEXTLEN = 0x018A, LB_GETCOUNT = 0x018B, LB_SELECTSTRING = 0x018C,
                      LB_GETTOPINDEX = 0x018E, LB_FINDSTRING = 0x018F, LB_SETTOPINDEX = 0x0197,
                      LB_GETITEMDATA = 0x0199, LB_SETITEMDATA = 0x019A,
                      LB_SETITEMHEIGHT = 0x01A0, LB_GETITEMHEIGHT = 0x01A1,
                      LB_FINDSTRINGEXACT = 0x01A2;
// Index 0 is a valid item, so results must be compared with LB_ERR and not tested for zero. Keep
// them in a signed type, or the comparison with a negative number goes wrong.
inline constexpr int LB_ERR = -1, LB_ERRSPACE = -2;
inline constexpr UINT LBN_SELCHANGE = 1, LBN_DBLCLK = 2;
// These do not run parallel to the list box numbers: adding a string is 0x0143 against 0x0180, a
// difference of 0x3D, but reading the selection is 0x0147 against 0x0188, a difference of 0x41.
// One cannot be computed from the other.
inline constexpr UINT CB_GETEDITSEL = 0x0140, CB_LIMITTEXT = 0x0141, CB_ADDSTRING = 0x0143,
                      CB_DELETESTRING = 0x0144, CB_GETCOUNT = 0x0146, CB_GETCURSEL = 0x0147,
                      CB_GETLBTEXT = 0x0148, CB_GETLBTEXTLEN = 0x0149, CB_INSERTSTRING = 0x014A,
                      CB_RESETCONTENT = 0x014B, CB_FINDSTRING = 0x014C,
                      CB_SELECTSTRING = 0x014D, CB_SETCURSEL = 0x014E,
                      CB_SHOWDROPDOWN = 0x014F, CB_GETITEMDATA = 0x0150,
                      CB_SETITEMDATA = 0x0151, CB_GETDROPPEDSTATE = 0x0157,
                      CB_FINDSTRINGEXACT = 0x0158;
inline constexpr int CB_ERR = -1;
// Codes have a meaning only together with the control that sent them: 1 is a selection change for
// list boxes and combo boxes alike, and 5 is CBN_EDITCHANGE here but BN_DBLCLK for a button.
inline constexpr UINT CBN_SELCHANGE = 1, CBN_DBLCLK = 2, CBN_EDITCHANGE = 5,
                      CBN_DROPDOWN = 7, CBN_CLOSEUP = 8;
inline constexpr UINT STM_SETICON = 0x0170, STM_GETICON = 0x0171;

// WM_GETDLGCODE answers.
inline constexpr UINT DLGC_WANTARROWS = 0x1, DLGC_WANTTAB = 0x2, DLGC_WANTALLKEYS = 0x4,
                      DLGC_WANTMESSAGE = 0x4, DLGC_HASSETSEL = 0x8, DLGC_DEFPUSHBUTTON = 0x10,
                      DLGC_UNDEFPUSHBUTTON = 0x20, DLGC_RADIOBUTTON = 0x40,
                      DLGC_WANTCHARS = 0x80, DLGC_STATIC = 0x100, DLGC_BUTTON = 0x2000;

// Dialog messages.
inline constexpr UINT DM_GETDEFID = WM_USER + 0, DM_SETDEFID = WM_USER + 1;
// Stands in the high word of the answer to DM_GETDEFID, with the id in the low word: default
// button 1 answers 0x534B0001. Check the high word first, because an answer of 0 means there is no
// default button.
inline constexpr WORD DC_HASDEFID = 0x534B;

// Virtual keys.
inline constexpr UINT VK_LBUTTON = 0x01, VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D,
                      VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B,
                      VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23,
                      VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27,
                      VK_DOWN = 0x28, VK_DELETE = 0x2E, VK_F1 = 0x70, VK_F4 = 0x73;

// Message boxes.
inline constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2,
                      MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4, MB_RETRYCANCEL = 0x5,
                      MB_ICONHAND = 0x10, MB_ICONSTOP = 0x10, MB_ICONQUESTION = 0x20,
                      MB_ICONEXCLAMATION = 0x30, MB_ICONINFORMATION = 0x40,
                      MB_DEFBUTTON2 = 0x100, MB_APPLMODAL = 0x0, MB_SYSTEMMODAL = 0x1000,
                      MB_TASKMODAL = 0x2000;

// System metrics and colours.
inline constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXVSCROLL = 2, SM_CYHSCROLL = 3,
                     SM_CYCAPTION = 4, SM_CXBORDER = 5, SM_CYBORDER = 6, SM_CXDLGFRAME = 7,
                     SM_CYDLGFRAME = 8, SM_CXICON = 11, SM_CYICON = 12, SM_CYMENU = 15,
                     SM_CXDOUBLECLK = 36, SM_CYDOUBLECLK = 37;
inline constexpr int COLOR_SCROLLBAR = 0, COLOR_BACKGROUND = 1, COLOR_ACTIVECAPTION = 2,
                     COLOR_INACTIVECAPTION = 3, COLOR_MENU = 4, COLOR_WINDOW = 5,
                     COLOR_WINDOWFRAME = 6, COLOR_MENUTEXT = 7, COLOR_WINDOWTEXT = 8,
                     COLOR_CAPTIONTEXT = 9, COLOR_HIGHLIGHT = 13, COLOR_HIGHLIGHTTEXT = 14,
                     COLOR_BTNFACE = 15, COLOR_BTNSHADOW = 16, COLOR_GRAYTEXT = 17,
                     COLOR_BTNTEXT = 18, COLOR_INACTIVECAPTIONTEXT = 19,
                     COLOR_BTNHIGHLIGHT = 20, COLOR_3DDKSHADOW = 21, COLOR_3DLIGHT = 22,
                     COLOR_INFOTEXT = 23, COLOR_INFOBK = 24;

// Red is the lowest byte, the opposite of the 0x00RRGGBB pixels of a Surface: RGB(255, 128, 0) is
// 0x000080FF but the pixel is 0x00FF8000, so go through ToPixel and ToColor. Components wrap and
// are not clamped: 256 becomes 0 and -1 becomes 255.
inline constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
// The three readers return int, so differences between two colours' components can go below zero.
// Bits above the low 24 are ignored by them.
inline int GetRValue(COLORREF c) { return c & 0xFF; }
inline int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
inline int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

// Classes and windows.
ATOM RegisterClassA(const WNDCLASSA* wc);
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance);
BOOL GetClassInfoA(HINSTANCE instance, LPCSTR class_name, WNDCLASSA* wc);
int GetClassNameA(HWND hwnd, LPSTR buffer, int max);
// The window procedure already runs inside this call, for WM_NCCREATE and WM_CREATE, before the
// caller has the handle; state it needs must come through `param`, which it finds in
// CREATESTRUCTA::lpCreateParams. `menu_or_id` is the control id for a child window and a menu
// otherwise. A result of 0 means no window was made.
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu_or_id,
                     HINSTANCE instance, LPVOID param);
inline HWND CreateWindowA(LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                          int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                          LPVOID param) {
  return CreateWindowExA(0, class_name, window_name, style, x, y, width, height, parent, menu,
                         instance, param);
}
// The lowest int, -2147483648, so that ordinary negative positions such as -1 stay usable as
// coordinates. The literal is unsigned and needs the cast.
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
BOOL DestroyWindow(HWND hwnd);
// Since handles are not reused, an old handle cannot come to name a newer window. The answer can
// still go stale at once when the window belongs to another thread.
BOOL IsWindow(HWND hwnd);
BOOL IsChild(HWND parent, HWND hwnd);
HWND GetParent(HWND hwnd);
HWND SetParent(HWND child, HWND parent);
// When destroying windows while walking a chain, fetch GW_HWNDNEXT before destroying the current
// one, as its handle leads nowhere afterwards.
HWND GetWindow(HWND hwnd, UINT cmd);
HWND GetDesktopWindow();
HWND GetTopWindow(HWND hwnd);
HWND FindWindowA(LPCSTR class_name, LPCSTR window_name);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id);

// Used by a procedure that replaced another: keep the old one that SetWindowLongPtrA returned for
// GWL_WNDPROC and pass unhandled messages to it here. Sending them to the window again would
// re-enter the new procedure without end.
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Suits styles and ids. Where LONG is narrower than a pointer, procedures and user data read or
// written this way would lose their upper half.
LONG GetWindowLongA(HWND hwnd, int index);
LONG SetWindowLongA(HWND hwnd, int index, LONG value);
// Pointer-sized window words (procedures, user data, dialog words).
intptr_t GetWindowLongPtrA(HWND hwnd, int index);
intptr_t SetWindowLongPtrA(HWND hwnd, int index, intptr_t value);

BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
// `max` counts the terminating zero but the length from GetWindowTextLengthA does not: the text
// "Open" has length 4 and needs a buffer of 5.
int GetWindowTextA(HWND hwnd, LPSTR buffer, int max);
int GetWindowTextLengthA(HWND hwnd);

// Returns whether the window was visible before, not whether the call worked, so FALSE is the
// normal answer when a new window is first shown.
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL IsZoomed(HWND hwnd);
// Takes a width and height, and for a child a position in its parent's client area. GetWindowRect
// gives screen corners, so convert both corners with ScreenToClient on the parent and subtract
// before passing them on.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* placement);
BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* placement);
HWND WindowFromPoint(POINT point);
HWND ChildWindowFromPoint(HWND parent, POINT client_point);

HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
HWND SetCapture(HWND hwnd);
HWND GetCapture();
BOOL ReleaseCapture();
// The top bit means the key is down, which makes the SHORT negative, and the lowest bit is the
// toggle state. Test for below 0: a toggled key that is up gives 1, which a plain truth test would
// take for pressed.
SHORT GetKeyState(int vk);
SHORT GetAsyncKeyState(int vk);
BOOL GetCursorPos(POINT* point);
BOOL SetCursorPos(int x, int y);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
int GetSystemMetrics(int index);
DWORD GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
BOOL UpdateWindow(HWND hwnd);
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);
// Calling this in answer to WM_PAINT marks the area as painted; a handler that returns without
// doing so is asked to paint again and again. Each call is paired with EndPaint on the same
// structure.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);

// Scroll bars of a window (of a program's own class: the system's controls draw theirs inside).
inline constexpr int SB_HORZ = 0, SB_VERT = 1, SB_CTL = 2, SB_BOTH = 3;
// The codes serve both directions, so SB_LINEUP means left in WM_HSCROLL. The thumb position
// arrives in a 16-bit high word: 70000 would appear as 4464, so longer ranges must read nTrackPos
// through GetScrollInfo.
inline constexpr int SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3,
                     SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7,
                     SB_ENDSCROLL = 8;
inline constexpr UINT ESB_ENABLE_BOTH = 0, ESB_DISABLE_BOTH = 3;
inline constexpr UINT SIF_RANGE = 0x1, SIF_PAGE = 0x2, SIF_POS = 0x4, SIF_TRACKPOS = 0x10,
                      SIF_ALL = 0x17;
// fMask selects the fields that a call reads or fills, and cbSize is set by the caller beforehand.
// With a page size the last reachable position is nMax - nPage + 1: range 0 to 99 with page 10
// stops at 90.
struct SCROLLINFO {
  UINT cbSize;
  UINT fMask;
  int nMin, nMax;
  UINT nPage;
  int nPos, nTrackPos;
};
BOOL SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw);
BOOL GetScrollRange(HWND hwnd, int bar, int* min, int* max);
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw);
int GetScrollPos(HWND hwnd, int bar);
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw);
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows);
BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show);
BOOL ScrollWindow(HWND hwnd, int dx, int dy, const RECT* rect, const RECT* clip);

// Messages and queues.
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// The message carries no window, so DispatchMessageA has no procedure to give it to; the receiving
// loop must look for it itself. The target thread needs a queue first.
BOOL PostThreadMessageA(DWORD thread_id, UINT msg, WPARAM wp, LPARAM lp);
// Returns after the procedure has answered, so lParam may point to the caller's locals, which is
// wrong for a posted message. During a send to another thread this thread's own procedures can
// run, so leave shared state consistent before calling.
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Yields 0 for WM_QUIT but -1 for an error, so a loop must test for above 0; a plain truth test
// would carry on with an unfilled message.
BOOL GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max);
inline constexpr UINT PM_NOREMOVE = 0, PM_REMOVE = 1;
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
void PostQuitMessage(int exit_code);
BOOL InSendMessage();
BOOL WaitMessage();
DWORD GetCurrentThreadId();
DWORD GetMessageTime();
// With a null `proc` the timer arrives as WM_TIMER. Timers come last in the queue's order, so a
// busy thread gets them late; measure elapsed time by a clock, not by counting ticks.
uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, uintptr_t id);
BOOL MessageBeep(UINT type);

// Dialogs.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR template_name, HWND parent, DLGPROC proc,
                        LPARAM param);
// Returns while the dialog is still open, so the caller's message loop must offer messages to
// IsDialogMessageA for Tab, Enter and Escape to work. WM_INITDIALOG gets an lParam of 0.
inline HWND CreateDialogA(HINSTANCE instance, LPCSTR template_name, HWND parent, DLGPROC proc) {
  return CreateDialogParamA(instance, template_name, parent, proc, 0);
}
// The value given to EndDialog, or -1 when the template is missing or the dialog cannot be made.
intptr_t DialogBoxParamA(HINSTANCE instance, LPCSTR template_name, HWND parent, DLGPROC proc,
                         LPARAM param);
inline intptr_t DialogBoxA(HINSTANCE instance, LPCSTR template_name, HWND parent, DLGPROC proc) {
  return DialogBoxParamA(instance, template_name, parent, proc, 0);
}
// For dialogs run by DialogBoxParamA; one made by CreateDialogParamA is closed with DestroyWindow.
// The dialog procedure continues after this call, and the box goes away once it has returned.
BOOL EndDialog(HWND dialog, intptr_t result);
BOOL IsDialogMessageA(HWND dialog, MSG* msg);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int max);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed);
// A result of 0 may be the number 0 or a text that is no number; `translated` tells them apart. A
// signed -5 comes back as 4294967291 and must be cast to int.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);
// Converts in place from dialog units, a quarter of the base width and an eighth of the base
// height: with a base of 6 by 13 pixels, 40 by 16 units become 60 by 26 pixels.
BOOL MapDialogRect(HWND dialog, RECT* rect);
LONG GetDialogBaseUnits();
// `type` joins one choice from each group: MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 is 0x124.
// The button sets are numbers and not bits, so two of them must not be combined.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Menus and accelerators.
HMENU LoadMenuA(HINSTANCE instance, LPCSTR name);
HMENU GetMenu(HWND hwnd);
BOOL SetMenu(HWND hwnd, HMENU menu);
HMENU GetSubMenu(HMENU menu, int pos);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int pos);
int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int max, UINT flags);
// Several of these are 0 and cannot be tested with &. Leaving out MF_BYPOSITION therefore means by
// command: item 2 is then the command with id 2, not the third entry.
inline constexpr UINT MF_BYCOMMAND = 0x0, MF_BYPOSITION = 0x400, MF_ENABLED = 0x0,
                      MF_UNCHECKED = 0x0, MF_STRING = 0x0;
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags);
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
BOOL ModifyMenuA(HMENU menu, UINT item, UINT flags, uintptr_t new_id, LPCSTR text);
BOOL DestroyMenu(HMENU menu);
inline constexpr UINT TPM_LEFTALIGN = 0x0, TPM_RIGHTBUTTON = 0x2;
// Shows the popup at x, y (screen) and returns when an item was chosen (its WM_COMMAND is posted
// to `owner`) or the popup was closed.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
HACCEL LoadAcceleratorsA(HINSTANCE instance, LPCSTR name);
// A nonzero result means that the key became a command and the message is finished. Call it before
// TranslateMessage, or the same key press would also produce a character.
int TranslateAcceleratorA(HWND hwnd, HACCEL accel, MSG* msg);

namespace kel::ui {

// A dialog procedure for templates shown without program logic (kelui, tests): any push
// button, Enter and Escape end the dialog with the button's id.
intptr_t DefaultDialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The text of a window, whole.
std::string WindowText(HWND hwnd);
// The window's class name as registered (upper case for the system's classes).
std::string WindowClass(HWND hwnd);
// Number of windows alive in the process (for leak checks in tests).
int WindowCount();
// True while the thread of `hwnd` waits for messages with an empty queue.
bool IsThreadIdle(HWND hwnd);
// Waits (on the platform clock, at most `ms`) until the window's thread is idle.
bool WaitForIdle(HWND hwnd, DWORD ms);

}  // namespace kel::ui

#endif  // PLATFORM_UI_USER_H_
