// SMTsaRequestorBase: what a service summary needs of a TSA requester, its deleting destructor.
//
// The responder library's requester interface (SMTsaServiceRequestor) derives from this class
// and declares its own virtual operations after the destructor, so its slot order is unchanged.
#ifndef CMGR_SERVICES_SM_TSA_REQUESTOR_BASE_H_
#define CMGR_SERVICES_SM_TSA_REQUESTOR_BASE_H_

#include <cstdint>

class SMTransport;
struct _SMServiceApi;
struct _SMVersion;

class SMTsaRequestorBase {
 public:
  // Releases an agent connection still open, then frees what the requester owns.
  virtual ~SMTsaRequestorBase() = default;
};

// The form of the requester factory (SMNewTsaServiceRequestor): (transport or null, API table,
// version block or null, unused 32-bit value, out error word). A null transport asks for a
// requester in this process that calls the table directly. Answers the requester with *error 0,
// or null with the reason in *error.
using SMTsaRequestorCreateFunction = SMTsaRequestorBase* (*)(SMTransport* transport,
                                                             _SMServiceApi* api,
                                                             _SMVersion* version, uint32_t unused,
                                                             uint32_t* error);

#endif  // CMGR_SERVICES_SM_TSA_REQUESTOR_BASE_H_
