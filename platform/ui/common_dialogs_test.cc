// The print and font dialogs driven by the scripted user as a person would: what they start
// with, what they hand back, what they refuse, and that Cancel changes nothing.
#include "platform/ui/common_dialogs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>

#include "platform/ui/printer.h"
#include "platform/ui/screen.h"
#include "platform/ui/scripted_user.h"
#include "testing/temp_machine.h"

namespace {

// An upper limit in milliseconds, not a delay: a wait ends as soon as its condition holds.
constexpr DWORD kWait = 60000;

std::string Shot(const std::string& name) {
  const std::string dir = std::string(KEL_BIN_DIR) + "/../ui-shots";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

std::string SelectedText(HWND list) {
  const LRESULT i = SendMessageA(list, LB_GETCURSEL, 0, 0);
  if (i < 0) return "<none>";
  char buf[64] = {};
  SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
  return buf;
}

// A record that asks for the whole range and a printer DC. The limits are not checked here, so a
// test can pass them reversed to build a bad record.
PRINTDLGA PrintRecord(WORD min_page, WORD max_page) {
  PRINTDLGA pd{};
  pd.lStructSize = sizeof pd;
  pd.Flags = PD_ALLPAGES | PD_RETURNDC;
  pd.nMinPage = pd.nFromPage = min_page;
  pd.nMaxPage = pd.nToPage = max_page;
  return pd;
}

// One run of the print dialog: what is typed, which button ends it and what the record must hold
// afterwards. "to" is used only when "from" is set.
struct PrintCase {
  const char* name;
  const char* from;  // typed into "From:" (null: left alone)
  const char* to;
  const char* button;
  BOOL result;
  bool pages;
  WORD from_page, to_page;
};

// googletest finds this by its name and prints the case's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class PrintDialogTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintDialogTest, HandsBackTheRangeAndAPrinterDc) {
  const PrintCase& c = GetParam();
  kel::testing::TempMachine machine;
  PRINTDLGA pd = PrintRecord(1, 0xFFFF);
  // PrintDlgA blocks in its modal loop until the dialog closes, so it runs on a thread of its own
  // while this one plays the user. pd is shared by reference and is inspected only after
  // result.get(), when the other thread has finished with it.
  auto result = std::async(std::launch::async, [&pd] { return PrintDlgA(&pd); });
  const HWND dlg = kel::ui::WaitForWindow("Print", kWait);
  ASSERT_NE(dlg, 0u);
  ASSERT_TRUE(kel::ui::WaitForIdle(dlg, kWait));
  // It opens on the whole range.
  EXPECT_EQ(IsDlgButtonChecked(dlg, kPrintAllId), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(kel::ui::WindowText(GetDlgItem(dlg, kPrintFromId)), "1");
  EXPECT_EQ(kel::ui::WindowText(GetDlgItem(dlg, kPrintToId)), "65535");
  if (c.from) {
    ASSERT_TRUE(kel::ui::Click(GetDlgItem(dlg, kPrintFromId)));
    ASSERT_TRUE(kel::ui::PressKey(VK_END));
    // Five Backspaces clear the longest page number, 65535; once the field is empty the spare ones
    // have no effect.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(kel::ui::PressKey(VK_BACK));
    ASSERT_TRUE(kel::ui::Type(c.from));
    ASSERT_TRUE(kel::ui::PressKey(VK_TAB));
    ASSERT_TRUE(kel::ui::Type(c.to));  // Tab selects the whole of "To:"
    ASSERT_TRUE(kel::ui::WaitForIdle(dlg, kWait));
    // No radio button was clicked: the typing alone must have moved the choice from "All" to
    // "Pages".
    EXPECT_EQ(IsDlgButtonChecked(dlg, kPrintPagesId), static_cast<UINT>(BST_CHECKED));
    EXPECT_TRUE(kel::ui::SaveWindowPng(dlg, Shot(std::string("print-dialog-") + c.name + ".png")));
  }
  ASSERT_TRUE(kel::ui::Click(kel::ui::FindControlByText(dlg, c.button)));
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
  EXPECT_EQ(result.get(), c.result);
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ((pd.Flags & PD_PAGENUMS) != 0, c.pages);
  EXPECT_EQ(pd.nFromPage, c.from_page);
  EXPECT_EQ(pd.nToPage, c.to_page);
  if (c.result) {
    ASSERT_NE(pd.hDC, 0u);
    // Letter paper is 8.5 inches wide, and 8.5 * 300 = 2550 pixels.
    EXPECT_EQ(GetDeviceCaps(pd.hDC, HORZRES), 2550);  // letter at 300 dpi, the default printer
    DeleteDC(pd.hDC);
  } else {
    EXPECT_EQ(pd.hDC, 0u);
  }
}

// The cancelled case types the same pages as the "pages" case but expects 1 and 65535 back, which
// shows that the dialog writes to the record only on OK.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintDialogTest,
    ::testing::Values(PrintCase{"all", nullptr, nullptr, "OK", TRUE, false, 1, 0xFFFF},
                      PrintCase{"pages", "2", "3", "OK", TRUE, true, 2, 3},
                      PrintCase{"cancelled", "2", "3", "Cancel", FALSE, false, 1, 0xFFFF}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

TEST(PrintDialogRangeTest, APageOutsideTheRangeIsRefusedAndTheDialogStays) {
  kel::testing::TempMachine machine;
  PRINTDLGA pd = PrintRecord(1, 5);
  // Replaces the flags set by PrintRecord, so PD_RETURNDC is gone and hDC must still be 0 at the
  // end. The dialog must also open on "Pages" this time.
  pd.Flags = PD_PAGENUMS;  // no DC asked for
  pd.nFromPage = 2;
  pd.nToPage = 4;
  auto result = std::async(std::launch::async, [&pd] { return PrintDlgA(&pd); });
  const HWND dlg = kel::ui::WaitForWindow("Print", kWait);
  ASSERT_NE(dlg, 0u);
  ASSERT_TRUE(kel::ui::WaitForIdle(dlg, kWait));
  EXPECT_EQ(IsDlgButtonChecked(dlg, kPrintPagesId), static_cast<UINT>(BST_CHECKED));
  ASSERT_TRUE(kel::ui::Click(GetDlgItem(dlg, kPrintToId)));
  ASSERT_TRUE(kel::ui::PressKey(VK_END));
  // "To:" holds the single digit 4, so one Backspace empties it; the 9 typed next is above the
  // limit of 5.
  ASSERT_TRUE(kel::ui::PressKey(VK_BACK));
  ASSERT_TRUE(kel::ui::Type("9"));
  // Enter presses the default button, OK, from inside the edit field.
  ASSERT_TRUE(kel::ui::PressKey(VK_RETURN));
  // The refusal names the range; the dialog is still there with the bad page to mend.
  ASSERT_TRUE(kel::ui::AnswerMessageBox("Print", "OK", kWait));
  ASSERT_TRUE(kel::ui::WaitForIdle(dlg, kWait));
  // A wait of 0 only polls: PrintDlgA must not have returned after the refusal.
  EXPECT_NE(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_TRUE(IsWindowVisible(dlg));
  // No Backspace is needed, because the refusal selected the 9 and typing replaces it; otherwise
  // the field would read "95" or "59" and be refused again.
  ASSERT_TRUE(kel::ui::Type("5"));  // the bad page is selected again
  ASSERT_TRUE(kel::ui::PressKey(VK_RETURN));
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(pd.nFromPage, 2);
  EXPECT_EQ(pd.nToPage, 5);
  EXPECT_EQ(pd.hDC, 0u);
}

// These calls can run on the test's own thread, since each must return before a dialog opens. That
// also lets CommDlgExtendedError be read here, as its value is kept per thread.
TEST(CommonDialogArgumentsTest, BadRecordsAreRefusedWithoutADialog) {
  PRINTDLGA pd = PrintRecord(1, 5);
  pd.lStructSize = 4;
  EXPECT_FALSE(PrintDlgA(&pd));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
  // The first page is above the last, with the size correct again, so the range check is the one
  // that answers.
  pd = PrintRecord(6, 5);
  EXPECT_FALSE(PrintDlgA(&pd));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_INITIALIZATION);
  LOGFONTA lf{};
  CHOOSEFONTA cf{sizeof cf, 0, 0, &lf, 0, CF_INITTOLOGFONTSTRUCT};  // neither screen nor printer
  EXPECT_FALSE(ChooseFontA(&cf));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_INITIALIZATION);
  // The flags are now valid, which leaves the null lpLogFont as the only reason to refuse.
  cf.Flags = CF_SCREENFONTS;
  cf.lpLogFont = nullptr;
  EXPECT_FALSE(ChooseFontA(&cf));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_INITIALIZATION);
  EXPECT_EQ(kel::ui::WindowCount(), 0);
}

// The three lists' selections: face, style and size.
void ExpectSelections(HWND dlg, const char* face, const char* style, const char* size) {
  EXPECT_EQ(SelectedText(GetDlgItem(dlg, kFontFaceId)), face);
  EXPECT_EQ(SelectedText(GetDlgItem(dlg, kFontStyleId)), style);
  EXPECT_EQ(SelectedText(GetDlgItem(dlg, kFontSizeId)), size);
}

TEST(FontDialogTest, OpensOnTheCallersFontAndHandsBackTheChoice) {
  kel::testing::TempMachine machine;  // 96 dpi screen
  LOGFONTA lf{};
  std::strcpy(lf.lfFaceName, "MS Sans Serif");
  // Negative means character height; (16 * 72 + 48) / 96 gives the 12 points expected below.
  lf.lfHeight = -16;
  lf.lfWeight = FW_NORMAL;
  // A marker value in a field the dialog does not offer, checked at the end to prove that it
  // passes through.
  lf.lfOutPrecision = 3;
  CHOOSEFONTA cf{sizeof cf, 0, 0, &lf, 0, CF_SCREENFONTS | CF_INITTOLOGFONTSTRUCT};
  auto result = std::async(std::launch::async, [&cf] { return ChooseFontA(&cf); });
  const HWND dlg = kel::ui::WaitForWindow("Font", kWait);
  ASSERT_NE(dlg, 0u);
  ASSERT_TRUE(kel::ui::WaitForIdle(dlg, kWait));
  ExpectSelections(dlg, "MS Sans Serif", "Regular", "12");  // 16 pixels at 96 dpi
  EXPECT_TRUE(kel::ui::SaveWindowPng(dlg, Shot("font-dialog-initial.png")));
  // The picks only change the lists and the sample; lf is written when OK is clicked.
  ASSERT_TRUE(kel::ui::PickItem(GetDlgItem(dlg, kFontFaceId), "Times New Roman"));
  ASSERT_TRUE(kel::ui::PickItem(GetDlgItem(dlg, kFontStyleId), "Bold Italic"));
  ASSERT_TRUE(kel::ui::PickItem(GetDlgItem(dlg, kFontSizeId), "14"));
  ASSERT_TRUE(kel::ui::WaitForIdle(dlg, kWait));
  EXPECT_TRUE(kel::ui::SaveWindowPng(dlg, Shot("font-dialog-chosen.png")));
  ASSERT_TRUE(kel::ui::Click(kel::ui::FindControlByText(dlg, "OK")));
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_STREQ(lf.lfFaceName, "Times New Roman");
  EXPECT_EQ(lf.lfHeight, -19);  // 14 points at 96 dpi, rounded
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  EXPECT_EQ(lf.lfItalic, 1);
  EXPECT_EQ(lf.lfOutPrecision, 3);  // the caller's other fields stay
  EXPECT_EQ(cf.iPointSize, 140);
}

TEST(FontDialogTest, CancelLeavesTheRecordAndAnUnknownFaceIsOffered) {
  kel::testing::TempMachine machine;
  LOGFONTA lf{};
  std::strcpy(lf.lfFaceName, "Lucida Console");
  lf.lfHeight = -13;  // 10 points at 96 dpi (9.75 rounds up)
  lf.lfWeight = FW_BOLD;
  // A copy of the whole record, so that the comparison at the end covers every field and not just
  // those the dialog edits.
  const LOGFONTA before = lf;
  CHOOSEFONTA cf{sizeof cf, 0, 0, &lf, 0, CF_SCREENFONTS | CF_INITTOLOGFONTSTRUCT};
  auto result = std::async(std::launch::async, [&cf] { return ChooseFontA(&cf); });
  const HWND dlg = kel::ui::WaitForWindow("Font", kWait);
  ASSERT_NE(dlg, 0u);
  ASSERT_TRUE(kel::ui::WaitForIdle(dlg, kWait));
  ExpectSelections(dlg, "Lucida Console", "Bold", "10");
  // Leaves a pending change in the dialog, so Escape has something to discard; without it an
  // unchanged record would prove little.
  ASSERT_TRUE(kel::ui::PickItem(GetDlgItem(dlg, kFontSizeId), "72"));
  ASSERT_TRUE(kel::ui::PressKey(VK_ESCAPE));
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(std::memcmp(&lf, &before, sizeof lf), 0);
}

}  // namespace
