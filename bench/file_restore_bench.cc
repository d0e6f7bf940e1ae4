// The file restore of the agent, in process, against the standard tool on the same tree in the
// same run: a tree of 10,000 files of 0-16 KiB in 100 directories, backed up once by the agent's
// own scan, is restored through a restore session (open, write the stream in 64 KiB pieces,
// close each data set) into an empty directory of another drive, against `tar -xf` of the same
// tree into an empty directory (goal 1.0 or more). Each iteration first removes what the last
// one made, on both sides alike. The growth of the process over a restore is noted too (the
// link map holds only files with more than one link, so it stays flat).
// The trees live in /dev/shm when there is one, so that the disk does not set the pace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "bench/file_trees.h"
#include "nttsa/kelsmant/sm_data_set.h"
#include "nttsa/kelsmant/sm_file_data_set.h"
#include "nttsa/kelsmant/sm_file_scan.h"
#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "testing/temp_machine.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

using kel::bench::ResidentKib;
using kel::bench::TreeBase;

constexpr int kFiles = 10000;
constexpr int kDirectories = 100;

// A data set as the backup gave it: where it goes on D: and its stream.
struct Backed {
  std::vector<uint8_t> name_list;  // name space 5, "D:\out\..."
  std::vector<uint8_t> stream;
};

std::vector<uint8_t> WideList(const std::u16string& name) {
  const uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
  std::vector<uint8_t> list(kNameListHeadSize + kNameEntryFixedSize + bytes + 1, 0);
  StoreLe16(list.data(), static_cast<uint16_t>(list.size()));
  StoreLe16(list.data() + 2, static_cast<uint16_t>(list.size() - 2));
  list[4] = 1;
  StoreLe32(list.data() + 6, 5);
  StoreLe16(list.data() + 15, static_cast<uint16_t>(bytes));
  for (size_t i = 0; i < name.size(); ++i) StoreLe16(list.data() + 17 + 2 * i, name[i]);
  return list;
}

struct Setup {
  std::string base = TreeBase();
  std::string c = base + "/c", d = base + "/d";
  std::unique_ptr<kel::testing::TempMachine> machine;
  std::vector<Backed> backed;
  uint64_t bytes = 0;
  Setup() {
    mkdir(c.c_str(), 0755);
    mkdir(d.c_str(), 0755);
    kel::bench::MakeSmallTree(c + "/small", kFiles, kDirectories);
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = c;
    options.extra["drives.D"] = d;
    machine = std::make_unique<kel::testing::TempMachine>(options);
    BackUp();
    const std::string tar = "tar -cf " + base + "/tree.tar -C " + c + " small";
    if (system(tar.c_str()) != 0) std::abort();
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
  void BackUp() {
    SMFileScan scan;
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    DataSetNameList* start = nullptr;
    NameListMakeSingle(&start, 4, 0, ":", "\\", "C:\\small");
    uint32_t code = scan.ScanBegin(start, nullptr, nullptr, &info, &names);
    free(start);
    std::vector<uint8_t> buffer(65536);
    while (code == 0) {
      SMDataSet* data_set = scan.current_data_set();
      const char16_t* path = nullptr;
      static_cast<SMFileDataSet*>(data_set)->GetWin32Path(&path);
      std::u16string target(path);  // "\\?\C:\small\..."
      target = u"D:\\out" + target.substr(12);
      Backed b;
      b.name_list = WideList(target);
      if (data_set->OpenForBackup(2) != 0) std::abort();
      for (uint32_t got = 1; got != 0;) {
        if (data_set->Read(static_cast<uint32_t>(buffer.size()), &got, buffer.data()) != 0) {
          std::abort();
        }
        b.stream.insert(b.stream.end(), buffer.begin(), buffer.begin() + got);
      }
      data_set->Close();
      bytes += b.stream.size();
      backed.push_back(std::move(b));
      code = scan.ScanNext(&info, &names);
    }
  }
};

Setup& Shared() {
  static Setup* setup = new Setup();
  return *setup;
}

bool Restore(std::string* why) {
  Setup& s = Shared();
  std::error_code ignored;
  std::filesystem::remove_all(s.d + "/out", ignored);
  SMRestoreSession session;
  for (Backed& b : s.backed) {
    uint32_t handle = 0;
    auto* list = reinterpret_cast<DataSetNameList*>(b.name_list.data());
    if (session.OpenDataSetForRestore(0, list, 1, &handle) != 0) {
      return kel::bench::Fail(why, "an open for restore failed");
    }
    for (size_t at = 0; at < b.stream.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, b.stream.size() - at);
      if (session.WriteDataSet(handle, static_cast<uint32_t>(n), b.stream.data() + at) != 0) {
        return kel::bench::Fail(why, "a write failed");
      }
    }
    if (session.Close(handle) != 0) return kel::bench::Fail(why, "a close failed");
  }
  return true;
}


}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  kel::bench::Comparison restore;
  restore.name = "file_restore_small";
  restore.what = "the agent's restore of 10,000 files of 0-16 KiB in process, over tar -xf";
  restore.unit = "files";
  restore.units_per_iteration = kFiles;
  restore.goal = 1.0;
  restore.iterations = 1;
  restore.repetitions = 5;
  restore.project = {"open, write, close", [&](uint64_t n, std::string* why) {
                       for (uint64_t i = 0; i < n; ++i) {
                         if (!Restore(why)) return false;
                       }
                       return true;
                     }};
  restore.baseline = {"tar -xf", [&](uint64_t n, std::string* why) {
                        const Setup& s = Shared();
                        const std::string command = "rm -rf " + s.d + "/tar && mkdir " + s.d +
                                                    "/tar && tar -xf " + s.base + "/tree.tar -C " +
                                                    s.d + "/tar";
                        for (uint64_t i = 0; i < n; ++i) {
                          if (system(command.c_str()) != 0) {
                            return kel::bench::Fail(why, "tar -xf failed");
                          }
                        }
                        return true;
                      }};
  run.Run(restore);
  if (run.Selected("file_restore_memory")) {
    std::string why;
    Restore(&why);
    const long before = ResidentKib();
    Restore(&why);
    run.Note("a restore of %d files: the process grew by %ld KiB (goal: under 4096)", kFiles,
             ResidentKib() - before);
  }
  delete &Shared();
  return run.Finish();
}
