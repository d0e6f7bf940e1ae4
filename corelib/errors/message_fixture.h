// Test support: a machine with drive C and a message database in C:\prog made current, built
// from records a test lists (texts, headers and severities encoded field by field).
#ifndef CORELIB_ERRORS_MESSAGE_FIXTURE_H_
#define CORELIB_ERRORS_MESSAGE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_machine.h"

namespace corelib {

struct ErrorObject;
struct ResourceFile;

// The chain's report as EH_WriteChainReport writes it in the form.
std::string ChainReportText(ErrorObject* chain, int form);

struct TestRecord {
  int16_t type;
  uint32_t id;
  std::string bytes;
};

TestRecord TextRecord(int16_t type, uint32_t id, const std::string& text);
TestRecord HeaderRecord(uint32_t code, uint32_t severity, uint32_t category, uint32_t description,
                        uint32_t recommendation);
TestRecord SeverityRecordOf(uint32_t id, uint32_t title, uint16_t severity_class, uint32_t dialog,
                            uint32_t log, uint32_t alternate);

class MessageFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds the database from the records, opens it and makes it current.
  void UseMessages(const std::vector<TestRecord>& records);

  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  ResourceFile* rsc_ = nullptr;
};

}  // namespace corelib

#endif  // CORELIB_ERRORS_MESSAGE_FIXTURE_H_
