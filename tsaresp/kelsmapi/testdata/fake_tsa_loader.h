// FakeTsa: libkelfaketsa.so loaded by name in the test's own process, with its control
// functions; and the service record that names it with kelsmapi's responder.
#ifndef TSARESP_KELSMAPI_TESTDATA_FAKE_TSA_LOADER_H_
#define TSARESP_KELSMAPI_TESTDATA_FAKE_TSA_LOADER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cmgr/services/nt_service_record.h"
#include "nttsa/sms/sms_api.h"
#include "platform/core/win_types.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa.h"

class FakeTsa {
 public:
  // Loads the library (LoadLibraryA of kFakeTsaLibrary) and resets its log and forced answers.
  // ok() is false when it cannot be loaded.
  FakeTsa();
  ~FakeTsa();
  FakeTsa(const FakeTsa&) = delete;
  FakeTsa& operator=(const FakeTsa&) = delete;

  bool ok() const { return table_ != nullptr; }
  _SMServiceApi* table() const { return table_; }

  std::string Log() const;
  void Reset() const { reset_(); }
  void SetAnswer(uint32_t id, uint32_t code) const { set_answer_(id, code); }
  int LiveConnections() const { return live_(); }
  uint64_t Written(uint32_t handle, uint32_t* crc) const { return written_(handle, crc); }

 private:
  HMODULE module_ = 0;
  _SMServiceApi* table_ = nullptr;
  KelFakeTsaResetFn reset_ = nullptr;
  KelFakeTsaLogFn log_ = nullptr;
  KelFakeTsaSetAnswerFn set_answer_ = nullptr;
  KelFakeTsaLiveConnectionsFn live_ = nullptr;
  KelFakeTsaWrittenFn written_ = nullptr;
};

// The record of a service served by the fake agent through kelsmapi's responder.
NtServiceRecord MakeFakeTsaRecord(const char* service_name = "Fake File System");

// The authentication record {count; text} of the fake's account; with_terminator: the count
// includes the text's terminator.
std::vector<uint8_t> FakeTsaAuthentication(const char* password = kFakeTsaPassword,
                                           bool with_terminator = true);

#endif  // TSARESP_KELSMAPI_TESTDATA_FAKE_TSA_LOADER_H_
