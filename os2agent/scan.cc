/*
 * Walks drives, directories and file patterns one data set at a time, with the scan control and
 * the selection list deciding what is returned. ScanDataSetBegin puts the starting levels on a
 * stack, takes the first step and registers the scan under a sequence id; ScanNextDataSet takes
 * further steps until the stack runs empty. Step pops a level, offers its directory and lists it,
 * while Examine pushes subdirectories and accepts files. Delete, rename and open act on the entry
 * the last step left behind. The table of scans is shared by all sessions under g_mu.
 */
#include "os2agent/scan.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "os2agent/agent_utilities.h"
#include "os2agent/name_operations.h"
#include "platform/core/ini_file.h"
#include "platform/netware/nwcalls.h"
#include "platform/os2/os2_files.h"

namespace os2agent {
namespace {

using kel::EqualsIgnoreCaseAscii;

// Passed to both DosFindFirst2 calls so that hidden, system and directory entries are listed
// beside plain files; ControlFilter and Examine must see them to decide.
constexpr uint16_t kAttributeMask = 0x37;
constexpr uint32_t kInformationSize = 50;

// kLeadsToIncluded marks a directory that is not selected itself but lies above one that is: the
// walk enters it without returning it or its files.
enum class Decision { kInclude, kExclude, kLeadsToIncluded };

// A directory that waits on the stack or is being listed. The path may lack its final "/" until
// Step pops the level, and the pattern is appended to it to form the find specification.
struct ScanLevel {
  std::string path;
  std::string pattern = "*";
  bool root = false;
  int resource = 0;
  bool list_children = true;
  bool return_directory = true;
  // Subdirectories are still pushed when this is set; just the files are passed over.
  bool skip_files = false;
};

struct ScanControlView {
  uint32_t scan_type = 0;
  uint32_t first_access = 0, last_access = 0, first_create = 0, last_create = 0;
  uint32_t first_modify = 0, last_modify = 0;
  uint8_t scan_flag1 = 0, parents_only = 0, children_only = 0;
};

struct AgentScan {
  uint64_t session = 0;
  ScanControlView control;
  bool has_selection = false;
  std::vector<SelectionEntry> selection;
  // The last entry found. BuildResult and OpenScanCurrent read it after the step, so nothing may
  // overwrite it between steps.
  FILEFINDBUF entry{};
  HDIR find = 0;
  // Tells CloseFind whether there is a handle to close, so a second call does nothing.
  bool find_open = false;
  std::string current_name;
  bool is_directory = false;
  // Set by a rename and cleared by the next step. While it is set OpenScanCurrent refuses, since
  // entry still describes the old name.
  bool name_changed = false;
  // While set, the scan cannot step, end, delete or rename; CloseScanCurrent clears it.
  bool dataset_open = false;
  // 1 pops the next level, 2 starts listing the current one, 3 goes on with the open find. A
  // directory is returned with the state already at 2, so the next step lists it.
  int state = 1;
  ScanLevel current;
  // Last in, first out, which makes the walk depth-first: the subdirectory pushed last is visited
  // first, with everything below it, before its siblings.
  std::vector<ScanLevel> stack;
  int32_t name_space = 4;
};

// Guards the table, the sequence counter and the scans in the table. A scan still being built by
// ScanDataSetBegin is not shared yet and needs no lock.
std::mutex g_mu;
// Allocated once and not destroyed, so the table stays usable while other statics are torn down at
// exit. Callers hold g_mu.
std::map<uint32_t, std::unique_ptr<AgentScan>>& Scans() {
  static auto* scans = new std::map<uint32_t, std::unique_ptr<AgentScan>>;
  return *scans;
}
uint32_t g_next_sequence = 1;  // guarded by g_mu

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool StartsWithIgnoreCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCaseAscii(text.substr(0, prefix.size()), prefix);
}

// The scan's names: the case rules of the name space, "\" as "/", ":/" as ":".
std::string NormaliseScanName(int32_t name_space, std::string name) {
  return NormaliseSelectionName(name_space, 0, std::move(name));
}

// A name's "." and ".." components resolved by their text; ".." never climbs above the drive.
std::string CollapseDots(const std::string& name) {
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return name;
  std::vector<std::string> parts;
  std::string part;
  const std::string rest = name.substr(colon + 1);
  // The extra turn at i == rest.size() closes the last component, which has no "/" after it. For
  // "C:DIR/../../X" DIR is pushed and popped, the second ".." finds nothing to pop, and the result
  // is "C:X".
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/') {
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(rest[i]);
    }
  }
  std::string out = name.substr(0, colon + 1);
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (!rest.empty() && rest.back() == '/' && !parts.empty()) out += "/";
  return out;
}

// Reads up to offset 42, so the caller must supply at least 43 bytes; ScanDataSetBegin passes a
// zero-filled copy of 64.
ScanControlView ReadControl(const uint8_t* b) {
  ScanControlView v;
  v.scan_type = LoadLe32(b + 4);
  v.first_access = LoadLe32(b + 8);
  v.last_access = LoadLe32(b + 12);
  v.first_create = LoadLe32(b + 16);
  v.last_create = LoadLe32(b + 20);
  v.first_modify = LoadLe32(b + 24);
  v.last_modify = LoadLe32(b + 28);
  v.scan_flag1 = b[40];
  v.parents_only = b[41];
  v.children_only = b[42];
  return v;
}

// Maps a drive letter to its row in the resource table, A to 1 and Z to 26, or gives -1 for a
// non-letter or an unpublished drive. It takes ConfigLock itself, so callers must not hold it.
int PublishedDriveRow(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return -1;
  std::lock_guard<std::mutex> lock(ConfigLock());
  const int row = letter - 'A' + 1;
  return Tables().resources[row].published ? row : -1;
}

int32_t RowNameSpace(int row) {
  std::lock_guard<std::mutex> lock(ConfigLock());
  return row >= 0 && row < kResourceRows ? Tables().resources[row].name_space_type : 4;
}

bool HasType(const std::vector<SelectionEntry>& list, int32_t type) {
  for (const SelectionEntry& e : list)
    if (e.selection_type == type) return true;
  return false;
}

// The resource tests: false when the drive is excluded.
bool DrivePasses(const std::vector<SelectionEntry>& list, char letter) {
  letter = Upper(std::string(1, letter))[0];
  // One type 2 entry for the letter excludes the drive at once, even if a type 3 entry includes
  // it. As soon as the list has a type 3 entry, a drive must be named by one: with just "D:"
  // listed, C fails.
  bool includes = false, included = false;
  for (const SelectionEntry& e : list) {
    const char first = e.name.empty() ? 0 : Upper(e.name.substr(0, 1))[0];
    if (e.selection_type == 2 && first == letter) return false;
    if (e.selection_type == 3) {
      includes = true;
      included |= first == letter;
    }
  }
  return !includes || included;
}

// Compares by prefix, exclusions (type 4) first. With a single type 5 entry "C:DIR/SUB/", the
// paths "C:" and "C:DIR/" lead to it, "C:DIR/SUB/" and what lies below are included, and "C:X/" is
// excluded. Without type 5 entries, whatever is not excluded is included.
Decision DirectoryDecision(const std::vector<SelectionEntry>& list, const std::string& path) {
  for (const SelectionEntry& e : list)
    if (e.selection_type == 4 && StartsWithIgnoreCase(path, e.name)) return Decision::kExclude;
  if (!HasType(list, 5)) return Decision::kInclude;
  for (const SelectionEntry& e : list) {
    if (e.selection_type != 5) continue;
    if (StartsWithIgnoreCase(path, e.name)) return Decision::kInclude;
    if (StartsWithIgnoreCase(e.name, path)) return Decision::kLeadsToIncluded;
  }
  return Decision::kExclude;
}

// Types 9 and 8 match the terminal name, 17 and 16 the full name. If the list has including
// entries (9 or 17) one must match, and a matching excluding entry (8 or 16) still wins over it.
// Directory entries are not looked at here: in a walk, Step has already decided the level.
Decision FileDecision(const std::vector<SelectionEntry>& list, const std::string& terminal,
                      const std::string& full) {
  if (HasType(list, 9) || HasType(list, 17)) {
    bool passes = false;
    for (const SelectionEntry& e : list) {
      if (e.selection_type == 9 && SelectionNameMatches(e.name, terminal)) passes = true;
      if (e.selection_type == 17 && SelectionNameMatches(e.name, full)) passes = true;
    }
    if (!passes) return Decision::kExclude;
  }
  if (terminal == "COM1" || terminal == "COM2" || terminal == "LPT1" || terminal == "LPT2")
    return Decision::kExclude;
  for (const SelectionEntry& e : list) {
    if (e.selection_type == 8 && SelectionNameMatches(e.name, terminal)) return Decision::kExclude;
    if (e.selection_type == 16 && SelectionNameMatches(e.name, full)) return Decision::kExclude;
  }
  return Decision::kInclude;
}

// The selection decision for the scan's entry (a directory: its path; a file: its name under
// the level path).
Decision Select(const AgentScan& scan, bool directory, const std::string& entry_name) {
  std::string path = scan.current.path;
  // Level paths are written "C:/DIR/" but list entries "C:DIR/", so the "/" after the colon goes
  // before they are compared.
  for (size_t at; (at = path.find(":/")) != std::string::npos;) path.erase(at + 1, 1);
  const char letter = path.empty() ? 0 : path[0];
  std::string full = path + entry_name;
  // The final "/" keeps prefix tests on component borders: the entry "C:DIR/" must not catch a
  // directory "DIR2". An empty entry_name means the level itself, whose path ends in "/" already.
  if (directory && !entry_name.empty() && full.back() != '/') full += "/";
  // Device names are never data sets, with or without a selection list.
  if (!directory && (entry_name == "COM1" || entry_name == "COM2" || entry_name == "LPT1" ||
                     entry_name == "LPT2"))
    return Decision::kExclude;
  if (!scan.has_selection) return Decision::kInclude;
  if (!DrivePasses(scan.selection, letter)) return Decision::kExclude;
  if (directory) return DirectoryDecision(scan.selection, full);
  return FileDecision(scan.selection, entry_name, full);
}

// Puts the date in the high word, so that two stamps compare in time order as plain numbers.
uint32_t DosTime(uint16_t date, uint16_t time) {
  return static_cast<uint32_t>(date) << 16 | time;
}

enum class Filter { kAccept, kReject, kRejectDatesOnly };

// The date windows are tested last, so kRejectDatesOnly means that the kind and attribute tests
// have passed. Step relies on this to enter an old directory but not one shut out by its
// attributes.
Filter ControlFilter(const AgentScan& scan, const FILEFINDBUF& e) {
  const ScanControlView& c = scan.control;
  const bool directory = (e.attrFile & FILE_DIRECTORY) != 0;
  if (c.children_only && directory) return Filter::kReject;
  if (c.parents_only && !directory) return Filter::kReject;
  const uint32_t t = c.scan_type;
  if (!directory) {
    // With this bit a file is kept if its archive attribute is set, which marks it as changed; the
    // other bits tested here leave out files or directories that carry an attribute.
    if ((t & 0x02) && !(e.attrFile & FILE_ARCHIVED)) return Filter::kReject;
    if ((t & 0x04) && (e.attrFile & FILE_HIDDEN)) return Filter::kReject;
    if ((t & 0x10) && (e.attrFile & FILE_SYSTEM)) return Filter::kReject;
  } else {
    if ((t & 0x08) && (e.attrFile & FILE_HIDDEN)) return Filter::kReject;
    if ((t & 0x20) && (e.attrFile & FILE_SYSTEM)) return Filter::kReject;
  }
  if (DateOutsideRange(c.first_access, c.last_access, DosTime(e.fdateLastAccess, e.ftimeLastAccess)) ||
      DateOutsideRange(c.first_create, c.last_create, DosTime(e.fdateCreation, e.ftimeCreation)) ||
      DateOutsideRange(c.first_modify, c.last_modify, DosTime(e.fdateLastWrite, e.ftimeLastWrite)))
    return Filter::kRejectDatesOnly;
  return Filter::kAccept;
}

void CloseFind(AgentScan* scan) {
  if (scan->find_open) DosFindClose(scan->find);
  scan->find_open = false;
}

// Examines the listed entry: true when it is the step's data set.
bool Examine(AgentScan* scan) {
  const FILEFINDBUF& e = scan->entry;
  const std::string name(e.achName, e.cchName);
  if ((e.attrFile & FILE_DIRECTORY) != 0) {
    // The listing holds the directory itself and its parent; following them would make the walk
    // endless.
    if (name == "." || name == "..") return false;
    // The 1 counts the "/" that Step adds when the level is popped.
    if (scan->current.path.size() + name.size() + 1 > kMaxNameLength) {
      PostStatusLine("Scan: a name under " + scan->current.path + " is too long; skipped");
      return false;
    }
    const Decision d = Select(*scan, true, name);
    if (d == Decision::kExclude) return false;
    // The copy hands down the pattern and the resource; the fields set below are those that differ
    // for a child.
    ScanLevel child = scan->current;
    child.path += name;
    child.root = false;
    // A file pattern's level has this cleared, so the copy must set it again for the child.
    child.return_directory = true;
    // With bit 0x01 the subdirectory is returned but not entered. The starting level keeps its
    // default and is listed.
    child.list_children = (scan->control.scan_type & 0x01) == 0;
    child.skip_files = d == Decision::kLeadsToIncluded;
    scan->stack.push_back(std::move(child));
    return false;
  }
  // Comes after the directory branch, so that subdirectories of a level that merely leads to an
  // included one are still pushed.
  if (scan->current.skip_files) return false;
  if (scan->current.path.size() + name.size() > kMaxNameLength) {
    PostStatusLine("Scan: a name under " + scan->current.path + " is too long; skipped");
    return false;
  }
  scan->is_directory = false;
  if (ControlFilter(*scan, e) != Filter::kAccept) return false;
  if (Select(*scan, false, name) != Decision::kInclude) return false;
  scan->current_name = scan->current.path + name;
  return true;
}

// One step: 0 with the next data set, or the code that ends the walk.
uint32_t Step(AgentScan* scan) {
  for (;;) {
    if (scan->state == 1) {
      // The scan has one find handle, so the finished level's handle is closed before the next
      // level takes over.
      CloseFind(scan);
      if (scan->stack.empty()) return kScanComplete;
      scan->current = std::move(scan->stack.back());
      scan->stack.pop_back();
      if (scan->current.path.empty() || scan->current.path.back() != '/') scan->current.path += "/";
      const Decision d = Select(*scan, true, "");
      if (d == Decision::kExclude) continue;
      // Set again here because the levels pushed by ScanDataSetBegin have not been through
      // Examine.
      scan->current.skip_files = d == Decision::kLeadsToIncluded;
      if (!scan->current.return_directory) {
        scan->state = 2;
        continue;
      }
      // A drive root keeps this blank entry with zero times. Other directories are looked up
      // through "." to get their own attributes and times.
      scan->entry = FILEFINDBUF{};
      scan->entry.attrFile = FILE_DIRECTORY;
      if (!scan->current.root) {
        HDIR h = HDIR_CREATE;
        uint16_t count = 1;
        const std::string spec = AgentFormToOs2Path(scan->current.path) + ".";
        if (DosFindFirst2(spec.c_str(), &h, kAttributeMask, &scan->entry, sizeof scan->entry,
                          &count, 1) == NO_ERROR || h != HDIR_CREATE)
          DosFindClose(h);
        // Holds even if the lookup failed, so that ControlFilter treats the entry as a directory.
        // The name is blanked because the level path already carries it.
        scan->entry.attrFile |= FILE_DIRECTORY;
        scan->entry.cchName = 0;
        scan->entry.achName[0] = 0;
      }
      scan->is_directory = true;
      const Filter f = ControlFilter(*scan, scan->entry);
      if (f == Filter::kAccept && d == Decision::kInclude) {
        // Must be set before returning: the next call lists this directory, and RenameDataSet
        // reads state 2 as not yet listed.
        scan->state = 2;
        scan->current_name = scan->current.path;
        return 0;
      }
      // A directory that fails only a date window still leads to newer files below it.
      const bool enter = scan->current.skip_files || f == Filter::kRejectDatesOnly ||
                         d == Decision::kLeadsToIncluded ||
                         (scan->control.children_only && !scan->control.scan_flag1);
      // A directory left out with its contents goes back to state 1, which pops the next level.
      // With childrenOnly, directories are rejected by ControlFilter but still entered for their
      // files.
      scan->state = enter ? 2 : 1;
      continue;
    }
    if (scan->state == 2) {
      if (!scan->current.list_children) {
        scan->state = 1;
        continue;
      }
      const std::string spec = AgentFormToOs2Path(scan->current.path) + scan->current.pattern;
      scan->find = HDIR_CREATE;
      uint16_t count = 1;
      const APIRET rc =
          DosFindFirst2(spec.c_str(), &scan->find, kAttributeMask, &scan->entry,
                        sizeof scan->entry, &count, 1);
      // Noted before the result is looked at, so that a handle given out by a failing call is
      // closed too.
      scan->find_open = scan->find != HDIR_CREATE;
      if (rc != NO_ERROR) {
        // An empty listing is normal and stays silent. Other errors are posted, and the walk goes
        // on with the next level.
        if (rc != OS2_ERROR_NO_MORE_FILES)
          PostStatusLine("Scan: " + scan->current.path + " cannot be listed (error " +
                         std::to_string(rc) + ")");
        CloseFind(scan);
        scan->state = 1;
        continue;
      }
      scan->state = 3;
      if (Examine(scan)) return 0;
      continue;
    }
    uint16_t count = 1;
    // Whatever the error, it ends this level's listing and not the scan.
    if (DosFindNext(scan->find, &scan->entry, sizeof scan->entry, &count) != NO_ERROR) {
      CloseFind(scan);
      scan->state = 1;
      continue;
    }
    if (Examine(scan)) return 0;
  }
}

// Turns the entry left by a successful Step into reply form. A directory "C:/DIR/" goes out as
// "C:DIR/" and a root "C:/" as "C:"; a file "C:/DIR/F" goes out as "C:DIR/F", or as the bare "F"
// when scanFlag1 is set.
void BuildResult(AgentScan* scan, bool want_information, ScanResult* result) {
  std::string name = scan->current_name;
  for (char& c : name)
    if (c == '\\') c = '/';
  if (scan->is_directory) {
    for (size_t at; (at = name.find(":/")) != std::string::npos;) name.erase(at + 1, 1);
  } else if (scan->control.scan_flag1) {
    name.assign(scan->entry.achName, scan->entry.cchName);
  } else {
    const size_t colon = name.find(':');
    if (colon != std::string::npos && colon + 1 < name.size() && name[colon + 1] == '/')
      name.erase(colon + 1, 1);
  }
  DataSetNameList* list = nullptr;
  result->names.clear();
  if (NameListMakeSingle(&list, scan->name_space, 0, ":", "/", name.c_str()) == 0) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list);
    // The reply form starts at the list's second word, hence the 2. If the list could not be made,
    // names stays empty.
    result->names.assign(bytes + 2, bytes + 2 + list->dataSize);
  }
  FreeNameList(list);
  result->information.clear();
  if (!want_information) return;
  const FILEFINDBUF& e = scan->entry;
  uint8_t info[kInformationSize] = {};
  StoreLe16(info, kInformationSize + 1);
  StoreLe16(info + 2, 48);
  StoreLe32(info + 4, e.attrFile & 0x37);
  StoreLe32(info + 16, scan->is_directory ? 0 : e.cbFile);
  // Size in units of 4096 bytes, rounded up: 4097 gives 2, 4096 gives 1 and 0 gives 0. Dividing
  // first avoids the overflow that adding 4095 to a size near the 32-bit limit would cause.
  StoreLe32(info + 20, scan->is_directory ? 0 : (e.cbFile / 4096 + (e.cbFile % 4096 ? 1 : 0)));
  info[24] = 1;
  info[26] = scan->is_directory ? 1 : 0;
  StoreLe32(info + 32, DosTime(e.fdateLastAccess, e.ftimeLastAccess));
  StoreLe32(info + 36, DosTime(e.fdateCreation, e.ftimeCreation));
  StoreLe32(info + 40, DosTime(e.fdateLastWrite, e.ftimeLastWrite));
  // Leaves out the first word, so 48 bytes are returned and offsets in them are 2 lower than in
  // info.
  result->information.assign(info + 2, info + kInformationSize);
}

// Another session's sequence is answered like an unknown one. The caller holds g_mu, and the
// pointer is good while it does, unless Release is called.
AgentScan* Find(uint64_t session, uint32_t sequence) {
  auto it = Scans().find(sequence);
  if (it == Scans().end() || it->second->session != session) return nullptr;
  return it->second.get();
}

void Release(uint32_t sequence) {
  auto it = Scans().find(sequence);
  if (it == Scans().end()) return;
  CloseFind(it->second.get());
  Scans().erase(it);
}

}  // namespace

// Expands the pattern against the name and compares the result, ignoring ASCII case. "*.TXT"
// against "a.txt": the star copies "a", the rest is added literally, and "a.TXT" equals the name.
bool SelectionNameMatches(const std::string& pattern, const std::string& name) {
  if (!HasWildcard(pattern.c_str())) return EqualsIgnoreCaseAscii(pattern, name);
  std::string expansion;
  size_t p = 0, n = 0;
  // Length in bytes of the character at a position, so that a multi-byte character is copied
  // whole. The lower bound of 1 guarantees progress, and the callers cap the length at the end of
  // the string.
  auto char_len = [](const std::string& s, size_t at) {
    return static_cast<size_t>(std::max<int32_t>(1, NWCharLen(s.c_str() + at)));
  };
  while (p < pattern.size()) {
    if (expansion.size() > name.size()) return false;
    const char c = pattern[p];
    if (c == '*') {
      while (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '?')) ++p;
      // A star ends at the first occurrence of the character that follows it and tries no later
      // one: "*.TXT" does not match "A.B.TXT", where the star takes just "A".
      const char stop = p < pattern.size() ? pattern[p] : 0;
      while (n < name.size() && name[n] != '/' && name[n] != stop) {
        const size_t len = std::min(char_len(name, n), name.size() - n);
        expansion.append(name, n, len);
        n += len;
      }
    } else if (c == '?') {
      // At the end of the name "?" stands for nothing, so "A?" matches "A" as well as "AB".
      if (n < name.size()) {
        const size_t len = std::min(char_len(name, n), name.size() - n);
        expansion.append(name, n, len);
        n += len;
      }
      ++p;
    } else {
      const size_t len = std::min(char_len(pattern, p), pattern.size() - p);
      expansion.append(pattern, p, len);
      p += len;
      // Literals advance the name without being compared; a difference shows in the final
      // comparison.
      n += std::min(len, name.size() - std::min(n, name.size()));
    }
  }
  return EqualsIgnoreCaseAscii(expansion, name);
}

uint32_t ScanDataSetBegin(uint64_t session, int32_t name_space, const std::string& name,
                          const uint8_t* control, uint32_t control_size,
                          const std::vector<SelectionEntry>* selection, bool want_information,
                          uint32_t* sequence, ScanResult* result) {
  *sequence = 0;
  auto scan = std::make_unique<AgentScan>();
  scan->session = session;
  if (control != nullptr) {
    uint8_t copy[kScanControlCopy] = {};
    // A caller's shorter control block leaves the remaining bytes zero, so flags beyond its end
    // read as not set.
    std::memcpy(copy, control, std::min(control_size, kScanControlCopy));
    scan->control = ReadControl(copy);
    // parentsOnly with childrenOnly would reject files and directories alike.
    if (scan->control.children_only && (scan->control.parents_only || scan->control.scan_flag1))
      return kBadArgument;
  }
  if (name.size() > kMaxNameLength) return kInvalidPath;
  std::string normal = CollapseDots(NormaliseScanName(name_space, name));
  const bool resource = name_space == -2 || normal.size() == 2;
  if (selection != nullptr) {
    // Kept apart from the list itself, because Select distinguishes a missing list from an empty
    // one by this flag.
    scan->has_selection = true;
    for (const SelectionEntry& e : *selection)
      scan->selection.push_back({e.name_space_type, e.selection_type,
                                 NormaliseSelectionName(e.name_space_type, e.selection_type, e.name)});
  }
  if (resource) {
    if (EqualsIgnoreCaseAscii(normal, LoadText(kTextRefusedScanName1)) ||
        EqualsIgnoreCaseAscii(normal, LoadText(kTextRefusedScanName2)))
      return kNoSuchDataSet;
    int row = -1;
    {
      // The block releases ConfigLock before PublishedDriveRow and RowNameSpace below, which take
      // it themselves.
      std::lock_guard<std::mutex> lock(ConfigLock());
      for (int r = 0; r < kResourceRows && row < 0; ++r)
        if (Tables().resources[r].published && EqualsIgnoreCaseAscii(Tables().resources[r].name, normal))
          row = r;
    }
    if (row < 0) return kNoSuchDataSet;
    std::vector<int> rows;
    // Row 0 stands for the whole workstation: the published drives are pushed in letter order, so
    // the highest letter is popped and walked first.
    if (row == 0) {
      for (int r = 1; r <= 26; ++r)
        if (PublishedDriveRow(static_cast<char>('A' + r - 1)) == r) rows.push_back(r);
    } else {
      rows.push_back(row);
    }
    for (int r : rows) {
      ScanLevel level;
      level.path = std::string(1, static_cast<char>('A' + r - 1)) + ":/";
      level.root = true;
      level.resource = r;
      scan->stack.push_back(level);
    }
    // Names carry the drive's name space; the workstation's drives differ, the first decides.
    scan->name_space = rows.empty() ? 4 : RowNameSpace(rows.back());
  } else {
    if (normal.size() > 1 && normal.back() == '/' && normal[normal.size() - 2] != ':')
      normal.pop_back();
    const int row = PublishedDriveRow(normal.empty() ? 0 : normal[0]);
    // A path on a drive that is not published is no data set of this agent.
    if (row < 0) return kNoSuchDataSet;
    scan->name_space = RowNameSpace(row);
    FILESTATUS status{};
    const std::string os2 = AgentFormToOs2Path(normal);
    // Wildcards count just in the last component. In "C:DIR/F*" last is 5, the terminal "F*" is a
    // pattern, and "C:DIR/" is what gets queried.
    const size_t last = normal.find_last_of("/:");
    const bool pattern = HasWildcard(normal.c_str() + (last == std::string::npos ? 0 : last + 1));
    // A file pattern names no one file: its directory must exist.
    const std::string query = pattern ? AgentFormToOs2Path(normal.substr(0, last + 1)) : os2;
    if (DosQPathInfo(query.c_str(), 1, &status, sizeof status) != NO_ERROR) return kNoSuchDataSet;
    // The query described the directory; clearing its attributes sends the pattern down the file
    // branch.
    if (pattern) status.attrFile = 0;
    ScanLevel level;
    level.resource = row;
    if (status.attrFile & FILE_DIRECTORY) {
      level.path = Os2PathToAgentForm(os2) + "/";
      level.root = os2.size() == 3;
    } else {
      if (scan->control.parents_only) return kNoSuchDataSet;
      const size_t slash = normal.rfind('/');
      if (slash != std::string::npos) {
        level.path = normal.substr(0, slash + 1);
        // A plain file name serves as a pattern that finds itself: "C:DIR/F5" lists "F5" in
        // "C:DIR/".
        level.pattern = normal.substr(slash + 1);
      } else {
        const size_t colon = normal.rfind(':');
        level.path = normal.substr(0, 2);
        level.pattern = normal.substr(colon + 1);
      }
      // The pattern is listed once, with the directory first when scanFlag1 asks for it.
      level.return_directory = scan->control.scan_flag1 != 0;
    }
    scan->stack.push_back(level);
  }
  scan->state = 1;
  // The first step runs before registration, so a scan that selects nothing gets no sequence and
  // answers kNoSuchDataSet.
  if (Step(scan.get()) != 0) {
    CloseFind(scan.get());
    return kNoSuchDataSet;
  }
  BuildResult(scan.get(), want_information, result);
  std::lock_guard<std::mutex> lock(g_mu);
  uint32_t id = g_next_sequence++;
  // 0 means "no scan" to the callers, so it is skipped when the counter wraps.
  if (id == 0) id = g_next_sequence++;
  Scans()[id] = std::move(scan);
  *sequence = id;
  return 0;
}

uint32_t ScanNextDataSet(uint64_t session, uint32_t sequence, bool want_information,
                         ScanResult* result) {
  std::lock_guard<std::mutex> lock(g_mu);
  AgentScan* scan = sequence != 0 ? Find(session, sequence) : nullptr;
  if (scan == nullptr) return kBadSequence;
  if (scan->dataset_open) return kDataSetStillOpen;
  scan->name_changed = false;
  const uint32_t rc = Step(scan);
  if (rc != 0) {
    // The end of the walk frees the scan, so the caller need not end it, and a further call
    // answers kBadSequence.
    Release(sequence);
    return rc;
  }
  BuildResult(scan, want_information, result);
  return 0;
}

uint32_t ScanDataSetEnd(uint64_t session, uint32_t* sequence) {
  // Ending a scan that was not begun, or has already been ended through this variable, succeeds.
  if (*sequence == 0) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  AgentScan* scan = Find(session, *sequence);
  if (scan == nullptr) return kBadSequence;
  if (scan->dataset_open) return kDataSetStillOpen;
  Release(*sequence);
  *sequence = 0;
  return 0;
}

uint32_t IsDataSetExcluded(const std::vector<SelectionEntry>& restore, uint16_t is_parent,
                           const std::string& raw_name) {
  if (restore.empty() || raw_name.empty()) return 0;
  const int row = PublishedDriveRow(raw_name[0]);
  const int32_t name_space = row >= 0 ? RowNameSpace(row) : 0;
  // The list was normalised when it was installed; the name is, alike, before they meet.
  std::string name = NormaliseSelectionName(name_space, is_parent ? 4 : 0, raw_name);
  if (!DrivePasses(restore, name[0])) return kExcluded;
  // A directory that merely leads to an included one counts as excluded here, as no walk follows.
  if (is_parent) return DirectoryDecision(restore, name) == Decision::kInclude ? 0 : kExcluded;
  std::string parent, terminal;
  if (SeparateDataSetName(static_cast<uint32_t>(name_space), name.c_str(), &parent, &terminal) != 0)
    terminal = name;
  return FileDecision(restore, terminal, name) == Decision::kInclude ? 0 : kExcluded;
}

uint32_t DeleteDataSet(uint64_t session, uint32_t sequence) {
  std::lock_guard<std::mutex> lock(g_mu);
  AgentScan* scan = sequence != 0 ? Find(session, sequence) : nullptr;
  if (scan == nullptr) return kBadSequence;
  if (scan->dataset_open) return kDataSetStillOpen;
  const std::string os2 = AgentFormToOs2Path(scan->current_name);
  // DosRmDir removes empty directories only, so one with contents gives the "cannot be removed"
  // code.
  const APIRET rc = scan->is_directory ? DosRmDir(os2.c_str()) : DosDelete(os2.c_str());
  if (rc == NO_ERROR) return 0;
  return rc == OS2_ERROR_FILE_NOT_FOUND || rc == OS2_ERROR_PATH_NOT_FOUND ? kNoSuchDataSet
                                                                          : 0xFFFDFFF1;
}

uint32_t RenameDataSet(uint64_t session, uint32_t sequence, uint32_t name_space,
                       const char* new_name) {
  if (new_name == nullptr) return kBadArgument;
  if (name_space != 0 && name_space != 4) return kBadNameSpace;
  std::lock_guard<std::mutex> lock(g_mu);
  AgentScan* scan = sequence != 0 ? Find(session, sequence) : nullptr;
  if (scan == nullptr) return kBadSequence;
  if (scan->dataset_open) return kDataSetStillOpen;
  // A terminal name that is a path could move the data set anywhere on the drive.
  const std::string terminal = new_name;
  if (terminal.empty() || terminal == "." || terminal == ".." ||
      terminal.find_first_of("/\\:") != std::string::npos)
    return kInvalidPath;
  std::string parent, child;
  if (SeparateDataSetName(name_space, scan->current_name.c_str(), &parent, &child) != 0)
    return kInvalidPath;
  const std::string renamed = parent + terminal;
  if (renamed.size() > kMaxNameLength) return kInvalidPath;
  const std::string old_os2 = AgentFormToOs2Path(parent + child);
  const std::string new_os2 = AgentFormToOs2Path(renamed);
  // DosMove fails when the target exists, which protects a data set already bearing the new name.
  if (DosMove(old_os2.c_str(), new_os2.c_str()) != NO_ERROR) return kNoSuchDataSet;
  scan->name_changed = true;
  if (scan->is_directory && scan->state == 2) {
    // The directory was returned and is about to be listed: list it under its new name.
    scan->current.path = renamed + "/";
  }
  scan->current_name = scan->is_directory ? renamed + "/" : renamed;
  return 0;
}

uint32_t OpenScanCurrent(uint64_t session, uint32_t sequence, ScanCurrent* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  AgentScan* scan = sequence != 0 ? Find(session, sequence) : nullptr;
  if (scan == nullptr) return kBadSequence;
  if (scan->dataset_open) return kDataSetStillOpen;
  if (scan->name_changed) return kNoSuchDataSet;
  // The mark holds the scan in place while its data set is read; the caller must balance it with
  // CloseScanCurrent.
  scan->dataset_open = true;
  out->name = scan->current_name;
  out->is_directory = scan->is_directory;
  out->root = scan->is_directory && scan->current.root;
  out->name_space = scan->name_space;
  out->scan_type = scan->control.scan_type;
  out->scan_flag1 = scan->control.scan_flag1;
  const FILEFINDBUF& e = scan->entry;
  out->entry_name.assign(e.achName, e.cchName);
  out->size = e.cbFile;
  out->attributes = e.attrFile;
  const uint16_t dates[6] = {e.fdateCreation, e.ftimeCreation, e.fdateLastAccess,
                             e.ftimeLastAccess, e.fdateLastWrite, e.ftimeLastWrite};
  std::memcpy(out->dates, dates, sizeof dates);
  return 0;
}

void CloseScanCurrent(uint64_t session, uint32_t sequence) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (AgentScan* scan = Find(session, sequence)) scan->dataset_open = false;
}

// Open data sets do not hold a scan back here; a later CloseScanCurrent finds no scan and does
// nothing.
void ReleaseSessionScans(uint64_t session) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = Scans().begin(); it != Scans().end();) {
    if (it->second->session == session) {
      CloseFind(it->second.get());
      it = Scans().erase(it);
    } else {
      ++it;
    }
  }
}

int LiveScanCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(Scans().size());
}

}  // namespace os2agent
