/*
 * Serves connection manager requests on threads and offers client calls that exercise them.
 * AcceptLoop runs on acceptor_ and starts a thread for each accepted transport; that thread stays
 * in Serve, reading a request and writing its reply through one RpcMessage until a step fails. The
 * mutex guards live_, through which the destructor reaches the open transports. Shutdown depends
 * on its order: stop accepting, close the transports, then join their threads.
 */
#include "cmgr/net/testdata/cm_responder.h"

#include <cstring>
#include <memory>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/ipx_proxy.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/transport/listener_transport.h"
#include "cmgr/transport/sm_transport.h"
#include "cmgr/util/segmented_array.h"
#include "cmgr/util/wildcard_pattern.h"

namespace net_testing {
namespace {

// Keeps at most 64 characters, which leaves the last of the 65 bytes for the terminator.
uint32_t ReadName(RpcMessage* message, char name[65]) {
  uint32_t length = 64;
  return message->ReadString(name, &length);
}

}  // namespace

// acceptor_ is declared last in the class, so the mutex and both vectors exist before its thread
// starts to use them.
CmResponder::CmResponder(ListenerTransport* listener, IpxProxy* proxy)
    : listener_(listener), proxy_(proxy), acceptor_([this] { AcceptLoop(); }) {}

CmResponder::~CmResponder() {
  // Closing the listener is meant to make Accept answer kCmErrTransportShutDown, the one code that
  // ends AcceptLoop.
  listener_->Close();
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Close only unblocks the threads; Serve deletes the transport itself. The lock is released
    // before the joins because Serve needs it on its way out.
    for (SMTransport* t : live_) t->Close();
  }
  for (std::thread& t : connections_) t.join();
  delete listener_;
}

void CmResponder::AcceptLoop() {
  for (;;) {
    SMTransport* transport = nullptr;
    const uint32_t code = listener_->Accept(&transport);
    if (code == kCmErrTransportShutDown) return;
    if (code != 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Listed before its thread starts, so Serve finds the entry when it comes to remove it.
    live_.push_back(transport);
    connections_.emplace_back([this, transport] { Serve(transport); });
  }
}

void CmResponder::Serve(SMTransport* transport) {
  uint32_t code = 0;
  std::unique_ptr<RpcMessage> message = RpcMessage::New(transport, 4096, &code);
  while (message) {
    // Receive takes the expected procedure from this variable and overwrites it, so it is set
    // again for each request.
    uint16_t procedure = RpcMessage::kAnyProcedure;
    if (message->Receive(&procedure, true) != 0) break;
    char text[65] = {};
    if (procedure == cmgr::kCmProcVersion) {
      if (message->FinishRead() != 0) break;
      _SMVersion own = {1, 0, 0, 4, 0, 0, "Windows NT"};
      message->BeginMessage(procedure);
      cmgr::WriteVersionBlock(message.get(), own);
    } else if (procedure == cmgr::kCmProcIpxProxyLookup) {
      // The result can be dropped because the message remembers a transport error and FinishRead
      // answers it.
      ReadName(message.get(), text);
      if (message->FinishRead() != 0) break;
      uint8_t address[12];
      const uint32_t result = proxy_->LookupLocal(text, address);
      message->BeginMessage(procedure);
      if (result != 0) message->WriteException(result);
      else message->WriteBytes(address, sizeof address);
    } else if (procedure == cmgr::kCmProcHostList) {
      ReadName(message.get(), text);
      if (message->FinishRead() != 0) break;
      uint32_t result = 0;
      WildcardPattern pattern(text, &result);
      SegmentedArray* names = nullptr;
      if (result == 0) result = proxy_->ListLocal(pattern, &names);
      message->BeginMessage(procedure);
      if (result != 0) {
        message->WriteException(result);
      } else {
        for (uint32_t i = 0; i < names->GetCount(); ++i) {
          char name[65];
          names->GetAt(i, name);
          message->WriteString(name);
        }
        // An empty name ends the list: "A" and "B" are followed by a zero length, 14 bytes in all.
        message->WriteString("");
      }
      delete names;
    } else {
      if (message->FinishRead() != 0) break;
      message->BeginMessage(RpcMessage::kAnyProcedure);
    }
    if (message->EndMessage() != 0) break;
  }
  // Held to the end of the function, so the destructor can't call Close on a transport that is
  // being deleted.
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < live_.size(); ++i) {
    if (live_[i] == transport) {
      live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  message.reset();
  delete transport;
}

uint32_t QueryVersion(SMTransport* transport, _SMVersion* version) {
  uint32_t code = 0;
  std::unique_ptr<RpcMessage> message = RpcMessage::New(transport, 256, &code);
  if (!message) return code;
  message->BeginMessage(cmgr::kCmProcVersion);
  code = message->EndMessage();
  if (code != 0) return code;
  uint16_t procedure = cmgr::kCmProcVersion;
  code = message->Receive(&procedure, true);
  if (code == 0) code = cmgr::ReadVersionBlock(message.get(), version);
  // Finishing after a failed read as well moves past what is left of the reply where possible; the
  // earlier code is the one answered.
  const uint32_t finished = message->FinishRead();
  return code != 0 ? code : finished;
}

uint32_t QueryHostList(SMTransport* transport, const char* pattern,
                       std::vector<std::string>* hosts) {
  hosts->clear();
  uint32_t code = 0;
  std::unique_ptr<RpcMessage> message = RpcMessage::New(transport, 256, &code);
  if (!message) return code;
  message->BeginMessage(cmgr::kCmProcHostList);
  message->WriteString(pattern);
  code = message->EndMessage();
  if (code != 0) return code;
  uint16_t procedure = cmgr::kCmProcHostList;
  code = message->Receive(&procedure, true);
  if (code == kCmErrRpcException) {
    code = message->ReadException();
  } else {
    while (code == 0) {
      char name[65];
      // Set on each pass because ReadString replaces it with the count it kept; after "AB" a stale
      // 2 would cut the next name short.
      uint32_t length = 64;
      code = message->ReadString(name, &length);
      if (code != 0 || name[0] == '\0') break;
      hosts->push_back(name);
    }
  }
  const uint32_t finished = message->FinishRead();
  return code != 0 ? code : finished;
}

}  // namespace net_testing
