// The agent's frame: the main thread, the start of the console and listener threads with their
// hand-shakes, the console thread that stands in for the window, and the exit message.
//
// AgentDone is set before any thread starts, so a thread that ends at once can never leave the
// main thread waiting for good; a missing resource module ends the agent at once (status 5)
// with its built-in texts.
#ifndef OS2AGENT_AGENT_MAIN_H_
#define OS2AGENT_AGENT_MAIN_H_

#include <cstdint>

namespace os2agent {

inline constexpr int32_t kHandshakeLimitMs = 5000;

// A thread body that StartThreads starts (the console or a test's stand-in).
using ThreadBody = void (*)(void*);

// Starts the UI thread (`ui`) and the listener thread, each waited for up to 5,000 ms: 0, or
// -1 with the exit status set (1-4), or -1 when the UI thread ended with a status of its own.
int32_t StartThreads(ThreadBody ui);

// Shows the exit message of `status` (none for 0 and 5).
void ShowExitMessage(int16_t status);

// The process exit code for an exit status: the status itself for 1-4, 6 and 8, else 0.
int ExitCodeFor(int16_t status);

// The main thread's whole run with `ui` as the UI thread: start-up, the wait for the end, the
// end of the registration cycle and the exit message. Answers the exit status.
int16_t RunAgent(ThreadBody ui, const char* config_path);

// The console thread: loads the resource module, runs the automatic registration and serves
// the lines "register [SERVER]", "deregister" and "quit" from standard input and SIGINT and
// SIGTERM (which the caller blocks in every thread) until one ends the agent.
void ConsoleThread(void*);

}  // namespace os2agent

#endif  // OS2AGENT_AGENT_MAIN_H_
