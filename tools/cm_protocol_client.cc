/*
 * Sends requests and reads replies through a single RpcMessage, one exchange at a time. A
 * procedure method begins the message, writes its arguments in wire order and calls Exchange(),
 * which sends them and receives the reply. On 0 the method reads the reply's fields and ends with
 * FinishRead(), so the next request starts at a message boundary. On another code it returns at
 * once, because Exchange() has already finished an exception or an unexpected reply.
 */
#include "tools/cm_protocol_client.h"

#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/transport/sm_transport.h"

namespace {

constexpr uint32_t kMessageSize = 4096;
// A list longer than this is not believed.
constexpr size_t kMaxNames = 100000;

}  // namespace

std::unique_ptr<CmProtocolClient> CmProtocolClient::New(SMTransport* transport,
                                                        uint32_t* error) {
  std::unique_ptr<RpcMessage> message = RpcMessage::New(transport, kMessageSize, error);
  if (!message) return nullptr;
  std::unique_ptr<CmProtocolClient> client(new (std::nothrow)
                                               CmProtocolClient(std::move(message)));
  if (!client) *error = kCmErrOutOfMemory;
  return client;
}

uint32_t CmProtocolClient::Exchange(uint16_t procedure) {
  uint32_t code = message_->EndMessage();
  if (code != 0) return code;
  uint16_t received = procedure;
  code = message_->Receive(&received, true);
  if (code == kCmErrRpcException) {
    // The server's own code replaces kCmErrRpcException. The result of FinishRead() is dropped so
    // that it cannot hide that code.
    code = message_->ReadException();
    message_->FinishRead();
  } else if (code == kCmErrRpcUnexpected) {
    message_->FinishRead();
  }
  return code;
}

uint32_t CmProtocolClient::ReadNames(std::vector<std::string>* names) {
  names->clear();
  // An empty string ends the list. If 100,000 strings come without one, the answer is
  // kCmErrRpcTooLarge and the names gathered so far stay in the vector.
  for (size_t i = 0; i < kMaxNames; ++i) {
    char name[65];
    // Goes in as the room for the name and comes back as its length, so it has to be set again for
    // the next string.
    uint32_t length = 64;
    const uint32_t code = message_->ReadString(name, &length);
    if (code != 0) return code;
    if (length == 0) return message_->FinishRead();
    names->emplace_back(name, length);
  }
  return kCmErrRpcTooLarge;
}

uint32_t CmProtocolClient::Version(_SMVersion* block) {
  message_->BeginMessage(cmgr::kCmProcVersion);
  uint32_t code = Exchange(cmgr::kCmProcVersion);
  if (code != 0) return code;
  // Cleared first, so a field that ReadVersionBlock() does not fill reads as zero.
  std::memset(block, 0, sizeof *block);
  code = cmgr::ReadVersionBlock(message_.get(), block);
  // Finished even when the block could not be read; the read's code then wins over this one.
  const uint32_t finished = message_->FinishRead();
  return code != 0 ? code : finished;
}

uint32_t CmProtocolClient::ListServices(const char* name_pattern, const char* type_pattern,
                                        const char* version_pattern,
                                        std::vector<std::string>* names) {
  message_->BeginMessage(cmgr::kCmProcListServices);
  message_->WriteString(name_pattern);
  message_->WriteString(type_pattern);
  message_->WriteString(version_pattern);
  const uint32_t code = Exchange(cmgr::kCmProcListServices);
  if (code != 0) return code;
  return ReadNames(names);
}

uint32_t CmProtocolClient::ConnectService(const char* name, const char* type,
                                          const char* version) {
  message_->BeginMessage(cmgr::kCmProcConnect);
  message_->WriteString(name);
  message_->WriteString(type);
  message_->WriteString(version);
  const uint32_t code = Exchange(cmgr::kCmProcConnect);
  if (code != 0) return code;
  return message_->FinishRead();
}

uint32_t CmProtocolClient::PortmapLookup(const char* service, uint16_t* port) {
  message_->BeginMessage(cmgr::kCmProcPortmapLookup);
  message_->WriteString(service);
  uint32_t code = Exchange(cmgr::kCmProcPortmapLookup);
  if (code != 0) return code;
  code = message_->ReadUInt16(port);
  const uint32_t finished = message_->FinishRead();
  return code != 0 ? code : finished;
}

uint32_t CmProtocolClient::IpxProxyLookup(const char* host, uint8_t address[12]) {
  message_->BeginMessage(cmgr::kCmProcIpxProxyLookup);
  message_->WriteString(host);
  uint32_t code = Exchange(cmgr::kCmProcIpxProxyLookup);
  if (code != 0) return code;
  code = message_->ReadBytes(address, 12);
  const uint32_t finished = message_->FinishRead();
  return code != 0 ? code : finished;
}

uint32_t CmProtocolClient::HostList(const char* pattern, std::vector<std::string>* names) {
  message_->BeginMessage(cmgr::kCmProcHostList);
  message_->WriteString(pattern);
  const uint32_t code = Exchange(cmgr::kCmProcHostList);
  if (code != 0) return code;
  return ReadNames(names);
}

uint32_t ConnectToConnectionManager(const char* host, SMTransport** transport) {
  *transport = nullptr;
  uint32_t code = 0;
  std::unique_ptr<TcpProtocol> tcp(TcpProtocol::New(&code));
  if (!tcp) return code;
  // tcp is destroyed when this returns, so the transport handed out has to work without it.
  return tcp->Connect(host, transport);
}
