// Fuzzes the OS/2 agent's configuration reader: the input is the configuration file. Whatever it
// holds, every text of the tables stays terminated within its field.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"

namespace {

std::string g_path;

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
  if (std::memchr(field, 0, N) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_path.empty()) {
    char dir[] = "/tmp/kel-os2-config-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    g_path = std::string(dir) + "/OS2AGENT.CFG";
    os2agent::SetStatusSinkForTesting([](const std::string&) {});
  }
  {
    std::ofstream out(g_path, std::ios::trunc | std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  chmod(g_path.c_str(), 0600);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) std::abort();
  os2agent::ReadConfigFile(g_path.c_str());
  if (chdir(cwd) != 0) std::abort();  // TEMPFILESDIR may have moved it
  const os2agent::AgentTables& t = os2agent::Tables();
  CheckTerminated(t.config.workstation_name);
  CheckTerminated(t.config.server_name);
  CheckTerminated(t.config.temp_files_dir);
  if (std::strlen(t.config.workstation_name) > os2agent::kMaxWorkstationName) std::abort();
  for (const os2agent::UserEntry& u : t.users) {
    CheckTerminated(u.user_name);
    CheckTerminated(u.password);
  }
  return 0;
}
