/*
 * Speaks the client side of the connection manager protocol over a single connection. Each
 * procedure is written between BeginMessage and EndMessage, and its reply is read through to
 * FinishRead before the next one starts, all with the one message_. New checks the peer's version
 * before anyone gets the host. After a successful ConnectService the connection belongs to the
 * requester's protocol, so listings come before it.
 */
#include "cmgr/client/cm_remote_host.h"

#include <cstring>
#include <new>

#include "cmgr/client/cm_client.h"
#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/transport/sm_transport.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"

namespace {

// Receives the reply to `procedure`: 0 to read its fields, else the reply has been skipped and
// the answer is the peer's code (exception) or the failure.
uint32_t ReceiveReply(RpcMessage* message, uint16_t procedure) {
  uint16_t received = procedure;
  uint32_t rc = message->Receive(&received, true);
  if (rc == 0) return 0;
  // The code has to be read before FinishRead skips what is left of the reply.
  if (rc == kCmErrRpcException) rc = message->ReadException();
  message->FinishRead();
  return rc;
}

}  // namespace

CmRemoteHost* CmRemoteHost::New(const char* name, SMTransport* transport, CmClient* client,
                                uint32_t* error) {
  CmRemoteHost* host = new (std::nothrow) CmRemoteHost(transport, client);
  if (host == nullptr) {
    // Nobody else holds the connection: it goes with the host that could not be made.
    transport->Shutdown();
    delete transport;
    *error = kCmErrOutOfMemory;
    return nullptr;
  }
  // The buffer has 65 zeroed bytes and at most 64 are copied, so a longer name is cut and still
  // terminated.
  strncpy(host->name_, name != nullptr ? name : "", sizeof host->name_ - 1);
  host->message_ = RpcMessage::New(transport, kMessageBufferSize, error);
  // CheckVersion uses message_, so it runs only if the message could be made.
  if (*error == 0) *error = host->CheckVersion();
  if (*error != 0) {
    // Takes the transport along, so the caller must not use it after a failure either.
    delete host;
    return nullptr;
  }
  return host;
}

CmRemoteHost::~CmRemoteHost() {
  // The requester and the message both work on the transport, so they go before it is shut down
  // and deleted.
  delete requester_;
  requester_ = nullptr;
  message_.reset();
  if (transport_ != nullptr) {
    transport_->Shutdown();
    delete transport_;
  }
}

uint32_t CmRemoteHost::CheckVersion() {
  RpcMessage* m = message_.get();
  m->BeginMessage(cmgr::kCmProcVersion);
  uint32_t rc = m->EndMessage();
  if (rc == 0) rc = ReceiveReply(m, cmgr::kCmProcVersion);
  if (rc != 0) return rc;
  rc = cmgr::ReadVersionBlock(m, &version_);
  // Finishes the reply even if the block could not be read.
  m->FinishRead();
  if (rc != 0) return rc;
  const _SMVersion* own = client_->own_version();
  // Other fields, such as osMajor, may differ between the two computers.
  if (version_.serviceMajor != own->serviceMajor || version_.serviceMinor != own->serviceMinor) {
    return kCmErrVersionMismatch;
  }
  return 0;
}

uint32_t CmRemoteHost::ListServices(const char* name_pattern, const char* type_pattern,
                                    const char* version_pattern, StringList** head) {
  RpcMessage* m = message_.get();
  m->BeginMessage(cmgr::kCmProcListServices);
  m->WriteString(name_pattern);
  m->WriteString(type_pattern);
  m->WriteString(version_pattern);
  uint32_t rc = m->EndMessage();
  if (rc != 0) return rc;
  uint16_t received = cmgr::kCmProcListServices;
  rc = m->Receive(&received, true);
  if (rc != 0) {
    // An exception's own code is not read: the listing failed at the peer.
    m->FinishRead();
    return rc;
  }
  // Each name is built behind the host name and a point.
  char text[kListedNameBuffer];
  const size_t prefix = strnlen(name_, 128);
  memcpy(text, name_, prefix);
  text[prefix] = '.';
  StringList* chain = nullptr;
  StringList** tail = &chain;
  for (uint32_t count = 0;; ++count) {
    // Room for the service name without its terminator. For "REMOTE" it is 132 - 2 - 6 = 124: six
    // characters, the point, 124 more and the terminator fill the buffer exactly. ReadString
    // changes the value, so it is set anew for each name.
    uint32_t length = static_cast<uint32_t>(kListedNameBuffer - 2 - prefix);
    rc = m->ReadString(text + prefix + 1, &length);
    if (rc != 0) break;
    // An empty name marks the end of the list.
    if (length == 0) break;
    // Tested after the end mark, so exactly kMaxListedNames names still pass and the next one is
    // refused.
    if (count == CmClient::kMaxListedNames) {
      rc = kCmErrRpcEndOfMessage;
      break;
    }
    rc = AddToStringList(tail, text);
    if (rc != 0) break;
    tail = &(*tail)->next;
  }
  // Called after a failure too; the first failure's code is the one that is kept.
  const uint32_t finish = m->FinishRead();
  if (rc == 0) rc = finish;
  if (rc != 0) {
    // The new names are joined to *head only after the whole reply was good, so the caller's list
    // is unchanged here.
    FreeStringList(chain);
    return rc;
  }
  *tail = *head;
  *head = chain;
  return 0;
}

uint32_t CmRemoteHost::ConnectService(const char* service_name, const char* service_type,
                                      const char* service_version,
                                      SMTsaRequestorCreateFunction create,
                                      SMTsaServiceRequestor** requester) {
  *requester = nullptr;
  if (requester_ != nullptr) return kCmErrAlreadyConnected;
  RpcMessage* m = message_.get();
  m->BeginMessage(cmgr::kCmProcConnect);
  m->WriteString(service_name);
  m->WriteString(service_type);
  m->WriteString(service_version);
  uint32_t rc = m->EndMessage();
  if (rc == 0) rc = ReceiveReply(m, cmgr::kCmProcConnect);
  if (rc != 0) return rc;
  m->FinishRead();
  // The connection now carries TsaProtocol; the requester speaks it with a message of its own.
  uint32_t error = 0;
  // The requester gets the transport to use, not to own; the host still shuts it down and deletes
  // it.
  SMTsaRequestorBase* made = create(transport_, nullptr, nullptr, 0, &error);
  // A requester that comes with an error code counts as a failure and is not handed out.
  if (made != nullptr && error != 0) {
    delete made;
    made = nullptr;
  }
  if (made == nullptr) return error != 0 ? error : kCmErrOutOfMemory;
  requester_ = AsTsaServiceRequestor(made);
  *requester = requester_;
  return 0;
}

uint32_t CmRemoteHost::Close() {
  // Leaves the connection open; it closes when the host is deleted.
  delete requester_;
  requester_ = nullptr;
  return 0;
}
