// CmLocalHost: this computer, served in-process straight from the services registry.
//
// A connect finds the service's record for update, makes an in-process requester through the
// record's summary (which counts the record's use count up) and writes the record back; closing
// counts it down again the same way. No network connection is made.
//
// Ownership: owns the summary of the service its requester was made for, and the requester.
#ifndef CMGR_CLIENT_CM_LOCAL_HOST_H_
#define CMGR_CLIENT_CM_LOCAL_HOST_H_

#include <cstdint>

#include "cmgr/client/cm_host.h"

class SMNtServiceSummary;

class CmLocalHost : public CmHost {
 public:
  // Null with *error 0xFFFEFFFD when memory runs out. The version block is a copy of the
  // manager's own.
  static CmLocalHost* New(CmClient* client, uint32_t* error);
  // Closes a requester it still has, then deletes its summary.
  ~CmLocalHost() override;

  // The registry's matching records, each name prefixed with this computer's name and a point.
  uint32_t ListServices(const char* name_pattern, const char* type_pattern,
                        const char* version_pattern, StringList** head) override;
  // The registry's code when the service is not found; the summary's code when no requester
  // can be made (the record is then written back unchanged).
  uint32_t ConnectService(const char* service_name, const char* service_type,
                          const char* service_version, SMTsaRequestorCreateFunction create,
                          SMTsaServiceRequestor** requester) override;
  // Releases the requester through the registry (the use count goes down) and deletes the
  // summary. The find's code (0 without a requester).
  uint32_t Close() override;

 private:
  explicit CmLocalHost(CmClient* client);

  SMNtServiceSummary* summary_ = nullptr;  // owned
};

#endif  // CMGR_CLIENT_CM_LOCAL_HOST_H_
