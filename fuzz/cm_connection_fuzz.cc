// Feeds arbitrary bytes as connection manager protocol requests to a CmConnection over a socket
// pair, as a client on the network would send them. The connection serves a machine of its own
// with a few service records (one whose libraries are missing, so connect requests fail the
// way they do on a machine without the service's files) and a port map entry.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cmgr/kelcmnt/cm_connection.h"
#include "cmgr/kelcmnt/connect_manager.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "cmgr/services/nt_service_record.h"
#include "cmgr/services/portmap_service.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "platform/win32/sync/mutex.h"
#include "testing/temp_machine.h"

namespace {

kel::testing::TempMachine* g_machine = nullptr;
ConnectManager* g_manager = nullptr;

void AddRecord(const char* name, const char* type, const char* version) {
  auto* record = new NtServiceRecord{};
  record->size = kNtRecordSize;
  SetFieldText(record->serviceName, name);
  SetFieldText(record->serviceType, type);
  SetFieldText(record->version, version);
  SetFieldText(record->serviceLibrary, "NO-SUCH-AGENT.DLL");
  SetFieldText(record->responderLibrary, "NO-SUCH-RESPONDER.DLL");
  SetFieldText(record->responderEntry,
               "?New@SMTsaResponder@@SAPAV1@PAVSMTransport@@"
               "PAU_SMServiceApi@@PAU_SMVersion@@PAK@Z");
  SetFieldText(record->apiTableEntry, "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ");
  uint32_t code = 0;
  SMNtServiceSummary* summary = SMNtServiceSummary::New(record, &code);
  if (summary == nullptr) {
    delete record;
    return;
  }
  g_manager->GetServicesRegistry()->Add(summary, 1);
  delete summary;
}

// At the end of a run: the manager (and its named mutex), the machine's shared memory and the
// temporary machine go, so that runs leave nothing behind.
void CleanUp() {
  delete g_manager;
  g_manager = nullptr;
  kel::RemoveNamedObjectsForTesting();
  delete g_machine;
  g_machine = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel::testing::MachineOptions options;
  options.address = "";  // nothing listens: the connection is served straight from the pair
  g_machine = new kel::testing::TempMachine(options);
  atexit(CleanUp);
  uint32_t error = 0;
  g_manager = CreateConnectManager(&error);
  if (g_manager == nullptr) {
    fprintf(stderr, "no connection manager: 0x%08X\n", error);
    abort();
  }
  AddRecord("Windows NT Workstation File System", "SMA", "1.0");
  AddRecord("Test File System", "SMA", "2.5");
  PortmapService* portmap = nullptr;
  if (g_manager->GetPortmap(&portmap) == 0) {
    portmap->Reset();
    portmap->Set("Message Channel", 4711);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<SocketPairTransport> client, server;
  if (!SocketPairTransport::MakePair(&client, &server)) return 0;
  const int client_fd = client->fd();
  // The client writes its bytes and ends its side; another thread takes every reply, so the
  // server never waits on a full socket.
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(client_fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(client_fd, SHUT_WR);
  });
  std::thread reader([&] {
    char sink[4096];
    while (recv(client_fd, sink, sizeof sink, 0) > 0) {
    }
  });
  uint32_t error = 0;
  std::unique_ptr<CmConnection> connection(
      CmConnection::New(server.get(), g_manager, &error));
  if (connection) connection->Serve();
  connection.reset();
  server.reset();  // the reader sees the end
  writer.join();
  reader.join();
  return 0;
}
