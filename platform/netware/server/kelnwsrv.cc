// kelnwsrv: the simulated file server of an OS/2 agent, on the machine of KEL_MACHINE.
//
//   kelnwsrv [--answer HEX] [--stall] [--drop] [--trailing]
//
// Runs until SIGINT or SIGTERM, then withdraws its advertisement and exits 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/netware/server/file_server.h"

int main(int argc, char** argv) {
  kel::netware::FileServerOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--answer") && i + 1 < argc) {
      options.answer = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    } else if (!std::strcmp(argv[i], "--stall")) {
      options.stall = true;
    } else if (!std::strcmp(argv[i], "--drop")) {
      options.drop = true;
    } else if (!std::strcmp(argv[i], "--trailing")) {
      options.trailing = true;
    } else {
      std::fprintf(stderr, "usage: kelnwsrv [--answer HEX] [--stall] [--drop] [--trailing]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kel::netware::FileServer server(options);
  if (!server.Start()) return 1;
  std::printf("kelnwsrv %s ready\n", server.name().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  server.Stop();
  return 0;
}
