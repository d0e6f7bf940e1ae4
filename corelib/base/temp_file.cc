/*
 * Tries numbered names one after another on the caller's path record and leaves the first one it
 * can create behind as an empty, closed file. The record is also the work area: each try appends a
 * name, and a taken name is removed again before the next.
 */
#include "corelib/base/temp_file.h"

#include <cerrno>
#include <cstdio>

#include "corelib/base/path_record.h"
#include "platform/win32/crt/crt.h"
#include "platform/win32/files/files.h"

namespace corelib {
namespace {

bool NamesDirectory(const PathRecord* path) {
  DWORD attributes = GetFileAttributesA(kel::crt::DrivePathOf(PATH_GetText(path)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int MakeUniqueTempFile(PathRecord* directory) {
  if (PATH_GetText(directory)[0] == '\0' || !NamesDirectory(directory)) return -1;
  for (int number = 0; number <= 99999; ++number) {
    // Tests the directory again on tries 9, 19, 29 and so on; the record holds the bare directory
    // here, because the previous name has been removed.
    if (number % 10 == 9 && !NamesDirectory(directory)) return -1;
    char name[16];
    std::snprintf(name, sizeof(name), "TMP%5.5d", number);
    if (PATH_Append(directory, name) != 0) return -1;
    if (_access(PATH_GetText(directory), _A_EXIST) != 0 && errno == ENOENT) {
      int fd = _open(PATH_GetText(directory), _O_CREAT | _O_EXCL | _O_RDWR, _S_IREAD | _S_IWRITE);
      if (fd >= 0) {
        _close(fd);
        return 0;
      }
      if (errno != EEXIST) return -1;
    }
    PATH_RemoveLast(directory, nullptr, 0);
  }
  return -1;
}

}  // namespace corelib
