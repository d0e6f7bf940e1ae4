/*
 * Rebuilds files and directories from backup records that arrive in pieces of any size.
 * OpenDataSetForRestore creates a RestoreSet, WriteDataSet feeds bytes to Run, and
 * CloseRestoreDataSet stamps the result and drops the set. Run decodes one field at a time and
 * HandleField moves the set through its states; the disk is first changed when the names section
 * ends, and a file is committed when the closing section ends. g_mu guards the two maps, not the
 * contents of a set. Directory times are kept per session until a later target lies outside the
 * directory or ReleaseSessionRestores runs.
 */
#include "os2agent/restore.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "nttsa/record/field_codec.h"
#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_utilities.h"
#include "os2agent/data_set.h"
#include "os2agent/name_operations.h"
#include "os2agent/scan.h"
#include "platform/core/file_xattrs.h"
#include "platform/os2/os2_files.h"

namespace os2agent {
namespace {

constexpr FixedWidthRule kRule = FixedWidthRule::kLowThreeBits;
// Checked on the name given at the open and again on the assembled path, which a parent or the
// record may have lengthened.
constexpr uint32_t kMaxRestoreName = 2047;
// These ids open and close the record of a root directory, whose times and attributes are not
// written back.
constexpr uint32_t kRootHeader = 0x81EFFC, kRootEnd = 0x81EFFB;

// A plain file passes kHeader, kNames, kCharacteristics, kAttributes, kStreamHeader, kRaw,
// kTrailer, kNext and kComplete. From kNext a further stream or section is routed back to its own
// state, and unknown sections detour through kSkipFields and kAfterSkip, with kSkipRaw between
// them when they carry raw data.
enum State : int {
  kFirst = 0, kHeader = 1, kNames = 2, kCharacteristics = 3, kAttributes = 4, kStreamHeader = 5,
  kTrailer = 8, kNext = 9, kRaw = 10, kComplete = 11, kSkipFields = 12, kSkipRaw = 13,
  kAfterSkip = 14,
};

// One open restore, owned by Sets() until it is closed or its session is released. A section's id
// comes at its start and again at its end, so in_section is what tells an opening id from a
// closing one.
struct RestoreSet {
  uint64_t session = 0;
  uint32_t mode = 0;
  std::string path;  // agent form
  bool name_set = false;
  char drive = 0;         // the drive the open named (0: the record's)
  size_t base_depth = 0;  // components of the parent a record's name may not climb above
  bool no_file = false, no_update = false, name_appended = false, not_restored = false;
  bool existed = false, skip_data = false, no_primary = false, no_attributes = false;
  bool in_section = false, take_end = false, committed = false;
  int state = kFirst;
  // Bytes at the end of the last write that did not yet make a whole field; the next write is
  // joined to them.
  std::vector<uint8_t> hold;
  // Both count down as raw bytes pass, so a stream may spread over many writes.
  uint64_t primary = 0, skip_count = 0;
  int32_t name_space = 0;
  uint16_t last_component = 0, k = 0;
  FILESTATUS status{};
  uint32_t skipped_section = 0;
  uint8_t stream_form = 0, stream_type = 0;
  bool ea_value = false;  // the current raw stream is an EA value
  kel::os2::PendingFile file;
  std::string os2_path;
  // The EA list being assembled; `ea_used` counts it as the 64,000-byte list would.
  bool ea_list = false;
  uint32_t ea_used = 0;
  std::vector<kel::os2::EaValue> eas;
};

std::mutex g_mu;
// The map is allocated once and never destroyed, so a thread still running at process exit cannot
// meet a destroyed map.
std::map<uint32_t, std::unique_ptr<RestoreSet>>& Sets() {
  static auto* sets = new std::map<uint32_t, std::unique_ptr<RestoreSet>>;
  return *sets;
}

// A handle of another session is treated as unknown. The lock covers the lookup alone; the pointer
// lasts until the set is closed or its session released.
RestoreSet* Find(uint64_t session, uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = Sets().find(handle);
  return it == Sets().end() || it->second->session != session ? nullptr : it->second.get();
}

// A restored directory's times and attributes wait in its session until nothing more is
// restored into it: every child written afterwards would change its write time again.
struct PendingDirectory {
  std::string path;      // agent form, confined to its drive
  std::string os2_path;  // looked up again, beneath the drive and without links, when applied
  FILESTATUS status{};
  uint32_t attributes = 0;
};

// Each session's kept directories, innermost last; under g_mu.
std::map<uint64_t, std::vector<PendingDirectory>>& Pending() {
  static auto* pending = new std::map<uint64_t, std::vector<PendingDirectory>>;
  return *pending;
}

// Whether `path` lies below the directory `directory` (names compare without case, as the
// drive's own lookups do).
bool Below(const std::string& path, std::string directory) {
  // Without the added separator "C:AB" would count as below "C:A". A drive alone, "C:", needs
  // none. A path equal to the directory is not below it, so restoring the same directory again
  // settles the earlier entry first.
  if (!directory.empty() && directory.back() != '/' && directory.back() != ':') directory += '/';
  return path.size() > directory.size() &&
         strncasecmp(path.c_str(), directory.c_str(), directory.size()) == 0;
}

void WriteBack(int fd, const FILESTATUS& status, uint32_t attributes);

void SettleDirectory(const PendingDirectory& directory) {
  APIRET error = NO_ERROR;
  const int fd = kel::os2::OpenOs2Path(directory.os2_path, O_RDONLY | O_DIRECTORY, &error);
  if (fd < 0) return;  // gone or replaced meanwhile: nothing to stamp
  WriteBack(fd, directory.status, directory.attributes);
  close(fd);
}

// Applies, innermost first, every kept directory of the session that `path` is not below
// (all of them when `everything`).
void SettleDirectories(uint64_t session, const std::string& path, bool everything) {
  std::vector<PendingDirectory> due;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = Pending().find(session);
    if (it == Pending().end()) return;
    std::vector<PendingDirectory>& kept = it->second;
    // Each kept directory lies below the one before it, so the search can stop at the first that
    // contains the path. With C:A/ and C:A/B/ kept, the target C:A/X releases C:A/B/ and leaves
    // C:A/ waiting.
    while (!kept.empty() && (everything || !Below(path, kept.back().path))) {
      due.push_back(std::move(kept.back()));
      kept.pop_back();
    }
    if (kept.empty()) Pending().erase(it);
  }
  // Done after the lock is released, so slow file system calls do not hold up other sessions.
  for (const PendingDirectory& directory : due) SettleDirectory(directory);
}

void DeferDirectory(uint64_t session, PendingDirectory directory) {
  // This keeps the list nested, and it has to come before the lock below, because
  // SettleDirectories takes g_mu itself and the mutex is not recursive.
  SettleDirectories(session, directory.path, false);
  std::lock_guard<std::mutex> lock(g_mu);
  Pending()[session].push_back(std::move(directory));
}

std::string ToAgentForm(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  for (size_t at; (at = name.find(":/")) != std::string::npos;) name.erase(at + 1, 1);
  return name;
}

// Counts the components that remain after "." and ".." are resolved, never going below 0:
// "C:A/../B" gives 1.
size_t Depth(const std::string& agent_path) {
  size_t depth = 0;
  const size_t colon = agent_path.find(':');
  std::string rest = colon == std::string::npos ? agent_path : agent_path.substr(colon + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") depth += part == ".." ? (depth > 0 ? -1 : 0) : 1;
    start = end + 1;
  }
  return depth;
}

bool DrivePublished(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return false;
  std::lock_guard<std::mutex> lock(ConfigLock());
  // Entry 1 of the resource table is drive A, so C is entry 3.
  return Tables().resources[letter - 'A' + 1].published != 0;
}

// The record's name made safe: on a published drive (the one opened, when the open named
// one), no ':' after the drive, no ".." above the parent or the drive root; "." and ".." are
// resolved here, so the file system never sees them. False when the name leads elsewhere.
bool ConfinePath(RestoreSet* d) {
  const std::string& p = d->path;
  if (p.size() > kMaxRestoreName || p.size() < 2 || p[1] != ':') return false;
  // Clearing bit 0x20 upper-cases an ASCII letter; whatever is not a letter after that is refused
  // by DrivePublished.
  const char letter = static_cast<char>(p[0] & ~0x20);
  if (!DrivePublished(letter)) return false;
  if (d->drive != 0 && letter != d->drive) return false;
  const std::string rest = p.substr(2);
  if (rest.find(':') != std::string::npos) return false;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (part == "..") {
      // With the parent C:A/ the base depth is 1: "C:A/../X" is refused because only A is left to
      // remove, while "C:A/B/../X" removes B and becomes "C:A/X".
      if (parts.size() <= d->base_depth) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out(1, letter);
  out += ':';
  // Parts A and B give "C:A/B", and a directory then gets a final '/'. The drive root stays "C:".
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (d->no_file && !parts.empty()) out += '/';
  d->path = out;
  return true;
}

// Integer data of 1, 2, 4 or 8 bytes (0 when empty); false for other sizes.
bool Value(const FieldInfo& f, uint64_t* v) {
  switch (f.size) {
    case 0: *v = 0; return true;
    case 1: *v = f.data[0]; return true;
    case 2: *v = LoadLe16(f.data); return true;
    case 4: *v = LoadLe32(f.data); return true;
    case 8: *v = LoadLe32(f.data) | static_cast<uint64_t>(LoadLe32(f.data + 4)) << 32; return true;
    default: return false;
  }
}

// A record timestamp as local DOS date and time words; before 1980 both 0. Timestamps given
// in UTC or another zone are turned into this machine's local time.
void TimestampToDos(const FieldInfo& f, uint16_t* date, uint16_t* time_word) {
  *date = *time_word = 0;
  // The fields read below take up bytes 0 to 8; a shorter value leaves both words 0.
  if (f.size < 9) return;
  EcmaTimestamp t{};
  t.type_and_zone = LoadLe16(f.data);
  t.year = static_cast<int16_t>(LoadLe16(f.data + 2));
  t.month = f.data[4];
  t.day = f.data[5];
  t.hour = f.data[6];
  t.minute = f.data[7];
  t.second = f.data[8];
  const int type = t.type_and_zone >> 12;
  int zone = t.type_and_zone & 0x0FFF;
  // The zone is a signed 12-bit number of minutes: 0xFC4 becomes 0xFC4 - 0x1000 = -60.
  if (zone & 0x800) zone -= 0x1000;
  const bool utc = type == 0;
  // The value -2047 means that no zone was given, so such a time is taken as already local, like
  // the types other than 0 and 1.
  const bool zoned = type == 1 && zone != -2047;
  if (utc || zoned) {
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    time_t when = timegm(&tm);
    // The zone is the offset from UTC, so it is subtracted: 12:00 at +60 is 11:00 UTC.
    if (zoned) when -= static_cast<time_t>(zone) * 60;
    struct tm local {};
    localtime_r(&when, &local);
    t.year = static_cast<int16_t>(local.tm_year + 1900);
    t.month = static_cast<uint8_t>(local.tm_mon + 1);
    t.day = static_cast<uint8_t>(local.tm_mday);
    t.hour = static_cast<uint8_t>(local.tm_hour);
    t.minute = static_cast<uint8_t>(local.tm_min);
    t.second = static_cast<uint8_t>(local.tm_sec);
  }
  uint32_t dos = 0;
  // A time that cannot be expressed in DOS form leaves both words at 0, which DosToUnix later
  // reads as no time at all.
  if (EcmaToDosTime(&t, &dos) != 0) return;
  *date = static_cast<uint16_t>(dos >> 16);
  *time_word = static_cast<uint16_t>(dos);
}

// Whether the field's size part is an inline value (its data is the size byte itself).
bool Inline(const uint8_t* at, uint32_t length) {
  while (length > 0 && *at == 0) ++at, --length;
  const uint32_t id = IdentifierLength(at, length);
  return id != 0 && id < length && at[id] >= 0xC0;
}

// Chooses the state for a section from its opening id. Sections without a handler are skipped
// whole, so unfamiliar ones do not end the restore.
int RouteSection(uint32_t id) {
  switch (id) {
    case 13: case 15: case kRootEnd: return kNext;
    case 19: return kCharacteristics;
    case 26: return kAttributes;
    case 29: return kStreamHeader;
    case 30: return kTrailer;
    default: return kSkipFields;
  }
}

// Adds an EA with an empty value; the value follows in field 28 or as a raw stream. The name ends
// at its first NUL and must have 1 to 255 characters. A list is started here if none is open,
// because a stream header can name an EA after the list of section 26 was already set.
uint32_t StartEa(RestoreSet* d, const FieldInfo& f) {
  const uint8_t* nul = f.size > 0 ? static_cast<const uint8_t*>(std::memchr(f.data, 0, f.size)) : nullptr;
  const size_t length = nul != nullptr ? static_cast<size_t>(nul - f.data) : f.size;
  if (length == 0 || length > 255) return kEaSetFailed;
  if (!d->ea_list) {
    d->ea_list = true;
    d->ea_used = 4;
    d->eas.clear();
  }
  // The count starts at 4, and each name adds 4 plus its field size, then the value its own size.
  // A 10-byte name field with a 20-byte value takes it from 4 to 18 and then 38.
  if (d->ea_used + 4 + f.size > kHoldBufferSize) return kEaSetFailed;
  d->ea_used += static_cast<uint32_t>(4 + f.size);
  d->eas.push_back({std::string(reinterpret_cast<const char*>(f.data), length), std::string()});
  return 0;
}

// Sets the assembled EAs on the restored file or directory.
uint32_t SetEaList(RestoreSet* d) {
  APIRET rc = NO_ERROR;
  if (d->no_file) {
    APIRET error = NO_ERROR;
    // A directory has no pending file, so it is opened by path just for this call.
    const int fd = kel::os2::OpenOs2Path(AgentFormToOs2Path(d->path), O_RDONLY | O_DIRECTORY, &error);
    rc = fd < 0 ? error : kel::os2::SetEas(fd, d->eas);
    if (fd >= 0) close(fd);
  } else {
    rc = d->file.fd < 0 ? OS2_ERROR_INVALID_HANDLE : kel::os2::SetEas(d->file.fd, d->eas);
  }
  // The list is dropped whether or not it was set, so the end of the record does not try the same
  // EAs again.
  d->ea_list = false;
  d->eas.clear();
  return rc == NO_ERROR ? 0 : kEaSetFailed;
}

// Marks the set so that a later write cannot commit the file and the close stamps nothing.
uint32_t FailNotRestored(RestoreSet* d, uint32_t code) {
  d->not_restored = true;
  return code;
}

// The names section is complete: the directory is made, or the file opened.
uint32_t NamesDone(const SessionIdentity& session, RestoreSet* d) {
  // The path must be confined before anything else uses it: the exclusion check, the kept
  // directories and every disk call below work on the resolved form.
  if (!ConfinePath(d)) return FailNotRestored(d, kBadRestoreName);
  std::vector<SelectionEntry> selection;
  bool check = false;
  if (RestoreSelection(session, &selection, &check) && check && !selection.empty() &&
      IsDataSetExcluded(selection, d->no_file ? 1 : 0, d->path) != 0)
    return FailNotRestored(d, kExcludedBySelection);
  // Nothing more goes into the kept directories this target is not below.
  SettleDirectories(d->session, d->path, false);
  d->os2_path = AgentFormToOs2Path(d->path);
  // The low four bits of the mode rule on existing targets: 2 refuses an existing file or
  // directory, 3 refuses an existing directory but still lets a file be replaced.
  const uint32_t low = d->mode & 0x0F;
  if (d->no_file) {
    std::string directory = d->os2_path;
    // MakeDirectory drops what follows the last backslash, so without this one it would create
    // only the parent.
    if (directory.empty() || directory.back() != '\\') directory += '\\';
    uint16_t existed = 0;
    const uint32_t rc = MakeDirectory(directory, &existed);
    d->existed = existed != 0;
    if (rc != 0) return FailNotRestored(d, kCannotMakeDirectory);
    if (d->existed && low == 3) return FailNotRestored(d, kDirectoryExists);
    if (d->existed && low == 2) return FailNotRestored(d, kDataSetExists);
    d->state = kCharacteristics;
    return 0;
  }
  FILESTATUS found{};
  d->existed = DosQPathInfo(d->os2_path.c_str(), 1, &found, sizeof found) == NO_ERROR &&
               !(found.attrFile & FILE_DIRECTORY);
  if (d->existed && low == 2) return FailNotRestored(d, kDataSetExists);
  if (!d->existed) {
    uint16_t ignored = 0;
    // Here the part after the last backslash is the file name, so this creates the missing
    // parents. A failure is left for the open below to report.
    MakeDirectory(d->os2_path, &ignored);
  }
  if (d->stream_form != 0) return FailNotRestored(d, kStreamFormUnsupported);
  // Replacement is requested only when the record has primary data; a record of attributes alone
  // does not ask for existing contents to be replaced.
  const uint16_t action = d->no_primary ? OPEN_ACTION_CREATE_IF_NEW
                                        : OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
  const APIRET rc = kel::os2::DosOpen(d->os2_path, action, &d->file);
  if (rc == OS2_ERROR_DISK_FULL) return FailNotRestored(d, kDiskFull);
  if (rc != NO_ERROR) return FailNotRestored(d, kDataSetInUse);
  d->state = kCharacteristics;
  return 0;
}

void SetWordPair(uint16_t* date, uint16_t* time_word, uint32_t dos) {
  *date = static_cast<uint16_t>(dos >> 16);
  *time_word = static_cast<uint16_t>(dos);
}

// One decoded field in the current state. *again asks for it to be handled once more (the
// state changed under it).
uint32_t HandleField(const SessionIdentity& session, RestoreSet* d, const FieldInfo& f,
                     bool is_inline, bool* again) {
  *again = false;
  const uint32_t id = f.fid;
  auto route = [&] {
    const int next = RouteSection(id);
    // Routing a field to the state that just refused it would loop forever. For example, id 13 in
    // a file's record maps from kNext back to kNext, so that section is skipped instead.
    d->state = next == d->state ? kSkipFields : next;
    d->in_section = false;
    d->skipped_section = 0;
    *again = true;
    return 0u;
  };
  uint64_t v = 0;
  switch (d->state) {
    case kHeader:
      if (!d->in_section) {
        // Id 14 starts a file, 12 a directory and kRootHeader a root directory.
        if (id != 14 && id != 12 && id != kRootHeader) return FailNotRestored(d, kNotHeader);
        d->no_file = id != 14;
        d->no_update = id == kRootHeader;
        d->in_section = true;
      } else if (id == 12 || id == 14 || id == kRootHeader) {
        d->in_section = false;
        d->state = kNames;
      } else if (id == 41 && f.size > 0) {
        // An inline value shares its byte with the size mark: 0xC3 & 0x3F = 3 sets both flags, no
        // primary data and no attributes.
        const uint8_t bits = is_inline ? (f.data[0] & 0x3F) : f.data[0];
        d->no_primary = bits & 1;
        d->no_attributes = bits & 2;
      } else if (id == 43 && f.size > 0) {
        d->stream_type = f.data[0];
      } else if (id == 44 && f.size > 0 && d->stream_type == 0) {
        d->stream_form = f.data[0];
      }
      return 0;
    case kNames:
      if (!d->in_section) {
        if (id != 16) return FailNotRestored(d, kSectionMissing);
        d->in_section = true;
        d->k = 0;
        d->name_appended = false;
        return 0;
      }
      if (id == 17) {
        // Names in a name space other than 0 or 4, or with an empty name space field, are passed
        // over by field 18.
        d->name_space = f.size > 0 && (f.data[0] == 0 || f.data[0] == 4) ? f.data[0] : -1;
      } else if (id == 39) {
        d->k = static_cast<uint16_t>(f.size / 2);
        // Field 39 is a list of 16-bit offsets, one for each component of the name; the last one
        // shows where the final component starts.
        if (d->k > 0) d->last_component = LoadLe16(f.data + 2 * (d->k - 1));
      } else if (id == 18) {
        // A name given at the open wins over the record's, and only the first usable name of the
        // section is taken.
        if (d->name_space == -1 || d->name_set || d->name_appended) return 0;
        const char* text = reinterpret_cast<const char*>(f.data);
        const std::string name(text, f.size > 0 ? strnlen(text, f.size) : 0);
        // An empty path takes the whole name. Otherwise, with "C:DIR/FILE" and offsets 0, 2 and 6,
        // only "FILE" is added to the parent's path. Without offsets the whole name is added; with
        // a single offset nothing is.
        if (d->path.empty()) d->path = name;
        else if (d->k == 0) d->path += name;
        else if (d->k > 1 && d->last_component < name.size()) d->path += name.substr(d->last_component);
        d->name_appended = true;
      } else if (id == 16) {
        d->in_section = false;
        return NamesDone(session, d);
      }
      return 0;
    case kCharacteristics:
      if (!d->in_section) {
        if (id != 19) return route();
        d->in_section = true;
        return 0;
      }
      switch (id) {
        case 20: d->status.attrFile |= FILE_DIRECTORY; break;
        case 23: d->status.attrFile |= FILE_READONLY; break;
        case 21: d->status.attrFile |= FILE_HIDDEN; break;
        case 25: d->status.attrFile |= FILE_SYSTEM; break;
        case 65: if (f.size == 2) d->status.fdateLastAccess = LoadLe16(f.data); break;
        case 81: if (f.size == 2) d->status.ftimeLastAccess = LoadLe16(f.data); break;
        case 68: TimestampToDos(f, &d->status.fdateLastAccess, &d->status.ftimeLastAccess); break;
        case 100: TimestampToDos(f, &d->status.fdateCreation, &d->status.ftimeCreation); break;
        case 116: TimestampToDos(f, &d->status.fdateLastWrite, &d->status.ftimeLastWrite); break;
        case 98: if (f.size == 4) SetWordPair(&d->status.fdateCreation, &d->status.ftimeCreation, LoadLe32(f.data)); break;
        case 114: if (f.size == 4) SetWordPair(&d->status.fdateLastWrite, &d->status.ftimeLastWrite, LoadLe32(f.data)); break;
        case 19:
          d->in_section = false;
          // The header flags tell which section comes next: attributes unless flagged absent, then
          // the data stream unless that is absent too, otherwise the closing section.
          d->state = !d->no_attributes ? kAttributes : d->no_primary ? kNext : kStreamHeader;
          break;
        default: break;
      }
      return 0;
    case kAttributes:
      if (!d->in_section) {
        if (id != 26) return route();
        // Mode bit 0x200 leaves EAs out. The opening field is handled again in kSkipFields, which
        // remembers its id and skips to the matching end.
        if ((d->mode & 0x200) || d->no_attributes) {
          d->state = kSkipFields;
          d->skipped_section = 0;
          *again = true;
          return 0;
        }
        d->in_section = true;
        d->ea_list = true;
        d->ea_used = 4;
        d->eas.clear();
        return 0;
      }
      if (id == 27) return StartEa(d, f);
      if (id == 28) {
        // A value belongs to the name before it, so a value without a name fails.
        if (d->eas.empty() || d->ea_used + f.size > kHoldBufferSize) return kEaSetFailed;
        d->eas.back().value.assign(reinterpret_cast<const char*>(f.data), f.size);
        d->ea_used += static_cast<uint32_t>(f.size);
      } else if (id == 26) {
        d->in_section = false;
        SetEaList(d);  // a section 26 that cannot be set does not stop the restore
        d->state = kStreamHeader;
      }
      return 0;
    case kStreamHeader:
      if (!d->in_section) {
        if (id != 29) return route();
        d->in_section = true;
        // 0xFF stands for not stated, so a stream whose header gives no type or form is skipped
        // rather than written.
        d->stream_type = d->stream_form = 0xFF;
        d->primary = 0;
        return 0;
      }
      if (id == 31) {
        static const char kPrimary[] = "PRIMARY DATA STREAM";
        if (f.size < 19 || strncasecmp(reinterpret_cast<const char*>(f.data), kPrimary, 19) != 0)
          d->stream_type = 0xFF;
      } else if (id == 43 && f.size > 0) {
        d->stream_type = f.data[0];
      } else if (id == 44 && f.size > 0) {
        d->stream_form = f.data[0];
      } else if (id == 32) {
        // Other agents give 8 bytes; a stream is skipped by its whole 64-bit size.
        if (Value(f, &v)) d->primary = v;
      } else if (id == 27) {
        if (!(d->mode & 0x200)) return StartEa(d, f);
      } else if (id == 29) {
        d->in_section = false;
        d->state = kRaw;
        // Data of a form other than 0 is never stored, but its bytes must still be consumed to
        // reach the trailer.
        d->skip_data = d->stream_form != 0;
        d->ea_value = false;
        if (d->stream_type == 0) {
          // Mode bit 0x100 restores no primary data; the stream is then read past.
          if ((d->mode & 0x100) || d->no_file || d->file.fd < 0) d->skip_data = true;
        } else if (d->stream_type == 10) {
          // Type 10 carries the value of the EA named last. With EAs left out by mode 0x200 no
          // name was recorded, so the stream is skipped instead of failing.
          if (!d->ea_list || d->eas.empty()) {
            if (!(d->mode & 0x200)) return kEaSetFailed;
            d->skip_data = true;
          } else if (d->ea_used + d->primary > kHoldBufferSize) {
            return kEaSetFailed;
          } else {
            // The whole stream size is counted in advance, so Run can append the pieces without
            // checking the limit again.
            d->ea_used += static_cast<uint32_t>(d->primary);
            d->ea_value = !d->skip_data;
          }
        } else {
          d->skip_data = true;
        }
      }
      return 0;
    case kTrailer:
      if (!d->in_section) {
        if (id != 30) return kSectionMissing;
        d->in_section = true;
      } else if (id == 30) {
        d->in_section = false;
        d->state = kNext;
      }
      return 0;
    case kNext: {
      // A file's record closes with 15, a directory's with 13 or kRootEnd.
      const bool end = d->no_file ? (id == 13 || id == kRootEnd) : id == 15;
      if (!d->in_section) {
        if (!end) return route();
        d->in_section = true;
        return 0;
      }
      if (!end) return 0;
      d->in_section = false;
      // Set before the steps that may fail, so bytes written after the closing section are refused
      // even when one of them did.
      d->state = kComplete;
      // EAs that came as streams are still waiting here. They go onto the file before it is
      // committed, and unlike those of section 26 a failure ends the restore.
      if (d->ea_list && SetEaList(d) != 0) return FailNotRestored(d, kEaSetFailed);
      if (!d->no_file && !d->not_restored) {
        if (kel::os2::CommitFile(&d->file) != NO_ERROR) return FailNotRestored(d, kDataSetInUse);
        d->committed = true;
      }
      return 0;
    }
    case kSkipFields:
      // The first field seen is the section's opening id, and the section lasts until that id
      // returns. Field 1 announces raw bytes, which must be passed by count because they are not
      // fields.
      if (d->skipped_section == 0) {
        d->skipped_section = id;
      } else if (id == 1) {
        if (Value(f, &v)) d->skip_count = v;
        d->state = kSkipRaw;
      } else if (id == d->skipped_section) {
        d->state = kAfterSkip;
        d->take_end = false;
      }
      return 0;
    case kAfterSkip:
      // After raw data the next field is the section's closing one and is dropped; the field after
      // it is routed.
      if (d->take_end) {
        d->take_end = false;
        return 0;
      }
      return route();
    default:
      return 0;
  }
}

uint32_t Run(const SessionIdentity& session, RestoreSet* d, const uint8_t* p, uint32_t count) {
  while (true) {
    if (d->state == kComplete) return count > 0 ? kPastRecordEnd : 0;
    if (d->state == kSkipRaw) {
      // The minimum is taken in 64 bits, so a skip of more than 4 GB is not cut short.
      const uint64_t n = std::min<uint64_t>(d->skip_count, count);
      d->skip_count -= n;
      p += n;
      count -= static_cast<uint32_t>(n);
      if (d->skip_count == 0) {
        d->state = kAfterSkip;
        d->in_section = false;
        d->take_end = true;
        continue;
      }
      return 0;
    }
    if (d->state == kRaw) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(d->primary, count));
      if (n > 0 && !d->skip_data) {
        if (d->ea_value) {
          d->eas.back().value.append(reinterpret_cast<const char*>(p), n);
        } else {
          uint32_t written = 0;
          const APIRET rc = kel::os2::DosWrite(d->file.fd, p, n, &written);
          // A file cut short is never given its name nor the original's times.
          if (written < n) return FailNotRestored(d, kDiskFull);
          if (rc != NO_ERROR)
            return FailNotRestored(d, rc == OS2_ERROR_DISK_FULL ? kDiskFull : kStreamFormUnsupported);
        }
      }
      d->primary -= n;
      p += n;
      count -= n;
      // This also holds for an empty stream, which moves on to the trailer at once without needing
      // any bytes.
      if (d->primary == 0) {
        d->state = kTrailer;
        continue;
      }
      return 0;
    }
    if (count == 0) return 0;
    FieldInfo f{};
    const uint32_t rc = DecodeField(p, count, &f, kRule);
    // A field that cannot be decoded yet, or is only partly here, is kept for the next write. One
    // that could never fit in the hold buffer is refused, so the kept bytes stay bounded.
    if (rc != 0 || f.remaining != 0) {
      if (rc == 0 && f.consumed + f.remaining > kHoldBufferSize) return kPastRecordEnd;
      if (count > kHoldBufferSize) return kPastRecordEnd;
      d->hold.assign(p, p + count);
      return 0;
    }
    const bool is_inline = Inline(p, f.consumed);
    p += f.consumed;
    count -= f.consumed;
    // Fields with id 0 carry nothing for the states and are passed over.
    if (f.fid == 0) continue;
    bool again = true;
    // Handling repeats while a field changes the state without being used up, so an opening id is
    // seen by the state it selects.
    while (again) {
      if (const uint32_t code = HandleField(session, d, f, is_inline, &again)) return code;
    }
  }
}

}  // namespace

uint32_t MakeDirectory(const std::string& os2_path, uint16_t* existed) {
  *existed = 1;
  std::string copy = os2_path;
  // The part after the last backslash is dropped: "C:\A\B\F.TXT" asks for the directory "C:\A\B".
  const size_t cut = copy.rfind('\\');
  const bool had_separator = cut != std::string::npos;
  if (had_separator) copy.resize(cut);
  // What is left is at most a drive, which is never created and counts as existing.
  if (copy.size() <= 2) return 0;
  FILESTATUS status{};
  const APIRET found = DosQPathInfo(copy.c_str(), 1, &status, sizeof status);
  if (found == NO_ERROR) return 0;
  if (!had_separator) return found;
  *existed = 0;
  if (DosMkDir(copy.c_str()) == NO_ERROR) return 0;
  if (copy.find('\\') != std::string::npos) {
    uint16_t ignored = 0;
    // When the first attempt fails, the parent is made the same way and the attempt repeated. For
    // "C:\A\B" with C:\A missing, the inner call creates C:\A. The recursion ends at an existing
    // level or at the drive.
    MakeDirectory(copy, &ignored);
    if (DosMkDir(copy.c_str()) == NO_ERROR) return 0;
  }
  return kCannotMakeDirectory;
}

// Prepares a set without changing the disk; the target is made when the record's names section
// ends. A parent handle supplies the leading path and must belong to the same session. On failure
// the handle stays 0, which WriteDataSet never accepts.
uint32_t OpenDataSetForRestore(uint64_t session, uint32_t parent, const std::string* name,
                               int32_t name_space, uint32_t mode, uint32_t* handle) {
  *handle = 0;
  auto d = std::make_unique<RestoreSet>();
  d->session = session;
  d->mode = mode;
  if (parent != 0) {
    RestoreSet* p = Find(session, parent);
    if (p == nullptr) return kBadDataSetHandle;
    d->path = p->path;
    if (!d->path.empty() && d->path.back() != ':' && d->path.back() != '/' && d->path.back() != '\\')
      d->path += '/';
    // Taken before any name is added, so ".." in the record cannot climb out of the parent.
    d->base_depth = Depth(d->path);
  }
  if (name != nullptr && !name->empty()) {
    if (name->size() > kMaxRestoreName) return kBadRestoreName;
    std::string normal = *name;
    const size_t colon = normal.find(':');
    // In name space 4 only the drive is upper-cased: "c:\dir\File" ends as "C:dir/File", and in
    // the others as "C:DIR/FILE".
    const size_t upto = name_space == 4 ? (colon == std::string::npos ? 0 : colon) : normal.size();
    for (size_t i = 0; i < upto; ++i)
      if (normal[i] >= 'a' && normal[i] <= 'z') normal[i] = static_cast<char>(normal[i] - 32);
    normal = ToAgentForm(normal);
    // A name that is already a directory gets a final '/'. Name space -2 skips this lookup, as
    // does a bare drive such as "C:".
    if (name_space != -2 && normal.size() != 2) {
      FILESTATUS status{};
      if (DosQPathInfo(AgentFormToOs2Path(normal).c_str(), 1, &status, sizeof status) == NO_ERROR &&
          (status.attrFile & FILE_DIRECTORY) && normal.back() != '/')
        normal += '/';
    }
    if (parent != 0) {
      // Under a parent only the terminal part is added, since the parent's path already holds the
      // rest.
      std::string head, terminal;
      if (SeparateDataSetName(static_cast<uint32_t>(name_space), normal.c_str(), &head, &terminal) == 0)
        d->path += terminal;
    } else {
      d->path = normal;
    }
    d->name_set = true;
  }
  // From here on the record's name must stay on this drive; ConfinePath compares the two.
  if (d->path.size() >= 2 && d->path[1] == ':') d->drive = static_cast<char>(d->path[0] & ~0x20);
  std::lock_guard<std::mutex> lock(g_mu);
  const uint32_t id = NewDataSetHandle();
  Sets()[id] = std::move(d);
  *handle = id;
  return 0;
}

uint32_t WriteDataSet(const SessionIdentity& session, uint32_t handle, uint32_t count,
                      const uint8_t* source) {
  RestoreSet* d = handle != 0 ? Find(session.session_id, handle) : nullptr;
  if (d == nullptr) return kBadDataSetHandle;
  if (d->state == kFirst) {
    d->hold.clear();
    d->hold.reserve(kHoldBufferSize);
    d->state = kHeader;
  }
  if (d->hold.empty()) return Run(session, d, source, count);
  std::vector<uint8_t> work;
  // The held bytes are moved out first because Run may fill d->hold again while it is still
  // reading from this buffer.
  work.swap(d->hold);
  work.insert(work.end(), source, source + count);
  return Run(session, d, work.data(), static_cast<uint32_t>(work.size()));
}

namespace {

// Local DOS date and time words as a Unix time; nullopt-like false for a date of 0.
bool DosToUnix(uint16_t date, uint16_t time_word, struct timespec* out) {
  if (date == 0) return false;
  uint16_t y, mo, dd, h, mi, s;
  SplitDosDateTime(static_cast<uint32_t>(date) << 16 | time_word, &y, &mo, &dd, &h, &mi, &s);
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = dd;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  out->tv_sec = mktime(&tm);
  out->tv_nsec = 0;
  return true;
}

// Times first: attributes written after them stamp the restored data as archived or not.
void WriteBack(int fd, const FILESTATUS& status, uint32_t attributes) {
  // DosToUnix leaves its output alone for a date of 0, so a time the record did not give stays
  // UTIME_OMIT and the file keeps its current one.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}}, created{};
  DosToUnix(status.fdateLastAccess, status.ftimeLastAccess, &times[0]);
  DosToUnix(status.fdateLastWrite, status.ftimeLastWrite, &times[1]);
  futimens(fd, times);
  if (DosToUnix(status.fdateCreation, status.ftimeCreation, &created))
    kel::WriteCreationTime(fd, kel::FileTimeFromUnix(created.tv_sec, 0));
  kel::WriteDosAttributes(fd, attributes);
}

}  // namespace

// The set is taken out of the map under the lock and finished outside it, so the handle is invalid
// from then on. A file is stamped only if its record was complete and committed; a directory's
// values are handed to DeferDirectory.
uint32_t CloseRestoreDataSet(uint64_t session, uint32_t* handle) {
  std::unique_ptr<RestoreSet> d;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = *handle != 0 ? Sets().find(*handle) : Sets().end();
    if (it == Sets().end() || it->second->session != session) return kBadDataSetHandle;
    d = std::move(it->second);
    Sets().erase(it);
  }
  // The directory flag only describes the entry and is not written. Mode 0x40 clears the archive
  // bit, and otherwise it is set unless 0x80 is given: a read-only file under mode 0 ends as
  // read-only and archived.
  uint32_t attributes = d->status.attrFile & ~FILE_DIRECTORY;
  if (d->mode & 0x40) attributes &= ~FILE_ARCHIVED;
  else if (!(d->mode & 0x80)) attributes |= FILE_ARCHIVED;
  if (!d->not_restored) {
    if (!d->no_file && d->committed) {
      WriteBack(d->file.fd, d->status, attributes);
    } else if (d->no_file && !d->no_update && !d->os2_path.empty()) {
      // Its children usually follow: the times wait until a target outside it or the end of
      // the session.
      DeferDirectory(session, {d->path, d->os2_path, d->status, attributes & ~FILE_ARCHIVED});
    }
  }
  // This comes last because WriteBack needs the descriptor that CloseFile gives up.
  kel::os2::CloseFile(&d->file);
  *handle = 0;
  return 0;
}

void ReleaseSessionRestores(uint64_t session) {
  std::unique_lock<std::mutex> lock(g_mu);
  for (auto it = Sets().begin(); it != Sets().end();) {
    if (it->second->session == session) {
      // Sets the session left open are closed without times or attributes.
      kel::os2::CloseFile(&it->second->file);
      it = Sets().erase(it);
    } else {
      ++it;
    }
  }
  // SettleDirectories locks g_mu itself, so it must be free before the call. The path is not
  // looked at when everything is settled.
  lock.unlock();
  SettleDirectories(session, std::string(), true);
}

}  // namespace os2agent
