// The rest of the OS/2 Control Program the agent's start-up needs: segments, the environment,
// the current directory, the file-system driver of a drive, system error pop-ups and the
// codepage.
//
// Drives are the machine's (machine.ini "[drives]"); the file-system driver each one reports
// is its "X.fs" key (default HPFS), "LAN" for a remote drive and "CDFS" for a CD drive. The codepage is
// "[os2] codepage": 932 is double-byte (lead bytes 0x81-0x9F and 0xE0-0xFC); any other value
// (default 850) is single-byte, and only the ASCII letters change case, so UTF-8 names stay
// whole.
//
// Thread safety: every call from any thread (the current directory is the process's).
#ifndef PLATFORM_OS2_OS2_SYSTEM_H_
#define PLATFORM_OS2_OS2_SYSTEM_H_

#include <cstdint>
#include <string>

#include "platform/os2/os2_types.h"

// The largest segment.
inline constexpr uint32_t kMaxSegmentSize = 65536;

// A zero-filled segment of `size` bytes (1 to kMaxSegmentSize): NO_ERROR with *memory, or
// OS2_ERROR_NOT_ENOUGH_MEMORY (also for sizes out of range and through the fault hook).
APIRET DosAllocSeg(uint32_t size, void** memory);
APIRET DosFreeSeg(void* memory);

// The value of environment variable `name`: NO_ERROR, or OS2_ERROR_ENVVAR_NOT_FOUND.
APIRET DosScanEnv(const char* name, const char** value);

// Changes the process's current directory to a Linux directory. OS2_ERROR_PATH_NOT_FOUND when
// it cannot be entered.
APIRET DosChDir(const char* directory);

// The name of the file-system driver attached to drive `letter` ('A'-'Z'): NO_ERROR, or
// OS2_ERROR_INVALID_DRIVE for a drive the machine does not have. The name goes to `name`, cut
// to size - 1 characters.
APIRET DosQFSAttach(char letter, char* name, uint32_t size);

// Switches the system's error pop-ups on (1) or off (0); nothing pops up here, so it only
// answers NO_ERROR.
APIRET DosError(uint16_t flags);

namespace kel::os2 {

// Whether `byte` leads a double-byte character in the machine's codepage.
bool IsDbcsLeadByte(uint8_t byte);
// Upper-cases the text in place, stepping double-byte characters whole.
void UpperCaseText(char* text);
std::string UpperCaseText(std::string text);

// Test hooks: the next `count` segment allocations fail; the codepage is `codepage` (0: the
// machine's again).
void FailSegmentAllocationsForTesting(int count);
void SetCodepageForTesting(uint32_t codepage);

}  // namespace kel::os2

#endif  // PLATFORM_OS2_OS2_SYSTEM_H_
