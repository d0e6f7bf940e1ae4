/*
 * Converts data-set names between the agent's form and OS/2 paths, and joins, splits, parses and
 * normalises them. The conversions are chains of ReplaceAll, while the engine's operations check
 * for null, name space and length before they touch a name. Most of the scanning goes by whole
 * characters, so that the second byte of a double-byte character is not taken for a separator.
 * Nothing is shared between calls, and the joined or normalised name is stored only on success.
 */
#include "os2agent/name_operations.h"

#include <cstring>

#include "nttsa/sms/name_list.h"
#include "os2agent/agent_utilities.h"
#include "platform/netware/nwcalls.h"
#include "platform/os2/os2_system.h"

namespace os2agent {
namespace {

constexpr uint32_t kBadArgument = 0xFFFDFFDD;

// Types 0 and 4 differ here only in case: 0 is upper-cased whole, 4 keeps the case after the
// drive.
bool Supported(uint32_t type) { return type == 0 || type == 4; }

// The last character of the text, stepping double-byte characters whole (0 for an empty text).
char LastChar(const std::string& text) {
  size_t last = std::string::npos;
  for (size_t i = 0; i < text.size();) {
    last = i;
    // A lead byte that ends the text has no partner and is stepped as one byte, so the index never
    // passes the end.
    i += kel::os2::IsDbcsLeadByte(static_cast<uint8_t>(text[i])) && i + 1 < text.size() ? 2 : 1;
  }
  if (last == std::string::npos) return 0;
  return last + 1 == text.size() ? text[last] : 0;  // a double-byte character is no separator
}

// The positions where whole characters start.
std::vector<bool> CharStarts(const std::string& text) {
  // The extra element keeps an index equal to the text's length valid.
  std::vector<bool> starts(text.size() + 1, false);
  for (size_t i = 0; i < text.size();) {
    starts[i] = true;
    i += kel::os2::IsDbcsLeadByte(static_cast<uint8_t>(text[i])) && i + 1 < text.size() ? 2 : 1;
  }
  return starts;
}

void UpperCase(uint32_t type, std::string* name) {
  if (type == 0) {
    NWLstrupr(name->data());
    return;
  }
  // Without a colon the whole name counts as the drive part and is upper-cased.
  const size_t colon = name->find(':');
  std::string drive = name->substr(0, colon);
  NWLstrupr(drive.data());
  name->replace(0, drive.size(), drive);
}

bool TooLong(const char* name) { return std::strlen(name) > kMaxNameLength; }

}  // namespace

int16_t ReplaceAll(std::string* text, const std::string& from, const std::string& to,
                   size_t room) {
  // An empty `from` would match at every position without moving on, and the loop would not end.
  if (from.empty()) return 0;
  std::string out;
  const std::vector<bool> starts = CharStarts(*text);
  size_t i = 0;
  while (i < text->size()) {
    // A match may begin only at a whole character, not at the second byte of one.
    if (starts[i] && text->compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out.push_back((*text)[i]);
      ++i;
    }
  }
  // A refusal answers 0, just as a replacement of equal length does, so the result alone does not
  // tell them apart.
  if (out.size() + 1 > room) return 0;
  const int16_t change = static_cast<int16_t>(out.size() - text->size());
  *text = std::move(out);
  return change;
}

std::string AgentFormToOs2Path(std::string name) {
  ReplaceAll(&name, "/", "\\");
  // The backslash after the colon is removed first, so that the next step does not double it:
  // "C:/DIR" becomes "C:\DIR", "C:DIR" and then "C:\DIR".
  ReplaceAll(&name, ":\\", ":");
  ReplaceAll(&name, ":", ":\\");
  return name;
}

std::string Os2PathToAgentForm(std::string path) {
  ReplaceAll(&path, "\\", "/");
  // A root slash is dropped: "C:\DIR" becomes "C:/DIR" and then "C:DIR".
  ReplaceAll(&path, ":/", ":");
  return path;
}

uint32_t GetNameSpaceTypeInfo(uint32_t type, uint16_t* reverse, std::string* first,
                              std::string* second) {
  if (!Supported(type)) return kBadNameSpace;
  if (reverse) *reverse = 0;
  if (first) *first = ":";
  if (second) *second = "/";
  return 0;
}

uint32_t CatDataSetName(uint32_t type, const char* name, const char* terminal,
                        uint16_t terminal_is_parent, std::string* out) {
  if (name == nullptr || terminal == nullptr) return kBadArgument;
  if (!Supported(type)) return kBadNameSpace;
  if (TooLong(name) || TooLong(terminal)) return kInvalidPath;
  const std::string base = name;
  std::string result;
  if (!base.empty()) {
    result = base;
    // No second separator is added after ":" or a slash: "C:" and "DIR" give "C:DIR", while
    // "C:DIR" and "FILE" give "C:DIR/FILE".
    const char last = LastChar(base);
    if (last != ':' && last != '/' && last != '\\') result += "/";
  }
  if (*terminal != 0) {
    result += terminal;
    if (terminal_is_parent) result += "/";
  }
  // Two parts that each fit can still be too long together.
  if (result.size() > kMaxNameLength) return kInvalidPath;
  *out = std::move(result);
  return 0;
}

uint32_t ParseDataSetName(uint32_t type, const char* name, uint16_t* count,
                          std::vector<uint16_t>* name_positions,
                          std::vector<uint16_t>* separator_positions) {
  if (name == nullptr) return kBadArgument;
  if (!Supported(type)) return kBadNameSpace;
  if (TooLong(name)) return kInvalidPath;
  DataSetNameList* list = nullptr;
  // The name goes through a list of one entry, so that the shared name-list code finds the
  // positions with ":" and "/" as separators.
  uint32_t rc = NameListMakeSingle(&list, static_cast<int32_t>(type), 0, ":", "/", name);
  DataSetNameEntry entry{};
  if (rc == 0) rc = NameListGetFirst(list, &entry);
  if (rc == 0) {
    *count = entry.positionCount;
    // The caller's vectors are replaced only after both list calls succeeded.
    name_positions->clear();
    separator_positions->clear();
    for (uint32_t i = 0; i < entry.positionCount; ++i) {
      name_positions->push_back(NamePosition(entry, i));
      separator_positions->push_back(SeparatorPosition(entry, i));
    }
  }
  FreeNameList(list);
  return rc;
}

uint32_t SeparateDataSetName(uint32_t type, const char* name, std::string* parent,
                             std::string* child) {
  if (name == nullptr) return kBadArgument;
  if (!Supported(type) && type != 0xFFFFFFFEu) return kBadNameSpace;
  if (TooLong(name)) return kInvalidPath;
  std::string text = name;
  // The closing slash of a directory is dropped, so "C:DIR/SUB/" splits into "C:DIR/" and "SUB". A
  // slash right after the colon stays, so "C:/" gives the parent "C:/" and an empty child.
  if (text.size() >= 2 && LastChar(text) == '/' && text[text.size() - 2] != ':') text.pop_back();
  const std::vector<bool> starts = CharStarts(text);
  size_t split = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i)
    if (starts[i] && text[i] == '/') split = i;
  // Without a slash the name splits after its last colon: "C:FILE" gives "C:" and "FILE". A bare
  // "C:" has no child and is refused.
  if (split == std::string::npos) {
    for (size_t i = 0; i < text.size(); ++i)
      if (starts[i] && text[i] == ':') split = i;
    if (split == std::string::npos || split + 1 == text.size()) return kInvalidPath;
  }
  if (parent) *parent = text.substr(0, split + 1);
  if (child) *child = text.substr(split + 1);
  return 0;
}

uint32_t NormalizeDataSetName(const char* name, uint32_t type, uint16_t is_parent,
                              uint16_t wildcards_on_terminal, std::string* out) {
  if (name == nullptr) return kBadArgument;
  if (!Supported(type)) return kBadNameSpace;
  if (TooLong(name)) return kInvalidPath;
  std::string text = name;
  UpperCase(type, &text);
  // A name without a drive is only upper-cased as its type asks; it cannot be a parent.
  if (text.find(':') == std::string::npos) {
    if (is_parent) return kInvalidPath;
    *out = text;
    return 0;
  }
  for (char& c : text)
    if (c == '\\') c = '/';
  const size_t colon = text.find(':');
  if (colon + 1 < text.size() && text[colon + 1] == '/') text.erase(colon + 1, 1);
  // A drive root already counts as a parent, so "C:" gets no slash.
  if (is_parent && LastChar(text) != ':' && LastChar(text) != '/') text += "/";
  if (text.size() > kMaxNameLength) return kInvalidPath;
  if (HasWildcard(text.c_str())) {
    if (!wildcards_on_terminal) return kInvalidPath;
    std::string parent = text;
    if (SplitPath(type, parent.data(), nullptr, 0) != nullptr &&
        HasWildcard(parent.c_str()))
      return kInvalidPath;
  }
  *out = std::move(text);
  return 0;
}

}  // namespace os2agent
