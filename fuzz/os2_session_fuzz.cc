// Fuzzes the OS/2 agent's session framing: the input is what a peer sends on one session. The
// session must read it without crashing or writing past its buffers, answer, and end when the
// peer releases the connection.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "os2agent/session.h"
#include "platform/core/machine.h"
#include "platform/netware/tli.h"

namespace {

char g_address[12];
int32_t g_listener = -1;

void Setup() {
  char dir[] = "/tmp/kel-os2-session-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string root = std::string(dir) + "/machine";
  mkdir(root.c_str(), 0700);
  std::ofstream(root + "/machine.ini") << "[machine]\nname = FUZZ\naddress = 127.0.0.1\n";
  setenv("KEL_MACHINE", root.c_str(), 1);
  setenv("KEL_NETWORK", (std::string(dir) + "/network").c_str(), 1);
  kel::ReloadMachineForTesting();
  g_listener = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  t_bind req{{12, 0, g_address}, 5};  // any socket
  t_bind ret{{12, 0, g_address}, 0};
  if (T_BIND(g_listener, &req, &ret) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_listener < 0) Setup();
  const int32_t client = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  T_BIND(client, nullptr, nullptr);
  t_call to{};
  to.addr = {12, 12, g_address};
  if (T_CONNECT(client, &to, nullptr) != 0) std::abort();
  char caller[12];
  t_call call{};
  call.addr = {12, 0, caller};
  if (T_LISTEN(g_listener, &call) != 0) std::abort();
  const int32_t server = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  T_BIND(server, nullptr, nullptr);
  if (T_ACCEPT(g_listener, server, &call) != 0) std::abort();

  // The peer: sends the input, releases, and reads whatever comes back until the session ends.
  std::thread peer([&] {
    size_t at = 0;
    while (at < size) {
      const int32_t n = T_SND(client, reinterpret_cast<const char*>(data + at),
                              static_cast<uint32_t>(size - at), 0);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    T_SNDREL(client);
    char sink[16384];
    while (T_RCV(client, sink, sizeof sink, nullptr) > 0) {
    }
  });
  os2agent::RunSession(server);
  peer.join();
  T_CLOSE(client);
  return 0;
}
