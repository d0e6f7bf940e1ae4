// A library that the module loader's tests load by name: one entry of identifier form and one
// whose name only the lookup function knows.
#include "platform/win32/module/module.h"

namespace {
int Answer() { return 42; }
}  // namespace

extern "C" __attribute__((visibility("default"))) int KelTestModulePlain() { return 7; }

namespace {
const KelModuleExport kExports[] = {
    {"?Answer@@YAHXZ", reinterpret_cast<const void*>(&Answer)},
    {nullptr, nullptr},
};
}  // namespace

KEL_MODULE_EXPORTS(kExports)
