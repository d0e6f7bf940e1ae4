/*
 * Picks the kind of requester by whether a transport is given and turns exceptions into an error
 * code, so that none crosses the C linkage boundary.
 */
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"

#include "cmgr/errors/cm_errors.h"
#include "tsaresp/kelsmapi/sm_local_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/sm_remote_tsa_service_requestor.h"

// The factory has exactly the create function's form.
[[maybe_unused]] constexpr SMTsaRequestorCreateFunction kCreate = &SMNewTsaServiceRequestor;

SMTsaRequestorBase* SMNewTsaServiceRequestor(SMTransport* transport, _SMServiceApi* api,
                                             _SMVersion* version, uint32_t /*unused*/,
                                             uint32_t* error) {
  uint32_t ignored = 0;
  // A null error pointer is replaced by a local word, so both New functions and the handler can
  // write through it unchecked.
  if (error == nullptr) error = &ignored;
  try {
    if (transport != nullptr) return SMRemoteTsaServiceRequestor::New(transport, error);
    return SMLocalTsaServiceRequestor::New(api, version, error);
  } catch (...) {
    *error = kCmErrOutOfMemory;
    return nullptr;
  }
}
