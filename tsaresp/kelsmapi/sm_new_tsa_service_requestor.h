// SMNewTsaServiceRequestor: the factory of TSA requesters, exported by kelsmapi under its plain
// name.
//
// Arguments in order: transport (or null), entry table, version block (or null), an unused
// 32-bit value, error word. With a transport it makes a remote requester over it (table and
// version unused); without one, a local requester over the table with a copy of the version
// block. Answers the requester with *error 0, or null with the reason: 0xFFFEFFFD (no memory),
// 0xFFFE0801 / 0xFFFE0802 (a table without connect or release entry), or the message object's
// code. The transport stays the caller's and must outlive the requester.
//
// Its form is the create function that the connection manager's client side and the service
// summary take (SMTsaRequestorCreateFunction); AsTsaServiceRequestor gives the requester back.
#ifndef TSARESP_KELSMAPI_SM_NEW_TSA_SERVICE_REQUESTOR_H_
#define TSARESP_KELSMAPI_SM_NEW_TSA_SERVICE_REQUESTOR_H_

#include <cstdint>

#include "cmgr/services/sm_tsa_requestor_base.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"

extern "C" __attribute__((visibility("default"))) SMTsaRequestorBase* SMNewTsaServiceRequestor(
    SMTransport* transport, _SMServiceApi* api, _SMVersion* version, uint32_t unused,
    uint32_t* error);

#endif  // TSARESP_KELSMAPI_SM_NEW_TSA_SERVICE_REQUESTOR_H_
