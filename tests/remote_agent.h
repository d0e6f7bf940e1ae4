// What the system tests of an agent behind kelcmsrv share: the service record of the NT agent,
// the connection manager in the console as a child process, and the client side of machine
// CLIENT that reaches it.
#ifndef TESTS_REMOTE_AGENT_H_
#define TESTS_REMOTE_AGENT_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/client/cm_client.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/services_registry.h"
#include "nttsa/kelsmant/sm_entries.h"
#include "tests/child_process.h"
#include "nttsa/sms/le_bytes.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"

namespace kel::testing {

// Adds the record of `service`, served by kelsmant and kelsmapi, to the active machine.
inline void AddNtAgentRecord(const char* service) {
  uint32_t code = 0;
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  ASSERT_NE(registry, nullptr);
  TestRecordSpec spec;
  spec.name = service;
  spec.service_library = "KELSMANT.DLL";
  spec.responder_library = "KELSMAPI.DLL";
  spec.responder_entry = kSmTsaResponderNewEntry;
  spec.api_table_entry = kSmTsaApiTableEntry;
  ASSERT_EQ(AddServiceRecord(registry.get(), spec), 0u);
}

// `kelcmsrv console` on the active machine, listening on `address` (null with a failure).
inline std::unique_ptr<ChildProcess> StartConsoleManager(const char* program,
                                                         const std::string& address) {
  std::unique_ptr<ChildProcess> server = ChildProcess::Start({program, "console"});
  EXPECT_NE(server, nullptr);
  if (server == nullptr) return nullptr;
  EXPECT_TRUE(WaitForListener(address, server.get(), 60000)) << server->Output();
  return server;
}

// Stops a console manager and checks that it ended well.
inline void StopConsoleManager(std::unique_ptr<ChildProcess>* server) {
  if (*server == nullptr) return;
  (*server)->Signal(SIGTERM);
  int exit_code = -1;
  EXPECT_TRUE((*server)->Wait(10000, &exit_code));
  EXPECT_EQ(exit_code, 0) << (*server)->Output();
  server->reset();
}

// Connects `client` to "SERVER.<service>" and logs on as `user` with `password`.
inline void LogOnAgent(CmClient* client, const char* service, const char* user,
                       const char* password, SMTsaRequestorBase** base,
                       SMTsaServiceRequestor** agent) {
  ASSERT_EQ(client->Connect((std::string("SERVER.") + service).c_str(), "SMA", "1.0",
                            &SMNewTsaServiceRequestor, base),
            0u);
  *agent = AsTsaServiceRequestor(*base);
  const size_t length = strlen(password) + 1;
  std::vector<uint8_t> auth(2 + length);
  StoreLe16(auth.data(), static_cast<uint16_t>(length));
  memcpy(auth.data() + 2, password, length);
  ASSERT_EQ((*agent)->ConnectToTargetService("SERVER", user, auth.data()), 0u);
}

// The client side of the active machine, named `name`, speaking TCP.
class RemoteClient {
 public:
  explicit RemoteClient(const char* name) {
    uint32_t code = 0;
    registry_ = ServicesRegistry::New(&code);
    tcp_ = TcpProtocol::New(&code);
    protocols_[0] = tcp_;
    computer_name_ = strdup(name);
    client_ = std::make_unique<CmClient>(&computer_name_, protocols_, 10, &registry_, &own_);
  }
  ~RemoteClient() {
    client_.reset();
    delete tcp_;
    delete registry_;
    free(computer_name_);
  }
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;
  CmClient* client() { return client_.get(); }

 private:
  ServicesRegistry* registry_ = nullptr;
  TcpProtocol* tcp_ = nullptr;
  NetProtocol* protocols_[10] = {};
  char* computer_name_ = nullptr;
  _SMVersion own_ = {1, 0, 0, 4, 0, 0, "Windows NT"};
  std::unique_ptr<CmClient> client_;
};

}  // namespace kel::testing

#endif  // TESTS_REMOTE_AGENT_H_
