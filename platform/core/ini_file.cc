/*
 * Parses INI text line by line into lists of entries kept under lower-case section names, and
 * answers lookups from them. Parsing and lookup fold section names the same way, while keys keep
 * their spelling and are compared without case. Loading from disk only gathers the text and hands
 * it to the parser, so both routes obey the same rules.
 */
#include "platform/core/ini_file.h"

#include <fstream>
#include <sstream>

namespace kel {
namespace {

// '\r' counts as blank, so files with CRLF line ends parse alike. Text of blanks only gives an
// empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Only A to Z change, whatever the locale; bytes of UTF-8 sequences pass through untouched.
std::string ToLowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ToUpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool EqualsIgnoreCaseAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

IniFile IniFile::Parse(const std::string& text) {
  IniFile ini;
  std::istringstream in(text);
  std::string line;
  // Keys ahead of the first header are filed under the empty section name.
  std::string section;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // "[ Drives ] x" selects "drives". A header without ']' is skipped, and the previous section
      // stays in force.
      if (close != std::string::npos) section = ToLowerAscii(Trim(t.substr(1, close - 1)));
      continue;
    }
    // The first '=' splits the line, so a value may itself contain '='.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq));
    std::string value = t.substr(eq + 1);
    // A comment starts at ';' or '#' preceded by a blank (values may hold either otherwise).
    for (size_t i = 1; i < value.size(); ++i) {
      // " Alpha   ; the name" is cut at the ';', while " /srv/d#x" stays whole because 'd'
      // precedes the '#'. The value must still have its leading blanks here, or "k = ;note" would
      // lose the blank that marks the comment.
      if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value.resize(i);
        break;
      }
    }
    // Covers "k=;note", where the mark is the first character and the loop, starting at 1, never
    // tests it.
    if (!value.empty() && (value[0] == ';' || value[0] == '#')) value.clear();
    value = Trim(value);
    if (key.empty()) continue;
    auto& entries = ini.sections_[section];
    bool replaced = false;
    for (auto& e : entries) {
      if (EqualsIgnoreCaseAscii(e.key, key)) {
        // Only the value changes: the key keeps its first spelling and its place in the order that
        // Keys reports.
        e.value = value;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back({key, value});
  }
  return ini;
}

IniFile IniFile::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return IniFile();
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

bool IniFile::Has(const std::string& section, const std::string& key) const {
  auto it = sections_.find(ToLowerAscii(section));
  if (it == sections_.end()) return false;
  for (auto& e : it->second)
    if (EqualsIgnoreCaseAscii(e.key, key)) return true;
  return false;
}

std::string IniFile::Get(const std::string& section, const std::string& key,
                         const std::string& fallback) const {
  auto it = sections_.find(ToLowerAscii(section));
  if (it == sections_.end()) return fallback;
  for (auto& e : it->second)
    if (EqualsIgnoreCaseAscii(e.key, key)) return e.value;
  return fallback;
}

bool IniFile::GetBool(const std::string& section, const std::string& key, bool fallback) const {
  // A missing key reads as an empty string, which matches neither list and so ends in the
  // fallback.
  std::string v = ToLowerAscii(Get(section, key));
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  return fallback;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::vector<std::string> keys;
  auto it = sections_.find(ToLowerAscii(section));
  if (it == sections_.end()) return keys;
  for (auto& e : it->second) keys.push_back(e.key);
  return keys;
}

}  // namespace kel
