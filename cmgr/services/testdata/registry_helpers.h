// Helpers of the services registry tests, in this process and across processes.
#ifndef CMGR_SERVICES_TESTDATA_REGISTRY_HELPERS_H_
#define CMGR_SERVICES_TESTDATA_REGISTRY_HELPERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cmgr/services/services_registry_base.h"

inline ServiceKey Key(const char* name = "", const char* type = "", const char* version = "") {
  ServiceKey key;
  key.Assign(name, type, version);
  return key;
}

// A walk function that appends each record's service name to the std::vector<std::string> the
// user value points to.
inline uint32_t CollectNames(SMNtServiceSummary* summary, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(summary->GetServiceName());
  return 0;
}

// The stored use count of the first record of that service name, or 0xDEAD when none is found.
inline uint32_t StoredUseCount(ServicesRegistryBase* registry, const char* name) {
  ServiceKey key = Key(name);
  SMNtServiceSummary* found = nullptr;
  if (registry->Find(&key, &found) != 0) return 0xDEADu;
  const uint32_t count = found->GetRecord(nullptr)->useCount;
  delete found;
  return count;
}

#endif  // CMGR_SERVICES_TESTDATA_REGISTRY_HELPERS_H_
