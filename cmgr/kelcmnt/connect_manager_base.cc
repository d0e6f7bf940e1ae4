#include "cmgr/kelcmnt/connect_manager_base.h"

#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/errors/error_text.h"
#include "cmgr/net/net_protocol.h"
#include "cmgr/services/services_registry.h"

ConnectManagerBase::ConnectManagerBase() { std::memset(&own_version_, 0, sizeof own_version_); }

ConnectManagerBase::~ConnectManagerBase() {
  for (NetProtocol*& protocol : protocols_) {
    delete protocol;
    protocol = nullptr;
  }
  delete[] computer_name_;
  computer_name_ = nullptr;
  delete services_registry_;
  services_registry_ = nullptr;
}

// A manager without a client side of its own (a test's, say) answers the client operations
// with 0xFFFE0301 and leaves their outputs empty; ConnectManager hands them to its CmClient.

uint32_t ConnectManagerBase::Connect(char*, const char*, const char*, SMTsaRequestorCreateFunction,
                                     SMTsaRequestorBase** requester) {
  if (requester != nullptr) *requester = nullptr;
  return kCmErrApiNotSupported;
}

uint32_t ConnectManagerBase::GetErrorText(uint32_t code, char* text, uint32_t size) {
  if (text == nullptr) return 0;
  return LookupErrorText(code, text, size);
}

uint32_t ConnectManagerBase::ListServices(char*, const char*, const char*, StringList**) {
  return kCmErrApiNotSupported;
}

void ConnectManagerBase::GetVersionBlock(CmHost*, _SMVersion** own_block,
                                         _SMVersion** host_block) {
  // No host object carries a block of its own yet: both are the manager's.
  if (own_block != nullptr) *own_block = &own_version_;
  if (host_block != nullptr) *host_block = &own_version_;
}

uint32_t ConnectManagerBase::Disconnect(SMTsaRequestorBase*) { return kCmErrApiNotSupported; }
