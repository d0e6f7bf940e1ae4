// The common dialogs programs open to choose a printer's page range and a screen font, built on
// the dialog engine like any other dialog (their windows are found and driven the same way).
//
// Print dialog ("Print"): the machine's one printer, the print range ("&All" or "Pa&ges" with
// "&From:" and "&To:"), OK and Cancel. Typing a page number chooses "Pa&ges". A page outside
// nMinPage..nMaxPage, or From above To, is refused with a message box and the dialog stays.
//
// Font dialog ("Font"): "&Font:" faces (the faces the font table maps), "Font st&yle:"
// (Regular, Italic, Bold, Bold Italic), "&Size:" in points and a sample drawn in the font.
#ifndef PLATFORM_UI_COMMON_DIALOGS_H_
#define PLATFORM_UI_COMMON_DIALOGS_H_

#include "platform/ui/gdi.h"
#include "platform/ui/user.h"

struct PRINTDLGA {
  DWORD lStructSize;
  HWND hwndOwner;
  HDC hDC;  // out, with PD_RETURNDC: a printer DC (CreateDCA's), the caller deletes it
  DWORD Flags;
  WORD nFromPage, nToPage;  // in and out
  WORD nMinPage, nMaxPage;
};

inline constexpr DWORD PD_ALLPAGES = 0x0, PD_PAGENUMS = 0x2, PD_NOPAGENUMS = 0x8,
                       PD_RETURNDC = 0x100, PD_RETURNDEFAULT = 0x400;

// TRUE when the user confirmed (Flags then holds PD_PAGENUMS when pages were chosen, and
// nFromPage/nToPage the pages typed); FALSE on Cancel, or on bad arguments (CommDlgExtendedError
// tells which). With PD_RETURNDEFAULT no dialog is shown.
BOOL PrintDlgA(PRINTDLGA* pd);

struct CHOOSEFONTA {
  DWORD lStructSize;
  HWND hwndOwner;
  HDC hDC;  // a printer DC for CF_PRINTERFONTS; not used for screen fonts
  LOGFONTA* lpLogFont;  // in with CF_INITTOLOGFONTSTRUCT, out on OK
  INT iPointSize;  // out: tenths of a point
  DWORD Flags;
};

inline constexpr DWORD CF_SCREENFONTS = 0x1, CF_PRINTERFONTS = 0x2, CF_INITTOLOGFONTSTRUCT = 0x40;

// TRUE when the user confirmed: *lpLogFont holds the face, the height (negative: the character
// height in screen pixels for the chosen points), the weight (400 or 700) and italic; the rest of
// the record is as it came in. FALSE on Cancel or bad arguments.
BOOL ChooseFontA(CHOOSEFONTA* cf);

// 0 after a Cancel or success; CDERR_STRUCTSIZE or CDERR_INITIALIZATION after bad arguments.
inline constexpr DWORD CDERR_STRUCTSIZE = 0x1, CDERR_INITIALIZATION = 0x2;
DWORD CommDlgExtendedError();

// Control ids of the two dialogs (for the scripted user and tests).
inline constexpr int kPrintAllId = 1056, kPrintPagesId = 1058, kPrintFromId = 1152,
                     kPrintToId = 1153, kPrintPrinterId = 1093;
inline constexpr int kFontFaceId = 1136, kFontStyleId = 1137, kFontSizeId = 1138,
                     kFontSampleId = 1092;

#endif  // PLATFORM_UI_COMMON_DIALOGS_H_
