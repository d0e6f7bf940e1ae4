// SMNameConverter: converts names between the ANSI code page and UTF-16, and between long and
// 8.3 names; the 8.3 tests.
//
// Each conversion returns a pointer into the converter's own buffer, valid until its next
// conversion; null with *code set on failure. The converter owns its buffer.
//
// Long and short names come from the volume: the converter asks a FileNameLookup, so that the
// name engine does not depend on the file layer (the agent gives it the Win32 calls; tests give
// it a table).
//
// Thread safety: one thread at a time.
#ifndef NTTSA_NAMES_SM_NAME_CONVERTER_H_
#define NTTSA_NAMES_SM_NAME_CONVERTER_H_

#include <cstdint>
#include <string>

// What the converter needs of the volume.
class FileNameLookup {
 public:
  virtual ~FileNameLookup() = default;
  // The long name of the last component of `path` (components separated by '/' or '\'), as
  // FindFirstFileA finds it. False when nothing is found.
  virtual bool FindLongName(const char* path, std::string* name) = 0;
  // The 8.3 form of the whole `path`, as GetShortPathNameA gives it (with '\' separators). False
  // when it cannot be had.
  virtual bool ShortPathName(const char* path, std::string* short_path) = 0;
};

class SMNameConverter {
 public:
  explicit SMNameConverter(FileNameLookup* lookup = nullptr) : lookup_(lookup) {}
  SMNameConverter(const SMNameConverter&) = delete;
  SMNameConverter& operator=(const SMNameConverter&) = delete;

  void SetLookup(FileNameLookup* lookup) { lookup_ = lookup; }

  // ANSI (the code page, 1252) to UTF-16; every '/' becomes '\'.
  const char16_t* ToWide(const char* text, uint32_t* code);
  // UTF-16 to ANSI; a character without a form in the code page becomes '?'; every '/' becomes
  // '\'.
  const char* ToNarrow(const char16_t* text, uint32_t* code);
  // The 8.3 form of `path`, with '/' separators. kSmsErrInvalidPath when it cannot be had.
  const char* ToShortName(const char* path, uint32_t* code);
  // The long form of `path`: its volume part as given, then each non-empty component as the
  // volume spells it, joined by '/'. kSmsErrInvalidPath when a component cannot be found.
  const char* ToLongName(const char* path, uint32_t* code);

  static bool Is83Component(const char* text);
  static bool Is83Path(const char* text);

 private:
  FileNameLookup* lookup_;
  std::string narrow_;
  std::u16string wide_;
};

#endif  // NTTSA_NAMES_SM_NAME_CONVERTER_H_
