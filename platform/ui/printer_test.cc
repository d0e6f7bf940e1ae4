// Printing to PDF: pages of [printer]'s size whose text reads back in order; a failed start
// writes nothing.
#include "platform/ui/printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/temp_machine.h"

namespace {

namespace fs = std::filesystem;

// Prints through the public GDI calls and then examines the outcome from outside, by running PDF
// tools on the spooled file or by looking at the spool directory. The first test sets paper and
// resolution in a temporary machine, prints two pages and checks page size, page count and text
// order. The second forces failures at the start of a document and the end of a page, then aborts.
// A command that cannot be started yields an empty string, which the text checks then report.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

void DrawPage(HDC hdc, const char* heading, const char* body) {
  const int dpi = GetDeviceCaps(hdc, LOGPIXELSY);
  // Twelve points at the printer's resolution: 12 * 200 / 72 gives 33 dots. The minus sign asks
  // for character height, not cell height.
  HFONT font = CreateFontA(-(12 * dpi / 72), 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  HGDIOBJ old = SelectObject(hdc, font);
  TextOutA(hdc, dpi, dpi, heading, static_cast<int>(std::strlen(heading)));
  SelectObject(hdc, old);
  DeleteObject(font);
  MoveToEx(hdc, dpi, dpi * 3 / 2, nullptr);
  LineTo(hdc, GetDeviceCaps(hdc, HORZRES) - dpi, dpi * 3 / 2);
  TextOutA(hdc, dpi, dpi * 2, body, static_cast<int>(std::strlen(body)));
  // A small bitmap, stretched to an inch.
  const uint8_t bits[] = {0xF0, 0, 0x90, 0, 0x90, 0, 0xF0, 0};
  // CreateBitmap expects rows padded to 16 bits, so each row of four pixels takes two bytes. The
  // set bits form a hollow square.
  HBITMAP mono = CreateBitmap(4, 4, 1, 1, bits);
  HDC mem = CreateCompatibleDC(0);
  HGDIOBJ was = SelectObject(mem, mono);
  EXPECT_TRUE(StretchBlt(hdc, dpi, dpi * 3, dpi, dpi, mem, 0, 0, 4, 4, SRCCOPY));
  SelectObject(mem, was);
  DeleteDC(mem);
  DeleteObject(mono);
}

TEST(PrinterTest, ATwoPageJobIsAPdfOfThePrintersPaperWithItsTextInOrder) {
  if (!fs::exists("/usr/bin/pdftotext")) GTEST_SKIP() << "poppler-utils are not installed";
  kel::testing::MachineOptions options;
  options.extra = {{"printer.paper", "a4"}, {"printer.dpi", "200"}};
  kel::testing::TempMachine machine(options);
  HDC hdc = CreateDCA("WINSPOOL", "Printer", nullptr, nullptr);
  ASSERT_NE(hdc, 0u);
  EXPECT_EQ(GetDeviceCaps(hdc, LOGPIXELSX), 200);
  // 210 / 25.4 * 200 is 1653.5 and 297 / 25.4 * 200 is 2338.6, both rounded to the nearest dot.
  EXPECT_EQ(GetDeviceCaps(hdc, HORZRES), 1654);  // 210 mm at 200 dpi
  EXPECT_EQ(GetDeviceCaps(hdc, VERTRES), 2339);  // 297 mm
  DOCINFOA doc{sizeof(DOCINFOA), "", nullptr, nullptr, 0};
  ASSERT_GT(StartDocA(hdc, &doc), 0);
  ASSERT_GT(StartPage(hdc), 0);
  DrawPage(hdc, "System Messages Report", "First page body");
  ASSERT_GT(EndPage(hdc), 0);
  ASSERT_GT(StartPage(hdc), 0);
  DrawPage(hdc, "Page 2", "Second page body");
  ASSERT_GT(EndPage(hdc), 0);
  ASSERT_GT(EndDoc(hdc), 0);
  DeleteDC(hdc);
  const std::string pdf = kel::ui::SpoolDirectory() + "/job1.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  // Kept for a person to look at.
  fs::create_directories(std::string(KEL_BIN_DIR) + "/../ui-shots");
  fs::copy_file(pdf, std::string(KEL_BIN_DIR) + "/../ui-shots/print-job.pdf", fs::copy_options::overwrite_existing);
  const std::string info = Output("pdfinfo '" + pdf + "'");
  std::string squeezed;  // pdfinfo's lines without their alignment blanks
  for (char ch : info)
    if (ch != ' ') squeezed.push_back(ch);
  EXPECT_NE(squeezed.find("Pages:2\n"), std::string::npos) << info;
  // PDF sizes are in points, 72 to the inch, so the result doesn't depend on the dpi: 210 / 25.4 *
  // 72 = 595.28.
  EXPECT_NE(squeezed.find("Pagesize:595.28x841.89pts(A4)"), std::string::npos) << info;
  const std::string text = Output("pdftotext -layout '" + pdf + "' -");
  const size_t a = text.find("System Messages Report"), b = text.find("First page body"),
               c = text.find("Page 2"), d = text.find("Second page body");
  // Checking the first and last text is enough: if either middle one were missing, its npos would
  // fail a comparison below.
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(d, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(text.find('\f'), std::string::npos);  // the page break
}

TEST(PrinterTest, FailedStartsAndAbortedJobsLeaveTheSpoolEmpty) {
  kel::testing::TempMachine machine;
  HDC hdc = CreateDCA("WINSPOOL", "Printer", nullptr, nullptr);
  DOCINFOA doc{sizeof(DOCINFOA), "x", nullptr, nullptr, 0};
  kel::ui::SetPrinterFaultForTesting(kel::ui::PrinterFault::kStartDoc);
  EXPECT_EQ(StartDocA(hdc, &doc), SP_ERROR);
  EXPECT_EQ(EndDoc(hdc), SP_ERROR);
  // The same call now succeeds, which shows that the injected fault lasts for one call.
  ASSERT_GT(StartDocA(hdc, &doc), 0);
  kel::ui::SetPrinterFaultForTesting(kel::ui::PrinterFault::kEndPage);
  TextOutA(hdc, 10, 10, "lost", 4);
  EXPECT_EQ(EndPage(hdc), SP_ERROR);
  EXPECT_GT(AbortDoc(hdc), 0);
  DeleteDC(hdc);
  const std::string dir = kel::ui::SpoolDirectory();
  // The directory may not exist at all, and that counts as empty; is_empty would throw on a
  // missing path.
  const bool empty = !fs::exists(dir) || fs::is_empty(dir);
  EXPECT_TRUE(empty);
}

}  // namespace
