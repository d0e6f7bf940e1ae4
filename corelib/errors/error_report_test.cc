/*
 * Checks the text of error reports character by character, in several report forms, against a
 * message database built for the test. Messages() lists severities, titles and texts;
 * ReportWriterTest copies them into records_, a test may add more, and Use() then writes and opens
 * the database, which has to happen before an error is described. Errors are created with codes
 * that lead to those records, and the expected strings show which sections a severity's flag words
 * switch on. Two table-driven tests cover how a description is joined with its captured arguments
 * and how long text is wrapped.
 */
#include "corelib/errors/error_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corelib/base/memory.h"
#include "corelib/base/path_record.h"
#include "corelib/errors/error_object.h"
#include "corelib/errors/message_fixture.h"
#include "platform/win32/crt/crt.h"

namespace corelib {
namespace {

constexpr uint32_t kListFull = 0x1A0002;    // CL-2, with every kind of text
constexpr uint32_t kListLong = 0x1A0005;    // CL-5, a long description and numbered steps
constexpr uint32_t kListDebug = 0x1A0006;   // CL-6, severity with the debug sections
constexpr uint32_t kListUntitled = 0x1A0007;  // CL-7, a severity without a title text
constexpr uint32_t kValueBad = 0xD0002;     // EH-2, "%s" in its text
constexpr uint32_t kUnfinished = 0xD0005;   // EH-5
constexpr uint32_t kStops = 0xD0008;        // EH-8, its severity does not continue the chain
constexpr uint32_t kFitBase = 0x5A0000;     // description fit cases
constexpr uint32_t kWrapBase = 0x5B0000;    // wrapping cases

// The record type says what an id stands for: 8 is a severity, 16 a header, 32 a title, 48 a
// description, 64 a recommendation and 112 the alternate description. A header does not hold texts
// but the ids of its severity, category, description and recommendation, so kStops can borrow the
// description of kUnfinished. Id 0 means none. Severity 14 names title 99, which has no record on
// purpose. Severity 13 has 0x006 where severity 10 has 0x106 for dialogs; the missing 0x100 is the
// bit that lets a report go on along the chain.
std::vector<TestRecord> Messages() {
  return {
      SeverityRecordOf(10, 10, 4, 0x106, 0x1B47, 0xC4F),
      TextRecord(32, 10, "SEVERE"),
      SeverityRecordOf(12, 12, 8, 0x106, 0xB2, 0xC4F),
      TextRecord(32, 12, "FAULT"),
      SeverityRecordOf(13, 10, 4, 0x006, 0x006, 0x006),
      SeverityRecordOf(14, 99, 4, 0x106, 0x1B47, 0xC4F),
      TextRecord(32, 0x1A0000, "List Error"),
      TextRecord(32, 0xD0000, "Error Handler"),
      TextRecord(1, 0xD0100, "Text and arguments differ: "),
      HeaderRecord(kListFull, 10, 0x1A0000, kListFull, kListFull),
      TextRecord(48, kListFull, "Cannot add <%s> to the list of %lu entries."),
      TextRecord(64, kListFull, "Free some entries."),
      TextRecord(112, kListFull, "List %s is full (%lu)."),
      HeaderRecord(kListLong, 10, 0x1A0000, kListLong, kListLong),
      TextRecord(48, kListLong,
                 "The list cannot grow because the memory handler refused a block of the size "
                 "asked for."),
      TextRecord(64, kListLong, "Do this:\n1. Stop the service.\n2. Start it again, then retry."),
      HeaderRecord(kListDebug, 12, 0x1A0000, 0, 0),
      HeaderRecord(kListUntitled, 14, 0, kListUntitled, 0),
      TextRecord(48, kListUntitled, "No title."),
      HeaderRecord(kValueBad, 10, 0xD0000, kValueBad, 0),
      TextRecord(48, kValueBad, "Value %s is bad."),
      HeaderRecord(kUnfinished, 10, 0xD0000, kUnfinished, 0),
      TextRecord(48, kUnfinished, "Unable to finish."),
      HeaderRecord(kStops, 13, 0xD0000, kUnfinished, 0),
  };
}

// Starts each test from the common records. Additions to records_ count only if they are made
// before Use(), which writes the database once from the list as it then stands.
class ReportWriterTest : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    records_ = Messages();
  }
  void Use() { UseMessages(records_); }
  // A code of its own whose description is the text.
  void AddDescription(uint32_t code, const std::string& text) {
    // Severity 10 supplies the SEVERE title; category and recommendation are 0, so a report of
    // this code has neither.
    records_.push_back(HeaderRecord(code, 10, 0, code, 0));
    records_.push_back(TextRecord(48, code, text));
  }
  std::vector<TestRecord> records_;
};

std::string Description(ErrorObject* error) {
  // Filled with a nonzero byte, so the string can only end at a terminator that EH_GetDescription
  // wrote itself.
  std::vector<char> buffer(kDescriptionSize, '\x7F');
  EH_GetDescription(error, buffer.data());
  return buffer.data();
}

// Consumes the error: the whole chain is freed after the report, so the pointer is dead
// afterwards. Tests that need several reports of one error call ChainReportText instead and use
// this for the last one.
std::string Report(ErrorObject* error, int form) {
  std::string text = ChainReportText(error, form);
  EH_Free(error);
  return text;
}

TEST_F(ReportWriterTest, AChainIsWrittenFromItsLastErrorBackToItsHead) {
  Use();
  // This is DB-24, module 8 and number 0x18. It has no record in Messages(), yet the report below
  // has a severity, a category and a text for it, so those do not come from the test's list.
  ErrorObject* chain = EH_Create(0x80018, nullptr, "%s%s", "Control Database", "C:\\KEL");
  EH_Chain(&chain, EH_Create(kListFull, nullptr, "%s%l", "job", 12));
  EH_Chain(&chain, EH_Create(kUnfinished, nullptr, nullptr));
  EXPECT_EQ(Report(chain, kDialogForm),
            "\n"
            "\nSEVERE:         (1 of 3)   EH-5           Error Handler"
            "\nDESCRIPTION:    Unable to finish."
            "\n"
            "\nSEVERE:         (2 of 3)   CL-2           List Error"
            "\nDESCRIPTION:    Cannot add <job> to the list of 12 entries."
            "\n"
            "\nERROR:          (3 of 3)   DB-24          Database Error"
            "\nDESCRIPTION:    The <Control Database> located in <C:\\KEL> does not"
            "\n                exist.");

  // An error whose flag word lacks the continue bit ends the chain's report.
  chain = EH_Create(kListFull, nullptr, "%s%l", "job", 12);
  // The stopping error is the last one and so is reported first; the error before it is left out,
  // but the count still says "1 of 2" because it covers the whole chain.
  EH_Chain(&chain, EH_Create(kStops, nullptr, nullptr));
  EXPECT_EQ(Report(chain, kDialogForm),
            "\n"
            "\nSEVERE:         (1 of 2)   EH-8           Error Handler"
            "\nDESCRIPTION:    Unable to finish.");

  // No title text, no category; a system code has a severity of its own (no alternate form).
  EXPECT_EQ(Report(EH_Create(kListUntitled, nullptr, nullptr), kDialogForm),
            "\n"
            "\nUNKNOWN:        (1 of 1)   CL-7           "
            "\nDESCRIPTION:    No title.");
  EXPECT_EQ(Report(EH_Create(NtCode(5), nullptr, nullptr), kDialogForm),
            "\n"
            "\nWARNING:        (1 of 1)   NT-5           "
            "\nDESCRIPTION:    Access is denied.");
  // Nothing is switched on for this form, and what remains is the single line break that opens a
  // report.
  EXPECT_EQ(Report(EH_Create(NtCode(5), nullptr, nullptr), kAlternateForm), "\n");
}

TEST_F(ReportWriterTest, LogPrintedAlternateAndTaggedForms) {
  Use();
  // Fixes the time and the application name, which would otherwise vary from run to run. Only
  // kListFull gets arguments, since its texts hold two conversions and the others used here hold
  // none.
  auto make = [](uint32_t code) {
    ErrorObject* error = code == kListFull ? EH_Create(code, nullptr, "%s%l", "job", 12)
                                           : EH_Create(code, nullptr, nullptr);
    error->time = 795277500;  // Wednesday 15 March 1995, 14:25:00 (the tests run in UTC)
    error->application_name = DuplicateText("KELPREP");
    return error;
  };
  // The host's view of C:\prog\NOTES.TXT, as the fixture maps drive C to this directory. The error
  // itself must carry the drive letter form.
  const std::string attachment_file = drive_.path() + "/prog/NOTES.TXT";
  {
    std::ofstream out(attachment_file);
    out << "first line\nsecond line\n";
  }
  ErrorObject* error = make(kListFull);
  error->attachment = PATH_New(1024);
  PATH_SetText(error->attachment, "C:\\prog\\NOTES.TXT");
  error->remove_attachment = 0;
  // The expected pieces are kept apart because the forms share them and differ in which they
  // include. The operation id is zeros throughout, as no id is set on these errors.
  const std::string head =
      "\n"
      "\nTIME:           Wednesday March 15, 1995 at 14:25:00";
  const std::string code_line = "\nSEVERE:         (1 of 1)   CL-2           List Error";
  const std::string description =
      "\nDESCRIPTION:    Cannot add <job> to the list of 12 entries.";
  const std::string attachment = "\n\nATTACHMENT:\nfirst line\nsecond line\n\n";
  EXPECT_EQ(ChainReportText(error, kLogForm),
            head + "\nAPPLICATION:    KELPREP        OPERATION ID:   000000:000000:000000:000" +
                code_line + description + attachment);
  EXPECT_EQ(ChainReportText(error, 7), ChainReportText(error, kLogForm));
  // The printed form differs from the log form only by the recommendation, which goes between
  // description and attachment.
  EXPECT_EQ(ChainReportText(error, kPrintedForm),
            head + "\nAPPLICATION:    KELPREP        OPERATION ID:   000000:000000:000000:000" +
                code_line + description + "\nRECOMMENDATION: Free some entries." + attachment);
  // Here the description comes from the type 112 record, filled from the same two captured
  // arguments. The operation id and the attachment are left out.
  EXPECT_EQ(ChainReportText(error, kAlternateForm),
            head + "\nAPPLICATION:    KELPREP        " + code_line +
                "\nDESCRIPTION:    List job is full (12)." +
                "\nRECOMMENDATION: Free some entries.");
  // The tagged form has no time, application or attachment, and the recommendation follows the
  // description on a line without a tag of its own.
  EXPECT_EQ(ChainReportText(error, kTaggedForm),
            "\n"
            "\n@ERR = CL-2"
            "\n@ERRDESC = Cannot add <job> to the list of 12 entries."
            "\nFree some entries.");
  // The error still holds the path, so the next report has to cope with a file that has gone and
  // says so in place of the contents.
  std::remove(attachment_file.c_str());
  EXPECT_EQ(Report(error, kLogForm),
            head + "\nAPPLICATION:    KELPREP        OPERATION ID:   000000:000000:000000:000" +
                code_line + description +
                "\n\nATTACHMENT:\nAttached file <C:\\prog\\NOTES.TXT> does not exist.\n\n");

  // Tagged lines: a blank joins wrapped lines, "<r>" marks a break of the text or a numbered step.
  EXPECT_EQ(Report(make(kListLong), kTaggedForm),
            "\n"
            "\n@ERR = CL-5"
            "\n@ERRDESC = The list cannot grow because the memory handler refused a block of "
            "the size asked for."
            "\nDo this:<r>1. Stop the service.<r>2. Start it again, then retry.");
  // The first line holds 55 characters; a blank and the "a" would make 57, over the limit of 56.
  // Continuation lines are indented by 16 blanks, the width of the headings.
  EXPECT_EQ(Report(make(kListLong), kPrintedForm),
            head + "\nAPPLICATION:    KELPREP        OPERATION ID:   000000:000000:000000:000" +
                "\nSEVERE:         (1 of 1)   CL-5           List Error" +
                "\nDESCRIPTION:    The list cannot grow because the memory handler refused" +
                "\n                a block of the size asked for." +
                "\nRECOMMENDATION: Do this:" +
                "\n                1. Stop the service." +
                "\n                2. Start it again, then retry.");
}

TEST_F(ReportWriterTest, DebugSectionsCopyTheDebugFile) {
  Use();
  // Severity 12 has the log word 0xB2 instead of the 0x1B47 of severity 10, so the same form
  // writes debug sections and no time or application lines. The header's description id is 0,
  // hence no DESCRIPTION line either.
  ErrorObject* error = EH_Create(kListDebug, nullptr, nullptr);
  error->debug_file = PATH_New(1024);
  PATH_SetText(error->debug_file, "C:\\prog\\TMP00001");
  // The name has a drive letter, so it is opened through the crt layer that knows the mapped
  // drives; the FILE it returns works with the standard functions.
  FILE* file = kel::crt::fopen(PATH_GetText(error->debug_file), "wt");
  ASSERT_NE(file, nullptr);
  std::fputs("trace text\nmore\n", file);
  std::fclose(file);
  error->errno_value = 2;
  error->address_word = 0x1234ABCD;
  const std::string debug =
      "\n"
      "\nFAULT:          (1 of 1)   CL-6           List Error"
      "\nDEBUG:          The following debug information is for Kelmarsden Support."
      "\n                OS Error    : 0x0002"
      "\n                Address     : 1234ABCD";
  EXPECT_EQ(ChainReportText(error, kLogForm), debug + "trace text\nmore\n");
  // Without its file the section is left out; the heading stays.
  kel::crt::remove(PATH_GetText(error->debug_file));
  EXPECT_EQ(Report(error, kLogForm), debug);
}

TEST_F(ReportWriterTest, ADescriptionIsAFormatOnlyWhenItFitsTheCapturedArguments) {
  // When text and arguments do not fit, the description is the type 1 text, then the message with
  // each % turned into _, then the arguments in angle brackets: "Value %s is bad." with 42 gives
  // "Value _s is bad." and "<42> ". Without a record, the error's own format is cut at its
  // conversions, and literal text after a conversion stays with that argument: "Cannot open %s:
  // %d" gives "<Cannot open > <a.txt: > <5> ".
  struct Case {
    const char* found;  // null: no description record
    std::function<ErrorObject*(uint32_t)> make;
    const char* expected;
  } cases[] = {
      {"Count: %5u.", [](uint32_t c) { return EH_Create(c, nullptr, "%d", 7); }, "Count:     7."},
      {"%lu items", [](uint32_t c) { return EH_Create(c, nullptr, "%l", 12); }, "12 items"},
      {"%.2f done", [](uint32_t c) { return EH_Create(c, nullptr, "%g", 2.5); }, "2.50 done"},
      {"100%% of %d", [](uint32_t c) { return EH_Create(c, nullptr, "%d", 7); }, "100% of 7"},
      // An argument's text is data, never a format.
      {"Name <%s>", [](uint32_t c) { return EH_Create(c, nullptr, "%s", "%n%s"); },
       "Name <%n%s>"},
      // Letters that the captured kind does not take, conversions that read their width from
      // the arguments or write through them, and counts that differ do not fit.
      {"%ld items", [](uint32_t c) { return EH_Create(c, nullptr, "%d", 7); },
       "Text and arguments differ: _ld items\n\n<7> "},
      {"Name %*s", [](uint32_t c) { return EH_Create(c, nullptr, "%s", "a"); },
       "Text and arguments differ: Name _*s\n\n<a> "},
      {"Got %d%hn", [](uint32_t c) { return EH_Create(c, nullptr, "%d%d", 1, 2); },
       "Text and arguments differ: Got _d_hn\n\n<1> <2> "},
      {"Got %d %d %s", [](uint32_t c) { return EH_Create(c, nullptr, "%d%d", 1, 2); },
       "Text and arguments differ: Got _d _d _s\n\n<1> <2> "},
      {"Only %d", [](uint32_t c) { return EH_Create(c, nullptr, "%d%d", 1, 2); },
       "Text and arguments differ: Only _d\n\n<1> <2> "},
      {"Value %s is bad.", [](uint32_t c) { return EH_Create(c, nullptr, "%d", 42); },
       "Text and arguments differ: Value _s is bad.\n\n<42> "},
      // Arguments not captured: the text is written as it stands.
      {"Value %s here", [](uint32_t c) { return EH_Create(c, nullptr, "%x", 5); },
       "Value %s here"},
      {"Plain %d", [](uint32_t c) { return EH_Create(c, nullptr, nullptr); }, "Plain %d"},
      // No record: the error's own format as its argument list, or nothing.
      {nullptr, [](uint32_t c) { return EH_Create(c, nullptr, "Cannot open %s: %d", "a.txt", 5); },
       "<Cannot open > <a.txt: > <5> "},
      {nullptr, [](uint32_t c) { return EH_Create(c, nullptr, "%x", 5); }, ""},
      {nullptr, [](uint32_t c) { return EH_Create(c, nullptr, nullptr); }, ""},
  };
  // Records must exist before Use() and errors can be described only after it, so the table is
  // walked twice. Both walks count up from the same base and step for cases without a record too,
  // which keeps case n at kFitBase + n.
  uint32_t code = kFitBase;
  for (const Case& c : cases) {
    ++code;
    if (c.found != nullptr) AddDescription(code, c.found);
  }
  Use();
  code = kFitBase;
  for (const Case& c : cases) {
    ErrorObject* error = c.make(++code);
    EXPECT_EQ(Description(error), c.expected) << (c.found ? c.found : "(none)");
    EH_Free(error);
  }
  // Without a record and a format, a system code shows the system's text.
  ErrorObject* error = EH_Create(NtCode(5), nullptr, nullptr);
  EXPECT_EQ(Description(error), "Access is denied.");
  EH_Free(error);
  // The description buffer always ends within its 2048 characters.
  error = EH_Create(kFitBase + 1, nullptr, "%s", std::string(3000, 'x').c_str());
  EXPECT_EQ(Description(error).size(), kDescriptionSize - 1);
  EH_Free(error);
}

TEST_F(ReportWriterTest, DescriptionsWrapAtFiftySixColumns) {
  const std::string a60(60, 'A');
  const std::string a50(50, 'a');
  const std::string b56(56, 'b');
  // A line breaks at a blank or after a slash, backslash or hyphen, which stays on the line: 50
  // letters, a blank and "well-" make exactly 56. A word without such a place is cut at 56. Tab
  // stops are 4 apart, so "ab" and a tab reach column 4, while a tab at 53 would reach 56 and ends
  // the line instead. Blanks around a line are dropped, an empty line is kept, and an empty text
  // has no DESCRIPTION heading at all.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {a60 + " then", {a60.substr(0, 56), "AAAA then"}},
      {"Copy failed for /usr/local/share/kelmarsden/messages/HOLFNDX.RSF today",
       {"Copy failed for /usr/local/share/kelmarsden/messages/", "HOLFNDX.RSF today"}},
      {"Drive C:\\KELMARSDEN\\PROGRAM\\MESSAGES\\DATABASE\\HOLFNDX.RSF is full",
       {"Drive C:\\KELMARSDEN\\PROGRAM\\MESSAGES\\DATABASE\\", "HOLFNDX.RSF is full"}},
      {a50 + " well-known", {a50 + " well-", "known"}},
      {a50 + " bc\tnext", {a50 + " bc", "next"}},  // a tab at column 53 ends the line
      {"ab\tcd", {"ab  cd"}},
      {b56 + "\nnext", {b56, "next"}},  // the break of a full line is its own
      {"   lead  \n\nafter", {"lead", "", "after"}},
      {"", {}},
  };
  uint32_t code = kWrapBase;
  for (const Case& c : cases) {
    ++code;
    records_.push_back(HeaderRecord(code, 10, 0, code, 0));
    records_.push_back(TextRecord(48, code, c.text));
  }
  Use();
  code = kWrapBase;
  for (const Case& c : cases) {
    ErrorObject* error = EH_Create(++code, nullptr, nullptr);
    char code_text[kCodeTextSize];
    std::string expected =
        "\n\nSEVERE:         (1 of 1)   " + std::string(EH_FormatCode(error, code_text));
    // The code is padded to 13 columns and followed by two blanks and an empty category. "WORM-1"
    // for 0x5B0001 has 6 characters, so 9 blanks follow. The size of code_text is valid here
    // because EH_FormatCode filled it just above.
    expected.resize(expected.size() + 13 - std::string(code_text).size() + 2, ' ');
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // An empty line in the middle still gets its 16 blanks of indentation.
      expected += (i == 0 ? "\nDESCRIPTION:    " : "\n                ") + c.lines[i];
    }
    EXPECT_EQ(Report(error, kDialogForm), expected) << c.text;
  }
}

}  // namespace
}  // namespace corelib
