// The numeric vocabulary of resources and windows: resource types, window, dialog and control
// styles, menu and accelerator flags, dialog results. The values are the platform's own, since
// programs store and test them bit by bit.
#ifndef PLATFORM_UI_RESOURCE_WIN_RESOURCE_H_
#define PLATFORM_UI_RESOURCE_WIN_RESOURCE_H_

#include <cstdint>

// Resource types.
inline constexpr uint32_t kRtCursor = 1, kRtBitmap = 2, kRtIcon = 3, kRtMenu = 4, kRtDialog = 5,
                          kRtString = 6, kRtAccelerator = 9, kRtRcData = 10,
                          kRtGroupCursor = 12, kRtGroupIcon = 14, kRtVersion = 16;

// Window styles.
inline constexpr uint32_t WS_OVERLAPPED = 0x00000000u, WS_POPUP = 0x80000000u,
                          WS_CHILD = 0x40000000u, WS_MINIMIZE = 0x20000000u,
                          WS_VISIBLE = 0x10000000u, WS_DISABLED = 0x08000000u,
                          WS_CLIPSIBLINGS = 0x04000000u, WS_CLIPCHILDREN = 0x02000000u,
                          WS_MAXIMIZE = 0x01000000u, WS_CAPTION = 0x00C00000u,
                          WS_BORDER = 0x00800000u, WS_DLGFRAME = 0x00400000u,
                          WS_VSCROLL = 0x00200000u, WS_HSCROLL = 0x00100000u,
                          WS_SYSMENU = 0x00080000u, WS_THICKFRAME = 0x00040000u,
                          WS_GROUP = 0x00020000u, WS_TABSTOP = 0x00010000u,
                          WS_MINIMIZEBOX = 0x00020000u, WS_MAXIMIZEBOX = 0x00010000u,
                          WS_OVERLAPPEDWINDOW = 0x00CF0000u;
// These bits belong to the extended style, a word of its own, so they may repeat values of the
// ordinary style: 0x1 is WS_EX_DLGMODALFRAME there and DS_ABSALIGN in a dialog's style. Test them
// against ex_style or GWL_EXSTYLE only.
inline constexpr uint32_t WS_EX_DLGMODALFRAME = 0x1u, WS_EX_NOPARENTNOTIFY = 0x4u,
                          WS_EX_TOPMOST = 0x8u, WS_EX_TRANSPARENT = 0x20u,
                          WS_EX_CLIENTEDGE = 0x200u;

// Dialog styles.
inline constexpr uint32_t DS_ABSALIGN = 0x1u, DS_SYSMODAL = 0x2u, DS_LOCALEDIT = 0x20u,
                          DS_SETFONT = 0x40u, DS_MODALFRAME = 0x80u, DS_NOIDLEMSG = 0x100u,
                          DS_SETFOREGROUND = 0x200u, DS_CENTER = 0x800u;

// Control styles.
inline constexpr uint32_t BS_PUSHBUTTON = 0x0u, BS_DEFPUSHBUTTON = 0x1u, BS_CHECKBOX = 0x2u,
                          BS_AUTOCHECKBOX = 0x3u, BS_RADIOBUTTON = 0x4u, BS_3STATE = 0x5u,
                          BS_AUTO3STATE = 0x6u, BS_GROUPBOX = 0x7u, BS_AUTORADIOBUTTON = 0x9u,
                          BS_OWNERDRAW = 0xBu, BS_TYPEMASK = 0xFu, BS_LEFTTEXT = 0x20u;
// The kinds up to SS_BITMAP are values, not flags: SS_ICON (0x3) contains the bit of SS_CENTER
// (0x1). Mask with SS_TYPEMASK and compare, so that 0x100E, a sunken bitmap, gives 0xE. Control
// styles fill the low 16 bits and the window styles above the high ones, so both fit in one style
// word.
inline constexpr uint32_t SS_LEFT = 0x0u, SS_CENTER = 0x1u, SS_RIGHT = 0x2u, SS_ICON = 0x3u,
                          SS_BLACKRECT = 0x4u, SS_GRAYRECT = 0x5u, SS_WHITERECT = 0x6u,
                          SS_BLACKFRAME = 0x7u, SS_GRAYFRAME = 0x8u, SS_WHITEFRAME = 0x9u,
                          SS_SIMPLE = 0xBu, SS_LEFTNOWORDWRAP = 0xCu, SS_BITMAP = 0xEu,
                          SS_TYPEMASK = 0x1Fu, SS_NOPREFIX = 0x80u, SS_SUNKEN = 0x1000u;
// Alignment is a value in the low two bits, with ES_LEFT as 0; the others are single bits that
// combine. The meaning depends on the control's class: 0x20 is ES_PASSWORD in an edit, BS_LEFTTEXT
// in a button and LBS_OWNERDRAWVARIABLE in a list box.
inline constexpr uint32_t ES_LEFT = 0x0u, ES_CENTER = 0x1u, ES_RIGHT = 0x2u,
                          ES_MULTILINE = 0x4u, ES_UPPERCASE = 0x8u, ES_LOWERCASE = 0x10u,
                          ES_PASSWORD = 0x20u, ES_AUTOVSCROLL = 0x40u, ES_AUTOHSCROLL = 0x80u,
                          ES_NOHIDESEL = 0x100u, ES_OEMCONVERT = 0x400u, ES_READONLY = 0x800u,
                          ES_WANTRETURN = 0x1000u, ES_NUMBER = 0x2000u;
// Each of these is a single bit, so they combine freely and can be tested with &. They do not
// match the combo box values below: 0x100 is LBS_NOINTEGRALHEIGHT here but CBS_SORT there, so a
// style cannot be handed from one class to the other unchanged.
inline constexpr uint32_t LBS_NOTIFY = 0x1u, LBS_SORT = 0x2u, LBS_NOREDRAW = 0x4u,
                          LBS_MULTIPLESEL = 0x8u, LBS_OWNERDRAWFIXED = 0x10u,
                          LBS_OWNERDRAWVARIABLE = 0x20u, LBS_HASSTRINGS = 0x40u,
                          LBS_USETABSTOPS = 0x80u, LBS_NOINTEGRALHEIGHT = 0x100u,
                          LBS_MULTICOLUMN = 0x200u, LBS_WANTKEYBOARDINPUT = 0x400u,
                          LBS_EXTENDEDSEL = 0x800u, LBS_DISABLENOSCROLL = 0x1000u;
// The first three are values in the low two bits: CBS_DROPDOWNLIST (0x3) contains both others, so
// style & CBS_DROPDOWN is true for either drop-down kind. Compare style & 0x3 to tell them apart.
// From 0x10 on they are single bits.
inline constexpr uint32_t CBS_SIMPLE = 0x1u, CBS_DROPDOWN = 0x2u, CBS_DROPDOWNLIST = 0x3u,
                          CBS_OWNERDRAWFIXED = 0x10u, CBS_OWNERDRAWVARIABLE = 0x20u,
                          CBS_AUTOHSCROLL = 0x40u, CBS_OEMCONVERT = 0x80u, CBS_SORT = 0x100u,
                          CBS_HASSTRINGS = 0x200u, CBS_NOINTEGRALHEIGHT = 0x400u,
                          CBS_DISABLENOSCROLL = 0x800u;
// SBS_HORZ is 0 and cannot be tested with &; a horizontal bar is one without SBS_VERT.
inline constexpr uint32_t SBS_HORZ = 0x0u, SBS_VERT = 0x1u;

// Menu item flags.
inline constexpr uint16_t MF_GRAYED = 0x1u, MF_DISABLED = 0x2u, MF_CHECKED = 0x8u,
                          MF_POPUP = 0x10u, MF_MENUBARBREAK = 0x20u, MF_MENUBREAK = 0x40u,
                          MF_SEPARATOR = 0x800u, MF_HELP = 0x4000u;

// Accelerator flags.
inline constexpr uint8_t FVIRTKEY = 0x1u, FNOINVERT = 0x2u, FSHIFT = 0x4u, FCONTROL = 0x8u,
                         FALT = 0x10u;

// Dialog results and the standard control ids.
inline constexpr int32_t IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5,
                         IDYES = 6, IDNO = 7, IDC_STATIC = -1;

#endif  // PLATFORM_UI_RESOURCE_WIN_RESOURCE_H_
