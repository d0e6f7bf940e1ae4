/*
 * Converts between packed DOS times, their fields and ECMA timestamps, tests date bounds, matches
 * wildcard names and splits paths. The functions share no state and work only on their arguments;
 * SplitPath changes its path in place. The time conversions pass through MakeDosDateTime and
 * SplitDosDateTime, which fix the bit layout.
 */
#include "os2agent/agent_utilities.h"

#include <cstring>
#include <vector>

#include "platform/os2/os2_system.h"

namespace os2agent {

// The date fills the high word and the time the low one, with seconds halved: 2024-03-15 10:30:45
// gives 0x586F and 0x53D6, so 0x586F53D6, which splits back to second 44. The year has 7 bits, so
// 2108 wraps to 1980.
uint32_t MakeDosDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                         uint16_t minute, uint16_t second) {
  const uint32_t date = ((static_cast<uint32_t>(year - 1980) & 0x7F) << 9) |
                        ((month & 0xFu) << 5) | (day & 0x1Fu);
  const uint32_t time = ((hour & 0x1Fu) << 11) | ((minute & 0x3Fu) << 5) | ((second / 2) & 0x1Fu);
  return date << 16 | time;
}

void SplitDosDateTime(uint32_t v, uint16_t* year, uint16_t* month, uint16_t* day,
                      uint16_t* hour, uint16_t* minute, uint16_t* second) {
  *year = static_cast<uint16_t>(((v >> 25) & 0x7F) + 1980);
  *month = static_cast<uint16_t>((v >> 21) & 0xF);
  *day = static_cast<uint16_t>((v >> 16) & 0x1F);
  *hour = static_cast<uint16_t>((v >> 11) & 0x1F);
  *minute = static_cast<uint16_t>((v >> 5) & 0x3F);
  *second = static_cast<uint16_t>((v & 0x1F) * 2);
}

// Null outputs are skipped here and in SplitDosTime, whereas SplitDosDateTime writes through all
// six pointers.
void SplitDosDate(uint16_t d, uint16_t* year, uint16_t* month, uint16_t* day) {
  if (year) *year = static_cast<uint16_t>((d >> 9) + 1980);
  if (month) *month = static_cast<uint16_t>((d >> 5) & 0xF);
  if (day) *day = static_cast<uint16_t>(d & 0x1F);
}

void SplitDosTime(uint16_t t, uint16_t* hour, uint16_t* minute, uint16_t* second) {
  if (hour) *hour = static_cast<uint16_t>(t >> 11);
  if (minute) *minute = static_cast<uint16_t>((t >> 5) & 0x3F);
  if (second) *second = static_cast<uint16_t>((t & 0x1F) * 2);
}

// The zone word is 0x1000 | 0x801 = 0x1801. The fractions are 0 because DOS time counts in steps
// of two seconds.
uint32_t DosToEcmaTime(uint32_t dos_date_time, EcmaTimestamp* out) {
  uint16_t y, mo, d, h, mi, s;
  SplitDosDateTime(dos_date_time, &y, &mo, &d, &h, &mi, &s);
  *out = EcmaTimestamp{static_cast<uint16_t>(0x1000 | (kNoTimeZone & 0x0FFF)),
                       static_cast<int16_t>(y),
                       static_cast<uint8_t>(mo),
                       static_cast<uint8_t>(d),
                       static_cast<uint8_t>(h),
                       static_cast<uint8_t>(mi),
                       static_cast<uint8_t>(s),
                       0, 0, 0};
  return 0;
}

uint32_t EcmaToDosTime(const EcmaTimestamp* in, uint32_t* out) {
  // Without this test the 7-bit year field would wrap and turn 1979 into 2107.
  if (in->year < 1980) {
    *out = 0;
    return 1;
  }
  *out = MakeDosDateTime(static_cast<uint16_t>(in->year), in->month, in->day, in->hour,
                         in->minute, in->second);
  return 0;
}

// Both bounds are inclusive. Packed DOS values compare in time order as plain numbers because the
// year sits in the top bits.
uint32_t DateOutsideRange(uint32_t lower, uint32_t upper, uint32_t value) {
  if (upper != 0 && value > upper) return 1;
  if (lower != 0 && value != 0 && value < lower) return 1;
  return 0;
}

// Finds only the plain characters; the forms 0xAA and 0xBF that MatchPattern knows do not count.
uint32_t HasWildcard(const char* text) {
  return text != nullptr && (std::strchr(text, '*') || std::strchr(text, '?')) ? 1 : 0;
}

uint32_t MatchPattern(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return 0;
  const size_t pl = std::strlen(pattern);
  if (pl > kMaxPatternLength) return 0;
  const size_t nl = std::strlen(name);
  auto p = [&](size_t i) { return static_cast<uint8_t>(pattern[i] & 0x7F); };
  // The raw byte is needed to tell 0xAA from '*', which look alike once bit 7 is cleared.
  auto praw = [&](size_t i) { return static_cast<uint8_t>(pattern[i]); };
  auto n = [&](size_t j) { return static_cast<uint8_t>(name[j] & 0x7F); };

  // match[i][j]: pattern from i matches name from j. Filled from the ends backwards, so each
  // cell needs only cells to its right or below: no recursion, (pl + 1) x (nl + 1) steps.
  const size_t width = nl + 1;
  std::vector<uint8_t> match((pl + 1) * width, 0);
  auto at = [&](size_t i, size_t j) -> uint8_t& { return match[i * width + j]; };
  for (size_t j = 0; j <= nl; ++j) at(pl, j) = j == nl;  // both at their end
  for (size_t i = pl; i-- > 0;) {
    const uint8_t c = praw(i);
    if (c == '*' || c == 0xAA) {
      size_t stars_end = i;
      bool plain = false;
      // Neighbouring stars act as one, and a single plain '*' among them lifts the stop at the
      // dot.
      while (stars_end < pl && (praw(stars_end) == '*' || praw(stars_end) == 0xAA)) {
        plain |= praw(stars_end) == '*';
        ++stars_end;
      }
      const bool rest_empty = stars_end == pl;
      const uint8_t next = rest_empty ? 0 : p(stars_end);
      for (size_t j = 0; j <= nl; ++j) {
        size_t limit = nl - j;  // how much of the name the star may cover
        // Against "A.B.C", "*.C" matches with the star covering "A.B". With 0xAA for the star the
        // limit is 1, the rest ".C" meets ".B.C", and the match fails.
        if (!plain) {
          const void* dot = std::memchr(name + j, '.', nl - j);
          if (dot != nullptr) limit = static_cast<size_t>(static_cast<const char*>(dot) - (name + j));
        }
        bool ok = false;
        for (size_t k = limit + 1; k-- > 0 && !ok;) {
          const uint8_t nk = j + k < nl ? n(j + k) : 0;
          // The comparison only spares useless lookups; the cell decides. '?' and '.' always look,
          // as '?' fits different characters and 0xAE, masked to '.', may match the end.
          if (nk == next || next == '?' || next == '.') ok = at(stars_end, j + k) != 0;
        }
        at(i, j) = ok;
      }
      continue;
    }
    for (size_t j = 0; j <= nl; ++j) {
      const bool end = j == nl;
      bool ok = false;
      if (c == '?' || c == 0xBF) {
        // Stepping only the pattern lets surplus 0xBF run out: three of them match "AB".
        if (c == 0xBF && (end || name[j] == '.')) ok = at(i + 1, j) != 0;
        else ok = !end && at(i + 1, j + 1) != 0;
      } else if (c == 0xAE && end) {
        ok = at(i + 1, j) != 0;
      } else {
        ok = !end && p(i) == n(j) && at(i + 1, j + 1) != 0;
      }
      at(i, j) = ok;
    }
  }
  return at(0, 0) ? 1 : 0;
}

char* SplitPath(uint32_t name_space, char* path, char* last_out, uint16_t last_out_size) {
  if (last_out != nullptr && last_out_size > 0) last_out[0] = 0;
  if (path == nullptr) return nullptr;
  size_t length = std::strlen(path);
  // The last character, stepping whole characters.
  size_t last = 0;
  bool have_last = false;
  // Walks from the front because the second byte of a double-byte character can equal a separator
  // such as '\\'.
  for (size_t i = 0; i < length;) {
    last = i;
    have_last = true;
    i += kel::os2::IsDbcsLeadByte(static_cast<uint8_t>(path[i])) && path[i + 1] ? 2 : 1;
  }
  char removed = 0;
  size_t removed_at = 0;
  if (have_last) {
    const char c = path[last];
    bool separator = false;
    if (name_space == 0) separator = c == '\\' || c == '/';
    else if (name_space == 1) separator = c == ':' && !(last > 0 && path[last - 1] == ':');
    else if (name_space >= 2 && name_space <= 4) separator = c == '/';
    // A closing separator is taken off for the search, so "C:/A/B/" splits into "C:/A/" and "B"
    // rather than ending in an empty component.
    if (separator) {
      removed = c;
      removed_at = last;
      path[last] = 0;
      length = last;
    }
  }
  char* split = nullptr;
  if (name_space == 0 || (name_space >= 2 && name_space <= 4)) {
    char* candidate = std::strrchr(path, '/');
    if (name_space == 0) {
      char* back = std::strrchr(path, '\\');
      if (back > candidate) candidate = back;
    }
    char* colon = std::strchr(path, ':');
    // The separator must lie after the first colon; failing that, the split follows the colon.
    // "C:A" gives "C:" and "A", while "C:" alone has no split.
    if (candidate != nullptr && (colon == nullptr || candidate > colon)) {
      split = candidate;
    } else if (colon != nullptr && colon[1] != 0) {
      split = colon;
    }
  } else if (name_space == 1) {
    char* first = std::strstr(path, "::");
    if (first != nullptr) {
      char* candidate = std::strrchr(path, ':');
      // "V::A:B" splits into "V::A:" and "B", and "V::A" into "V::" and "A"; a bare "V::" stays
      // whole.
      if (!(candidate == first + 1 && candidate[1] == 0)) split = candidate;
    }
  }
  char* result = nullptr;
  if (split != nullptr) {
    if (last_out != nullptr && last_out_size > 0) {
      // Copied before the cut, since the NUL overwrites the component's first character.
      std::strncpy(last_out, split + 1, last_out_size - 1);
      last_out[last_out_size - 1] = 0;
    }
    split[1] = 0;
    result = split + 1;
  }
  if (removed != 0) path[removed_at] = removed;
  return result;
}

}  // namespace os2agent
