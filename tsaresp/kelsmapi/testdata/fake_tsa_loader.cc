/*
 * Loads the fake agent library into the test's own process, binds its control functions by
 * exported name, and builds the service record and authentication bytes that tests hand over.
 */
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"

#include <cstring>

#include "platform/win32/module/module.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"

namespace {

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

FakeTsa::FakeTsa() {
  module_ = LoadLibraryA(kFakeTsaLibrary);
  if (module_ == 0) return;
  auto api = Entry<_SMServiceApi* (*)()>(module_, kFakeTsaApiTableEntry);
  reset_ = Entry<KelFakeTsaResetFn>(module_, "KelFakeTsaReset");
  log_ = Entry<KelFakeTsaLogFn>(module_, "KelFakeTsaLog");
  set_answer_ = Entry<KelFakeTsaSetAnswerFn>(module_, "KelFakeTsaSetAnswer");
  live_ = Entry<KelFakeTsaLiveConnectionsFn>(module_, "KelFakeTsaLiveConnections");
  written_ = Entry<KelFakeTsaWrittenFn>(module_, "KelFakeTsaWritten");
  // table_ is assigned only when every export was found; module_ stays set either way, so the
  // destructor still releases the library.
  if (api == nullptr || !reset_ || !log_ || !set_answer_ || !live_ || !written_) return;
  table_ = api();
  reset_();
}

FakeTsa::~FakeTsa() {
  if (module_ != 0) FreeLibrary(module_);
}

std::string FakeTsa::Log() const {
  if (log_ == nullptr) return {};
  // The first call copies nothing and only returns the length that sizes the string.
  std::string text(log_(nullptr, 0), '\0');
  // The extra byte is for the terminator, which lands on the string's own trailing null.
  log_(text.data(), text.size() + 1);
  return text;
}

NtServiceRecord MakeFakeTsaRecord(const char* service_name) {
  NtServiceRecord r;
  memset(&r, 0, sizeof r);
  r.size = kNtRecordSize;
  SetFieldText(r.serviceName, service_name);
  SetFieldText(r.serviceType, "SMA");
  SetFieldText(r.version, "1.0");
  SetFieldText(r.serviceLibrary, kFakeTsaLibrary);
  SetFieldText(r.responderLibrary, "KELSMAPI.DLL");
  SetFieldText(r.responderEntry, kSmTsaResponderNewEntry);
  SetFieldText(r.apiTableEntry, kFakeTsaApiTableEntry);
  return r;
}

std::vector<uint8_t> FakeTsaAuthentication(const char* password, bool with_terminator) {
  const size_t length = strlen(password);
  const size_t count = length + (with_terminator ? 1 : 0);
  std::vector<uint8_t> record(2 + count, 0);
  // Two-byte count, low byte first, terminator included: "secret" with it gives 07 00 and a 9-byte
  // record.
  record[0] = static_cast<uint8_t>(count);
  record[1] = static_cast<uint8_t>(count >> 8);
  // The terminator needs no copy because the vector starts zeroed.
  memcpy(record.data() + 2, password, length);
  return record;
}
