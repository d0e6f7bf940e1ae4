/*
 * Answers the Win32 drive queries. Calls that take a root share DriveOfRoot, which turns the text
 * into a DriveEntry or sets the last error. The volume and free-space calls then check
 * MediumPresent before filling outputs, while the letter mask and drive type skip that check, so a
 * drive whose medium is out still shows. OpenFile parses a whole path itself and resolves its
 * leaf. The only state held here is g_error_mode, which nothing but SetErrorMode touches.
 */
#include "platform/win32/files/drives.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cstring>

#include "platform/core/win_error.h"
#include "platform/win32/files/drive_path.h"

namespace {

std::atomic<UINT> g_error_mode{0};

// The drive a root path ("C:\", "C:", "\\?\C:\") names; nullopt with the last error set.
std::optional<kel::DriveEntry> DriveOfRoot(LPCSTR root) {
  kel::DrivePath path;
  DWORD err = kel::ParseDrivePathA(root, false, &path);
  // A root is the drive alone: "C:\DIR\" parses but leaves a component, so it is refused. An error
  // from the parse itself is kept.
  if (err == ERROR_SUCCESS && !path.components.empty()) err = ERROR_INVALID_NAME;
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return std::nullopt;
  }
  return path.drive;
}

// `size` counts the NUL, so "NTFS" needs 5 bytes. A null buffer succeeds whatever its size.
bool PutText(const std::string& text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr) return true;
  if (text.size() + 1 > size) return false;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// Clamps, since a plain cast would turn 0x100000001 into 1.
DWORD Saturate(unsigned long long value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(value);
}

}  // namespace

DWORD GetLogicalDrives() {
  DWORD bits = 0;
  for (const kel::DriveEntry& d : kel::CurrentMachine()->drives()) {
    // 'C' sets bit 2 (value 4); the range check keeps the shift within 0..25.
    if (d.letter >= 'A' && d.letter <= 'Z') bits |= 1u << (d.letter - 'A');
  }
  return bits;
}

UINT GetDriveTypeA(LPCSTR root) {
  std::optional<kel::DriveEntry> drive = DriveOfRoot(root);
  if (!drive) return DRIVE_NO_ROOT_DIR;
  switch (drive->type) {
    case kel::DriveEntry::Type::kFixed: return DRIVE_FIXED;
    case kel::DriveEntry::Type::kRemovable: return DRIVE_REMOVABLE;
    case kel::DriveEntry::Type::kRemote: return DRIVE_REMOTE;
    case kel::DriveEntry::Type::kCdRom: return DRIVE_CDROM;
    case kel::DriveEntry::Type::kRamDisk: return DRIVE_RAMDISK;
  }
  return DRIVE_UNKNOWN;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volume_name, DWORD volume_name_size,
                           LPDWORD serial, LPDWORD max_component_length, LPDWORD flags,
                           LPSTR file_system_name, DWORD file_system_name_size) {
  std::optional<kel::DriveEntry> drive = DriveOfRoot(root);
  if (!drive) return FALSE;
  if (!kel::MediumPresent(*drive)) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  // The label goes first, so it may already be written when the file-system name does not fit.
  if (!PutText(drive->label, volume_name, volume_name_size) ||
      !PutText(drive->file_system, file_system_name, file_system_name_size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (serial != nullptr) *serial = drive->serial;
  if (max_component_length != nullptr) *max_component_length = drive->file_system == "HPFS" ? 254 : 255;
  if (flags != nullptr) {
    DWORD f = FS_CASE_IS_PRESERVED;
    if (drive->file_system == "NTFS") f |= FS_UNICODE_STORED_ON_DISK | FS_PERSISTENT_ACLS;
    *flags = f;
  }
  return TRUE;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector,
                       LPDWORD free_clusters, LPDWORD total_clusters) {
  std::optional<kel::DriveEntry> drive = DriveOfRoot(root);
  if (!drive) return FALSE;
  if (!kel::MediumPresent(*drive)) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  struct statvfs vfs;
  if (statvfs(drive->path.c_str(), &vfs) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // statvfs counts f_blocks and f_bavail in f_frsize units, so the cluster has to be that size for
  // the counts to match.
  unsigned long long cluster = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // 4096 bytes give 8 sectors; a unit under 512 would give 0 and is raised to 1.
  unsigned long long sectors = cluster / 512 != 0 ? cluster / 512 : 1;
  if (sectors_per_cluster != nullptr) *sectors_per_cluster = Saturate(sectors);
  if (bytes_per_sector != nullptr) *bytes_per_sector = 512;
  if (free_clusters != nullptr) *free_clusters = Saturate(vfs.f_bavail);
  if (total_clusters != nullptr) *total_clusters = Saturate(vfs.f_blocks);
  return TRUE;
}

UINT SetErrorMode(UINT mode) { return g_error_mode.exchange(mode); }

HFILE OpenFile(LPCSTR path, OFSTRUCT* info, UINT style) {
  if (info != nullptr) {
    // Zeroing first leaves nErrCode 0 on success and keeps szPathName terminated, as strncpy below
    // copies at most 127 characters.
    memset(info, 0, sizeof *info);
    info->cBytes = static_cast<BYTE>(sizeof *info);
  }
  DWORD err = ERROR_SUCCESS;
  kel::DrivePath parsed;
  if (style != OF_EXIST) {
    err = ERROR_INVALID_PARAMETER;
  } else {
    err = kel::ParseDrivePathA(path, false, &parsed);
  }
  if (err == ERROR_SUCCESS) {
    kel::LeafHolder leaf;
    err = kel::ResolveLeaf(parsed, false, &leaf);
    // Resolving can succeed for a name that is not there, so existence is a separate check.
    if (err == ERROR_SUCCESS && !leaf->exists) err = ERROR_FILE_NOT_FOUND;
    // Filled once the path has parsed, even if the lookup failed.
    if (info != nullptr) {
      info->fFixedDisk = parsed.drive.type == kel::DriveEntry::Type::kFixed ? 1 : 0;
      if (path != nullptr) {
        strncpy(info->szPathName, path, OFS_MAXPATHNAME - 1);
      }
    }
  }
  if (err != ERROR_SUCCESS) {
    if (info != nullptr) info->nErrCode = static_cast<WORD>(err);
    SetLastError(err);
    return HFILE_ERROR;
  }
  return 1;
}
