/*
 * Gives path records an owner that allocates and frees the buffer, and runs directory operations
 * on bare records. Assignment goes through PATH_Copy into the buffer the target already has.
 * Directory creation walks the record itself, hiding its components and showing them one by one,
 * so that the record's text names the directory being made.
 */
#include "corelib/base/path_name.h"

#include <string>

#include "corelib/base/share_path.h"
#include "corelib/errors/error_object.h"
#include "platform/core/win_error.h"
#include "platform/win32/crt/crt.h"
#include "platform/win32/files/files.h"

namespace corelib {


void PathName::MakeLocal() { PATH_MakeLocal(GetRecord()); }

FixedPathName::FixedPathName() { PATH_Init(&record_, kDefaultPathCapacity); }

// Delegates first because PATH_Copy needs a target that already has a buffer and its size.
FixedPathName::FixedPathName(const FixedPathName& other) : FixedPathName() { *this = other; }

FixedPathName::FixedPathName(const PathName& other) : FixedPathName() { *this = other; }

FixedPathName::~FixedPathName() { PATH_Destroy(&record_); }

FixedPathName& FixedPathName::operator=(const PathName& other) {
  if (&other != this) PATH_Copy(other.GetRecord(), &record_);
  return *this;
}

// Without this overload the implicit one would copy the buffer pointer, and two destructors would
// free it.
FixedPathName& FixedPathName::operator=(const FixedPathName& other) {
  return *this = static_cast<const PathName&>(other);
}

void MakeAbsolutePath(PathRecord* path) {
  if (PATH_IsRooted(path)) return;
  char directory[1025];
  if (_getcwd(directory, sizeof(directory)) == nullptr) return;
  PATH_Prepend(path, directory);
}

ErrorObject* CreateDirectoryTree(PathRecord* path) {
  DWORD attributes = GetFileAttributesA(kel::crt::DrivePathOf(PATH_GetText(path)).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A file where a directory must be is a directory that cannot be made, not one to accept.
    uint32_t code = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kDirectoryExists
                                                                      : kDirectoryNotCreated;
    return EH_Create(code, nullptr, "%s", PATH_GetText(path));
  }
  ErrorObject* error = nullptr;
  PATH_RewindToRoot(path);
  while (error == nullptr && PATH_StepForward(path) != nullptr) {
    const std::string shown = kel::crt::DrivePathOf(PATH_GetText(path));
    // A component that exists is passed over, even a file; the creation below that file then
    // fails.
    if (!CreateDirectoryA(shown.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = EH_Create(kDirectoryNotCreated, nullptr, "%s", PATH_GetText(path));
    }
  }
  PATH_StepForwardAll(path);
  return error;
}

int PathNoOp(PathRecord*) { return 0; }

}  // namespace corelib
