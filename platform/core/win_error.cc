/*
 * Keeps one last-error value per thread and turns errno values into the nearest Win32 code; the
 * conversion only returns its result, so a caller that wants GetLastError to report it must pass
 * it to SetLastError.
 */
#include "platform/core/win_error.h"

#include <cerrno>

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // A read-only file system (EROFS) also gives 5 here, not ERROR_WRITE_PROTECT (19).
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ELOOP: return ERROR_ACCESS_DENIED;  // a link where a plain name was required
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EAGAIN: return ERROR_BUSY;
    case EXDEV: return ERROR_NOT_SUPPORTED;
    case EISDIR: return ERROR_ACCESS_DENIED;
    // An errno without a case, such as EIO, becomes 1, so a nonzero errno never converts to
    // ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
  }
}
