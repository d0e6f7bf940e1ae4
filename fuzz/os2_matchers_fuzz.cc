// Fuzzes the OS/2 agent's two matchers (the wildcard matcher and the selection-entry matcher)
// with a pattern and a name split at the first NUL: both answer for any input, in bounded work,
// and a pattern without wildcards matches exactly the names equal to it without case.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2agent/agent_utilities.h"
#include "os2agent/scan.h"
#include "platform/core/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, 0, size);
  const size_t split = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
  const std::string pattern(bytes, split);
  std::string name = split < size ? std::string(bytes + split + 1, size - split - 1) : "";
  name = name.substr(0, name.find('\0'));
  const uint32_t m = os2agent::MatchPattern(pattern.c_str(), name.c_str());
  if (m > 1) std::abort();
  if (pattern.size() > os2agent::kMaxPatternLength && m != 0) std::abort();
  const bool selected = os2agent::SelectionNameMatches(pattern, name);
  if (!os2agent::HasWildcard(pattern.c_str()) && selected != kel::EqualsIgnoreCaseAscii(pattern, name))
    std::abort();
  return 0;
}
