/*
 * Rebuilds one file, directory or hard link from a record stream. The parser calls OnSection and
 * OnField, which collect name, attributes, times and stream headers. The end of the first stream
 * header, or of the record, runs Finish, which finds the target and applies the open mode. Stream
 * data then passes through WriteBackup into a file that, unless it is changed in place, has no
 * name or a temporary one until EndRecord gives it the real one. Paths are walked one component at
 * a time without following links, and directory times are left to the session.
 */
#include "nttsa/kelsmant/sm_file_restore.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/sms/crc32.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/file_xattrs.h"
#include "platform/core/handle_table.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/backup.h"
#include "platform/win32/files/drive_path.h"
#include "platform/win32/files/file_names.h"
#include "platform/win32/files/file_object.h"
#include "platform/win32/files/files.h"

namespace {

// The low four bits choose one mode, and 0x100 is a flag beside it. For example, 0x104 means
// replace older items and leave the data streams out.
constexpr uint32_t kModeMask = 0xF;
constexpr uint32_t kModeKeepExisting = 2;
constexpr uint32_t kModeCreateParent = 3;
constexpr uint32_t kModeReplaceOlder = 4;
constexpr uint32_t kModeNoDataStreams = 0x100;

constexpr uint32_t kErrSparseUnsupported = kSmsErrSparseRestoreUnsupported;  // -391919
constexpr uint32_t kErrCrcMismatch = 0xFFFA0505;                              // -391931
constexpr uint32_t kErrUnrestorableStream = 0xFFFDFFB2;                       // -131150
constexpr uint32_t kNameBufferStart = 2048;
// This limit is in bytes of the Linux name, so a name whose characters take several bytes each
// reaches it with fewer than 255 characters.
constexpr size_t kMaxLinuxComponent = 255;
constexpr size_t kMaxWin32Path = 32767;

// Field 43 to the NT backup stream id; 0 for a stream type that is not restored.
uint32_t NtStreamIdOf(uint32_t type) {
  switch (type) {
    case sidf::kStreamTypeData: return BACKUP_DATA;
    case sidf::kStreamTypeExtendedAttributes: return BACKUP_EA_DATA;
    case sidf::kStreamTypeAlternateData: return BACKUP_ALTERNATE_DATA;
    case sidf::kStreamTypeSecurity: return BACKUP_SECURITY_DATA;
    default: return 0;
  }
}

// One step down a directory: never through a symbolic link, never out of `dir`.
int OpenBeneath(int dir, const std::string& name, uint64_t flags) {
  // O_NOFOLLOW guards only the last component. The resolve flags guard the whole path, which
  // matters because CachedDirectoryStillThere passes several components at once.
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // An empty name opens `dir` itself, which is how the drive's own directory is reached. Only an
    // interrupted call is repeated; any other failure comes back as -1 with errno set for the
    // caller.
    long fd = syscall(SYS_openat2, dir, name.empty() ? "." : name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// This path lets linkat give a name to a file that was opened without one. The link must be
// followed (AT_SYMLINK_FOLLOW), or the call would link the /proc entry instead of the file.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A name for a temporary entry of a directory, unique in this process and unlikely elsewhere.
std::string TemporaryName() {
  // The process id separates processes and the atomic counter separates threads and calls: process
  // 4211 gets ".kel-restore-4211-1.tmp", then ".kel-restore-4211-2.tmp".
  static std::atomic<uint32_t> counter{0};
  return ".kel-restore-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".tmp";
}

uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Zero stands for a time the record did not give. Such a time is left alone on the target.
bool HasTime(const FILETIME& t) { return FileTimeValue(t) != 0; }

FILETIME MtimeOf(const struct stat& st) { return kel::FileTimeOfTimespec(st.st_mtim); }

uint32_t WriteErrorCode(DWORD err) {
  if (err == ERROR_ACCESS_DENIED) return kSmsErrAccessDenied;
  if (err == ERROR_DISK_FULL) return kSmsErrOutOfDiskSpace;
  // This also covers a short write, where the last error need not be one of the two named above.
  return kSmsErrWriteFile;
}

// A name's text and its split form: the volume ("C:") and the components below it. Every
// component is one name the drive can hold, or the whole name is refused with -131108.
struct SplitName {
  std::u16string volume;
  std::vector<std::u16string> components;
};

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

uint32_t CheckComponent(const std::u16string& c) {
  // An empty component comes from two separators in a row. "." and ".." are refused because they
  // would name a place other than the one the text seems to give.
  if (c.empty() || c == u"." || c == u"..") return kSmsErrInvalidPath;
  for (char16_t ch : c) {
    if (ch == 0 || ch == u':' || IsSeparator(ch)) return kSmsErrInvalidPath;
  }
  std::string linux_name;
  if (!kel::LinuxNameFromWide(c, &linux_name) || linux_name.size() > kMaxLinuxComponent) {
    return kSmsErrInvalidPath;
  }
  return 0;
}

// Splits "C:DIR\FILE", "C:\DIR\FILE", "\\?\C:\DIR\" or a bare "FILE".
uint32_t SplitText(std::u16string text, SplitName* out) {
  if (text.compare(0, 4, u"\\\\?\\") == 0) text.erase(0, 4);
  // "C:\DIR\FILE" has its colon at 1, so the volume is "C:", `at` becomes 2 and then 3 past the
  // separator, and the rest splits into "DIR" and "FILE". Without a colon the volume stays empty,
  // and only a target below a given parent may have that.
  const size_t colon = text.find(u':');
  size_t at = 0;
  if (colon != std::u16string::npos) {
    out->volume = text.substr(0, colon + 1);
    if (colon != 1) return kSmsErrInvalidPath;  // a volume is one drive letter
    const char16_t letter = text[0];
    if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) {
      return kSmsErrInvalidPath;
    }
    at = colon + 1;
    // Only one separator is skipped here. A second one would start the rest and make an empty
    // component, which CheckComponent refuses.
    if (at < text.size() && IsSeparator(text[at])) ++at;
  }
  std::u16string rest = text.substr(at);
  if (!rest.empty() && IsSeparator(rest.back())) rest.pop_back();  // a directory's form
  // A bare "C:" or "C:\" succeeds with no components, which means the drive's own directory.
  if (rest.empty()) return 0;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::u16string component = rest.substr(start, end - start);
    if (uint32_t code = CheckComponent(component)) return code;
    out->components.push_back(std::move(component));
    if (end == rest.size()) break;
    start = end + 1;
  }
  return 0;
}

// The positions an entry gives must lie inside its name and come in pairs.
bool PositionsSound(const DataSetNameEntry& entry) {
  // Positions are byte offsets into the name, and a separator position of 0 means there is none.
  // "DIR/F" with length 5 has the pairs (0, 3) and (4, 0). Only the last pair may start right at
  // the end of the name.
  for (uint32_t i = 0; i < entry.positionCount; ++i) {
    const uint16_t name_at = NamePosition(entry, i);
    const uint16_t separator_at = SeparatorPosition(entry, i);
    if (name_at >= entry.nameLength && !(name_at == entry.nameLength && i + 1 == entry.positionCount)) {
      return false;
    }
    if (separator_at != 0 && (separator_at >= entry.nameLength || separator_at < name_at)) {
      return false;
    }
  }
  return true;
}

uint32_t EntryText(const DataSetNameEntry& entry, std::u16string* text) {
  if (!PositionsSound(entry)) return kSmsErrInvalidPath;
  if (entry.nameSpaceType == 5) {
    // Name space 5 holds 16-bit characters, low byte first, so an odd length cannot be a whole
    // name. They are put together from single bytes, and so need no alignment in the packed list.
    if (entry.nameLength % 2 != 0) return kSmsErrInvalidPath;
    text->resize(entry.nameLength / 2);
    for (size_t i = 0; i < text->size(); ++i) {
      (*text)[i] = static_cast<char16_t>(LoadLe16(entry.name + 2 * i));
    }
  } else {
    *text = kel::WideFromAnsi(std::string_view(entry.name, entry.nameLength));
  }
  return 0;
}

// Where a target stands: its directory (O_PATH) and its Linux name there. The directory is
// reached one component at a time from the drive's directory without following any link.
struct Place {
  // Place owns this descriptor and closes it. Code that keeps the descriptor must set it to -1
  // first, as PrepareTarget does.
  int dir = -1;
  std::string leaf;
  kel::DriveEntry drive;
  ~Place() {
    if (dir >= 0) close(dir);
  }
};

uint32_t DriveOf(const std::u16string& volume, kel::DriveEntry* drive) {
  if (volume.size() != 2) return kSmsErrVolumeNotFound;
  auto found = kel::FindDrive(static_cast<char>(volume[0]));
  if (!found || !kel::MediumPresent(*found)) return kSmsErrVolumeNotFound;
  *drive = *found;
  return 0;
}

std::u16string DirectoryKey(const SplitName& name) {
  // The last component is left out, so siblings share a key: "C:\DIR\A" and "C:\DIR\B" both give
  // "C:\DIR". The text is compared exactly, so another spelling of the same directory is simply
  // walked again.
  std::u16string key = name.volume;
  for (size_t i = 0; i + 1 < name.components.size(); ++i) key += u'\\' + name.components[i];
  return key;
}

// Whether the cached directory still stands where `name`'s directory is, beneath its drive: a
// local account could have moved it elsewhere since the last data set, and the next file must
// never follow it there.
bool CachedDirectoryStillThere(const DirectoryCache& cache, const SplitName& name) {
  const int drive = open(cache.drive.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (drive < 0) return false;
  std::string relative;
  for (size_t i = 0; i + 1 < name.components.size(); ++i) {
    std::string n;
    // The result needs no check, because SplitText accepts a component only after this same
    // conversion has succeeded.
    kel::LinuxNameFromWide(name.components[i], &n);
    relative += (relative.empty() ? "" : "/") + n;
  }
  const int now = OpenBeneath(drive, relative, O_PATH | O_DIRECTORY);
  close(drive);
  if (now < 0) return false;
  struct stat a, b;
  // Device and inode number together identify a directory, so one of the same name put in the old
  // one's place is noticed.
  const bool same = fstat(now, &a) == 0 && fstat(cache.fd, &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino;
  close(now);
  return same;
}

// Resolves `name`: every component but the last must be a directory; missing ones are made
// when `make_parents`. A symbolic link on the way is refused. With `cache`, the directory comes
// from it when it holds the same one, and goes into it otherwise.
uint32_t ResolvePlace(const SplitName& name, bool make_parents, Place* place,
                      DirectoryCache* cache = nullptr) {
  std::u16string key;
  if (cache != nullptr) {
    key = DirectoryKey(name);
    // A stale entry is dropped here, and the code below then walks the path afresh and fills the
    // cache again.
    if (cache->fd >= 0 && cache->key == key && !CachedDirectoryStillThere(*cache, name)) {
      close(cache->fd);
      cache->fd = -1;
    }
    if (cache->fd >= 0 && cache->key == key) {
      // The place gets a duplicate because it closes its descriptor when it goes, while the
      // cache's own must stay open for the next data set.
      place->dir = fcntl(cache->fd, F_DUPFD_CLOEXEC, 0);
      if (place->dir < 0) return kSmsErrOpenStream;
      place->drive = cache->drive;
      std::string leaf;
      if (!name.components.empty()) kel::LinuxNameFromWide(name.components.back(), &leaf);
      place->leaf = leaf;
      return 0;
    }
  }
  if (uint32_t code = DriveOf(name.volume, &place->drive)) return code;
  int dir = open(place->drive.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return kSmsErrVolumeNotFound;
  std::vector<std::string> linux_names;
  for (const std::u16string& c : name.components) {
    std::string n;
    kel::LinuxNameFromWide(c, &n);
    linux_names.push_back(std::move(n));
  }
  const size_t parents = linux_names.empty() ? 0 : linux_names.size() - 1;
  for (size_t i = 0; i < parents; ++i) {
    int next = OpenBeneath(dir, linux_names[i], O_PATH | O_DIRECTORY);
    if (next < 0 && errno == ENOENT && make_parents) {
      // EEXIST is accepted because something may have appeared since the failed open. The entry is
      // opened again under the same rules, so a symbolic link put there meanwhile is still
      // refused.
      if (mkdirat(dir, linux_names[i].c_str(), 0777) != 0 && errno != EEXIST) {
        close(dir);
        return kSmsErrCreateDirectory;
      }
      next = OpenBeneath(dir, linux_names[i], O_PATH | O_DIRECTORY);
    }
    if (next < 0) {
      // errno is saved because fstatat may overwrite it. The open can answer ENOTDIR both for a
      // symbolic link and for a plain file, so the entry itself is looked at to tell a link on the
      // way from a wrong kind of object.
      int err = errno;
      struct stat st;
      if (err == ENOTDIR && fstatat(dir, linux_names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      close(dir);
      if (err == ELOOP || err == EXDEV) return kSmsErrInvalidPath;  // a link on the way
      if (err == ENOENT) return kSmsErrInvalidPath;
      if (err == EACCES || err == EPERM) return kSmsErrAccessDenied;
      return kSmsErrCreateDirectory;  // something other than a directory stands there
    }
    close(dir);
    dir = next;
  }
  place->dir = dir;
  place->leaf = linux_names.empty() ? std::string() : linux_names.back();
  if (cache != nullptr) {
    // Failing to duplicate the descriptor is no error for this target. The cache keeps what it
    // had, and the next data set walks the path again.
    const int kept = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) {
      if (cache->fd >= 0) close(cache->fd);
      cache->fd = kept;
      cache->key = key;
      cache->drive = place->drive;
    }
  }
  return 0;
}

std::u16string Win32PathOf(const SplitName& name) {
  // SplitText takes this form apart again, which Open, MakeHardLink and SettleDirectory rely on
  // when they get back a stored path. No components give "\\?\C:\".
  std::u16string path = u"\\\\?\\" + name.volume + u"\\";
  for (size_t i = 0; i < name.components.size(); ++i) {
    if (i != 0) path += u'\\';
    path += name.components[i];
  }
  return path;
}

uint32_t FieldEvent(void* context, const FieldInfo& field, bool* stop) {
  return static_cast<SMFileRestore*>(context)->OnField(field, stop);
}

}  // namespace

// ---- Directory times -----------------------------------------------------------------------

DirectoryCache::~DirectoryCache() {
  if (fd >= 0) close(fd);
}

// Applies the times and attributes that EndRecord deferred. The path is resolved again, without
// making missing parents. A directory that can no longer be reached is left as it is, and no
// failure is reported.
void SettleDirectory(const PendingDirectory& directory) {
  SplitName name;
  if (SplitText(directory.path, &name) != 0) return;
  Place place;
  if (ResolvePlace(name, false, &place) != 0) return;
  int fd = OpenBeneath(place.dir, place.leaf, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  struct timespec times[2];
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  // UTIME_OMIT makes futimens leave a time unchanged. It stays in place for a time whose stored
  // value is 0, that is, one the record did not carry.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (directory.access != 0) {
    kel::UnixFromFileTime(directory.access, &seconds, &nanoseconds);
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanoseconds;
  }
  if (directory.write != 0) {
    kel::UnixFromFileTime(directory.write, &seconds, &nanoseconds);
    times[1].tv_sec = seconds;
    times[1].tv_nsec = nanoseconds;
  }
  futimens(fd, times);
  if (directory.creation != 0) kel::WriteCreationTime(fd, directory.creation);
  kel::WriteDosAttributes(fd, directory.attributes & kel::kDosStoredBits);
  close(fd);
}

// ---- SMFileRestore --------------------------------------------------------------------------

SMRestoreDataSet* NewFileRestore(SMRestoreSession* session, uint32_t* code) {
  auto* restore = new (std::nothrow) SMFileRestore(session);
  *code = restore == nullptr ? kSmsErrOutOfMemory : 0;
  return restore;
}

SMFileRestore::SMFileRestore(SMRestoreSession* session) : SMRestoreDataSet(session) {
  parser_.SetFieldCallback(&FieldEvent, this);
}

SMFileRestore::~SMFileRestore() {
  // An unfinished file never takes its name: its temporary file goes.
  DiscardTemporary();
  if (parent_fd_ >= 0) close(parent_fd_);
}

void SMFileRestore::DiscardTemporary() {
  // The order matters: the abort call of BackupWrite needs the handle still open to release its
  // context, and the unlink needs parent_fd_. An unnamed file vanishes when its last descriptor
  // closes; only a named one must be unlinked. A second call finds nothing left to do.
  if (file_handle_ != INVALID_HANDLE_VALUE) {
    if (backup_context_ != nullptr) {
      DWORD n = 0;
      BackupWrite(file_handle_, nullptr, 0, &n, TRUE, FALSE, &backup_context_);
    }
    CloseHandle(file_handle_);
    file_handle_ = INVALID_HANDLE_VALUE;
  }
  if (file_fd_ >= 0) {
    close(file_fd_);
    file_fd_ = -1;
  }
  if (temporary_named_ && parent_fd_ >= 0) unlinkat(parent_fd_, temporary_name_.c_str(), 0);
  temporary_named_ = false;
}

uint32_t SMFileRestore::ValidateAsParent() {
  // State 1 means that the target exists. Only a directory that is really there can take children.
  return target_state_ == 1 && target_is_directory_ ? 0 : kSmsErrInvalidPath;
}

// A parent supplies the volume and leading components, which SetTargetName then extends by one.
// When `names` is null, the name is taken later from the record's names section.
uint32_t SMFileRestore::Open(SMRestoreDataSet* parent, DataSetNameList* names, uint32_t mode,
                             uint32_t check_crc) {
  mode_ = mode;
  check_crc_ = check_crc;
  if (parent != nullptr) {
    auto* directory = dynamic_cast<SMFileRestore*>(parent);
    if (directory == nullptr) return kSmsErrInvalidDataSetHandle;
    SplitName split;
    if (SplitText(directory->path_, &split) != 0) return kSmsErrInvalidPath;
    volume_ = split.volume;
    components_ = split.components;
    parent_given_ = true;
  }
  if (names != nullptr) return SetTargetName(names);
  return 0;
}

uint32_t SMFileRestore::SetTargetName(DataSetNameList* names) {
  DataSetNameEntry entry;
  bool found = false;
  // The first name space found wins, so the 16-bit name (5) is preferred and -2 is the last
  // resort.
  for (int32_t ns : {5, 4, 0, -2}) {
    if (NameListFind(names, ns, &entry) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return kSmsErrInvalidNameSpace;
  std::u16string text;
  if (uint32_t code = EntryText(entry, &text)) return code;
  SplitName split;
  if (uint32_t code = SplitText(text, &split)) return code;
  // With the parent "C:\DIR", the name "C:\OLD\F" becomes "C:\DIR\F".
  if (parent_given_) {
    // Below a parent only the last component counts: the parent chose the place.
    if (!split.components.empty()) components_.push_back(split.components.back());
  } else {
    if (split.volume.empty()) return kSmsErrInvalidPath;
    volume_ = split.volume;
    components_ = split.components;
  }
  SplitName whole{volume_, components_};
  path_ = Win32PathOf(whole);
  if (path_.size() > kMaxWin32Path) return kSmsErrInvalidPath;
  name_set_ = true;
  return 0;
}

uint32_t SMFileRestore::OnField(const FieldInfo& field, bool* stop) {
  // A field is understood by the section it stands in, so the handler is chosen by the section the
  // parser has open.
  switch (parser_.open_section()) {
    case sidf::kNames: return OnNameField(field);
    case sidf::kCharacteristics: return OnCharacteristicsField(field, stop);
    case sidf::kStreamHeader: return OnStreamHeaderField(field, stop);
    case sidf::kStreamTrailer: return OnStreamTrailerField(field, stop);
    default: return 0;  // field 41 of the header and directory sections has no effect
  }
}

// Rebuilds a name list from the record, one entry at a time. name_state_ is 0 between entries, 1
// after the type, 2 after the positions and 3 after the separators. The name closes the entry from
// state 1 or 3 and returns to 0; any other order is refused, so positions never come without their
// separators.
uint32_t SMFileRestore::OnNameField(const FieldInfo& field) {
  // The list being assembled: head, then entries as name_list.h lays them out.
  if (field.fid == sidf::kSectionLength || field.fid == sidf::kNamesMarker) return 0;
  // The field is copied in one go, so a part of one that is still arriving is refused.
  if (field.remaining != 0) return kSmsErrInvalidPath;
  const uint32_t size = static_cast<uint32_t>(field.size);
  auto put16 = [&](uint16_t v) {
    name_buffer_.push_back(static_cast<uint8_t>(v));
    name_buffer_.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v));
    put16(static_cast<uint16_t>(v >> 16));
  };
  switch (field.fid) {
    case sidf::kNameSpaceType:
      if (name_state_ != 0) return kSmsErrInvalidPath;
      if (name_buffer_[4] == kNameListMaxNames) return kSmsErrInvalidPath;
      // An entry starts with the 4-byte type and 4 zero bytes, so its position count is at offset
      // 8. The offset is kept as an index because the buffer may move when it grows.
      entry_start_ = name_buffer_.size();
      put32(SMSidfParser::ValueOf(field));
      put32(0);
      name_buffer_.push_back(0);  // positions, filled by 39
      name_state_ = 1;
      return 0;
    case sidf::kNamePositions:
      // A position takes two bytes: a field of 6 bytes holds 3 positions, and the separators that
      // follow must then be 6 bytes as well.
      if (name_state_ != 1 || size % 2 != 0 || size / 2 > kNameListMaxPositions) {
        return kSmsErrInvalidPath;
      }
      name_buffer_[entry_start_ + 8] = static_cast<uint8_t>(size / 2);
      name_buffer_.insert(name_buffer_.end(), field.data, field.data + size);
      name_state_ = 2;
      return 0;
    case sidf::kSeparatorPositions:
      if (name_state_ != 2 || size != 2u * name_buffer_[entry_start_ + 8]) {
        return kSmsErrInvalidPath;
      }
      name_buffer_.insert(name_buffer_.end(), field.data, field.data + size);
      name_state_ = 3;
      return 0;
    case sidf::kName: {
      if (name_state_ == 0 || name_state_ == 2) return kSmsErrInvalidPath;
      const int32_t ns = static_cast<int32_t>(LoadLe32(&name_buffer_[entry_start_]));
      const uint32_t terminator = ns == 5 ? 2 : 1;
      // The 2 bytes of the length and the terminator count too, so the finished list stays below
      // the limit and its size fits the 16-bit head.
      if (name_buffer_.size() + 2 + size + terminator >= kNameListMaxSize) {
        return kSmsErrInvalidPath;
      }
      put16(static_cast<uint16_t>(size));
      name_buffer_.insert(name_buffer_.end(), field.data, field.data + size);
      for (uint32_t i = 0; i < terminator; ++i) name_buffer_.push_back(0);
      // Byte 4 of the head counts the entries and is raised only when an entry is whole.
      ++name_buffer_[4];
      name_state_ = 0;
      return 0;
    }
    default:
      return kSmsErrInvalidPath;
  }
}

uint32_t SMFileRestore::OnCharacteristicsField(const FieldInfo& field, bool*) {
  auto ecma = [&](FILETIME* out) {
    // A time that is too short or comes in pieces is ignored. The target keeps zero there, which
    // later means "not given".
    if (field.size < SMEcmaTime::kBytes || field.remaining != 0) return;
    SMEcmaTime t;
    t.SetBytes(field.data);
    t.ToFileTime(out);
  };
  auto dos = [&](uint32_t value, FILETIME* out) {
    SMEcmaTime t;
    t.SetFromDos(value);
    t.ToFileTime(out);
  };
  const uint32_t value = SMSidfParser::ValueOf(field);
  switch (field.fid) {
    case sidf::kDirectoryFlag: attributes_ |= FILE_ATTRIBUTE_DIRECTORY; break;
    case sidf::kHiddenFlag: attributes_ |= FILE_ATTRIBUTE_HIDDEN; break;
    case sidf::kArchiveFlag: attributes_ |= FILE_ATTRIBUTE_ARCHIVE; break;
    case sidf::kReadOnlyFlag: attributes_ |= FILE_ATTRIBUTE_READONLY; break;
    case sidf::kSystemFlag: attributes_ |= FILE_ATTRIBUTE_SYSTEM; break;
    case sidf::kCreationTime: ecma(&creation_time_); break;
    case sidf::kAccessTime: ecma(&access_time_); break;
    case sidf::kModifyTime: ecma(&write_time_); break;
    case sidf::kCreationDosDateTime: dos(value, &creation_time_); break;
    case sidf::kModifyDosDateTime: dos(value, &write_time_); break;
    // The field holds only a date, which belongs in the upper half of a DOS date and time. 0x2821
    // becomes 0x28210000, the same day with a zero time part.
    case sidf::kAccessDosDate: dos(value << 16, &access_time_); break;
    case sidf::kFileIndex: {
      uint64_t index = 0;
      if (SMSidfParser::U64Of(field, &index) == 0) file_index_ = index;
      break;
    }
    case sidf::kLinkCount: link_count_ = value; break;
    case sidf::kVolumeSerial: volume_serial_ = value; break;
    case sidf::kFileIndex32: file_index_ = value; break;
    default: break;
  }
  return 0;
}

// Sections arrive twice, at their begin and at their end. The first must open a record or be a
// registry header, and once the record has ended only end marks are accepted. The heavy work hangs
// on the end phase, when the fields of the section are known.
uint32_t SMFileRestore::OnSection(const FieldInfo& field, uint32_t phase, bool* stop) {
  const uint32_t id = field.fid;
  const bool begin = phase == SMSidfParser::kPhaseBegin;
  if (first_section_ == 0) {
    if (!begin) return 0;
    if (id == sidf::kRegistryHeader) {
      // The stream is a hive: a registry restore takes this handle and the same bytes.
      const uint32_t code = session_->ReplaceWithRegistryRestore(mode_, this);
      if (code != 0) return code;
      *stop = true;
      return 0;
    }
    if (id != sidf::kDirectoryBegin && id != sidf::kScanTopBegin && id != sidf::kHeader) {
      return kSmsErrInvalidDataSetType;
    }
    first_section_ = id;
    record_open_ = true;
    if (id != sidf::kHeader) return DirectoryBegin();
    return 0;
  }
  if (!record_open_) {
    // Only the end marks of a record may follow its end.
    if (id == sidf::kRecordEnd || id == sidf::kDirectoryEnd || id == sidf::kScanTopEnd) {
      if (begin) parser_.Skip();
      return 0;
    }
    return kSmsErrInvalidDataSetType;
  }
  switch (id) {
    case sidf::kDirectoryBegin:
    case sidf::kScanTopBegin:
      return begin ? DirectoryBegin() : 0;
    case sidf::kDirectoryEnd:
    case sidf::kScanTopEnd:
    case sidf::kRecordEnd:
      // The record counts as whole only once its end field is in.
      return begin ? 0 : EndRecord();
    case sidf::kHeader:
      return 0;
    case sidf::kNames:
      if (begin) {
        // The head starts as zeros, so the entry count at byte 4 starts at 0.
        name_buffer_.assign(kNameListHeadSize, 0);
        name_buffer_.reserve(kNameBufferStart);
        name_state_ = 0;
        return 0;
      }
      if (name_state_ != 0) return kSmsErrInvalidPath;
      // A name already set through Open wins, and the record's own names are then read but not
      // used.
      if (!name_set_ && name_buffer_[4] != 0) {
        // The first word is the size of the whole list and the second the size without that word:
        // 40 bytes give 40 and 38.
        StoreLe16(&name_buffer_[0], static_cast<uint16_t>(name_buffer_.size()));
        StoreLe16(&name_buffer_[2], static_cast<uint16_t>(name_buffer_.size() - 2));
        const uint32_t code =
            SetTargetName(reinterpret_cast<DataSetNameList*>(name_buffer_.data()));
        if (code != 0) return code;
      }
      // Swapping with an empty vector gives the memory back, which clear() need not do.
      std::vector<uint8_t>().swap(name_buffer_);
      return 0;
    case sidf::kCharacteristics:
      return 0;
    case sidf::kStreamHeader:
      return begin ? StreamBegin() : StreamEnd();
    case sidf::kStreamTrailer:
      return 0;
    default:
      if (begin) parser_.Skip();
      return 0;
  }
}

uint32_t SMFileRestore::DirectoryBegin() {
  attributes_ |= FILE_ATTRIBUTE_DIRECTORY;
  directory_record_ = true;
  return 0;
}

uint32_t SMFileRestore::PrepareTarget() {
  if (!name_set_) return kSmsErrInvalidPath;
  // The session learns where the restore is now, so it can apply the deferred times of directories
  // that the new path lies outside of.
  session_->SettleDirectoriesOutside(path_);
  // State 2 means that nothing stands under the name yet, and 1 that something does.
  target_state_ = 2;
  const bool directory = (attributes_ & FILE_ATTRIBUTE_DIRECTORY) != 0;
  SplitName name{volume_, components_};
  auto place = std::make_unique<Place>();
  // Without a parent the engine gave a whole name: its missing directories are made.
  if (uint32_t code =
          ResolvePlace(name, !parent_given_, place.get(), session_->directory_cache())) {
    return code;
  }
  // The descriptor passes to this object, and the place must not close it as well. From here on
  // the target is addressed by parent_fd_ and leaf_, not by its full path.
  parent_fd_ = place->dir;
  place->dir = -1;
  drive_ = place->drive;
  leaf_ = place->leaf;
  struct stat st;
  bool exists;
  if (leaf_.empty()) {
    exists = fstat(parent_fd_, &st) == 0;  // the drive's own directory
  } else {
    // The entry itself is examined and not what it points to, so a symbolic link counts as
    // existing but as neither a file nor a directory.
    exists = fstatat(parent_fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // This is kept apart because OpenTarget sets target_state_ to 1, while EndRecord still needs to
  // know whether the name was free at the start.
  target_state_before_ = exists ? 1 : 2;
  if (exists) {
    target_state_ = 1;
    target_is_directory_ = S_ISDIR(st.st_mode);
    existing_is_file_ = S_ISREG(st.st_mode);
    if (directory_record_ && !directory) return kSmsErrCreateDirectory;
    if (first_section_ == sidf::kHeader && directory) return kSmsErrCreateFile;
    // A symbolic link where a directory should go is let through, because Finish removes the link
    // and makes the directory.
    if (directory && !target_is_directory_ && !S_ISLNK(st.st_mode)) return kSmsErrCreateDirectory;
    if (!directory && target_is_directory_) return kSmsErrCreateFile;
  }
  switch (mode_ & kModeMask) {
    case kModeKeepExisting:
      if (exists) return kSmsErrNameInUse;
      break;
    case kModeCreateParent:
      if (!directory_record_) return kSmsErrCreateDirectory;
      if (exists && target_is_directory_) return kSmsErrValidParentHandle;
      break;
    case kModeReplaceOlder:
      if (exists) {
        SMEcmaTime on_disk, record;
        on_disk.SetFromFileTime(MtimeOf(st));
        record.SetFromFileTime(write_time_);
        if (record.Compare(on_disk) > 0) return kSmsErrTargetNewer;  // the disk's is later
      }
      break;
    default:
      break;
  }
  return 0;
}

// Settles where and how the target is made. It is called at the end of each stream header and
// again at the end of the record, but does its work only the first time. A record without streams
// reaches it through EndRecord alone.
uint32_t SMFileRestore::Finish() {
  if (completed_ || finished_) return 0;
  finished_ = true;
  if (uint32_t code = PrepareTarget()) return code;
  const bool directory = (attributes_ & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!directory && link_count_ > 1) {
    std::u16string first;
    const uint32_t code =
        session_->FindLink(volume_serial_, file_index_, write_time_.dwLowDateTime, &first);
    if (code == 0) {
      // The first name restored for a volume serial, file index and write time is the one that
      // gets the data; later names become links to it. A second record for the same path must not
      // be linked to itself.
      if (first != path_) {
        make_link_ = true;
        first_link_path_ = first;
      }
    } else if (code == kRestoreErrNoLink) {
      // A full map fails the data set: restoring the file's further links as copies would
      // quietly split one file into several.
      if (uint32_t added = session_->AddLink(volume_serial_, file_index_,
                                             write_time_.dwLowDateTime, path_)) {
        return added;
      }
    } else {
      return code;
    }
  }
  if (directory) {
    if (target_state_ == 2 || !target_is_directory_) {
      if (target_state_ == 1) unlinkat(parent_fd_, leaf_.c_str(), 0);  // a link in its place
      // EEXIST is no failure here, since something may have appeared under the name after
      // PrepareTarget looked.
      if (mkdirat(parent_fd_, leaf_.c_str(), 0777) != 0 && errno != EEXIST) {
        return errno == EACCES || errno == EPERM ? kSmsErrAccessDenied : kSmsErrCreateDirectory;
      }
      target_state_ = 1;
      target_is_directory_ = true;
    }
  }
  if (make_link_) {
    if (uint32_t code = MakeHardLink()) return code;
  }
  completed_ = true;
  return 0;
}

// Opens what the streams are written to: a directory itself, the old file when its data is to
// stay, or a new file not yet visible under its name. Later streams of the record find it open and
// use it again.
uint32_t SMFileRestore::OpenTarget() {
  if (file_fd_ >= 0) return 0;
  const bool directory = (attributes_ & FILE_ATTRIBUTE_DIRECTORY) != 0;
  int fd = -1;
  if (directory) {
    fd = leaf_.empty() ? openat(parent_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : OpenBeneath(parent_fd_, leaf_, O_RDONLY | O_DIRECTORY);
    in_place_ = true;
  } else if ((mode_ & kModeNoDataStreams) != 0 && target_state_ == 1 && existing_is_file_) {
    // Without data streams the old file keeps its data; its other streams are replaced.
    fd = OpenBeneath(parent_fd_, leaf_, O_RDWR);
    in_place_ = true;
  } else {
    fd = openat(parent_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a unique name, removed on every failure.
      temporary_name_ = TemporaryName();
      fd = openat(parent_fd_, temporary_name_.c_str(),
                  O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
      temporary_named_ = fd >= 0;
    }
    in_place_ = false;
  }
  if (fd < 0) return errno == EACCES || errno == EPERM ? kSmsErrAccessDenied : kSmsErrOpenStream;
  file_fd_ = fd;
  // The Win32 file object gets a duplicate, so file_fd_ stays available for the attributes and for
  // linking the file in. DiscardTemporary closes the handle and the descriptor separately.
  const int handle_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (handle_fd < 0) return kSmsErrOpenStream;
  auto object = std::make_shared<kel::Win32File>(
      handle_fd, directory, drive_, GENERIC_WRITE | WRITE_OWNER | WRITE_DAC, nullptr);
  file_handle_ = kel::InsertHandle(object);
  if (file_handle_ == 0) {
    file_handle_ = INVALID_HANDLE_VALUE;
    return kSmsErrOpenStream;
  }
  target_state_ = 1;
  return 0;
}

uint32_t SMFileRestore::MakeHardLink() {
  SplitName first;
  if (SplitText(first_link_path_, &first) != 0) return kSmsErrWriteFile;
  Place place;
  if (ResolvePlace(first, false, &place) != 0 || place.leaf.empty()) return kSmsErrWriteFile;
  if ((mode_ & kModeMask) == kModeKeepExisting) {
    // linkat never replaces an entry, so a name that appeared after PrepareTarget looked is
    // reported as in use and is not overwritten.
    if (linkat(place.dir, place.leaf.c_str(), parent_fd_, leaf_.c_str(), 0) != 0) {
      return errno == EEXIST ? kSmsErrNameInUse : kSmsErrWriteFile;
    }
    return 0;
  }
  // Linked under a temporary name and renamed: an old file under the name is replaced at once.
  const std::string temporary = TemporaryName();
  if (linkat(place.dir, place.leaf.c_str(), parent_fd_, temporary.c_str(), 0) != 0) {
    return kSmsErrWriteFile;
  }
  if (renameat(parent_fd_, temporary.c_str(), parent_fd_, leaf_.c_str()) != 0) {
    unlinkat(parent_fd_, temporary.c_str(), 0);
    return kSmsErrWriteFile;
  }
  target_state_ = 1;
  return 0;
}

uint32_t SMFileRestore::StreamBegin() {
  // The header values are cleared so that a stream that lacks a field does not inherit it from the
  // stream before.
  stream_id_ = 0;
  stream_attributes_ = 0;
  stream_size_ = 0;
  stream_name_.clear();
  return 0;
}

uint32_t SMFileRestore::OnStreamHeaderField(const FieldInfo& field, bool*) {
  const uint32_t value = SMSidfParser::ValueOf(field);
  switch (field.fid) {
    case sidf::kStreamType:
      stream_id_ = NtStreamIdOf(value);
      // A stream type that is not restored is passed over without an error, and the record goes
      // on.
      if (stream_id_ == 0) parser_.Skip();
      return 0;
    case sidf::kStreamForm:
      if (value == sidf::kStreamFormPlain) return 0;
      parser_.Skip();
      if (value == sidf::kStreamFormSparse) return kErrSparseUnsupported;
      if (value == 2) return kErrUnrestorableStream;
      return 0;
    case sidf::kStreamAttributes: stream_attributes_ = value; return 0;
    case sidf::kStreamName:
      if (field.remaining != 0) return kSmsErrInvalidData;
      stream_name_.assign(reinterpret_cast<const char*>(field.data),
                          static_cast<size_t>(field.size));
      return 0;
    case sidf::kDataSize:
    case sidf::kStreamSize: {
      uint64_t size = 0;
      if (SMSidfParser::U64Of(field, &size) != 0) return kSmsErrInvalidData;
      stream_size_ = size;
      return 0;
    }
    case sidf::kUnrestorableStream:
      parser_.Skip();
      return kErrUnrestorableStream;
    case sidf::kSparseRunSize:
    case sidf::kSparseBitMap:
      // Data laid out by a sparse map is not restored; such a stream is refused as a whole.
      parser_.Skip();
      return kErrSparseUnsupported;
    default:
      return 0;
  }
}

// With the header fields complete, this writes the Win32 stream header that BackupWrite expects
// before the data. Hard links need no data of their own, and in the mode without data streams the
// plain data is passed over while other streams are still written.
uint32_t SMFileRestore::StreamEnd() {
  if (uint32_t code = Finish()) return code;
  if (make_link_ || ((mode_ & kModeNoDataStreams) != 0 && stream_id_ == BACKUP_DATA)) {
    parser_.Skip();
    return 0;
  }
  if (stream_id_ == 0) {
    parser_.Skip();  // a stream without a type says nothing restorable
    return 0;
  }
  // The checksum starts anew for each stream with all bits set.
  if (check_crc_ != 0) crc_ = 0xFFFFFFFF;
  if (uint32_t code = OpenTarget()) return code;
  // The 20 bytes are the stream id (4), attributes (4), size (8) and name length in bytes (4), low
  // byte first. A size of 0x140000000 is written as 00 00 00 40 01 00 00 00. The name itself
  // follows in a call of its own.
  uint8_t header[20];
  StoreLe32(header, stream_id_);
  StoreLe32(header + 4, stream_attributes_);
  StoreLe32(header + 8, static_cast<uint32_t>(stream_size_));
  StoreLe32(header + 12, static_cast<uint32_t>(stream_size_ >> 32));
  StoreLe32(header + 16, static_cast<uint32_t>(stream_name_.size()));
  if (uint32_t code = WriteBackup(header, sizeof header)) return code;
  if (stream_name_.empty()) return 0;
  return WriteBackup(reinterpret_cast<const uint8_t*>(stream_name_.data()),
                     static_cast<uint32_t>(stream_name_.size()));
}

uint32_t SMFileRestore::WriteBackup(const uint8_t* bytes, uint32_t length) {
  if (file_handle_ == INVALID_HANDLE_VALUE) return kSmsErrWriteFile;
  // The context carries BackupWrite's position in the stream from call to call, so header, name
  // and data may arrive in pieces of any length. A write that takes fewer bytes than given counts
  // as a failure.
  DWORD written = 0;
  if (!BackupWrite(file_handle_, const_cast<BYTE*>(bytes), length, &written, FALSE, TRUE,
                   &backup_context_) ||
      written != length) {
    return WriteErrorCode(GetLastError());
  }
  return 0;
}

uint32_t SMFileRestore::OnStreamData(const uint8_t* bytes, uint32_t length, bool*) {
  if (uint32_t code = WriteBackup(bytes, length)) return code;
  // Only stream data enters the checksum, not the header and name that StreamEnd writes.
  if (check_crc_ != 0) crc_ = ComputeCrc32(length, crc_, bytes);
  return 0;
}

uint32_t SMFileRestore::OnSparseData(const uint8_t*, uint32_t, bool*) {
  return kErrSparseUnsupported;
}

uint32_t SMFileRestore::OnStreamTrailerField(const FieldInfo& field, bool*) {
  // The trailer says that reading failed at backup, so part of the data may be zeros that only
  // fill up the size. The failure is answered here, before the record's end could give the file
  // its name.
  if (field.fid == sidf::kReadFailed) return kSmsErrWriteFile;
  if (field.fid == sidf::kStreamCrc && check_crc_ != 0 &&
      SMSidfParser::ValueOf(field) != crc_) {
    return kErrCrcMismatch;
  }
  return 0;
}

uint32_t SMFileRestore::EndRecord() {
  // This does the whole preparation for a record that had no streams.
  if (uint32_t code = Finish()) return code;
  record_open_ = false;
  const bool directory = (attributes_ & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (make_link_) return 0;
  if (!directory && file_fd_ < 0) {
    if (uint32_t code = OpenTarget()) return code;  // a file without streams is still made
  }
  if (backup_context_ != nullptr) {
    // The abort call ends the BackupWrite sequence and releases its context while the handle is
    // still open.
    DWORD n = 0;
    BackupWrite(file_handle_, nullptr, 0, &n, TRUE, FALSE, &backup_context_);
    backup_context_ = nullptr;
  }
  if (directory) {
    // Restoring the children changes a directory's times: they are applied once the restore
    // has moved out of it.
    PendingDirectory pending{path_, FileTimeValue(creation_time_), FileTimeValue(access_time_),
                             FileTimeValue(write_time_), attributes_};
    // For a directory this only closes the handle and the descriptor, since a directory never gets
    // a temporary name.
    DiscardTemporary();
    session_->DeferDirectory(pending);
    return 0;
  }
  // The times come after the last data, because writing would change them again. A null pointer
  // leaves that time as the file system set it.
  if (!SetFileTime(file_handle_, HasTime(creation_time_) ? &creation_time_ : nullptr,
                   HasTime(access_time_) ? &access_time_ : nullptr,
                   HasTime(write_time_) ? &write_time_ : nullptr)) {
    DiscardTemporary();
    return kSmsErrWriteFile;
  }
  kel::WriteDosAttributes(file_fd_, attributes_ & kel::kDosStoredBits);
  uint32_t code = 0;
  // An object changed in place already has its name. A new file gets its name only here, after
  // data, times and attributes are done, so the name does not show a half-written file.
  if (!in_place_) {
    const bool keep = (mode_ & kModeMask) == kModeKeepExisting;
    if (temporary_named_) {
      if (keep) {
        // The link gives the file its real name beside the temporary one. temporary_named_ stays
        // set, so DiscardTemporary removes the temporary name afterwards.
        if (linkat(parent_fd_, temporary_name_.c_str(), parent_fd_, leaf_.c_str(), 0) != 0) {
          code = errno == EEXIST ? kSmsErrNameInUse : kSmsErrWriteFile;
        }
      } else if (renameat(parent_fd_, temporary_name_.c_str(), parent_fd_, leaf_.c_str()) == 0) {
        // The rename used up the temporary name, so there is nothing left to unlink.
        temporary_named_ = false;
      } else {
        code = kSmsErrWriteFile;
      }
    } else if (keep) {
      // Linked in without replacing: a name made meanwhile still answers "in use".
      if (linkat(AT_FDCWD, ProcPath(file_fd_).c_str(), parent_fd_, leaf_.c_str(),
                 AT_SYMLINK_FOLLOW) != 0) {
        code = errno == EEXIST ? kSmsErrNameInUse : kSmsErrWriteFile;
      }
    } else if (target_state_before_ == 2 &&
               linkat(AT_FDCWD, ProcPath(file_fd_).c_str(), parent_fd_, leaf_.c_str(),
                      AT_SYMLINK_FOLLOW) == 0) {
      // Nothing stood under the name: linked in at once.
    } else {
      // linkat cannot replace an existing entry, so the unnamed file first gets a temporary name
      // and is then renamed over the old one. The target name thus holds either the old file or
      // the whole new one.
      const std::string temporary = TemporaryName();
      if (linkat(AT_FDCWD, ProcPath(file_fd_).c_str(), parent_fd_, temporary.c_str(),
                 AT_SYMLINK_FOLLOW) != 0) {
        code = kSmsErrWriteFile;
      } else if (renameat(parent_fd_, temporary.c_str(), parent_fd_, leaf_.c_str()) != 0) {
        unlinkat(parent_fd_, temporary.c_str(), 0);
        code = errno == EISDIR ? kSmsErrCreateFile : kSmsErrWriteFile;
      }
    }
  }
  // Success and failure both end here: the handles are closed, and a temporary name that is still
  // recorded is removed.
  DiscardTemporary();
  return code;
}
