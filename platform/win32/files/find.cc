// FindFirstFile*/FindNextFile*/FindClose and GetShortPathNameA.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/file_xattrs.h"
#include "platform/core/handle_table.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/drive_path.h"
#include "platform/win32/files/file_object.h"
#include "platform/win32/files/files.h"

namespace kel {
namespace {

// Whether `text` matches `pattern` ('*' any run, '?' any one character), without case.
bool MatchPattern(std::u16string_view pattern, std::u16string_view text) {
  // Only the whole pattern "*.*" is widened. In "a*.*" the dot still has to be found in the text.
  if (pattern == u"*.*") pattern = u"*";  // every name, with or without a dot
  // `star` is the place of the last '*' and `mark` the text position where its run currently ends.
  // Only the last star is ever retried. For "*.txt" on "a.b.txt" the first dot matches, 'b' fails
  // against 't', and the run grows until it covers "a.b".
  size_t p = 0, t = 0, star = std::u16string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || UpperCaseOf(pattern[p]) == UpperCaseOf(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::u16string_view::npos) {
      // Mismatch after a star: let the star take one more character and try the rest of the
      // pattern again from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // With the text used up, only stars may be left over in the pattern, since a star can stand for
  // nothing.
  return p == pattern.size();
}

bool HasWildcards(std::u16string_view name) {
  return name.find_first_of(u"*?") != std::u16string_view::npos;
}

struct FoundEntry {
  std::string linux_name;   // what to stat in the directory
  std::u16string shown;     // "." and ".." or the name
};

// The state behind a find handle. The names are gathered once by the first call and the metadata
// is read as each entry is handed out, so a name added later is not seen and one deleted meanwhile
// is passed over. `next` only moves forward. The object owns `dir_fd`, so dropping it on a failure
// path closes the descriptor too.
class FindObject : public KernelObject {
 public:
  int dir_fd = -1;          // O_PATH of the directory listed
  bool short_names = true;  // the drive gives 8.3 names
  std::vector<FoundEntry> entries;
  size_t next = 0;
  ~FindObject() override {
    if (dir_fd >= 0) close(dir_fd);
  }
};

// The name part of find data: the name (cut to what fits) and its 8.3 alias.
void FillNames(const FoundEntry& entry, bool short_names, WIN32_FIND_DATAW* data) {
  // Leaves room for the NUL, which is not written here: the caller has zeroed the structure
  // before. The 13 of the alias buffer's 14 characters work the same way.
  const size_t n = std::min<size_t>(entry.shown.size(), MAX_PATH - 1);
  entry.shown.copy(reinterpret_cast<char16_t*>(data->cFileName), n);
  // A name that already has 8.3 form gets no alias, and the field stays empty.
  if (short_names && !Is83Name(entry.shown)) {
    std::u16string alias = ShortNameOf(entry.shown);
    alias.copy(reinterpret_cast<char16_t*>(data->cAlternateFileName), 13);
  }
}

// The size is split into two 32-bit halves: 0x100000005 bytes give high 1 and low 5. A directory
// reports 0, whatever size the host gives it.
void FillSize(bool directory, uint64_t size, WIN32_FIND_DATAW* data) {
  if (directory) size = 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
}

// Fills find data for an entry of `dir_fd`; false when it is gone or is neither a directory
// nor a regular file.
bool FillData(int dir_fd, const FoundEntry& entry, bool short_names, WIN32_FIND_DATAW* data) {
  EntryMetadata meta;
  int err = ReadEntryMetadata(dir_fd, entry.linux_name.c_str(), &meta);
  // ENOSYS means the combined read is not available here, and the slower way through a descriptor
  // below takes over. Other errors are final and drop the entry.
  if (err != ENOSYS) {
    const struct statx& sx = meta.stat;
    if (err != 0 || (!S_ISDIR(sx.stx_mode) && !S_ISREG(sx.stx_mode))) return false;
    *data = {};
    data->dwFileAttributes = Win32AttributesOfBits(meta.attributes, S_ISDIR(sx.stx_mode));
    data->ftCreationTime = FileTimeOf(meta.created);
    data->ftLastAccessTime = FileTimeOf(FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec));
    data->ftLastWriteTime = FileTimeOf(FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec));
    FillSize(S_ISDIR(sx.stx_mode), sx.stx_size, data);
    FillNames(entry, short_names, data);
    return true;
  }
  // O_NOFOLLOW with O_PATH opens a symbolic link itself, so the type check below sees a link and
  // rejects it, not the file it points to. O_PATH also needs no read permission on the file.
  int fd = openat(dir_fd, entry.linux_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
  if (ok) {
    *data = {};
    data->dwFileAttributes = Win32AttributesOf(fd, st);
    uint64_t created = 0;
    ReadCreationTime(fd, &created);
    data->ftCreationTime = FileTimeOf(created);
    data->ftLastAccessTime = FileTimeOfTimespec(st.st_atim);
    data->ftLastWriteTime = FileTimeOfTimespec(st.st_mtim);
    FillSize(S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), data);
    FillNames(entry, short_names, data);
  }
  close(fd);
  return ok;
}

bool NextData(FindObject& find, WIN32_FIND_DATAW* data) {
  while (find.next < find.entries.size()) {
    // The index moves on before the entry is read, so an entry that fails is not tried again.
    const FoundEntry& entry = find.entries[find.next++];
    if (FillData(find.dir_fd, entry, find.short_names, data)) return true;
  }
  return false;
}

// Both forms of pattern end as a list of entries in a FindObject: a plain name gives one entry, a
// wildcard gives the matching names of the directory. The first result is taken before a handle
// exists, so a search that finds nothing never uses up a place in the handle table.
HANDLE FindFirstCommon(std::u16string_view pattern_path, WIN32_FIND_DATAW* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DrivePath path;
  DWORD err = ParseDrivePath(pattern_path, true, &path);
  // A path that names only the drive has no last component to search for.
  if (err == ERROR_SUCCESS && path.components.empty()) err = ERROR_FILE_NOT_FOUND;
  std::u16string pattern;
  if (err == ERROR_SUCCESS) {
    pattern = WideFromLinuxName(path.components.back());
    // Only the last component is taken as a pattern. It is swapped for "." so that the resolver
    // leads to the directory: for C:\dir\*.txt the components become dir and ".".
    if (HasWildcards(pattern)) {  // list the directory itself
      path.components.pop_back();
      path.components.emplace_back(1, '.');
    }
  }
  LeafHolder leaf;
  if (err == ERROR_SUCCESS) err = ResolveLeaf(path, true, &leaf);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  find->short_names = path.drive.file_system != "HPFS";
  if (!HasWildcards(pattern)) {
    if (!leaf->exists) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // The object gets its own duplicate, because its destructor closes the descriptor. The name
    // comes from the resolved leaf, so it is not necessarily spelled as the caller wrote it.
    find->dir_fd = leaf->parent_fd >= 0 ? dup(leaf->parent_fd) : -1;
    find->entries.push_back({leaf->leaf, WideFromLinuxName(leaf->leaf)});
  } else {
    // The directory: the parent resolved with "." as its leaf.
    const bool root = leaf->parent_fd >= 0 && leaf->relative == ".";
    find->dir_fd = leaf->parent_fd >= 0 ? dup(leaf->parent_fd) : -1;
    // Reading entries needs a second descriptor: one opened with O_PATH cannot be read, and
    // closedir closes the one given to fdopendir, while `dir_fd` must last for the later metadata
    // reads.
    int list_fd = find->dir_fd >= 0 ? openat(find->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : -1;
    if (list_fd < 0) {
      SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    DIR* dir = fdopendir(list_fd);
    if (dir == nullptr) {
      close(list_fd);
      SetLastError(Win32ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    if (!root) {
      // The dot entries are put in first and by hand, because readdir may return them at any
      // position. They too have to match the pattern, so "*.txt" lists neither.
      if (MatchPattern(pattern, u".")) find->entries.push_back({".", u"."});
      if (MatchPattern(pattern, u"..")) find->entries.push_back({"..", u".."});
    }
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      // Some file systems do not report a type. Such an entry is kept for now, and FillData
      // decides when it reads the metadata.
      if (e->d_type != DT_DIR && e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      std::u16string name = WideFromLinuxName(e->d_name);
      if (name.size() >= MAX_PATH) continue;  // cannot be shown whole
      // A long name is also tried by its alias, so a pattern can find a file whose displayed name
      // does not match it. A name already in 8.3 form has no second spelling to try.
      bool match = MatchPattern(pattern, name) ||
                   (find->short_names && !Is83Name(name) && MatchPattern(pattern, ShortNameOf(name)));
      if (match) find->entries.push_back({e->d_name, std::move(name)});
    }
    closedir(dir);
  }
  // Covers an empty list as well as one whose entries have all vanished or turned out to be of
  // another type.
  if (find->dir_fd < 0 || !NextData(*find, data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(find);
  if (handle == 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

void NarrowData(const WIN32_FIND_DATAW& wide, WIN32_FIND_DATAA* narrow) {
  *narrow = {};
  narrow->dwFileAttributes = wide.dwFileAttributes;
  narrow->ftCreationTime = wide.ftCreationTime;
  narrow->ftLastAccessTime = wide.ftLastAccessTime;
  narrow->ftLastWriteTime = wide.ftLastWriteTime;
  narrow->nFileSizeHigh = wide.nFileSizeHigh;
  narrow->nFileSizeLow = wide.nFileSizeLow;
  std::string text;
  AnsiFromWide(reinterpret_cast<const char16_t*>(wide.cFileName), &text);
  // The copy stops one short of the buffer, and the zeroed structure supplies the NUL, even for a
  // name that is cut.
  text.copy(narrow->cFileName, MAX_PATH - 1);
  AnsiFromWide(reinterpret_cast<const char16_t*>(wide.cAlternateFileName), &text);
  text.copy(narrow->cAlternateFileName, 13);
}

}  // namespace
}  // namespace kel

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  // Checked before the call, since making a string view of the pattern reads it up to its NUL.
  if (pattern == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return kel::FindFirstCommon(pattern, data);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto object = kel::LookupHandleAs<kel::FindObject>(find);
  if (!object || data == nullptr) {
    // A bad handle is reported ahead of null data. FindNextFileA checks the data first, so with
    // both wrong the two calls set different errors.
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!kel::NextData(*object, data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  WIN32_FIND_DATAW wide;
  HANDLE handle = kel::FindFirstCommon(kel::WideFromAnsi(pattern), &wide);
  // Converted only on success: `wide` is not filled otherwise, and the caller's structure then
  // stays as it was.
  if (handle != INVALID_HANDLE_VALUE) kel::NarrowData(wide, data);
  return handle;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WIN32_FIND_DATAW wide;
  if (!FindNextFileW(find, &wide)) return FALSE;
  kel::NarrowData(wide, data);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The type is checked first, so a handle of another kind is refused and stays open.
  if (!kel::LookupHandleAs<kel::FindObject>(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(find);
}

DWORD GetShortPathNameA(LPCSTR long_path, LPSTR short_path, DWORD size) {
  if (long_path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  kel::DrivePath path;
  DWORD err = kel::ParseDrivePathA(long_path, false, &path);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return 0;
  }
  // Each prefix resolved in turn, so every component is the entry found on disk.
  // The drive as written ("c:" stays "c:"), after the "\\?\" prefix when there is one.
  std::string out = path.nt_form ? "\\\\?\\" : "";
  // Four characters precede the drive letter in the prefixed form, so the letter is at index 4
  // there and at 0 in a plain path.
  out.push_back(long_path[path.nt_form ? 4 : 0]);
  out.push_back(':');
  out.push_back('\\');
  kel::DrivePath prefix = path;
  for (size_t k = 0; k < path.components.size(); ++k) {
    // For C:\a\b the passes resolve C:\a and then C:\a\b. Each pass adds the alias of its last
    // component, so the case of the result comes from the disk and not from the caller.
    prefix.components.assign(path.components.begin(), path.components.begin() + k + 1);
    kel::LeafHolder leaf;
    err = kel::ResolveLeaf(prefix, false, &leaf);
    if (err == ERROR_SUCCESS && !leaf->exists) {
      // A missing last component is a missing file. One missing earlier is a missing directory on
      // the way.
      err = k + 1 == path.components.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    if (err != ERROR_SUCCESS) {
      SetLastError(err);
      return 0;
    }
    std::u16string name = kel::WideFromLinuxName(leaf->leaf);
    std::u16string alias = path.drive.file_system == "HPFS" || kel::Is83Name(name)
                               ? name
                               : kel::ShortNameOf(name);
    std::string ansi;
    kel::AnsiFromWide(alias, &ansi);
    if (k > 0) out += '\\';
    out += ansi;
  }
  // The two results count differently: this one includes the NUL, the length returned on success
  // does not. For an 11-character path, a size of 11 returns 12 and writes nothing, while a size
  // of 12 copies it and returns 11.
  if (short_path == nullptr || out.size() + 1 > size) return static_cast<DWORD>(out.size() + 1);
  memcpy(short_path, out.c_str(), out.size() + 1);
  return static_cast<DWORD>(out.size());
}
