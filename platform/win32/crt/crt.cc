#include "platform/win32/crt/crt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"

namespace kel::crt {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

const DriveEntry* FindDrive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const DriveEntry& drive : CurrentMachine()->drives()) {
    if (drive.letter == letter) return &drive;
  }
  return nullptr;
}

std::string HostCwd() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) return "";
  return buffer;
}

// The drive whose directory holds the Linux path (the longest such directory), and the rest.
const DriveEntry* DriveOf(const std::string& host, std::string* rest) {
  const DriveEntry* best = nullptr;
  size_t best_length = 0;
  for (const DriveEntry& drive : CurrentMachine()->drives()) {
    std::string dir = drive.path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    bool inside = dir == "/" ? host[0] == '/'
                             : host.compare(0, dir.size(), dir) == 0 &&
                                   (host.size() == dir.size() || host[dir.size()] == '/');
    if (inside && (best == nullptr || dir.size() > best_length)) {
      best = &drive;
      best_length = dir.size();
      *rest = dir == "/" ? host.substr(1) : host.substr(std::min(host.size(), dir.size() + 1));
    }
  }
  return best;
}

void SplitInto(const char* text, std::vector<std::string>* parts) {
  std::string part;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || IsSeparator(*p)) {
      if (!part.empty()) parts->push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part.push_back(*p);
    }
  }
}

int OpenFlags(const char* mode, bool* ok) {
  *ok = true;
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      *ok = false;
      return 0;
  }
}

}  // namespace

bool CurrentDrivePath(std::string* drive_path) {
  std::string host = HostCwd();
  std::string rest;
  const DriveEntry* drive = host.empty() ? nullptr : DriveOf(host, &rest);
  if (drive == nullptr) {
    errno = ENOENT;
    return false;
  }
  *drive_path = std::string(1, drive->letter) + ":\\";
  for (char c : rest) drive_path->push_back(c == '/' ? '\\' : c);
  return true;
}

std::string HostPath(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return "";
  }
  if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    errno = ENOENT;  // shares are reached through the network, not the run time
    return "";
  }
  const DriveEntry* drive = nullptr;
  std::vector<std::string> parts;
  const char* rest = path;
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    drive = FindDrive(path[0]);
    if (drive == nullptr) {
      errno = ENOENT;
      return "";
    }
    rest = path + 2;
  }
  const bool rooted = IsSeparator(rest[0]);
  std::string cwd_rest;
  const DriveEntry* cwd_drive = DriveOf(HostCwd(), &cwd_rest);
  if (drive == nullptr) {
    if (!rooted) {
      // Relative to the current directory, wherever it is.
      std::vector<std::string> relative;
      SplitInto(rest, &relative);
      std::string host = HostCwd();
      if (cwd_drive == nullptr) {
        for (const std::string& part : relative) host += "/" + part;
        return host;
      }
    }
    drive = cwd_drive != nullptr ? cwd_drive : FindDrive('C');
    if (drive == nullptr) {
      errno = ENOENT;
      return "";
    }
  }
  if (!rooted && drive == cwd_drive) SplitInto(cwd_rest.c_str(), &parts);
  std::vector<std::string> given;
  SplitInto(rest, &given);
  for (const std::string& part : given) {
    if (part == ".") continue;
    if (part == "..") {
      if (parts.empty()) {
        errno = EACCES;
        return "";
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string host = drive->path;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  for (const std::string& part : parts) {
    if (host.back() != '/') host += '/';
    host += part;
  }
  return host;
}

FILE* fopen(const char* path, const char* mode) {
  bool ok;
  int flags = OpenFlags(mode, &ok);
  if (!ok) {
    errno = EINVAL;
    return nullptr;
  }
  std::string host = HostPath(path);
  if (host.empty()) return nullptr;
  int fd = ::open(host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::string linux_mode;
  for (const char* m = mode; *m != '\0'; ++m) {
    if (*m != 't' && *m != 'b') linux_mode.push_back(*m);
  }
  FILE* file = ::fdopen(fd, linux_mode.c_str());
  if (file == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

int remove(const char* path) {
  std::string host = HostPath(path);
  if (host.empty()) return -1;
  return ::unlink(host.c_str());
}

DWORD GetFileAttributesA(LPCSTR path) {
  std::string host = HostPath(path);
  struct stat st;
  if (host.empty() || ::stat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
    return kInvalidFileAttributes;
  }
  return S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
}

BOOL CreateDirectoryA(LPCSTR path, void*) {
  std::string host = HostPath(path);
  if (host.empty() || ::mkdir(host.c_str(), 0777) != 0) {
    DWORD code = errno == EEXIST   ? ERROR_ALREADY_EXISTS
                 : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                   : Win32ErrorFromErrno(errno);
    SetLastError(code);
    return FALSE;
  }
  return TRUE;
}

}  // namespace kel::crt

int _access(const char* path, int mode) {
  std::string host = kel::crt::HostPath(path);
  if (host.empty()) return -1;
  int how = F_OK;
  if (mode & _A_WRITE) how |= W_OK;
  if (mode & _A_READ) how |= R_OK;
  return ::access(host.c_str(), how);
}

int _stat(const char* path, struct _stat* result) {
  std::string host = kel::crt::HostPath(path);
  if (host.empty()) return -1;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return -1;
  result->st_mode = (S_ISDIR(st.st_mode) ? _S_IFDIR : S_ISREG(st.st_mode) ? _S_IFREG : 0) |
                    ((st.st_mode & S_IRUSR) ? _S_IREAD : 0) | ((st.st_mode & S_IWUSR) ? _S_IWRITE : 0);
  result->st_size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
  result->modified = static_cast<uint32_t>(st.st_mtim.tv_sec);
  return 0;
}

char* _getcwd(char* buffer, int size) {
  std::string drive_path;
  if (!kel::crt::CurrentDrivePath(&drive_path)) return nullptr;
  if (buffer == nullptr || size <= 0 || drive_path.size() >= static_cast<size_t>(size)) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buffer, drive_path.c_str(), drive_path.size() + 1);
  return buffer;
}

int _open(const char* path, int flags, int) {
  std::string host = kel::crt::HostPath(path);
  if (host.empty()) return -1;
  int linux_flags = (flags & _O_RDWR) ? O_RDWR : (flags & _O_WRONLY) ? O_WRONLY : O_RDONLY;
  if (flags & _O_APPEND) linux_flags |= O_APPEND;
  if (flags & _O_CREAT) linux_flags |= O_CREAT;
  if (flags & _O_TRUNC) linux_flags |= O_TRUNC;
  if (flags & _O_EXCL) linux_flags |= O_EXCL;
  return ::open(host.c_str(), linux_flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int _close(int descriptor) { return ::close(descriptor); }
