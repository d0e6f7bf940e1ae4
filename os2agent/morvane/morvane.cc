// MORVANE, the OS/2 agent's resource module: its texts by id. The completion-code texts
// (0xFD00 + the low byte of a 0xFFFDxxxx code) are the SMS texts the NT agent reports too.
#include <cstdint>

#include "nttsa/sms/message_table.h"

namespace {

// The lookup compares the ids one by one, so the table needs no order and may have gaps, as
// between 1411 and 1414.
struct Text {
  uint32_t id;
  const char* text;
};

// The first entry with a matching id wins, so a repeated id would hide the later text. The texts
// are string literals: the pointers handed out stay valid while the module is loaded and must not
// be freed.
constexpr Text kTexts[] = {
    {992, "(no text)"},
    {993, "Help is not available."},
    {1000, "DOS"},
    {1001, "OS/2"},
    {1002, "WORKSTATION"},
    {1003, "Unknown"},
    {1100, "Workstation"},
    {1101, "Drive"},
    {1102, "Directory"},
    {1103, "File"},
    {1104, "Volume"},
    {1105, "Extended attributes"},
    {1106, "Subdirectories"},
    {1107, "Files of a directory"},
    {1200, "Exclude workstation"},
    {1201, "Include workstation"},
    {1202, "Exclude drive"},
    {1203, "Include drive"},
    {1204, "Exclude directory"},
    {1205, "Include directory"},
    {1206, "Exclude file"},
    {1207, "Include file"},
    {1300, "OS/2 Target Service Agent"},
    {1400, "COM1"},
    {1401, "LPT1"},
    {1402, "Connected"},
    {1403, "Registration failed"},
    {1404, "Registered with file server"},
    {1405, "Stopped listening for sessions"},
    {1406, "Workstation name: "},
    {1407, "The agent could not register with the file server."},
    {1408, "User interface started"},
    {1409, "Agent started"},
    {1410, "A session could not be started"},
    {1411, "The directory cannot be made the current directory."},
    {1414, "Automatic registration"},
    {1415, "No workstation name is set, so the agent cannot register."},
    {1500, "Open files in use"},
    {1501, "Do not open files in use"},
    {1600, "OS/2 Target Service Agent"},
    {1601, "The user interface thread could not be created."},
    {1602, "The user interface did not start in time."},
    {1603, "The listener thread could not be created."},
    {1604, "The listener thread did not start in time."},
    {1605, "Listening for sessions failed."},
    {1606, "Listener error"},
    {1608, "The SPX endpoint could not be opened; another agent may run on this workstation."},
};

}  // namespace

// C linkage and default visibility let the function be found by its plain name in the loaded
// module.
extern "C" __attribute__((visibility("default"))) const char* KelResourceString(uint32_t id) {
  // The mask alone would also let 0x1FD00 through; the upper bound keeps the range to
  // 0xFD00-0xFDFF.
  if ((id & 0xFF00u) == 0xFD00u && id <= 0xFDFFu) {
    // The low byte is put back into a full completion code: id 0xFDD7 looks up 0xFFFDFFD7.
    const SMMessage* message = FindMessage(0xFFFDFF00u | (id & 0xFFu));
    return message != nullptr ? message->text : nullptr;
  }
  for (const Text& t : kTexts)
    if (t.id == id) return t.text;
  // Null means that no entry has this id.
  return nullptr;
}
