// os2agent: the OS/2 target service agent.
//
//   os2agent [console]
//
// Reads OS2AGENT.CFG of the current directory, registers with a file server when asked and
// serves the engine's sessions over SPX. Status lines go to standard output, messages to
// standard error; the exit code is the exit status for statuses 1-4, 6 and 8, else 0.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "os2agent/agent_main.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "console") != 0)) {
    std::fprintf(stderr, "usage: os2agent [console]\n");
    return 2;
  }
  // SIGINT and SIGTERM end the agent through its console thread, never at a random point.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int16_t status = os2agent::RunAgent(os2agent::ConsoleThread, "OS2AGENT.CFG");
  std::fflush(stdout);
  return os2agent::ExitCodeFor(status);
}
