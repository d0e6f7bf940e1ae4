// How a library or program carries resources.
//
// Resources are written in a resource script (a .krc file, whose grammar rc_script.h gives) and
// compiled at build time by the host tool kelrc into a source file of the module that carries
// them. In CMake:
//
//     kel_add_resources(TARGET morvane SCRIPT morvane.krc)
//
// adds the generated source to the target; a library that holds nothing else is made with
// kel_resource_module(NAME kelrsc SCRIPT kelrsc.krc). The generated source defines one function
// with C linkage, exported from the module:
//
//     extern "C" const KelResourceDirectory* KelResources();
//
// which the resource calls of resource.h (FindResourceA, LoadStringA and the loaders of the window
// system) reach through GetProcAddress on the module's handle, or through the program itself for
// the handle 0. The directory and everything it points to are constant data of the module: they
// live as long as the module is loaded and are never written.
//
// The layout below is the contract between kelrc's output and the loader inside one process
// (it never leaves the process); kKelResourceFormat changes whenever it does, and the loader
// refuses a directory of another format.
#ifndef PLATFORM_UI_RESOURCE_RESOURCE_TABLE_H_
#define PLATFORM_UI_RESOURCE_RESOURCE_TABLE_H_

#include <cstdint>

inline constexpr uint32_t kKelResourceFormat = 1;
inline constexpr char kKelResourcesSymbol[] = "KelResources";

// One resource other than a string. A type or name is either a number (id nonzero, text null)
// or a text (stored in upper case, since names are matched without regard to case).
struct KelResourceEntry {
  uint32_t type_id;
  const char* type_name;
  uint32_t name_id;
  const char* name;
  uint16_t language;
  const unsigned char* data;
  uint32_t size;
};

// One string of a string table: the bytes of the text (no terminator counted; a terminator
// follows them) in the system's single-byte character set.
struct KelStringEntry {
  uint32_t id;
  uint16_t language;
  const char* text;
  uint32_t length;
};

struct KelResourceDirectory {
  uint32_t format;                   // kKelResourceFormat
  const KelResourceEntry* entries;   // in script order
  uint32_t entry_count;
  const KelStringEntry* strings;     // sorted by id, then language
  uint32_t string_count;
};

using KelResourcesFunction = const KelResourceDirectory* (*)();

#endif  // PLATFORM_UI_RESOURCE_RESOURCE_TABLE_H_
