// libkeltestresp.so: a responder library for the service-loading tests. Its factory adopts the
// table as a real responder does (connect and release required), keeps the version block, and
// its Run connects to the agent once and answers a transport failure.
#include <atomic>
#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/services/sm_tsa_responder_base.h"
#include "cmgr/services/sm_version.h"
#include "cmgr/services/testdata/test_names.h"
#include "nttsa/sms/sms_api.h"
#include "platform/win32/module/module.h"

namespace {

// TestResponder objects alive: the constructor adds one and the destructor takes one off, so a
// test can tell that a responder was really deleted.
std::atomic<int> g_live{0};
_SMVersion g_last_version;
SMTransport* g_last_transport = nullptr;

class TestResponder : public SMTsaResponderBase {
 public:
  TestResponder(SMConnectToTargetServiceFn connect, SMReleaseTargetServiceFn release)
      : connect_(connect), release_(release) {
    g_live.fetch_add(1);
  }
  ~TestResponder() override {
    // Zero means that no connection is open, as when Run was never called. The release comes
    // before the count drops, so a live count of zero implies that the releases are done.
    if (connection_ != 0) release_(&connection_);
    g_live.fetch_sub(1);
  }
  uint32_t Run() override {
    const uint16_t empty_auth[2] = {1, 0};
    // Both outcomes answer the same code, because Run never answers 0. A connection that was made
    // stays open for the destructor to release.
    if (connect_(&connection_, "SERVICE", "user", empty_auth) != 0) return kCmErrTransportRead;
    return kCmErrTransportRead;  // the engine closed the connection
  }

 private:
  SMConnectToTargetServiceFn connect_;
  SMReleaseTargetServiceFn release_;
  uint32_t connection_ = 0;
};

SMTsaResponderBase* New(SMTransport* transport, _SMServiceApi* api, _SMVersion* version,
                        uint32_t* error) {
  SMApiEntry connect = nullptr, release = nullptr;
  // The walk ends at the first null entry, and a null table counts as empty. If an id appears
  // twice, the later entry wins.
  for (const _SMServiceApi* p = api; p != nullptr && p->entry != nullptr; ++p) {
    if (p->id == kSmApiConnectToTargetService) connect = p->entry;
    if (p->id == kSmApiReleaseTargetService) release = p->entry;
  }
  // Connect is checked first, so a table lacking both entries is refused with kCmErrNoConnectApi.
  if (connect == nullptr) {
    *error = kCmErrNoConnectApi;
    return nullptr;
  }
  if (release == nullptr) {
    *error = kCmErrNoReleaseApi;
    return nullptr;
  }
  // Recorded only after both checks, so a refused creation leaves the earlier version and
  // transport in place. A null version also keeps the earlier block.
  if (version) memcpy(&g_last_version, version, sizeof g_last_version);
  g_last_transport = transport;
  *error = 0;
  return new TestResponder(FromApiEntry<SMConnectToTargetServiceFn>(connect),
                           FromApiEntry<SMReleaseTargetServiceFn>(release));
}

const KelModuleExport kExports[] = {
    {kResponderEntryName, reinterpret_cast<const void*>(&New)},
    {nullptr, nullptr},
};

}  // namespace

KEL_MODULE_EXPORTS(kExports)

extern "C" __attribute__((visibility("default"))) int KelTestResponderLive() {
  return g_live.load();
}
extern "C" __attribute__((visibility("default"))) const _SMVersion* KelTestResponderLastVersion() {
  return &g_last_version;
}
extern "C" __attribute__((visibility("default"))) SMTransport* KelTestResponderLastTransport() {
  return g_last_transport;
}
