// kelui: the window system from the command line.
//   kelui render MODULE TEMPLATE OUT.png   paints a dialog template and saves it as PNG
//   kelui show MODULE TEMPLATE             runs the dialog modally; prints how it ended
//   kelui string MODULE ID...              prints strings of a resource module
// MODULE is a resource module's name ("KELRSC.DLL"), found in the installation directory;
// TEMPLATE is a number or a name.
//
// The scripted user's verbs act on a running program of this machine and account that was
// started with KEL_UI_CONTROL=1 (PID is its process id; control_socket.h has the details):
//   kelui list PID                         its windows and controls
//   kelui wait PID WINDOW                  waits for the window and for the program to be idle
//   kelui click PID WINDOW CONTROL         clicks a control ("#id" or its text)
//   kelui pick PID WINDOW CONTROL ITEM     picks an item of a list or combo box
//   kelui type PID TEXT                    types into the focus window
//   kelui key PID KEY                      presses a key ("tab", "alt+c", "shift+tab" ...)
//   kelui text PID WINDOW CONTROL          prints a control's text
//   kelui shot PID WINDOW OUT.png          saves a window as PNG
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "platform/core/win_error.h"
#include "platform/ui/control_socket.h"
#include "platform/ui/screen.h"
#include "platform/ui/user.h"
#include "platform/win32/module/module.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kelui render MODULE TEMPLATE OUT.png\n"
               "       kelui show MODULE TEMPLATE\n"
               "       kelui string MODULE ID...\n"
               "       kelui list|wait|click|pick|type|key|text|shot PID ...\n");
  return 2;
}

// Sends one command to a program's control socket and prints its answer. The program may be
// starting: connecting is retried for up to a minute.
int Remote(const std::string& pid_text, std::vector<std::string> fields) {
  char* end = nullptr;
  const long pid = std::strtol(pid_text.c_str(), &end, 10);
  if (!end || *end != '\0' || pid <= 0) return Usage();
  if (fields[0] == "shot") fields[2] = std::filesystem::absolute(fields[2]).string();
  std::string packet;
  for (size_t i = 0; i < fields.size(); ++i) packet += (i ? "\t" : "") + fields[i];
  const std::string path = kel::ui::ControlSocketPath(pid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = -1;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() >= give_up || kill(static_cast<pid_t>(pid), 0) != 0) {
      std::fprintf(stderr, "kelui: no control socket for process %ld (was it started with KEL_UI_CONTROL=1?)\n", pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The program must be this account's own, as the kernel says.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    std::fprintf(stderr, "kelui: process %ld belongs to another account\n", pid);
    close(fd);
    return 1;
  }
  std::string answer(1 << 20, '\0');
  ssize_t n = -1;
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size()))
    n = recv(fd, answer.data(), answer.size(), 0);
  close(fd);
  if (n <= 0) {
    std::fprintf(stderr, "kelui: process %ld did not answer\n", pid);
    return 1;
  }
  answer.resize(static_cast<size_t>(n));
  if (answer.rfind("ok", 0) == 0) {
    if (answer.size() > 3) std::printf("%s\n", answer.substr(3).c_str());
    return 0;
  }
  std::fprintf(stderr, "kelui: %s\n", answer.size() > 6 ? answer.substr(6).c_str() : answer.c_str());
  return 1;
}

LPCSTR TemplateName(const char* text, std::string* keep) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(text, &end, 10);
  if (end && *end == '\0' && id > 0 && id <= 0xFFFF) return MAKEINTRESOURCEA(static_cast<uint32_t>(id));
  *keep = text;
  return keep->c_str();
}

HMODULE Load(const char* name) {
  const HMODULE module = LoadLibraryA(name);
  if (!module) std::fprintf(stderr, "kelui: cannot load %s (error %u)\n", name, GetLastError());
  return module;
}

const char* ResultName(intptr_t r) {
  switch (r) {
    case IDOK: return "IDOK";
    case IDCANCEL: return "IDCANCEL";
    case IDABORT: return "IDABORT";
    case IDRETRY: return "IDRETRY";
    case IDIGNORE: return "IDIGNORE";
    case IDYES: return "IDYES";
    case IDNO: return "IDNO";
    default: return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string verb = argv[1];
  static const std::map<std::string, int> remote = {{"list", 0}, {"wait", 1}, {"click", 2}, {"pick", 3},
                                                    {"type", 1}, {"key", 1}, {"text", 2}, {"shot", 2}};
  if (auto r = remote.find(verb); r != remote.end()) {
    if (argc != 3 + r->second) return Usage();
    std::vector<std::string> fields{verb};
    for (int i = 3; i < argc; ++i) fields.push_back(argv[i]);
    return Remote(argv[2], fields);
  }
  if (verb == "string") {
    const HMODULE module = Load(argv[2]);
    if (!module) return 1;
    int status = 0;
    for (int i = 3; i < argc; ++i) {
      std::string_view text;
      const unsigned long id = std::strtoul(argv[i], nullptr, 10);
      if (!kel::FindString(module, static_cast<UINT>(id), &text)) {
        std::fprintf(stderr, "kelui: no string %s\n", argv[i]);
        status = 1;
        continue;
      }
      std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    }
    return status;
  }
  if (verb == "render" && argc == 5) {
    const HMODULE module = Load(argv[2]);
    if (!module) return 1;
    std::string keep;
    const HWND dlg = CreateDialogParamA(module, TemplateName(argv[3], &keep), 0,
                                        kel::ui::DefaultDialogProc, 0);
    if (!dlg) {
      std::fprintf(stderr, "kelui: no dialog %s in %s (error %u)\n", argv[3], argv[2], GetLastError());
      return 1;
    }
    ShowWindow(dlg, SW_SHOW);
    if (!kel::ui::SaveWindowPng(dlg, argv[4])) {
      std::fprintf(stderr, "kelui: cannot write %s\n", argv[4]);
      return 1;
    }
    DestroyWindow(dlg);
    return 0;
  }
  if (verb == "show" && argc == 4) {
    const HMODULE module = Load(argv[2]);
    if (!module) return 1;
    std::string keep;
    const intptr_t r = DialogBoxParamA(module, TemplateName(argv[3], &keep), 0,
                                       kel::ui::DefaultDialogProc, 0);
    if (r == -1) {
      std::fprintf(stderr, "kelui: no dialog %s in %s\n", argv[3], argv[2]);
      return 1;
    }
    if (const char* name = ResultName(r)) std::printf("%s\n", name);
    else std::printf("%ld\n", static_cast<long>(r));
    return 0;
  }
  return Usage();
}
