/*
 * Carries out Win32 file calls on Linux descriptors. Calls that take a path turn the name into
 * UTF-16, resolve it to a drive and a leaf beneath a parent descriptor, and then act relative to
 * that parent. CreateFileCommon puts the opened descriptor and its share entry into a Win32File in
 * the handle table, and calls that take a handle get that object back through FileOf. Failures are
 * reported as on Windows, by a failure value together with the last error.
 */
#include "platform/win32/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

#include "platform/core/file_xattrs.h"
#include "platform/core/handle_table.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/drive_path.h"
#include "platform/win32/files/file_object.h"

namespace kel {

// Takes over fd and the share entry, and both live as long as the object.
Win32File::Win32File(int fd, bool directory, DriveEntry drive, DWORD access,
                     std::unique_ptr<ShareEntry> share)
    : fd_(fd), directory_(directory), drive_(std::move(drive)), access_(access),
      share_(std::move(share)) {}

// Members are destroyed after this body runs, so the descriptor is closed first and the share
// entry let go second.
Win32File::~Win32File() {
  if (fd_ >= 0) close(fd_);
}

// Makes one successful read at most, so fewer bytes than asked may come back. At end of file it
// returns TRUE with a count of 0.
BOOL Win32File::Read(void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped) {
  if (bytes_read != nullptr) *bytes_read = 0;
  if (directory_) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  ssize_t n;
  do {
    // An OVERLAPPED supplies the offset, and pread leaves the file position alone; without one,
    // read starts at the position and advances it. OffsetHigh 1 with Offset 0 means byte
    // 4294967296.
    if (overlapped != nullptr) {
      off_t at = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                                    overlapped->Offset);
      n = pread(fd_, buffer, size, at);
    } else {
      n = read(fd_, buffer, size);
    }
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Linux reports EBADF when the descriptor was not opened for reading, which includes O_PATH
    // ones, so the handle is valid but lacks the right.
    SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (bytes_read != nullptr) *bytes_read = static_cast<DWORD>(n);
  if (overlapped != nullptr) {
    // Internal 0 means success and InternalHigh is the byte count; OverlappedResult reads both
    // later.
    overlapped->Internal = 0;
    overlapped->InternalHigh = static_cast<uintptr_t>(n);
  }
  return TRUE;
}

// Linux may accept only part of a buffer, so this repeats until all of it is written. On failure
// the count still tells how much went out before the error. A size of 0 succeeds without a system
// call.
BOOL Win32File::Write(const void* buffer, DWORD size, DWORD* bytes_written,
                      OVERLAPPED* overlapped) {
  if (bytes_written != nullptr) *bytes_written = 0;
  if (directory_) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  off_t at = overlapped == nullptr
                 ? 0
                 : static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                                      overlapped->Offset);
  while (done < size) {
    // Both the buffer and the explicit offset move on by what is done: if 6 of 10 bytes were
    // taken, the next call writes 4 bytes at offset at + 6.
    ssize_t n = overlapped != nullptr ? pwrite(fd_, p + done, size - done, at + done)
                                      : write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (bytes_written != nullptr) *bytes_written = done;
      // A result of 0 sets no errno, so it is given its own error; trying again could loop
      // forever.
      SetLastError(n == 0 ? ERROR_DISK_FULL
                          : (errno == EBADF ? ERROR_ACCESS_DENIED : WriteErrorOf(errno)));
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (bytes_written != nullptr) *bytes_written = done;
  if (overlapped != nullptr) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = done;
  }
  return TRUE;
}

BOOL Win32File::OverlappedResult(OVERLAPPED* overlapped, DWORD* bytes, BOOL /*wait*/) {
  // File I/O completes within the call; the OVERLAPPED holds its outcome.
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Stored before the status is examined, so a failed operation also reports its count.
  if (bytes != nullptr) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  if (overlapped->Internal != 0) {
    SetLastError(static_cast<DWORD>(overlapped->Internal));
    return FALSE;
  }
  return TRUE;
}

// The returned pointer shares ownership, so the object and its descriptor stay valid while the
// caller holds it.
std::shared_ptr<Win32File> FileOf(HANDLE handle) {
  auto file = LookupHandleAs<Win32File>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

FILETIME FileTimeOf(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

uint64_t ValueOf(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FileTimeOfTimespec(const struct timespec& ts) {
  return FileTimeOf(FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)));
}

DWORD Win32AttributesOf(int fd, const struct stat& st) {
  uint32_t bits = 0;
  // Bits that cannot be read count as none, so the caller still gets DIRECTORY or NORMAL instead
  // of an error.
  if (ReadDosAttributes(fd, &bits) != 0) bits = 0;
  return Win32AttributesOfBits(bits, S_ISDIR(st.st_mode));
}

DWORD Win32AttributesOfBits(uint32_t bits, bool directory) {
  DWORD attributes = bits;
  if (directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // NORMAL is used only when nothing else is set: a file with bits 0 gives NORMAL, a directory
  // with bits 0 gives DIRECTORY alone.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

DWORD WriteErrorOf(int err) {
  // Running out of quota is reported like running out of space.
  if (err == ENOSPC || err == EDQUOT) return ERROR_DISK_FULL;
  if (err == EFBIG) return ERROR_HANDLE_DISK_FULL;
  return Win32ErrorFromErrno(err);
}

}  // namespace kel

namespace {

using kel::DrivePath;
using kel::LeafHolder;

// These masks sort specific and generic rights into the three kinds that sharing knows.
// GENERIC_ALL is in each of them, and execute rights count as reading.
constexpr DWORD kReadAccess = FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_EXECUTE |
                              GENERIC_ALL;
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
constexpr DWORD kDeleteAccess = DELETE | GENERIC_ALL;

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// GENERIC_READ | DELETE gives kShareRead | kShareDelete. A request for attributes alone gives 0,
// since it touches none of the three kinds.
uint32_t ShareBitsOfAccess(DWORD access) {
  uint32_t bits = 0;
  if ((access & kReadAccess) != 0) bits |= kel::kShareRead;
  if ((access & kWriteAccess) != 0) bits |= kel::kShareWrite;
  if ((access & kDeleteAccess) != 0) bits |= kel::kShareDelete;
  return bits;
}

// The DOS read-only attribute of an entry, as the stored bits say.
bool IsReadOnly(int fd) {
  uint32_t bits = 0;
  return kel::ReadDosAttributes(fd, &bits) == 0 && (bits & kel::kDosReadOnly) != 0;
}

// Success does not mean that the entry exists. Callers must look at leaf->exists, and at
// parent_fd, which is negative for a drive root.
DWORD Resolve(std::u16string_view name, bool no_symlinks, DrivePath* path, LeafHolder* leaf) {
  DWORD err = kel::ParseDrivePath(name, false, path);
  if (err == ERROR_SUCCESS) err = kel::ResolveLeaf(*path, no_symlinks, leaf);
  return err;
}

// An O_PATH descriptor of an existing leaf (never following a last symbolic link), or -1 with
// the last error set.
int OpenExisting(std::u16string_view name, bool no_symlinks, DrivePath* path) {
  LeafHolder leaf;
  DWORD err = Resolve(name, no_symlinks, path, &leaf);
  if (err == ERROR_SUCCESS && !leaf->exists) err = ERROR_FILE_NOT_FOUND;
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return -1;
  }
  // The caller owns the returned descriptor and has to close it.
  int fd = kel::OpenLeaf(*leaf, O_PATH, 0, no_symlinks);
  if (fd < 0) SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : ::Win32ErrorFromErrno(errno));
  return fd;
}

std::u16string WideOf(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }
std::u16string WideOfAnsi(LPCSTR text) { return text ? kel::WideFromAnsi(text) : std::u16string(); }

// The order of steps matters: disposition and existence first, then the type of the entry, then
// the open, then the share entry, and only after that any change to an existing file. An open
// refused for sharing therefore leaves the contents and attributes as they were.
HANDLE CreateFileCommon(const std::u16string& name, DWORD desired_access, DWORD share_mode,
                        DWORD creation_disposition, DWORD flags_and_attributes) {
  if (creation_disposition < CREATE_NEW || creation_disposition > TRUNCATE_EXISTING) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  // This flag does two jobs: it admits directories and drive roots, and it is passed on as
  // no_symlinks when resolving and opening.
  const bool backup = (flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  DrivePath path;
  LeafHolder leaf;
  DWORD err = Resolve(name, backup, &path, &leaf);
  if (err != ERROR_SUCCESS) return FailHandle(err);
  const bool existed = leaf->exists;
  if (!existed && (creation_disposition == OPEN_EXISTING ||
                   creation_disposition == TRUNCATE_EXISTING)) {
    return FailHandle(ERROR_FILE_NOT_FOUND);
  }
  if (existed && creation_disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
  if (leaf->parent_fd < 0 && !backup) return FailHandle(ERROR_ACCESS_DENIED);  // a drive root

  const bool wants_read = (desired_access & kReadAccess) != 0;
  const bool wants_write = (desired_access & kWriteAccess) != 0;
  struct stat st;
  bool directory = false;
  const bool truncates = creation_disposition == CREATE_ALWAYS ||
                         creation_disposition == TRUNCATE_EXISTING;
  if (existed) {
    // What the entry is decides how it is opened (a device or pipe is never opened). A plain
    // name beneath its parent, not followed when a link, is looked at without opening it; only
    // an open that could write needs the stored read-only attribute.
    const bool plain_leaf = backup && leaf->parent_fd >= 0 && !leaf->leaf.empty() &&
                            leaf->leaf != "." && leaf->leaf != ".." &&
                            leaf->leaf.find('/') == std::string::npos;
    const bool needs_read_only = wants_write || truncates;
    bool ok, read_only = false;
    if (plain_leaf && !needs_read_only) {
      // The stat kept from resolving saves a system call; without one, the entry is looked at now,
      // and a link is not followed.
      ok = leaf->leaf_stat_valid;
      if (ok) st = leaf->leaf_stat;
      if (!ok) ok = fstatat(leaf->parent_fd, leaf->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (ok && S_ISLNK(st.st_mode)) return FailHandle(ERROR_ACCESS_DENIED);
      if (!ok) return FailHandle(::Win32ErrorFromErrno(errno));
    } else {
      // O_PATH yields a descriptor without really opening the entry, so probing a pipe cannot
      // block and probing a device does not wake its driver.
      int probe = kel::OpenLeaf(*leaf, O_PATH, 0, backup);
      if (probe < 0) {
        return FailHandle(errno == ELOOP ? ERROR_ACCESS_DENIED : ::Win32ErrorFromErrno(errno));
      }
      ok = fstat(probe, &st) == 0;
      // The read-only bit is looked at for files only; on a directory it does not refuse the open.
      read_only = ok && needs_read_only && !S_ISDIR(st.st_mode) && IsReadOnly(probe);
      close(probe);
      if (!ok) return FailHandle(::Win32ErrorFromErrno(errno));
    }
    directory = S_ISDIR(st.st_mode);
    // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS, as on Windows.
    if (directory && !backup) return FailHandle(ERROR_ACCESS_DENIED);
    if (!directory && !S_ISREG(st.st_mode)) return FailHandle(ERROR_ACCESS_DENIED);
    if (read_only) {
      return FailHandle(ERROR_ACCESS_DENIED);
    }
  }

  int flags;
  if (directory) {
    // Linux refuses to open a directory for writing, so it is opened for reading whatever was
    // asked. The right to write is checked separately after the open.
    flags = O_RDONLY | O_DIRECTORY;
  } else if (wants_write || creation_disposition == CREATE_ALWAYS ||
             creation_disposition == TRUNCATE_EXISTING) {
    // Emptying a file needs a writable descriptor even when the caller did not ask to write:
    // CREATE_ALWAYS with GENERIC_READ opens with O_RDWR.
    flags = wants_read ? O_RDWR : O_WRONLY;
  } else if (wants_read) {
    flags = O_RDONLY;
  } else {
    flags = O_PATH;  // attributes, times and security only
  }
  if (!existed) flags |= O_CREAT | O_EXCL;
  // A backup read leaves the access time as it stood, where the caller may ask for that (the
  // owner, or CAP_FOWNER); the kernel refuses O_NOATIME to anyone else, and the plain open serves.
  int fd = -1;
  // The comparison is exact, so opens for writing and O_PATH opens skip this attempt and go to the
  // plain one below.
  if (backup && existed && (flags == O_RDONLY || flags == (O_RDONLY | O_DIRECTORY))) {
    fd = kel::OpenLeaf(*leaf, flags | O_NOATIME, 0666, backup);
  }
  if (fd < 0) fd = kel::OpenLeaf(*leaf, flags, 0666, backup);
  if (fd < 0) {
    if (errno == EEXIST) return FailHandle(ERROR_FILE_EXISTS);  // made meanwhile
    return FailHandle(errno == ELOOP ? ERROR_ACCESS_DENIED : ::Win32ErrorFromErrno(errno));
  }
  // The wish to write did not reach the open flags of a directory, so the kernel has not judged it
  // yet. The empty path asks about the descriptor itself, using the effective ids.
  if (directory && wants_write &&
      faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0 && errno == EACCES) {
    close(fd);
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  // Taken again from the opened descriptor, because a new file has had no stat yet and an existing
  // name may have changed since the probe.
  if (fstat(fd, &st) != 0) {
    DWORD e = ::Win32ErrorFromErrno(errno);
    close(fd);
    return FailHandle(e);
  }
  std::unique_ptr<kel::ShareEntry> share;
  // Device and inode identify the file, so two names for one file meet in the same place. The
  // access bits say what this open does, and the share mode what it lets others do. On a later
  // failure the unique_ptr gives the entry back.
  err = kel::ShareEntry::Acquire(kel::CurrentMachine()->RuntimeDir(), st.st_dev, st.st_ino,
                                 ShareBitsOfAccess(desired_access), share_mode & kel::kShareAll,
                                 &share);
  if (err != ERROR_SUCCESS) {
    close(fd);
    return FailHandle(err);
  }
  if (existed && (creation_disposition == CREATE_ALWAYS ||
                  creation_disposition == TRUNCATE_EXISTING)) {
    // Done here and not by O_TRUNC, which would empty the file before a sharing conflict could be
    // noticed.
    if (ftruncate(fd, 0) != 0) {
      DWORD e = kel::WriteErrorOf(errno);
      close(fd);
      return FailHandle(e);
    }
  }
  // CREATE_ALWAYS gives an existing file new attributes but leaves its creation time alone.
  // OPEN_ALWAYS and TRUNCATE_EXISTING keep the attributes an existing file had.
  if (!existed || creation_disposition == CREATE_ALWAYS) {
    DWORD bits = flags_and_attributes & kel::kDosStoredBits;
    kel::WriteDosAttributes(fd, bits | kel::kDosArchive);
    if (!existed) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      kel::WriteCreationTime(fd, kel::FileTimeFromUnix(now.tv_sec,
                                                       static_cast<uint32_t>(now.tv_nsec)));
    }
  }
  if (!existed) kel::NoteCreated(*leaf);
  // The object owns the descriptor from here on, so the failure path below must not close it;
  // dropping the object does that.
  auto object = std::make_shared<kel::Win32File>(fd, directory, path.drive, desired_access,
                                                 std::move(share));
  HANDLE handle = kel::InsertHandle(object);
  if (handle == 0) return FailHandle(ERROR_TOO_MANY_OPEN_FILES);
  // The call succeeds either way, and the last error is how a caller learns whether the file was
  // there before. Other dispositions leave ERROR_SUCCESS.
  const bool says_existed = existed && (creation_disposition == CREATE_ALWAYS ||
                                        creation_disposition == OPEN_ALWAYS);
  SetLastError(says_existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

DWORD GetAttributesCommon(const std::u16string& name) {
  DrivePath path;
  int fd = OpenExisting(name, false, &path);
  if (fd < 0) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  // Holds the failure value until fstat succeeds, so both outcomes share one close and one return.
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (fstat(fd, &st) == 0) {
    attributes = kel::Win32AttributesOf(fd, st);
  } else {
    SetLastError(::Win32ErrorFromErrno(errno));
  }
  close(fd);
  return attributes;
}

BOOL SetAttributesCommon(const std::u16string& name, DWORD attributes) {
  DrivePath path;
  int fd = OpenExisting(name, true, &path);
  if (fd < 0) return FALSE;
  // Bits outside kDosStoredBits are dropped. The error comes back as a value and not in errno, so
  // the close before the test cannot disturb it.
  int err = kel::WriteDosAttributes(fd, attributes & kel::kDosStoredBits);
  close(fd);
  return err == 0 ? TRUE : Fail(::Win32ErrorFromErrno(err));
}

// Serves both files and directories; the flag says which kind the caller means to remove. A
// mismatch is refused before anything is unlinked.
BOOL DeleteCommon(const std::u16string& name, bool directory) {
  DrivePath path;
  LeafHolder leaf;
  DWORD err = Resolve(name, true, &path, &leaf);
  if (err != ERROR_SUCCESS) return Fail(err);
  if (leaf->parent_fd < 0) return Fail(ERROR_ACCESS_DENIED);  // a drive root
  if (!leaf->exists) return Fail(ERROR_FILE_NOT_FOUND);
  int fd = kel::OpenLeaf(*leaf, O_PATH, 0, true);
  if (fd < 0) return Fail(::Win32ErrorFromErrno(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Fail(::Win32ErrorFromErrno(errno));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  const bool read_only = IsReadOnly(fd);
  close(fd);
  // RemoveDirectory on a file gives ERROR_DIRECTORY, while DeleteFile on a directory gives
  // ERROR_ACCESS_DENIED.
  if (directory && !is_dir) return Fail(ERROR_DIRECTORY);
  if (!directory && is_dir) return Fail(ERROR_ACCESS_DENIED);
  if (read_only) return Fail(ERROR_ACCESS_DENIED);
  // Asks whether the opens now registered allow deletion, and keeps no entry of its own.
  err = kel::ShareEntry::Check(kel::CurrentMachine()->RuntimeDir(), st.st_dev, st.st_ino,
                               kel::kShareDelete, kel::kShareAll);
  if (err != ERROR_SUCCESS) return Fail(err);
  // AT_REMOVEDIR makes unlinkat behave like rmdir. A directory that is not empty may come back as
  // EEXIST or ENOTEMPTY; the first is mapped here, the second by the general table.
  if (unlinkat(leaf->parent_fd, leaf->leaf.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ::Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL CreateDirectoryCommon(const std::u16string& name) {
  DrivePath path;
  LeafHolder leaf;
  DWORD err = Resolve(name, true, &path, &leaf);
  if (err != ERROR_SUCCESS) return Fail(err);
  // A drive root has no parent to be made in and counts as already there.
  if (leaf->parent_fd < 0 || leaf->exists) return Fail(ERROR_ALREADY_EXISTS);
  // The name may have appeared since it was resolved, so EEXIST is handled again here. The process
  // umask narrows the mode 0777.
  if (mkdirat(leaf->parent_fd, leaf->leaf.c_str(), 0777) != 0) {
    return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : kel::WriteErrorOf(errno));
  }
  kel::NoteMadeDirectory(*leaf);
  return TRUE;
}

}  // namespace

// The security attributes and the template file are accepted but have no effect.
HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* /*attributes*/, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE /*template_file*/) {
  if (name == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
  return CreateFileCommon(WideOf(name), desired_access, share_mode, creation_disposition,
                          flags_and_attributes);
}

HANDLE kel::CreateDiskFileA(LPCSTR name, DWORD desired_access, DWORD share_mode,
                            SECURITY_ATTRIBUTES* /*attributes*/, DWORD creation_disposition,
                            DWORD flags_and_attributes, HANDLE /*template_file*/) {
  if (name == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
  return CreateFileCommon(WideOfAnsi(name), desired_access, share_mode, creation_disposition,
                          flags_and_attributes);
}

DWORD GetFileAttributesW(LPCWSTR name) {
  if (name == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
  return GetAttributesCommon(WideOf(name));
}

DWORD GetFileAttributesA(LPCSTR name) {
  if (name == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
  return GetAttributesCommon(WideOfAnsi(name));
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return SetAttributesCommon(WideOf(name), attributes);
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return SetAttributesCommon(WideOfAnsi(name), attributes);
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  auto f = kel::FileOf(file);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd(), &st) != 0) return Fail(::Win32ErrorFromErrno(errno));
  if (creation != nullptr) {
    // Starts at 0 because the result of the read is not checked; if nothing is stored, the caller
    // gets a FILETIME of 0.
    uint64_t value = 0;
    kel::ReadCreationTime(f->fd(), &value);
    *creation = kel::FileTimeOf(value);
  }
  if (last_access != nullptr) *last_access = kel::FileTimeOfTimespec(st.st_atim);
  if (last_write != nullptr) *last_write = kel::FileTimeOfTimespec(st.st_mtim);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
  auto f = kel::FileOf(file);
  if (!f) return FALSE;
  // Linux has no call to set a creation time, so it is stored apart from the other two. A failure
  // here returns before those are touched.
  if (creation != nullptr) {
    int err = kel::WriteCreationTime(f->fd(), kel::ValueOf(*creation));
    if (err != 0) return Fail(::Win32ErrorFromErrno(err));
  }
  if (last_access == nullptr && last_write == nullptr) return TRUE;
  struct timespec times[2];
  // utimensat expects the access time first and the modification time second.
  const FILETIME* given[2] = {last_access, last_write};
  for (int i = 0; i < 2; ++i) {
    if (given[i] == nullptr) {
      times[i].tv_sec = 0;
      // UTIME_OMIT leaves this time as it is, and tv_sec is then ignored.
      times[i].tv_nsec = UTIME_OMIT;
      continue;
    }
    int64_t s;
    uint32_t ns;
    kel::UnixFromFileTime(kel::ValueOf(*given[i]), &s, &ns);
    times[i].tv_sec = static_cast<time_t>(s);
    times[i].tv_nsec = ns;
  }
  // Archive follows the data, not the times: a cleared bit is stamped again with the new time.
  uint32_t bits = 0;
  const bool restamp = last_write != nullptr && kel::ReadDosAttributes(f->fd(), &bits) == 0 &&
                       (bits & kel::kDosArchive) == 0;
  // The /proc link serves O_PATH handles as well as open ones.
  if (utimensat(AT_FDCWD, kel::ProcFdPath(f->fd()).c_str(), times, 0) != 0) {
    return Fail(::Win32ErrorFromErrno(errno));
  }
  // Has to come after utimensat, so that the bits are stamped with the time just set.
  if (restamp) kel::WriteDosAttributes(f->fd(), bits);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  auto f = kel::FileOf(file);
  if (!f) return FALSE;
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  kel::EntryMetadata meta;
  // One read supplies the stat data, the stored bits and the creation time for all the fields
  // below.
  if (int err = kel::ReadFileMetadata(f->fd(), &meta)) return Fail(::Win32ErrorFromErrno(err));
  const struct statx& sx = meta.stat;
  *info = {};
  info->dwFileAttributes = kel::Win32AttributesOfBits(meta.attributes, S_ISDIR(sx.stx_mode));
  info->ftCreationTime = kel::FileTimeOf(meta.created);
  info->ftLastAccessTime = kel::FileTimeOf(kel::FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec));
  info->ftLastWriteTime = kel::FileTimeOf(kel::FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec));
  // The serial comes from the drive entry recorded at open time, not from the Linux device number.
  info->dwVolumeSerialNumber = f->drive().serial;
  // Linux gives directories a size of their own; here they report 0.
  const uint64_t size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(sx.stx_nlink);
  // The 64-bit inode number is split over two fields. Together with the volume serial it lets
  // callers tell whether two handles name one file.
  info->nFileIndexHigh = static_cast<DWORD>(sx.stx_ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(sx.stx_ino);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
  auto f = kel::FileOf(file);
  struct stat st;
  if (!f) return INVALID_SET_FILE_POINTER;
  if (fstat(f->fd(), &st) != 0) {
    SetLastError(::Win32ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size_high != nullptr) *size_high = static_cast<DWORD>(size >> 32);
  // A size whose low half is 0xFFFFFFFF looks just like the failure value. Clearing the last error
  // lets the caller tell them apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
  auto f = kel::FileOf(file);
  if (!f) return INVALID_SET_FILE_POINTER;
  // With a high half, the two make one signed 64-bit number: high -1 and low -16 give -16. The low
  // half goes through uint32_t so that its sign does not overwrite the high half. Without a high
  // half, distance is sign-extended.
  int64_t offset = distance_high != nullptr
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(
                                                   *distance_high))
                                               << 32) |
                                              static_cast<uint32_t>(distance))
                       : distance;
  // A method above FILE_END falls through to SEEK_END here, but the next test rejects it before it
  // is used.
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (method > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  off_t at = lseek(f->fd(), static_cast<off_t>(offset), whence);
  if (at < 0) {
    SetLastError(::Win32ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high != nullptr) *distance_high = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
  // Cleared for the same reason as in GetFileSize: a low half of 0xFFFFFFFF can be a valid
  // position.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(at);
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = kel::FileOf(file);
  if (!f) return FALSE;
  // Moving by 0 only reports the position, which becomes the new length. A shorter file is
  // extended with zeros.
  off_t at = lseek(f->fd(), 0, SEEK_CUR);
  if (at < 0) return Fail(::Win32ErrorFromErrno(errno));
  if (ftruncate(f->fd(), at) != 0) {
    // Linux may use either code for a descriptor that is not open for writing.
    return Fail(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : kel::WriteErrorOf(errno));
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = kel::FileOf(file);
  if (!f) return FALSE;
  // EINVAL comes from objects that cannot be synced and EBADF from O_PATH handles; both count as
  // having nothing to flush.
  if (fsync(f->fd()) != 0 && errno != EINVAL && errno != EBADF) {
    return Fail(::Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

namespace {

// Locks and unlocks alike, as the fcntl type decides. The range starts at the offset in the
// OVERLAPPED, not at the file position.
BOOL RangeLock(HANDLE file, short type, bool wait, DWORD bytes_low, DWORD bytes_high,
               const OVERLAPPED* overlapped) {
  auto f = kel::FileOf(file);
  if (!f) return FALSE;
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t start = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  uint64_t length = (static_cast<uint64_t>(bytes_high) << 32) | bytes_low;
  // Must return here, because fcntl takes a length of 0 to mean everything up to the end of the
  // file.
  if (length == 0) return TRUE;  // an empty range holds nothing
  if (start > static_cast<uint64_t>(LLONG_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t room = static_cast<uint64_t>(LLONG_MAX) - start;
  // Callers often lock a huge range to cover a whole file: start 0 with all 64 length bits set is
  // cut to LLONG_MAX. With no room left the length becomes 1, since 0 would change its meaning.
  if (length > room) length = room == 0 ? 1 : room;  // as far as a Linux offset goes
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  // These locks belong to the open file description and not to the process, so two handles opened
  // separately in one process do conflict. The structure is zeroed above because l_pid must be 0
  // for them.
  while (fcntl(f->fd(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Fail(ERROR_LOCK_VIOLATION);
    // A shared lock needs a descriptor open for reading and an exclusive one a descriptor open for
    // writing.
    if (errno == EBADF) return Fail(ERROR_ACCESS_DENIED);
    return Fail(::Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD /*reserved*/, DWORD bytes_low, DWORD bytes_high,
                OVERLAPPED* overlapped) {
  const short type = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? F_WRLCK : F_RDLCK;
  // Waits for the range unless the caller asked to fail at once.
  return RangeLock(file, type, (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0, bytes_low, bytes_high,
                   overlapped);
}

BOOL UnlockFileEx(HANDLE file, DWORD /*reserved*/, DWORD bytes_low, DWORD bytes_high,
                  OVERLAPPED* overlapped) {
  return RangeLock(file, F_UNLCK, false, bytes_low, bytes_high, overlapped);
}

BOOL DeleteFileW(LPCWSTR name) {
  return name ? DeleteCommon(WideOf(name), false) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL DeleteFileA(LPCSTR name) {
  return name ? DeleteCommon(WideOfAnsi(name), false) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL RemoveDirectoryW(LPCWSTR name) {
  return name ? DeleteCommon(WideOf(name), true) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL RemoveDirectoryA(LPCSTR name) {
  return name ? DeleteCommon(WideOfAnsi(name), true) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL CreateDirectoryW(LPCWSTR name, SECURITY_ATTRIBUTES* /*attributes*/) {
  return name ? CreateDirectoryCommon(WideOf(name)) : Fail(ERROR_INVALID_PARAMETER);
}
BOOL CreateDirectoryA(LPCSTR name, SECURITY_ATTRIBUTES* /*attributes*/) {
  return name ? CreateDirectoryCommon(WideOfAnsi(name)) : Fail(ERROR_INVALID_PARAMETER);
}

// With no flags, an existing target is refused.
BOOL MoveFileA(LPCSTR existing, LPCSTR target) { return MoveFileExA(existing, target, 0); }

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
  if (existing == nullptr || target == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DrivePath from_path, to_path;
  LeafHolder from, to;
  DWORD err = Resolve(WideOfAnsi(existing), true, &from_path, &from);
  if (err != ERROR_SUCCESS) return Fail(err);
  // Tested before the target is resolved, so a missing source is reported ahead of any trouble
  // with the target.
  if (!from->exists) return Fail(ERROR_FILE_NOT_FOUND);
  err = Resolve(WideOfAnsi(target), true, &to_path, &to);
  if (err != ERROR_SUCCESS) return Fail(err);
  // Letters are compared, so a move between two drives is refused even where both lie on one Linux
  // file system.
  if (from_path.drive.letter != to_path.drive.letter) return Fail(ERROR_NOT_SAME_DEVICE);
  if (from->parent_fd < 0 || to->parent_fd < 0) return Fail(ERROR_ACCESS_DENIED);
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  if (to->exists && !replace) return Fail(ERROR_ALREADY_EXISTS);
  struct stat st;
  // A link is not followed, so the identity checked next is that of the entry being renamed.
  if (fstatat(from->parent_fd, from->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(::Win32ErrorFromErrno(errno));
  }
  // Moving a file away counts as deleting it where sharing is concerned.
  err = kel::ShareEntry::Check(kel::CurrentMachine()->RuntimeDir(), st.st_dev, st.st_ino,
                               kel::kShareDelete, kel::kShareAll);
  if (err != ERROR_SUCCESS) return Fail(err);
  // One rename: the target is either the old file or the new one, never missing.
  if (renameat2(from->parent_fd, from->leaf.c_str(), to->parent_fd, to->leaf.c_str(),
                replace ? 0 : RENAME_NOREPLACE) != 0) {
    // RENAME_NOREPLACE makes the kernel repeat the earlier existence test, which catches a target
    // created in between.
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // One drive letter can span several Linux mounts, and a rename cannot cross them.
    if (errno == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE);
    return Fail(::Win32ErrorFromErrno(errno));
  }
  kel::NoteCreated(*to);
  return TRUE;
}
