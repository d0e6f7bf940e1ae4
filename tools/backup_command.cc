/*
 * Backs up the data sets under one resource into a single local file, driven by command line
 * arguments. The names are turned into name lists that start a scan, and the scan then hands out
 * one data set at a time with its sequence number, information and names. Each is opened, read
 * until a short read, closed and reported before the next is asked for. The file writer remembers
 * its first error, so the loop needs to check it only once per data set.
 */
#include "tools/backup_command.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

constexpr uint32_t kEndOfScan = 0xFFFDFFD1;  // no more data sets
constexpr uint32_t kNoDataStreams = 0x100;
constexpr uint32_t kScanNoSubdirectories = 0x1;
constexpr uint32_t kScanNoDataStreams = 0x1000;
constexpr char kMagic[8] = {'K', 'E', 'L', 'B', 'A', 'C', 'K', 0x1A};
constexpr uint32_t kVersion = 1;

struct Selection {
  int32_t type;
  std::string pattern;
};

// An include code is the exclude code plus one: excluding files gives 8, including them 9. An
// unknown kind leaves `*type` as it was.
bool SelectionType(const std::string& kind, bool include, int32_t* type) {
  const struct {
    const char* kind;
    int32_t exclude;
  } kinds[] = {{"path", 2}, {"dirs", 4}, {"files", 8}, {"depth", 16}};
  for (const auto& k : kinds) {
    if (kind == k.kind) {
      *type = k.exclude + (include ? 1 : 0);
      return true;
    }
  }
  return false;
}

// A list of the entries (name space 4 each), or of the one start name.
DataSetNameList* BuildList(int32_t name_space, const std::vector<Selection>& entries) {
  // There must be at least one entry, as the first creates the list and the loop adds the others.
  // The caller releases the result with free.
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  if (NameListStart(&list, name_space, entries[0].type, ":", "\\", entries[0].pattern.c_str(),
                    &it) != 0) {
    return nullptr;
  }
  for (size_t n = 1; n < entries.size(); ++n) {
    const std::string& text = entries[n].pattern;
    const uint32_t k = CountNameComponents(":", "\\", text.c_str(), text.size());
    // Room for the text and its components is reserved before the entry is written. If either
    // fails, the partial list is dropped and the caller gets null.
    if (NameListReserve(&list, it, text.size(), k) != 0 ||
        NameListWriteEntry(it, name_space, entries[n].type, ":", "\\", text.c_str(), text.size(),
                           k) != 0) {
      NameListEnd(&it);
      free(list);
      return nullptr;
    }
  }
  NameListEnd(&it);
  return list;
}

std::string FirstName(DataSetNameList* names) {
  DataSetNameEntry entry;
  if (names == nullptr || NameListGetFirst(names, &entry) != 0) return "(no name)";
  // The name is taken by its length, so it need not end in a zero byte.
  return std::string(entry.name, entry.nameLength);
}

// The backup file: the header, then one record per data set, then the end record.
class BackupFile {
 public:
  bool Open(const std::string& path) {
    file_ = fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    Put(kMagic, sizeof kMagic);
    PutU32(kVersion);
    PutU32(0);
    return ok_;
  }
  // The name list's bytes as the agent sent them (dataSize + 2 bytes), then a placeholder of the
  // stream's length.
  void BeginDataSet(const DataSetNameList* names) {
    // `dataSize` leaves out the two bytes of `bufferSize` in front: a value of 30 means 32 bytes
    // to store. A missing list is stored as length 0 with no bytes after it.
    const uint32_t length = names == nullptr ? 0 : uint32_t{names->dataSize} + 2;
    PutU32(length);
    if (length != 0) {
      std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(names),
                                reinterpret_cast<const uint8_t*>(names) + length);
      StoreLe16(copy.data(), static_cast<uint16_t>(length));  // bufferSize: exactly these bytes
      Put(copy.data(), length);
    }
    // The length is known only once the stream has been read, so its place is remembered for
    // EndDataSet to fill in.
    length_at_ = ftello(file_);
    PutU64(0);
    stream_length_ = 0;
  }
  void Data(const void* bytes, uint32_t length) {
    Put(bytes, length);
    stream_length_ += length;
  }
  // Writes the result code behind the stream, goes back to put the real length over the
  // placeholder, then returns to the end for the next record. This needs a target that can seek.
  void EndDataSet(uint32_t code) {
    PutU32(code);
    const off_t end = ftello(file_);
    if (fseeko(file_, length_at_, SEEK_SET) != 0) ok_ = false;
    PutU64(stream_length_);
    if (fseeko(file_, end, SEEK_SET) != 0) ok_ = false;
  }
  bool Close(uint32_t data_sets, uint32_t failures) {
    // This value stands where the next record's name list length would be, and so marks the end
    // record.
    PutU32(0xFFFFFFFF);
    PutU32(data_sets);
    PutU32(failures);
    // Buffered bytes may reach the disk only here, so a failing fclose counts as a failed write.
    if (fclose(file_) != 0) ok_ = false;
    file_ = nullptr;
    return ok_;
  }
  ~BackupFile() {
    if (file_ != nullptr) fclose(file_);
  }
  bool ok() const { return ok_; }

 private:
  void Put(const void* bytes, size_t length) {
    // After the first failure nothing more is written, and `ok_` never becomes true again.
    if (ok_ && length != 0 && fwrite(bytes, 1, length, file_) != length) ok_ = false;
  }
  void PutU32(uint32_t v) {
    uint8_t b[4];
    StoreLe32(b, v);
    Put(b, 4);
  }
  void PutU64(uint64_t v) {
    // The low half goes first, so all eight bytes are little-endian: 0x100000002 is stored as 2,
    // then 1.
    PutU32(static_cast<uint32_t>(v));
    PutU32(static_cast<uint32_t>(v >> 32));
  }

  FILE* file_ = nullptr;
  bool ok_ = true;
  off_t length_at_ = 0;
  uint64_t stream_length_ = 0;
};

}  // namespace

// `*i` must point at the resource and is moved past each argument used. False with `*usage` set
// means a bad command line; false without it means the backup failed.
bool RunBackupCommand(SMTsaServiceRequestor* r, int argc, char** argv, int* i, bool* usage) {
  if (*i + 2 > argc) {
    *usage = true;
    return false;
  }
  const std::string resource = argv[(*i)++];
  const std::string path = argv[(*i)++];
  std::vector<Selection> selection;
  uint32_t scan_type = 0, mode = 2;
  uint8_t parents_only = 0, children_only = 0;
  bool no_data_streams = false;
  // The first argument without two dashes ends the options and is left for the caller.
  while (*i < argc && strncmp(argv[*i], "--", 2) == 0) {
    const std::string option = argv[(*i)++];
    if ((option == "--include" || option == "--exclude") && *i + 2 <= argc) {
      int32_t type = 0;
      if (!SelectionType(argv[*i], option == "--include", &type)) {
        *usage = true;
        return false;
      }
      selection.push_back({type, argv[*i + 1]});
      *i += 2;
    } else if (option == "--select" && *i + 2 <= argc) {
      selection.push_back({static_cast<int32_t>(strtol(argv[*i], nullptr, 0)), argv[*i + 1]});
      *i += 2;
    } else if (option == "--parents-only") {
      parents_only = 1;
    } else if (option == "--children-only") {
      children_only = 1;
    } else if (option == "--no-subdirectories") {
      scan_type |= kScanNoSubdirectories;
    } else if (option == "--no-data-streams") {
      scan_type |= kScanNoDataStreams;
      no_data_streams = true;
    } else if (option == "--mode" && *i < argc) {
      mode = static_cast<uint32_t>(strtoul(argv[(*i)++], nullptr, 0));
    } else {
      *usage = true;
      return false;
    }
  }
  // Added after all options are read, so a later --mode cannot drop it: the default 2 becomes
  // 0x102.
  if (no_data_streams) mode |= kNoDataStreams;
  printf(" %s into %s\n", resource.c_str(), path.c_str());

  // A drive alone is scanned from its root and the registry by its resource name (both in the
  // agent's own name space); anything longer is a directory or file by its long name.
  const bool drive = resource.size() == 2 && resource[1] == ':';
  const bool registry = strncasecmp(resource.c_str(), "Registry", 8) == 0;
  DataSetNameList* start = BuildList(drive || registry ? -2 : 4, {{0, resource}});
  DataSetNameList* select = selection.empty() ? nullptr : BuildList(4, selection);
  std::vector<uint8_t> control_bytes(sizeof(ScanControl) + kScanControlSpare, 0);
  auto* control = reinterpret_cast<ScanControl*>(control_bytes.data());
  // `bufferSize` covers the spare bytes behind the structure too, while `controlSize` counts the
  // structure alone, less two bytes.
  control->bufferSize = static_cast<uint16_t>(control_bytes.size());
  control->controlSize = sizeof(ScanControl) - 2;
  control->scanType = scan_type;
  control->parentsOnly = parents_only;
  control->childrenOnly = children_only;

  BackupFile out;
  if (start == nullptr || (!selection.empty() && select == nullptr)) {
    fprintf(stderr, "kelcli: backup: a name is too long for a name list\n");
    free(start);
    free(select);
    return false;
  }
  if (!out.Open(path)) {
    fprintf(stderr, "kelcli: backup: cannot write %s\n", path.c_str());
    free(start);
    free(select);
    return false;
  }
  uint32_t sequence = 0;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  uint32_t rc = r->ScanDataSetBegin(start, control, select, &sequence, &info, &names);
  // The lists serve only to start the scan and are released whether or not it started.
  free(start);
  free(select);
  uint32_t data_sets = 0, failures = 0, directories = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> buffer(1 << 16);
  while (rc == 0) {
    const std::string name = FirstName(names);
    uint32_t handle = 0;
    // A data set that cannot be opened gets no record in the file, but is still counted and
    // reported as failed.
    uint32_t code = r->OpenDataSetForBackup(sequence, mode, &handle);
    uint64_t length = 0;
    if (code == 0) {
      out.BeginDataSet(names);
      // With the 65536-byte buffer, a stream of 150000 bytes comes as 65536, 65536 and 18928. One
      // of exactly 131072 takes a third read that gives 0.
      for (;;) {
        uint32_t got = 0;
        code = r->ReadDataSet(handle, static_cast<uint32_t>(buffer.size()), &got, buffer.data());
        // Bytes that came with an error are kept as well; the code stored behind them shows that
        // the stream broke off.
        out.Data(buffer.data(), got);
        length += got;
        // A read that gives less than asked has given the end.
        if (code != 0 || got < buffer.size()) break;
      }
      out.EndDataSet(code);
      const uint32_t closed = r->CloseDataSet(&handle);
      // An error from reading comes before one from closing, as it was the first to occur.
      if (code == 0) code = closed;
    }
    ++data_sets;
    if (info != nullptr && info->parentFlag) ++directories;
    bytes += length;
    printf("  %s\t%llu bytes\n", name.c_str(), static_cast<unsigned long long>(length));
    if (code != 0) {
      ++failures;
      fprintf(stderr, "kelcli: backup %s: %s\n", name.c_str(), DescribeCode(code).c_str());
    }
    // A failed write leaves the loop with `rc` still 0. That is why 0 is not reported as a scan
    // error below; `written` is false then and makes the command fail.
    if (!out.ok()) break;
    rc = r->ScanNextDataSet(&sequence, &info, &names);
  }
  // The sequence is still 0 if the scan never began, and then there is nothing to end.
  if (sequence != 0) r->ScanDataSetEnd(&sequence, &info, &names);
  const bool written = out.Close(data_sets, failures);
  if (rc != kEndOfScan && rc != 0) {
    fprintf(stderr, "kelcli: backup: scan: %s\n", DescribeCode(rc).c_str());
  }
  if (!written) fprintf(stderr, "kelcli: backup: cannot write %s\n", path.c_str());
  printf("  %u data sets (%u directories), %llu bytes, %u failed\n", data_sets, directories,
         static_cast<unsigned long long>(bytes), failures);
  return written && failures == 0 && (rc == kEndOfScan || rc == 0);
}
