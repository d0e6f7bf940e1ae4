/*
 * Implements a Windows-style GDI drawing interface on cairo and Pango. Pens, brushes, fonts and
 * bitmaps sit in one handle table and device contexts in another; Lock() guards the tables, not
 * the drawing that follows a lookup. A drawing call finds its Dc, resolves the handles named in
 * its state, then either paints through a cairo context between Begin and End or edits the
 * target's pixels directly between a flush and a mark-dirty. A printer Dc shares this path:
 * StartDocA swaps its target for a PDF surface, EndPage emits a page, and EndDoc or AbortDoc
 * closes the file.
 */
#include "platform/ui/gdi.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/ui/printer.h"
#include "platform/ui/resource/resource.h"
#include "platform/ui/ui_internal.h"

namespace kel::ui::internal {

// Sizes below 1 are raised to 1, so there is always a pixel to address. Monochrome surfaces use
// the same 32-bit pixel layout as colour ones; mono is only a flag that makes End, Blit and
// SetPixel reduce what they store to black or white.
Surface::Surface(int w, int h, bool monochrome) : width(std::max(w, 1)), height(std::max(h, 1)), mono(monochrome) {
  surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  stride = cairo_image_surface_get_stride(surface);
  // Cairo wants a flush before its pixel memory is touched directly and a mark-dirty afterwards,
  // or it may go on using what it had cached. The functions below that edit rows keep to the same
  // pair.
  cairo_surface_flush(surface);
  // A new bitmap is black, like the platform's; a window's pixels are painted before use.
  std::memset(cairo_image_surface_get_data(surface), 0, static_cast<size_t>(stride) * height);
  cairo_surface_mark_dirty(surface);
}

// Wraps a surface that has no pixel memory, such as the PDF that StartDocA opens, and takes over
// the caller's reference, which the destructor releases. With vector set and a stride of 0 there
// are no rows to read, so code has to test vector before it goes for pixels.
Surface::Surface(cairo_surface_t* other, int w, int h)
    : surface(other), width(w), height(h), stride(0), mono(false), vector(true) {}

Surface::~Surface() { cairo_surface_destroy(surface); }

}  // namespace kel::ui::internal

namespace {

using kel::ui::internal::Surface;
using kel::ui::internal::ToColor;
using kel::ui::internal::ToPixel;

enum class Kind { kPen, kBrush, kFont, kBitmap };

// One record serves four kinds, and kind decides which fields count: bitmap for kBitmap, font for
// kFont, color for pens and brushes. Check kind before using bitmap, which is null for the other
// kinds.
struct GdiObject {
  Kind kind;
  bool stock = false;
  int style = 0;  // pen style; for a brush: 1 = null brush
  int width = 1;
  COLORREF color = 0;
  LOGFONTA font{};
  std::shared_ptr<Surface> bitmap;
};

// This is what SaveDC copies and RestoreDC puts back. The tools are held as handles and looked up
// at each use, so deleting a selected object leaves a handle here that no longer resolves; users
// of these fields must cope with a null lookup.
struct DcState {
  HPEN pen;
  HBRUSH brush;
  HFONT font;
  HBITMAP bitmap;
  COLORREF text = RGB(0, 0, 0), bk = RGB(255, 255, 255);
  int bk_mode = OPAQUE;
  UINT align = 0;
  POINT pos{0, 0};
  // Held in target coordinates, with the Dc's origin already added, and with right and bottom
  // exclusive. Caller rectangles need ox and oy added before they are intersected with it.
  RECT clip;
};

// A printer DC's document: the page geometry of [printer] and the PDF being written.
struct PrintJob {
  int dpi = 300;
  double width_pt = 612, height_pt = 792;
  // The PDF is written under temp_path and renamed to final_path by EndDoc, so an unfinished job
  // does not show up under its final name.
  std::string temp_path, final_path;
  bool in_doc = false;
  bool page_drawn = false;
  // Points are 1/72 inch, so dots are points * dpi / 72, rounded to nearest. Letter at 300 dpi
  // gives 612 * 300 / 72 = 2550 dots across and 3300 down; A4 gives 2480 by 3508.
  int dots_wide() const { return static_cast<int>(width_pt * dpi / 72 + 0.5); }
  int dots_high() const { return static_cast<int>(height_pt * dpi / 72 + 0.5); }
};

// The printable area and the physical page are reported as equal, so callers see a page without
// margins. An index not listed yields 0.
int PrinterCaps(const PrintJob& job, int index) {
  switch (index) {
    case LOGPIXELSX: case LOGPIXELSY: return job.dpi;
    case HORZRES: case PHYSICALWIDTH: return job.dots_wide();
    case VERTRES: case PHYSICALHEIGHT: return job.dots_high();
    case BITSPIXEL: return 24;
    default: return 0;
  }
}

struct Dc {
  // Shared with the bitmap object that is selected, so the pixels survive DeleteObject on that
  // bitmap for as long as this Dc still draws on them.
  std::shared_ptr<Surface> target;
  // Added to a caller's coordinates to reach the target's, which lets a Dc cover part of a larger
  // surface. The clip in the state is not shifted by it.
  int ox = 0, oy = 0;
  double scale = 1;  // surface units per DC unit (a printer's points per dot)
  std::shared_ptr<PrintJob> job;
  bool memory = false;
  HWND hwnd = 0;
  DcState state;
  std::vector<DcState> saved;
};

// The mutex and the tables below are allocated once and not freed, so they remain usable while
// static objects are being destroyed at exit. The mutex is recursive, so a function that holds it
// may call another that takes it again.
std::recursive_mutex& Lock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::map<uint32_t, std::shared_ptr<GdiObject>>& Objects() {
  static auto* m = new std::map<uint32_t, std::shared_ptr<GdiObject>>;
  return *m;
}
std::map<uint32_t, std::shared_ptr<Dc>>& Dcs() {
  static auto* m = new std::map<uint32_t, std::shared_ptr<Dc>>;
  return *m;
}
// GDI handles share one range above the window handles' and are never reused.
uint32_t NextHandle() {
  // Callers hold Lock(), since the counter has no protection of its own. The first handle is
  // 0x00100001, and 0 stays free to mean "no object". Objects and DCs draw from the same counter,
  // so a number names one or the other, not both.
  static uint32_t next = 0x00100000;
  return ++next;
}

bool g_trace = false;
std::vector<std::string>& Trace() {
  static auto* t = new std::vector<std::string>;
  return *t;
}
std::recursive_mutex& Lock();
// The check is made under the lock because EnableGdiTrace can switch tracing from another thread.
// Callers build the line before calling, so its cost is paid even with tracing off.
void TraceCall(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (g_trace) Trace().push_back(line);
}

HGDIOBJ AddObject(std::shared_ptr<GdiObject> object) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const uint32_t h = NextHandle();
  Objects()[h] = std::move(object);
  return h;
}

// Returns a shared reference, so the object stays alive for the caller even if another thread
// deletes the handle meanwhile. An unknown handle gives null and, unlike GetDcObject, leaves the
// last error alone.
std::shared_ptr<GdiObject> Object(HGDIOBJ h) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  auto it = Objects().find(h);
  return it == Objects().end() ? nullptr : it->second;
}

// The usual first step of the HDC functions. The lock is released on return, so the caller works
// on the Dc's state and pixels without it; the shared reference keeps the Dc alive through a
// concurrent DeleteDC.
std::shared_ptr<Dc> GetDcObject(HDC h) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  auto it = Dcs().find(h);
  if (it == Dcs().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

// The objects are built on the first call, inside the initialiser of a static, which C++ runs once
// even with several threads. That initialiser takes Lock() through AddObject, so avoid calling
// this for the first time while holding the lock: another thread in the initialiser would then
// wait on it. An index outside the table, or one with no object, gives 0.
HGDIOBJ Stock(int index) {
  static const std::vector<HGDIOBJ> stock = [] {
    std::vector<HGDIOBJ> s(18, 0);
    auto make = [](Kind kind, COLORREF color, int style) {
      auto o = std::make_shared<GdiObject>();
      o->kind = kind;
      o->stock = true;
      o->color = color;
      o->style = style;
      return AddObject(o);
    };
    s[WHITE_BRUSH] = make(Kind::kBrush, RGB(255, 255, 255), 0);
    s[LTGRAY_BRUSH] = make(Kind::kBrush, RGB(192, 192, 192), 0);
    s[GRAY_BRUSH] = make(Kind::kBrush, RGB(128, 128, 128), 0);
    s[DKGRAY_BRUSH] = make(Kind::kBrush, RGB(64, 64, 64), 0);
    s[BLACK_BRUSH] = make(Kind::kBrush, RGB(0, 0, 0), 0);
    s[NULL_BRUSH] = make(Kind::kBrush, 0, 1);
    s[WHITE_PEN] = make(Kind::kPen, RGB(255, 255, 255), PS_SOLID);
    s[BLACK_PEN] = make(Kind::kPen, RGB(0, 0, 0), PS_SOLID);
    s[NULL_PEN] = make(Kind::kPen, 0, PS_NULL);
    auto font = std::make_shared<GdiObject>();
    font->kind = Kind::kFont;
    font->stock = true;
    font->font.lfHeight = -11;
    font->font.lfWeight = FW_NORMAL;
    std::strcpy(font->font.lfFaceName, "MS Sans Serif");
    const HGDIOBJ gui = AddObject(font);
    // Copied from the GUI font, so kind and stock carry over and only weight, height and face are
    // changed.
    auto system = std::make_shared<GdiObject>(*font);
    system->font.lfWeight = FW_BOLD;
    system->font.lfHeight = -13;
    std::strcpy(system->font.lfFaceName, "System");
    s[SYSTEM_FONT] = AddObject(system);
    // Two stock indexes share one object, so both return the same handle.
    s[DEFAULT_GUI_FONT] = gui;
    s[ANSI_VAR_FONT] = gui;
    // A memory DC starts with a 1 x 1 monochrome bitmap.
    auto one = std::make_shared<GdiObject>();
    one->kind = Kind::kBitmap;
    one->stock = true;
    one->bitmap = std::make_shared<Surface>(1, 1, true);
    // The slot must match kStockBitmap below, through which CreateCompatibleDC finds this bitmap.
    s[16] = AddObject(one);
    return s;
  }();
  return index >= 0 && index < static_cast<int>(stock.size()) ? stock[index] : 0;
}
constexpr int kStockBitmap = 16;

// The clip covers the whole target. The bitmap is left at 0; CreateCompatibleDC fills it in for
// memory DCs, the kind that accepts a bitmap.
DcState DefaultState(const Surface& target) {
  DcState s;
  s.pen = Stock(BLACK_PEN);
  s.brush = Stock(WHITE_BRUSH);
  s.font = Stock(SYSTEM_FONT);
  s.bitmap = 0;
  s.clip = {0, 0, target.width, target.height};
  return s;
}

HDC AddDc(std::shared_ptr<Dc> dc) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const uint32_t h = NextHandle();
  Dcs()[h] = std::move(dc);
  return h;
}

// A cairo context on the DC's target, in the DC's coordinates and clip.
cairo_t* Begin(Dc& dc) {
  // The context is fresh each time, so nothing but the Dc's own state carries over from one
  // drawing call to the next. Pair each call with End, which destroys the context and finishes the
  // pixels.
  cairo_t* cr = cairo_create(dc.target->surface);
  if (dc.scale != 1) cairo_scale(cr, dc.scale, dc.scale);
  // The clip is applied after the scale but before the translation, because it is stored in target
  // coordinates with the origin already added. Translating first would add the origin twice.
  const RECT& c = dc.state.clip;
  cairo_rectangle(cr, c.left, c.top, c.right - c.left, c.bottom - c.top);
  cairo_clip(cr);
  cairo_translate(cr, dc.ox, dc.oy);
  // Fills and lines get hard pixel edges by default; DrawTextAt and Ellipse switch to grey
  // smoothing after this.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  return cr;
}
// A vector target returns early because it has no pixels to touch. For a monochrome bitmap the
// whole surface is thresholded again, so the cost follows the bitmap's size and not the area
// drawn.
void End(Dc& dc, cairo_t* cr) {
  cairo_destroy(cr);
  if (dc.target->vector) return;
  cairo_surface_flush(dc.target->surface);
  if (dc.target->mono) {
    // Monochrome pixels stay black or white.
    for (int y = 0; y < dc.target->height; ++y) {
      uint32_t* row = dc.target->Row(y);
      for (int x = 0; x < dc.target->width; ++x) {
        const uint32_t p = row[x];
        // Weighted brightness with integer weights 30, 59 and 11 out of 100. Pure green gives 255
        // * 59 / 100 = 150 and turns white; pure red gives 76 and turns black. MonoOf uses the
        // same formula and must stay in step.
        const int lum = (((p >> 16) & 0xFF) * 30 + ((p >> 8) & 0xFF) * 59 + (p & 0xFF) * 11) / 100;
        row[x] = lum >= 128 ? 0xFFFFFF : 0;
      }
    }
  }
  cairo_surface_mark_dirty(dc.target->surface);
}

void SetColor(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// Turns a LOGFONTA into a Pango description that the caller must free. A negative height is the em
// size in pixels, a positive one is the cell height and 0 falls back to 11 pixels; a height of 16
// becomes 16 / 1.164, about 13.7 pixels.
PangoFontDescription* Describe(const LOGFONTA& lf) {
  PangoFontDescription* d = pango_font_description_new();
  const std::string face = kel::ui::internal::MapFontFace(lf.lfFaceName);
  pango_font_description_set_family(d, face.c_str());
  double px;
  if (lf.lfHeight < 0) {
    px = -lf.lfHeight;
  } else if (lf.lfHeight > 0) {
    // A positive height is the cell (ascent + descent); DejaVu's cell is 1.164 em.
    px = lf.lfHeight / 1.164;
  } else {
    px = 11;
  }
  // An absolute size is in device units, so Pango applies no points-to-pixels conversion of its
  // own.
  pango_font_description_set_absolute_size(d, px * PANGO_SCALE);
  pango_font_description_set_weight(d, lf.lfWeight >= 600 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  if (lf.lfItalic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
  return d;
}

// A handle that was deleted, or is not a font, falls back to the system font. That one is a stock
// object, which DeleteObject refuses to remove, so the second lookup finds it.
LOGFONTA FontOf(const DcState& s) {
  auto f = Object(s.font);
  if (!f || f->kind != Kind::kFont) f = Object(Stock(SYSTEM_FONT));
  return f->font;
}

// One line of text: its layout in the DC's font, without wrapping.
PangoLayout* Layout(cairo_t* cr, const LOGFONTA& lf, const std::string& text) {
  // The caller owns the returned layout and releases it with g_object_unref. The layout keeps its
  // own copy of the description, which is why d can be freed right after it is set.
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* d = Describe(lf);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);
  // Text is the system's single-byte set: bytes above 127 are Latin-1.
  std::string utf8;
  for (unsigned char c : text) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      // A byte from 0x80 up becomes two UTF-8 bytes. For example 0xE9 gives 0xC0 | 3 = 0xC3 and
      // 0x80 | 0x29 = 0xA9.
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  // The length of -1 makes Pango read up to the first NUL, so text holding an embedded NUL is
  // measured and drawn up to that point.
  pango_layout_set_text(layout, utf8.c_str(), -1);
  if (lf.lfUnderline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  return layout;
}

// A scratch context for measuring.
cairo_t* MeasureContext() {
  // Each thread keeps one 1 x 1 surface, as measuring needs a context but no room to draw. The
  // returned context is new on each call and the caller destroys it.
  struct Scratch {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    ~Scratch() { cairo_surface_destroy(surface); }
  };
  static thread_local Scratch scratch;
  return cairo_create(scratch.surface);
}

struct Metrics {
  int ascent, descent, ave;
};
// Measures the font and not a particular string, so lines in one font share a height whatever
// letters they hold. The "x" layout only serves to obtain a Pango context.
Metrics FontMetrics(const LOGFONTA& lf) {
  cairo_t* cr = MeasureContext();
  PangoLayout* layout = Layout(cr, lf, "x");
  PangoContext* ctx = pango_layout_get_context(layout);
  PangoFontDescription* d = Describe(lf);
  PangoFontMetrics* m = pango_context_get_metrics(ctx, d, nullptr);
  Metrics out;
  // Pango counts in 1/PANGO_SCALE units. Ascent and descent are rounded up so glyphs are not cut
  // off, an ascent of 10.2 pixels becoming 11; the average width is rounded to nearest.
  out.ascent = (pango_font_metrics_get_ascent(m) + PANGO_SCALE - 1) / PANGO_SCALE;
  out.descent = (pango_font_metrics_get_descent(m) + PANGO_SCALE - 1) / PANGO_SCALE;
  out.ave = (pango_font_metrics_get_approximate_char_width(m) + PANGO_SCALE / 2) / PANGO_SCALE;
  pango_font_metrics_unref(m);
  pango_font_description_free(d);
  g_object_unref(layout);
  cairo_destroy(cr);
  return out;
}

// The width comes from the laid-out string, the height from the font's metrics. An empty string
// therefore still has a full line height, and the result agrees with the cell that DrawTextAt
// paints.
SIZE Extent(const LOGFONTA& lf, const std::string& text) {
  cairo_t* cr = MeasureContext();
  PangoLayout* layout = Layout(cr, lf, text);
  int w, h;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  cairo_destroy(cr);
  const Metrics m = FontMetrics(lf);
  return {w, m.ascent + m.descent};
}

// Text output from TextOutA, TabbedTextOutA and DrawTextA ends up here. The point is first moved
// to the top left of the text cell according to the alignment, then the background is painted,
// then the glyphs.
void DrawTextAt(Dc& dc, int x, int y, const std::string& text) {
  const LOGFONTA lf = FontOf(dc.state);
  const Metrics m = FontMetrics(lf);
  cairo_t* cr = Begin(dc);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  PangoLayout* layout = Layout(cr, lf, text);
  int w, h;
  pango_layout_get_pixel_size(layout, &w, &h);
  const int cell = m.ascent + m.descent;
  const int baseline = pango_layout_get_baseline(layout) / PANGO_SCALE;
  // The horizontal choice sits in bits 2 and 4: TA_RIGHT is 2 and TA_CENTER is 6. Since TA_CENTER
  // contains TA_RIGHT's bit, the masked value is compared whole and not tested bit by bit.
  const UINT halign = dc.state.align & 6;
  if (halign == TA_RIGHT) x -= w;
  if (halign == TA_CENTER) x -= w / 2;
  // TA_BASELINE (24) contains the bit of TA_BOTTOM (8), so it must be tested first and in full;
  // the other order would treat baseline text as bottom-aligned.
  if ((dc.state.align & TA_BASELINE) == TA_BASELINE)
    y -= m.ascent;
  else if (dc.state.align & TA_BOTTOM)
    y -= cell;
  // The opaque background is as wide as the text and one cell high, and is painted before the
  // glyphs so as not to cover them.
  if (dc.state.bk_mode == OPAQUE) {
    SetColor(cr, dc.state.bk);
    cairo_rectangle(cr, x, y, w, cell);
    cairo_fill(cr);
  }
  SetColor(cr, dc.state.text);
  // Put the layout's baseline on the font's ascent line.
  cairo_move_to(cr, x, y + m.ascent - baseline);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  End(dc, cr);
}

// Fills a rectangle given in DC coordinates, right and bottom exclusive. It goes through Begin and
// End, so clip, origin, printer scale and monochrome reduction apply to it.
void FillPixels(Dc& dc, RECT r, COLORREF color) {
  cairo_t* cr = Begin(dc);
  SetColor(cr, color);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_fill(cr);
  End(dc, cr);
}

// --- raster operations -------------------------------------------------------------------

// The ternary operation's bit for pattern p, source s and destination d is bit (p<<2 | s<<1 | d)
// of the operation's index (the high word's low byte), applied to each bit of a pixel.
uint32_t Rop3(uint8_t index, uint32_t p, uint32_t s, uint32_t d) {
  // Each set bit of the index adds one minterm, computed for 24 bits at once. Index 0xCC has bits
  // 2, 3, 6 and 7, which are the cases with s set, so the result is s. Index 0x5A has bits 1, 3, 4
  // and 6, which combine to p ^ d.
  uint32_t out = 0;
  for (int m = 0; m < 8; ++m) {
    if (!(index & (1u << m))) continue;
    const uint32_t pp = (m & 4) ? p : ~p;
    const uint32_t ss = (m & 2) ? s : ~s;
    const uint32_t dd = (m & 1) ? d : ~d;
    out |= pp & ss & dd;
  }
  return out & 0xFFFFFF;
}

// Compares the operation's results with s set against those with s clear; if they match for each p
// and d, the source has no effect. 0xCC gives 0x33 against 0, so it needs a source; 0xF0 gives
// 0x30 on both sides, so it does not.
bool RopUsesSource(uint8_t index) { return ((index >> 2) & 0x33) != (index & 0x33); }

uint32_t MonoOf(uint32_t pixel) {
  const int lum = (((pixel >> 16) & 0xFF) * 30 + ((pixel >> 8) & 0xFF) * 59 + (pixel & 0xFF) * 11) / 100;
  return lum >= 128 ? 0xFFFFFF : 0;
}

// A page cannot be read back: a blit onto it draws the source's pixels (colour, a monochrome
// source in the page's text and background colours), or the pattern, or black or white.
bool BlitToPage(Dc& d, int x, int y, int w, int h, Dc* s, int sx, int sy, int sw, int sh, uint8_t index) {
  cairo_t* cr = Begin(d);
  if (s) {
    // The source area is first copied, in the right colours and orientation, into an image of its
    // own, which cairo then stretches onto the page. Negative source sizes are mirrored here by
    // reading backwards from the origin; a negative destination size mirrors through the scale
    // below.
    const int asw = std::abs(sw), ash = std::abs(sh);
    Surface part(asw, ash, false);
    cairo_surface_flush(s->target->surface);
    const uint32_t fg = ToPixel(d.state.text), bg = ToPixel(d.state.bk);
    for (int j = 0; j < ash; ++j)
      for (int i = 0; i < asw; ++i) {
        const int px = s->ox + (sw < 0 ? sx - 1 - i : sx + i), py = s->oy + (sh < 0 ? sy - 1 - j : sy + j);
        // Source positions outside the source surface keep this white, whereas Blit skips them and
        // leaves the destination as it was.
        uint32_t p = 0xFFFFFF;
        if (px >= 0 && py >= 0 && px < s->target->width && py < s->target->height) p = s->target->Row(py)[px] & 0xFFFFFF;
        if (s->target->mono) p = p ? bg : fg;
        if (index == 0x33) p ^= 0xFFFFFF;  // NOTSRCCOPY
        part.Row(j)[i] = p;
      }
    cairo_surface_mark_dirty(part.surface);
    cairo_translate(cr, x, y);
    cairo_scale(cr, static_cast<double>(w) / asw, static_cast<double>(h) / ash);
    // Cairo takes its own reference to the image, so the pattern remains valid when part goes out
    // of scope before End destroys the context.
    cairo_set_source_surface(cr, part.surface, 0, 0);
    // Nearest filtering keeps each source pixel a crisp block; smoothing would blur small bitmaps
    // when they are enlarged to printer resolution.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
  } else {
    COLORREF c = RGB(0, 0, 0);
    if (index == 0xFF) c = RGB(255, 255, 255);
    if (index == 0xF0)
      if (auto b = Object(d.state.brush); b && b->kind == Kind::kBrush) c = b->color;
    SetColor(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
  }
  End(d, cr);
  return true;
}

// The shared core of PatBlt, BitBlt and StretchBlt. It takes the operation's index from the rop,
// resolves the source if the index depends on one, sends page targets to BlitToPage, and otherwise
// combines pattern, source and destination pixel by pixel.
bool Blit(HDC dest, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop,
          const char* name) {
  auto d = GetDcObject(dest);
  if (!d) return FALSE;
  const uint8_t index = static_cast<uint8_t>(rop >> 16);
  std::shared_ptr<Dc> s;
  // The source handle is looked up only when the operation reads it, which is why PatBlt can pass
  // 0. An operation that does read the source fails on a handle that does not resolve.
  if (RopUsesSource(index)) {
    s = GetDcObject(src);
    if (!s) return FALSE;
  }
  TraceCall(std::string(name) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
            std::to_string(w) + " " + std::to_string(h));
  // A page has no pixels to read, so it cannot act as a source. This must come before the flushes
  // and row accesses below.
  if (s && s->target->vector) return FALSE;
  if (d->target->vector) return BlitToPage(*d, x, y, w, h, s.get(), sx, sy, sw, sh, index);
  cairo_surface_flush(d->target->surface);
  if (s) cairo_surface_flush(s->target->surface);
  // The pattern: the destination's brush, made monochrome for a monochrome destination.
  uint32_t pattern = 0;
  if (auto b = Object(d->state.brush); b && b->kind == Kind::kBrush && b->style == 0)
    pattern = ToPixel(b->color);
  if (d->target->mono) pattern = MonoOf(pattern);
  const uint32_t fg = ToPixel(d->state.text), bg = ToPixel(d->state.bk);
  const uint32_t src_bk = s ? ToPixel(s->state.bk) : 0;
  const RECT& clip = d->state.clip;
  const int aw = std::abs(w), ah = std::abs(h);
  for (int j = 0; j < ah; ++j) {
    // A negative height runs upwards from y: with y = 10 and h = -3 the rows are 9, 8 and 7. The
    // column loop treats a negative width the same way.
    const int ty = d->oy + y + (h < 0 ? -j - 1 : j);
    // Both limits are needed: the clip can reach beyond the surface, since CreateSurfaceDc takes
    // it from its caller, and Row must not be given a line outside the bitmap.
    if (ty < clip.top || ty >= clip.bottom || ty < 0 || ty >= d->target->height) continue;
    uint32_t* row = d->target->Row(ty);
    for (int i = 0; i < aw; ++i) {
      const int tx = d->ox + x + (w < 0 ? -i - 1 : i);
      if (tx < clip.left || tx >= clip.right || tx < 0 || tx >= d->target->width) continue;
      uint32_t sp = 0;
      if (s) {
        // Nearest source pixel of this destination pixel's centre; mirrored for opposite signs.
        const int asw = std::abs(sw), ash = std::abs(sh);
        // With i counting destination pixels, the centre i + 0.5 is scaled to the source in
        // integers, doubled to avoid fractions. Stretching 2 pixels to 4 picks 0, 0, 1, 1;
        // shrinking 4 to 2 picks 1 and 3. The 64-bit product keeps large sizes from overflowing.
        const int si = static_cast<int>((static_cast<int64_t>(2 * i + 1) * asw) / (2 * aw));
        const int sj = static_cast<int>((static_cast<int64_t>(2 * j + 1) * ash) / (2 * ah));
        // Each side runs from its origin in the direction of its own sign.
        const int px = s->ox + (sw < 0 ? sx - 1 - si : sx + si);
        const int py = s->oy + (sh < 0 ? sy - 1 - sj : sy + sj);
        // A position outside the source leaves the destination pixel unchanged.
        if (px < 0 || py < 0 || px >= s->target->width || py >= s->target->height) continue;
        sp = s->target->Row(py)[px] & 0xFFFFFF;
        // Between monochrome and colour the DCs' colours do the mapping. White source pixels take
        // the destination's background colour and black ones its text colour; in the other
        // direction, pixels equal to the source DC's background turn white and the rest black.
        // Setting the source's background colour first is thus how a caller builds a mask.
        if (s->target->mono && !d->target->mono) sp = sp ? bg : fg;
        else if (!s->target->mono && d->target->mono) sp = sp == src_bk ? 0xFFFFFF : 0;
      }
      row[tx] = Rop3(index, pattern, sp, row[tx] & 0xFFFFFF);
    }
  }
  cairo_surface_mark_dirty(d->target->surface);
  return TRUE;
}

}  // namespace

namespace kel::ui::internal {

// The clip is given in surface coordinates and replaces the full-surface clip of DefaultState. The
// state must be made before surface is moved into the Dc, as the pointer is empty afterwards.
HDC CreateSurfaceDc(std::shared_ptr<Surface> surface, int origin_x, int origin_y, RECT clip,
                    HWND hwnd) {
  auto dc = std::make_shared<Dc>();
  dc->state = DefaultState(*surface);
  dc->state.clip = clip;
  dc->state.font = Stock(SYSTEM_FONT);
  dc->target = std::move(surface);
  dc->ox = origin_x;
  dc->oy = origin_y;
  dc->hwnd = hwnd;
  return AddDc(dc);
}

// Gives null for an unknown handle and for one that names another kind of object, so callers need
// a single check.
std::shared_ptr<Surface> BitmapSurface(HBITMAP bitmap) {
  auto o = Object(bitmap);
  return o && o->kind == Kind::kBitmap ? o->bitmap : nullptr;
}

// Maps common Windows face names, ignoring case, to DejaVu families. Other names pass through
// unchanged, leaving the match to Pango.
std::string MapFontFace(const std::string& face) {
  for (const char* system : {"MS Sans Serif", "System", "Helv", "Arial", "MS Shell Dlg", ""})
    if (strcasecmp(face.c_str(), system) == 0) return "DejaVu Sans";
  if (strcasecmp(face.c_str(), "Courier") == 0 || strcasecmp(face.c_str(), "Courier New") == 0)
    return "DejaVu Sans Mono";
  if (strcasecmp(face.c_str(), "Times New Roman") == 0) return "DejaVu Serif";
  return face;
}

// Keeps one font per face and point size for the life of the process. The handle is shared between
// callers, so none of them should delete it: later requests would get the same dead handle from
// the map.
HFONT FontForTemplate(const std::string& face, int points) {
  static std::mutex m;
  static std::map<std::pair<std::string, int>, HFONT> fonts;
  std::lock_guard<std::mutex> lock(m);
  auto& f = fonts[{face, points}];
  if (f == 0) {
    LOGFONTA lf{};
    // Points become pixels as points * dpi / 72, where the 36 rounds to nearest. At 96 dpi, 8
    // points give (768 + 36) / 72 = 11, stored negative to mean em height.
    lf.lfHeight = -((points * ScreenDpi() + 36) / 72);
    lf.lfWeight = FW_NORMAL;
    std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face.c_str());
    f = CreateFontIndirectA(&lf);
  }
  return f;
}

HFONT SystemDialogFont() { return FontForTemplate("MS Sans Serif", 8); }

bool WritePng(const Surface& surface, const std::string& path) {
  cairo_surface_flush(surface.surface);
  return cairo_surface_write_to_png(surface.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace kel::ui::internal

// The hdc argument has no influence: a memory DC starts on the shared stock bitmap until a bitmap
// is selected. Since that bitmap is monochrome, CreateCompatibleBitmap called on a fresh memory DC
// yields a monochrome bitmap too.
HDC CreateCompatibleDC(HDC hdc) {
  (void)hdc;
  auto dc = std::make_shared<Dc>();
  auto bitmap = Object(Stock(kStockBitmap));
  dc->target = bitmap->bitmap;
  dc->memory = true;
  dc->state = DefaultState(*dc->target);
  dc->state.bitmap = Stock(kStockBitmap);
  return AddDc(dc);
}

// Removes the table's reference. The target surface goes with the Dc only if no bitmap object or
// other Dc still holds it.
BOOL DeleteDC(HDC hdc) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return Dcs().erase(hdc) ? TRUE : FALSE;
}

// The returned number is the depth of the stack after the push, so the first save gives 1.
// RestoreDC accepts it as a positive level.
int SaveDC(HDC hdc) {
  auto dc = GetDcObject(hdc);
  if (!dc) return 0;
  dc->saved.push_back(dc->state);
  return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int saved) {
  auto dc = GetDcObject(hdc);
  if (!dc || dc->saved.empty()) return FALSE;
  const int n = static_cast<int>(dc->saved.size());
  // A negative level counts back from the newest save, a positive one is the number SaveDC
  // returned. With three saves, -1 and 3 both mean index 2; level 1 means index 0 and also
  // discards the two later saves.
  const int index = saved < 0 ? n + saved : saved - 1;
  if (index < 0 || index >= n) return FALSE;
  // The selected bitmap is carried across the restore because dc->target is not part of the saved
  // state; putting back an older handle would make the two disagree.
  const HBITMAP bitmap = dc->state.bitmap;
  dc->state = dc->saved[index];
  dc->state.bitmap = bitmap;
  dc->saved.resize(index);
  return TRUE;
}

// Returns the handle that was selected before, which callers keep to put back later. The object's
// kind decides which slot it replaces, and an unknown DC or object changes nothing.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  auto dc = GetDcObject(hdc);
  auto o = Object(object);
  if (!dc || !o) return 0;
  HGDIOBJ old = 0;
  switch (o->kind) {
    case Kind::kPen: old = dc->state.pen; dc->state.pen = object; break;
    case Kind::kBrush: old = dc->state.brush; dc->state.brush = object; break;
    case Kind::kFont: old = dc->state.font; dc->state.font = object; break;
    case Kind::kBitmap:
      // Only a memory DC takes a bitmap; its drawing then lands in the bitmap.
      if (!dc->memory) return 0;
      old = dc->state.bitmap;
      // The handle, the target and the clip have to change together. The clip starts over as the
      // whole bitmap, so clipping done for the previous bitmap is lost.
      dc->state.bitmap = object;
      dc->target = o->bitmap;
      dc->state.clip = {0, 0, o->bitmap->width, o->bitmap->height};
      break;
  }
  return old;
}

// Stock objects are refused. Deleting an object that is still selected succeeds: a selected
// bitmap's pixels live on through the Dc's target, while a pen, brush or font handle stops
// resolving.
BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  auto it = Objects().find(object);
  if (it == Objects().end() || it->second->stock) return FALSE;
  Objects().erase(it);
  return TRUE;
}

HGDIOBJ GetStockObject(int index) { return Stock(index); }

// Describes bitmaps and fonts only. Other kinds, a null buffer or one that is too small give 0,
// and nothing is written.
int GetObjectA(HGDIOBJ object, int size, LPVOID out) {
  auto o = Object(object);
  if (!o) return 0;
  if (o->kind == Kind::kBitmap && out && size >= static_cast<int>(sizeof(BITMAP))) {
    BITMAP* b = static_cast<BITMAP*>(out);
    b->bmType = 0;
    b->bmWidth = o->bitmap->width;
    b->bmHeight = o->bitmap->height;
    b->bmBitsPixel = o->bitmap->mono ? 1 : 32;
    b->bmPlanes = 1;
    // Monochrome rows are counted in whole 16-bit words, so 17 pixels take (17 + 15) / 16 * 2 = 4
    // bytes. The pixels themselves are not exposed; bmBits is null.
    b->bmWidthBytes = o->bitmap->mono ? (o->bitmap->width + 15) / 16 * 2 : o->bitmap->width * 4;
    b->bmBits = nullptr;
    return sizeof(BITMAP);
  }
  if (o->kind == Kind::kFont && out && size >= static_cast<int>(sizeof(LOGFONTA))) {
    *static_cast<LOGFONTA*>(out) = o->font;
    return sizeof(LOGFONTA);
  }
  return 0;
}

int GetDeviceCaps(HDC hdc, int index) {
  auto dc = GetDcObject(hdc);
  if (!dc) return 0;
  // A printer's figures come from its job and not from the target, which is a single pixel while
  // no document is open.
  if (dc->job) return PrinterCaps(*dc->job, index);
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return kel::ui::internal::ScreenDpi();
    case HORZRES: return dc->target->width;
    case VERTRES: return dc->target->height;
    case BITSPIXEL: return dc->target->mono ? 1 : 24;
    default: return 0;
  }
}

HPEN CreatePen(int style, int width, COLORREF color) {
  auto o = std::make_shared<GdiObject>();
  o->kind = Kind::kPen;
  o->style = style;
  // Width 0 is raised to 1, so such a pen still draws a one-pixel line.
  o->width = std::max(width, 1);
  o->color = color;
  return AddObject(o);
}

// Leaves style at 0, which marks a brush that paints; a brush with style 1 is the null brush.
HBRUSH CreateSolidBrush(COLORREF color) {
  auto o = std::make_shared<GdiObject>();
  o->kind = Kind::kBrush;
  o->color = color;
  return AddObject(o);
}

HFONT CreateFontIndirectA(const LOGFONTA* font) {
  if (!font) return 0;
  auto o = std::make_shared<GdiObject>();
  o->kind = Kind::kFont;
  o->font = *font;
  // Forces a terminator into the copied face name, since Describe reads it as a C string and the
  // caller's array may be filled to the last byte.
  o->font.lfFaceName[sizeof o->font.lfFaceName - 1] = '\0';
  return AddObject(o);
}

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight,
                  DWORD italic, DWORD underline, DWORD strike, DWORD charset, DWORD out_precision,
                  DWORD clip_precision, DWORD quality, DWORD pitch, LPCSTR face) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = static_cast<BYTE>(italic);
  lf.lfUnderline = static_cast<BYTE>(underline);
  lf.lfStrikeOut = static_cast<BYTE>(strike);
  lf.lfCharSet = static_cast<BYTE>(charset);
  lf.lfOutPrecision = static_cast<BYTE>(out_precision);
  lf.lfClipPrecision = static_cast<BYTE>(clip_precision);
  lf.lfQuality = static_cast<BYTE>(quality);
  lf.lfPitchAndFamily = static_cast<BYTE>(pitch);
  // A face name that is too long is cut to fit, and a null one leaves the zeroed field.
  if (face) std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
  return CreateFontIndirectA(&lf);
}

namespace {
HBITMAP AddBitmap(std::shared_ptr<Surface> surface) {
  auto o = std::make_shared<GdiObject>();
  o->kind = Kind::kBitmap;
  o->bitmap = std::move(surface);
  return AddObject(o);
}
}  // namespace

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height) {
  auto dc = GetDcObject(hdc);
  if (!dc || width <= 0 || height <= 0) return 0;
  // Compatible with what the DC draws on: a fresh memory DC holds a monochrome bitmap.
  return AddBitmap(std::make_shared<Surface>(width, height, dc->target->mono));
}

// The bits, if given, are rows from top to bottom and must hold height * row_bytes bytes, as no
// size is passed to check against. Without them the bitmap stays black. Bit depth 1 makes a
// monochrome bitmap; 24 and 32 make colour ones.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bpp, const void* bits) {
  if (width <= 0 || height <= 0 || planes != 1 || (bpp != 1 && bpp != 24 && bpp != 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto s = std::make_shared<Surface>(width, height, bpp == 1);
  if (bits) {
    const auto* b = static_cast<const uint8_t*>(bits);
    // Rows are padded to 16 bits here, unlike the 32-bit padding of a DIB. Three pixels at 24 bits
    // take 9 bytes, padded to 10.
    const int row_bytes = bpp == 1 ? (width + 15) / 16 * 2 : (width * (bpp / 8) + 1) / 2 * 2;
    cairo_surface_flush(s->surface);
    for (int y = 0; y < height; ++y) {
      const uint8_t* r = b + static_cast<size_t>(y) * row_bytes;
      uint32_t* out = s->Row(y);
      for (int x = 0; x < width; ++x) {
        if (bpp == 1) {
          // The leftmost pixel is the highest bit of its byte, and a set bit is white.
          out[x] = (r[x / 8] & (0x80 >> (x % 8))) ? 0xFFFFFF : 0;
        } else {
          const uint8_t* p = r + x * (bpp / 8);
          out[x] = (p[2] << 16) | (p[1] << 8) | p[0];
        }
      }
    }
    cairo_surface_mark_dirty(s->surface);
  }
  return AddBitmap(s);
}

// Builds a bitmap from a packed DIB: a 40-byte header, then the colour table, then the pixels,
// with no file header in front. The u32 and u16 readers assemble little-endian values byte by
// byte, so the data needs no particular alignment.
HBITMAP kelCreateBitmapFromDib(const uint8_t* dib, size_t size) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(dib[at] | (dib[at + 1] << 8) | (dib[at + 2] << 16) |
                                 (static_cast<uint32_t>(dib[at + 3]) << 24));
  };
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(dib[at] | (dib[at + 1] << 8)); };
  // The order matters: the pointer and the size are checked before the first read through u32.
  if (!dib || size < 40 || u32(0) != 40) return 0;
  const int32_t width = static_cast<int32_t>(u32(4));
  const int32_t height_field = static_cast<int32_t>(u32(8));
  const uint16_t bpp = u16(14);
  const uint32_t compression = u32(16);
  uint32_t colours = u32(32);
  // Bounding the sides at 16384 keeps the size arithmetic and the memory used within limits. The
  // height may be negative, which marks rows stored top first.
  if (width <= 0 || width > 16384 || height_field == 0 || height_field < -16384 ||
      height_field > 16384 || compression != 0)
    return 0;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return 0;
  // A colour count of 0 means the full table for the depth, 256 entries at 8 bits, so the pixels
  // start at 40 + 256 * 4 = 1064. Above 8 bits the count is ignored and the pixels follow the
  // header.
  if (bpp <= 8 && colours == 0) colours = 1u << bpp;
  if (bpp > 8) colours = 0;
  if (colours > 256) return 0;
  const int height = std::abs(height_field);
  const size_t table = 40;
  const size_t pixels = table + static_cast<size_t>(colours) * 4;
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, giving (120 + 31) / 32 * 4 = 16
  // bytes.
  const size_t row_bytes = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
  // Testing pixels > size first keeps the subtraction from wrapping round, and dividing instead of
  // multiplying by height avoids overflow. The loops below rely on this for staying inside the
  // data.
  if (pixels > size || (size - pixels) / row_bytes < static_cast<size_t>(height)) return 0;
  std::vector<uint32_t> palette(colours);
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t* c = dib + table + i * 4;
    palette[i] = (c[2] << 16) | (c[1] << 8) | c[0];
  }
  // A two-colour black-and-white DIB makes a monochrome bitmap; every other a colour one.
  const bool mono = bpp == 1 && ((palette[0] == 0 && palette[1] == 0xFFFFFF) ||
                                 (palette[0] == 0xFFFFFF && palette[1] == 0));
  auto s = std::make_shared<Surface>(width, height, mono);
  cairo_surface_flush(s->surface);
  for (int y = 0; y < height; ++y) {
    // A positive height means the bottom row is stored first: with 3 rows, y = 0 reads stored row
    // 2.
    const int src_row = height_field > 0 ? height - 1 - y : y;
    const uint8_t* r = dib + pixels + row_bytes * src_row;
    uint32_t* out = s->Row(y);
    for (int x = 0; x < width; ++x) {
      uint32_t p = 0;
      switch (bpp) {
        case 1: p = palette[(r[x / 8] >> (7 - x % 8)) & 1]; break;
        case 4: p = palette[(r[x / 2] >> (x % 2 ? 0 : 4)) & 0xF]; break;
        case 8: p = r[x] < colours ? palette[r[x]] : 0; break;
        case 24: p = (r[x * 3 + 2] << 16) | (r[x * 3 + 1] << 8) | r[x * 3]; break;
        case 32: p = (r[x * 4 + 2] << 16) | (r[x * 4 + 1] << 8) | r[x * 4]; break;
      }
      out[x] = p;
    }
  }
  cairo_surface_mark_dirty(s->surface);
  return AddBitmap(s);
}

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  const uint8_t* data;
  size_t size;
  if (!kel::FindResourceBytes(instance, name, RT_BITMAP, &data, &size)) return 0;
  return kelCreateBitmapFromDib(data, size);
}

// Returns the previous colour, which the swap leaves in the parameter; the other setters below
// work the same way. A bad handle gives 0xFFFFFFFF, a value no plain RGB colour has.
COLORREF SetTextColor(HDC hdc, COLORREF color) {
  auto dc = GetDcObject(hdc);
  if (!dc) return 0xFFFFFFFF;
  std::swap(dc->state.text, color);
  return color;
}
COLORREF GetTextColor(HDC hdc) {
  auto dc = GetDcObject(hdc);
  return dc ? dc->state.text : 0;
}
COLORREF SetBkColor(HDC hdc, COLORREF color) {
  auto dc = GetDcObject(hdc);
  if (!dc) return 0xFFFFFFFF;
  std::swap(dc->state.bk, color);
  return color;
}
COLORREF GetBkColor(HDC hdc) {
  auto dc = GetDcObject(hdc);
  return dc ? dc->state.bk : 0;
}
// An unknown mode is refused with 0 and changes nothing.
int SetBkMode(HDC hdc, int mode) {
  auto dc = GetDcObject(hdc);
  if (!dc || (mode != OPAQUE && mode != TRANSPARENT)) return 0;
  std::swap(dc->state.bk_mode, mode);
  return mode;
}
UINT SetTextAlign(HDC hdc, UINT align) {
  auto dc = GetDcObject(hdc);
  if (!dc) return 0xFFFFFFFF;
  std::swap(dc->state.align, align);
  return align;
}

BOOL GetTextMetricsA(HDC hdc, TEXTMETRICA* tm) {
  auto dc = GetDcObject(hdc);
  if (!dc || !tm) return FALSE;
  const LOGFONTA lf = FontOf(dc->state);
  const Metrics m = FontMetrics(lf);
  *tm = {};
  tm->tmAscent = m.ascent;
  tm->tmDescent = m.descent;
  tm->tmHeight = m.ascent + m.descent;
  tm->tmAveCharWidth = m.ave;
  // The width of "W" stands for the widest character; it is measured, not looked up in the font.
  tm->tmMaxCharWidth = Extent(lf, "W").cx;
  tm->tmWeight = lf.lfWeight;
  return TRUE;
}

// The text is taken by count and needs no terminator. The height is that of the font's cell, also
// for an empty string.
BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR text, int count, SIZE* size) {
  auto dc = GetDcObject(hdc);
  if (!dc || !size || !text || count < 0) return FALSE;
  *size = Extent(FontOf(dc->state), std::string(text, static_cast<size_t>(count)));
  return TRUE;
}

BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int count) {
  auto dc = GetDcObject(hdc);
  if (!dc || !text || count < 0) return FALSE;
  const std::string s(text, static_cast<size_t>(count));
  TraceCall("TextOutA " + std::to_string(x) + " " + std::to_string(y) + " " + s);
  DrawTextAt(*dc, x, y, s);
  return TRUE;
}

// Draws the pieces between tabs one after the other and moves the pen to a tab stop between them.
// The result packs the total width into the low word and the line height into the high word.
LONG TabbedTextOutA(HDC hdc, int x, int y, LPCSTR text, int count, int tab_count,
                    const int* tabs, int origin) {
  auto dc = GetDcObject(hdc);
  if (!dc || !text || count < 0) return 0;
  const LOGFONTA lf = FontOf(dc->state);
  const Metrics m = FontMetrics(lf);
  const int default_tab = 8 * m.ave;
  std::string s(text, static_cast<size_t>(count));
  TraceCall("TabbedTextOutA " + std::to_string(x) + " " + std::to_string(y) + " " + s);
  int cx = x;
  size_t start = 0;
  int tab = 0;
  for (;;) {
    const size_t end = s.find('\t', start);
    const std::string piece = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    DrawTextAt(*dc, cx, y, piece);
    cx += Extent(lf, piece).cx;
    if (end == std::string::npos) break;
    // The next stop right of the pen, measured from the origin.
    int next;
    if (tab_count > 0 && tabs && tab < tab_count) {
      next = origin + tabs[tab++];
      while (next <= cx && tab < tab_count) next = origin + tabs[tab++];
      if (next <= cx) next = cx + 1;
    } else {
      // Reached once the given stops are used up, or when there were none. A single given stop
      // repeats at its own interval; otherwise stops come every eight average characters.
      const int step = tab_count == 1 && tabs ? tabs[0] : default_tab;
      // Gives the first multiple of step beyond the pen: 50 pixels from the origin with a step of
      // 48 leads to 96. A pen exactly on a stop moves on to the next one.
      next = origin + ((cx - origin) / step + 1) * step;
    }
    cx = next;
    start = end + 1;
  }
  return MAKELPARAM(cx - x, m.ascent + m.descent);
}

// Works in stages: strip the prefix characters, break the text into lines, measure them, and then
// either report the size for DT_CALCRECT or draw line by line. A negative count means the text
// ends at its NUL. The result is the total height of the lines.
int DrawTextA(HDC hdc, LPCSTR text, int count, RECT* rect, UINT format) {
  auto dc = GetDcObject(hdc);
  if (!dc || !text || !rect) return 0;
  std::string s = count < 0 ? std::string(text) : std::string(text, static_cast<size_t>(count));
  const LOGFONTA lf = FontOf(dc->state);
  const Metrics m = FontMetrics(lf);
  const int line_height = m.ascent + m.descent;
  // Prefix characters: "&x" underlines x (drawn here without the underline), "&&" is "&".
  int underline_at = -1;
  if (!(format & DT_NOPREFIX)) {
    std::string plain;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '&' && i + 1 < s.size()) {
        // Records the first marked character as an index into the stripped text: "&File" becomes
        // "File" with index 0. An "&" at the very end has nothing after it and stays as text.
        if (s[i + 1] != '&' && underline_at < 0) underline_at = static_cast<int>(plain.size());
        ++i;
      }
      plain.push_back(s[i]);
    }
    s = plain;
  }
  // Break into lines: at line feeds, and at blanks where a word would pass the right edge.
  std::vector<std::string> lines;
  const int width = rect->right - rect->left;
  std::string current;
  auto flush = [&] { lines.push_back(current); current.clear(); };
  if (format & DT_SINGLELINE) {
    for (char& c : s) if (c == '\n' || c == '\r') c = ' ';
    lines.push_back(s);
  } else {
    size_t i = 0;
    while (i <= s.size()) {
      // The last line is flushed here even when empty, so empty text counts as one line and text
      // that ends in a line feed gets an empty line after it.
      if (i == s.size()) { flush(); break; }
      if (s[i] == '\r') { ++i; continue; }
      if (s[i] == '\n') { flush(); ++i; continue; }
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\n' && s[j] != '\r') ++j;
      std::string word = s.substr(i, j - i);
      size_t k = j;
      while (k < s.size() && s[k] == ' ') ++k;
      const std::string spaces = s.substr(j, k - j);
      // The word is tried together with the line so far. An empty line takes the word regardless,
      // so a word wider than the rectangle stands on a line of its own and runs past the edge.
      if ((format & DT_WORDBREAK) && !current.empty() &&
          Extent(lf, current + word).cx > width) {
        while (!current.empty() && current.back() == ' ') current.pop_back();
        flush();
      }
      current += word + spaces;
      i = k;
    }
  }
  int max_width = 0;
  for (auto& line : lines) max_width = std::max<int>(max_width, Extent(lf, line).cx);
  const int total = line_height * static_cast<int>(lines.size());
  if (format & DT_CALCRECT) {
    // Only right and bottom are rewritten; left and top stay as the anchor, and nothing is drawn
    // or traced.
    rect->right = rect->left + max_width;
    rect->bottom = rect->top + total;
    return total;
  }
  TraceCall("DrawTextA " + std::to_string(rect->left) + " " + std::to_string(rect->top) + " " +
            std::to_string(rect->right) + " " + std::to_string(rect->bottom) + " " + s);
  int y = rect->top;
  if (format & DT_SINGLELINE) {
    // Vertical placement is honoured for single-line text only. A rectangle 21 high with a
    // 13-pixel line starts the text (21 - 13) / 2 = 4 below the top.
    if (format & DT_VCENTER) y = rect->top + (rect->bottom - rect->top - line_height) / 2;
    else if (format & DT_BOTTOM) y = rect->bottom - line_height;
  }
  // The clip and the alignment are changed for the drawing below, so the whole state is put back
  // at the end. A new return path after this point would have to restore it as well.
  const DcState saved = dc->state;
  if (!(format & DT_NOCLIP)) {
    RECT clip = {rect->left + dc->ox, rect->top + dc->oy, rect->right + dc->ox, rect->bottom + dc->oy};
    IntersectRect(&dc->state.clip, &dc->state.clip, &clip);
  }
  // x and y are worked out here as the top left of each line, so the caller's text alignment must
  // not shift them again in DrawTextAt.
  dc->state.align = 0;
  int offset = 0;
  for (const auto& line : lines) {
    const int w = Extent(lf, line).cx;
    int x = rect->left;
    if (format & DT_CENTER) x = rect->left + (width - w) / 2;
    else if (format & DT_RIGHT) x = rect->right - w;
    DrawTextAt(*dc, x, y, line);
    if (underline_at >= offset && underline_at < offset + static_cast<int>(line.size())) {
      const int ux = x + Extent(lf, line.substr(0, underline_at - offset)).cx;
      const int uw = std::max<int>(1, Extent(lf, line.substr(underline_at - offset, 1)).cx);
      FillPixels(*dc, {ux, y + m.ascent + 1, ux + uw, y + m.ascent + 2}, dc->state.text);
    }
    offset += static_cast<int>(line.size()) + 1;
    y += line_height;
  }
  dc->state = saved;
  return total;
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* old) {
  auto dc = GetDcObject(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->state.pos;
  dc->state.pos = {x, y};
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  auto dc = GetDcObject(hdc);
  if (!dc) return FALSE;
  TraceCall("LineTo " + std::to_string(dc->state.pos.x) + " " + std::to_string(dc->state.pos.y) +
            " " + std::to_string(x) + " " + std::to_string(y));
  auto pen = Object(dc->state.pen);
  if (pen && pen->style != PS_NULL) {
    cairo_t* cr = Begin(*dc);
    SetColor(cr, pen->color);
    cairo_set_line_width(cr, pen->width);
    if (pen->style == PS_DOT || pen->style == PS_DASH) {
      const double dash[] = {pen->style == PS_DOT ? 1.0 : 6.0, pen->style == PS_DOT ? 1.0 : 2.0};
      cairo_set_dash(cr, dash, 2, 0);
    }
    // Pixel centres; the end point is not drawn, as the platform's lines leave it.
    const double x0 = dc->state.pos.x + 0.5, y0 = dc->state.pos.y + 0.5;
    double x1 = x + 0.5, y1 = y + 0.5;
    // The end is pulled back by one pixel along the line, and the square cap then adds half a
    // pixel at each end. From (0,0) to (10,0) the stroke covers pixels 0 to 9. The length test
    // avoids dividing by zero when both points coincide.
    const double len = std::hypot(x1 - x0, y1 - y0);
    if (len > 0) {
      x1 -= (x1 - x0) / len;
      y1 -= (y1 - y0) / len;
    }
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    End(*dc, cr);
  }
  // The current position moves even when the pen is missing or null, so a chain of LineTo calls
  // keeps its shape.
  dc->state.pos = {x, y};
  return TRUE;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = GetDcObject(hdc);
  if (!dc) return FALSE;
  TraceCall("Rectangle " + std::to_string(left) + " " + std::to_string(top) + " " +
            std::to_string(right) + " " + std::to_string(bottom));
  auto brush = Object(dc->state.brush);
  auto pen = Object(dc->state.pen);
  // The interior is filled first and the frame is laid over its edge. The frame lies inside the
  // rectangle: with right = 10 and a one-pixel pen, the right side is column 9. A null brush or
  // null pen leaves its part out.
  if (brush && brush->style == 0) FillPixels(*dc, {left, top, right, bottom}, brush->color);
  if (pen && pen->style != PS_NULL) {
    const int w = pen->width;
    FillPixels(*dc, {left, top, right, top + w}, pen->color);
    FillPixels(*dc, {left, bottom - w, right, bottom}, pen->color);
    FillPixels(*dc, {left, top, left + w, bottom}, pen->color);
    FillPixels(*dc, {right - w, top, right, bottom}, pen->color);
  }
  return TRUE;
}

BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = GetDcObject(hdc);
  if (!dc || right <= left || bottom <= top) return FALSE;
  TraceCall("Ellipse " + std::to_string(left) + " " + std::to_string(top) + " " +
            std::to_string(right) + " " + std::to_string(bottom));
  cairo_t* cr = Begin(*dc);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  cairo_save(cr);
  cairo_translate(cr, (left + right) / 2.0, (top + bottom) / 2.0);
  // The radii are half a pixel short so that a one-pixel pen, which straddles the path, ends at
  // the rectangle's edge. From 0 to 10 the radius is 4.5 and the stroke reaches from 4 to 5 around
  // the centre.
  cairo_scale(cr, (right - left) / 2.0 - 0.5, (bottom - top) / 2.0 - 0.5);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // The scale is dropped before stroking while the path is kept; otherwise the pen's width would
  // be stretched along with the circle.
  cairo_restore(cr);
  auto brush = Object(dc->state.brush);
  auto pen = Object(dc->state.pen);
  if (brush && brush->style == 0) {
    SetColor(cr, brush->color);
    // Preserves the path, which the outline below strokes again.
    cairo_fill_preserve(cr);
  }
  if (pen && pen->style != PS_NULL) {
    SetColor(cr, pen->color);
    cairo_set_line_width(cr, pen->width);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);
  End(*dc, cr);
  return TRUE;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  auto dc = GetDcObject(hdc);
  auto b = Object(brush);
  if (!dc || !rect || !b || b->kind != Kind::kBrush) return 0;
  TraceCall("FillRect " + std::to_string(rect->left) + " " + std::to_string(rect->top) + " " +
            std::to_string(rect->right) + " " + std::to_string(rect->bottom));
  // A null brush paints nothing, yet the call still counts as a success.
  if (b->style == 0) FillPixels(*dc, *rect, b->color);
  return 1;
}

// Draws a one-unit frame inside the rectangle with a brush, independent of the selected pen.
int FrameRect(HDC hdc, const RECT* r, HBRUSH brush) {
  auto dc = GetDcObject(hdc);
  auto b = Object(brush);
  if (!dc || !r || !b || b->kind != Kind::kBrush) return 0;
  FillPixels(*dc, {r->left, r->top, r->right, r->top + 1}, b->color);
  FillPixels(*dc, {r->left, r->bottom - 1, r->right, r->bottom}, b->color);
  FillPixels(*dc, {r->left, r->top, r->left + 1, r->bottom}, b->color);
  FillPixels(*dc, {r->right - 1, r->top, r->right, r->bottom}, b->color);
  return 1;
}

BOOL InvertRect(HDC hdc, const RECT* r) {
  // Inverting the same rectangle twice restores the pixels of a bitmap target. The
  // destination-only operation needs neither brush nor source.
  return r && PatBlt(hdc, r->left, r->top, r->right - r->left, r->bottom - r->top, DSTINVERT);
}

BOOL DrawFocusRect(HDC hdc, const RECT* r) {
  auto dc = GetDcObject(hdc);
  if (!dc || !r) return FALSE;
  if (dc->target->vector) return TRUE;  // a focus mark has no place on paper
  // A dotted frame drawn by inverting every other pixel.
  cairo_surface_flush(dc->target->surface);
  // Writes the pixel directly, so origin, clip and surface bounds are applied by hand. Since it
  // inverts, a second DrawFocusRect with the same rectangle and clip removes the frame.
  auto flip = [&](int x, int y) {
    const int tx = x + dc->ox, ty = y + dc->oy;
    const RECT& c = dc->state.clip;
    if (tx < c.left || tx >= c.right || ty < c.top || ty >= c.bottom) return;
    if (tx < 0 || ty < 0 || tx >= dc->target->width || ty >= dc->target->height) return;
    dc->target->Row(ty)[tx] ^= 0xFFFFFF;
  };
  for (int x = r->left; x < r->right; x += 2) {
    flip(x, r->top);
    flip(x, r->bottom - 1);
  }
  // Starts two below the top and stops short of the bottom row because the horizontal passes
  // already cover those rows; inverting a corner a second time would cancel it.
  for (int y = r->top + 2; y < r->bottom - 1; y += 2) {
    flip(r->left, y);
    flip(r->right - 1, y);
  }
  cairo_surface_mark_dirty(dc->target->surface);
  return TRUE;
}

// Returns the colour actually stored, which on a monochrome bitmap is black or white. A point
// outside the clip or the surface gives 0xFFFFFFFF and draws nothing. On a page the pixel becomes
// a filled square one dot wide.
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  auto dc = GetDcObject(hdc);
  if (!dc) return 0xFFFFFFFF;
  if (dc->target->vector) {
    FillPixels(*dc, {x, y, x + 1, y + 1}, color);
    return color;
  }
  const int tx = x + dc->ox, ty = y + dc->oy;
  const RECT& c = dc->state.clip;
  if (tx < c.left || tx >= c.right || ty < c.top || ty >= c.bottom || tx < 0 || ty < 0 ||
      tx >= dc->target->width || ty >= dc->target->height)
    return 0xFFFFFFFF;
  cairo_surface_flush(dc->target->surface);
  uint32_t p = ToPixel(color);
  if (dc->target->mono) p = MonoOf(p);
  dc->target->Row(ty)[tx] = p;
  cairo_surface_mark_dirty(dc->target->surface);
  return ToColor(p);
}

// Checks the surface's bounds but not the clip, so clipped-away pixels can still be read. A page
// cannot be read and gives 0xFFFFFFFF.
COLORREF GetPixel(HDC hdc, int x, int y) {
  auto dc = GetDcObject(hdc);
  if (!dc || dc->target->vector) return 0xFFFFFFFF;
  const int tx = x + dc->ox, ty = y + dc->oy;
  if (tx < 0 || ty < 0 || tx >= dc->target->width || ty >= dc->target->height) return 0xFFFFFFFF;
  cairo_surface_flush(dc->target->surface);
  return ToColor(dc->target->Row(ty)[tx] & 0xFFFFFF);
}

BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
  // The source handle is 0, so an operation that reads a source makes Blit return failure.
  return Blit(hdc, x, y, width, height, 0, 0, 0, width, height, rop, "PatBlt");
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop) {
  return Blit(dest, x, y, width, height, src, sx, sy, width, height, rop, "BitBlt");
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw,
                int sh, DWORD rop) {
  // Zero sizes are refused up front, since BlitToPage divides by the source size to find its
  // scale.
  if (width == 0 || height == 0 || sw == 0 || sh == 0) return FALSE;
  return Blit(dest, x, y, width, height, src, sx, sy, sw, sh, rop, "StretchBlt");
}

// Can only shrink the clip. To widen it again, callers bracket the change with SaveDC and
// RestoreDC. The result tells whether anything is left to draw in.
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = GetDcObject(hdc);
  if (!dc) return ERROR_REGION;
  RECT r = {left + dc->ox, top + dc->oy, right + dc->ox, bottom + dc->oy};
  IntersectRect(&dc->state.clip, &dc->state.clip, &r);
  const RECT& c = dc->state.clip;
  return c.right <= c.left || c.bottom <= c.top ? NULLREGION : SIMPLEREGION;
}

int GetClipBox(HDC hdc, RECT* rect) {
  auto dc = GetDcObject(hdc);
  if (!dc || !rect) return ERROR_REGION;
  *rect = dc->state.clip;
  // Turns the stored target coordinates back into the caller's by taking off the origin.
  OffsetRect(rect, -dc->ox, -dc->oy);
  return rect->right <= rect->left || rect->bottom <= rect->top ? NULLREGION : SIMPLEREGION;
}

BOOL SetRect(RECT* r, int left, int top, int right, int bottom) {
  if (!r) return FALSE;
  *r = {left, top, right, bottom};
  return TRUE;
}
BOOL OffsetRect(RECT* r, int dx, int dy) {
  if (!r) return FALSE;
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
  return TRUE;
}
BOOL InflateRect(RECT* r, int dx, int dy) {
  if (!r) return FALSE;
  r->left -= dx;
  r->right += dx;
  r->top -= dy;
  r->bottom += dy;
  return TRUE;
}
// The left and top edges belong to the rectangle, the right and bottom ones do not, so adjoining
// rectangles do not both claim a point.
BOOL PtInRect(const RECT* r, POINT p) {
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // Computed in a local first, so out may be the same rectangle as a or b, as the clip code relies
  // on. Rectangles that merely touch count as empty and give all zeros.
  RECT r = {std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
            std::min(a->bottom, b->bottom)};
  if (r.right <= r.left || r.bottom <= r.top) {
    *out = {0, 0, 0, 0};
    return FALSE;
  }
  *out = r;
  return TRUE;
}

namespace kel::ui {

void EnableGdiTrace(bool on) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  g_trace = on;
}

// Hands over the collected lines and leaves the log empty by swapping; whether tracing is on does
// not change.
std::vector<std::string> TakeGdiTrace() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::vector<std::string> out;
  out.swap(Trace());
  return out;
}

// Returns the pixels row by row from the top, so the pixel at (x, y) is at index y * width + x. On
// a bad handle the result is empty and width and height are left unwritten.
std::vector<uint32_t> BitmapPixels(HBITMAP bitmap, int* width, int* height) {
  auto s = internal::BitmapSurface(bitmap);
  if (!s) return {};
  cairo_surface_flush(s->surface);
  std::vector<uint32_t> out;
  for (int y = 0; y < s->height; ++y)
    for (int x = 0; x < s->width; ++x) out.push_back(s->Row(y)[x] & 0xFFFFFF);
  if (width) *width = s->width;
  if (height) *height = s->height;
  return out;
}

}  // namespace kel::ui

// --- printing -----------------------------------------------------------------------------

namespace {

std::atomic<kel::ui::PrinterFault> g_printer_fault{kel::ui::PrinterFault::kNone};

// Consumes the pending fault only if it is the one asked about, so a set fault fails exactly one
// call. The exchange overwrites its first argument on a mismatch, hence the local copy.
bool TakeFault(kel::ui::PrinterFault f) {
  kel::ui::PrinterFault want = f;
  return g_printer_fault.compare_exchange_strong(want, kel::ui::PrinterFault::kNone);
}

// Lets only DCs made by CreateDCA through; others fail with ERROR_INVALID_HANDLE, the same error
// as an unknown handle.
std::shared_ptr<Dc> PrinterDc(HDC hdc) {
  auto dc = GetDcObject(hdc);
  if (dc && !dc->job) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return dc;
}

}  // namespace

namespace kel::ui {

void SetPrinterFaultForTesting(PrinterFault fault) { g_printer_fault = fault; }

std::string SpoolDirectory() {
  auto machine = kel::CurrentMachine();
  return (machine ? machine->root() : std::string(".")) + "/spool";
}

}  // namespace kel::ui

// The driver, device and settings arguments are ignored; the page comes from the [printer] section
// of the machine's configuration, or is portrait letter at 300 dpi when there is no machine.
HDC CreateDCA(LPCSTR, LPCSTR, LPCSTR, const void*) {
  auto job = std::make_shared<PrintJob>();
  if (auto machine = kel::CurrentMachine()) {
    const kel::IniFile& ini = machine->ini();
    const std::string paper = kel::ToLowerAscii(ini.Get("printer", "paper", "letter"));
    if (paper == "a4") job->width_pt = 595.28, job->height_pt = 841.89;
    const int dpi = std::atoi(ini.Get("printer", "dpi", "300").c_str());
    // Values outside 72 to 2400 keep the default, and so does text that is not a number, for which
    // atoi gives 0.
    if (dpi >= 72 && dpi <= 2400) job->dpi = dpi;
    if (kel::ToLowerAscii(ini.Get("printer", "orientation", "portrait")) == "landscape")
      std::swap(job->width_pt, job->height_pt);
  }
  // Until a document starts the DC measures text on a scratch surface of the page's size.
  auto dc = std::make_shared<Dc>();
  dc->target = std::make_shared<Surface>(1, 1, false);
  dc->state = DefaultState(*dc->target);
  // The page's size is carried by the clip, in dots, while the surface itself is a single pixel.
  dc->state.clip = {0, 0, job->dots_wide(), job->dots_high()};
  dc->job = job;
  return AddDc(dc);
}

// Opens the PDF and redirects the DC to it. The target is replaced only after the file has opened,
// so a failure leaves the DC as it was. One document can be open per DC; a second call fails until
// EndDoc or AbortDoc.
int StartDocA(HDC hdc, const DOCINFOA*) {
  auto dc = PrinterDc(hdc);
  if (!dc || dc->job->in_doc) return SP_ERROR;
  if (TakeFault(kel::ui::PrinterFault::kStartDoc)) {
    SetLastError(ERROR_NOT_READY);
    return SP_ERROR;
  }
  PrintJob& job = *dc->job;
  const std::string dir = kel::ui::SpoolDirectory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Jobs are numbered; the document's own name never reaches the file system.
  static std::atomic<int> counter{0};
  int n = 1;
  while (std::filesystem::exists(dir + "/job" + std::to_string(n) + ".pdf")) ++n;
  job.final_path = dir + "/job" + std::to_string(n) + ".pdf";
  // The process id and a counter keep temporary names apart between processes and between jobs
  // running in one process.
  job.temp_path = dir + "/.job" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".tmp";
  cairo_surface_t* pdf = cairo_pdf_surface_create(job.temp_path.c_str(), job.width_pt, job.height_pt);
  if (cairo_surface_status(pdf) != CAIRO_STATUS_SUCCESS) {
    // Cairo returns a surface object even on failure, and it still has to be released.
    cairo_surface_destroy(pdf);
    std::filesystem::remove(job.temp_path, ec);
    SetLastError(ERROR_ACCESS_DENIED);
    return SP_ERROR;
  }
  dc->target = std::make_shared<Surface>(pdf, job.dots_wide(), job.dots_high());
  // Callers draw in dots and the PDF is measured in points; at 300 dpi one dot is 72 / 300 = 0.24
  // points. Begin applies this scale.
  dc->scale = 72.0 / job.dpi;
  dc->state.clip = {0, 0, job.dots_wide(), job.dots_high()};
  job.in_doc = true;
  return n;
}

// Nothing needs preparing, as cairo has a blank page ready after the surface opens and after each
// EndPage. The call just confirms that a document is open.
int StartPage(HDC hdc) {
  auto dc = PrinterDc(hdc);
  return dc && dc->job->in_doc ? 1 : SP_ERROR;
}

int EndPage(HDC hdc) {
  auto dc = PrinterDc(hdc);
  if (!dc || !dc->job->in_doc) return SP_ERROR;
  if (TakeFault(kel::ui::PrinterFault::kEndPage)) {
    SetLastError(ERROR_NOT_READY);
    return SP_ERROR;
  }
  // Emits the page drawn so far and begins a blank one. The DC's state, with its colours, tools
  // and clip, carries over.
  cairo_surface_show_page(dc->target->surface);
  return 1;
}

int AbortDoc(HDC hdc) {
  auto dc = PrinterDc(hdc);
  if (!dc || !dc->job->in_doc) return SP_ERROR;
  // The surface is finished before its file is deleted, so cairo does not write to it afterwards.
  // The one-pixel target lets the DC go on measuring text and start another document.
  cairo_surface_finish(dc->target->surface);
  std::error_code ec;
  std::filesystem::remove(dc->job->temp_path, ec);
  dc->job->in_doc = false;
  dc->target = std::make_shared<Surface>(1, 1, false);
  return 1;
}

int EndDoc(HDC hdc) {
  auto dc = PrinterDc(hdc);
  if (!dc || !dc->job->in_doc) return SP_ERROR;
  cairo_surface_finish(dc->target->surface);
  // Write errors may show up only when the surface is finished, so the status is read after that
  // and before the target is replaced, which releases the surface.
  const bool ok = cairo_surface_status(dc->target->surface) == CAIRO_STATUS_SUCCESS;
  dc->target = std::make_shared<Surface>(1, 1, false);
  dc->job->in_doc = false;
  std::error_code ec;
  // The rename runs only if the PDF was written without error, and the comma then tests the error
  // code it set. In either failure the temporary file is removed and the job reported as failed.
  if (!ok || (std::filesystem::rename(dc->job->temp_path, dc->job->final_path, ec), ec)) {
    std::filesystem::remove(dc->job->temp_path, ec);
    return SP_ERROR;
  }
  return 1;
}
