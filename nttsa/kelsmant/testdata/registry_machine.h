// A temporary machine named ALPHA whose drive C: is a fresh directory, for the registry scan and
// restore tests: its Windows directory is C:\WINNT, where the agent keeps its hive files.
#ifndef NTTSA_KELSMANT_TESTDATA_REGISTRY_MACHINE_H_
#define NTTSA_KELSMANT_TESTDATA_REGISTRY_MACHINE_H_

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_machine.h"

class RegistryMachine {
 public:
  RegistryMachine() : machine_(Options(drive_.path())) {}

  const std::string& drive() const { return drive_.path(); }
  // The files left in the agent's hive directory.
  std::vector<std::string> HiveFilesLeft() const {
    std::vector<std::string> left;
    const std::string dir = drive_.path() + "/WINNT/TEMP/HIVES";
    if (!std::filesystem::exists(dir)) return left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      left.push_back(entry.path().filename());
    }
    return left;
  }

 private:
  static kel::testing::MachineOptions Options(const std::string& drive) {
    kel::testing::MachineOptions options;
    options.name = "ALPHA";
    options.extra = {{"drives.C", drive}};
    return options;
  }

  kel::testing::TempDir drive_;
  kel::testing::TempMachine machine_;
};

#endif  // NTTSA_KELSMANT_TESTDATA_REGISTRY_MACHINE_H_
