/*
 * Checks packed name lists and decides whether a data set's names are chosen by a selection list.
 * CheckStartNames runs CheckNameList before it walks the list, because the walk relies on the
 * lengths and offsets stored in it. MatchSelectionList does no such check, so its callers must
 * pass well-formed lists. It brings both names to one form and then applies a prefix or wildcard
 * test according to the entry's selection type.
 */
#include "nttsa/names/scan_selection.h"

#include <string>

#include "nttsa/names/name_space.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"

namespace {

// Names of a data set beyond the fifth take no part in matching.
constexpr uint32_t kMaxDataSetNames = 5;

// Folds ASCII letters only; other bytes must match exactly.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

// The record form of a narrow name for comparisons: '/' between components (lists from the
// engine may carry '\'), no separator right after the volume's ':', no trailing separator (a
// directory's name as one writes it).
std::string_view Normalized(std::string_view name, std::string* scratch) {
  // The result is a view of `scratch`, valid until that string changes, so names compared with
  // each other need separate scratch strings. "C:\d1\x\" becomes "C:d1/x".
  scratch->clear();
  const size_t colon = name.find(':');
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] == '\\' ? '/' : name[i];
    if (c == '/' && colon != std::string_view::npos && i == colon + 1) continue;
    scratch->push_back(c);
  }
  // One trailing separator is dropped, but a lone "/" and one that directly follows a ':' are
  // kept.
  if (scratch->size() > 1 && scratch->back() == '/' && (*scratch)[scratch->size() - 2] != ':') {
    scratch->pop_back();
  }
  return *scratch;
}

// Counts runs between separators, so doubled separators add nothing: "C:d1/x" has 3 components,
// the volume included.
uint32_t ComponentCount(std::string_view name) {
  uint32_t count = 0;
  bool in = false;
  for (char c : name) {
    if (IsSeparator(c)) {
      in = false;
    } else if (!in) {
      in = true;
      ++count;
    }
  }
  return count;
}

std::string_view LastComponent(std::string_view name) {
  const size_t at = name.find_last_of("/\\:");
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// The entry's name begins `name`, and ends there at a component boundary.
bool PrefixAtBoundary(std::string_view prefix, std::string_view name) {
  if (prefix.size() > name.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Fold(prefix[i]) != Fold(name[i])) return false;
  }
  // "C:d1" covers "C:d1/x" but not "C:d10". An empty prefix covers every name, and one that ends
  // in a separator, such as "C:", is already at a boundary.
  if (prefix.empty() || prefix.size() == name.size()) return true;
  return IsSeparator(prefix.back()) || IsSeparator(name[prefix.size()]);
}

std::string_view View(const DataSetNameEntry& e) {
  return std::string_view(e.name, e.nameLength);
}

}  // namespace

int32_t MatchWildcard(std::string_view pattern, std::string_view text) {
  // Greedy with one remembered star: a mismatch after a '*' retries from the star with the text
  // one character further on. Each retry moves the text mark forward, so the work is bounded by
  // pattern length x text length.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Only the latest star is remembered, since it can take up any text that an earlier one
      // could have.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // With "*ab" and "aab", 'b' fails against the second 'a'; the star then takes one character
      // and "ab" matches the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return 0;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size() ? 1 : 0;
}

uint32_t CheckNameList(const DataSetNameList* list) {
  if (list == nullptr) return kSmsErrInvalidPath;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(list);
  // dataSize leaves two bytes of the list uncounted, so they are added to get the end offset.
  const uint32_t end = static_cast<uint32_t>(list->dataSize) + 2;
  if (end > list->bufferSize || end < kNameListHeadSize) return kSmsErrInvalidPath;
  uint32_t p = kNameListHeadSize + list->extraDataSize;
  for (uint32_t i = 0; i < list->nameCount; ++i) {
    // The order matters: these are unsigned, so end - p would wrap if p had passed the end, as a
    // large extraDataSize can make it.
    if (p > end || end - p < 9) return kSmsErrInvalidPath;
    const int32_t ns = static_cast<int32_t>(LoadLe32(base + p));
    const uint32_t k = base[p + 8];
    if (k > kNameListMaxPositions) return kSmsErrInvalidPath;
    const uint32_t positions = p + 9;
    // Each component has a 2-byte position and a 2-byte separator offset, and the 2-byte name
    // length follows: 10 bytes for k = 2.
    if (end - positions < 4 * k + 2) return kSmsErrInvalidPath;
    const uint32_t length = LoadLe16(base + positions + 4 * k);
    const uint32_t name = positions + 4 * k + 2;
    // The extra byte is the one that follows the name, which the step to the next entry also
    // skips.
    if (end - name < length + 1) return kSmsErrInvalidPath;
    // Wide names are read in 2-byte units, so an odd length would leave half a character.
    if (ns == kNameSpaceWide && (length & 1) != 0) return kSmsErrInvalidPath;
    for (uint32_t j = 0; j < k; ++j) {
      if (LoadLe16(base + positions + 2 * j) >= length) return kSmsErrInvalidPath;
      // Offset 0 means that no separator follows the component, so it is allowed.
      const uint32_t separator = LoadLe16(base + positions + 2 * k + 2 * j);
      if (separator != 0 && separator >= length) return kSmsErrInvalidPath;
    }
    p = name + length + 1;
  }
  return 0;
}

// Beyond the layout check, refuses names with a "." or ".." component, in narrow and wide names
// alike.
uint32_t CheckStartNames(const DataSetNameList* list) {
  const uint32_t rc = CheckNameList(list);
  if (rc != 0) return rc;
  DataSetNameEntry e;
  NameListIterator* it = nullptr;
  uint32_t walk = NameListFirst(const_cast<DataSetNameList*>(list), &e, &it);
  uint32_t result = 0;
  while (walk == 0 && result == 0) {
    const uint32_t width = e.nameSpaceType == kNameSpaceWide ? 2 : 1;
    const uint32_t units = e.nameLength / width;
    uint32_t run = 0;
    uint32_t dots = 0;
    // Runs one step past the name with a made-up '/', so that the last component is judged as
    // well.
    for (uint32_t i = 0; i <= units && result == 0; ++i) {
      const uint32_t c = i == units ? '/'
                         : width == 2 ? LoadLe16(e.name + 2 * i)
                                      : static_cast<unsigned char>(e.name[i]);
      if (c == '/' || c == '\\' || c == ':') {
        // A component of dots alone is refused at length 1 or 2: "C:a/.." fails, while "..." and
        // "a.." pass.
        if (run > 0 && run == dots && dots <= 2) result = kSmsErrInvalidPath;
        run = dots = 0;
      } else {
        ++run;
        if (c == '.') ++dots;
      }
    }
    walk = NameListNext(&it, &e);
  }
  // Stopping at a bad name can leave the iterator open.
  if (it != nullptr) NameListEnd(&it);
  return result;
}

int32_t MatchSelectionList(const DataSetNameList* selection, const DataSetNameList* names) {
  // With no selection everything is chosen; with one, a data set that has no names is not.
  if (selection == nullptr || selection->nameCount == 0) return 1;
  if (names == nullptr) return 0;
  DataSetNameEntry own[kMaxDataSetNames];
  uint32_t own_count = 0;
  {
    NameListIterator* it = nullptr;
    DataSetNameEntry e;
    uint32_t rc = NameListFirst(const_cast<DataSetNameList*>(names), &e, &it);
    while (rc == 0 && own_count < kMaxDataSetNames) {
      own[own_count++] = e;
      rc = NameListNext(&it, &e);
    }
    if (it != nullptr) NameListEnd(&it);
  }
  if (own_count == 0) return 0;
  const DataSetNameEntry& first = own[0];
  // The first name decides for all of them: a separator after its last component, or no components
  // at all, marks a container.
  const bool parent =
      first.positionCount == 0 ||
      SeparatorPosition(first, static_cast<uint32_t>(first.positionCount) - 1) != 0;

  std::string own_scratch, pattern_scratch, first_scratch;
  NameListIterator* it = nullptr;
  DataSetNameEntry entry;
  // Stays 0, not chosen, when no entry holds.
  int32_t decision = 0;
  uint32_t rc = NameListFirst(const_cast<DataSetNameList*>(selection), &entry, &it);
  for (; rc == 0; rc = NameListNext(&it, &entry)) {
    const DataSetNameEntry* mine = nullptr;
    for (uint32_t i = 0; i < own_count; ++i) {
      if (own[i].nameSpaceType == entry.nameSpaceType) {
        mine = &own[i];
        break;
      }
    }
    // Wide names are the agent's own form; selections name data sets narrowly.
    if (mine == nullptr || entry.nameSpaceType == kNameSpaceWide) continue;
    const std::string_view name = Normalized(View(*mine), &own_scratch);
    const std::string_view pattern = Normalized(View(entry), &pattern_scratch);
    bool holds = false;
    switch (entry.selectionType) {
      case 2:
      case 3:
        holds = PrefixAtBoundary(pattern, name);
        break;
      case 4:
      case 5:
        holds = parent && MatchWildcard(pattern, name) == 1;
        break;
      case 8:
      case 9:
        holds = !parent && MatchWildcard(pattern, LastComponent(name)) == 1;
        break;
      case 16:
      case 17:
        holds = !parent &&
                ComponentCount(Normalized(View(first), &first_scratch)) ==
                    ComponentCount(pattern) &&
                MatchWildcard(pattern, name) == 1;
        break;
      default:
        break;
    }
    if (holds) {
      // Odd types include and even ones exclude, and the first entry that holds decides, so order
      // matters. With 16 "C:d1/x*" before 3 "C:d1", file C:d1/x1 is left out and C:d1/y is taken.
      decision = (entry.selectionType & 1) != 0 ? 1 : 0;
      break;
    }
  }
  if (it != nullptr) NameListEnd(&it);
  return decision;
}
