// RegistryPosition: where a walk of the services registry stands.
#ifndef CMGR_SERVICES_REGISTRY_POSITION_H_
#define CMGR_SERVICES_REGISTRY_POSITION_H_

#include <cstdint>

struct RegistryPosition {
  uint32_t current;  // subkey index of the record last read
  uint32_t next;     // subkey index the next read starts at
};

#endif  // CMGR_SERVICES_REGISTRY_POSITION_H_
