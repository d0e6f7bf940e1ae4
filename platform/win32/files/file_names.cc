/*
 * Converts names between Linux bytes, UTF-16 and code page 1252, and derives the upper-casing and
 * 8.3 aliases that lookups use. WideFromLinuxName and LinuxNameFromWide are a pair: the first
 * turns stray bytes into lone surrogates and the second turns them back. The two Win32 calls at
 * the end check their arguments, convert the whole input into a temporary string and only then
 * measure or copy it, so a short buffer receives nothing. No state is kept between calls.
 */
#include "platform/win32/files/file_names.h"

#include "platform/core/win_error.h"

namespace kel {
namespace {

// 0x80..0x9F of code page 1252; the five bytes it leaves undefined map to the C1 controls of the
// same value, so every byte survives a round trip.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Outside 0x80..0x9F the byte equals the character. U+0080 has no byte, because 0x80 stands for
// the euro sign (U+20AC), so it yields false.
bool AnsiByteOf(char16_t c, char* out) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *out = static_cast<char>(c);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) {
      *out = static_cast<char>(0x80 + i);
      return true;
    }
  }
  return false;
}

char16_t WideOfAnsiByte(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one well-formed UTF-8 sequence at `s[i]`; 0 when it is not one (overlong forms,
// surrogates and values past U+10FFFF are not).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len;
  // `min` is the smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  char32_t v, min;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (c & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool IsShortNameChar(char16_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

}  // namespace

std::u16string WideFromLinuxName(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(bytes, i, &cp);
    if (n == 0) {
      // DecodeUtf8 accepts any byte below 0x80, so the result lies in U+DC80..U+DCFF. Only one
      // byte is consumed, and decoding tries again at the next.
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

bool LinuxNameFromWide(std::u16string_view wide, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t c = wide[i];
    // A full pair must be tested before the escapes, since its low half may itself lie in
    // U+DC80..U+DCFF.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (wide[i + 1] - 0xDC00),
                 bytes);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      bytes->push_back(static_cast<char>(c - 0xDC00));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // `bytes` may hold the part converted so far, so callers must not use it after false.
      return false;
    } else {
      AppendUtf8(c, bytes);
    }
  }
  return true;
}

std::u16string WideFromAnsi(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  for (char c : ansi) out.push_back(WideOfAnsiByte(static_cast<unsigned char>(c)));
  return out;
}

// Always converts the whole text, one byte per UTF-16 unit, so a surrogate pair becomes two '?'.
bool AnsiFromWide(std::u16string_view wide, std::string* ansi) {
  ansi->clear();
  bool all = true;
  for (char16_t c : wide) {
    char b;
    if (!AnsiByteOf(c, &b)) {
      b = '?';
      all = false;
    }
    ansi->push_back(b);
  }
  return all;
}

size_t WideLength(LPCWSTR text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Maps one unit to one unit, so lengths never change; characters outside the handled ranges come
// back as they are.
char16_t UpperCaseOf(char16_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
  // The capital of this letter lies outside Latin-1, so the fixed distance does not apply.
  if (c == 0xFF) return 0x178;
  // The excluded characters have no partner next to them: 0x131, for one, would otherwise fold to
  // 0x130, a different letter.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower, except the block 0x139..0x148 and
    // 0x179..0x17E, where odd is upper.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // 0x101 is odd and folds to 0x100; 0x13A, in an odd-upper block, is even and folds to 0x139.
    bool is_lower = odd_upper ? (c % 2 == 0) : (c % 2 == 1);
    return is_lower ? static_cast<char16_t>(c - 1) : c;
  }
  // Final sigma (0x3C2) is left alone because 0x3A2, 0x20 below it, is no letter.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // Comparing sizes first is sound because folding works unit by unit.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperCaseOf(a[i]) != UpperCaseOf(b[i])) return false;
  }
  return true;
}

bool Is83Name(std::u16string_view name) {
  if (name == u"." || name == u"..") return true;
  // Splitting at the first dot makes a second one land in `ext`, where IsShortNameChar refuses it.
  size_t dot = name.find(u'.');
  std::u16string_view base = name.substr(0, dot);
  std::u16string_view ext = dot == std::u16string_view::npos ? u"" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  // A trailing dot, as in "NAME.", is not valid 8.3.
  if (dot != std::u16string_view::npos && ext.empty()) return false;
  for (char16_t c : base) {
    if (!IsShortNameChar(c)) return false;
  }
  for (char16_t c : ext) {
    if (!IsShortNameChar(c)) return false;
  }
  return true;
}

// An alias has at most 2 + 4 + 2 = 8 characters before the dot and 3 after, so it is itself a
// valid 8.3 name. Different names can still share an alias, as only 16 bits of the hash go in.
std::u16string ShortNameOf(std::u16string_view name) {
  std::u16string out;
  if (Is83Name(name)) {
    for (char16_t c : name) out.push_back(UpperCaseOf(c));
    return out;
  }
  // Here the last dot counts: "a.tar.gz" has base "a.tar" and extension "gz", giving "AT", four
  // digits and "~1.GZ".
  size_t dot = name.rfind(u'.');
  if (dot == 0) dot = std::u16string_view::npos;  // ".profile" has no extension
  std::u16string_view base = name.substr(0, dot);
  std::u16string_view ext = dot == std::u16string_view::npos ? u"" : name.substr(dot + 1);
  uint32_t h = 2166136261u;  // FNV-1a over the whole name, case-folded
  for (char16_t c : name) {
    char16_t u = UpperCaseOf(c);
    // Both bytes of each folded unit are hashed, low one first. Names that differ only in case
    // thus get the same alias; changing this changes every generated alias.
    h = (h ^ (u & 0xFF)) * 16777619u;
    h = (h ^ (u >> 8)) * 16777619u;
  }
  for (char16_t c : base) {
    if (out.size() == 2) break;
    // Characters not allowed in 8.3 are skipped, not replaced, so a base without usable ones
    // starts directly with the digits.
    if (IsShortNameChar(c) && c != u'~') out.push_back(UpperCaseOf(c));
  }
  static const char16_t kHex[] = u"0123456789ABCDEF";
  // Writes the low 16 bits of the hash, highest digit first.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xF]);
  out += u"~1";
  std::u16string short_ext;
  for (char16_t c : ext) {
    if (short_ext.size() == 3) break;
    if (IsShortNameChar(c)) short_ext.push_back(UpperCaseOf(c));
  }
  if (!short_ext.empty()) out += u"." + short_ext;
  return out;
}

}  // namespace kel

namespace {

// Reads the caller's text, with -1 meaning "to the NUL, which counts".
template <class C>
std::basic_string_view<C> InputOf(const C* text, INT count) {
  // Any negative count is treated like -1. The view includes the NUL, so "AB" gives 3 units; with
  // an explicit count a NUL is ordinary text.
  if (count < 0) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return std::basic_string_view<C>(text, n + 1);
  }
  return std::basic_string_view<C>(text, static_cast<size_t>(count));
}

}  // namespace

INT MultiByteToWideChar(UINT code_page, DWORD /*flags*/, LPCSTR multi, INT cb_multi, LPWSTR wide,
                        INT cch_wide) {
  // Empty input is refused, so a return of 0 always means failure.
  if (multi == nullptr || cb_multi == 0 || cch_wide < 0 || (cch_wide > 0 && wide == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string_view in = InputOf(multi, cb_multi);
  std::u16string out;
  if (code_page == CP_ACP || code_page == CP_OEMCP) {
    out = kel::WideFromAnsi(in);
  } else if (code_page == CP_UTF8) {
    out = kel::WideFromLinuxName(in);
    for (char16_t& c : out) {
      if (c >= 0xDC80 && c <= 0xDCFF) c = 0xFFFD;  // a text, not a name: no byte escapes
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The size query comes before the capacity check, which would otherwise reject a size of 0.
  if (cch_wide == 0) return static_cast<INT>(out.size());
  if (out.size() > static_cast<size_t>(cch_wide)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  out.copy(wide, out.size());
  return static_cast<INT>(out.size());
}

INT WideCharToMultiByte(UINT code_page, DWORD /*flags*/, LPCWSTR wide, INT cch_wide, LPSTR multi,
                        INT cb_multi, LPCSTR default_char, BOOL* used_default_char) {
  if (wide == nullptr || cch_wide == 0 || cb_multi < 0 || (cb_multi > 0 && multi == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view in = InputOf(wide, cch_wide);
  std::string out;
  bool defaulted = false;
  if (code_page == CP_ACP || code_page == CP_OEMCP) {
    defaulted = !kel::AnsiFromWide(in, &out);
    // AnsiFromWide has already put '?', so a second pass is needed only for another default.
    if (defaulted && default_char != nullptr && *default_char != '?') {
      std::string again;
      // Converting one unit at a time tells a real '?' from a replaced character: with default
      // '_', "?" followed by U+4E00 becomes "?_".
      for (char16_t c : in) {
        std::string one;
        again += kel::AnsiFromWide(std::u16string_view(&c, 1), &one) ? one
                                                                     : std::string(1, *default_char);
      }
      out = std::move(again);
    }
  } else if (code_page == CP_UTF8) {
    if (!kel::LinuxNameFromWide(in, &out)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Set before the size checks, so a size query or a short buffer reports it too; for UTF-8 it is
  // FALSE.
  if (used_default_char != nullptr) *used_default_char = defaulted ? TRUE : FALSE;
  if (cb_multi == 0) return static_cast<INT>(out.size());
  if (out.size() > static_cast<size_t>(cb_multi)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  out.copy(multi, out.size());
  return static_cast<INT>(out.size());
}
