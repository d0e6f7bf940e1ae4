/*
 * Lets another process of the same user drive this program's windows over a Unix socket, when the
 * environment asks for it. One thread accepts connections and starts a thread for each client,
 * which reads a packet, has it parsed and checked, runs it and sends one answer before reading the
 * next. A command is a verb and its arguments separated by tabs; an answer starts with "ok" or
 * "error". Commands must pass through the parser before they are run, because the runner indexes
 * the arguments without counting them.
 */
#include "platform/ui/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/machine.h"
#include "platform/ui/screen.h"
#include "platform/ui/scripted_user.h"

namespace kel::ui {
namespace {

constexpr size_t kMaxField = 4096;
constexpr size_t kMaxPacket = 16384;
constexpr DWORD kWait = 60000;

// Answers use tabs between fields and newlines between lines, so those characters inside window
// text are written as two-character escapes. The backslash is escaped too, which lets the reader
// undo this without ambiguity.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

// Takes the first visible match from the top of the z-order, so of two windows with the same
// caption the upper one is meant. The caption must match exactly.
HWND Window(const std::string& caption) {
  for (HWND h = GetTopWindow(0); h; h = GetWindow(h, GW_HWNDNEXT))
    if (IsWindowVisible(h) && WindowText(h) == caption) return h;
  return 0;
}

// "#1056" names a control by its decimal id, anything else by its text. After '#' the whole rest
// must be a number from -1 to 65535, so "#12x" finds nothing; a lone "#" is taken as text.
HWND Control(HWND top, const std::string& name) {
  if (name.size() > 1 && name[0] == '#') {
    char* end = nullptr;
    const long id = std::strtol(name.c_str() + 1, &end, 10);
    if (!end || *end != '\0' || id < -1 || id > 0xFFFF) return 0;
    return FindControlById(top, static_cast<int>(id));
  }
  return FindControlByText(top, name);
}

std::string Fail(const std::string& why) { return "error\t" + why; }

}  // namespace

std::optional<ControlCommand> ParseControlCommand(const std::string& packet, std::string* why) {
  // The number of arguments each verb takes, not counting the verb itself.
  static const std::map<std::string, size_t> arity = {
      {"list", 0}, {"click", 2}, {"pick", 3}, {"type", 1}, {"key", 1},
      {"text", 2}, {"shot", 2}, {"wait", 1}};
  if (packet.empty() || packet.size() > kMaxPacket) {
    *why = "empty or too long";
    return std::nullopt;
  }
  ControlCommand c;
  std::vector<std::string> fields;
  size_t start = 0;
  // Empty fields are kept, so every tab counts: "list" is accepted, but "list" followed by a tab
  // has one argument too many and is refused.
  for (;;) {
    const size_t tab = packet.find('\t', start);
    fields.push_back(packet.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  for (const auto& f : fields) {
    if (f.size() > kMaxField) {
      *why = "field too long";
      return std::nullopt;
    }
    // The unsigned type matters: where char is signed, the bytes of non-ASCII UTF-8 text would be
    // negative and would be refused as control characters.
    for (unsigned char ch : f)
      if (ch < 0x20) {
        *why = "control character in a field";
        return std::nullopt;
      }
  }
  c.verb = fields[0];
  auto it = arity.find(c.verb);
  if (it == arity.end()) {
    *why = "unknown command";
    return std::nullopt;
  }
  if (fields.size() - 1 != it->second) {
    *why = c.verb + " takes " + std::to_string(it->second) + " fields";
    return std::nullopt;
  }
  c.args.assign(fields.begin() + 1, fields.end());
  // Parsed only to refuse a bad name early; the results are dropped, and RunControlCommand parses
  // the name again without testing the outcome.
  if (c.verb == "key") {
    UINT vk;
    bool s, k, a;
    if (!ParseKeyName(c.args[0], &vk, &s, &k, &a)) {
      *why = "unknown key";
      return std::nullopt;
    }
  }
  // A relative path would be resolved against this program's working directory, not the client's.
  if (c.verb == "shot" && (c.args[1].empty() || c.args[1][0] != '/')) {
    *why = "the path must be absolute";
    return std::nullopt;
  }
  return c;
}

// Modifiers may come in any order before the key, so "ctrl+shift+a" sets both flags and gives the
// code of 'A'. Names are matched in lower case. On failure *vk is not written, though the flags
// may be.
bool ParseKeyName(const std::string& text, UINT* vk, bool* shift, bool* ctrl, bool* alt) {
  *shift = *ctrl = *alt = false;
  std::string rest = text;
  for (;;) {
    if (rest.rfind("shift+", 0) == 0) *shift = true, rest.erase(0, 6);
    else if (rest.rfind("ctrl+", 0) == 0) *ctrl = true, rest.erase(0, 5);
    else if (rest.rfind("alt+", 0) == 0) *alt = true, rest.erase(0, 4);
    else break;
  }
  static const std::map<std::string, UINT> names = {
      {"tab", VK_TAB}, {"enter", VK_RETURN}, {"escape", VK_ESCAPE}, {"space", VK_SPACE},
      {"up", VK_UP}, {"down", VK_DOWN}, {"left", VK_LEFT}, {"right", VK_RIGHT},
      {"home", VK_HOME}, {"end", VK_END}, {"pageup", VK_PRIOR}, {"pagedown", VK_NEXT},
      {"delete", VK_DELETE}, {"backspace", VK_BACK}, {"f1", VK_F1}, {"f4", VK_F4}};
  auto it = names.find(rest);
  if (it != names.end()) {
    *vk = it->second;
    return true;
  }
  // The virtual-key codes of letters and digits are their upper-case ASCII codes. A capital letter
  // does not imply shift.
  if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0]))) {
    *vk = static_cast<UINT>(std::toupper(static_cast<unsigned char>(rest[0])));
    return true;
  }
  return false;
}

std::string RunControlCommand(const ControlCommand& c) {
  if (c.verb == "list") {
    std::string out = "ok";
    for (HWND top = GetTopWindow(0); top; top = GetWindow(top, GW_HWNDNEXT)) {
      if (!IsWindowVisible(top)) continue;
      char line[128];
      // The text is appended after the formatted part, so a long caption is not cut to the size of
      // the line buffer. Top-level windows fill the id and rectangle columns with zeros to keep
      // the same columns as the controls.
      std::snprintf(line, sizeof line, "\n%08x\t%s\t0\tv\t0\t0\t0\t0\t", top, WindowClass(top).c_str());
      out += line + Escape(WindowText(top));
      for (const auto& info : ListControls(top)) {
        std::string flags;
        if (info.visible) flags += 'v';
        if (info.enabled) flags += 'e';
        if (info.checked) flags += 'c';
        if (info.focused) flags += 'f';
        std::snprintf(line, sizeof line, "\n%08x\t%s\t%d\t%s\t%d\t%d\t%d\t%d\t", info.hwnd, info.class_name.c_str(),
                      info.id, flags.c_str(), info.rect.left, info.rect.top, info.rect.right - info.rect.left,
                      info.rect.bottom - info.rect.top);
        out += line + Escape(info.text);
      }
    }
    return out;
  }
  // Typing and keys go to whichever window has the focus, so these two verbs name no window and
  // are handled before the lookup below.
  if (c.verb == "type") return Type(c.args[0], kWait) ? "ok" : Fail("no focus window");
  if (c.verb == "key") {
    UINT vk;
    bool shift, ctrl, alt;
    ParseKeyName(c.args[0], &vk, &shift, &ctrl, &alt);
    return PressKey(vk, shift, ctrl, alt, kWait) ? "ok" : Fail("no focus window");
  }
  // Only "wait" gives the window time to appear; the other verbs need it to be there already.
  const HWND top = c.verb == "wait" ? WaitForWindow(c.args[0], kWait) : Window(c.args[0]);
  if (!top) return Fail("no window \"" + c.args[0] + "\"");
  if (c.verb == "wait") return WaitForIdle(top, kWait) ? "ok" : Fail("the program is busy");
  // Must come before the control lookup, since the second argument of "shot" is a path and not a
  // control.
  if (c.verb == "shot") return SaveWindowPng(top, c.args[1]) ? "ok" : Fail("cannot write " + c.args[1]);
  const HWND control = Control(top, c.args[1]);
  if (!control) return Fail("no control \"" + c.args[1] + "\"");
  if (c.verb == "click") return Click(control, kWait) ? "ok" : Fail("the control takes no click");
  if (c.verb == "text") return "ok\t" + Escape(WindowText(control));
  if (c.verb == "pick") return PickItem(control, c.args[2], kWait) ? "ok" : Fail("no item \"" + c.args[2] + "\"");
  return Fail("unknown command");
}

std::string ControlSocketPath(long pid) {
  auto machine = kel::CurrentMachine();
  return (machine ? machine->RuntimeDir() : std::string("/tmp")) + "/ui/control-" + std::to_string(pid) + ".sock";
}

namespace {

void Serve(int fd) {
  // The peer is checked by the kernel's word before a single command is read.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    close(fd);
    return;
  }
  // One byte more than the limit: a packet that is too long arrives cut to 16385 bytes, which is
  // still over kMaxPacket, so the parser refuses it instead of running a shortened command.
  std::string buf(kMaxPacket + 1, '\0');
  for (;;) {
    // SOCK_SEQPACKET keeps message boundaries, so one recv gives exactly one command and nothing
    // has to be reassembled.
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string why;
    auto command = ParseControlCommand(buf.substr(0, static_cast<size_t>(n)), &why);
    const std::string answer = command ? RunControlCommand(*command) : Fail(why);
    // MSG_NOSIGNAL turns a client that has gone away into an error here; without it SIGPIPE could
    // end the whole program.
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
  }
  close(fd);
}

}  // namespace

// Does nothing unless KEL_UI_CONTROL is exactly "1". Later calls have no effect, even if the first
// one failed to set up the socket.
void StartControlSocketIfEnabled() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* enabled = std::getenv("KEL_UI_CONTROL");
    if (!enabled || std::strcmp(enabled, "1") != 0) return;
    const std::string path = ControlSocketPath(getpid());
    const std::string dir = path.substr(0, path.rfind('/'));
    // mkdir's mode is cut by the umask, so chmod sets it in full, but only on a directory created
    // here. The sticky bit lets several users share the directory without removing each other's
    // sockets.
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has a fixed size; the length is checked with room for the terminator before strcpy
    // fills it.
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
      if (fd >= 0) close(fd);
      return;
    }
    std::strcpy(addr.sun_path, path.c_str());
    // A socket file left by an earlier process with the same pid would make bind fail.
    unlink(path.c_str());
    // With this umask the socket file is closed to other users from the moment bind creates it,
    // not only after the chmod. The old mask is restored on success and failure alike.
    const mode_t old = umask(077);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    chmod(path.c_str(), 0600) == 0 && listen(fd, 4) == 0;
    umask(old);
    if (!ok) {
      close(fd);
      return;
    }
    std::thread([fd] {
      for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        std::thread(Serve, c).detach();
      }
    }).detach();
  });
}

}  // namespace kel::ui
