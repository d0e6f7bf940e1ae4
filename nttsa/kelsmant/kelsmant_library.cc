// libkelsmant.so: the NT target service agent as the connection manager loads it. Loading the
// library makes the global target; unloading it deletes it. The only entry is the table
// function, found under the decorated name the service record spells.
#include "nttsa/kelsmant/sm_entries.h"
#include "nttsa/kelsmant/sm_target.h"
#include "platform/win32/module/module.h"

namespace {

__attribute__((constructor)) void AttachProcess() { CreateGlobalTarget(); }
__attribute__((destructor)) void DetachProcess() { DeleteGlobalTarget(); }

const KelModuleExport kExports[] = {
    {kSmTsaApiTableEntry, reinterpret_cast<const void*>(&SMTsaApiTable)},
    {nullptr, nullptr},
};

}  // namespace

KEL_MODULE_EXPORTS(kExports)
