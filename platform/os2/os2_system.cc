/*
 * Answers system calls from the C library and from the current machine's settings. Upper-casing
 * and the lead-byte test both ask Codepage(), where a test override comes before the machine's
 * ini. Segment allocation checks the size, then an armed failure count, then the heap. That count
 * and the codepage override are atomics, so they are changed without a lock.
 */
#include "platform/os2/os2_system.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/core/machine.h"

namespace kel::os2 {
namespace {

std::atomic<int> g_failing_segments{0};
std::atomic<uint32_t> g_codepage_override{0};

// Takes one failure if any is left. A failed exchange reloads n, so the loop retries with the
// current count and never goes below 0.
bool TakeFault(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

uint32_t Codepage() {
  if (uint32_t cp = g_codepage_override.load()) return cp;
  const std::string text = CurrentMachine()->ini().Get("os2", "codepage", "850");
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

void FailSegmentAllocationsForTesting(int count) { g_failing_segments = count; }
void SetCodepageForTesting(uint32_t codepage) { g_codepage_override = codepage; }

bool IsDbcsLeadByte(uint8_t byte) {
  if (Codepage() != 932) return false;
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

void UpperCaseText(char* text) {
  const bool dbcs = Codepage() == 932;
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p;) {
    if (dbcs && ((*p >= 0x81 && *p <= 0x9F) || (*p >= 0xE0 && *p <= 0xFC))) {
      // A lead byte just before the terminator has no trail byte, and stepping by two would run
      // past the end.
      if (p[1] == 0) break;
      p += 2;
      continue;
    }
    if (*p >= 'a' && *p <= 'z') *p = static_cast<unsigned char>(*p - 'a' + 'A');
    ++p;
  }
}

std::string UpperCaseText(std::string text) {
  // Stops at the first zero byte, so text after an embedded one keeps its case.
  UpperCaseText(text.data());
  return text;
}

}  // namespace kel::os2

APIRET DosAllocSeg(uint32_t size, void** memory) {
  if (memory == nullptr) return OS2_ERROR_INVALID_PARAMETER;
  *memory = nullptr;
  // The size tests come first, so a bad size does not use up an armed failure.
  if (size == 0 || size > kMaxSegmentSize || kel::os2::TakeFault(kel::os2::g_failing_segments))
    return OS2_ERROR_NOT_ENOUGH_MEMORY;
  *memory = std::calloc(1, size);
  return *memory != nullptr ? NO_ERROR : OS2_ERROR_NOT_ENOUGH_MEMORY;
}

APIRET DosFreeSeg(void* memory) {
  std::free(memory);
  return NO_ERROR;
}

APIRET DosScanEnv(const char* name, const char** value) {
  // The caller gets a pointer into the environment itself, which a later change of the variable
  // can invalidate. On failure *value is left alone.
  const char* found = name != nullptr ? std::getenv(name) : nullptr;
  if (found == nullptr) return OS2_ERROR_ENVVAR_NOT_FOUND;
  *value = found;
  return NO_ERROR;
}

APIRET DosChDir(const char* directory) {
  if (directory == nullptr || *directory == 0 || chdir(directory) != 0)
    return OS2_ERROR_PATH_NOT_FOUND;
  return NO_ERROR;
}

APIRET DosQFSAttach(char letter, char* name, uint32_t size) {
  if (name == nullptr || size == 0) return OS2_ERROR_INVALID_PARAMETER;
  name[0] = 0;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  auto machine = kel::CurrentMachine();
  for (const kel::DriveEntry& drive : machine->drives()) {
    if (drive.letter != letter) continue;
    // The drive keys are the NT side's; a workstation's drive is HPFS unless its key says.
    std::string fs = machine->ini().Get("drives", std::string(1, letter) + ".fs", "HPFS");
    // The drive type outranks the ini key: a CD drive whose key says FAT still reports CDFS.
    if (drive.type == kel::DriveEntry::Type::kRemote) fs = "LAN";
    if (drive.type == kel::DriveEntry::Type::kCdRom) fs = "CDFS";
    std::strncpy(name, fs.c_str(), size - 1);
    name[size - 1] = 0;
    return NO_ERROR;
  }
  return OS2_ERROR_INVALID_DRIVE;
}

APIRET DosError(uint16_t /*flags*/) { return NO_ERROR; }
