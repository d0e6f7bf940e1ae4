/*
 * Lists and connects to services of this computer by working on the registry directly. A connect
 * finds the record for update, lets its summary make the requester, and hands the record back
 * through Update, which also releases the registry's mutex. Close repeats that round to count the
 * use down. In between, summary_ stays with the host, because it identifies the record and
 * releases the requester.
 */
#include "cmgr/client/cm_local_host.h"

#include <cstring>
#include <new>
#include <string>

#include "cmgr/client/cm_client.h"
#include "cmgr/errors/cm_errors.h"
#include "cmgr/services/nt_service_record.h"
#include "cmgr/services/service_key.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"

namespace {

// What AddName needs from one call to the next, passed through Walk's user pointer. `tail` is the
// link where the next name goes.
struct Listing {
  std::string prefix;  // this computer's name and a point
  StringList** tail;
  uint32_t error = 0;
};

uint32_t AddName(SMNtServiceSummary* summary, void* user) {
  Listing* listing = static_cast<Listing*>(user);
  const std::string text = listing->prefix + FieldText(summary->GetRecord(nullptr)->serviceName);
  const uint32_t rc = AddToStringList(listing->tail, text.c_str());
  if (rc != 0) return rc;
  // Moving on to the new entry's link keeps the names in the order of the walk.
  listing->tail = &(*listing->tail)->next;
  return 0;
}

}  // namespace

CmLocalHost::CmLocalHost(CmClient* client) : CmHost(client) {
  // Without an own version the block stays zeroed, as the base class made it.
  if (client->own_version() != nullptr) version_ = *client->own_version();
}

CmLocalHost* CmLocalHost::New(CmClient* client, uint32_t* error) {
  CmLocalHost* host = new (std::nothrow) CmLocalHost(client);
  *error = host == nullptr ? kCmErrOutOfMemory : 0;
  return host;
}

CmLocalHost::~CmLocalHost() {
  // Inside the destructor this reaches CmLocalHost's own Close, so deleting a connected host still
  // counts its record down.
  Close();
  delete summary_;
}

uint32_t CmLocalHost::ListServices(const char* name_pattern, const char* type_pattern,
                                   const char* version_pattern, StringList** head) {
  ServicesRegistry* registry = client_->registry();
  if (registry == nullptr) return kCmErrRegistryOpen;
  ServiceKey key;
  key.Assign(name_pattern, type_pattern, version_pattern);
  StringList* chain = nullptr;
  // The names come out as "HOME." plus the service name. If nothing matches, tail still points at
  // chain itself, so the joining below puts the old list into chain and *head ends up unchanged.
  Listing listing{std::string(client_->computer_name()) + ".", &chain};
  const uint32_t rc = registry->Walk(&AddName, &key, &listing);
  if (rc != 0) {
    // Names gathered before the failure are dropped; *head has not been touched yet.
    FreeStringList(chain);
    return rc;
  }
  *listing.tail = *head;
  *head = chain;
  return 0;
}

uint32_t CmLocalHost::ConnectService(const char* service_name, const char* service_type,
                                     const char* service_version,
                                     SMTsaRequestorCreateFunction create,
                                     SMTsaServiceRequestor** requester) {
  *requester = nullptr;
  if (requester_ != nullptr) return kCmErrAlreadyConnected;
  ServicesRegistry* registry = client_->registry();
  if (registry == nullptr) return kCmErrRegistryOpen;
  ServiceKey key;
  key.Assign(service_name, service_type, service_version);
  RegistryPosition* position = nullptr;
  uint32_t rc = registry->FindForUpdate(&key, &position, &summary_);
  if (rc != 0) return rc;
  SMTsaRequestorBase* made = nullptr;
  rc = summary_->NewRequester(create, &made);
  // The record goes back with the use count as it now stands; the registry's mutex is
  // released in every case.
  registry->Update(position, summary_);
  // A create function may answer null with code 0; the caller must not take that for a connect.
  if (rc == 0 && made == nullptr) rc = kCmErrOutOfMemory;
  if (rc != 0) {
    // Keeps the rule that a summary left from a connect goes with a requester: Close uses it
    // unchecked once requester_ is set.
    delete summary_;
    summary_ = nullptr;
    return rc;
  }
  requester_ = AsTsaServiceRequestor(made);
  *requester = requester_;
  return 0;
}

uint32_t CmLocalHost::Close() {
  if (requester_ == nullptr) return 0;
  ServicesRegistry* registry = client_->registry();
  uint32_t rc = kCmErrRegistryOpen;
  RegistryPosition* position = nullptr;
  if (registry != nullptr) {
    // The current copy of the summary's very record, whatever the key alone would find.
    rc = FindOwnRecordForUpdate(registry, *summary_->GetRecord(nullptr), &position, &summary_);
  }
  // Runs even when the record was not found, so the requester is let go in any case; only the
  // write back depends on the find.
  summary_->ReleaseRequester(requester_);
  requester_ = nullptr;
  if (rc == 0) registry->Update(position, summary_);
  delete summary_;
  summary_ = nullptr;
  return rc;
}
