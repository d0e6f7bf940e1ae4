// SMTsaResponderBase: a TSA responder as the connection manager sees it.
//
// The responder library (kelsmapi) implements it with SMTsaResponder, which derives from this
// class and adds no virtual operation before these. The connection manager binds that library
// by name at run time, never links against it, and uses a responder through exactly two virtual
// operations, in this slot order: the deleting destructor, then Run.
//
// Calling order: the factory makes it, Run is called once, then it is deleted. The responder
// never owns, closes or deletes the transport it was made with.
#ifndef CMGR_SERVICES_SM_TSA_RESPONDER_BASE_H_
#define CMGR_SERVICES_SM_TSA_RESPONDER_BASE_H_

#include <cstdint>

class SMTransport;
struct _SMServiceApi;
struct _SMVersion;

class SMTsaResponderBase {
 public:
  // Releases an agent connection still open, then frees what the responder owns.
  virtual ~SMTsaResponderBase() = default;
  // Serves the connection until receiving, reading or sending fails; answers that code, never 0.
  virtual uint32_t Run() = 0;
};

// The form of the responder library's factory (SMTsaResponder::New), which the service record
// names by its decorated name: (transport, API table, version block or null, out error word).
// Answers the responder with *error 0, or null with the reason in *error. The transport and the
// table must outlive the responder; the version block is copied.
using SMTsaResponderFactory = SMTsaResponderBase* (*)(SMTransport* transport, _SMServiceApi* api,
                                                      _SMVersion* version, uint32_t* error);

#endif  // CMGR_SERVICES_SM_TSA_RESPONDER_BASE_H_
