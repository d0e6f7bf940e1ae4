// Printing: a printer DC that writes each document as a PDF file into the machine's spool
// directory (<machine root>/spool/jobN.pdf), through the same drawing calls as the screen.
//
// The paper, resolution and orientation come from machine.ini's [printer] section: paper
// "letter" (8.5 x 11 in, the default) or "a4" (210 x 297 mm), dpi (300 by default) and
// orientation "portrait" (default) or "landscape". Device units are dots at that resolution:
// GetDeviceCaps answers HORZRES/VERTRES (the page in dots) and LOGPIXELSX/Y (the dpi).
//
// A document is written to a temporary file and appears under its final name only when EndDoc
// succeeds, so a failed or aborted job leaves nothing in the spool directory.
#ifndef PLATFORM_UI_PRINTER_H_
#define PLATFORM_UI_PRINTER_H_

#include <string>

#include "platform/ui/gdi.h"

struct DOCINFOA {
  int cbSize;
  LPCSTR lpszDocName;
  LPCSTR lpszOutput;
  LPCSTR lpszDatatype;
  DWORD fwType;
};

inline constexpr int SP_ERROR = -1;

// The machine's printer: driver and device names are accepted as given (there is one printer).
HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR output, const void* mode);
int StartDocA(HDC hdc, const DOCINFOA* info);
int StartPage(HDC hdc);
int EndPage(HDC hdc);
int EndDoc(HDC hdc);
int AbortDoc(HDC hdc);

namespace kel::ui {

enum class PrinterFault { kNone, kStartDoc, kEndPage };
// Test hook: the next StartDoc or EndPage of any printer DC fails with SP_ERROR.
void SetPrinterFaultForTesting(PrinterFault fault);
// The spool directory of the current machine.
std::string SpoolDirectory();

}  // namespace kel::ui

#endif  // PLATFORM_UI_PRINTER_H_
