// The drive calls: which drives the machine has, their kind, volume facts and free space.
//
// Drives come from the [drives] section of machine.ini (docs/machine.md). A removable drive is
// always present in GetLogicalDrives; its medium is in while its directory exists, and calls that
// need the medium fail with ERROR_NOT_READY (21) without it. No call ever raises a dialog, so
// SetErrorMode only keeps the mode it is given.
#ifndef PLATFORM_WIN32_FILES_DRIVES_H_
#define PLATFORM_WIN32_FILES_DRIVES_H_

#include "platform/core/win_types.h"

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

inline constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
inline constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

inline constexpr DWORD FS_CASE_SENSITIVE = 0x00000001;
inline constexpr DWORD FS_CASE_IS_PRESERVED = 0x00000002;
inline constexpr DWORD FS_UNICODE_STORED_ON_DISK = 0x00000004;
inline constexpr DWORD FS_PERSISTENT_ACLS = 0x00000008;

using HFILE = INT;
inline constexpr HFILE HFILE_ERROR = -1;
inline constexpr UINT OF_READ = 0x0000;
inline constexpr UINT OF_EXIST = 0x4000;
inline constexpr size_t OFS_MAXPATHNAME = 128;

struct OFSTRUCT {
  BYTE cBytes;
  BYTE fFixedDisk;
  WORD nErrCode;
  WORD Reserved1;
  WORD Reserved2;
  CHAR szPathName[OFS_MAXPATHNAME];
};

// Bit n set for each drive letter 'A' + n the machine has.
DWORD GetLogicalDrives();
// `root` is "X:\" (or "X:"); a letter the machine lacks gives DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeA(LPCSTR root);
// The volume's label, serial, longest component (255), flags and file-system name ("NTFS",
// "FAT", "HPFS"). Null outputs are skipped; a buffer too small for its text gives
// ERROR_INSUFFICIENT_BUFFER.
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volume_name, DWORD volume_name_size,
                           LPDWORD serial, LPDWORD max_component_length, LPDWORD flags,
                           LPSTR file_system_name, DWORD file_system_name_size);
// Bytes per sector are 512, a cluster is the file system's fragment size; counts past 32 bits
// saturate.
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector,
                       LPDWORD free_clusters, LPDWORD total_clusters);
UINT SetErrorMode(UINT mode);
// Only OF_EXIST is offered: whether the path names a file or directory, the handle closed at
// once (1 then, HFILE_ERROR with nErrCode and the last error otherwise). Other styles give
// HFILE_ERROR with ERROR_INVALID_PARAMETER.
HFILE OpenFile(LPCSTR path, OFSTRUCT* info, UINT style);

#endif  // PLATFORM_WIN32_FILES_DRIVES_H_
