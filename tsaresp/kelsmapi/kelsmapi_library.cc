// The kelsmapi library's entries: SMNewTsaServiceRequestor by its plain name (its own source),
// and SMTsaResponder::New by the decorated name that service records hold, through the module
// lookup function.
#include "cmgr/services/sm_tsa_responder_base.h"
#include "platform/win32/module/module.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"

namespace {

// The factory in exactly the form the connection manager calls it.
SMTsaResponderBase* NewResponder(SMTransport* transport, _SMServiceApi* api, _SMVersion* version,
                                 uint32_t* error) {
  return SMTsaResponder::New(transport, api, version, error);
}
constexpr SMTsaResponderFactory kNewResponder = &NewResponder;

const KelModuleExport kExports[] = {
    {kSmTsaResponderNewEntry, reinterpret_cast<const void*>(kNewResponder)},
    {nullptr, nullptr},
};

}  // namespace

KEL_MODULE_EXPORTS(kExports)

// The requester factory lives in the code this library shares with the tests; this keeps it in.
__attribute__((used)) static const void* const kKeepRequesterFactory =
    reinterpret_cast<const void*>(&SMNewTsaServiceRequestor);
