// The agent's process-wide state: its configuration tables, the semaphores and flags with which
// its threads hand over, the exit status, and the status log.
//
// The tables are written by the main thread before other threads exist and later by the
// console (and the dialogs that will join it); sessions read them. Each table is guarded by
// ConfigLock(), and every flag is atomic, so a writer never tears what a reader sees.
#ifndef OS2AGENT_AGENT_STATE_H_
#define OS2AGENT_AGENT_STATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/os2/os2_sync.h"

namespace os2agent {

inline constexpr int kUserRows = 20;
inline constexpr int kResourceRows = 27;

struct AgentConfig {
  char workstation_name[100];
  char server_name[50];
  char target_type[50];
  char version[50];
  char temp_files_dir[80];
  int16_t auto_register;
  int16_t not_hidden[27];  // index 0 the workstation, 1-26 drives A: to Z:; 0 means hidden
};

struct UserEntry {
  int16_t in_use;
  char user_name[48];
  char password[50];
};

struct ResourceEntry {
  int16_t published;
  char name[50];
  int32_t name_space_type;  // 4 HPFS, 0 FAT, -1 not offered
};

struct AgentTables {
  AgentConfig config;
  UserEntry users[kUserRows];
  ResourceEntry resources[kResourceRows];
};

// The tables and the lock that guards them.
AgentTables& Tables();
std::mutex& ConfigLock();

// Exit statuses.
enum ExitStatusValue : int16_t {
  kExitRunning = 0,
  kExitUiNotCreated = 1,
  kExitUiNoAnswer = 2,
  kExitListenerNotCreated = 3,
  kExitListenerNoAnswer = 4,
  kExitNormal = 5,
  kExitListeningFailed = 6,
  kExitEndpointNotOpened = 8,
};

struct AgentFlags {
  RamSemaphore startup_handshake;
  RamSemaphore agent_done;
  RamSemaphore register_request;
  RamSemaphore register_done;
  // Cleared by the listener thread when it has ended (set before it starts).
  RamSemaphore listener_ended;
  std::atomic<int16_t> exit_status{0};
  std::atomic<int16_t> stop_agent{0};
  std::atomic<int16_t> registration_pending{0};
  std::atomic<int16_t> registered{0};
  std::atomic<int16_t> stop_listening{0};
};
AgentFlags& Flags();

// Sets the exit status. Statuses 6 and 8 stay once set; others replace what is there.
void SetExitStatus(int16_t status);

// Adds a line to the status log (standard output of the console), from any thread.
void PostStatusLine(const std::string& text);
// Shows a message box: its caption and text on standard error.
void ShowMessage(const std::string& caption, const std::string& text);
// Number of lines posted so far.
uint32_t PostedLineCount();

// Test hook: every flag, semaphore and the exit status as at process start.
void ResetFlagsForTesting();

// Test hook: lines and messages go to `sink` ("caption: text" for messages) instead (null:
// standard output and error again).
void SetStatusSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace os2agent

#endif  // OS2AGENT_AGENT_STATE_H_
