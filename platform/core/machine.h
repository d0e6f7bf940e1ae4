// The simulated machine this process runs on.
//
// All state of a machine lives under its machine root (environment KEL_MACHINE): machine.ini,
// the registry store, the runtime directory for pipes and locks, logs. Machines that talk to each
// other share a network directory (KEL_NETWORK): the hosts table and the SAP table. The keys of
// machine.ini are documented in docs/machine.md.
//
// Thread safety: CurrentMachine() may be called from any thread; the Machine it returns is
// immutable. ReloadMachineForTesting() makes later calls see a new machine.
#ifndef PLATFORM_CORE_MACHINE_H_
#define PLATFORM_CORE_MACHINE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/ini_file.h"
#include "platform/core/win_types.h"

namespace kel {

// A drive of the machine: `[drives] X = directory`, with `X.fs`, `X.type`, `X.serial` and
// `X.label` beside it (docs/machine.md).
struct DriveEntry {
  enum class Type { kFixed, kRemovable, kRemote, kCdRom, kRamDisk };
  char letter;                    // upper case
  std::string path;               // directory on the Linux side
  std::string file_system = "NTFS";  // "NTFS", "FAT" or "HPFS"
  Type type = Type::kFixed;       // a removable drive has its medium while `path` exists
  DWORD serial = 0;               // volume serial number
  std::string label;              // volume label
};

class Machine {
 public:
  // Reads KEL_MACHINE, KEL_NETWORK and <root>/machine.ini; creates the root and network
  // directories when missing and enters the machine in the hosts table when it has an address.
  static std::shared_ptr<const Machine> Load();

  const std::string& root() const { return root_; }
  const std::string& network_dir() const { return network_dir_; }
  const IniFile& ini() const { return ini_; }

  // Computer name: upper case, at most 15 characters, NetBIOS style.
  const std::string& name() const { return name_; }
  // Dotted IPv4 address the machine binds, or empty for all interfaces.
  const std::string& address() const { return address_; }
  DWORD nt_major() const { return nt_major_; }
  DWORD nt_minor() const { return nt_minor_; }
  DWORD nt_build() const { return nt_build_; }
  bool has_tcp() const { return tcp_; }
  bool has_spx() const { return spx_; }
  const std::vector<DriveEntry>& drives() const { return drives_; }
  // "accounts" or "pam".
  const std::string& logon_backend() const { return logon_backend_; }

  // <root>/run: pipes, locks, shared memory names. Created on first use.
  std::string RuntimeDir() const;
  // Changes whenever the machine "boots": the kernel's boot id plus the machine's own boot
  // generation, which SimulateBoot advances.
  std::string BootId() const;
  // Test hook: the machine's next BootId differs, as after a restart.
  void SimulateBoot() const;

 private:
  Machine() = default;
  std::string root_;
  std::string network_dir_;
  IniFile ini_;
  std::string name_;
  std::string address_;
  DWORD nt_major_ = 4, nt_minor_ = 0, nt_build_ = 1381;
  bool tcp_ = true, spx_ = false;
  std::vector<DriveEntry> drives_;
  std::string logon_backend_ = "accounts";
};

std::shared_ptr<const Machine> CurrentMachine();
// Test hook: reads the environment and machine.ini again.
void ReloadMachineForTesting();

// The installation directory: where the platform's own shared library (and beside it every
// program and library of the system) lives.
std::string InstallationDirectory();

// The network's hosts table (<network>/hosts): computer names and their IPv4 addresses.
// Names compare case-insensitively.
std::optional<std::string> LookupHostAddress(const std::string& name);
std::vector<std::pair<std::string, std::string>> ListHosts();
// Enters or replaces a host; used by machines with an address when they load.
bool RegisterHost(const std::string& name, const std::string& address);
bool RegisterHostIn(const std::string& network_dir, const std::string& name,
                    const std::string& address);

// Cuts and upper-cases a host name into a computer name.
std::string ComputerNameFrom(const std::string& host_name);

}  // namespace kel

#endif  // PLATFORM_CORE_MACHINE_H_
