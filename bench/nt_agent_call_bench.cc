// A call that the NT agent brackets with the user's identity (CloseDataSet), through kelcmsrv (a
// separate process on a temporary machine of its own, run by root: the system account, which
// keeps the user's token for the whole connection) and the responder to kelsmant, against the
// same call through the same manager and responder to the fake agent, which does no more than
// look the handle up. The goal is 0.9: the agent's frame and bracket cost little beside a round
// trip. Both agents are handed a handle they do not know and answer with their code for it, so
// both replies are the same exception reply.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/comparison.h"
#include "cmgr/client/cm_client.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/services_registry.h"
#include "nttsa/kelsmant/sm_entries.h"
#include "nttsa/sms/le_bytes.h"
#include "platform/win32/security/test_accounts.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa_loader.h"

namespace {

constexpr char kNtService[] = "Windows NT Workstation File System";
constexpr char kFakeService[] = "Fake File System";
constexpr char kPassword[] = "bench password";

// Both services, and an account for the NT agent.
bool Prepare() {
  uint32_t code = 0;
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  if (registry == nullptr) return false;
  TestRecordSpec nt;
  nt.name = kNtService;
  nt.service_library = "KELSMANT.DLL";
  nt.responder_library = "KELSMAPI.DLL";
  nt.responder_entry = kSmTsaResponderNewEntry;
  nt.api_table_entry = kSmTsaApiTableEntry;
  TestRecordSpec fake = nt;
  fake.name = kFakeService;
  fake.service_library = kFakeTsaLibrary;
  const uint32_t uid = kel::testing::UnusedId(0);
  return AddServiceRecord(registry.get(), nt) == 0 &&
         AddServiceRecord(registry.get(), fake) == 0 &&
         kel::testing::AddTestAccount("backup", kPassword, uid, uid, {}, true, true);
}

// A requester logged on to one of the services, calling CloseDataSet on `handle`.
class Caller {
 public:
  Caller(const std::string& machine, const char* service, const char* user,
         const char* password, uint32_t handle)
      : tcp_(TcpProtocol::New(&code_)), handle_(handle) {
    protocols_[0] = tcp_.get();
    client_ = std::make_unique<CmClient>(&computer_name_, protocols_, 10, &registry_, &own_);
    const std::string name = machine + "." + service;
    if (client_->Connect(name.c_str(), "SMA", "1.0", &SMNewTsaServiceRequestor, &base_) != 0) {
      error_ = "no connection to " + name;
      return;
    }
    requester_ = AsTsaServiceRequestor(base_);
    std::vector<uint8_t> auth(2 + strlen(password) + 1, 0);
    StoreLe16(auth.data(), static_cast<uint16_t>(strlen(password) + 1));
    memcpy(auth.data() + 2, password, strlen(password));
    if (requester_->ConnectToTargetService(machine.c_str(), user, auth.data()) != 0) {
      error_ = std::string("the agent of ") + service + " refused the logon";
      return;
    }
    uint32_t h = handle_;
    expected_ = requester_->CloseDataSet(&h);
  }
  ~Caller() {
    if (requester_ != nullptr) requester_->ReleaseTargetService();
    if (base_ != nullptr) client_->Disconnect(base_);
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  bool Run(uint64_t n, std::string* why) {
    if (!error_.empty()) return kel::bench::Fail(why, error_);
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t h = handle_;
      if (requester_->CloseDataSet(&h) != expected_) {
        return kel::bench::Fail(why, "the call's answer changed");
      }
    }
    return true;
  }

 private:
  uint32_t code_ = 0;
  std::unique_ptr<TcpProtocol> tcp_;
  NetProtocol* protocols_[10] = {};
  char name_[6] = "BENCH";
  char* computer_name_ = name_;
  ServicesRegistry* registry_ = nullptr;
  const _SMVersion own_ = {1, 0, 0, 4, 0, 0, "Windows NT"};
  std::unique_ptr<CmClient> client_;
  SMTsaRequestorBase* base_ = nullptr;
  SMTsaServiceRequestor* requester_ = nullptr;
  uint32_t handle_;
  uint32_t expected_ = 0;
  std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  kel::bench::Comparisons run(argc, argv);
  if (!run.Selected("nt_agent_bracketed_call")) return run.Finish();
  if (geteuid() != 0) {
    std::fprintf(stderr, "nt_agent_bracketed_call: skipped: needs root (the system account)\n");
    return run.Finish();
  }
  kel::bench::ConsoleManager server(KEL_CMSRV, Prepare);
  if (!server.ready()) {
    std::fprintf(stderr, "nt_agent_bracketed_call: failed: kelcmsrv did not start\n");
    return 1;
  }
  Caller nt(server.name(), kNtService, "backup", kPassword, 1);
  Caller fake(server.name(), kFakeService, kFakeTsaUser, kFakeTsaPassword, kFakeBadHandle);

  kel::bench::Comparison c;
  c.name = "nt_agent_bracketed_call";
  c.what = "CloseDataSet through kelcmsrv to kelsmant (bracketed) over the same call to the "
           "fake agent";
  c.unit = "call";
  c.units_per_iteration = 1;
  c.goal = 0.9;
  c.project = {"kelsmant", kel::bench::WorkOf(nt)};
  c.baseline = {"fake agent", kel::bench::WorkOf(fake)};
  c.above_one = "both sides make the same round trip; only the agents' work differs, so the "
                "ratio lies near 1 either way";
  run.Run(c);
  return run.Finish();
}
