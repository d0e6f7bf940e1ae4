/*
 * Finds the agent's texts by id, in the resource module once SetTextModule has named one and in a
 * small built-in table while none is set. The module handle is the only shared state and is
 * atomic. Both forms of LoadText take the same path, the string form through a local buffer.
 */
#include "os2agent/agent_texts.h"

#include <atomic>
#include <cstring>

namespace os2agent {
namespace {

std::atomic<HMODULE16> g_module{0};

struct BuiltInText {
  uint32_t id;
  const char* text;
};

// What the agent must be able to say without its resource module.
constexpr BuiltInText kBuiltIn[] = {
    {kTextNoText, "(no text)"},
    {kTextRegistrationFailed, "Registration failed"},
    {kTextRegistered, "Registered with file server"},
    {kTextListeningStopped, "Stopped listening for sessions"},
    {kTextWorkstationIs, "Workstation name: "},
    {kTextCannotRegister, "The agent could not register with the file server."},
    {kTextUiStarted, "User interface started"},
    {kTextAgentStarted, "Agent started"},
    {kTextSessionNotStarted, "A session could not be started"},
    {kTextAutoRegisterCaption, "Automatic registration"},
    {kTextNoWorkstationName, "No workstation name is set, so the agent cannot register."},
    {kTextExitCaption, "OS/2 Target Service Agent"},
    {kTextUiNotCreated, "The user interface thread could not be created."},
    {kTextUiNoAnswer, "The user interface did not start in time."},
    {kTextListenerNotCreated, "The listener thread could not be created."},
    {kTextListenerNoAnswer, "The listener thread did not start in time."},
    {kTextListeningFailed, "Listening for sessions failed."},
    {kTextListeningFailedCaption, "Listener error"},
    {kTextEndpointNotOpened,
     "The SPX endpoint could not be opened; another agent may run on this workstation."},
};

// Null means the id has no built-in text; LoadText then leaves its buffer empty, as for
// kTextNameSpaceOs2 without a module.
const char* BuiltIn(uint32_t id) {
  for (const BuiltInText& t : kBuiltIn)
    if (t.id == id) return t.text;
  return nullptr;
}

}  // namespace

void SetTextModule(HMODULE16 module) { g_module = module; }
HMODULE16 TextModule() { return g_module; }

void LoadText(char* buffer, uint32_t id) {
  buffer[0] = 0;
  if (const HMODULE16 module = g_module.load()) {
    if (WinLoadString(0, module, id, kTextSize, buffer) > 0) return;
    if (WinLoadString(0, module, kTextNoText, kTextSize, buffer) > 0) return;
    return;
  }
  if (const char* text = BuiltIn(id)) {
    // strncpy writes no NUL when the text fills the space, so the last byte is set by hand; at
    // most 254 characters remain.
    std::strncpy(buffer, text, kTextSize - 1);
    buffer[kTextSize - 1] = 0;
  }
}

std::string LoadText(uint32_t id) {
  char buffer[kTextSize];
  LoadText(buffer, id);
  return buffer;
}

}  // namespace os2agent
