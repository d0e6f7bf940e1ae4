/*
 * Answers questions about the workstation: its name, resources and name spaces, the size of a
 * drive, and the texts for types, options and error codes. Each operation returns a completion
 * code, 0 for success, and hands its results back through pointers. The configuration and the
 * resource table are shared and read under ConfigLock. The scans keep no state here: the caller
 * starts with sequence 0 and passes the changed value back for the next item.
 */
#include "os2agent/information.h"

#include <sys/statvfs.h>

#include <cstring>
#include <mutex>

#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "os2agent/agent_utilities.h"
#include "platform/core/ini_file.h"
#include "platform/core/machine.h"
#include "platform/netware/nwcalls.h"

namespace os2agent {
namespace {

using kel::EqualsIgnoreCaseAscii;

constexpr uint32_t kNoMoreData = 0xFFFDFFD2;
// Means an unknown resource, and also ends the resource scan.
constexpr uint32_t kNoSuchResource = 0xFFFDFFC5;
constexpr uint32_t kNoMoreNameSpaces = 0xFFFDFFD0;
// The same value as the dispatcher's kMalformedRequest, so a client cannot tell the two apart.
constexpr uint32_t kBadArgument = 0xFFFDFFDD;
constexpr size_t kMaxErrorText = 254;

// Returns a copy, so the caller needs no lock to use it. Must not be called with ConfigLock held:
// a std::mutex cannot be locked twice by one thread.
std::string WorkstationName() {
  std::lock_guard<std::mutex> lock(ConfigLock());
  return Tables().config.workstation_name;
}

std::string TextForNameSpace(int32_t type) {
  return LoadText(type == 0 ? kTextNameSpaceDos : type == 4 ? kTextNameSpaceOs2
                                                            : kTextNameSpaceOther);
}

}  // namespace

// There is one name to find, so a match moves the sequence from 0 to 1 and the next call answers
// kNoMoreData.
uint32_t ScanTargetServiceName(uint32_t* sequence, const char* pattern, std::string* name) {
  if (pattern == nullptr || name == nullptr) return kBadArgument;
  const std::string ws = WorkstationName();
  if (*sequence == 0) {
    const bool match = HasWildcard(pattern) ? MatchPattern(pattern, ws.c_str()) != 0
                                            : EqualsIgnoreCaseAscii(pattern, ws);
    if (match) {
      *sequence += 1;
      *name = ws;
      return 0;
    }
  }
  return kNoMoreData;
}

// The sequence is the next row to look at. With only rows 0 and 3 published, the first call leaves
// 1, the second skips two rows and leaves 4.
uint32_t ScanTargetServiceResource(uint32_t* sequence, std::string* name) {
  if (name == nullptr) return kBadArgument;
  std::lock_guard<std::mutex> lock(ConfigLock());
  for (;;) {
    if (*sequence >= static_cast<uint32_t>(kResourceRows)) return kNoSuchResource;
    const ResourceEntry& row = Tables().resources[*sequence];
    *sequence += 1;
    if (row.published) {
      *name = row.name;
      return 0;
    }
  }
}

// The workstation resource yields type 0, then type 4; any other resource yields its row's type
// once. The sequence 0xFFFFFFFF marks the end.
uint32_t ScanSupportedNameSpaces(uint32_t* sequence, const char* resource, int32_t* type,
                                 std::string* name) {
  if (resource == nullptr || name == nullptr) return kBadArgument;
  if (*sequence == 0xFFFFFFFFu) return kNoMoreNameSpaces;
  int32_t row_type = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(ConfigLock());
    for (const ResourceEntry& row : Tables().resources) {
      if (row.published && EqualsIgnoreCaseAscii(row.name, resource)) {
        row_type = row.name_space_type;
        found = true;
        break;
      }
    }
  }
  if (!found) return kNoSuchResource;
  if (EqualsIgnoreCaseAscii(resource, LoadText(kTextWorkstation))) {
    *type = *sequence == 0 ? 0 : 4;
    *sequence = *sequence == 0 ? 1 : 0xFFFFFFFFu;
  } else {
    *type = row_type;
    *sequence = 0xFFFFFFFFu;
  }
  *name = TextForNameSpace(*type);
  return 0;
}

uint32_t GetTargetResourceInfo(char* resource, ResourceInfo* info) {
  if (resource == nullptr) return kBadArgument;
  // Changes the caller's buffer; the comparisons below need capitals.
  NWLstrupr(resource);
  if (std::strcmp(resource, "WORKSTATION") == 0) return kBadArgument;
  if (std::strlen(resource) > 1 && resource[1] != ':') return kNoSuchResource;
  std::string directory;
  {
    std::lock_guard<std::mutex> lock(ConfigLock());
    bool published = false;
    for (int row = 1; row <= 26; ++row)
      if (Tables().resources[row].published && Tables().resources[row].name[0] == resource[0])
        published = true;
    if (!published) return kBadArgument;
  }
  for (const kel::DriveEntry& drive : kel::CurrentMachine()->drives())
    if (drive.letter == resource[0]) directory = drive.path;
  *info = ResourceInfo{};
  struct statvfs st;
  // A drive whose size cannot be read answers zeros.
  if (directory.empty() || statvfs(directory.c_str(), &st) != 0) return 0;
  // f_blocks and f_bavail count in units of f_frsize; f_bsize only stands in when that is 0.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  uint64_t total = st.f_blocks, available = st.f_bavail;
  // A unit too large for the 16-bit block size is given in smaller blocks, more of them.
  while (unit > 0x8000) {
    // A unit of 65536 with 1000 blocks becomes 32768 with 2000, the same total size.
    unit /= 2;
    total *= 2;
    available *= 2;
  }
  info->block_size = static_cast<uint16_t>(unit);
  info->total_blocks = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
  info->free_blocks = available > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(available);
  return 0;
}

uint32_t GetTargetServiceType(const char* name, std::string* type, std::string* version) {
  if (name == nullptr || type == nullptr || version == nullptr) return kBadArgument;
  std::lock_guard<std::mutex> lock(ConfigLock());
  const AgentConfig& c = Tables().config;
  if (!EqualsIgnoreCaseAscii(name, c.workstation_name)) return kBadArgument;
  *type = c.target_type;
  *version = c.version;
  return 0;
}

// Numbers 0 to 5, 11 and 12 have texts, 6 to 10 succeed with an empty one, and 13 to 31 and
// anything higher fail with different codes.
uint32_t GetTargetTypeString(uint8_t number, std::string* text, uint32_t* required,
                             uint32_t* disallowed) {
  if (text == nullptr) return kBadArgument;
  text->clear();
  if (required) *required = 0;
  if (disallowed) *disallowed = 0;
  if (number > 31) return 0xFFFDFFDB;
  if (number <= 5) *text = LoadText(1100 + number);
  else if (number <= 10) return 0;
  else if (number == 11) *text = LoadText(1106);
  else if (number == 12) *text = LoadText(1107);
  else return 0xFFFDFFBF;
  return 0;
}

// Texts are stored in pairs: number 3 takes 1204 and 1205.
uint32_t GetTargetSelectionTypeStr(uint8_t number, std::string* first, std::string* second) {
  if (first == nullptr || second == nullptr) return kBadArgument;
  if (number == 0 || number > 31) return 0xFFFDFFD9;
  first->clear();
  second->clear();
  if (number > 4) return 0xFFFDFFBE;
  *first = LoadText(1200 + 2 * (number - 1));
  *second = LoadText(1201 + 2 * (number - 1));
  return 0;
}

uint32_t GetOpenModeOptionString(uint8_t number, std::string* text) {
  if (text == nullptr) return kBadArgument;
  if (number > 23) return 0xFFFDFFDE;
  if (number > 1) return 0xFFFDFFCB;
  *text = LoadText(1500 + number);
  return 0;
}

uint32_t GetUnsupportedOptions(uint32_t* backup, uint32_t* restore) {
  if (backup) *backup = 0x18;
  if (restore) *restore = 0x6;
  return 0;
}

// The low byte of the code selects the message. The number shown is counted down from 0xFFFE00FE,
// so 0xFFFDFFD7 appears as 295.
uint32_t ConvertTSAError(uint32_t code, std::string* text) {
  if (text == nullptr) return kBadArgument;
  if (code < 0xFFFDFFB1u) return 0xFFFDFFB0;
  text->clear();
  const std::string message = LoadText(kTextCompletionBase | (code & 0xFF));
  // A missing message is recognised by its wording, the kTextNoText text.
  if (message == LoadText(kTextNoText)) return 0xFFFDFFB0;
  std::string type, version;
  {
    std::lock_guard<std::mutex> lock(ConfigLock());
    type = Tables().config.target_type;
    version = Tables().config.version;
  }
  *text = "(" + type + " " + version + " " + std::to_string(0xFFFE00FEu - code) + ") " + message;
  // The prefix comes first, so the cut shortens the message.
  if (text->size() > kMaxErrorText) text->resize(kMaxErrorText);
  return 0;
}

}  // namespace os2agent
