// Backup of a registry hive by the agent, in process, against a plain copy of a file of the
// same size in the same run: a hive of 100,000 values (one key, values of 40 bytes), loaded
// under HKEY_USERS, scanned as Registry:<key>, its data set opened, read to the end and closed
// (the registry saves the subtree to a file, the data set reads it back and removes it); the
// baseline reads a file as large as the saved hive and writes it to a new file, reads that back
// and removes it. Goal: 0.5 or more (a save walks the subtree and builds its file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "nttsa/kelsmant/sm_data_set.h"
#include "nttsa/kelsmant/sm_registry_scan.h"
#include "nttsa/sms/name_list.h"
#include "platform/win32/registry/hive_file.h"
#include "platform/win32/registry/registry.h"
#include "testing/temp_machine.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

constexpr int kValues = 100000;

struct Hive {
  kel::testing::TempDir drive;
  std::unique_ptr<kel::testing::TempMachine> machine;
  std::string plain;  // a file of the saved hive's size
  uint64_t size = 0;
  Hive() {
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = drive.path();
    machine = std::make_unique<kel::testing::TempMachine>(options);
    kel::HiveTree tree(1);
    tree[0].values.reserve(kValues);
    for (int i = 0; i < kValues; ++i) {
      kel::RegistryValue v;
      v.name = "value" + std::to_string(i);
      v.type = REG_BINARY;
      v.data = std::string(40, static_cast<char>('a' + i % 26));
      tree[0].values.push_back(std::move(v));
    }
    if (kel::WriteHiveFile("C:\\bench.hive", tree) != ERROR_SUCCESS ||
        RegLoadKeyA(HKEY_USERS, "S-1-5-21-100", "C:\\bench.hive") != ERROR_SUCCESS) {
      std::abort();
    }
    plain = drive.path() + "/bench.hive";
    struct stat st;
    if (stat(plain.c_str(), &st) != 0) std::abort();
    size = static_cast<uint64_t>(st.st_size);
  }
};

bool BackUp(uint64_t* bytes, std::string* why) {
  SMRegistryScan scan;
  DataSetNameList* start = nullptr;
  NameListMakeSingle(&start, -2, 0, ":", "\\", "Registry:S-1-5-21-100");
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  const uint32_t code = scan.ScanBegin(start, nullptr, nullptr, &info, &names);
  FreeNameList(start);
  if (code != 0) return kel::bench::Fail(why, "the scan did not begin");
  SMDataSet* data_set = scan.current_data_set();
  if (data_set->OpenForBackup(0) != 0) return kel::bench::Fail(why, "the hive did not open");
  static std::vector<uint8_t> buffer(65536);
  uint32_t got = 0;
  do {
    if (data_set->Read(static_cast<uint32_t>(buffer.size()), &got, buffer.data()) != 0) {
      return kel::bench::Fail(why, "a read failed");
    }
    *bytes += got;
  } while (got != 0);
  data_set->Close();
  return true;
}

bool PlainCopy(const Hive& hive, std::string* why) {
  static std::vector<char> buffer(65536);
  const std::string copy = hive.plain + ".copy";
  const int from = open(hive.plain.c_str(), O_RDONLY);
  const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (from < 0 || to < 0) return kel::bench::Fail(why, "cannot open the copy");
  ssize_t n;
  while ((n = read(from, buffer.data(), buffer.size())) > 0) {
    if (write(to, buffer.data(), static_cast<size_t>(n)) != n) return kel::bench::Fail(why, "write");
  }
  close(from);
  close(to);
  const int back = open(copy.c_str(), O_RDONLY);
  while ((n = read(back, buffer.data(), buffer.size())) > 0) {
  }
  close(back);
  unlink(copy.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  if (geteuid() != 0) {
    fprintf(stderr, "hive_backup: saving hives needs the privileges root holds\n");
    return run.Finish();
  }
  static Hive* hive = new Hive();
  uint64_t bytes = 0;
  kel::bench::Comparison backup;
  backup.name = "hive_backup";
  backup.what = "the agent's backup of a 100,000-value hive in process, over a plain file copy";
  backup.unit = "B";
  backup.units_per_iteration = hive->size;
  backup.goal = 0.5;
  backup.iterations = 1;
  backup.repetitions = 7;
  backup.project = {"scan, save, open, read, close", [&](uint64_t n, std::string* why) {
                      for (uint64_t i = 0; i < n; ++i) {
                        if (!BackUp(&bytes, why)) return false;
                      }
                      return true;
                    }};
  backup.baseline = {"read, write, read back", [&](uint64_t n, std::string* why) {
                       for (uint64_t i = 0; i < n; ++i) {
                         if (!PlainCopy(*hive, why)) return false;
                       }
                       return true;
                     }};
  run.Run(backup);
  return run.Finish();
}
