// Fuzzes the OS/2 agent's dispatcher: the first two input bytes choose the function, the rest is
// its body, on a session whose connection was accepted. The request buffer is exactly the body
// and the NUL behind it, so any read past the body is caught.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/connections.h"
#include "os2agent/dispatcher.h"
#include "os2agent/scan.h"
#include "platform/core/machine.h"

namespace {

bool g_ready = false;

void Setup() {
  char dir[] = "/tmp/kel-os2-dispatch-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string root = std::string(dir) + "/machine", drive = std::string(dir) + "/c";
  mkdir(root.c_str(), 0700);
  mkdir(drive.c_str(), 0700);
  mkdir((drive + "/DIR").c_str(), 0700);
  std::ofstream(drive + "/DIR/FILE") << "data";
  std::ofstream(root + "/machine.ini") << "[machine]\nname = FUZZ\n[drives]\nC = " << drive << "\n";
  setenv("KEL_MACHINE", root.c_str(), 1);
  setenv("KEL_NETWORK", (std::string(dir) + "/network").c_str(), 1);
  kel::ReloadMachineForTesting();
  const std::string cfg = std::string(dir) + "/OS2AGENT.CFG";
  std::ofstream(cfg) << "WSNAME WS1\nUSERNAME FRED SECRET\n";
  chmod(cfg.c_str(), 0600);
  os2agent::SetStatusSinkForTesting([](const std::string&) {});
  os2agent::InitConfig(cfg.c_str());
  g_ready = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready) Setup();
  if (size < 2) return 0;
  uint16_t function = static_cast<uint16_t>(data[0] | data[1] << 8) % 40;
  if (function == 0) function = 21;  // connects sleep after refusals; the session connects below
  os2agent::SessionContext s{};
  s.session_id = 1;
  const os2agent::SessionIdentity who{1, &s.connection_handle};
  if (os2agent::ConnectToTargetService(who, "WS1", "FRED", "SECRET") != 0) std::abort();
  std::vector<uint8_t> request(data + 2, data + size);
  request.push_back(0);
  s.request_buffer = request.data();
  s.request_length = static_cast<uint32_t>(size - 2);
  std::vector<uint8_t> reply(512);
  s.reply_buffer = s.reply_cursor = reply.data();
  s.reply_capacity = 512;
  s.reply_length = 4;
  s.endpoint = -1;  // a reply too long for the buffer fails to send, as a broken session's
  os2agent::DispatchWith(os2agent::AgentOperationsTable(), &s, function);
  os2agent::ReleaseSessionScans(1);
  os2agent::ReleaseSessionSlot(1);
  return 0;
}
