/*
 * Exercises error objects from creation to release: which argument formats are captured and can be
 * replayed, how errors link into chains, how codes, operation ids and extra bytes turn into text,
 * and what becomes of a debug file. The tests read and set the fields of an error directly and
 * free it themselves. Captured arguments are checked by replaying them through EH_FormatArguments
 * with a second format that may differ from the first. The debug file test runs inside a temporary
 * directory that serves as drive C, since those files are made in the current directory.
 */
#include "corelib/errors/error_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/base/path_record.h"
#include "corelib/errors/module_names.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// Turns the yes or no answer of EH_FormatArguments into a string, so that one comparison covers
// both a replay and a refusal. A result has to fit 256 bytes with its terminator.
std::string Replay(const ErrorObject* error, const char* text) {
  char buffer[256];
  if (!EH_FormatArguments(error, text, buffer, sizeof(buffer))) return "<no fit>";
  return buffer;
}

TEST(ErrorObject, CapturesTypedArgumentsAndOwnsItsTexts) {
  char text[] = "volume";
  ErrorObject* error = EH_Create(0x1A0002, nullptr, "%s%d", text, 42);
  ASSERT_NE(error, nullptr);
  text[0] = 'X';  // the error keeps its own copy
  EXPECT_EQ(error->arguments_not_captured, 0u);
  ASSERT_EQ(error->argument_count, 2u);
  EXPECT_EQ(error->arguments[0].letter, 's');
  EXPECT_STREQ(error->arguments[0].text, "volume");
  EXPECT_EQ(error->arguments[1].word, 42u);
  EXPECT_STREQ(error->format, "%s%d");
  EXPECT_EQ(error->code_space, 0u);
  EXPECT_GE(error->time, 315607514u);
  // The replay format adds literal text and a width to the captured conversions, so 42 is padded
  // to five columns.
  EXPECT_EQ(Replay(error, "Cannot open %s (%5d)."), "Cannot open volume (   42).");
  EH_Free(error);
}

TEST(ErrorObject, EveryCaptureLetterReplaysWithItsType) {
  // The top bit is set, so the value prints as 4294967294 only when it is replayed as unsigned,
  // while the -3 captured further on must keep its sign.
  const uint32_t word = 0xFFFFFFFEu;
  const uint16_t half = 7;
  ErrorObject* error = EH_Create(1, nullptr, "%lu%hu%c%g%d%s", word, half, 'Q', 2.5, -3, "t");
  ASSERT_EQ(error->arguments_not_captured, 0u);
  EXPECT_EQ(Replay(error, "%lu %hu %c %g %d %s"), "4294967294 7 Q 2.5 -3 t");
  // Two conversions against six captures still fit, as values are taken from the front: first the
  // word, then the half word 7, which %lp prints as eight hex digits.
  EXPECT_EQ(Replay(error, "%08lX|%lp"), "FFFFFFFE|00000007");
  EXPECT_EQ(Replay(error, "100%% %lu"), "100% 4294967294");
  // What does not fit the captured values is written literally by the caller.
  EXPECT_EQ(Replay(error, "%*d"), "<no fit>");
  // The half word is there to pair with %n, yet the format is refused: %n would store through an
  // argument instead of printing it.
  EXPECT_EQ(Replay(error, "%lu%n"), "<no fit>");
  EXPECT_EQ(Replay(error, "%s"), "<no fit>");                 // a word where a text is asked
  EXPECT_EQ(Replay(error, "%d%d%d%g%d%s%d"), "<no fit>");     // more conversions than captured
  EH_Free(error);
}

// Capture is all or nothing: one conversion outside the accepted set drops the whole list, even
// after a good one as in "%d%i". The format itself survives unless a text came before the failing
// conversion, as in "%s%x".
TEST(ErrorObject, UncapturableFormats) {
  const struct {
    const char* format;
    bool format_kept;
  } cases[] = {{"%5d", true}, {"%-d", true}, {"%%d", true}, {"%x", true}, {"%u", true},
               {"%d%i", true}, {"%s%x", false}, {"%s%5s", false}};
  for (const auto& c : cases) {
    // Texts where the format asks for them, numbers elsewhere.
    ErrorObject* error = c.format[1] == 's' ? EH_Create(1, nullptr, c.format, "t", "u")
                                            : EH_Create(1, nullptr, c.format, 1, 2);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->arguments_not_captured, 1u) << c.format;
    EXPECT_EQ(error->arguments, nullptr) << c.format;
    if (c.format_kept) {
      EXPECT_STREQ(error->format, c.format);
    } else {
      EXPECT_EQ(error->format, nullptr) << c.format;
    }
    EXPECT_EQ(Replay(error, "%d"), "<no fit>");
    EH_Free(error);
  }
  ErrorObject* none = EH_Create(1, nullptr, nullptr);
  EXPECT_EQ(none->arguments_not_captured, 1u);
  EXPECT_EQ(none->format, nullptr);
  EH_Free(none);
}

TEST(ErrorObject, TenTextsAreCapturedTheEleventhEndsTheCapture) {
  // Ten texts still fit; one more gives up the whole list and the format with it, not just the
  // last argument.
  ErrorObject* ten = EH_Create(1, nullptr, "%s%s%s%s%s%s%s%s%s%s", "a", "b", "c", "d", "e", "f",
                               "g", "h", "i", "j");
  EXPECT_EQ(ten->arguments_not_captured, 0u);
  EXPECT_EQ(ten->argument_count, 10u);
  EH_Free(ten);
  // The eleven duplicates and the format copy are freed (the leak checker of the sanitizer
  // build sees any that are not).
  ErrorObject* eleven = EH_Create(1, nullptr, "%s%s%s%s%s%s%s%s%s%s%s", "a", "b", "c", "d", "e",
                                  "f", "g", "h", "i", "j", "k");
  EXPECT_EQ(eleven->arguments_not_captured, 1u);
  EXPECT_EQ(eleven->format, nullptr);
  EXPECT_EQ(eleven->arguments, nullptr);
  EH_Free(eleven);
}

TEST(ErrorObject, Chains) {
  ErrorObject* head = nullptr;
  EH_Chain(&head, nullptr);
  EXPECT_EQ(head, nullptr);
  ErrorObject* first = EH_Create(0x1A0005, nullptr, nullptr);
  EH_Chain(&head, first);
  EXPECT_EQ(head, first);
  ErrorObject* second = EH_Create(0xD0002, nullptr, nullptr);
  ErrorObject* third = EH_Create(0x50004, nullptr, nullptr);
  EH_Chain(&head, second);
  // The head is not the last error here, yet third lands behind second: EH_ChainAfter goes on to
  // the end of the chain instead of inserting right after its argument.
  EH_ChainAfter(head, third);
  EXPECT_EQ(EH_LastInChain(head), third);
  EXPECT_EQ(third->previous, second);
  EXPECT_EQ(second->previous, first);
  EXPECT_TRUE(EH_HasCode(head, 0x50004));
  // The search runs from the given error towards the end, so a code held only by an earlier error
  // is not found from second.
  EXPECT_FALSE(EH_HasCode(second, 0x1A0005));

  // An error already in the chain is refused: the chain keeps its shape, no cycle.
  EH_Chain(&head, second);
  EH_Chain(&head, head);
  EXPECT_EQ(EH_LastInChain(head), third);
  EXPECT_EQ(third->next, nullptr);

  // Freeing an error inside the chain unlinks it first: the chain ends before it.
  EH_Free(second);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(EH_LastInChain(head), first);
  EXPECT_EQ(EH_FreeAndGetCode(head), 0x1A0005u);
  EXPECT_EQ(EH_FreeAndGetCode(nullptr), 0u);
}

TEST(ErrorObject, HasCodeIgnoresForeignCodeSpaces) {
  ErrorObject* error = EH_Create(0x20005, nullptr, nullptr);
  // EH_Create leaves the code space at 0, so another one is set by hand; the code itself stays
  // equal and only the space makes the match fail.
  error->code_space = 2;
  EXPECT_FALSE(EH_HasCode(error, 0x20005));
  error->code_space = 0;
  EXPECT_TRUE(EH_HasCode(error, 0x20005));
  EH_Free(error);
}

TEST(ErrorObject, CodeTexts) {
  // In space 0 the code splits into module and number: 0xD0002 is module 13, "EH", number 2.
  // Module 0 leaves the bare number, and a module past the end of the name table is shown in hex,
  // as 0x89 (137), the first index the table lacks. In the other spaces listed the code is written
  // whole in eight hex digits, after the space's name or, for a space without one, after its
  // number and a dollar sign.
  const struct {
    uint32_t code, space;
    const char* text;
  } cases[] = {
      {7, 0, "7"},          {0xD0002, 0, "EH-2"},
      {0x1A0002, 0, "CL-2"}, {0x880005, 0, "WIN32-5"},
      {0x7C0002, 0, "NT-2"}, {0x5D0001, 0, "?-1"},
      {0x890001, 0, "0x89-1"}, {0x12345678, 2, "NWCL-12345678"},
      {0x12345678, 9, "9$12345678"}, {0xFFFFFFFF, 0, "0xffff-65535"},
      {0xFFFFFFFF, 4, "NDS-ffffffff"},
  };
  for (const auto& c : cases) {
    ErrorObject* error = EH_Create(c.code, nullptr, nullptr);
    error->code_space = c.space;
    char buffer[kCodeTextSize];
    EXPECT_STREQ(EH_FormatCode(error, buffer), c.text);
    EH_Free(error);
  }
}

TEST(ModuleNameTable, EveryRow) {
  // An initializer with too few entries leaves null pointers at the end of the array. This loop
  // finds them at every index, while the rows below only sample the table.
  for (uint32_t i = 0; i < kModuleCount; ++i) ASSERT_NE(ModuleNameTable[i], nullptr) << i;
  // Runs of one name are checked at both ends, such as QMENU at 48 and 51, so an entry added or
  // lost further up shows as a shifted name.
  const struct {
    uint32_t module;
    const char* name;
  } rows[] = {{0, ""},       {1, "QM"},     {5, "ZAZEVI"},  {26, "CL"},     {39, "PATH"},
              {47, "TQ"},    {48, "QMENU"}, {51, "QMENU"},  {52, "QSERV"},  {55, "QSERV"},
              {56, "QCONS"}, {59, "QCONS"}, {60, "QINST"},  {63, "QINST"},  {64, "UI"},
              {67, "DM"},    {82, "NAMESPACE"}, {90, "EHMGR"}, {93, "?"},   {106, "KEL"},
              {107, "JOBQ"}, {117, "SEMA"}, {124, "NT"},    {132, "DM"},    {135, "MCON"},
              {136, "WIN32"}};
  for (const auto& row : rows) EXPECT_STREQ(ModuleNameTable[row.module], row.name) << row.module;
  EXPECT_STREQ(CodeSpaceNames[0], "");
  EXPECT_STREQ(CodeSpaceNames[1], "SMS");
  EXPECT_STREQ(CodeSpaceNames[3], "DOSX");
  EXPECT_STREQ(CodeSpaceNames[4], "NDS");
}

TEST(ErrorObject, ExtraDataDumpStartsRowsOnSixteenByteBoundaries) {
  // Five bytes 12 bytes after a boundary, in an allocation that ends with them: a dump that
  // read outside the data would be reported by the sanitizer build.
  void* allocation = nullptr;
  // The data takes offsets 12 to 16 of these 17 bytes, so four bytes end the first row and one
  // starts the second.
  ASSERT_EQ(posix_memalign(&allocation, 16, 17), 0);
  auto* base = static_cast<unsigned char*>(allocation);
  std::memcpy(base + 12, "\x01\xAB\x00\xFF\x10", 5);
  ErrorExtraData extra{base + 12, 5, 0};

  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  EH_PrintExtraData(&extra, out);
  // Closing the stream makes text and size final; they must not be relied on before.
  std::fclose(out);

  char start[17], row0[17], row1[17];
  FormatLongPointer(reinterpret_cast<uintptr_t>(base + 12), 16, start);
  FormatLongPointer(reinterpret_cast<uintptr_t>(base), 16, row0);
  FormatLongPointer(reinterpret_cast<uintptr_t>(base + 16), 16, row1);
  // A byte takes three columns, so the 12 places before the data are 36 blanks and the 15 after
  // its last byte are 45. Both rows come out 48 columns wide.
  std::string expected = std::string("\n    Starting Address = ") + start + "     Length = 0x5" +
                         "\n    " + row0 + "  " + std::string(36, ' ') + "01 AB 00 FF " +
                         "\n    " + row1 + "  " + "10 " + std::string(45, ' ');
  EXPECT_EQ(std::string(text, size), expected);
  std::free(text);
  std::free(base);
}

TEST(ErrorObject, ExtraDataIsCopiedAndFreedWithTheError) {
  unsigned char bytes[3] = {1, 2, 3};
  ErrorExtraData* extra = EH_NewExtraData(bytes, 3);
  bytes[0] = 9;
  EXPECT_EQ(extra->bytes[0], 1);
  EXPECT_EQ(extra->owns_bytes, 1u);
  // The error takes over the extra data, so nothing else releases it here.
  EH_Free(EH_Create(1, extra, nullptr));
}

TEST(OperationId, TextAndCopies) {
  OperationId* id = EH_NewOperationId();
  EXPECT_EQ(id->job_number, 0u);
  id->job_number = 42;
  // 15 March 1995 14:25:00
  id->job_date_time = (15u << 25 | 3u << 21 | 15u << 16) | (14u << 11 | 25u << 5 | 0u);
  id->sub_number = 7;
  char text[kOperationIdTextSize];
  EXPECT_STREQ(EH_FormatOperationId(id, text), "000042:031595:142500:007");
  OperationId* copy = EH_CopyOperationId(id);
  EXPECT_STREQ(EH_FormatOperationId(copy, text), "000042:031595:142500:007");
  EH_FreeOperationId(copy);
  EH_FreeOperationId(id);
}

class DebugFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = std::make_unique<kel::testing::TempDir>();
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_->path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    ASSERT_EQ(getcwd(saved_cwd_, sizeof(saved_cwd_)), saved_cwd_);
    // Debug files get names relative to the current directory, so the test has to stand in the
    // directory mapped to C.
    ASSERT_EQ(chdir(drive_->path().c_str()), 0);
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time drive_ goes away.
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

  std::unique_ptr<kel::testing::TempDir> drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  char saved_cwd_[4096];
};

TEST_F(DebugFileTest, DebugFilesAreNewPrivateAndRemovedWithTheError) {
  ErrorObject* error = EH_CreateWithDebugFile(0x1A0003, nullptr, "%d", 3);
  ASSERT_NE(error, nullptr);
  ASSERT_NE(error->debug_file, nullptr);
  EXPECT_STREQ(PATH_GetText(error->debug_file), ".\\TMP00000");
  std::string host = drive_->path() + "/TMP00000";
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first file still exists, so the second error moves on to the next number.
  ErrorObject* kept = EH_CreateWithDebugFile(0x1A0003, nullptr, nullptr);
  ASSERT_NE(kept->debug_file, nullptr);
  EXPECT_STREQ(PATH_GetText(kept->debug_file), ".\\TMP00001");
  kept->keep_debug_file = 1;
  EH_Free(error);
  EH_Free(kept);
  EXPECT_NE(stat(host.c_str(), &st), 0);
  EXPECT_EQ(stat((drive_->path() + "/TMP00001").c_str(), &st), 0);
}

}  // namespace
}  // namespace corelib
