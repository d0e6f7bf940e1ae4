#include "nttsa/names/sm_name_converter.h"

#include <cstring>
#include <new>

#include "nttsa/sms/sms_codes.h"

namespace {

// Code page 1252 at 0x80-0x9F; the other bytes are the Latin-1 characters of the same value.
// 0 marks a byte the code page leaves undefined, which maps to the control character itself.
constexpr char16_t k1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char16_t FromAnsi(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F && k1252High[c - 0x80] != 0) return k1252High[c - 0x80];
  return c;
}

char ToAnsi(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i) {
    if (k1252High[i] == c) return static_cast<char>(0x80 + i);
  }
  if (c >= 0x80 && c <= 0x9F) return static_cast<char>(c);
  return '?';
}

}  // namespace

const char16_t* SMNameConverter::ToWide(const char* text, uint32_t* code) {
  try {
    wide_.clear();
    for (const char* p = text; *p != '\0'; ++p) {
      const char16_t c = FromAnsi(static_cast<unsigned char>(*p));
      wide_.push_back(c == u'/' ? u'\\' : c);
    }
  } catch (const std::bad_alloc&) {
    *code = kSmsErrOutOfMemory;
    return nullptr;
  }
  *code = 0;
  return wide_.c_str();
}

const char* SMNameConverter::ToNarrow(const char16_t* text, uint32_t* code) {
  try {
    narrow_.clear();
    for (const char16_t* p = text; *p != 0; ++p) {
      const char c = ToAnsi(*p);
      narrow_.push_back(c == '/' ? '\\' : c);
    }
  } catch (const std::bad_alloc&) {
    *code = kSmsErrOutOfMemory;
    return nullptr;
  }
  *code = 0;
  return narrow_.c_str();
}

const char* SMNameConverter::ToShortName(const char* path, uint32_t* code) {
  std::string result;
  try {
    if (lookup_ == nullptr || !lookup_->ShortPathName(path, &result) || result.empty()) {
      *code = kSmsErrInvalidPath;
      return nullptr;
    }
    for (char& c : result) {
      if (c == '\\') c = '/';
    }
    narrow_ = std::move(result);
  } catch (const std::bad_alloc&) {
    *code = kSmsErrOutOfMemory;
    return nullptr;
  }
  *code = 0;
  return narrow_.c_str();
}

const char* SMNameConverter::ToLongName(const char* path, uint32_t* code) {
  try {
    const char* colon = std::strchr(path, ':');
    if (colon == nullptr) {
      narrow_ = path;
      *code = 0;
      return narrow_.c_str();
    }
    std::string built(path, static_cast<size_t>(colon - path) + 1);
    const char* p = colon + 1;
    std::string found;
    while (*p != '\0') {
      const size_t n = std::strcspn(p, "/\\");
      if (n > 0) {
        built.push_back('/');
        const size_t at = built.size();
        built.append(p, n);
        if (lookup_ == nullptr || !lookup_->FindLongName(built.c_str(), &found) || found.empty()) {
          *code = kSmsErrInvalidPath;
          return nullptr;
        }
        built.replace(at, std::string::npos, found);
      }
      p += n;
      if (*p != '\0') ++p;
    }
    narrow_ = std::move(built);
  } catch (const std::bad_alloc&) {
    *code = kSmsErrOutOfMemory;
    return nullptr;
  }
  *code = 0;
  return narrow_.c_str();
}

bool SMNameConverter::Is83Component(const char* text) {
  const size_t length = std::strlen(text);
  if (length > 12) return false;
  const char* dot = std::strchr(text, '.');
  if (dot == nullptr) return length <= 8;
  if (dot == text || text[length - 1] == '.') return false;
  if (std::strchr(dot + 1, '.') != nullptr) return false;
  const size_t before = static_cast<size_t>(dot - text);
  return before <= 8 && length - before - 1 <= 3;
}

bool SMNameConverter::Is83Path(const char* text) {
  if (std::strchr(text, '\\') != nullptr) return false;
  std::string part;
  const char* p = text;
  const char* colon = std::strchr(text, ':');
  if (colon != nullptr) {
    part.assign(text, static_cast<size_t>(colon - text));
    if (!Is83Component(part.c_str())) return false;
    p = colon + 1;
  }
  for (;;) {
    const size_t n = std::strcspn(p, "/");
    part.assign(p, n);
    if (!Is83Component(part.c_str())) return false;
    if (p[n] == '\0') return true;
    p += n + 1;
  }
}
