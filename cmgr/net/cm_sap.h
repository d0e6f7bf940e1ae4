// The connection manager's SAP service type and its name lookups.
//
// Connection managers advertise their SPX II listener under the computer name with SAP object
// type 0x0827, known to the name-space calls by the GUID {000B0827-0000-0000-C000-000000000046}.
#ifndef CMGR_NET_CM_SAP_H_
#define CMGR_NET_CM_SAP_H_

#include <cstdint>

#include "platform/ipx/sap.h"

namespace cmgr {

inline constexpr uint16_t kCmSapObjectType = 0x0827;
// The result area of a SAP name lookup.
inline constexpr uint32_t kSapResultBuffer = 96;

// {000B0827-0000-0000-C000-000000000046}: first field 0x000B0000 plus the SAP type, then 0, 0
// and the bytes C0 00 00 00 00 00 00 46.
inline GUID CmSapServiceType() {
  return GUID{0x000B0000u + kCmSapObjectType, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

// Looks `name` up by SAP (name space NS_SAP, the type above, protocols {protocol, 0},
// RES_FIND_MULTIPLE, a 96-byte result area). True with the first 16 bytes of the first
// answer's remote socket address (an IPX address and a zero tail); false when there is none.
bool FindSapAddress(const char* name, int32_t protocol, uint8_t address[16]);

}  // namespace cmgr

#endif  // CMGR_NET_CM_SAP_H_
