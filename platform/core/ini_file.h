// A small reader of "[section]" / "key = value" files with ';' and '#' comments.
// Section and key names compare case-insensitively; values keep their case, with surrounding
// blanks and a trailing comment removed.
#ifndef PLATFORM_CORE_INI_FILE_H_
#define PLATFORM_CORE_INI_FILE_H_

#include <map>
#include <string>
#include <vector>

namespace kel {

class IniFile {
 public:
  // Parses text; malformed lines are ignored.
  static IniFile Parse(const std::string& text);
  // Reads a file; a missing or unreadable file gives an empty IniFile.
  static IniFile Load(const std::string& path);

  bool Has(const std::string& section, const std::string& key) const;
  std::string Get(const std::string& section, const std::string& key,
                  const std::string& fallback = "") const;
  // "yes", "true", "on", "1" are true; "no", "false", "off", "0" false; anything else fallback.
  bool GetBool(const std::string& section, const std::string& key, bool fallback) const;
  // The keys of a section in file order, as written.
  std::vector<std::string> Keys(const std::string& section) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  std::map<std::string, std::vector<Entry>> sections_;  // by lower-case section name
};

std::string ToLowerAscii(std::string text);
std::string ToUpperAscii(std::string text);
bool EqualsIgnoreCaseAscii(const std::string& a, const std::string& b);

}  // namespace kel

#endif  // PLATFORM_CORE_INI_FILE_H_
