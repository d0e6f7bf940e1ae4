// Hive files: one subtree of the registry store as a standalone file.
//
// A hive file is an SQLite database of the store's own schema (keys, vals, meta with
// "schema" = 1 and "hive" = 1); its key 1 is the subtree's top, whose name is not used. Files
// are named by Win32 paths on the machine's drives (drive_path.h), created with O_EXCL and
// O_NOFOLLOW, mode 0600 whatever the umask: SAM and SECURITY hold password hashes. A file is
// read whole and checked before anything of it reaches the store: every key's parent comes
// before it, names are not empty and at most 255 characters, a parent holds each name once.
#ifndef PLATFORM_WIN32_REGISTRY_HIVE_FILE_H_
#define PLATFORM_WIN32_REGISTRY_HIVE_FILE_H_

#include <string>
#include <string_view>

#include "platform/win32/registry/registry_store.h"

namespace kel {

// The tree as the bytes of a hive file; ERROR_OUTOFMEMORY or ERROR_REGISTRY_IO_FAILED.
DWORD EncodeHive(const HiveTree& tree, std::string* bytes);
// ERROR_NOT_REGISTRY_FILE (1017) for bytes that are no sound hive file.
DWORD DecodeHive(std::string_view bytes, HiveTree* tree);

// Creates `path` (ERROR_ALREADY_EXISTS when it exists, ERROR_DISK_FULL when the disk fills;
// what was written is removed on failure).
DWORD WriteHiveFile(const std::string& path, const HiveTree& tree);
DWORD ReadHiveFile(const std::string& path, HiveTree* tree);
// Creates `path` empty, as WriteHiveFile makes its files (O_EXCL, O_NOFOLLOW, mode 0600), for a
// caller that fills it through a file handle.
DWORD CreateHiveFile(const std::string& path);
// Removes `path` (never through a symbolic link); ERROR_FILE_NOT_FOUND when missing.
DWORD RemoveHiveFile(const std::string& path);

// The directory in which the calling process keeps the hive files it saves and receives:
// <Windows directory>\TEMP\HIVES, made mode 0700 (and the directories above it when missing).
// A directory found
// there must be a real directory that no other account may enter; one that is ours but open to
// others is closed to them again, anything else answers ERROR_ACCESS_DENIED. `*dir` gets the
// Win32 path.
DWORD PrivateHiveDirectory(std::string* dir);

}  // namespace kel

#endif  // PLATFORM_WIN32_REGISTRY_HIVE_FILE_H_
