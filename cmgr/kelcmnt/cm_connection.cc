/*
 * Serves one peer in a loop: a message is received, its procedure number picks a handler, and the
 * handler reads the fields, ends the reading and sends a single reply. What a handler returns
 * decides whether the loop goes on, so a refusal that leaves the connection usable is sent as an
 * exception and the handler returns the sending's code, not the refusal's. Connecting to a service
 * is the exception to the pattern: the transport goes to a responder, and that handler returns
 * non-zero afterwards, which ends the loop.
 */
#include "cmgr/kelcmnt/cm_connection.h"

#include <new>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/kelcmnt/connect_manager.h"
#include "cmgr/net/ipx_proxy.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/services/nt_service_record.h"
#include "cmgr/services/portmap_service.h"
#include "cmgr/services/service_key.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "cmgr/util/segmented_array.h"
#include "cmgr/util/wildcard_pattern.h"

namespace {

// Both limits leave out the terminator, so buffers are declared one byte larger. 64 also matches
// the 65-byte elements of the name lists the manager builds.
constexpr uint32_t kNameLimit = 64;
constexpr uint32_t kVersionLimit = 32;

}  // namespace

CmConnection* CmConnection::New(SMTransport* transport, ConnectManager* manager,
                                uint32_t* error) {
  auto* connection = new (std::nothrow) CmConnection(transport, manager);
  if (connection == nullptr) {
    *error = kCmErrOutOfMemory;
    return nullptr;
  }
  // The message object gets the address of a member, so it can be made only once the connection
  // exists. message_ is declared after timed_ and is therefore destroyed before it.
  connection->message_ = RpcMessage::New(&connection->timed_, kMessageSize, error);
  if (connection->message_ == nullptr) {
    delete connection;
    return nullptr;
  }
  *error = 0;
  return connection;
}

CmConnection::~CmConnection() = default;

uint32_t CmConnection::Serve() {
  uint32_t result = 0;
  while (result == 0) {
    // The variable goes in as the filter and comes out as the number received, so it is set back
    // to "any" for each request.
    uint16_t procedure = RpcMessage::kAnyProcedure;
    // Each round starts the peer's time anew; without this call a later request would be measured
    // against an earlier one's deadline.
    timed_.AwaitRequest();
    result = message_->Receive(&procedure, true);
    if (result != 0) break;
    switch (procedure) {
      case cmgr::kCmProcVersion: result = OnVersion(); break;
      case cmgr::kCmProcListServices: result = OnListServices(); break;
      case cmgr::kCmProcConnect: result = OnConnect(); break;
      case cmgr::kCmProcPortmapLookup: result = OnPortmapLookup(); break;
      case cmgr::kCmProcIpxProxyLookup: result = OnIpxProxyLookup(); break;
      case cmgr::kCmProcHostList: result = OnHostList(); break;
      default: result = OnUnknown(); break;
    }
  }
  return result;
}

void CmConnection::ReadText(char* buffer, uint32_t limit) {
  // ReadString takes the limit through `length`; the terminator needs the one byte beyond it.
  uint32_t length = limit;
  // Past the end of the request the buffer holds an empty text; FinishRead forgets that.
  if (message_->ReadString(buffer, &length) != 0) buffer[0] = '\0';
}

// Returns 0 once the exception is sent, whatever `code` is, and so keeps Serve's loop running.
uint32_t CmConnection::SendException(uint16_t procedure, uint32_t code) {
  message_->BeginMessage(procedure);
  message_->WriteException(code);
  return message_->EndMessage();
}

uint32_t CmConnection::OnUnknown() {
  // The payload is not looked at, but its reading must be ended before the same message object is
  // used for the reply.
  const uint32_t code = message_->FinishRead();
  if (code != 0) return code;
  message_->BeginMessage(kUnknownProcedureReply);
  return message_->EndMessage();
}

uint32_t CmConnection::OnVersion() {
  const uint32_t code = message_->FinishRead();
  if (code != 0) return code;
  message_->BeginMessage(cmgr::kCmProcVersion);
  cmgr::WriteVersionBlock(message_.get(), *manager_->GetOwnVersion());
  return message_->EndMessage();
}

// The key is filled even when FinishRead fails, so callers check the code before they use it. The
// three reads must keep the wire order.
uint32_t CmConnection::ReadServiceKey(ServiceKey* key) {
  char name[kNameLimit + 1], type[kNameLimit + 1], version[kVersionLimit + 1];
  ReadText(name, kNameLimit);
  ReadText(type, kNameLimit);
  ReadText(version, kVersionLimit);
  key->Assign(name, type, version);
  return message_->FinishRead();
}

void CmConnection::WriteNames(SegmentedArray* names) {
  char entry[kNameLimit + 1];
  for (uint32_t i = 0; names != nullptr && i < names->GetCount(); ++i) {
    if (names->GetAt(i, entry) != 0) continue;
    // A name may fill all 64 characters, so the last byte is forced to zero before the entry is
    // used as a string.
    entry[kNameLimit] = '\0';
    message_->WriteString(entry);
  }
  message_->WriteString("");
}

uint32_t CmConnection::OnListServices() {
  ServiceKey patterns;
  uint32_t code = ReadServiceKey(&patterns);
  if (code != 0) return code;
  SegmentedArray* names = nullptr;
  // The list belongs to this handler when the call succeeds; on failure `names` stays null and
  // there is nothing to free.
  code = manager_->ListLocalServices(patterns.serviceName, patterns.serviceType,
                                     patterns.version, &names);
  if (code != 0) return SendException(cmgr::kCmProcListServices, code);
  message_->BeginMessage(cmgr::kCmProcListServices);
  WriteNames(names);
  delete names;
  return message_->EndMessage();
}

uint32_t CmConnection::OnConnect() {
  ServiceKey key;
  uint32_t result = ReadServiceKey(&key);
  if (result != 0) return result;

  ServicesRegistry* registry = manager_->GetServicesRegistry();
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  SMTsaResponderBase* responder = nullptr;
  uint32_t error = registry->FindForUpdate(&key, &position, &summary);
  if (error == 0) {
    error = summary->NewResponder(transport_, &responder);
    // Update runs even when no responder could be made, so the position from FindForUpdate is
    // handed back in both cases. If the raised count cannot be stored, the responder is given up
    // before the client hears of success.
    const uint32_t updated = registry->Update(position, summary);
    if (updated != 0 && responder != nullptr) {
      summary->ReleaseResponder(responder);
      responder = nullptr;
      error = updated;
    }
  }
  if (error != 0) {
    delete summary;
    return SendException(cmgr::kCmProcConnect, error);
  }

  // From here on the connection is the responder's until it fails, on the responder's time.
  timed_.Disarm();
  // The empty reply must go out before Run, because the responder reads and writes the connection
  // from then on. If sending fails, Run is skipped but the use count is still lowered below.
  message_->BeginMessage(cmgr::kCmProcConnect);
  result = message_->EndMessage();
  if (result == 0) {
    result = responder->Run();
    // A 0 would send Serve back to reading requests from a connection that was the responder's, so
    // a normal end becomes a code too.
    if (result == 0) result = kCmErrTransportShutDown;
  }

  // The use count goes back down in the registry's current copy of the very record the
  // responder was made from (the request's key may find whichever record comes first now). A
  // find that fails is tried once more.
  const NtServiceRecord own = *summary->GetRecord(nullptr);
  uint32_t found = FindOwnRecordForUpdate(registry, own, &position, &summary);
  if (found != 0) found = FindOwnRecordForUpdate(registry, own, &position, &summary);
  // Releasing lowers the count in the copy just read, so it has to come after the find and before
  // the update that stores it.
  summary->ReleaseResponder(responder);
  if (found == 0) registry->Update(position, summary);
  delete summary;
  return result;
}

uint32_t CmConnection::OnPortmapLookup() {
  char service[kNameLimit + 1];
  ReadText(service, kNameLimit);
  const uint32_t code = message_->FinishRead();
  if (code != 0) return code;
  PortmapService* portmap = nullptr;
  uint16_t port = 0;
  uint32_t error = manager_->GetPortmap(&portmap);
  // Each step runs only if the one before succeeded, so the exception carries the first failure's
  // code.
  if (error == 0) error = portmap->Get(service, &port);
  if (error != 0) return SendException(cmgr::kCmProcPortmapLookup, error);
  message_->BeginMessage(cmgr::kCmProcPortmapLookup);
  message_->WriteUInt16(port);
  return message_->EndMessage();
}

uint32_t CmConnection::OnIpxProxyLookup() {
  char host[kNameLimit + 1];
  ReadText(host, kNameLimit);
  const uint32_t code = message_->FinishRead();
  if (code != 0) return code;
  IpxProxy* proxy = nullptr;
  uint8_t address[12] = {};
  uint32_t error = manager_->GetIpxProxy(&proxy);
  if (error == 0) error = proxy->LookupLocal(host, address);
  if (error != 0) return SendException(cmgr::kCmProcIpxProxyLookup, error);
  message_->BeginMessage(cmgr::kCmProcIpxProxyLookup);
  message_->WriteBytes(address, sizeof address);
  return message_->EndMessage();
}

uint32_t CmConnection::OnHostList() {
  char text[kNameLimit + 1];
  ReadText(text, kNameLimit);
  const uint32_t code = message_->FinishRead();
  if (code != 0) return code;
  // The request is read to its end before the pattern is examined, so a bad pattern can be
  // answered with an exception and the connection goes on.
  uint32_t error = 0;
  WildcardPattern pattern(text, &error);
  SegmentedArray* names = nullptr;
  IpxProxy* proxy = nullptr;
  if (error == 0) error = manager_->GetIpxProxy(&proxy);
  if (error == 0) error = proxy->ListLocal(pattern, &names);
  if (error != 0) {
    // `names` is still null when a step before the listing failed, and deleting null does nothing.
    delete names;
    return SendException(cmgr::kCmProcHostList, error);
  }
  message_->BeginMessage(cmgr::kCmProcHostList);
  WriteNames(names);
  delete names;
  return message_->EndMessage();
}
