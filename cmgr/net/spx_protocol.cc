/*
 * Publishes and finds connection managers over SPX. Connect asks the IPX proxy for the host first
 * and SAP second, then gives the address to a new stream transport. Listen binds before it
 * publishes, because the socket number to publish is known only after the bind; it offers that
 * number to the proxy and falls back to a SAP advertisement. Only the fallback sets advertised_,
 * which tells the destructor whether there is something to withdraw.
 */
#include "cmgr/net/spx_protocol.h"

#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/cm_sap.h"
#include "cmgr/net/ipx_proxy.h"
#include "cmgr/transport/listening_socket.h"
#include "cmgr/transport/stream_socket_transport.h"
#include "platform/core/system_info.h"
#include "platform/core/win_error.h"
#include "platform/win32/winsock/winsock.h"
#include "platform/win32/winsock/wsipx.h"

namespace {

// Two bytes of family, four of network, six of node and two of socket number; the 16-byte areas
// used below leave the last two bytes zero.
constexpr uint32_t kIpxAddressLength = 14;
// The computer name is read into this many bytes for the advertisement.
constexpr DWORD kServiceNameBuffer = 65;

// Leaves an empty string when the name can't be read. Advertise and the destructor both take the
// service name from here, so that the withdrawal names what was registered.
void ComputerName(char name[kServiceNameBuffer]) {
  DWORD size = kServiceNameBuffer;
  if (!GetComputerNameA(name, &size)) name[0] = '\0';
}

}  // namespace

SpxProtocol* SpxProtocol::New(IpxProxy* proxy, uint32_t* error) {
  *error = kCmSuccess;
  SpxProtocol* protocol = new (std::nothrow) SpxProtocol(proxy);
  if (protocol == nullptr) *error = kCmErrOutOfMemory;
  return protocol;
}

SpxProtocol::~SpxProtocol() {
  // A listener that the proxy took over does not set the flag, so its registration is not touched
  // here.
  if (advertised_ != 1) return;
  GUID type = cmgr::CmSapServiceType();
  char name[kServiceNameBuffer];
  ComputerName(name);
  SERVICE_INFOA info;
  std::memset(&info, 0, sizeof info);
  info.lpServiceType = &type;
  info.lpServiceName = name;
  info.dwVersion = 1;
  DWORD status = 0;
  SetServiceA(NS_SAP, SERVICE_DEREGISTER, 0, &info, nullptr, &status);
}

uint32_t SpxProtocol::Connect(const char* host, SMTransport** transport) {
  *transport = nullptr;
  uint8_t address[16];
  std::memset(address, 0, sizeof address);
  uint8_t registered[12];
  if (proxy_ != nullptr && proxy_->Lookup(host, registered) == kCmSuccess) {
    const uint16_t family = static_cast<uint16_t>(AF_IPX);
    // The family fills bytes 0 and 1 and the proxy's 12 bytes fill 2 to 13, which makes up the 14
    // bytes passed to the transport.
    std::memcpy(address, &family, 2);
    std::memcpy(address + 2, registered, sizeof registered);
  } else if (!cmgr::FindSapAddress(host, NSPROTO_SPX, address)) {
    return kCmErrNoNetworkAddress;
  }
  uint32_t error = 0;
  StreamSocketTransport* stream =
      StreamSocketTransport::New(AF_IPX, SOCK_STREAM, NSPROTO_SPXII, &error);
  if (stream == nullptr) return error;
  error = stream->Connect(kIpxAddressLength, address);
  if (error != kCmSuccess) {
    // The caller gets the stream only once it is connected; until then it is owned here and
    // *transport stays null.
    delete stream;
    return error;
  }
  *transport = stream;
  return kCmSuccess;
}

uint32_t SpxProtocol::Listen(ListenerTransport** listener) {
  *listener = nullptr;
  // The all-zero IPX address: the system chooses the socket number, and the bound address
  // comes back in the same area.
  uint8_t area[16];
  std::memset(area, 0, sizeof area);
  const uint16_t family = static_cast<uint16_t>(AF_IPX);
  std::memcpy(area, &family, 2);
  uint32_t error = 0;
  ListeningSocket* socket = ListeningSocket::New(AF_IPX, SOCK_STREAM, NSPROTO_SPXII, area, &error);
  if (socket == nullptr) return error;
  SOCKADDR_IPX bound;
  std::memcpy(&bound, area, sizeof bound);
  // sa_socket is in network byte order, so bytes 40 03 are passed on as 0x4003. Any failure of the
  // proxy leads on to SAP.
  if (proxy_ != nullptr && proxy_->StartRegistration(ntohs(bound.sa_socket)) == kCmSuccess) {
    *listener = socket;
    return kCmSuccess;
  }
  if (!Advertise(area)) {
    delete socket;
    return kCmErrSapAdvertise;
  }
  advertised_ = 1;
  *listener = socket;
  return kCmSuccess;
}

bool SpxProtocol::Advertise(uint8_t address[16]) {
  GUID type = cmgr::CmSapServiceType();
  char name[kServiceNameBuffer];
  ComputerName(name);
  SERVICE_ADDRESSES addresses;
  std::memset(&addresses, 0, sizeof addresses);
  // SERVICE_ADDRESSES has room for one entry in itself, so a count of 1 needs no larger
  // allocation.
  addresses.dwAddressCount = 1;
  addresses.Addresses[0].dwAddressType = static_cast<DWORD>(AF_IPX);
  addresses.Addresses[0].dwAddressFlags = 0;
  addresses.Addresses[0].dwAddressLength = kIpxAddressLength;
  addresses.Addresses[0].dwPrincipalLength = 0;
  addresses.Addresses[0].lpAddress = address;
  addresses.Addresses[0].lpPrincipal = nullptr;
  SERVICE_INFOA info;
  std::memset(&info, 0, sizeof info);
  info.lpServiceType = &type;
  info.lpServiceName = name;
  info.dwDisplayHint = 0;
  info.dwVersion = 1;
  info.dwTime = 0;
  info.lpServiceAddress = &addresses;
  DWORD status = 0;
  INT result = SetServiceA(NS_SAP, SERVICE_REGISTER, 0, &info, nullptr, &status);
  // Only this error earns a second attempt. GetLastError is read straight after the failed call,
  // before another call can replace the code.
  if (result != 0 && GetLastError() == ERROR_ALREADY_REGISTERED) {
    // Left by an earlier run that ended without withdrawing it.
    if (SetServiceA(NS_SAP, SERVICE_DEREGISTER, 0, &info, nullptr, &status) == 0)
      result = SetServiceA(NS_SAP, SERVICE_REGISTER, 0, &info, nullptr, &status);
  }
  return result == 0;
}
