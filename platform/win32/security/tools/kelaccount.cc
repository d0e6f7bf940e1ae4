// kelaccount: the accounts of the machine's accounts file (the embedded logon backend).
//
//   kelaccount add NAME --uid N --gid N [--groups G,G...] [--privileges backup,restore]
//   kelaccount add NAME --linux-account LOGIN [--privileges backup,restore]
//   kelaccount disable NAME | enable NAME | remove NAME | list
//
// The password of `add` is read from standard input (its first line), never from the command
// line, where every user of the machine could read it. The machine is the one KEL_MACHINE names;
// --file PATH works on another accounts file.
#include <crypt.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/core/win_error.h"
#include "platform/win32/security/accounts_file.h"

namespace {

int Usage() {
  std::cerr << "usage: kelaccount [--file PATH] add NAME (--uid N --gid N [--groups G,...] | "
               "--linux-account LOGIN) [--privileges backup,restore]\n"
               "       kelaccount [--file PATH] disable NAME | enable NAME | remove NAME | list\n"
               "The password of 'add' is read from standard input.\n";
  return 2;
}

bool ParseId(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  unsigned long v = strtoul(text.c_str(), &end, 10);
  if (*end != 0 || v > 0xFFFFFFFEul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The longest passphrase the hash takes.
constexpr size_t kMaxPassword = CRYPT_MAX_PASSPHRASE_SIZE - 1;

// Reads one line without echo when standard input is a terminal, straight from the descriptor
// (no stdio buffer keeps a copy) into `password`, whose room is reserved first so that no copy is
// left behind by growth. The caller wipes it. False for no line, or one longer than kMaxPassword.
bool ReadPassword(std::string* password) {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::cerr << "Password: " << std::flush;
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  password->clear();
  password->reserve(kMaxPassword + 1);
  bool ended = false;
  bool too_long = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = !password->empty();
      break;
    }
    if (c == '\n') {
      ended = true;
      break;
    }
    if (password->size() == kMaxPassword + 1) {
      too_long = true;
      continue;  // read the rest of the line, keep none of it
    }
    password->push_back(c);
  }
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (too_long || password->size() > kMaxPassword) {
    explicit_bzero(password->data(), password->size());
    password->clear();
    return false;
  }
  return ended;
}

int Report(DWORD error, const std::string& what) {
  if (error == 0) return 0;
  std::cerr << "kelaccount: " << what << " failed (error " << error << ")\n";
  return 1;
}

int SetDisabled(const std::string& path, const std::string& name, bool disabled) {
  std::vector<kel::AccountEntry> entries;
  DWORD error = kel::ReadAccountsFile(path, &entries);
  if (error != 0) return Report(error, "reading " + path);
  for (kel::AccountEntry& e : entries) {
    if (strcasecmp(e.name.c_str(), name.c_str()) != 0) continue;
    const bool is_disabled = e.hash[0] == '!';
    if (disabled && !is_disabled) e.hash = "!" + e.hash;
    if (!disabled && is_disabled) e.hash = e.hash.substr(1);
    return Report(kel::PutAccount(path, e), "writing " + path);
  }
  return Report(ERROR_NO_SUCH_USER, "finding " + name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string path;
  if (args.size() >= 2 && args[0] == "--file") {
    path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  if (path.empty()) path = kel::AccountsFilePath();
  const std::string command = args[0];

  if (command == "list" && args.size() == 1) {
    std::vector<kel::AccountEntry> entries;
    DWORD error = kel::ReadAccountsFile(path, &entries);
    if (error == ERROR_FILE_NOT_FOUND) return 0;
    if (error != 0) return Report(error, "reading " + path);
    for (const kel::AccountEntry& e : entries) {
      std::cout << e.name << (e.hash[0] == '!' ? " (disabled)" : "");
      if (!e.linux_account.empty()) {
        std::cout << " linux-account=" << e.linux_account;
      } else {
        std::cout << " uid=" << e.uid << " gid=" << e.gid << " groups=";
        for (size_t i = 0; i < e.groups.size(); ++i) std::cout << (i ? "," : "") << e.groups[i];
      }
      std::cout << " privileges=" << (e.backup ? "backup" : "")
                << (e.backup && e.restore ? "," : "") << (e.restore ? "restore" : "") << "\n";
    }
    return 0;
  }
  if (args.size() < 2) return Usage();
  const std::string name = args[1];
  if (command == "remove" && args.size() == 2) {
    return Report(kel::RemoveAccount(path, name), "removing " + name);
  }
  if ((command == "disable" || command == "enable") && args.size() == 2) {
    return SetDisabled(path, name, command == "disable");
  }
  if (command != "add") return Usage();

  kel::AccountEntry entry;
  entry.name = name;
  bool have_uid = false, have_gid = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return Usage();
    const std::string& value = args[++i];
    if (option == "--uid") {
      if (!ParseId(value, &entry.uid)) return Usage();
      have_uid = true;
    } else if (option == "--gid") {
      if (!ParseId(value, &entry.gid)) return Usage();
      have_gid = true;
    } else if (option == "--groups") {
      size_t start = 0;
      while (start <= value.size() && !value.empty()) {
        size_t end = value.find(',', start);
        uint32_t gid;
        if (!ParseId(value.substr(start, end == std::string::npos ? std::string::npos : end - start),
                     &gid)) {
          return Usage();
        }
        entry.groups.push_back(gid);
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else if (option == "--linux-account") {
      entry.linux_account = value;
    } else if (option == "--privileges") {
      size_t start = 0;
      for (;;) {
        size_t end = value.find(',', start);
        std::string p = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (p == "backup" || p == "SeBackupPrivilege") {
          entry.backup = true;
        } else if (p == "restore" || p == "SeRestorePrivilege") {
          entry.restore = true;
        } else if (!p.empty()) {
          return Usage();
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else {
      return Usage();
    }
  }
  if (entry.linux_account.empty() ? !(have_uid && have_gid)
                                  : (have_uid || have_gid || !entry.groups.empty())) {
    return Usage();
  }
  if (!kel::IsValidAccountName(name)) {
    std::cerr << "kelaccount: a name may not be empty or hold ':', ',' or blanks\n";
    return 2;
  }
  std::string password;
  if (!ReadPassword(&password)) {
    std::cerr << "kelaccount: no password of at most " << kMaxPassword
              << " characters on standard input\n";
    return 2;
  }
  entry.hash = kel::HashPassword(password.c_str());
  explicit_bzero(password.data(), password.size());
  if (entry.hash.empty()) return Report(ERROR_INVALID_PARAMETER, "hashing the password");
  return Report(kel::PutAccount(path, entry), "writing " + path);
}
