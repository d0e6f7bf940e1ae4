// The error log "kelcm.log" in the installation directory.
//
// The connection manager appends the error of a failed start (or of a failed construction when
// the library is loaded) and empties the file after a successful start; nothing else writes it.
// The installation directory is the REG_SZ value `InstallationPath` of HKLM
// `SOFTWARE\Kelmarsden\Connection Manager\1.0`, a directory of the host file system.
//
// The log's own failures are never reported further: the operation that wanted to log goes on
// with its own result.
//
// Thread safety: every call may be made from any thread; entries are appended with one write.
#ifndef CMGR_ERRORS_ERROR_LOG_H_
#define CMGR_ERRORS_ERROR_LOG_H_

#include <cstdint>

// The size of a log path buffer, terminator included.
inline constexpr uint32_t kErrorLogPathSize = 256;

// Builds the log's path into `buffer`: the installation path, then "/kelcm.log", the whole cut to
// `size` - 1 characters and terminated. Answers 0, or 0xFFFE060C when the key cannot be opened or
// the value is missing, empty or longer than the buffer. The buffer always holds a terminated
// text afterwards (empty on failure).
// REQUIRES: `buffer` holds `size` bytes, size >= 1 (normally kErrorLogPathSize).
uint32_t ReadLogPath(char* buffer, uint32_t size);

// Appends one entry for `code` to the file at `path` (created mode 0644 when missing):
//   "\nERROR: 0x<code>           <asctime date>\n\nDESCRIPTION\n    <text>\n"
// where the code is unsigned 32-bit lower-case hexadecimal and the text is the code's text or
// "Error description not found.". Answers 0, or 0xFFFE060D when the file cannot be opened or
// written, or is not a regular file (a symbolic link is never followed).
uint32_t AppendErrorLog(uint32_t code, const char* path);

// Empties the file at `path`, creating it when missing; never follows a symbolic link and leaves
// anything but a regular file alone.
void ClearErrorLog(const char* path);

// What the connection manager calls: with an installation path, append `code` (a failed start or
// construction) or empty the log (a successful start); without one, do nothing.
void LogStartFailure(uint32_t code);
void LogStartSuccess();

#endif  // CMGR_ERRORS_ERROR_LOG_H_
