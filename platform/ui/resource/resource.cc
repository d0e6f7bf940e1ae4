/*
 * Looks up resources and strings in the constant tables a module exports through one function. The
 * find calls go through Find, which gets the table from ResourceDirectoryOf and scans its entries
 * by type, name and language. The HRSRC it returns points at the table entry itself, so
 * LoadResource and SizeofResource just read fields from it. Strings have a sorted table of their
 * own, searched by FindString, which LoadStringA uses.
 */
#include "platform/ui/resource/resource.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/core/win_error.h"
#include "platform/win32/module/module.h"

namespace {

// A type or name as the caller gave it: a number, or a text in any case.
struct Key {
  // Counts only while text is null; text borrows the caller's pointer.
  uint32_t id = 0;
  const char* text = nullptr;
};

bool ParseKey(LPCSTR p, Key* key) {
  if (p == nullptr) return false;
  // Must come before p is read: a small number in pointer form is not an address.
  if (IS_INTRESOURCE(p)) {
    key->id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    return key->id != 0;
  }
  if (p[0] == '#') {
    uint32_t v = 0;
    const char* c = p + 1;
    if (*c == '\0') return false;
    for (; *c; ++c) {
      // The limit stops overflow before the multiplication. For "#65535" v is 6553 at the last
      // digit and passes; "#65536" also gets through here but fails the range test below; any
      // further digit is refused at once.
      if (*c < '0' || *c > '9' || v > 6553) return false;
      v = v * 10 + static_cast<uint32_t>(*c - '0');
    }
    if (v == 0 || v > 0xFFFF) return false;
    key->id = v;
    return true;
  }
  if (p[0] == '\0') return false;
  key->text = p;
  return true;
}

// Numbers and texts never match each other: an entry with a name is skipped when the key is a
// number, whatever its id.
bool Matches(uint32_t id, const char* text, const Key& key) {
  if (key.text == nullptr) return text == nullptr && id == key.id;
  return text != nullptr && strcasecmp(text, key.text) == 0;
}

const KelResourceDirectory* ProgramDirectory() {
  // The program's own resources: its exported KelResources, looked up once.
  static const KelResourceDirectory* directory = [] {
    // A null path opens the program itself rather than a library. A null result is kept as well,
    // so the lookup is not repeated.
    void* self = dlopen(nullptr, RTLD_NOW);
    void* sym = self ? dlsym(self, kKelResourcesSymbol) : nullptr;
    return sym ? reinterpret_cast<KelResourcesFunction>(sym)() : nullptr;
  }();
  return directory;
}

HRSRC Find(HMODULE module, LPCSTR type, LPCSTR name, bool any_language, WORD language) {
  const KelResourceDirectory* dir = kel::ResourceDirectoryOf(module);
  // ResourceDirectoryOf has already set the last error.
  if (dir == nullptr) return nullptr;
  Key type_key, name_key;
  if (!ParseKey(type, &type_key)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (!ParseKey(name, &name_key)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // These record how far the best match got and so choose the error. A name found under another
  // type does not count, because the type is tested first.
  bool type_seen = false, name_seen = false;
  HRSRC first = nullptr;
  for (uint32_t i = 0; i < dir->entry_count; ++i) {
    const KelResourceEntry& e = dir->entries[i];
    if (!Matches(e.type_id, e.type_name, type_key)) continue;
    type_seen = true;
    if (!Matches(e.name_id, e.name, name_key)) continue;
    name_seen = true;
    if (any_language) {
      // English wins wherever it stands: with 1031 before 1033 the scan passes the first and
      // returns the second. With 1031 and 1036 alone, it ends and returns 1031.
      if (e.language == 1033) return &e;
      if (first == nullptr) first = &e;
    } else if (e.language == language) {
      return &e;
    }
  }
  if (first != nullptr) return first;
  SetLastError(!type_seen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
               : !name_seen ? ERROR_RESOURCE_NAME_NOT_FOUND
                            : ERROR_RESOURCE_LANG_NOT_FOUND);
  return nullptr;
}

// Strings are sorted by id, then language: the run of `id` starts at the lower bound.
const KelStringEntry* FindStringEntry(const KelResourceDirectory* dir, UINT id) {
  const KelStringEntry* begin = dir->strings;
  const KelStringEntry* end = dir->strings + dir->string_count;
  const KelStringEntry* it = std::lower_bound(
      begin, end, id, [](const KelStringEntry& e, UINT v) { return e.id < v; });
  const KelStringEntry* first = nullptr;
  // The search compares ids alone, so it lands on the first language of the id. For a missing id
  // it stops at a larger id or at the end, the loop does not run, and the result is null.
  for (; it != end && it->id == id; ++it) {
    if (it->language == 1033) return it;
    if (first == nullptr) first = it;
  }
  return first;
}

}  // namespace

namespace kel {

const KelResourceDirectory* ResourceDirectoryOf(HMODULE module) {
  const KelResourceDirectory* dir = nullptr;
  if (module == 0) {
    dir = ProgramDirectory();
  } else {
    FARPROC entry = GetProcAddress(module, kKelResourcesSymbol);
    if (entry == nullptr) {
      // An invalid handle keeps its own error; any other failed lookup falls through and is
      // reported as a module without resources.
      if (GetLastError() == ERROR_INVALID_HANDLE) return nullptr;
    } else {
      dir = reinterpret_cast<KelResourcesFunction>(entry)();
    }
  }
  // A table in another format is refused before its entries are read.
  if (dir == nullptr || dir->format != kKelResourceFormat) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return dir;
}

// On failure *text is left as it was. On success it views the module's own characters, so it must
// not outlive the module.
bool FindString(HINSTANCE instance, UINT id, std::string_view* text) {
  const KelResourceDirectory* dir = ResourceDirectoryOf(instance);
  if (dir == nullptr) return false;
  const KelStringEntry* e = FindStringEntry(dir, id);
  if (e == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  *text = std::string_view(e->text, e->length);
  return true;
}

bool FindResourceBytes(HMODULE module, LPCSTR name, LPCSTR type, const uint8_t** data,
                       size_t* size) {
  HRSRC r = FindResourceA(module, name, type);
  if (r == nullptr) return false;
  *data = r->data;
  *size = r->size;
  return true;
}

// A number cannot be read as text, so it is printed as "#5" for 5. Number 0 is the null pointer
// and gives "(null)".
std::string ResourceNameText(LPCSTR name) {
  if (name == nullptr) return "(null)";
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
  return name;
}

}  // namespace kel

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  // Name and type change places here. Both are LPCSTR, so the compiler would not notice a mix-up.
  return Find(module, type, name, true, 0);
}

HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
  return Find(module, type, name, false, language);
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The entry already holds the address, so the module is not needed and nothing is copied or has
  // to be freed.
  return resource->data;
}

const void* LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return resource->size;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int buffer_max) {
  if (buffer == nullptr || buffer_max < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Done before the lookup, so a missing id leaves an empty text.
  buffer[0] = '\0';
  std::string_view text;
  if (!kel::FindString(instance, id, &text)) return 0;
  // One place is kept for the terminator: ten characters into a buffer of 4 copy 3, end at
  // buffer[3] and return 3.
  const size_t n = std::min(text.size(), static_cast<size_t>(buffer_max - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  // Clears an error left by an earlier call, which would make an empty string look like a missing
  // one.
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(n);
}
