/*
 * Carries out the name-space calls on the advertisement table in the current machine's network
 * directory. Both calls reduce the service GUID to its 16-bit type and check the name before they
 * touch the table. SetServiceA stores an address with the machine's root as its owner, and
 * GetAddressByNameA finds it again and lays it out as CSADDR_INFO entries in the caller's buffer.
 * Nothing is kept here between calls, and errors reach the caller through Fail.
 */
#include "platform/ipx/sap.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/ipx/ipx_address.h"
#include "platform/ipx/ipx_provider.h"
#include "platform/ipx/sap_table.h"
#include "platform/win32/winsock/wsipx.h"

namespace kel::ipx {
namespace {

namespace ws = kel::winsock;

constexpr uint32_t kSapGuidBase = 0x000B0000u;
constexpr uint8_t kSapGuidTail[8] = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};
// Each address goes into a 16-byte area, as the platform's socket addresses do.
constexpr size_t kAddressArea = 16;

// Sets the last error and gives SOCKET_ERROR, so that each check can leave in a single return
// statement.
INT Fail(DWORD error) {
  SetLastError(error);
  return SOCKET_ERROR;
}

bool ReadName(const char* text, std::string* name) {
  if (text == nullptr) return false;
  // Reads at most one character past the limit. A name that is too long thus arrives with 48
  // characters and is refused, instead of being cut to a valid 47, and the scan stays bounded.
  const size_t length = strnlen(text, kMaxSapNameLength + 1);
  name->assign(text, length);
  return IsValidSapName(*name);
}

struct Answer {
  int32_t socket_type;
  int32_t protocol;
  // Points into the vector of found entries, which must stay alive and unchanged until the answers
  // are written.
  const SapEntry* entry;
};

// Lays out 2 bytes of family, the 12 address bytes (network 4, node 6, socket 2) and 2 zero bytes
// of padding.
void WriteArea(uint8_t* area, const uint8_t address[12]) {
  std::memset(area, 0, kAddressArea);
  // The family goes in the host's byte order, unlike the address bytes behind it.
  const uint16_t family = static_cast<uint16_t>(ws::kAfIpx);
  std::memcpy(area, &family, 2);
  std::memcpy(area + 2, address, 12);
}

}  // namespace

// The type fills the low half of Data1: type 0x0640 gives 0x000B0640. SapTypeFromGuid reverses
// this.
GUID SapServiceGuid(uint16_t sap_type) {
  GUID guid;
  guid.Data1 = kSapGuidBase + sap_type;
  guid.Data2 = 0;
  guid.Data3 = 0;
  std::memcpy(guid.Data4, kSapGuidTail, sizeof kSapGuidTail);
  return guid;
}

// Every part outside the low 16 bits of Data1 must match, and on false *sap_type is left
// untouched.
bool SapTypeFromGuid(const GUID& guid, uint16_t* sap_type) {
  if ((guid.Data1 & 0xFFFF0000u) != kSapGuidBase || guid.Data2 != 0 || guid.Data3 != 0 ||
      std::memcmp(guid.Data4, kSapGuidTail, sizeof kSapGuidTail) != 0)
    return false;
  *sap_type = static_cast<uint16_t>(guid.Data1 & 0xFFFFu);
  return true;
}

}  // namespace kel::ipx

INT SetServiceA(DWORD name_space, DWORD operation, DWORD /*flags*/, LPSERVICE_INFOA service_info,
                LPSERVICE_ASYNC_INFO async_info, LPDWORD status_flags) {
  using namespace kel::ipx;
  // Set ahead of the first check, so that it is defined on every way out, failures included.
  if (status_flags != nullptr) *status_flags = 0;
  if (async_info != nullptr) return Fail(ERROR_NOT_SUPPORTED);
  if (name_space != NS_SAP && name_space != NS_DEFAULT) return Fail(ERROR_INVALID_PARAMETER);
  if (operation != SERVICE_REGISTER && operation != SERVICE_DEREGISTER)
    return Fail(ERROR_NOT_SUPPORTED);
  if (service_info == nullptr || service_info->lpServiceType == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  uint16_t type;
  if (!SapTypeFromGuid(*service_info->lpServiceType, &type)) return Fail(ERROR_INVALID_PARAMETER);
  std::string name;
  if (!ReadName(service_info->lpServiceName, &name)) return Fail(ERROR_INVALID_PARAMETER);

  std::shared_ptr<const kel::Machine> machine = kel::CurrentMachine();
  SapTable table(machine->network_dir());
  if (operation == SERVICE_DEREGISTER) {
    // The root is the owner Add stored, so a machine can withdraw its own advertisement but not
    // another's. This comes before the address checks because a withdrawal needs no address.
    const DWORD error = table.Remove(type, name, machine->root());
    return error == 0 ? 0 : Fail(error);
  }

  const SERVICE_ADDRESSES* addresses = service_info->lpServiceAddress;
  if (addresses == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const SERVICE_ADDRESS* chosen = nullptr;
  // Stops at the first usable IPX address; entries of other families, too short or without data
  // are passed over.
  for (DWORD i = 0; i < addresses->dwAddressCount && chosen == nullptr; ++i) {
    const SERVICE_ADDRESS& a = addresses->Addresses[i];
    if (a.dwAddressType == static_cast<DWORD>(kel::winsock::kAfIpx) &&
        a.dwAddressLength >= kIpxAddressSize && a.lpAddress != nullptr)
      chosen = &a;
  }
  if (chosen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SapEntry entry;
  entry.type = type;
  entry.name = name;
  // Skips the 2-byte family, which dwAddressType has already settled, and keeps the 12 bytes
  // behind it.
  std::memcpy(entry.address, chosen->lpAddress + 2, sizeof entry.address);
  entry.owner = machine->root();
  const DWORD error = table.Add(entry);
  return error == 0 ? 0 : Fail(error);
}

INT GetAddressByNameA(DWORD name_space, LPGUID service_type, LPSTR service_name, INT* protocols,
                      DWORD resolution, LPSERVICE_ASYNC_INFO async_info, LPVOID csaddr_buffer,
                      LPDWORD buffer_length, LPSTR /*alias_buffer*/,
                      LPDWORD alias_buffer_length) {
  using namespace kel::ipx;
  namespace ws = kel::winsock;
  if (alias_buffer_length != nullptr) *alias_buffer_length = 0;
  if (async_info != nullptr) return Fail(ERROR_NOT_SUPPORTED);
  if (name_space != NS_SAP && name_space != NS_DEFAULT) return Fail(ERROR_INVALID_PARAMETER);
  if (service_type == nullptr || buffer_length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint16_t type;
  if (!SapTypeFromGuid(*service_type, &type)) return Fail(ERROR_INVALID_PARAMETER);
  std::string name;
  if (!ReadName(service_name, &name)) return Fail(ERROR_INVALID_PARAMETER);

  // Ends in 0 like a caller's list, so the loop below walks both alike.
  static const INT kAllIpx[] = {ws::kNsprotoIpx, ws::kNsprotoSpx, ws::kNsprotoSpxII, 0};
  const INT* wanted = protocols != nullptr ? protocols : kAllIpx;

  const std::vector<SapEntry> entries =
      SapTable(kel::CurrentMachine()->network_dir()).Find(type, name);
  // Counts answers, not advertisements. One advertisement and the default list give three entries
  // with the flag and one without.
  const size_t limit = (resolution & RES_FIND_MULTIPLE) != 0 ? SIZE_MAX : 1;
  std::vector<Answer> answers;
  for (const SapEntry& e : entries) {
    for (const INT* p = wanted; *p != 0 && answers.size() < limit; ++p) {
      // The IPX protocols are a range, 1000 to 1255, because NSPROTO_SPX is 1256. A protocol that
      // is neither in it nor SPX or SPX II is skipped without an error.
      if (*p >= ws::kNsprotoIpx && *p < ws::kNsprotoSpx)
        answers.push_back({ws::kSockDgram, *p, &e});
      else if (*p == ws::kNsprotoSpx || *p == ws::kNsprotoSpxII)
        answers.push_back({ws::kSockSeqpacket, *p, &e});
    }
  }
  if (answers.empty()) return 0;

  // With 64-bit pointers a CSADDR_INFO takes 40 bytes and its two areas 32, so three answers need
  // 216.
  const size_t needed = answers.size() * (sizeof(CSADDR_INFO) + 2 * kAddressArea);
  if (csaddr_buffer == nullptr || *buffer_length < needed) {
    *buffer_length = static_cast<DWORD>(needed);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  uint8_t* base = static_cast<uint8_t*>(csaddr_buffer);
  // All entries come first, then the areas in pairs. For answer 1 the local area starts 32 bytes
  // into this part and the remote one at 48.
  uint8_t* areas = base + answers.size() * sizeof(CSADDR_INFO);
  const SOCKADDR_IPX local = MakeIpxAddress(0, 0);
  uint8_t local_bytes[12];
  std::memcpy(local_bytes, reinterpret_cast<const uint8_t*>(&local) + 2, sizeof local_bytes);
  for (size_t i = 0; i < answers.size(); ++i) {
    uint8_t* local_area = areas + i * 2 * kAddressArea;
    uint8_t* remote_area = local_area + kAddressArea;
    WriteArea(local_area, local_bytes);
    WriteArea(remote_area, answers[i].entry->address);
    CSADDR_INFO info;
    // These pointers lead into the caller's own buffer, so the result holds only while that buffer
    // stays where it is.
    info.LocalAddr.lpSockaddr = reinterpret_cast<ws::sockaddr*>(local_area);
    info.LocalAddr.iSockaddrLength = static_cast<INT>(kIpxAddressSize);
    info.RemoteAddr.lpSockaddr = reinterpret_cast<ws::sockaddr*>(remote_area);
    info.RemoteAddr.iSockaddrLength = static_cast<INT>(kIpxAddressSize);
    info.iSocketType = answers[i].socket_type;
    info.iProtocol = answers[i].protocol;
    // The caller's buffer need not be aligned for the structure.
    std::memcpy(base + i * sizeof(CSADDR_INFO), &info, sizeof info);
  }
  return static_cast<INT>(answers.size());
}
