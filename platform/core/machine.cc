/*
 * Builds the description of the current machine from environment variables and machine.ini, and
 * keeps the hosts file through which machines sharing a network directory find each other's
 * addresses. The machine is loaded on first use and handed out as a shared pointer, so a reload
 * leaves earlier holders with the object they have. Loading also has effects on disk: it creates
 * the directories, registers the machine's address and prepares the share table. The hosts file is
 * read and rewritten under flock, which orders access between processes as well as threads.
 */
#include "platform/core/machine.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/core/share_table.h"

namespace kel {
namespace {

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the path from the top down: "/a/b" makes "/a", then "/a/b". mkdir results are ignored
// because existing levels fail with EEXIST; any other failure shows up when a file beneath is
// opened.
void MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  std::string partial;
  std::stringstream ss(path);
  std::string piece;
  if (path[0] == '/') partial = "/";
  while (std::getline(ss, piece, '/')) {
    if (piece.empty()) continue;
    partial += piece;
    mkdir(partial.c_str(), mode);
    partial += "/";
  }
}

std::string DefaultBase() {
  if (geteuid() == 0) return "/var/lib/kelmarsden";
  const char* home = getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/state/kelmarsden";
  return "/tmp/kelmarsden-" + std::to_string(geteuid());
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// inet_pton takes only four decimal parts, so short forms such as "127.1" are refused.
bool IsDottedIpv4(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The current machine outlives every thread: made once and never destroyed, so that a thread
// still running while the process ends (a service's listener, say) never meets it half
// destroyed by the exit handlers.
struct CurrentMachineSlot {
  std::mutex mu;
  std::shared_ptr<const Machine> machine;  // guarded by mu
};

CurrentMachineSlot& Slot() {
  static CurrentMachineSlot* slot = new CurrentMachineSlot;
  return *slot;
}

}  // namespace

// "alpha.example" becomes "ALPHA"; a name without a dot is used whole. The cut at 15 characters is
// the length of a NetBIOS computer name.
std::string ComputerNameFrom(const std::string& host_name) {
  std::string name = host_name.substr(0, host_name.find('.'));
  name = ToUpperAscii(name);
  if (name.size() > 15) name.resize(15);
  return name;
}

namespace {

// The facts of one drive beside its `X = directory` key. The serial defaults to a hash of the
// letter and directory, so it stays the same from one run to the next.
DriveEntry DriveFromIni(const IniFile& ini, char letter, const std::string& path) {
  DriveEntry d;
  d.letter = letter;
  d.path = path;
  const std::string key(1, letter);
  std::string fs = ToUpperAscii(ini.Get("drives", key + ".fs", "NTFS"));
  // An unknown file system or type leaves the DriveEntry default in place.
  if (fs == "FAT" || fs == "HPFS") d.file_system = fs;
  std::string type = ToLowerAscii(ini.Get("drives", key + ".type", "fixed"));
  if (type == "removable") d.type = DriveEntry::Type::kRemovable;
  if (type == "remote") d.type = DriveEntry::Type::kRemote;
  if (type == "cdrom") d.type = DriveEntry::Type::kCdRom;
  if (type == "ramdisk") d.type = DriveEntry::Type::kRamDisk;
  std::string serial = ini.Get("drives", key + ".serial");
  serial.erase(std::remove(serial.begin(), serial.end(), '-'), serial.end());  // "1234-ABCD"
  if (!serial.empty()) {
    // Read as hexadecimal, so "1234-ABCD" becomes 0x1234ABCD.
    d.serial = static_cast<DWORD>(strtoul(serial.c_str(), nullptr, 16));
  } else {
    uint32_t h = 2166136261u;  // FNV-1a
    // The caller passes the letter in upper case, so writing the key as "c" or "C" gives the same
    // serial. Changing the hash or its input would change the serial of drives that set none.
    for (char c : key + path) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    d.serial = h;
  }
  d.label = ini.Get("drives", key + ".label");
  return d;
}

}  // namespace

std::shared_ptr<const Machine> Machine::Load() {
  std::shared_ptr<Machine> m(new Machine);
  const char* root = getenv("KEL_MACHINE");
  m->root_ = (root && *root) ? root : DefaultBase() + "/machine";
  const char* network = getenv("KEL_NETWORK");
  // An empty variable counts as unset. By default the network directory is a sibling of the
  // machine's root, so machines under one parent share it.
  m->network_dir_ = (network && *network) ? network : ParentOf(m->root_) + "/network";
  MakeDirs(m->root_, 0755);
  MakeDirs(m->network_dir_, 0755);
  m->ini_ = IniFile::Load(m->root_ + "/machine.ini");
  const IniFile& ini = m->ini_;

  std::string name = ini.Get("machine", "name");
  if (name.empty()) {
    char host[256] = {};
    // The last byte stays zero, since a truncated host name need not come back terminated.
    gethostname(host, sizeof host - 1);
    name = host;
  }
  m->name_ = ComputerNameFrom(name);

  std::string address = ini.Get("machine", "address");
  if (!address.empty() && IsDottedIpv4(address)) m->address_ = address;

  std::string version = ini.Get("machine", "nt_version", "4.0");
  unsigned major = 4, minor = 0;
  // "4" fills only the major number and keeps minor at 0; text without a leading number falls back
  // to 4.0.
  if (sscanf(version.c_str(), "%u.%u", &major, &minor) < 1) major = 4, minor = 0;
  m->nt_major_ = major;
  m->nt_minor_ = minor;
  DWORD build = 0;
  if (major == 4 && minor == 0) build = 1381;
  if (major == 3 && minor == 51) build = 1057;
  if (major == 3 && minor == 50) build = 807;
  std::string build_text = ini.Get("machine", "nt_build");
  // An explicit nt_build wins over the table above; a version outside the table without one has
  // build 0.
  if (!build_text.empty()) build = static_cast<DWORD>(strtoul(build_text.c_str(), nullptr, 10));
  m->nt_build_ = build;

  m->tcp_ = ini.GetBool("protocols", "tcp", true);
  m->spx_ = ini.GetBool("protocols", "spx", false);

  for (const std::string& key : ini.Keys("drives")) {
    // The section also holds keys such as "C.fs" and "C.label"; the length test keeps them from
    // being taken for drives.
    if (key.size() != 1 || !isalpha(static_cast<unsigned char>(key[0]))) continue;
    std::string path = ini.Get("drives", key);
    if (path.empty()) continue;
    m->drives_.push_back(DriveFromIni(ini, static_cast<char>(toupper(static_cast<unsigned char>(key[0]))), path));
  }
  // The root directory becomes C only when no drive was accepted and no C key exists, so an empty
  // "C =" leaves the machine without drives.
  if (!ini.Has("drives", "C") && m->drives_.empty()) m->drives_.push_back(DriveFromIni(ini, 'C', "/"));

  m->logon_backend_ = ToLowerAscii(ini.Get("logon", "backend", "accounts"));
  if (m->logon_backend_ != "pam") m->logon_backend_ = "accounts";

  // The directory is passed in because RegisterHost would call CurrentMachine, which holds its
  // mutex while this function runs and would deadlock.
  if (!m->address_.empty()) RegisterHostIn(m->network_dir_, m->name_, m->address_);
  // Made while the process still acts as itself: a thread that later impersonates an account
  // could not create it under the runtime directory, yet must take share entries.
  PrepareShareTable(m->RuntimeDir());
  return m;
}

std::string Machine::RuntimeDir() const {
  std::string dir = root_ + "/run";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// The kernel's id changes when the host boots and the generation when SimulateBoot runs, so either
// one yields a new value, for example "<id>/0" and then "<id>/1".
std::string Machine::BootId() const {
  std::string kernel = ReadFirstLine("/proc/sys/kernel/random/boot_id");
  std::string generation = ReadFirstLine(root_ + "/boot_generation");
  if (generation.empty()) generation = "0";
  return kernel + "/" + generation;
}

void Machine::SimulateBoot() const {
  std::string path = root_ + "/boot_generation";
  // Read before the stream below opens, since opening truncates the file. A missing file reads as
  // 0, so the first call writes 1.
  unsigned long generation = strtoul(ReadFirstLine(path).c_str(), nullptr, 10);
  std::ofstream out(path, std::ios::trunc);
  out << (generation + 1) << "\n";
}

std::shared_ptr<const Machine> CurrentMachine() {
  CurrentMachineSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  // Loading under the lock means that threads arriving together load once and share the result.
  if (!slot.machine) slot.machine = Machine::Load();
  return slot.machine;
}

void ReloadMachineForTesting() {
  // Loaded again on next use, so that restoring an unset environment creates nothing.
  CurrentMachineSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.machine.reset();
}

std::string InstallationDirectory() {
  Dl_info info;
  // The address of this function leads to the library or program that contains it, wherever that
  // was loaded from; realpath then resolves links. The executable's directory is only the
  // fallback.
  if (dladdr(reinterpret_cast<void*>(&InstallationDirectory), &info) && info.dli_fname) {
    char resolved[4096];
    if (realpath(info.dli_fname, resolved)) return ParentOf(resolved);
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // readlink does not terminate its result; the byte held back above makes room for this zero.
    self[n] = 0;
    return ParentOf(self);
  }
  return ".";
}

namespace {

using HostList = std::vector<std::pair<std::string, std::string>>;

HostList ParseHosts(const std::string& text) {
  HostList hosts;
  std::istringstream in(text);
  std::string name, address;
  std::string line;
  while (std::getline(in, line)) {
    // Fields are taken from one line at a time, so a line holding only a name cannot borrow its
    // address from the next.
    std::istringstream fields(line);
    if (!(fields >> name >> address)) continue;
    if (name[0] == '#') continue;
    hosts.emplace_back(name, address);
  }
  return hosts;
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read is retried; another error ends the loop with the text
    // gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

bool RegisterHostIn(const std::string& network_dir, const std::string& name,
                    const std::string& address) {
  std::string path = network_dir + "/hosts";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // Held from the read to the write, so two processes registering at once cannot overwrite each
  // other's entry. The file is rewritten in place, which keeps the lock and the data on the same
  // inode.
  flock(fd, LOCK_EX);
  HostList hosts = ParseHosts(ReadAll(fd));
  // Stays true for a name not yet listed; a known name with the same address turns it false and
  // the file is left untouched.
  bool changed = true;
  bool found = false;
  for (auto& h : hosts) {
    if (EqualsIgnoreCaseAscii(h.first, name)) {
      found = true;
      changed = h.second != address;
      h.second = address;
    }
  }
  if (!found) hosts.emplace_back(name, address);
  bool ok = true;
  if (changed) {
    std::string text;
    // Only the parsed pairs are written back, so comment lines and extra fields do not survive a
    // change.
    for (auto& h : hosts) text += h.first + " " + h.second + "\n";
    // ReadAll left the offset at the old end, so a plain write after the truncation would leave a
    // gap of zeros; pwrite at 0 ignores the offset.
    ok = ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) ==
                                      static_cast<ssize_t>(text.size());
  }
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

std::vector<std::pair<std::string, std::string>> ListHosts() {
  std::string path = CurrentMachine()->network_dir() + "/hosts";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  // Waits out a writer, which would otherwise be visible between its truncation and its write as
  // an empty file.
  flock(fd, LOCK_SH);
  HostList hosts = ParseHosts(ReadAll(fd));
  flock(fd, LOCK_UN);
  close(fd);
  return hosts;
}

std::optional<std::string> LookupHostAddress(const std::string& name) {
  for (auto& h : ListHosts())
    if (EqualsIgnoreCaseAscii(h.first, name)) return h.second;
  return std::nullopt;
}

bool RegisterHost(const std::string& name, const std::string& address) {
  return RegisterHostIn(CurrentMachine()->network_dir(), name, address);
}

}  // namespace kel
