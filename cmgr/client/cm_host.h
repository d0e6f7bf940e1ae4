// CmHost: a host whose services the connection manager's client side lists and connects to:
// this computer (CmLocalHost, served in-process from the services registry) or another one
// (CmRemoteHost, reached over the network and spoken to in the connection manager protocol).
//
// The order of the virtual operations is fixed: destructor, ListServices, ConnectService,
// Close.
//
// Lifetime: a host lives for one listing, or from a connect to the matching disconnect; it owns
// the requester made through it.
// Thread safety: one thread uses a host at a time.
#ifndef CMGR_CLIENT_CM_HOST_H_
#define CMGR_CLIENT_CM_HOST_H_

#include <cstdint>

#include "cmgr/services/sm_tsa_requestor_base.h"
#include "cmgr/services/sm_version.h"
#include "cmgr/util/string_list.h"

class CmClient;
class SMTsaServiceRequestor;

class CmHost {
 public:
  CmHost(const CmHost&) = delete;
  CmHost& operator=(const CmHost&) = delete;

  virtual ~CmHost() = default;
  // Adds the names of the host's services matching the three wildcard patterns, each as host
  // name, a point and the service name, in front of the list at *head (the new names keep their
  // order). 0 or a code; nothing is added on failure.
  virtual uint32_t ListServices(const char* name_pattern, const char* type_pattern,
                                const char* version_pattern, StringList** head) = 0;
  // Makes a TSA requester for the service with `create`; it becomes the host's requester and
  // goes to *requester. 0 or a code; *requester is null unless the answer is 0.
  virtual uint32_t ConnectService(const char* service_name, const char* service_type,
                                  const char* service_version,
                                  SMTsaRequestorCreateFunction create,
                                  SMTsaServiceRequestor** requester) = 0;
  // Deletes the host's requester (releasing its agent connection). 0 or a code.
  virtual uint32_t Close() = 0;

  SMTsaServiceRequestor* requester() const { return requester_; }
  // The host's version block: the manager's own for this computer, the one another host's
  // connection manager answered.
  const _SMVersion& version() const { return version_; }

 protected:
  explicit CmHost(CmClient* client) : client_(client), version_() {}

  SMTsaServiceRequestor* requester_ = nullptr;  // owned
  CmClient* const client_;                      // not owned
  _SMVersion version_;
};

#endif  // CMGR_CLIENT_CM_HOST_H_
