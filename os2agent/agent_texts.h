// The agent's user-visible texts: ids of the resource module MORVANE and LoadText.
//
// Every text the agent shows comes from MORVANE by id. When the module could not be loaded the
// agent still has to say why it ends, so a few texts (the exit messages and the status lines of
// registration and listening) are also built in.
//
// Thread safety: LoadText from any thread; SetTextModule before other threads read texts.
#ifndef OS2AGENT_AGENT_TEXTS_H_
#define OS2AGENT_AGENT_TEXTS_H_

#include <cstdint>
#include <string>

#include "platform/os2/os2_module.h"

namespace os2agent {

inline constexpr char kTextModuleName[] = "MORVANE";
inline constexpr uint32_t kTextSize = 255;

enum TextId : uint32_t {
  kTextNoText = 992,
  kTextHelpNotAvailable = 993,
  kTextNameSpaceDos = 1000,
  kTextNameSpaceOs2 = 1001,
  kTextWorkstation = 1002,
  kTextNameSpaceOther = 1003,
  kTextWindowTitle = 1300,
  kTextRefusedScanName1 = 1400,
  kTextRefusedScanName2 = 1401,
  kTextConnected = 1402,
  kTextRegistrationFailed = 1403,
  kTextRegistered = 1404,
  kTextListeningStopped = 1405,
  kTextWorkstationIs = 1406,
  kTextCannotRegister = 1407,
  kTextUiStarted = 1408,
  kTextAgentStarted = 1409,
  kTextSessionNotStarted = 1410,
  kTextDirectoryNotCurrent = 1411,
  kTextAutoRegisterCaption = 1414,
  kTextNoWorkstationName = 1415,
  kTextExitCaption = 1600,
  kTextUiNotCreated = 1601,
  kTextUiNoAnswer = 1602,
  kTextListenerNotCreated = 1603,
  kTextListenerNoAnswer = 1604,
  kTextListeningFailed = 1605,
  kTextListeningFailedCaption = 1606,
  kTextEndpointNotOpened = 1608,
  kTextCompletionBase = 0xFD00,
};

// The module the texts come from (0: none; the built-in texts stand in).
void SetTextModule(HMODULE16 module);
HMODULE16 TextModule();

// Loads text `id` into `buffer` (kTextSize bytes): the module's text, else its text 992, else
// the built-in text of the id, else the empty text.
void LoadText(char* buffer, uint32_t id);
std::string LoadText(uint32_t id);

}  // namespace os2agent

#endif  // OS2AGENT_AGENT_TEXTS_H_
