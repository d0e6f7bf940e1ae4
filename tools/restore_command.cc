#include "tools/restore_command.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nttsa/sms/name_list.h"
#include "tools/backup_command.h"
#include "tools/backup_file_reader.h"
#include "tools/restore_place.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"

namespace {

// The requester's pieces stay well under a request's limit.
constexpr size_t kPiece = 32768;
constexpr uint32_t kValidParentHandle = 0xFFFDFFB8;  // a directory that stands already
constexpr uint32_t kRestartNeeded = 0xFFFA050C;      // a hive of the running system: it waits

// A registry data set's name: the resource "Registry", ":" and the hive.
bool IsRegistryName(const std::string& name) {
  return name.size() >= 8 && strncasecmp(name.c_str(), "Registry", 8) == 0 &&
         (name.size() == 8 || name[8] == ':');
}

// The record-form name of name space 4 in a list from the file.
bool LongNameOf(const std::vector<uint8_t>& list_bytes, std::string* name) {
  std::vector<uint8_t> copy = list_bytes;
  auto* list = reinterpret_cast<DataSetNameList*>(copy.data());
  DataSetNameEntry entry;
  if (NameListFind(list, 4, &entry) != 0 && NameListGetFirst(list, &entry) != 0) return false;
  name->assign(entry.name, entry.nameLength);
  return true;
}

struct Mode {
  const char* name;
  uint32_t value;
};
constexpr Mode kModes[] = {{"overwrite", 1}, {"keep", 2}, {"parent", 3}, {"older", 4}};

// A hive's record names where it goes: it is opened without names and its stream written as it
// stands. A hive of the running system answers that the change waits for a restart, which is
// no failure.
bool RestoreHive(SMTsaServiceRequestor* r, BackupFileReader* reader, const std::string& name,
                 uint32_t mode, std::vector<uint8_t>* buffer, uint64_t* bytes) {
  uint32_t handle = 0;
  uint32_t code = r->OpenDataSetForRestore(0, nullptr, mode, &handle);
  uint64_t sent = 0;
  if (code == 0) {
    for (;;) {
      const size_t n = reader->ReadStream(buffer->data(), buffer->size());
      if (n == 0) break;
      code = r->WriteDataSet(handle, static_cast<uint32_t>(n), buffer->data());
      sent += n;
      if (code != 0) break;
    }
    const uint32_t closed = r->CloseDataSet(&handle);
    if (code == 0) code = closed;
  }
  *bytes += sent;
  const std::string note = code == kRestartNeeded ? "\t" + DescribeCode(code) : "";
  printf("  %s\t%llu bytes%s\n", name.c_str(), static_cast<unsigned long long>(sent),
         note.c_str());
  if (code != 0 && code != kRestartNeeded) {
    fprintf(stderr, "kelcli: restore %s: %s\n", name.c_str(), DescribeCode(code).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool RunRestoreCommand(SMTsaServiceRequestor* r, int argc, char** argv, int* i, bool* usage) {
  if (*i >= argc) {
    *usage = true;
    return false;
  }
  const std::string path = argv[(*i)++];
  std::string target, only_hive;
  if (*i < argc && strncmp(argv[*i], "--", 2) != 0 && strchr(argv[*i], ':') != nullptr) {
    target = argv[(*i)++];
    // A registry name picks that hive's data set; a hive goes where its record names it.
    if (IsRegistryName(target)) {
      only_hive = target;
      target.clear();
    }
  }
  uint32_t mode = 1;
  bool crc = false;
  while (*i < argc && strncmp(argv[*i], "--", 2) == 0) {
    const std::string option = argv[(*i)++];
    if (option == "--mode" && *i < argc) {
      const std::string wanted = argv[(*i)++];
      bool known = false;
      for (const Mode& m : kModes) {
        if (wanted == m.name) {
          mode = m.value;
          known = true;
        }
      }
      if (!known) {
        *usage = true;
        return false;
      }
    } else if (option == "--crc") {
      crc = true;
    } else {
      *usage = true;
      return false;
    }
  }
  printf(" %s%s%s\n", path.c_str(), target.empty() ? " to the original places" : " into ",
         target.c_str());
  if (!target.empty()) {
    RestoreName t;
    if (!SplitRestoreName(target, &t)) {
      fprintf(stderr, "kelcli: restore: %s is no drive or directory\n", target.c_str());
      return false;
    }
  }
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    fprintf(stderr, "kelcli: restore: cannot read %s\n", path.c_str());
    return false;
  }
  BackupFileReader reader(file);
  if (!reader.Open()) {
    fprintf(stderr, "kelcli: restore: %s: %s\n", path.c_str(), reader.error().c_str());
    return false;
  }
  if (crc) {
    const uint32_t code = r->SetRestoreOptions(1, 1, nullptr);
    if (code != 0) {
      fprintf(stderr, "kelcli: restore: options: %s\n", DescribeCode(code).c_str());
      return false;
    }
  }
  std::string resource;
  uint32_t data_sets = 0, failures = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> buffer(kPiece);
  while (reader.Next()) {
    ++data_sets;
    std::string name, place;
    if (!LongNameOf(reader.names(), &name)) name = "(no name)";
    if (IsRegistryName(name) || !only_hive.empty()) {
      if (!only_hive.empty() && strcasecmp(only_hive.c_str(), name.c_str()) != 0) continue;
      if (!RestoreHive(r, &reader, name, mode, &buffer, &bytes)) ++failures;
      continue;
    }
    if (resource.empty()) resource = name;  // the first data set is the backed-up resource
    if (!RestorePlaceOf(resource, name, target, &place)) {
      ++failures;
      fprintf(stderr, "kelcli: restore %s: the name leaves %s; not restored\n", name.c_str(),
              resource.c_str());
      continue;
    }
    DataSetNameList* list = nullptr;
    uint32_t code = NameListMakeSingle(&list, 4, 0, ":", "\\", place.c_str());
    uint32_t handle = 0;
    if (code == 0) code = r->OpenDataSetForRestore(0, list, mode, &handle);
    free(list);
    uint64_t sent = 0;
    if (code == 0) {
      for (;;) {
        const size_t n = reader.ReadStream(buffer.data(), buffer.size());
        if (n == 0) break;
        code = r->WriteDataSet(handle, static_cast<uint32_t>(n), buffer.data());
        sent += n;
        if (code != 0) break;
      }
      const uint32_t closed = r->CloseDataSet(&handle);
      if (code == 0) code = closed;
    }
    bytes += sent;
    printf("  %s\t%llu bytes\n", place.c_str(), static_cast<unsigned long long>(sent));
    // A directory that stands already is no failure of a restore into it.
    if (code != 0 && code != kValidParentHandle) {
      ++failures;
      fprintf(stderr, "kelcli: restore %s: %s\n", place.c_str(), DescribeCode(code).c_str());
    }
  }
  const bool read = reader.at_end();
  if (!read) fprintf(stderr, "kelcli: restore: %s: %s\n", path.c_str(), reader.error().c_str());
  printf("  %u data sets, %llu bytes, %u failed\n", data_sets,
         static_cast<unsigned long long>(bytes), failures);
  return read && failures == 0;
}
