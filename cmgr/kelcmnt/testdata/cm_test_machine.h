// A temporary machine for the connection manager's tests: its own registry store and loopback
// address, an installation path for the error log, and service records.
#ifndef CMGR_KELCMNT_TESTDATA_CM_TEST_MACHINE_H_
#define CMGR_KELCMNT_TESTDATA_CM_TEST_MACHINE_H_

#include <cstdint>
#include <string>

#include "cmgr/services/testdata/test_records.h"
#include "testing/temp_machine.h"

class ServicesRegistry;

// The responder library of the tests whose responder echoes every request.
inline constexpr char kEchoResponderLibrary[] = "KELTESTECHO.DLL";

class CmTestMachine {
 public:
  explicit CmTestMachine(kel::testing::MachineOptions options = {});

  const kel::testing::TempMachine& machine() const { return machine_; }
  const std::string& address() const { return machine_.address(); }
  // The error log the connection manager writes ("kelcm.log" in the installation path).
  const std::string& log_path() const { return log_path_; }
  std::string ReadLog() const;

 private:
  kel::testing::TempMachine machine_;
  std::string log_path_;
};

// Adds a record (persistent) to the machine's services registry; the registry's answer.
uint32_t AddServiceRecord(ServicesRegistry* registry, const TestRecordSpec& spec);
// The stored use count of the record named `name`, or -1 when there is none.
int64_t StoredUseCount(ServicesRegistry* registry, const char* name);
// An echoing service's record.
TestRecordSpec EchoServiceSpec(const char* name = "Echo File System");

#endif  // CMGR_KELCMNT_TESTDATA_CM_TEST_MACHINE_H_
