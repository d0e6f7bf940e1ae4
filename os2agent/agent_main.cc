/*
 * Runs the agent from start-up to its exit message. StartThreads brings up the UI thread and then
 * the listener, confirming both through the one startup_handshake semaphore, after which the main
 * thread sleeps on agent_done. The console thread turns input lines and signals into changes of
 * the shared flags, and EndUiThread wakes the main thread. A semaphore is set before the thread
 * that clears it is created, or an early wake-up would be lost.
 */
#include "os2agent/agent_main.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "os2agent/dispatcher.h"
#include "os2agent/registration.h"
#include "platform/netware/nwcalls.h"
#include "platform/os2/os2_module.h"
#include "platform/os2/os2_sync.h"

namespace os2agent {
namespace {

constexpr uint32_t kThreadStack = 20480;

// Strips spaces at both ends and line ends at the back. A line of blanks becomes empty, which
// ConsoleCommand ignores; tabs stay.
std::string TrimLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  size_t start = 0;
  while (start < line.size() && line[start] == ' ') ++start;
  return line.substr(start);
}

bool WorkstationNameEmpty() {
  std::lock_guard<std::mutex> lock(ConfigLock());
  return Tables().config.workstation_name[0] == 0;
}

bool AutoRegister() {
  std::lock_guard<std::mutex> lock(ConfigLock());
  return Tables().config.auto_register != 0;
}

std::string ServerName() {
  std::lock_guard<std::mutex> lock(ConfigLock());
  return Tables().config.server_name;
}

// Waits until the listener waits for a request (it may still be withdrawing an earlier
// registration), checking every 100 ms, at most 20 times.
bool WaitForRequestOffer() {
  AgentFlags& flags = Flags();
  for (int i = 0; i < 20 && flags.registration_pending.load() == 0; ++i) DosSleep(100);
  // Read once more, so an offer made during the last sleep still counts.
  return flags.registration_pending.load() != 0;
}

void AutomaticRegistration() {
  if (!WaitForRequestOffer()) return;
  if (!AskForRegistration())
    ShowMessage(LoadText(kTextAutoRegisterCaption), LoadText(kTextCannotRegister));
}

void Deregister() {
  Flags().stop_listening = 1;
  Flags().registered = 0;
}

// One console line; false when it ends the agent.
bool ConsoleCommand(const std::string& line) {
  if (line == "quit") return false;
  if (line == "deregister") {
    Deregister();
  } else if (line == "register" || line.rfind("register ", 0) == 0) {
    // "register " has 9 characters, so "register FS1" gives "FS1"; a bare "register" gives an
    // empty server.
    const std::string server = line.size() > 9 ? TrimLine(line.substr(9)) : std::string();
    if (WorkstationNameEmpty()) {
      ShowMessage(LoadText(kTextAutoRegisterCaption), LoadText(kTextNoWorkstationName));
    } else if (Flags().registered.load() == 0 &&
               (!WaitForRequestOffer() || !AskForRegistration(server))) {
      ShowMessage(server.empty() ? ServerName() : server, LoadText(kTextCannotRegister));
    }
  } else if (!line.empty()) {
    std::fprintf(stderr, "commands: register [SERVER], deregister, quit\n");
  }
  return true;
}

// Only a status still at kExitRunning becomes kExitNormal, so an error status from another thread
// survives. The semaphore is cleared last because that lets the main thread go on.
void EndUiThread() {
  int16_t running = kExitRunning;
  Flags().exit_status.compare_exchange_strong(running, kExitNormal);
  Flags().stop_agent = 1;
  DosSemClear(&Flags().agent_done);
}

}  // namespace

void ConsoleThread(void*) {
  char failed[64] = {};
  HMODULE16 module = 0;
  if (DosLoadModule(failed, sizeof failed, kTextModuleName, &module) != NO_ERROR) {
    ShowMessage(failed, "Error: Unable to load this file.");
    // The status must be set before the hand-shake is cleared: StartThreads reads it on waking and
    // would start the listener if it were still kExitRunning.
    SetExitStatus(kExitNormal);
    EndUiThread();
    // The main thread need not wait out its hand-shake to learn that the agent ends.
    DosSemClear(&Flags().startup_handshake);
    return;
  }
  // Set before the hand-shake is cleared, because the main thread loads its first status text as
  // soon as it wakes.
  SetTextModule(module);
  DosSemClear(&Flags().startup_handshake);
  // This has to follow the hand-shake: the listener that offers the registration is started only
  // after it.
  if (AutoRegister()) {
    if (WorkstationNameEmpty())
      ShowMessage(LoadText(kTextAutoRegisterCaption), LoadText(kTextNoWorkstationName));
    else
      AutomaticRegistration();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);
  bool input_open = true;
  std::string pending;
  for (;;) {
    // poll skips negative descriptors. After end of input the -1 keeps a closed stdin from waking
    // the loop over and over, and a failed signalfd leaves the console working.
    pollfd p[2] = {{sigfd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents) break;
    if (!p[1].revents) continue;
    char buf[512];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      input_open = false;  // without input the agent runs until it is signalled
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    bool go_on = true;
    // One read may bring part of a line or several lines, so text waits in `pending` until its
    // line feed arrives. After "quit" the remaining lines are dropped.
    for (size_t nl; go_on && (nl = pending.find('\n')) != std::string::npos;) {
      go_on = ConsoleCommand(TrimLine(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
    }
    if (!go_on) break;
  }
  if (sigfd >= 0) close(sigfd);
  EndUiThread();
}

int32_t StartThreads(ThreadBody ui) {
  AgentFlags& flags = Flags();
  TID tid;
  DosSemSet(&flags.startup_handshake);
  if (DosCreateThread(ui, nullptr, &tid, kThreadStack) != NO_ERROR) {
    SetExitStatus(kExitUiNotCreated);
    return -1;
  }
  if (DosSemWait(&flags.startup_handshake, kHandshakeLimitMs) != NO_ERROR) {
    SetExitStatus(kExitUiNoAnswer);
    return -1;
  }
  if (flags.exit_status.load() != kExitRunning) return -1;
  PostStatusLine(LoadText(kTextUiStarted));
  DosSemSet(&flags.startup_handshake);
  DosSemSet(&flags.listener_ended);
  if (DosCreateThread(RegistrationCycle, nullptr, &tid, kThreadStack) != NO_ERROR) {
    // No listener exists to clear this, so it is cleared here for whoever waits for the listener's
    // end.
    DosSemClear(&flags.listener_ended);
    SetExitStatus(kExitListenerNotCreated);
    return -1;
  }
  if (DosSemWait(&flags.startup_handshake, kHandshakeLimitMs) != NO_ERROR) {
    // A status 6 or 8 that is already set survives this call; see SetExitStatus.
    SetExitStatus(kExitListenerNoAnswer);
    return -1;
  }
  return 0;
}

void ShowExitMessage(int16_t status) {
  uint32_t text = 0, caption = kTextExitCaption;
  switch (status) {
    case kExitUiNotCreated: text = kTextUiNotCreated; break;
    case kExitUiNoAnswer: text = kTextUiNoAnswer; break;
    case kExitListenerNotCreated: text = kTextListenerNotCreated; break;
    case kExitListenerNoAnswer: text = kTextListenerNoAnswer; break;
    case kExitListeningFailed:
      text = kTextListeningFailed;
      caption = kTextListeningFailedCaption;
      break;
    case kExitEndpointNotOpened: text = kTextEndpointNotOpened; break;
    default: return;
  }
  ShowMessage(LoadText(caption), LoadText(text));
}

int ExitCodeFor(int16_t status) {
  switch (status) {
    case 1: case 2: case 3: case 4: case 6: case 8: return status;
    default: return 0;
  }
}

int16_t RunAgent(ThreadBody ui, const char* config_path) {
  NWLsetlocale(0, "");
  InstallDispatcher();
  AgentFlags& flags = Flags();
  // Stored directly, since SetExitStatus would not replace a leftover 6 or 8.
  flags.exit_status = kExitRunning;
  InitConfig(config_path);
  DosSemSet(&flags.agent_done);
  if (StartThreads(ui) == 0) {
    PostStatusLine(LoadText(kTextAgentStarted));
    DosSemWait(&flags.agent_done, SEM_INDEFINITE_WAIT);
  }
  // The listener withdraws what it registered as it ends; nothing else is withdrawn.
  StopRegistrationCycle();
  // Read only after the cycle is stopped, so a status set up to then still decides the message.
  const int16_t status = flags.exit_status.load();
  ShowExitMessage(status);
  return status;
}

}  // namespace os2agent
