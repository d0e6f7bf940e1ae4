/*
 * Keeps a table from small handles to dlopen libraries, with one entry per resolved path and a
 * load count, so repeated loads share a handle. DosLoadModule turns a name into a path, then finds
 * or adds the entry. DosGetProcAddr and DosFreeModule start from that handle, and WinLoadString
 * reaches its text through DosGetProcAddr. One mutex guards the table, the next handle and the
 * directory override.
 */
#include "platform/os2/os2_module.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/core/machine.h"
#include "platform/core/module_path.h"

namespace kel::os2 {
namespace {

std::mutex g_mu;
std::string g_directory_override;  // guarded by g_mu
// Loaded modules by handle; handles start at 1 and are never reused within a run.
struct LoadedModule {
  void* library;
  int loads;
  std::string path;
};
// Callers hold g_mu. The map is never destroyed, so calls made while the process exits still find
// it.
std::map<HMODULE16, LoadedModule>& Modules() {
  static auto* modules = new std::map<HMODULE16, LoadedModule>;
  return *modules;
}
HMODULE16 g_next_handle = 1;  // guarded by g_mu

void CopyName(char* out, uint16_t size, const char* name) {
  if (out == nullptr || size == 0) return;
  std::strncpy(out, name != nullptr ? name : "", size - 1);
  out[size - 1] = 0;
}

}  // namespace

void SetModuleDirectoryForTesting(const std::string& directory) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_directory_override = directory;
}

}  // namespace kel::os2

using kel::os2::g_mu;

APIRET DosLoadModule(char* fail_name, uint16_t fail_size, const char* module_name,
                     HMODULE16* module) {
  std::string directory;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    directory = kel::os2::g_directory_override;
  }
  if (directory.empty()) directory = kel::InstallationDirectory();
  kel::ModulePathError error;
  const std::string path = kel::ResolveModulePath(module_name, directory, &error);
  APIRET rc = NO_ERROR;
  switch (error) {
    case kel::ModulePathError::kNone:
      break;
    case kel::ModulePathError::kModuleBadName:
      rc = OS2_ERROR_INVALID_NAME;
      break;
    case kel::ModulePathError::kModuleNotFound:
      rc = OS2_ERROR_FILE_NOT_FOUND;
      break;
    case kel::ModulePathError::kModuleNotTrusted:
      rc = OS2_ERROR_ACCESS_DENIED;
      break;
  }
  if (rc != NO_ERROR) {
    kel::os2::CopyName(fail_name, fail_size, module_name);
    return rc;
  }
  // One lock spans the search and the insertion, so two threads loading the same path cannot both
  // add an entry. Initializers of the library run inside it and must not call back into these
  // functions.
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& [handle, loaded] : kel::os2::Modules()) {
    if (loaded.path == path) {
      ++loaded.loads;
      *module = handle;
      return NO_ERROR;
    }
  }
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    kel::os2::CopyName(fail_name, fail_size, module_name);
    return OS2_ERROR_BAD_EXE_FORMAT;
  }
  const HMODULE16 handle = kel::os2::g_next_handle++;
  kel::os2::Modules()[handle] = {library, 1, path};
  *module = handle;
  return NO_ERROR;
}

APIRET DosFreeModule(HMODULE16 module) {
  void* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto& modules = kel::os2::Modules();
    auto it = modules.find(module);
    if (it == modules.end()) return OS2_ERROR_INVALID_PARAMETER;
    // Two loads need two frees: the first leaves a count of 1 and the handle valid.
    if (--it->second.loads > 0) return NO_ERROR;
    to_close = it->second.library;
    modules.erase(it);
  }
  // Runs after the lock is released, so finalizers of the library may call these functions.
  dlclose(to_close);
  return NO_ERROR;
}

APIRET DosGetProcAddr(HMODULE16 module, const char* name, void** address) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto& modules = kel::os2::Modules();
  auto it = modules.find(module);
  if (it == modules.end() || name == nullptr || address == nullptr)
    return OS2_ERROR_INVALID_PARAMETER;
  void* symbol = dlsym(it->second.library, name);
  if (symbol == nullptr) return OS2_ERROR_PROC_NOT_FOUND;
  // Only the module's own functions count, never those of libraries it depends on.
  Dl_info info;
  if (!dladdr(symbol, &info) || info.dli_fname == nullptr) return OS2_ERROR_PROC_NOT_FOUND;
  char real[4096];
  // dlsym also searches the library's dependencies, so the file holding the symbol must equal the
  // stored path. realpath gives the canonical form, so the stored path has to be canonical too.
  if (!realpath(info.dli_fname, real) || it->second.path != real) return OS2_ERROR_PROC_NOT_FOUND;
  *address = symbol;
  return NO_ERROR;
}

uint32_t WinLoadString(uint32_t /*anchor*/, HMODULE16 module, uint32_t id, uint32_t size,
                       char* buffer) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  void* address = nullptr;
  if (DosGetProcAddr(module, kResourceStringSymbol, &address) != NO_ERROR) return 0;
  const char* text = reinterpret_cast<KelResourceStringFunction>(address)(id);
  if (text == nullptr) return 0;
  // With size 5, "Station" becomes "Stat" and the result is 4, the length after the cut.
  std::strncpy(buffer, text, size - 1);
  buffer[size - 1] = 0;
  return static_cast<uint32_t>(std::strlen(buffer));
}
