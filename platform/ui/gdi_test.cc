// Drawing on small hand-made bitmaps: raster operations, colour and monochrome conversions,
// stretching, clipping, text and the call trace.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/gdi.h"

namespace {

// A 0xRRGGBB pixel of the bitmap.
std::vector<uint32_t> Pixels(HBITMAP b) { return kel::ui::BitmapPixels(b, nullptr, nullptr); }

// A colour bitmap from 0xRRGGBB pixels, row by row.
HBITMAP Colour(int w, int h, const std::vector<uint32_t>& px) {
  std::vector<uint8_t> bits;
  for (uint32_t p : px) {
    bits.push_back(p & 0xFF);
    bits.push_back((p >> 8) & 0xFF);
    bits.push_back((p >> 16) & 0xFF);
    bits.push_back(0);
  }
  return CreateBitmap(w, h, 1, 32, bits.data());
}

struct MemDc {
  explicit MemDc(HBITMAP b) : dc(CreateCompatibleDC(0)), bitmap(b) { old = SelectObject(dc, b); }
  ~MemDc() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
};

TEST(GdiTest, EachRasterOperationCombinesPatternSourceAndDestinationBitByBit) {
  // With pattern 0xF0, source 0xCC and destination 0xAA in every channel, each operation's
  // result is its own index byte (the high word's low byte of its code).
  struct Case {
    const char* name;
    DWORD rop;
    uint8_t expected;
  };
  const Case cases[] = {
      {"SRCCOPY", SRCCOPY, 0xCC},     {"SRCPAINT", SRCPAINT, 0xEE},
      {"SRCAND", SRCAND, 0x88},       {"SRCINVERT", SRCINVERT, 0x66},
      {"SRCERASE", SRCERASE, 0x44},   {"NOTSRCCOPY", NOTSRCCOPY, 0x33},
      {"NOTSRCERASE", NOTSRCERASE, 0x11}, {"MERGECOPY", MERGECOPY, 0xC0},
      {"MERGEPAINT", MERGEPAINT, 0xBB}, {"PATCOPY", PATCOPY, 0xF0},
      {"PATPAINT", PATPAINT, 0xFB},   {"PATINVERT", PATINVERT, 0x5A},
      {"DSTINVERT", DSTINVERT, 0x55}, {"BLACKNESS", BLACKNESS, 0x00},
      {"WHITENESS", WHITENESS, 0xFF},
  };
  for (const Case& c : cases) {
    MemDc src(Colour(2, 2, std::vector<uint32_t>(4, 0xCCCCCC)));
    MemDc dst(Colour(2, 2, std::vector<uint32_t>(4, 0xAAAAAA)));
    HBRUSH brush = CreateSolidBrush(RGB(0xF0, 0xF0, 0xF0));
    SelectObject(dst.dc, brush);
    ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 2, 2, src.dc, 0, 0, c.rop)) << c.name;
    const uint32_t e = c.expected * 0x010101u;
    EXPECT_EQ(Pixels(dst.bitmap), std::vector<uint32_t>(4, e)) << c.name;
    SelectObject(dst.dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(brush);
  }
}

TEST(GdiTest, ColourAndMonochromeConvertByTheDcColours) {
  const uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kGrey = 0xC0C0C0;
  // Colour to monochrome: the source's background colour becomes white, all else black.
  {
    MemDc src(Colour(2, 2, {kGrey, kRed, kGrey, kBlue}));
    SetBkColor(src.dc, RGB(0xC0, 0xC0, 0xC0));
    HDC probe = CreateCompatibleDC(0);
    MemDc mono(CreateCompatibleBitmap(probe, 2, 2));  // a fresh memory DC's bitmaps are monochrome
    DeleteDC(probe);
    BITMAP info{};
    GetObjectA(mono.bitmap, sizeof info, &info);
    EXPECT_EQ(info.bmBitsPixel, 1);
    ASSERT_TRUE(BitBlt(mono.dc, 0, 0, 2, 2, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(Pixels(mono.bitmap), (std::vector<uint32_t>{0xFFFFFF, 0, 0xFFFFFF, 0}));
  }
  // Monochrome to colour: white becomes the destination's background, black its text colour.
  {
    const uint8_t bits[] = {0x80, 0, 0x40, 0};  // rows of one word: (0,0) and (1,1) white
    MemDc mono(CreateBitmap(2, 2, 1, 1, bits));
    MemDc dst(Colour(2, 2, {0, 0, 0, 0}));
    SetTextColor(dst.dc, RGB(0xFF, 0, 0));
    SetBkColor(dst.dc, RGB(0, 0, 0xFF));
    ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 2, 2, mono.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(Pixels(dst.bitmap), (std::vector<uint32_t>{kBlue, kRed, kRed, kBlue}));
  }
}

TEST(GdiTest, StretchingBothWaysAndMirrored) {
  const uint32_t a = 0x110000, b = 0x002200, c = 0x000033, d = 0x444444;
  {
    MemDc src(Colour(2, 2, {a, b, c, d}));
    MemDc dst(Colour(4, 4, std::vector<uint32_t>(16, 0)));
    ASSERT_TRUE(StretchBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(Pixels(dst.bitmap), (std::vector<uint32_t>{a, a, b, b, a, a, b, b, c, c, d, d, c, c, d, d}));
  }
  {
    std::vector<uint32_t> px(16);
    for (int i = 0; i < 16; ++i) px[static_cast<size_t>(i)] = static_cast<uint32_t>(i + 1);
    MemDc src(Colour(4, 4, px));
    MemDc dst(Colour(2, 2, std::vector<uint32_t>(4, 0)));
    // Shrinking keeps the pixel under each destination pixel's centre: (1,1), (3,1), (1,3), (3,3).
    ASSERT_TRUE(StretchBlt(dst.dc, 0, 0, 2, 2, src.dc, 0, 0, 4, 4, SRCCOPY));
    EXPECT_EQ(Pixels(dst.bitmap), (std::vector<uint32_t>{6, 8, 14, 16}));
  }
  {
    MemDc src(Colour(2, 2, {a, b, c, d}));
    MemDc dst(Colour(2, 2, std::vector<uint32_t>(4, 0)));
    // A negative destination width mirrors left and right.
    ASSERT_TRUE(StretchBlt(dst.dc, 2, 0, -2, 2, src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(Pixels(dst.bitmap), (std::vector<uint32_t>{b, a, d, c}));
  }
}

TEST(GdiTest, ClippingAndTheBitmapsEdgesBoundEveryWrite) {
  MemDc dst(Colour(4, 4, std::vector<uint32_t>(16, 0xFFFFFF)));
  EXPECT_EQ(IntersectClipRect(dst.dc, 1, 1, 3, 3), SIMPLEREGION);
  ASSERT_TRUE(PatBlt(dst.dc, -5, -5, 20, 20, BLACKNESS));
  const uint32_t W = 0xFFFFFF;
  EXPECT_EQ(Pixels(dst.bitmap), (std::vector<uint32_t>{W, W, W, W, W, 0, 0, W, W, 0, 0, W, W, W, W, W}));
  RECT box;
  GetClipBox(dst.dc, &box);
  EXPECT_EQ(std::vector<LONG>({box.left, box.top, box.right, box.bottom}), std::vector<LONG>({1, 1, 3, 3}));
  // A source read past its own edge leaves those destination pixels as they were.
  MemDc src(Colour(2, 2, std::vector<uint32_t>(4, 0x123456)));
  MemDc wide(Colour(4, 1, std::vector<uint32_t>(4, W)));
  ASSERT_TRUE(BitBlt(wide.dc, 0, 0, 4, 1, src.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(Pixels(wide.bitmap), (std::vector<uint32_t>{0x123456, 0x123456, W, W}));
}

TEST(GdiTest, DibsBecomeBitmapsWithTheirRowsTheRightWayUp) {
  // A 2 x 2, 24-bit bottom-up DIB: red, green on top; blue, white below.
  const uint8_t dib[] = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0,
                         0, 0, 0xFF, 0, 0xFF, 0, 0, 0};
  HBITMAP b = kelCreateBitmapFromDib(dib, sizeof dib);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(Pixels(b), (std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}));
  DeleteObject(b);
  for (size_t n = 0; n < sizeof dib; ++n) EXPECT_EQ(kelCreateBitmapFromDib(dib, n), 0u) << n;
}

TEST(GdiTest, TextAndShapesAppearInTheTrace) {
  MemDc dst(Colour(64, 32, std::vector<uint32_t>(64 * 32, 0xFFFFFF)));
  kel::ui::EnableGdiTrace(true);
  kel::ui::TakeGdiTrace();
  HFONT font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "MS Sans Serif");
  SelectObject(dst.dc, font);
  TextOutA(dst.dc, 2, 3, "Hi", 2);
  Rectangle(dst.dc, 0, 20, 10, 30);
  MoveToEx(dst.dc, 0, 0, nullptr);
  LineTo(dst.dc, 5, 0);
  kel::ui::EnableGdiTrace(false);
  EXPECT_EQ(kel::ui::TakeGdiTrace(),
            (std::vector<std::string>{"TextOutA 2 3 Hi", "Rectangle 0 20 10 30", "LineTo 0 0 5 0"}));
  // The rectangle's outline is inside its right and bottom edges; a line leaves its end point.
  EXPECT_EQ(GetPixel(dst.dc, 9, 29), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dst.dc, 10, 29), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dst.dc, 4, 0), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dst.dc, 5, 0), RGB(255, 255, 255));
  SIZE size;
  ASSERT_TRUE(GetTextExtentPoint32A(dst.dc, "Hi", 2, &size));
  EXPECT_GT(size.cx, 4);
  SelectObject(dst.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
}

}  // namespace
