// SMNtServiceSummary: one service record, and the libraries that implement the service.
//
// The record names the service (name, type, version) and two libraries by file name: the target
// service agent library, whose API-table function gives the table the service's requests are
// served from, and the responder library, whose factory makes the object that serves one
// connection. A summary loads each library at most once, on first need, from the installation
// directory (LoadLibraryA), keeps it loaded until the summary is destroyed (also after a failed
// creation), and fetches the two entries by the names the record gives.
//
// The record's use count counts the live responders and requesters made from it. It changes
// only in this summary's copy; callers store it back through the services registry's
// find-for-update and update pair. It never goes below 0.
//
// Lifetime: the registry makes one summary per record it reads; kelprep makes one to add its
// record and deletes it afterwards; a connection keeps one from the responder's creation to its
// release. One thread uses a summary at a time.
#ifndef CMGR_SERVICES_SM_NT_SERVICE_SUMMARY_H_
#define CMGR_SERVICES_SM_NT_SERVICE_SUMMARY_H_

#include <cstdint>

#include "cmgr/services/nt_service_record.h"
#include "cmgr/services/service_summary_base.h"
#include "cmgr/services/sm_version.h"
#include "platform/core/win_types.h"

struct _SMServiceApi;

// The form of the agent library's API-table function (SMTsaApiTable), which the record names.
using SMTsaApiTableFunction = _SMServiceApi* (*)();

class SMNtServiceSummary : public ServiceSummaryBase {
 public:
  using _NtRecord = NtServiceRecord;

  // Takes over `record` (from operator new) and answers the new summary with *code 0. When
  // memory runs out (or `record` is null): null with 0xFFFEFFFD, and the record stays the
  // caller's. Exported: kelprep calls it.
  __attribute__((visibility("default"))) static SMNtServiceSummary* New(_NtRecord* record,
                                                                          uint32_t* code);

  // Unloads the libraries it loaded, then (base) frees the record.
  ~SMNtServiceSummary() override;

  // Deletes the requester or responder when given and counts the use count down by one (never
  // below 0). Always 0.
  uint32_t ReleaseRequester(SMTsaRequestorBase* requester) override;
  uint32_t ReleaseResponder(SMTsaResponderBase* responder) override;

  // Makes an in-process requester: create(null, table, version block, 0, out code). Answers the
  // code of loading the table (0xFFFE0501, 0xFFFE0502) or of `create`; on 0 the use count grows
  // by one. *requester is null unless the answer is 0.
  uint32_t NewRequester(SMTsaRequestorCreateFunction create,
                        SMTsaRequestorBase** requester) override;

  // Makes a responder serving `transport` (which stays the caller's): loads the table and the
  // responder factory and calls factory(transport, table, version block, out code). Answers
  // 0xFFFE0501 when a library cannot be loaded, 0xFFFE0502 when an entry is not exported, else
  // the factory's code (with an empty API-table entry the factory refuses the service with
  // 0xFFFE0801); on 0 the use count grows by one. *responder is null unless the answer is 0.
  uint32_t NewResponder(SMTransport* transport, SMTsaResponderBase** responder) override;

  // The record, and its size field in *size (when not null).
  _NtRecord* GetRecord(uint32_t* size) const;
  // The record's service name.
  const char* GetServiceName() const { return record_->serviceName; }
  // Copies `record` over this summary's own.
  void CopyRecordFrom(const _NtRecord* record);

  // The agent library's table: loads the library when needed (0xFFFE0501) and calls the entry
  // the record names (0xFFFE0502 when it is not exported). With an empty entry name the table is
  // the empty one, only its ending pair.
  uint32_t LoadServiceApi(_SMServiceApi** table);
  // The responder library's factory: loads the library when needed (0xFFFE0501) and takes the
  // entry the record names (0xFFFE0502).
  uint32_t LoadResponderFactory(SMTsaResponderFactory* factory);
  // The version block: the record's version "%d.%d" (0 where the text gives no number), the
  // operating system's version, "Windows NT".
  void MakeVersionBlock(_SMVersion* block) const;

 private:
  explicit SMNtServiceSummary(_NtRecord* record) : ServiceSummaryBase(record) {}
  void CountUp();
  void CountDown();

  HMODULE service_module_ = 0;
  HMODULE responder_module_ = 0;
};

#endif  // CMGR_SERVICES_SM_NT_SERVICE_SUMMARY_H_
