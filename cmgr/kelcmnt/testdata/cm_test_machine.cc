/*
 * Sets up a temporary machine whose registry names an installation directory for the error log,
 * and adds or reads service records in a services registry.
 */
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cmgr/kelcmnt/connect_manager.h"
#include "cmgr/services/service_key.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "platform/win32/registry/registry.h"

CmTestMachine::CmTestMachine(kel::testing::MachineOptions options) : machine_(options) {
  const std::string install = machine_.root() + "/install";
  mkdir(install.c_str(), 0755);
  log_path_ = install + "/kelcm.log";
  HKEY key = 0;
  char empty[] = "";
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCmConfigKey, 0, empty, REG_OPTION_NON_VOLATILE,
                  KEY_SET_VALUE, nullptr, &key, nullptr);
  // The size passed counts the terminating null: a path of 8 characters is stored as 9 bytes.
  RegSetValueExA(key, "InstallationPath", 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(install.c_str()),
                 static_cast<DWORD>(install.size() + 1));
  RegCloseKey(key);
}

std::string CmTestMachine::ReadLog() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint32_t AddServiceRecord(ServicesRegistry* registry, const TestRecordSpec& spec) {
  uint32_t code = 0;
  SMNtServiceSummary* summary = SMNtServiceSummary::New(NewTestRecord(spec), &code);
  // When no summary can be made, the caller gets the code New left and the registry is not
  // touched.
  if (summary == nullptr) return code;
  code = registry->Add(summary, 1);
  delete summary;
  return code;
}

int64_t StoredUseCount(ServicesRegistry* registry, const char* name) {
  ServiceKey key;
  key.Assign(name, "", "");
  SMNtServiceSummary* summary = nullptr;
  if (registry->Find(&key, &summary) != 0 || summary == nullptr) return -1;
  // The count is read before the delete, since the record is reached through the summary; a failed
  // Find and a missing record both gave -1 above.
  const int64_t count = summary->GetRecord(nullptr)->useCount;
  delete summary;
  return count;
}

TestRecordSpec EchoServiceSpec(const char* name) {
  TestRecordSpec spec;
  spec.name = name;
  spec.responder_library = kEchoResponderLibrary;
  return spec;
}
