// ServiceSummaryBase: the abstract service summary, which owns one service record.
//
// It crosses library boundaries (kelprep deletes the summaries it makes), so the order of its
// virtual operations is part of the contract and must not change: destructor, ReleaseRequester,
// ReleaseResponder, NewRequester, NewResponder. SMNtServiceSummary is its implementation.
#ifndef CMGR_SERVICES_SERVICE_SUMMARY_BASE_H_
#define CMGR_SERVICES_SERVICE_SUMMARY_BASE_H_

#include <cstdint>

#include "cmgr/services/nt_service_record.h"
#include "cmgr/services/sm_tsa_requestor_base.h"
#include "cmgr/services/sm_tsa_responder_base.h"

class ServiceSummaryBase {
 public:
  ServiceSummaryBase(const ServiceSummaryBase&) = delete;
  ServiceSummaryBase& operator=(const ServiceSummaryBase&) = delete;

  // Frees the record (with operator delete).
  virtual ~ServiceSummaryBase();
  virtual uint32_t ReleaseRequester(SMTsaRequestorBase* requester) = 0;
  virtual uint32_t ReleaseResponder(SMTsaResponderBase* responder) = 0;
  virtual uint32_t NewRequester(SMTsaRequestorCreateFunction create,
                                SMTsaRequestorBase** requester) = 0;
  virtual uint32_t NewResponder(SMTransport* transport, SMTsaResponderBase** responder) = 0;

 protected:
  // Takes over `record`, which must come from operator new.
  explicit ServiceSummaryBase(NtServiceRecord* record) : record_(record) {}

  NtServiceRecord* const record_;
};

#endif  // CMGR_SERVICES_SERVICE_SUMMARY_BASE_H_
