// A temporary machine whose drive C: is a fresh directory, and helpers that lay out a tree on it
// and walk a file-system scan over it.
#ifndef NTTSA_KELSMANT_TESTDATA_FILE_TREE_H_
#define NTTSA_KELSMANT_TESTDATA_FILE_TREE_H_

#include <memory>
#include <string>
#include <vector>

#include "nttsa/sms/name_list.h"
#include "testing/temp_machine.h"

class SMScan;
struct ScanControl;

class FileTreeMachine {
 public:
  // `file_system` is the drive's file-system name (NTFS, FAT, HPFS). With `in_memory` the drive
  // lives in /dev/shm when there is one (trees of many entries build fast there).
  explicit FileTreeMachine(const std::string& file_system = "NTFS", bool in_memory = false);
  ~FileTreeMachine();
  // The Linux path of `name` on drive C: ("d1/x").
  std::string Path(const std::string& name) const { return drive_ + "/" + name; }
  // Makes a file of `bytes` (with its directories); a name ending in '/' makes a directory.
  void Make(const std::string& name, const std::string& bytes = "");
  const std::string& drive() const { return drive_; }

 private:
  kel::testing::TempDir top_;
  std::string drive_;
  std::string own_drive_;  // a drive directory outside top_, removed at the end
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

// A list of one name; the free is the caller's.
DataSetNameList* SingleName(int32_t name_space, const std::string& name);
// A selection list of (selection type, pattern) entries in name space 4.
DataSetNameList* SelectionOf(const std::vector<std::pair<int32_t, std::string>>& entries);
// A scan control with the given scan type and filters.
std::vector<uint8_t> ControlOf(uint32_t scan_type, bool parents_only, bool children_only);

// The record-form long name (name space 4) of the first entry of `names`.
std::string LongName(DataSetNameList* names);

#endif  // NTTSA_KELSMANT_TESTDATA_FILE_TREE_H_
