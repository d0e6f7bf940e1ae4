/*
 * Builds and tears down the surroundings that message tests run in, and encodes the records they
 * list. SetUp maps drive C to a temporary directory and starts the database engine; UseMessages
 * writes the records to a new database, closes it, opens it again and makes it current; TearDown
 * undoes this in reverse. The record helpers produce the stored bytes directly, so their field
 * order and widths have to match what the reader expects.
 */
#include "corelib/errors/message_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "corelib/base/path_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/db/database.h"
#include "corelib/errors/error_manager.h"
#include "corelib/errors/error_object.h"
#include "corelib/errors/resource_file.h"

namespace corelib {
namespace {

// Writes the low byte first: 0x106 at width 4 becomes 06 01 00 00.
void Put(std::string* bytes, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes->push_back(static_cast<char>(value >> (8 * i)));
}

PathRecord* Program() {
  PathRecord* path = PATH_New(1024);
  PATH_SetText(path, "C:\\prog");
  return path;
}

}  // namespace

// Leaves the chain alive, so one error can be reported in several forms. The stream must be closed
// before data and size are read.
std::string ChainReportText(ErrorObject* chain, int form) {
  char* data = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&data, &size);
  EH_WriteChainReport(chain, file, form);
  std::fclose(file);
  std::string text(data, size);
  std::free(data);
  return text;
}

TestRecord TextRecord(int16_t type, uint32_t id, const std::string& text) {
  // The terminator is part of the stored bytes and counts in the record's length.
  return {type, id, text + std::string(1, '\0')};
}

TestRecord HeaderRecord(uint32_t code, uint32_t severity, uint32_t category, uint32_t description,
                        uint32_t recommendation) {
  std::string bytes;
  Put(&bytes, severity, 4);
  Put(&bytes, category, 4);
  Put(&bytes, description, 4);
  Put(&bytes, recommendation, 4);
  return {16, code, bytes};
}

TestRecord SeverityRecordOf(uint32_t id, uint32_t title, uint16_t severity_class, uint32_t dialog,
                            uint32_t log, uint32_t alternate) {
  std::string bytes;
  Put(&bytes, title, 4);
  Put(&bytes, severity_class, 2);
  // Two zero bytes after the 16-bit class put the flag words at offset 8; the record is 20 bytes
  // long.
  Put(&bytes, 0, 2);
  Put(&bytes, dialog, 4);
  Put(&bytes, log, 4);
  Put(&bytes, alternate, 4);
  return {8, id, bytes};
}

void MessageFixture::SetUp() {
  setenv("TZ", "UTC", 1);
  tzset();
  kel::testing::MachineOptions options;
  options.extra["drives.C"] = drive_.path();
  machine_ = std::make_unique<kel::testing::TempMachine>(options);
  CT_Free();
  ASSERT_EQ(CT_Init(3, 132, 4), 0);
}

void MessageFixture::TearDown() {
  EHMGR_SetCurrent(nullptr);
  // The current pointer is cleared before the object behind it is freed, and the engine goes last.
  RSC_SetCurrent(nullptr);
  RSC_Free(rsc_);
  rsc_ = nullptr;
  CT_Free();
}

void MessageFixture::UseMessages(const std::vector<TestRecord>& records) {
  ResourceFile* builder = RSC_New(Program(), "4.0a");
  ASSERT_EQ(DB_CreateFiles(&builder->database->base), nullptr);
  for (const TestRecord& r : records) {
    // The length is passed as 16 bits, so a record has to stay below 32768 bytes.
    ASSERT_EQ(RSC_WriteRecord(builder, r.type, r.id, r.bytes.data(),
                              static_cast<int16_t>(r.bytes.size())),
              nullptr);
  }
  ASSERT_EQ(DB_EndExclusive(&builder->database->base), nullptr);
  RSC_Free(builder);
  rsc_ = RSC_New(Program(), "4.0a");
  ASSERT_EQ(RSC_Open(rsc_), nullptr);
  RSC_SetCurrent(rsc_);
}

}  // namespace corelib
