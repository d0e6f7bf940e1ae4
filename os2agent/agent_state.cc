/*
 * Holds the state the agent's threads share and puts their output through one lock. Tables, lock
 * and flags are created on first use and never destroyed, so a thread still running at process
 * exit can use them.
 */
#include "os2agent/agent_state.h"

#include <cstdio>

namespace os2agent {
namespace {

std::mutex g_output_mu;
std::function<void(const std::string&)>* g_sink = nullptr;  // guarded by g_output_mu
uint32_t g_posted = 0;                                       // guarded by g_output_mu

// The sink runs with g_output_mu held, so it must not post, show a message or ask for the line
// count: the mutex is not recursive. Only lines for stdout are counted, even when a sink takes
// them.
void Emit(FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_output_mu);
  if (stream == stdout) ++g_posted;
  if (g_sink != nullptr) {
    (*g_sink)(line);
    return;
  }
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

}  // namespace

AgentTables& Tables() {
  static auto* tables = new AgentTables{};
  return *tables;
}

std::mutex& ConfigLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

AgentFlags& Flags() {
  static auto* flags = new AgentFlags;
  return *flags;
}

void ResetFlagsForTesting() {
  AgentFlags& f = Flags();
  for (RamSemaphore* sem : {&f.startup_handshake, &f.agent_done, &f.register_request,
                            &f.register_done, &f.listener_ended})
    DosSemClear(sem);
  f.exit_status = 0;
  f.stop_agent = 0;
  f.registration_pending = 0;
  f.registered = 0;
  f.stop_listening = 0;
}

void SetExitStatus(int16_t status) {
  std::atomic<int16_t>& current = Flags().exit_status;
  int16_t seen = current.load();
  // A failed exchange reloads `seen`, so the test runs again on the newest value: if another
  // thread stores 6 after 0 was read, the loop ends and 6 stays.
  while (seen != kExitListeningFailed && seen != kExitEndpointNotOpened &&
         !current.compare_exchange_weak(seen, status)) {
  }
}

void PostStatusLine(const std::string& text) { Emit(stdout, text); }

void ShowMessage(const std::string& caption, const std::string& text) {
  Emit(stderr, caption + ": " + text);
}

uint32_t PostedLineCount() {
  std::lock_guard<std::mutex> lock(g_output_mu);
  return g_posted;
}

void SetStatusSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_output_mu);
  delete g_sink;
  g_sink = sink ? new std::function<void(const std::string&)>(std::move(sink)) : nullptr;
}

}  // namespace os2agent
