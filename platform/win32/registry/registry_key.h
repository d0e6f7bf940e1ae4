// An open registry key: what an HKEY of the process handle table names.
//
// The object is immutable: the key it names may be deleted under it (by this or another
// process), which the store reports as ERROR_KEY_DELETED. CloseHandle and RegCloseKey both
// release it; closing has no effect on the key itself.
#ifndef PLATFORM_WIN32_REGISTRY_REGISTRY_KEY_H_
#define PLATFORM_WIN32_REGISTRY_REGISTRY_KEY_H_

#include "platform/core/handle_table.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/registry/registry_store.h"

namespace kel {

class RegistryKey final : public KernelObject {
 public:
  // `store` lives as long as the process; `access` is the granted access mask.
  RegistryKey(RegistryStore* store, KeyRef key, REGSAM access)
      : store_(store), key_(key), access_(access) {}

  RegistryStore* store() const { return store_; }
  KeyRef key() const { return key_; }
  REGSAM access() const { return access_; }

 private:
  RegistryStore* const store_;
  const KeyRef key_;
  const REGSAM access_;
};

}  // namespace kel

#endif  // PLATFORM_WIN32_REGISTRY_REGISTRY_KEY_H_
