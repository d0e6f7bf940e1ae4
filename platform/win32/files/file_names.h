// Names between the Win32 side (UTF-16 and the ANSI code page 1252) and Linux (bytes), 8.3 aliases
// and the case rule of lookups.
//
// A Linux name that is not UTF-8 still round-trips exactly: each byte that does not belong to a
// well-formed UTF-8 sequence stands as the lone surrogate U+DC80..U+DCFF (U+DC00 + byte), and
// such a surrogate turns back into its byte. Any other lone surrogate names nothing on Linux.
#ifndef PLATFORM_WIN32_FILES_FILE_NAMES_H_
#define PLATFORM_WIN32_FILES_FILE_NAMES_H_

#include <string>
#include <string_view>

#include "platform/core/win_types.h"

inline constexpr UINT CP_ACP = 0;  // the ANSI code page: 1252 on every machine of the system
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;

// The ANSI code page 1252 both ways; with `cb_multi` or `cch_wide` -1 the text runs to its NUL,
// which is converted too. A zero output size asks for the size needed. A short output buffer
// gives 0 with ERROR_INSUFFICIENT_BUFFER; an unknown code page ERROR_INVALID_PARAMETER.
// Characters 1252 cannot show become `default_char` (else '?') and set *used_default_char.
INT MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi, INT cb_multi, LPWSTR wide,
                        INT cch_wide);
INT WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, INT cch_wide, LPSTR multi,
                        INT cb_multi, LPCSTR default_char, BOOL* used_default_char);

namespace kel {

std::u16string WideFromLinuxName(std::string_view bytes);
// False for a lone surrogate outside U+DC80..U+DCFF.
bool LinuxNameFromWide(std::u16string_view wide, std::string* bytes);

// Code page 1252 text to UTF-16 and back (false when a character has no 1252 form).
std::u16string WideFromAnsi(std::string_view ansi);
bool AnsiFromWide(std::u16string_view wide, std::string* ansi);

size_t WideLength(LPCWSTR text);

// The case rule of lookups: equal after upper-casing (ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic letters).
char16_t UpperCaseOf(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

// Whether a name is already a valid 8.3 name (case aside).
bool Is83Name(std::u16string_view name);
// The 8.3 alias of a name, derived from the name alone so that find data, GetShortPathNameA and
// lookups agree without any record: the name itself (upper-cased) when it is valid 8.3, else up
// to two of its characters, four hex digits of a hash of the whole name, "~1" and up to three
// characters of its extension ("PR4F2A~1.TXT").
std::u16string ShortNameOf(std::u16string_view name);

}  // namespace kel

#endif  // PLATFORM_WIN32_FILES_FILE_NAMES_H_
