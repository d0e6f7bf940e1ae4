/*
 * Recognises, builds and takes apart the text forms of a volume name. Parsing classifies the text
 * and stores it with its type; the getters and setters then go by the type and cut the text at the
 * delimiters of that form, without parsing again. Changes are put together in a local string and
 * stored only after the checks, which is how a failing call leaves the record alone. A drive's
 * label is handled separately, because it lies behind the NUL that ends the drive text.
 */
#include "corelib/base/volume_name.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/base/memory.h"

namespace corelib {
namespace {

bool HasSeparator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

// Sees the text behind the first comma: up to 12 hexadecimal digits and commas, with at most one
// comma. "4", "1f,2" and ",4" pass, "1,2,3" does not. The empty text passes as well.
bool IsNameSpace(const std::string& s) {
  if (s.size() > static_cast<size_t>(kMaxNameSpaceLength)) return false;
  int commas = 0;
  for (char c : s) {
    if (c == ',') {
      if (++commas > 1) return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Rule for 'server/volume[:[,name space]]': the type, or 0.
uint32_t ParseServerVolume(const std::string& text, size_t separator) {
  // The separator's index is also the length of the server part, so 48 passes and 49 does not.
  if (separator > static_cast<size_t>(kMaxServerLength)) return 0;
  std::string rest = text.substr(separator + 1);
  if (HasSeparator(rest)) return 0;
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return rest.size() <= static_cast<size_t>(kMaxVolumeLength) ? 1 : 0;
  // With a colon the limit of 30 includes the colon, which leaves 29 characters for the name;
  // without one the name may take all 30.
  if (colon >= static_cast<size_t>(kMaxVolumeLength)) return 0;
  size_t after = colon + 1;
  // A doubled colon counts as one, so "SRV/SYS::" is type 1 like "SRV/SYS:".
  if (after < rest.size() && rest[after] == ':') ++after;
  if (after == rest.size()) return 1;
  if (rest[after] != ',') return 0;
  return IsNameSpace(rest.substr(after + 1)) ? 3 : 0;
}

// The order of the tests decides: "C:" also has the shape of 'volume:', so drives come first. A
// leading '[' or '\' is settled before the general search for a separator, which would otherwise
// take such texts for 'server/volume'.
uint32_t Recognise(const std::string& text) {
  if (text.empty()) return 0;
  if (text.size() == 2 && text[1] == ':' && VOL_IsDriveLetter(static_cast<unsigned char>(text[0]))) {
    return 5;
  }
  if (text[0] == '[') {
    size_t close = text.find(']');
    // A closing bracket at index 100 leaves 99 characters for the tree name, the same limit as in
    // VOL_Build.
    if (close == std::string::npos || close > 100) return 0;
    // A '/' is preferred, and a '\' counts only when no '/' follows the bracket. VOL_Parse
    // searches in the same order, so it replaces the very separator measured here.
    size_t separator = text.find('/', close + 1);
    if (separator == std::string::npos) separator = text.find('\\', close + 1);
    if (separator == std::string::npos || separator - close - 1 > static_cast<size_t>(kMaxServerLength)) {
      return 0;
    }
    std::string volume = text.substr(separator + 1);
    if (volume.size() > static_cast<size_t>(kMaxVolumeLength) || HasSeparator(volume)) return 0;
    return 6;
  }
  if (text[0] == '\\') {
    if (text.size() < 2 || text[1] != '\\') return 0;
    size_t end = text.find('\\', 2);
    if (end == std::string::npos || end - 2 > static_cast<size_t>(kMaxServerLength)) return 0;
    // Everything behind the server counts towards the 30 characters, further directories included:
    // "SHARE\dir" is taken as one part of nine.
    if (text.size() - end - 1 > static_cast<size_t>(kMaxVolumeLength)) return 0;
    return 4;
  }
  size_t separator = text.find('/');
  if (separator == std::string::npos) separator = text.find('\\');
  if (separator != std::string::npos) return ParseServerVolume(text, separator);
  // 31 is a name of 30 characters and its colon. "1:" ends up here too, as a digit is no drive
  // letter.
  if (text.back() == ':' && text.size() <= 31) return 2;
  return 0;
}

// The text must be shorter than the field. The memset supplies the closing NUL and also wipes a
// drive label left from before; case_flag keeps its value.
void Store(VolumeName* volume, const std::string& text, uint32_t type) {
  std::memset(volume->text, 0, sizeof(volume->text));
  std::memcpy(volume->text, text.data(), text.size());
  volume->type = type;
}

// Stops at the first NUL, so for a drive this gives "C:" without the label.
std::string Text(const VolumeName* volume) {
  return std::string(volume->text, strnlen(volume->text, sizeof(volume->text)));
}

// Position of the separator in front of the volume part of types 1, 3 and 6.
size_t VolumeSeparator(const VolumeName* volume) {
  std::string text = Text(volume);
  // The tree name may itself contain a '/', so for type 6 the search starts at the bracket: in
  // "[a/b]SRV/VOL" the second '/' is the one wanted.
  size_t from = volume->type == 6 ? text.find(']') : 0;
  if (from == std::string::npos) return std::string::npos;
  return text.find('/', from);
}

char* CopyOut(char* buffer, const std::string& part) {
  std::snprintf(buffer, kVolumePartSize, "%s", part.c_str());
  return buffer;
}

}  // namespace

VolumeName::VolumeName() { VOL_Clear(this); }
VolumeName::VolumeName(const VolumeName& other) { VOL_Copy(&other, this); }
VolumeName& VolumeName::operator=(const VolumeName& other) {
  if (this != &other) VOL_Copy(&other, this);
  return *this;
}
char* VolumeName::GetServer(char* buffer) const { return VOL_GetServer(this, buffer); }
int VolumeName::Build(const char* first, const char* second, const char* third, uint32_t build_type) {
  return VOL_Build(this, first, second, third, build_type);
}

VolumeName* VOL_New() {
  auto* volume = static_cast<VolumeName*>(AllocOrExit(sizeof(VolumeName)));
  VOL_Clear(volume);
  return volume;
}

void VOL_Free(VolumeName* volume) {
  if (volume == nullptr) return;
  volume->type = 0;
  FreeMemory(volume);
}

void VOL_Clear(VolumeName* volume) {
  volume->type = 0;
  volume->case_flag = 0;
  std::memset(volume->text, 0, sizeof(volume->text));
}

void VOL_Copy(const VolumeName* source, VolumeName* target) {
  target->type = source->type;
  target->case_flag = source->case_flag;
  // Copies the whole array instead of stopping at the NUL, so that a drive's label comes along.
  std::memcpy(target->text, source->text, sizeof(target->text));
}

uint32_t VOL_Parse(VolumeName* volume, const char* text) {
  std::string t(text, strnlen(text, kVolumeTextSize));
  if (text[t.size()] != '\0') return 0;  // longer than any form
  uint32_t type = Recognise(t);
  if (type == 0) return 0;
  if (type == 1 || type == 3 || type == 6) {
    size_t from = type == 6 ? t.find(']') + 1 : 0;
    size_t separator = t.find('/', from);
    if (separator == std::string::npos) separator = t.find('\\', from);
    // The getters and setters look only for '/' in these types, so a '\' has to be replaced before
    // storing.
    t[separator] = '/';
  }
  // The longest form is type 6: 101 for the bracketed tree, 48 for the server, the separator and
  // 30 for the volume make 180, which leaves room for the NUL.
  Store(volume, t, type);
  return type;
}

// The meaning of the parts depends on the type: server, volume and name space for 1, 3 and 4 as
// far as used, the second alone for 2, and tree, server and volume for 6. Parts a type does not
// use may be null. Only lengths are checked, not the characters within a part.
int VOL_Build(VolumeName* volume, const char* first, const char* second, const char* third,
              uint32_t type) {
  auto fits = [](const char* part, size_t limit) {
    return part != nullptr && std::strlen(part) <= limit;
  };
  std::string text;
  switch (type) {
    case 1:
      if (!fits(first, kMaxServerLength) || !fits(second, kMaxVolumeLength)) return -1;
      text = std::string(first) + "/" + second;
      break;
    case 2:
      if (!fits(second, kMaxVolumeLength)) return -1;
      text = std::string(second) + ":";
      break;
    case 3:
      if (!fits(first, kMaxServerLength) || !fits(second, kMaxVolumeLength) ||
          !fits(third, kMaxNameSpaceLength)) {
        return -1;
      }
      text = std::string(first) + "/" + second + ":," + third;
      break;
    case 4:
      if (!fits(first, kMaxServerLength) || !fits(second, kMaxVolumeLength)) return -1;
      text = std::string("\\\\") + first + "\\" + second;
      break;
    case 6:
      if (!fits(first, 99) || !fits(second, kMaxServerLength) || !fits(third, kMaxVolumeLength)) {
        return -1;
      }
      text = std::string("[") + first + "]" + second + "/" + third;
      break;
    default:
      return -1;
  }
  Store(volume, text, type);
  return 0;
}

char* VOL_GetServer(const VolumeName* volume, char* buffer) {
  std::string text = Text(volume);
  switch (volume->type) {
    case 1:
    case 3:
      return CopyOut(buffer, text.substr(0, text.find('/')));
    case 4:
      // In "\\SRV\SHARE" the search from 2 finds index 5, so three characters are taken.
      return CopyOut(buffer, text.substr(2, text.find('\\', 2) - 2));
    case 6: {
      size_t close = text.find(']');
      // In "[TREE]SRV/VOL" the bracket is at 5 and the separator at 9, which gives 9 - 5 - 1 = 3
      // characters.
      return CopyOut(buffer, text.substr(close + 1, text.find('/', close) - close - 1));
    }
    default:
      return CopyOut(buffer, "");
  }
}

// The colon stays on the part for types 1 and 2 ("SYS:") but is left off for type 3 ("SYS"). A
// drive gives its label, which is empty right after parsing.
char* VOL_GetVolume(const VolumeName* volume, char* buffer) {
  std::string text = Text(volume);
  switch (volume->type) {
    case 1:
    case 6:
      return CopyOut(buffer, text.substr(VolumeSeparator(volume) + 1));
    case 2:
      return CopyOut(buffer, text);
    case 3: {
      size_t separator = text.find('/');
      return CopyOut(buffer, text.substr(separator + 1, text.find(':') - separator - 1));
    }
    case 4:
      return CopyOut(buffer, text.substr(text.find('\\', 2) + 1));
    case 5:
      return CopyOut(buffer, std::string(volume->text + 3, strnlen(volume->text + 3, kVolumeTextSize - 3)));
    default:
      return CopyOut(buffer, "");
  }
}

char* VOL_GetNameSpace(const VolumeName* volume, char* buffer) {
  // Other types leave the buffer untouched, whereas the other getters write an empty text.
  if (volume->type != 3) return buffer;
  std::string text = Text(volume);
  return CopyOut(buffer, text.substr(text.find(':') + 1));
}

int VOL_SetServer(VolumeName* volume, const char* server) {
  if (server == nullptr || std::strlen(server) > static_cast<size_t>(kMaxServerLength)) return -1;
  std::string text = Text(volume);
  uint32_t type = volume->type;
  switch (volume->type) {
    case 1:
    case 3:
      text = server + text.substr(text.find('/'));
      break;
    case 2:
      // A plain volume gains a server and so changes form: "SYS:" becomes "SRV/SYS:" of type 1.
      text = std::string(server) + "/" + text;
      type = 1;
      break;
    case 4: {
      size_t end = text.find('\\', 2);
      text = "\\\\" + std::string(server) + text.substr(end);
      break;
    }
    case 6: {
      size_t close = text.find(']');
      text = text.substr(0, close + 1) + server + text.substr(text.find('/', close));
      break;
    }
    default:
      return -1;
  }
  if (text.size() >= static_cast<size_t>(kVolumeTextSize)) return -1;
  Store(volume, text, type);
  return 0;
}

int VOL_SetVolume(VolumeName* volume, const char* part) {
  if (part == nullptr || std::strlen(part) > static_cast<size_t>(kMaxVolumeLength)) return -1;
  std::string text = Text(volume);
  switch (volume->type) {
    case 0:
      // An empty record reports success although nothing is stored.
      return 0;
    case 1:
    case 6:
      text = text.substr(0, VolumeSeparator(volume) + 1) + part;
      break;
    case 2:
      text = std::string(part) + ":";
      break;
    case 3: {
      // The old text after the colon begins with the comma, so the name space survives behind
      // a doubled comma.
      size_t separator = text.find('/');
      text = text.substr(0, separator + 1) + part + ":," + text.substr(text.find(':') + 1);
      break;
    }
    case 4:
      text = text.substr(0, text.find('\\', 2) + 1) + part;
      break;
    case 5:
      // Offset 3 skips the letter, the colon and the NUL. Clearing first keeps the end of a longer
      // old label from showing behind a shorter one.
      std::memset(volume->text + 3, 0, sizeof(volume->text) - 3);
      std::memcpy(volume->text + 3, part, std::strlen(part));
      return 0;
    default:
      return -1;
  }
  if (text.size() >= static_cast<size_t>(kVolumeTextSize)) return -1;
  Store(volume, text, volume->type);
  return 0;
}

int VOL_IsDriveLetter(int character) {
  if (character >= 'A' && character <= 'Z') return 1;
  if (character >= 'a' && character <= 'z') return 1;
  // These are the six characters between 'Z' and 'a' in ASCII, so the whole run from 'A' to 'z' is
  // accepted.
  return character >= 0x5B && character <= 0x60 ? 1 : 0;
}

}  // namespace corelib
