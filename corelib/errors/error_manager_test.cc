/*
 * Checks the error manager against message databases on a temporary machine, comparing whole
 * report texts where the layout matters. ReportTest writes a small database of its own and covers
 * chain order, arguments that do not match, wrapping and section flags. ManagerFlowTest builds on
 * MessageFixture and follows a report through stamps, counters, hooks, log and display. The
 * callbacks note their calls in file-level variables, which have to be reset before they are used
 * again.
 */
#include "corelib/errors/error_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "corelib/base/path_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_object.h"
#include "corelib/errors/message_fixture.h"
#include "corelib/errors/resource_file.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

std::string Report(ErrorObject* chain, int form) { return ChainReportText(chain, form); }

// Returns a new record that somebody must free: a manager frees the one given as its program
// directory, while log paths are freed by the tests.
PathRecord* Directory(const char* text) {
  PathRecord* path = PATH_New(1024);
  PATH_SetText(path, text);
  return path;
}

// A machine with a small message database of its own beside the built-in records.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
    // The database is written through one ResourceFile, which is then freed, and read through a
    // second one. Making that one current is what lets the manager's lookups find these records.
    ResourceFile* build = RSC_New(Directory("C:\\prog"), "4.0a");
    ASSERT_EQ(DB_CreateFiles(&build->database->base), nullptr);
    // Category 0x80000 is not written here; it comes from the built-in records and gives the
    // "Database Error" in the expected texts.
    Header(0x1234, 5, 0x80000, 0x1234, 0x1234);
    Text(build, 48, 0x1234, "Value %s here");
    Text(build, 64, 0x1234, "Try again.");
    Header(0x1235, 5, 0, 0x1235, 0);
    // 60 letters without a break exceed the 56 columns and force a cut inside the word.
    Text(build, 48, 0x1235, std::string(60, 'a') + " tail");
    Header(0x1236, 5, 0, 0x1236, 0);
    Text(build, 48, 0x1236, "C:/first/second/third/fourth/fifth/sixth/seventh/eighth/ninth");
    Header(0x1237, 5, 0, 0x1237, 0);
    // After 53 letters the tab's next stop is 56, the full width, so the tab has to act as a line
    // break.
    Text(build, 48, 0x1237, std::string(53, 'b') + "\tnext");
    Header(0x1238, 9, 0, 0x1238, 0);
    // A severity in its stored little-endian form: title 5, class 4, dialog 0, log 0x1B47,
    // alternate 0xC4F. The dialog word of 0 makes code 0x1238 an error that is logged but not
    // shown.
    uint8_t quiet[20] = {5, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x47, 0x1B, 0, 0, 0x4F, 0x0C, 0, 0};
    ASSERT_EQ(RSC_WriteRecord(build, 8, 9, quiet, 20), nullptr);
    for (auto& [code, header] : headers_) ASSERT_EQ(RSC_WriteRecord(build, 16, code, header.data(), 16), nullptr);
    ASSERT_EQ(DB_EndExclusive(&build->database->base), nullptr);
    RSC_Free(build);
    rsc_ = RSC_New(Directory("C:\\prog"), "4.0a");
    ASSERT_EQ(RSC_Open(rsc_), nullptr);
    RSC_SetCurrent(rsc_);
  }
  void TearDown() override {
    RSC_Free(rsc_);
    CT_Free();
  }
  // Queues a header as 16 little-endian bytes, the layout the manager decodes; SetUp writes the
  // queue to the database afterwards. The value 0x1234 is stored as 34 12 00 00.
  void Header(uint32_t code, uint32_t severity, uint32_t category, uint32_t description, uint32_t recommendation) {
    std::vector<uint8_t> bytes(16);
    const uint32_t values[4] = {severity, category, description, recommendation};
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(values[i / 4] >> (8 * (i % 4)));
    headers_.emplace_back(code, bytes);
  }
  void Text(ResourceFile* rsc, int16_t type, uint32_t id, const std::string& text) {
    // The stored length counts the terminator, hence the added 1.
    ASSERT_EQ(RSC_WriteRecord(rsc, type, id, text.c_str(), static_cast<int16_t>(text.size() + 1)), nullptr);
  }

  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> headers_;
  ResourceFile* rsc_ = nullptr;
};

TEST_F(ReportTest, AChainIsNumberedFromItsLastError) {
  // This first error stays the head and the later ones are chained behind it, so the report begins
  // with 0x80019 as 1 of 3 and ends with the head as 3 of 3.
  ErrorObject* chain = EH_Create(0x150001, nullptr, "%lu%hu", 7u, static_cast<uint16_t>(1));
  EH_Chain(&chain, EH_Create(0x80018, nullptr, "%s%s", "DB", "X"));
  EH_Chain(&chain, EH_Create(0x80019, nullptr, "%s%s", "DB", "X"));
  EXPECT_EQ(Report(chain, kDialogForm),
            "\n\nERROR:          (1 of 3)   DB-25          Database Error"
            "\nDESCRIPTION:    The <DB> located in <X> is locked by another user."
            "\n\nERROR:          (2 of 3)   DB-24          Database Error"
            "\nDESCRIPTION:    The <DB> located in <X> does not exist."
            "\n\nERROR:          (3 of 3)   RSC-1          Resource File Error"
            "\nDESCRIPTION:    ID: 7 TYPE: 1 not found.");
  // Given the last error, the writer treats it as the whole chain and does not walk back to the
  // two before it.
  EXPECT_EQ(Report(EH_LastInChain(chain), kTaggedForm),
            "\n\n@ERR = DB-25\n@ERRDESC = The <DB> located in <X> is locked by another user.");
  EH_Free(chain);
}

TEST_F(ReportTest, DescriptionsThatDoNotFitTheirArguments) {
  // The argument was captured for "%d" but the database text wants "%s". So the text loses its '%'
  // and the argument follows as a list, after the empty line that two line feeds leave. Code
  // 0x1234 appears in decimal, as 4660.
  ErrorObject* error = EH_Create(0x1234, nullptr, "%d", 42);
  EXPECT_EQ(Report(error, kPrintedForm).substr(0, 1), "\n");
  const std::string dialog = Report(error, kDialogForm);
  EXPECT_EQ(dialog,
            "\n\nERROR:          (1 of 1)   4660           Database Error"
            "\nDESCRIPTION:    Value _s here"
            "\n                "
            "\n                <42>");
  EH_Free(error);
  // Not captured: the text as it stands, never as a format.
  ErrorObject* literal = EH_Create(0x1234, nullptr, "%5d", 42);
  char buffer[kDescriptionSize];
  EXPECT_STREQ(EH_GetDescription(literal, buffer), "Value %s here");
  EH_Free(literal);
  // No record: the argument list; no format either: nothing, or the system's text for 0x7C.
  ErrorObject* listed = EH_Create(0x4321, nullptr, "Cannot open %s: %d", "f", 3);
  EXPECT_STREQ(EH_GetDescription(listed, buffer), "<Cannot open > <f: > <3> ");
  EH_Free(listed);
  ErrorObject* bare = EH_Create(0x4321, nullptr, nullptr);
  EXPECT_STREQ(EH_GetDescription(bare, buffer), "");
  EH_Free(bare);
  // With neither a record nor a format, the low half of the code, 5, selects the system's message.
  ErrorObject* system = EH_Create(0x7C0005, nullptr, nullptr);
  EXPECT_STREQ(EH_GetDescription(system, buffer), "Access is denied.");
  EH_Free(system);
}

TEST_F(ReportTest, WrappingAtFiftySixColumns) {
  const struct {
    uint32_t code;
    const char* expected;
  } cases[] = {
      {0x1235, "\nDESCRIPTION:    aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
               "\n                aaaa tail"},
      // 56 characters up to the last "/" that fits, then the rest.
      {0x1236, "\nDESCRIPTION:    C:/first/second/third/fourth/fifth/sixth/seventh/eighth/"
               "\n                ninth"},
      {0x1237, "\nDESCRIPTION:    bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
               "\n                next"},
  };
  for (const auto& c : cases) {
    ErrorObject* error = EH_Create(c.code, nullptr, nullptr);
    const std::string report = Report(error, kDialogForm);
    // Comparing from the label to the end also proves that no section follows the description in
    // dialog form.
    EXPECT_EQ(report.substr(report.find("\nDESCRIPTION:")), c.expected) << std::hex << c.code;
    EH_Free(error);
  }
}

TEST_F(ReportTest, LogFormSectionsAndTheZeroOperationId) {
  ErrorObject* error = EH_Create(0x1234, nullptr, "%s", "v");
  const std::string log = Report(error, kLogForm);
  EXPECT_NE(log.find("\nTIME:           "), std::string::npos);
  // "<Unknown>" is padded to 15 columns and the operation id continues on the same line. The error
  // was not stamped by a manager, so both values are the placeholders.
  EXPECT_NE(log.find("\nAPPLICATION:    <Unknown>      OPERATION ID:   000000:000000:000000:000"),
            std::string::npos);
  EXPECT_NE(log.find("\nDESCRIPTION:    Value v here"), std::string::npos);
  // The log word lacks 0x0008 and printed form adds it, so the same error shows its recommendation
  // only in printed form.
  EXPECT_EQ(log.find("RECOMMENDATION"), std::string::npos);
  EXPECT_NE(Report(error, kPrintedForm).find("\nRECOMMENDATION: Try again."), std::string::npos);
  EH_Free(error);
}

uint16_t g_shown = 0;
// The manager ignores the returned value; the test depends on the counter alone.
uint16_t CountShown(ErrorManager*, ErrorObject*, uint32_t choices) {
  EXPECT_EQ(choices, kChoicesId);
  ++g_shown;
  return 1;
}
int g_waits = 0;

TEST_F(ReportTest, TheManagerLogsAndShows) {
  // The manager only borrows this log, so it can live on the stack, and the test frees its path at
  // the end.
  ErrorLogFile log{Directory("C:\\prog\\ERR.LOG"), nullptr, 0};
  ErrorManager* manager = EHMGR_New(Directory("C:\\prog"), &log, CountShown);
  // Without this switch the callback given to EHMGR_New would not be called.
  manager->use_display_callback = 1;
  EHMGR_SetCurrent(manager);
  EHMGR_SetApplicationName(manager, "KELPREP");
  // The middle word packs a date and time: year 15 counted from 1980, month 3, day 15, hour 14,
  // minute 25. It prints below as 031595:142500.
  OperationId id{42, (15u << 25 | 3u << 21 | 15u << 16) | (14u << 11 | 25u << 5), 7};
  EHMGR_SetOperationId(manager, &id);
  g_shown = 0;
  EXPECT_EQ(EHMGR_ReportAndFree(manager, EH_Create(0x1234, nullptr, "%s", "v")), 0x1234u);
  EXPECT_EQ(g_shown, 1);
  // A severity whose dialog word is 0 is logged, never shown.
  EXPECT_EQ(EHMGR_ReportAndFree(manager, EH_Create(0x1238, nullptr, nullptr)), 0x1238u);
  EXPECT_EQ(g_shown, 1);
  // Both errors fall into the same slot, and the count rises whether or not an error is shown.
  EXPECT_EQ(manager->counts[3], 2);
  FILE* in = std::fopen((drive_.path() + "/prog/ERR.LOG").c_str(), "r");
  ASSERT_NE(in, nullptr);
  std::string text;
  for (int c; (c = std::fgetc(in)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(in);
  EXPECT_NE(text.find("APPLICATION:    KELPREP        OPERATION ID:   000042:031595:142500:007"),
            std::string::npos);
  // 4664 is 0x1238 in decimal: the error that was not shown did reach the log.
  EXPECT_NE(text.find("(1 of 1)   4664"), std::string::npos);
  // Debug files of new errors go to the manager's program directory.
  ErrorObject* debug = EH_CreateWithDebugFile(1, nullptr, nullptr);
  ASSERT_NE(debug->debug_file, nullptr);
  EXPECT_STREQ(PATH_GetText(debug->debug_file), "C:\\prog\\TMP00000");
  EH_Free(debug);

  // A log that cannot be opened is tried five times more, each after the next second.
  g_waits = 0;
  EH_SetLogRetryWait([] { ++g_waits; });
  // Its directory does not exist, so the first open and all the retries fail.
  ErrorLogFile missing{Directory("C:\\nowhere\\ERR.LOG"), nullptr, 0};
  manager->log = &missing;
  EHMGR_ReportAndFree(manager, EH_Create(0x1234, nullptr, "%s", "v"));
  EXPECT_EQ(g_waits, 5);
  // A lost log entry does not hold back the display, which is called a second time.
  EXPECT_EQ(g_shown, 2);
  EH_SetLogRetryWait(nullptr);
  // The path can go before the manager that still points at this log, because EHMGR_Free does not
  // touch the log.
  PATH_Free(missing.path);
  EHMGR_Free(manager);
  EXPECT_EQ(EHMGR_GetCurrent(), nullptr);
  PATH_Free(log.path);
  // Without a manager the chain is still reported (to the standard error) and freed.
  EXPECT_EQ(EHMGR_ReportAndFree(nullptr, EH_Create(0x80018, nullptr, "%s%s", "DB", "X")), 0x80018u);
  EXPECT_EQ(EHMGR_ReportAndFree(nullptr, nullptr), 0u);
}

constexpr uint32_t kShown = 0x1A0002;   // severity 10: an error, shown and logged
constexpr uint32_t kQuiet = 0x1A0003;   // severity 11: a warning, logged only
constexpr uint32_t kInternal = 0x1A0004;  // built-in severity 6

// A file that cannot be opened reads as an empty string, which the retry test takes to mean that
// nothing was written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Calls {
  std::vector<std::string> order;
  ErrorObject* chain = nullptr;
  uint32_t choices = 0;
};
// The callbacks are plain function pointers and cannot capture the fixture, so they reach its
// record through this pointer. It is valid only between SetUp and TearDown.
Calls* g_flow = nullptr;

uint16_t Display(ErrorManager*, ErrorObject* chain, uint32_t choices) {
  g_flow->order.push_back("display");
  g_flow->chain = chain;
  g_flow->choices = choices;
  return 3;
}
void Before(ErrorManager*, ErrorObject*) { g_flow->order.push_back("before"); }
void After(ErrorManager*, ErrorObject*) { g_flow->order.push_back("after"); }

class ManagerFlowTest : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    // The dialog word separates the two severities: 10 has 0x106 and is shown, 11 has 0 and is
    // just logged. Severity 11's log word is 0x0106, title line and description, so that log text
    // can be compared as a whole. kInternal gets a header but no description text.
    UseMessages({
        SeverityRecordOf(10, 10, 4, 0x106, 0x1B47, 0xC4F),
        TextRecord(32, 10, "SEVERE"),
        SeverityRecordOf(11, 11, 2, 0, 0x0106, 0xC4F),
        TextRecord(32, 11, "NOTICE"),
        HeaderRecord(kShown, 10, 0x1A0000, kShown, 0),
        HeaderRecord(kQuiet, 11, 0x1A0000, kQuiet, 0),
        HeaderRecord(kInternal, 6, 0x1A0000, kInternal, 0),
        TextRecord(32, 0x1A0000, "List Error"),
        TextRecord(48, kShown, "Cannot add <%s>."),
        TextRecord(48, kQuiet, "List is nearly full."),
    });
    log_path_ = drive_.path() + "/prog/ERRORS.LOG";
    log_ = &log_file_;
    log_file_ = ErrorLogFile{Directory("C:\\prog\\ERRORS.LOG"), nullptr, 0};
    g_flow = &calls_;
  }
  void TearDown() override {
    EH_SetLogRetryWait(nullptr);
    // The manager is freed ahead of the log path it refers to. Tests that made no manager leave
    // null here, which EHMGR_Free accepts.
    EHMGR_Free(manager_);
    PATH_Free(log_file_.path);
    g_flow = nullptr;
    MessageFixture::TearDown();
  }

  // Makes the new manager current and leaves freeing it to TearDown. The fixture holds one
  // manager, so a second call in the same test would lose the first.
  ErrorManager* NewManager(ErrorLogFile* log, DisplayCallback display) {
    manager_ = EHMGR_New(Directory("C:\\prog"), log, display);
    EHMGR_SetCurrent(manager_);
    return manager_;
  }

  std::string log_path_;
  ErrorLogFile log_file_{};
  ErrorLogFile* log_ = nullptr;
  ErrorManager* manager_ = nullptr;
  Calls calls_;
};

TEST_F(ManagerFlowTest, AReportStampsCountsLogsAndShowsInOrder) {
  ErrorManager* manager = NewManager(log_, Display);
  EXPECT_EQ(manager->log_to_file, 1);
  EXPECT_EQ(manager->display, 1);
  EXPECT_EQ(manager->use_display_callback, 0);
  manager->use_display_callback = 1;
  manager->before_report_enabled = 1;
  manager->after_report_enabled = 1;
  manager->before_report = Before;
  manager->after_report = After;
  EHMGR_SetApplicationName(manager, "KELPREP");
  OperationId id = {42, 0x1E6F7300, 7};
  EHMGR_SetOperationId(manager, &id);

  // The quiet warning is the head and the shown error the last, so the results tell which end
  // decides: the code comes from the head, the count and the display from the last error.
  ErrorObject* chain = EH_Create(kQuiet, nullptr, nullptr);
  EH_Chain(&chain, EH_Create(kShown, nullptr, "%s", "job"));
  // EHMGR_Report does not free the chain, so it can be examined here and reported again below.
  EXPECT_EQ(EHMGR_Report(manager, chain), kQuiet);  // the head's code
  EXPECT_EQ(calls_.order, (std::vector<std::string>{"before", "after", "display"}));
  EXPECT_EQ(calls_.chain, chain);
  EXPECT_EQ(calls_.choices, kChoicesId);
  for (ErrorObject* e = chain; e != nullptr; e = e->next) {
    ASSERT_NE(e->application_name, nullptr);
    EXPECT_STREQ(e->application_name, "KELPREP");
    ASSERT_NE(e->operation_id, nullptr);
    EXPECT_EQ(e->operation_id->job_number, 42u);
    EXPECT_EQ(e->operation_id->sub_number, 7);
    EXPECT_NE(e->severity_record, nullptr);
  }
  // Counted by the class of the last error (4, an error), once per chain.
  EXPECT_EQ(manager->counts[3], 1);
  // Slot 2 is where the head's class would have been counted.
  EXPECT_EQ(manager->counts[2], 0);
  const std::string log = ReadFile(log_path_);
  EXPECT_NE(log.find("APPLICATION:    KELPREP        OPERATION ID:   000042:"), std::string::npos)
      << log;
  // The last error's log word has 0x0100, so the walk went on to the head, numbered second of two.
  EXPECT_NE(log.find("(2 of 2)   CL-3"), std::string::npos) << log;
  // The log is opened for one report and closed after it, not held open between reports.
  EXPECT_EQ(log_->open_count, 0);
  EXPECT_EQ(log_->file, nullptr);

  // A second report replaces the stamps, and a cleared name is reported as unknown.
  EHMGR_SetApplicationName(manager, nullptr);
  EHMGR_SetOperationId(manager, nullptr);
  EXPECT_EQ(EHMGR_ReportAndFree(manager, chain), kQuiet);
  EXPECT_EQ(manager->counts[3], 2);
  // The log is opened for appending, so the file now holds both reports; the first one named
  // KELPREP, so this text can only come from the second.
  EXPECT_NE(ReadFile(log_path_).find("<Unknown>      OPERATION ID:   000000:000000:000000:000"),
            std::string::npos);
  EXPECT_EQ(EHMGR_ReportAndFree(manager, nullptr), 0u);
}

TEST_F(ManagerFlowTest, WithoutACallbackTheDialogFormGoesToStandardOutput) {
  ErrorManager* manager = NewManager(nullptr, Display);  // kept, but not in use
  // EHMGR_Init derives this switch from whether a log was given.
  EXPECT_EQ(manager->log_to_file, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EHMGR_ReportAndFree(manager, EH_Create(kShown, nullptr, "%s", "job")), kShown);
  // The final line feed comes from the manager; the report writer leaves its last line open.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n"
            "\nSEVERE:         (1 of 1)   CL-2           List Error"
            "\nDESCRIPTION:    Cannot add <job>.\n");
  EXPECT_TRUE(calls_.order.empty());
}

TEST_F(ManagerFlowTest, ASeverityWithoutADialogWordIsLoggedButNeverShown) {
  ErrorManager* manager = NewManager(log_, Display);
  manager->use_display_callback = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EHMGR_ReportAndFree(manager, EH_Create(kQuiet, nullptr, nullptr)), kQuiet);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(calls_.order.empty());
  // Class 2 counts in slot 2 even though nothing was shown.
  EXPECT_EQ(manager->counts[2], 1);
  // The exact comparison works because this severity's log word asks for neither the time nor the
  // application.
  EXPECT_EQ(ReadFile(log_path_),
            "\n"
            "\nNOTICE:         (1 of 1)   CL-3           List Error"
            "\nDESCRIPTION:    List is nearly full.");
  // Display switched off shows nothing even for a shown severity.
  manager->display = 0;
  EXPECT_EQ(EHMGR_ReportAndFree(manager, EH_Create(kShown, nullptr, "%s", "x")), kShown);
  EXPECT_TRUE(calls_.order.empty());
  // Switching the display off does not stop the counting.
  EXPECT_EQ(manager->counts[3], 1);
}

TEST_F(ManagerFlowTest, WithoutAManagerTheChainGoesToStandardErrorAndIsFreed) {
  ASSERT_EQ(EHMGR_GetCurrent(), nullptr);
  ErrorObject* chain = EH_Create(kInternal, nullptr, nullptr);
  EH_Chain(&chain, EH_Create(kShown, nullptr, "%s", "job"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Freed here: the sanitizer build reports a chain left behind.
  EXPECT_EQ(EHMGR_ReportAndFree(EHMGR_GetCurrent(), chain), kInternal);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The last error comes first, as in any chain report. kInternal has neither a description text
  // nor a format, so its entry ends with the title line and no DESCRIPTION label appears.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\n"
            "\nSEVERE:         (1 of 2)   CL-2           List Error"
            "\nDESCRIPTION:    Cannot add <job>."
            "\n"
            "\nINTERNAL:       (2 of 2)   CL-4           List Error\n");
}

int g_flow_waits = 0;
// The log's directory appears after a number of waits, as when another writer lets go.
int g_waits_until_open = 0;
std::string g_log_directory;
void WaitThenMaybeCreate() {
  // The counter is raised before the comparison, so a target of 0 never matches; the test creates
  // the directory itself in that case.
  if (++g_flow_waits == g_waits_until_open) ::mkdir(g_log_directory.c_str(), 0700);
}

TEST_F(ManagerFlowTest, TheLogIsRetriedFiveTimesAfterTheFirstOpenThenSkipped) {
  g_log_directory = drive_.path() + "/prog/logs";
  const std::string log_path = g_log_directory + "/ERR.LOG";
  ErrorLogFile log{Directory("C:\\prog\\logs\\ERR.LOG"), nullptr, 0};
  EH_SetLogRetryWait(WaitThenMaybeCreate);
  // With a target of 6 the directory would appear at a sixth wait, but the log gives up after
  // five, so nothing is written. With 5 it appears just in time for the last try.
  struct Case {
    int waits_until_open;  // 0: there from the start; above 5: never in time
    int waits;
    bool written;
  } cases[] = {{0, 0, true}, {3, 3, true}, {5, 5, true}, {6, 5, false}};
  for (const Case& c : cases) {
    // The file goes first because rmdir removes only empty directories. Each case then starts
    // without a directory, whatever the one before left behind.
    std::remove(log_path.c_str());
    ::rmdir(g_log_directory.c_str());
    if (c.waits_until_open == 0) ::mkdir(g_log_directory.c_str(), 0700);
    g_waits_until_open = c.waits_until_open;
    g_flow_waits = 0;
    ErrorObject* error = EH_Create(kQuiet, nullptr, nullptr);
    // No manager is needed for this call: the report writer loads the error's records itself.
    EH_AppendToLog(error, &log);
    EH_Free(error);
    EXPECT_EQ(g_flow_waits, c.waits) << c.waits_until_open;
    EXPECT_EQ(!ReadFile(log_path).empty(), c.written) << c.waits_until_open;
    EXPECT_EQ(log.open_count, 0);
    EXPECT_EQ(log.file, nullptr);
  }
  // Opens nest: the file stays open until the last close.
  ::mkdir(g_log_directory.c_str(), 0700);
  g_flow_waits = 0;
  FILE* first = EH_OpenLogFile(&log);
  ASSERT_NE(first, nullptr);
  // The second open returns the same stream without waiting, and both opens must be balanced by
  // the closes below.
  EXPECT_EQ(EH_OpenLogFile(&log), first);
  EXPECT_EQ(g_flow_waits, 0);
  EH_CloseLogFile(&log);
  EXPECT_EQ(log.file, first);
  EH_CloseLogFile(&log);
  EXPECT_EQ(log.file, nullptr);
  PATH_Free(log.path);
}

TEST_F(ManagerFlowTest, DebugFilesAreMadeInTheCurrentManagersProgramDirectory) {
  // Neither a log nor a callback is needed here; being current is enough for the manager to supply
  // the directory.
  NewManager(nullptr, nullptr);
  ErrorObject* error = EH_CreateWithDebugFile(kShown, nullptr, nullptr);
  ASSERT_NE(error->debug_file, nullptr);
  const std::string path = PATH_GetText(error->debug_file);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the file name open.
  EXPECT_EQ(path.rfind("C:\\prog\\TMP", 0), 0u) << path;
  EH_Free(error);
  EHMGR_Free(manager_);
  // Keeps TearDown from freeing the same manager again.
  manager_ = nullptr;
  EXPECT_EQ(EHMGR_GetCurrent(), nullptr);  // freeing the current manager clears it
}

}  // namespace
}  // namespace corelib
