/*
 * Builds a machine root on disk for a test and points the process at it through two environment
 * variables. The constructor creates the directories, picks a name and address, writes
 * machine.ini, saves the old environment and then activates the new one. The destructor puts the
 * saved environment back. One process-wide counter feeds both default names and loopback
 * addresses.
 */
#include "testing/temp_machine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/core/machine.h"

namespace kel::testing {
namespace {

std::atomic<unsigned> g_counter{0};

// Probes by binding without SO_REUSEADDR, so a socket already bound to the port makes it answer
// false. Failing to create a socket also counts as not free.
bool PortFree(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X characters in place, so
  // tmpl holds the real path afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The process id picks the middle bytes and the counter the last one: pid 1234 with the counter at
// 0 gives 127.235.4.2. The last byte stays within 2 to 251, and y moves on after every 200
// attempts.
std::string UniqueLoopbackAddress() {
  const unsigned pid = static_cast<unsigned>(getpid());
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    unsigned n = g_counter.fetch_add(1);
    unsigned x = 1 + (pid % 250);
    unsigned y = (pid / 250 + attempt / 200) % 256;
    unsigned z = 2 + (n % 250);
    std::string address =
        "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
    if (PortFree(address, 1562)) return address;
  }
  throw std::runtime_error("no free loopback address");
}

TempMachine::TempMachine(MachineOptions options, const std::string& network_dir) {
  root_ = dir_.path() + "/machine";
  network_dir_ = network_dir.empty() ? dir_.path() + "/network" : network_dir;
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(network_dir_);
  name_ = options.name.empty() ? "HOST" + std::to_string(g_counter.fetch_add(1)) : options.name;
  address_ = options.address == "auto" ? UniqueLoopbackAddress() : options.address;

  std::map<std::string, std::map<std::string, std::string>> sections;
  sections["machine"]["name"] = name_;
  if (!address_.empty()) sections["machine"]["address"] = address_;
  sections["protocols"]["tcp"] = options.tcp ? "yes" : "no";
  sections["protocols"]["spx"] = options.spx ? "yes" : "no";
  // Applied last, so an extra such as "protocols.spx" replaces the value set above. The split is
  // at the first dot; later dots stay in the key.
  for (auto& [dotted, value] : options.extra) {
    size_t dot = dotted.find('.');
    sections[dotted.substr(0, dot)][dotted.substr(dot + 1)] = value;
  }
  std::ofstream ini(root_ + "/machine.ini");
  for (auto& [section, keys] : sections) {
    ini << "[" << section << "]\n";
    for (auto& [key, value] : keys) ini << key << " = " << value << "\n";
  }
  // Closing flushes the text to disk before Activate reloads the machine.
  ini.close();

  // Must precede Activate, which overwrites both variables. The flags keep an unset variable
  // distinct from an empty one.
  if (const char* m = getenv("KEL_MACHINE")) had_machine_ = true, saved_machine_ = m;
  if (const char* n = getenv("KEL_NETWORK")) had_network_ = true, saved_network_ = n;
  Activate();
}

void TempMachine::Activate() const {
  setenv("KEL_MACHINE", root_.c_str(), 1);
  setenv("KEL_NETWORK", network_dir_.c_str(), 1);
  kel::ReloadMachineForTesting();
}

// Restores what was set at construction, so nested machines need to end in reverse order. dir_ is
// destroyed after this body, so the directory still exists during the reload.
TempMachine::~TempMachine() {
  if (had_machine_) setenv("KEL_MACHINE", saved_machine_.c_str(), 1);
  else unsetenv("KEL_MACHINE");
  if (had_network_) setenv("KEL_NETWORK", saved_network_.c_str(), 1);
  else unsetenv("KEL_NETWORK");
  kel::ReloadMachineForTesting();
}

std::string TempMachine::EnvAssignments() const {
  return "KEL_MACHINE=" + root_ + " KEL_NETWORK=" + network_dir_;
}

}  // namespace kel::testing
