// The agent's own utilities: DOS dates and times and their ECMA timestamps, wildcard patterns,
// and the split of a data-set path into its parent and last component. None keeps state,
// allocates or locks.
#ifndef OS2AGENT_AGENT_UTILITIES_H_
#define OS2AGENT_AGENT_UTILITIES_H_

#include <cstddef>
#include <cstdint>

namespace os2agent {

inline constexpr uint16_t kNoTimeZone = 0xF801;
// Patterns longer than this match nothing: the engine may send one before it logs on.
inline constexpr size_t kMaxPatternLength = 255;

struct EcmaTimestamp {
  uint16_t type_and_zone;
  int16_t year;
  uint8_t month, day, hour, minute, second;
  uint8_t centiseconds, hundreds_of_microseconds, microseconds;
};

uint32_t MakeDosDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                         uint16_t minute, uint16_t second);
void SplitDosDateTime(uint32_t v, uint16_t* year, uint16_t* month, uint16_t* day,
                      uint16_t* hour, uint16_t* minute, uint16_t* second);
void SplitDosDate(uint16_t d, uint16_t* year, uint16_t* month, uint16_t* day);
void SplitDosTime(uint16_t t, uint16_t* hour, uint16_t* minute, uint16_t* second);
uint32_t DosToEcmaTime(uint32_t dos_date_time, EcmaTimestamp* out);
// 1 (and *out 0) for a year before 1980, else 0.
uint32_t EcmaToDosTime(const EcmaTimestamp* in, uint32_t* out);
// 1 when `value` lies outside the bounds (0 = no bound; a value of 0 is never below a bound).
uint32_t DateOutsideRange(uint32_t lower, uint32_t upper, uint32_t value);

// 1 when the text holds '*' or '?'.
uint32_t HasWildcard(const char* text);
// 1 when `name` matches `pattern` (case matters; every byte compared with bit 7 cleared; 0xAA a
// star that stops at the name's first '.', 0xBF a '?' that matches nothing at a '.' or the
// end, 0xAE a '.' that matches the end). Runs without recursion in time bounded by the product
// of the two lengths; a pattern over kMaxPatternLength bytes matches nothing.
uint32_t MatchPattern(const char* pattern, const char* name);

// Cuts `path` (changed in place) after the separator where its last component begins; copies
// that component into `last_out` (at most last_out_size - 1 characters) when given. Answers a
// pointer to the NUL written after the parent, or null when there is no split point (the path
// is then unchanged and `last_out` empty).
char* SplitPath(uint32_t name_space, char* path, char* last_out, uint16_t last_out_size);

}  // namespace os2agent

#endif  // OS2AGENT_AGENT_UTILITIES_H_
