// Temporary machines for tests.
//
// A TempMachine is a machine root in a fresh temporary directory, with its own machine.ini and a
// loopback address of its own (127.x.y.z), so the fixed TCP port 1562 stays fixed while tests run
// in parallel. Making one points this process's environment (KEL_MACHINE, KEL_NETWORK) at it and
// reloads the current machine; child processes started afterwards inherit it. Several machines
// can share one network directory.
#ifndef TESTING_TEMP_MACHINE_H_
#define TESTING_TEMP_MACHINE_H_

#include <map>
#include <string>

namespace kel::testing {

// A fresh temporary directory, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A loopback address no other test process of this machine holds port 1562 on.
std::string UniqueLoopbackAddress();

struct MachineOptions {
  std::string name;             // empty: "HOST" + a counter
  std::string address = "auto"; // "auto": UniqueLoopbackAddress(); empty: none
  bool tcp = true;
  bool spx = false;
  // Extra "section.key" = value lines for machine.ini.
  std::map<std::string, std::string> extra;
};

class TempMachine {
 public:
  // network_dir empty: a network directory of the machine's own.
  explicit TempMachine(MachineOptions options = {}, const std::string& network_dir = "");
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  const std::string& root() const { return root_; }
  const std::string& network_dir() const { return network_dir_; }
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  // Environment assignments ("KEL_MACHINE=...") for a child process of this machine.
  std::string EnvAssignments() const;
  // Points the environment at this machine again (when a test switches between machines).
  void Activate() const;

 private:
  TempDir dir_;
  std::string root_;
  std::string network_dir_;
  std::string name_;
  std::string address_;
  std::string saved_machine_, saved_network_;
  bool had_machine_ = false, had_network_ = false;
};

}  // namespace kel::testing

#endif  // TESTING_TEMP_MACHINE_H_
