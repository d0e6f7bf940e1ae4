/*
 * Builds the list of protocols by filtering two constant tables, one per address family, against
 * the machine's settings, the registered providers and the caller's own list. One selection then
 * serves two steps: it is measured first, so a short buffer gets only the needed size, and then
 * written out as fixed-size records with the names packed behind them. Nothing is kept between
 * calls, so a size reported earlier can be outdated once a provider is registered or removed.
 */
#include "platform/win32/winsock/nspapi.h"

#include <cstring>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/winsock/socket_provider.h"

namespace {

using namespace kel::winsock;

struct ProtocolEntry {
  DWORD flags;
  INT family;
  INT max_address;
  INT min_address;
  INT type;
  INT protocol;
  DWORD message_size;
  const char* name;
};

constexpr ProtocolEntry kInetProtocols[] = {
    {XP_GUARANTEED_DELIVERY | XP_GUARANTEED_ORDER | XP_GRACEFUL_CLOSE | XP_EXPEDITED_DATA |
         XP_FRAGMENTATION,
     kAfInet, 16, 16, kSockStream, kIpprotoTcp, 0, "TCP/IP"},
    {XP_CONNECTIONLESS | XP_MESSAGE_ORIENTED | XP_SUPPORTS_BROADCAST | XP_SUPPORTS_MULTICAST |
         XP_FRAGMENTATION,
     kAfInet, 16, 16, kSockDgram, kIpprotoUdp, 65467, "UDP/IP"},
};

constexpr ProtocolEntry kIpxProtocols[] = {
    {XP_GUARANTEED_DELIVERY | XP_GUARANTEED_ORDER | XP_MESSAGE_ORIENTED | XP_PSEUDO_STREAM |
         XP_GRACEFUL_CLOSE | XP_FRAGMENTATION,
     kAfIpx, 16, 14, kSockSeqpacket, kNsprotoSpxII, 0xFFFFFFFFu, "SPX II"},
    {XP_GUARANTEED_DELIVERY | XP_GUARANTEED_ORDER | XP_MESSAGE_ORIENTED | XP_PSEUDO_STREAM |
         XP_FRAGMENTATION,
     kAfIpx, 16, 14, kSockSeqpacket, kNsprotoSpx, 0xFFFFFFFFu, "SPX"},
    {XP_CONNECTIONLESS | XP_MESSAGE_ORIENTED | XP_SUPPORTS_BROADCAST | XP_SUPPORTS_MULTICAST |
         XP_FRAGMENTATION,
     kAfIpx, 16, 14, kSockDgram, kNsprotoIpx, 576, "IPX"},
};

bool Wanted(const INT* protocols, INT protocol) {
  if (protocols == nullptr) return true;
  // Zero ends the list, so a list holding only the zero matches nothing, while a null list matches
  // everything.
  for (const INT* p = protocols; *p != 0; ++p)
    if (*p == protocol) return true;
  return false;
}

}  // namespace

INT EnumProtocolsA(INT* protocols, LPVOID buffer, LPDWORD buffer_length) {
  if (buffer_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SOCKET_ERROR;
  }
  std::shared_ptr<const kel::Machine> machine = kel::CurrentMachine();
  std::vector<const ProtocolEntry*> chosen;
  if (machine->has_tcp() && ProviderForFamily(kAfInet) != nullptr)
    for (const ProtocolEntry& e : kInetProtocols)
      if (Wanted(protocols, e.protocol)) chosen.push_back(&e);
  if (machine->has_spx() && ProviderForFamily(kAfIpx) != nullptr)
    for (const ProtocolEntry& e : kIpxProtocols)
      if (Wanted(protocols, e.protocol)) chosen.push_back(&e);

  // With only the two inet entries chosen this is two records plus 14 bytes, 7 for each name with
  // its terminator.
  size_t needed = chosen.size() * sizeof(PROTOCOL_INFOA);
  for (const ProtocolEntry* e : chosen) needed += std::strlen(e->name) + 1;
  // When nothing is chosen the size is 0: a null buffer still fails here, but any other buffer
  // passes and the call returns 0.
  if (buffer == nullptr || *buffer_length < needed) {
    *buffer_length = static_cast<DWORD>(needed);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return SOCKET_ERROR;
  }

  char* base = static_cast<char*>(buffer);
  char* names = base + chosen.size() * sizeof(PROTOCOL_INFOA);
  for (size_t i = 0; i < chosen.size(); ++i) {
    const ProtocolEntry& e = *chosen[i];
    PROTOCOL_INFOA info;
    info.dwServiceFlags = e.flags;
    info.iAddressFamily = e.family;
    info.iMaxSockAddr = e.max_address;
    info.iMinSockAddr = e.min_address;
    info.iSocketType = e.type;
    info.iProtocol = e.protocol;
    info.dwMessageSize = e.message_size;
    // The pointer refers to the caller's buffer itself, so a byte copy of the buffer still points
    // at the names in the first one.
    info.lpProtocol = names;
    const size_t name_size = std::strlen(e.name) + 1;
    std::memcpy(names, e.name, name_size);
    names += name_size;
    // The caller's buffer need not be aligned for the structure.
    std::memcpy(base + i * sizeof(PROTOCOL_INFOA), &info, sizeof info);
  }
  return static_cast<INT>(chosen.size());
}
