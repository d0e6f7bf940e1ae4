// libkeltesttsa.so: a target service agent for the service-loading tests. Its table serves
// connect and release and counts the calls; a second table lacks the connect entry.
#include <atomic>

#include "cmgr/services/testdata/test_names.h"
#include "nttsa/sms/sms_api.h"
#include "platform/win32/module/module.h"

namespace {

std::atomic<int> g_connects{0};
std::atomic<int> g_releases{0};

uint32_t Connect(uint32_t* connection, const char*, const char*, const void*) {
  *connection = 0x1234u + static_cast<uint32_t>(g_connects.fetch_add(1));
  return 0;
}

uint32_t Release(uint32_t* connection) {
  g_releases.fetch_add(1);
  *connection = 0;
  return 0;
}

_SMServiceApi g_table[] = {
    {kSmApiConnectToTargetService, ToApiEntry(&Connect)},
    {kSmApiReleaseTargetService, ToApiEntry(&Release)},
    {0, nullptr},
};

_SMServiceApi g_no_connect_table[] = {
    {kSmApiReleaseTargetService, ToApiEntry(&Release)},
    {0, nullptr},
};

_SMServiceApi* ApiTable() { return g_table; }
_SMServiceApi* NoConnectTable() { return g_no_connect_table; }

const KelModuleExport kExports[] = {
    {kApiTableEntryName, reinterpret_cast<const void*>(&ApiTable)},
    {kNoConnectTableEntryName, reinterpret_cast<const void*>(&NoConnectTable)},
    {nullptr, nullptr},
};

}  // namespace

KEL_MODULE_EXPORTS(kExports)

extern "C" __attribute__((visibility("default"))) int KelTestTsaConnects() {
  return g_connects.load();
}
extern "C" __attribute__((visibility("default"))) int KelTestTsaReleases() {
  return g_releases.load();
}
