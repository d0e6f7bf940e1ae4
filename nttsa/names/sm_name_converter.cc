/*
 * Turns names from one form into another and keeps the result in one of two buffers, narrow_ or
 * wide_. The code-page conversions call Win32 twice, first for the size and then for the text. The
 * short and long forms ask the lookup given by the owner and fail when there is none. The 8.3
 * tests use neither buffer nor lookup.
 */
#include "nttsa/names/sm_name_converter.h"

#include <cstring>
#include <new>

#include "nttsa/sms/sms_codes.h"
#include "platform/win32/files/file_names.h"

const char16_t* SMNameConverter::ToWide(const char* text, uint32_t* code) {
  try {
    // With -1 as the source length the count includes the terminator; the resize below takes it
    // off again.
    const INT length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) {
      *code = kSmsErrInvalidPath;
      return nullptr;
    }
    wide_.assign(static_cast<size_t>(length), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide_.data(), length);
    wide_.resize(static_cast<size_t>(length) - 1);
    for (char16_t& c : wide_) {
      if (c == u'/') c = u'\\';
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
    const INT length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
      *code = kSmsErrInvalidPath;
      return nullptr;
    }
    narrow_.assign(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, narrow_.data(), length, nullptr, nullptr);
    narrow_.resize(static_cast<size_t>(length) - 1);
    for (char& c : narrow_) {
      if (c == '/') c = '\\';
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
    // An empty answer counts as a failure, as does a converter without a lookup.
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
      // Without a volume there is nothing to look up, and the path is returned as given.
      narrow_ = path;
      *code = 0;
      return narrow_.c_str();
    }
    std::string built(path, static_cast<size_t>(colon - path) + 1);
    const char* p = colon + 1;
    std::string found;
    while (*p != '\0') {
      const size_t n = std::strcspn(p, "/\\");
      // Doubled, leading and trailing separators give n = 0 and add nothing.
      if (n > 0) {
        built.push_back('/');
        const size_t at = built.size();
        built.append(p, n);
        if (lookup_ == nullptr || !lookup_->FindLongName(built.c_str(), &found) || found.empty()) {
          *code = kSmsErrInvalidPath;
          return nullptr;
        }
        // The found spelling replaces the given one before the next lookup. For "C:\progra~1\app"
        // the first question is "C:/progra~1" and the second "C:/Program Files/app".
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
  // 12 is 8 characters, a dot and 3 more.
  if (length > 12) return false;
  const char* dot = std::strchr(text, '.');
  // The empty text passes here, and Is83Path depends on it.
  if (dot == nullptr) return length <= 8;
  if (dot == text || text[length - 1] == '.') return false;
  if (std::strchr(dot + 1, '.') != nullptr) return false;
  const size_t before = static_cast<size_t>(dot - text);
  return before <= 8 && length - before - 1 <= 3;
}

bool SMNameConverter::Is83Path(const char* text) {
  // The loop below splits at '/' alone, so a path with '\' is refused first.
  if (std::strchr(text, '\\') != nullptr) return false;
  std::string part;
  const char* p = text;
  const char* colon = std::strchr(text, ':');
  if (colon != nullptr) {
    part.assign(text, static_cast<size_t>(colon - text));
    if (!Is83Component(part.c_str())) return false;
    p = colon + 1;
  }
  // "C:/DOS" is tested as "C", then an empty part before the first '/', then "DOS".
  for (;;) {
    const size_t n = std::strcspn(p, "/");
    part.assign(p, n);
    if (!Is83Component(part.c_str())) return false;
    if (p[n] == '\0') return true;
    p += n + 1;
  }
}
