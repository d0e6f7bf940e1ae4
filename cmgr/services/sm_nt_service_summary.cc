/*
 * Turns a service record into live responders and requesters and keeps its use count in step. Both
 * creation paths clear the output pointer, load the agent table, build the version block and call
 * a factory or create function; the responder path also loads the factory from a second library.
 * The count rises only after a call that gave both success and an object, and each release lowers
 * it. The two module handles are the cached state: 0 means not loaded, so a later call tries
 * again.
 */
#include "cmgr/services/sm_nt_service_summary.h"

#include <cstdio>
#include <new>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "nttsa/sms/sms_api.h"
#include "platform/core/system_info.h"
#include "platform/win32/module/module.h"

namespace {

// The table of a service without an API-table entry: only the ending pair.
_SMServiceApi g_empty_table[1] = {{0, nullptr}};

constexpr char kOsName[] = "Windows NT";

}  // namespace

SMNtServiceSummary* SMNtServiceSummary::New(_NtRecord* record, uint32_t* code) {
  // A null record and a failed allocation both end as a null summary, so they share one error
  // code. With nothrow new the constructor does not run on failure, which leaves the record with
  // the caller.
  SMNtServiceSummary* summary = record ? new (std::nothrow) SMNtServiceSummary(record) : nullptr;
  if (code) *code = summary ? kCmSuccess : kCmErrOutOfMemory;
  return summary;
}

SMNtServiceSummary::~SMNtServiceSummary() {
  // Release the objects made through this summary first: their destructors may run code from these
  // libraries.
  if (service_module_ != 0) FreeLibrary(service_module_);
  if (responder_module_ != 0) FreeLibrary(responder_module_);
}

SMNtServiceSummary::_NtRecord* SMNtServiceSummary::GetRecord(uint32_t* size) const {
  if (size) *size = record_->size;
  return record_;
}

// Copies the whole record, use count included. Libraries already loaded stay in use, while entry
// names and version are read from the new record at the next call.
void SMNtServiceSummary::CopyRecordFrom(const _NtRecord* record) {
  if (record != nullptr && record != record_) *record_ = *record;
}

void SMNtServiceSummary::CountUp() { ++record_->useCount; }

void SMNtServiceSummary::CountDown() {
  // A release without a matching creation (a null responder, or a record replaced meanwhile)
  // must not wrap the count round to 4,294,967,295.
  if (record_->useCount > 0) --record_->useCount;
}

uint32_t SMNtServiceSummary::LoadServiceApi(_SMServiceApi** table) {
  *table = nullptr;
  if (service_module_ == 0) {
    service_module_ = LoadLibraryA(FieldText(record_->serviceLibrary).c_str());
    if (service_module_ == 0) return kCmErrLibraryLoad;
  }
  const std::string entry = FieldText(record_->apiTableEntry);
  // Tested after the load, so a missing library is reported even when the entry name is empty.
  if (entry.empty()) {
    *table = g_empty_table;
    return kCmSuccess;
  }
  FARPROC address = GetProcAddress(service_module_, entry.c_str());
  if (address == nullptr) return kCmErrLibrarySymbol;
  *table = reinterpret_cast<SMTsaApiTableFunction>(address)();
  return kCmSuccess;
}

uint32_t SMNtServiceSummary::LoadResponderFactory(SMTsaResponderFactory* factory) {
  *factory = nullptr;
  if (responder_module_ == 0) {
    responder_module_ = LoadLibraryA(FieldText(record_->responderLibrary).c_str());
    if (responder_module_ == 0) return kCmErrLibraryLoad;
  }
  FARPROC address = GetProcAddress(responder_module_, FieldText(record_->responderEntry).c_str());
  if (address == nullptr) return kCmErrLibrarySymbol;
  *factory = reinterpret_cast<SMTsaResponderFactory>(address);
  return kCmSuccess;
}

void SMNtServiceSummary::MakeVersionBlock(_SMVersion* block) const {
  int major = 0, minor = 0;
  // Numbers that sscanf cannot match keep their preset 0: "3" gives 3 and 0, "4.x" gives 4 and 0.
  sscanf(FieldText(record_->version).c_str(), "%d.%d", &major, &minor);
  const DWORD os = GetVersion();
  // The cast keeps the low eight bits, so 258 becomes 2.
  block->serviceMajor = static_cast<uint8_t>(major);
  block->serviceMinor = static_cast<uint8_t>(minor);
  block->reserved1 = 0;
  // GetVersion holds the major version in its lowest byte and the minor in the next: 3.51 gives 3
  // and 51.
  block->osMajor = static_cast<uint8_t>(os);
  block->osMinor = static_cast<uint8_t>(os >> 8);
  block->reserved2 = 0;
  SetFieldText(block->osName, kOsName);
}

uint32_t SMNtServiceSummary::NewResponder(SMTransport* transport,
                                          SMTsaResponderBase** responder) {
  *responder = nullptr;
  _SMServiceApi* table = nullptr;
  uint32_t code = LoadServiceApi(&table);
  if (code != kCmSuccess) return code;
  SMTsaResponderFactory factory = nullptr;
  code = LoadResponderFactory(&factory);
  if (code != kCmSuccess) return code;
  _SMVersion version;
  MakeVersionBlock(&version);
  code = kCmSuccess;
  SMTsaResponderBase* made = factory(transport, table, &version, &code);
  // Success without an object becomes an error, so callers that see 0 can rely on a non-null
  // pointer.
  if (code == kCmSuccess && made == nullptr) code = kCmErrOutOfMemory;
  if (code != kCmSuccess) {
    delete made;  // a factory that failed yet made something must not leak it
    return code;
  }
  *responder = made;
  CountUp();
  return kCmSuccess;
}

uint32_t SMNtServiceSummary::NewRequester(SMTsaRequestorCreateFunction create,
                                          SMTsaRequestorBase** requester) {
  *requester = nullptr;
  _SMServiceApi* table = nullptr;
  uint32_t code = LoadServiceApi(&table);
  if (code != kCmSuccess) return code;
  _SMVersion version;
  MakeVersionBlock(&version);
  code = kCmSuccess;
  SMTsaRequestorBase* made = create(nullptr, table, &version, 0, &code);
  if (code == kCmSuccess && made == nullptr) code = kCmErrOutOfMemory;
  if (code != kCmSuccess) {
    delete made;
    return code;
  }
  *requester = made;
  CountUp();
  return kCmSuccess;
}

uint32_t SMNtServiceSummary::ReleaseResponder(SMTsaResponderBase* responder) {
  // Deleting null does nothing, but the count still goes down.
  delete responder;
  CountDown();
  return kCmSuccess;
}

uint32_t SMNtServiceSummary::ReleaseRequester(SMTsaRequestorBase* requester) {
  delete requester;
  CountDown();
  return kCmSuccess;
}
