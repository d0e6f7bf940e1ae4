/*
 * Finds a machine's IPX address by its SAP-advertised name and copies it out of the lookup's
 * result area, leaving the caller's buffer all zero whenever the lookup fails.
 */
#include "cmgr/net/cm_sap.h"

#include <cstdint>
#include <cstring>

namespace cmgr {

bool FindSapAddress(const char* name, int32_t protocol, uint8_t address[16]) {
  std::memset(address, 0, 16);
  if (name == nullptr || name[0] == '\0') return false;
  GUID type = CmSapServiceType();
  INT protocols[2] = {protocol, 0};
  // Aligned for the entries the call writes.
  alignas(CSADDR_INFO) uint8_t result[kSapResultBuffer];
  DWORD length = sizeof result;
  const INT count = GetAddressByNameA(NS_SAP, &type, const_cast<char*>(name), protocols,
                                      RES_FIND_MULTIPLE, nullptr, result, &length, nullptr,
                                      nullptr);
  if (count <= 0) return false;
  CSADDR_INFO first;
  std::memcpy(&first, result, sizeof first);
  // The address lies inside the result area, after the entries.
  const uintptr_t remote = reinterpret_cast<uintptr_t>(first.RemoteAddr.lpSockaddr);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(result);
  // The pointer must leave 16 readable bytes inside the 96-byte area, so offset 80 is the last one
  // accepted and 81 is refused.
  if (remote < begin || remote - begin > sizeof result - 16) return false;
  std::memcpy(address, result + (remote - begin), 16);
  return true;
}

}  // namespace cmgr
