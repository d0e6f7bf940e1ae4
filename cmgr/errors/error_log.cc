/*
 * Keeps a text log of failed starts: an error code becomes a dated entry with its description, and
 * a successful start empties the file. LogStartFailure and LogStartSuccess first ask ReadLogPath
 * for the location, which is read from the registry on each call, so no state is held in between.
 * AppendErrorLog and ClearErrorLog then reach the file through OpenRegularFile, which decides what
 * may be written to.
 */
#include "cmgr/errors/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/errors/error_text.h"
#include "platform/core/clock.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"

namespace {

constexpr char kManagerKey[] = "SOFTWARE\\Kelmarsden\\Connection Manager\\1.0";
constexpr char kInstallationPathValue[] = "InstallationPath";
constexpr char kLogFileName[] = "kelcm.log";
constexpr char kNoDescription[] = "Error description not found.";
// How much of the installation path is read from the registry, terminator included.
constexpr uint32_t kInstallationPathMax = 256;

// Opens `path` for writing without following a symbolic link and without blocking on a FIFO;
// answers the descriptor only when it names a regular file, else -1.
int OpenRegularFile(const char* path, int extra_flags) {
  // Without O_NONBLOCK, opening a FIFO that has no reader would hang the caller; with it the open
  // fails at once. O_NOFOLLOW covers the last path component only. The type check below uses the
  // open descriptor, so it tests the very file that will be written.
  const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags,
                      0644);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Continues after a partial write from the first unwritten byte and retries when a signal
// interrupts the call; other errors answer false.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint32_t ReadLogPath(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return kCmErrNoInstallationPath;
  buffer[0] = '\0';

  HKEY key = 0;
  // Reading the value needs query access alone.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kManagerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return kCmErrNoInstallationPath;
  }
  // One byte more than the query may fill, so a value of 256 bytes still leaves index 256 for the
  // terminator.
  char value[kInstallationPathMax + 1];
  DWORD type = 0;
  DWORD value_size = kInstallationPathMax;
  const LSTATUS status = RegQueryValueExA(key, kInstallationPathValue, nullptr, &type,
                                          reinterpret_cast<BYTE*>(value), &value_size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return kCmErrNoInstallationPath;

  // The stored bytes need not end with a terminator.
  value[std::min<DWORD>(value_size, kInstallationPathMax)] = '\0';
  const size_t length = std::strlen(value);
  if (length == 0) return kCmErrNoInstallationPath;

  std::string path(value, length);
  if (path.back() != '/') path += '/';
  path += kLogFileName;
  const size_t n = std::min<size_t>(path.size(), size - 1);
  std::memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
  return 0;
}

uint32_t AppendErrorLog(uint32_t code, const char* path) {
  char description[256];
  LookupErrorText(code, description, sizeof(description));
  if (description[0] == '\0') std::snprintf(description, sizeof(description), "%s", kNoDescription);

  const time_t now = kel::WallNow();
  struct tm local;
  // asctime_r ends its text with a line end; this default keeps it when the time cannot be
  // converted.
  char date[64] = "\n";
  if (localtime_r(&now, &local) != nullptr) asctime_r(&local, date);

  if (path == nullptr) return kCmErrErrorLogOpen;
  const int fd = OpenRegularFile(path, O_APPEND);
  if (fd < 0) return kCmErrErrorLogOpen;

  char entry[512];
  const int length = std::snprintf(entry, sizeof(entry),
                                   "\nERROR: 0x%" PRIx32 "           %s\n\nDESCRIPTION\n    %s\n",
                                   code, date, description);
  // snprintf answers the length it wanted, which can exceed the buffer, so it is capped before it
  // serves as a byte count.
  const bool written =
      length > 0 && WriteAll(fd, entry, std::min<size_t>(static_cast<size_t>(length),
                                                         sizeof(entry) - 1));
  close(fd);
  return written ? 0 : kCmErrErrorLogOpen;
}

void ClearErrorLog(const char* path) {
  if (path == nullptr) return;
  // O_TRUNC is left out on purpose of order: truncation waits until the descriptor is known to be
  // a regular file.
  const int fd = OpenRegularFile(path, 0);
  if (fd < 0) return;
  if (ftruncate(fd, 0) != 0) {
    // Nothing to report: the log's own failures go no further.
  }
  close(fd);
}

void LogStartFailure(uint32_t code) {
  char path[kErrorLogPathSize];
  if (ReadLogPath(path, sizeof(path)) != 0) return;
  AppendErrorLog(code, path);
}

void LogStartSuccess() {
  char path[kErrorLogPathSize];
  if (ReadLogPath(path, sizeof(path)) != 0) return;
  ClearErrorLog(path);
}
