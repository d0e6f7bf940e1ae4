// What the window system's sources share inside libkelui: pixel surfaces, DCs of windows, the
// font engine and the window table's private calls. Not for callers outside platform/ui.
#ifndef PLATFORM_UI_UI_INTERNAL_H_
#define PLATFORM_UI_UI_INTERNAL_H_

#include <cairo.h>

#include <memory>
#include <string>

#include "platform/ui/gdi.h"
#include "platform/ui/user.h"

namespace kel::ui::internal {

// 24-bit pixels (cairo RGB24: 0x00RRGGBB per 32-bit word) of a window or a bitmap.
struct Surface {
  Surface(int width, int height, bool monochrome);
  // A surface of another kind (a printer's PDF pages): drawn on, never read as pixels.
  Surface(cairo_surface_t* other, int width, int height);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  uint32_t* Row(int y) {
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface) + y * stride);
  }
  cairo_surface_t* surface;
  int width, height, stride;
  bool mono;
  bool vector = false;
};

inline uint32_t ToPixel(COLORREF c) {
  return (static_cast<uint32_t>(GetRValue(c)) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}
inline COLORREF ToColor(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }

// A DC over a window's pixels: drawing lands at (origin_x, origin_y) of the surface, clipped to
// `clip` (surface coordinates).
HDC CreateSurfaceDc(std::shared_ptr<Surface> surface, int origin_x, int origin_y, RECT clip,
                    HWND hwnd);
// The surface that a bitmap holds (null for another handle).
std::shared_ptr<Surface> BitmapSurface(HBITMAP bitmap);
// The platform face drawn for a font name ("MS Sans Serif" -> "DejaVu Sans").
std::string MapFontFace(const std::string& face);
// The system's dialog font (8-point "MS Sans Serif") and the font a dialog template names.
HFONT SystemDialogFont();
HFONT FontForTemplate(const std::string& face, int points);
// Saves the surface as PNG; false when the file cannot be written.
bool WritePng(const Surface& surface, const std::string& path);
// Draws the DIB of an icon file (the largest image, with its mask) at x, y of a DC.
bool DrawIconFile(HDC hdc, int x, int y, const uint8_t* ico, size_t size);

// Screen geometry: from machine.ini [display] width, height and dpi (defaults 1024 x 768, 96).
int ScreenWidth();
int ScreenHeight();
int ScreenDpi();

}  // namespace kel::ui::internal

#endif  // PLATFORM_UI_UI_INTERNAL_H_
