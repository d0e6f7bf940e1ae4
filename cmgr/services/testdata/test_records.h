// Service records for the tests: by default one that names the test libraries.
#ifndef CMGR_SERVICES_TESTDATA_TEST_RECORDS_H_
#define CMGR_SERVICES_TESTDATA_TEST_RECORDS_H_

#include <cstring>

#include "cmgr/services/nt_service_record.h"
#include "cmgr/services/testdata/test_names.h"

// Choices for one record; a test overrides the fields it cares about and keeps the rest. The
// pointers are borrowed, so the strings need to live until MakeTestRecord has read them.
struct TestRecordSpec {
  const char* name = "Test File System";
  const char* type = "SMA";
  const char* version = "1.0";
  uint32_t use_count = 0;
  const char* service_library = kTestTsaLibrary;
  const char* responder_library = kTestResponderLibrary;
  const char* responder_entry = kResponderEntryName;
  const char* api_table_entry = kApiTableEntryName;
};

inline NtServiceRecord MakeTestRecord(const TestRecordSpec& spec = {}) {
  NtServiceRecord r;
  // Clearing first makes each field that is not set below read as zero instead of whatever was on
  // the stack.
  memset(&r, 0, sizeof r);
  r.size = kNtRecordSize;
  SetFieldText(r.serviceName, spec.name);
  SetFieldText(r.serviceType, spec.type);
  SetFieldText(r.version, spec.version);
  r.useCount = spec.use_count;
  SetFieldText(r.serviceLibrary, spec.service_library);
  SetFieldText(r.responderLibrary, spec.responder_library);
  SetFieldText(r.responderEntry, spec.responder_entry);
  SetFieldText(r.apiTableEntry, spec.api_table_entry);
  return r;
}

// A heap copy, as SMNtServiceSummary::New takes it.
inline NtServiceRecord* NewTestRecord(const TestRecordSpec& spec = {}) {
  // The record comes from plain new and belongs to the caller until it is handed on.
  return new NtServiceRecord(MakeTestRecord(spec));
}

#endif  // CMGR_SERVICES_TESTDATA_TEST_RECORDS_H_
