/*
 * Asks another connection manager one question over a transport and converts the version block to
 * and from its wire form. Both queries on a caller's transport run through one helper that sends
 * the request, reads the reply and folds every outcome into a single code; they differ in
 * procedure number, message size and how the payload is read. The query by IPv4 address wraps a
 * TCP connection of its own around the port map query, and the install function hands it to the
 * port map service as the remote half of its lookups.
 */
#include "cmgr/net/protocol_queries.h"

#include <cstring>
#include <memory>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/services/portmap_service.h"
#include "cmgr/transport/stream_socket_transport.h"
#include "platform/win32/winsock/winsock.h"

namespace cmgr {
namespace {

// One one-shot query: a request of `procedure` carrying `name` in a message of `size` bytes,
// then its reply: runs `read` on a normal reply, takes the code of an exception reply, and
// always finishes the message so the transport stands at its end.
template <class Read>
uint32_t AskByName(SMTransport* transport, uint32_t size, uint16_t procedure, const char* name,
                   Read read) {
  uint32_t code = 0;
  std::unique_ptr<RpcMessage> message = RpcMessage::New(transport, size, &code);
  if (!message) return code;
  message->BeginMessage(procedure);
  message->WriteString(name);
  code = message->EndMessage();
  if (code != kCmSuccess) return code;
  // Receive is told which procedure is expected, so a reply numbered otherwise, such as 0xFFFF,
  // ends as kCmErrRpcUnexpected and its payload is not taken for an answer.
  uint16_t received = procedure;
  code = message->Receive(&received, true);
  if (code == kCmErrRpcException) {
    code = message->ReadException();
  } else if (code == kCmSuccess) {
    code = read(message.get());
  }
  // The first failure wins: the code of FinishRead counts only when receiving and reading both
  // succeeded.
  const uint32_t finished = message->FinishRead();
  return code != kCmSuccess ? code : finished;
}

}  // namespace

uint32_t QueryRemotePortmap(SMTransport* transport, const char* service, uint16_t* port) {
  return AskByName(transport, 512, kCmProcPortmapLookup, service,
                   [&](RpcMessage* reply) { return reply->ReadUInt16(port); });
}

uint32_t QueryProxyAddress(SMTransport* transport, const char* host, uint8_t address[12]) {
  return AskByName(transport, 256, kCmProcIpxProxyLookup, host,
                   [&](RpcMessage* reply) { return reply->ReadBytes(address, 12); });
}

uint32_t WriteVersionBlock(RpcMessage* message, const _SMVersion& block) {
  // This order is the wire order, and ReadVersionBlock has to read the fields in the same
  // sequence.
  message->WriteUInt8(block.serviceMajor);
  message->WriteUInt8(block.serviceMinor);
  message->WriteUInt8(block.reserved1);
  message->WriteUInt8(block.osMajor);
  message->WriteUInt8(block.osMinor);
  message->WriteUInt8(block.reserved2);
  // The name ends at its terminator, or at the block's end.
  const size_t length = strnlen(block.osName, sizeof block.osName);
  return message->WriteString(block.osName, static_cast<uint32_t>(length));
}

uint32_t ReadVersionBlock(RpcMessage* message, _SMVersion* block) {
  message->ReadUInt8(&block->serviceMajor);
  message->ReadUInt8(&block->serviceMinor);
  message->ReadUInt8(&block->reserved1);
  message->ReadUInt8(&block->osMajor);
  message->ReadUInt8(&block->osMinor);
  message->ReadUInt8(&block->reserved2);
  // One byte is held back for the terminator, so a 100-character name is cut to 63 characters.
  uint32_t length = sizeof block->osName - 1;
  return message->ReadString(block->osName, &length);
}

uint32_t QueryPortmapAt(uint32_t ipv4, const char* service, uint16_t* port) {
  uint32_t code = 0;
  StreamSocketTransport* transport =
      StreamSocketTransport::New(AF_INET, SOCK_STREAM, IPPROTO_TCP, &code);
  if (transport == nullptr) return code;
  SOCKADDR_IN address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = static_cast<int16_t>(AF_INET);
  address.sin_port = htons(kCmTcpPort);
  // The address arrives in network byte order already, so unlike the port it is not swapped.
  address.sin_addr.s_addr = ipv4;
  code = transport->Connect(sizeof address, &address);
  if (code == kCmSuccess) code = QueryRemotePortmap(transport, service, port);
  transport->Close();
  delete transport;
  return code;
}

void InstallRemotePortmapQuery() { PortmapService::SetRemoteQuery(&QueryPortmapAt); }

}  // namespace cmgr
