/*
 * Sets up a temporary machine on a drive directory and builds the name lists and scan controls
 * that tests pass to a scan. The constructor settles the drive's path first, because the machine
 * takes it from its options; Make then writes into that directory with plain Linux calls. The list
 * builders abort on any failure code, so tests get a finished list or no return at all.
 */
#include "nttsa/kelsmant/testdata/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>

#include "tsaresp/protocol/sms_records.h"

FileTreeMachine::FileTreeMachine(const std::string& file_system, bool in_memory) {
  drive_ = top_.path() + "/c";
  struct stat shm;
  if (in_memory && stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) {
    // mkdtemp replaces the X's in place, hence the writable string. If it fails, own_drive_ stays
    // empty and the drive remains the one under top_.
    std::string tmpl = "/dev/shm/kel-drive-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) drive_ = own_drive_ = tmpl;
  }
  // The result is ignored because mkdtemp may already have made this directory.
  mkdir(drive_.c_str(), 0755);
  kel::testing::MachineOptions options;
  options.extra["drives.C"] = drive_;
  options.extra["drives.C.fs"] = file_system;
  options.extra["drives.C.serial"] = "1234-ABCD";
  machine_ = std::make_unique<kel::testing::TempMachine>(options);
}

FileTreeMachine::~FileTreeMachine() {
  // The machine goes first, so that it is gone before its drive is deleted.
  machine_.reset();
  if (!own_drive_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_drive_, ignored);
  }
}

void FileTreeMachine::Make(const std::string& name, const std::string& bytes) {
  // For "d1/d2/x" this makes d1, then d1/d2; directories that already exist just fail with EEXIST.
  // For "d1/" the loop has made everything, so no file is opened.
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
    mkdir(Path(name.substr(0, at)).c_str(), 0755);
  }
  if (!name.empty() && name.back() == '/') return;
  const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  close(fd);
}

DataSetNameList* SingleName(int32_t name_space, const std::string& name) {
  DataSetNameList* list = nullptr;
  if (NameListMakeSingle(&list, name_space, 0, ":", "\\", name.c_str()) != 0) std::abort();
  return list;
}

DataSetNameList* SelectionOf(const std::vector<std::pair<int32_t, std::string>>& entries) {
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  // The first entry goes in with the start call, so `entries` must not be empty.
  if (NameListStart(&list, 4, entries[0].first, ":", "\\", entries[0].second.c_str(), &it) != 0) {
    std::abort();
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    const std::string& t = entries[i].second;
    const uint32_t k = CountNameComponents(":", "\\", t.c_str(), t.size());
    if (NameListReserve(&list, it, t.size(), k) != 0 ||
        NameListWriteEntry(it, 4, entries[i].first, ":", "\\", t.c_str(), t.size(), k) != 0) {
      std::abort();
    }
  }
  NameListEnd(&it);
  return list;
}

std::vector<uint8_t> ControlOf(uint32_t scan_type, bool parents_only, bool children_only) {
  std::vector<uint8_t> bytes(sizeof(ScanControl) + kScanControlSpare, 0);
  auto* control = reinterpret_cast<ScanControl*>(bytes.data());
  control->bufferSize = static_cast<uint16_t>(bytes.size());
  control->controlSize = sizeof(ScanControl) - 2;
  control->scanType = scan_type;
  control->parentsOnly = parents_only ? 1 : 0;
  control->childrenOnly = children_only ? 1 : 0;
  return bytes;
}

// Gives "(none)" for a null list and also when the search for name space 4 fails.
std::string LongName(DataSetNameList* names) {
  DataSetNameEntry entry;
  if (names == nullptr || NameListFind(names, 4, &entry) != 0) return "(none)";
  return std::string(entry.name, entry.nameLength);
}
