// Drawing: device contexts, pens, brushes, fonts, bitmaps and blits, standing in for the
// platform's GDI calls with their names and result conventions.
//
// Shapes and text are drawn with cairo and pango (fontconfig finds the faces; the system's
// faces "MS Sans Serif", "System", "Helv" and "Arial" are drawn with DejaVu Sans). Blits
// (BitBlt, StretchBlt, PatBlt) work on pixels by our own code, with the platform's raster
// operations and its rules between colour and monochrome bitmaps:
//   - colour to monochrome: a pixel of the source's background colour becomes white (1), every
//     other pixel black (0);
//   - monochrome to colour: white (1) becomes the destination's background colour, black (0)
//     its text colour.
// Every bitmap is kept as 24-bit pixels; a monochrome bitmap holds only black and white.
//
// A DC handle comes from GetDC/BeginPaint (a window, in the window's own pixels),
// CreateCompatibleDC (a memory DC into which a bitmap is selected) or CreateDCA (a printer, see
// printer.h). Handles are 32-bit and never reused.
#ifndef PLATFORM_UI_GDI_H_
#define PLATFORM_UI_GDI_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/user.h"

using HGDIOBJ = uint32_t;
using HPEN = uint32_t;
using HFONT = uint32_t;
using HBITMAP = uint32_t;
using HRGN = uint32_t;

struct LOGFONTA {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  CHAR lfFaceName[32];
};
struct TEXTMETRICA {
  LONG tmHeight, tmAscent, tmDescent, tmInternalLeading, tmExternalLeading, tmAveCharWidth,
      tmMaxCharWidth, tmWeight;
};
struct BITMAP {
  LONG bmType, bmWidth, bmHeight, bmWidthBytes;
  WORD bmPlanes, bmBitsPixel;
  LPVOID bmBits;
};
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth, biHeight;
  WORD biPlanes, biBitCount;
  DWORD biCompression, biSizeImage;
  LONG biXPelsPerMeter, biYPelsPerMeter;
  DWORD biClrUsed, biClrImportant;
};

// Raster operations.
inline constexpr DWORD SRCCOPY = 0x00CC0020, SRCPAINT = 0x00EE0086, SRCAND = 0x008800C6,
                       SRCINVERT = 0x00660046, SRCERASE = 0x00440328, NOTSRCCOPY = 0x00330008,
                       NOTSRCERASE = 0x001100A6, MERGECOPY = 0x00C000CA,
                       MERGEPAINT = 0x00BB0226, PATCOPY = 0x00F00021, PATPAINT = 0x00FB0A09,
                       PATINVERT = 0x005A0049, DSTINVERT = 0x00550009, BLACKNESS = 0x00000042,
                       WHITENESS = 0x00FF0062;

// Stock objects.
inline constexpr int WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3,
                     BLACK_BRUSH = 4, NULL_BRUSH = 5, WHITE_PEN = 6, BLACK_PEN = 7,
                     NULL_PEN = 8, SYSTEM_FONT = 13, DEFAULT_GUI_FONT = 17, ANSI_VAR_FONT = 12;
inline constexpr int PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_NULL = 5;
inline constexpr int TRANSPARENT = 1, OPAQUE = 2;
inline constexpr UINT TA_LEFT = 0, TA_RIGHT = 2, TA_CENTER = 6, TA_TOP = 0, TA_BOTTOM = 8,
                      TA_BASELINE = 24;
inline constexpr UINT DT_LEFT = 0x0, DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4,
                      DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20,
                      DT_EXPANDTABS = 0x40, DT_NOCLIP = 0x100, DT_CALCRECT = 0x400,
                      DT_NOPREFIX = 0x800, DT_END_ELLIPSIS = 0x8000;
inline constexpr int FW_NORMAL = 400, FW_BOLD = 700;
inline constexpr int LOGPIXELSX = 88, LOGPIXELSY = 90, HORZRES = 8, VERTRES = 10,
                     PHYSICALWIDTH = 110, PHYSICALHEIGHT = 111, BITSPIXEL = 12;
inline constexpr int NULLREGION = 1, SIMPLEREGION = 2, ERROR_REGION = 0;

HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
int SaveDC(HDC hdc);
BOOL RestoreDC(HDC hdc, int saved);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
HGDIOBJ GetStockObject(int index);
int GetObjectA(HGDIOBJ object, int size, LPVOID out);
int GetDeviceCaps(HDC hdc, int index);

HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
HFONT CreateFontIndirectA(const LOGFONTA* font);
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight,
                  DWORD italic, DWORD underline, DWORD strike, DWORD charset, DWORD out_precision,
                  DWORD clip_precision, DWORD quality, DWORD pitch, LPCSTR face);
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
// bpp 1 (monochrome) or 24/32 (colour); bits are rows of WORD-aligned bytes, top row first,
// as the platform gives them (1 bit or 3/4 bytes per pixel, blue first).
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bpp, const void* bits);
HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name);
// A bitmap from a DIB: a 40-byte information header, its colour table and pixels.
HBITMAP kelCreateBitmapFromDib(const uint8_t* dib, size_t size);

COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);
UINT SetTextAlign(HDC hdc, UINT align);
BOOL GetTextMetricsA(HDC hdc, TEXTMETRICA* metrics);
BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR text, int count, SIZE* size);
BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int count);
int DrawTextA(HDC hdc, LPCSTR text, int count, RECT* rect, UINT format);
LONG TabbedTextOutA(HDC hdc, int x, int y, LPCSTR text, int count, int tab_count,
                    const int* tabs, int origin);

BOOL MoveToEx(HDC hdc, int x, int y, POINT* old);
BOOL LineTo(HDC hdc, int x, int y);
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush);
BOOL InvertRect(HDC hdc, const RECT* rect);
BOOL DrawFocusRect(HDC hdc, const RECT* rect);
BOOL DrawIcon(HDC hdc, int x, int y, HICON icon);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hdc, int x, int y);

BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop);
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw,
                int sh, DWORD rop);

int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
int GetClipBox(HDC hdc, RECT* rect);
BOOL SetRect(RECT* rect, int left, int top, int right, int bottom);
BOOL OffsetRect(RECT* rect, int dx, int dy);
BOOL InflateRect(RECT* rect, int dx, int dy);
BOOL PtInRect(const RECT* rect, POINT point);
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b);

namespace kel::ui {

// A test's view of a DC's calls: each drawing call appends one line ("TextOutA 10 20 Hello").
void EnableGdiTrace(bool on);
std::vector<std::string> TakeGdiTrace();

// A bitmap's pixels as 0xRRGGBB, row by row, top first (for tests).
std::vector<uint32_t> BitmapPixels(HBITMAP bitmap, int* width, int* height);

}  // namespace kel::ui

#endif  // PLATFORM_UI_GDI_H_
