/*
 * Tests the message database against real files in a temporary directory that serves as drive C.
 * Build writes a database through one ResourceFile and frees it; the tests then open the files
 * through another, or leave Build out to see the built-in records answer alone. The engine's state
 * is shared by the process, so the fixture restarts it around each test.
 */
#include "corelib/errors/resource_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "corelib/base/memory.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// RSC_New takes the path over, so each call needs a fresh one and the tests never free it.
PathRecord* Directory(const char* text) {
  PathRecord* path = PATH_New(1024);
  PATH_SetText(path, text);
  return path;
}

// Returns the text read, or the error code in angle brackets: a missing record gives "<1376257>",
// which is 0x150001. The 0x7F fill makes a missing terminator show up as extra characters.
std::string Text(ResourceFile* rsc, int16_t type, uint32_t id, size_t size = 512) {
  std::string buffer(size, '\x7F');
  ErrorObject* error = RSC_Read(rsc, buffer.data(), size, type, id);
  if (error != nullptr) return "<" + std::to_string(EH_FreeAndGetCode(error)) + ">";
  return buffer.c_str();
}

class MessageDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
  }
  void TearDown() override {
    // Covers a test that an assertion ended before its RSC_Free could clear the current file.
    RSC_SetCurrent(nullptr);
    CT_Free();
  }

  // Builds a message database as the delivered one is built: files, stamp, records.
  void Build(const char* stamp, bool with_marker) {
    ResourceFile* rsc = RSC_New(Directory("C:\\prog"), stamp);
    // Also begins the exclusive section that RSC_WriteRecord needs; DB_EndExclusive below closes
    // it.
    ASSERT_EQ(DB_CreateFiles(&rsc->database->base), nullptr);
    ASSERT_EQ(RSC_WriteRecord(rsc, 1, 7, "hello", 6), nullptr);
    // Has the same key as the built-in "Database Error", so the text that comes back shows which
    // source answered. The length 17 is 16 characters and the terminator.
    ASSERT_EQ(RSC_WriteRecord(rsc, 32, 0x80000, "Database Problem", 17), nullptr);
    if (with_marker) {
      ASSERT_EQ(RSC_WriteRecord(rsc, 9, 0x80003, "\x01", 1), nullptr);
    }
    ASSERT_EQ(DB_EndExclusive(&rsc->database->base), nullptr);
    RSC_Free(rsc);
  }

  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

TEST_F(MessageDatabaseTest, BuiltInRecordsAnswerWithoutADatabase) {
  // Build was not called, so the open fails and later lookups skip the database.
  ResourceFile* rsc = RSC_New(Directory("C:\\prog"), "4.0a");
  ErrorObject* error = RSC_Open(rsc);
  EXPECT_TRUE(EH_HasCode(error, kDbMissing));
  EH_Free(error);
  EXPECT_EQ(Text(rsc, 32, 0x150000), "Resource File Error");
  // The header of 0x80018 names severity 5, whose title is ERROR, and the category of its module.
  uint8_t header[16] = {};
  ASSERT_EQ(RSC_Read(rsc, header, sizeof(header), 16, 0x80018), nullptr);
  EXPECT_EQ(header[0], 5);
  EXPECT_EQ(header[4] | header[5] << 8 | header[6] << 16, 0x80000);
  EXPECT_EQ(Text(rsc, 32, header[0]), "ERROR");
  EXPECT_EQ(Text(rsc, 32, 0x80000), "Database Error");
  uint8_t severity[20] = {};
  ASSERT_EQ(RSC_Read(rsc, severity, sizeof(severity), 8, 6), nullptr);
  EXPECT_EQ(severity[4], 8);
  EXPECT_EQ(severity[12] | severity[13] << 8, 0x7FFF);
  EXPECT_EQ(Text(rsc, 48, 0x150001), "ID: %lu TYPE: %hu not found.");
  // A text always ends within the buffer.
  EXPECT_EQ(Text(rsc, 32, 0x150000, 6), "Resou");
  // What is neither stored nor built in: 0x150001 with the ID and the type.
  error = RSC_Read(rsc, header, sizeof(header), 1, 42);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kRscNotFound);
  char replay[64];
  ASSERT_TRUE(EH_FormatArguments(error, "ID: %lu TYPE: %hu not found.", replay, sizeof(replay)));
  EXPECT_STREQ(replay, "ID: 42 TYPE: 1 not found.");
  EH_Free(error);
  RSC_FlushCache(rsc, 0, 0);
  // False first because there is no current file, then because the current one lacks the marker
  // record.
  EXPECT_FALSE(IsSecondEdition());
  RSC_SetCurrent(rsc);
  EXPECT_FALSE(IsSecondEdition());
  RSC_Free(rsc);
  EXPECT_EQ(RSC_GetCurrent(), nullptr);
}

TEST_F(MessageDatabaseTest, RecordsComeFromTheDatabaseBeforeTheBuiltIns) {
  Build("4.0a", true);
  EXPECT_EQ(access((drive_.path() + "/prog/HOLFNDX.RSF").c_str(), F_OK), 0);
  EXPECT_EQ(access((drive_.path() + "/prog/HOLFDAT.RSF").c_str(), F_OK), 0);
  ResourceFile* rsc = RSC_New(Directory("C:\\prog"), "4.0a");
  ASSERT_EQ(RSC_Open(rsc), nullptr);
  ASSERT_EQ(RSC_OpenFiles(rsc), nullptr);
  EXPECT_EQ(RSC_IsOpen(rsc), 1);
  EXPECT_EQ(Text(rsc, 1, 7), "hello");
  EXPECT_EQ(Text(rsc, 32, 0x80000), "Database Problem");
  EXPECT_EQ(Text(rsc, 32, 0x150000), "Resource File Error");
  EXPECT_EQ(Text(rsc, -1, 1), "4.0a");
  void* copy = nullptr;
  int16_t length = 0;
  ASSERT_EQ(RSC_ReadCopy(rsc, &copy, 1, 7, &length), nullptr);
  EXPECT_STREQ(static_cast<char*>(copy), "hello");
  EXPECT_EQ(length, 6);
  FreeMemory(copy);
  // Any non-null address will do here; it shows that a failed copy leaves the caller's pointer
  // alone.
  void* untouched = &length;
  EH_Free(RSC_ReadCopy(rsc, &untouched, 1, 8));
  EXPECT_EQ(untouched, &length);
  RSC_SetCurrent(rsc);
  EXPECT_TRUE(IsSecondEdition());
  // A single close is enough because the lookups above paired their own opens with closes; an
  // unbalanced one would leave the count above zero.
  ASSERT_EQ(RSC_Close(rsc), nullptr);
  EXPECT_EQ(RSC_IsOpen(rsc), 0);
  RSC_Free(rsc);
}

TEST_F(MessageDatabaseTest, AWrongStampLeavesOnlyTheBuiltIns) {
  Build("4.0b", false);
  ResourceFile* rsc = RSC_New(Directory("C:\\prog"), "4.0a");
  ErrorObject* error = RSC_Open(rsc);
  ASSERT_TRUE(EH_HasCode(error, kDbWrongVersion));
  ErrorObject* wrong = EH_LastInChain(error);
  // The third argument is the version found in the files, not the one required.
  EXPECT_STREQ(wrong->arguments[2].text, "4.0b");
  EH_Free(error);
  // "hello" is in the files, but the failed open keeps lookups away from them. For the same reason
  // the next line gets the built-in title.
  EXPECT_EQ(Text(rsc, 1, 7), "<" + std::to_string(kRscNotFound) + ">");
  EXPECT_EQ(Text(rsc, 32, 0x80000), "Database Error");
  RSC_Free(rsc);
}

TEST_F(MessageDatabaseTest, AMissingVersionRecordReportsAnEmptyStamp) {
  Build("4.0a", false);
  ResourceFile* rsc = RSC_New(Directory("C:\\prog"), "4.0a");
  ASSERT_EQ(DB_OpenFiles(&rsc->database->base), nullptr);
  ASSERT_EQ(DB_BeginExclusive(&rsc->database->base), nullptr);
  // The key of the version stamp: type -1, two zero bytes, then ID 1, little-endian. Removing the
  // key alone is enough to make the record unfindable.
  const uint8_t key[8] = {0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(CT_DeleteUniqueKey(kRscIndexFile, key), 0);
  ASSERT_EQ(DB_EndExclusive(&rsc->database->base), nullptr);
  ASSERT_EQ(DB_Close(&rsc->database->base), nullptr);
  ErrorObject* error = RSC_Open(rsc);
  ASSERT_TRUE(EH_HasCode(error, kDbWrongVersion));
  EXPECT_STREQ(EH_LastInChain(error)->arguments[2].text, "");
  EH_Free(error);
  RSC_Free(rsc);
}

// No files are needed, since the names are chosen from the stamp when the ResourceFile is made.
// "1.0w" differs by one letter and shows that the match is exact.
TEST_F(MessageDatabaseTest, TheOldStampNamesTheOldFiles) {
  ResourceFile* old = RSC_New(Directory("C:\\prog"), "1.0v");
  EXPECT_STREQ(old->database->base.files[0]->definition->name, "RMCNDX");
  EXPECT_STREQ(old->database->base.files[1]->definition->name, "RMCDAT");
  RSC_Free(old);
  ResourceFile* current = RSC_New(Directory("C:\\prog"), "1.0w");
  EXPECT_STREQ(current->database->base.files[0]->definition->name, "HOLFNDX");
  EXPECT_EQ(DB_FileNumber(current->database->base.files[0]), 50);
  EXPECT_EQ(DB_FileNumber(current->database->base.files[1]), 49);
  RSC_Free(current);
}

}  // namespace
}  // namespace corelib
