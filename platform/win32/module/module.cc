/*
 * Turns module names into reference-counted handles and finds entries in the libraries behind
 * them. A load resolves the name to a path, then either counts up the Module registered under that
 * path or opens the library and registers it. Entry lookup goes from the handle to the Module and
 * asks the library itself, by ELF symbol or through its lookup function. The last matching free
 * drops the registration before closing the library. g_mu guards the registry, the load counts and
 * the directory override.
 */
#include "platform/win32/module/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/handle_table.h"
#include "platform/core/ini_file.h"
#include "platform/core/machine.h"
#include "platform/core/module_path.h"
#include "platform/core/win_error.h"

namespace kel {
namespace {

// Does not close library_ when destroyed; FreeLibrary does that once the count reaches zero.
class Module : public KernelObject {
 public:
  Module(void* library, std::string path) : library_(library), path_(std::move(path)) {}
  void* library() const { return library_; }
  const std::string& path() const { return path_; }
  int loads = 1;  // guarded by g_mu
  // Set when the last load is given up, so a lookup that still obtains the object treats the
  // handle as invalid.
  std::atomic<bool> freed{false};

 private:
  void* const library_;
  const std::string path_;
};

std::mutex g_mu;
std::string g_directory_override;  // guarded by g_mu
// Loaded modules by real path: one handle per module, counted.
std::map<std::string, HMODULE>& Loaded() {
  // Never destroyed, so the map stays usable while other static objects are torn down at exit.
  static auto* loaded = new std::map<std::string, HMODULE>;
  return *loaded;
}

// ASCII only and independent of the locale. `name` must not be null; "_a1" passes, while "1a" and
// "?Answer@@YAHXZ" fail on their first character.
bool IsIdentifier(const char* name) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (const char* p = name + 1; *p; ++p)
    if (!alpha(*p) && !(*p >= '0' && *p <= '9')) return false;
  return true;
}

// The real path of the module file `file_name` names, or empty with the last error set.
std::string Resolve(const char* file_name, const std::string& directory) {
  ModulePathError error;
  std::string path = ResolveModulePath(file_name, directory, &error);
  switch (error) {
    case ModulePathError::kNone:
      break;
    case ModulePathError::kModuleBadName:
      SetLastError(ERROR_INVALID_NAME);
      break;
    case ModulePathError::kModuleNotFound:
      SetLastError(ERROR_MOD_NOT_FOUND);
      break;
    case ModulePathError::kModuleNotTrusted:
      SetLastError(ERROR_ACCESS_DENIED);
      break;
  }
  return path;
}

std::shared_ptr<Module> LookupModule(HMODULE handle) {
  auto module = LookupHandleAs<Module>(handle);
  if (!module || module->freed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return module;
}

// Whether `address` lies in the module itself rather than in a library it depends on.
bool InModule(void* library, const void* address) {
  // dlsym on a handle also searches the library's dependencies, so the link map that holds the
  // address is compared with the module's own.
  link_map* own = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return false;
  Dl_info info;
  link_map* found = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP)) return false;
  return found == own;
}

}  // namespace

void SetModuleDirectoryForTesting(const std::string& directory) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_directory_override = directory;
}

// Counts distinct modules, not loads: four loads of one library add 1.
int LoadedModuleCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(Loaded().size());
}

}  // namespace kel

HMODULE LoadLibraryA(LPCSTR file_name) {
  std::string directory;
  {
    // Copied under the lock, which is released before the name is resolved; g_mu is not recursive
    // and is taken again below.
    std::lock_guard<std::mutex> lock(kel::g_mu);
    directory = kel::g_directory_override;
  }
  if (directory.empty()) directory = kel::InstallationDirectory();
  const std::string path = kel::Resolve(file_name, directory);
  if (path.empty()) return 0;

  std::lock_guard<std::mutex> lock(kel::g_mu);
  auto& loaded = kel::Loaded();
  auto it = loaded.find(path);
  if (it != loaded.end()) {
    // An entry whose handle no longer finds a Module is dropped, and the library is opened afresh
    // under a new handle.
    if (auto module = kel::LookupHandleAs<kel::Module>(it->second)) {
      ++module->loads;
      return it->second;
    }
    loaded.erase(it);
  }
  // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call; RTLD_LOCAL
  // keeps the module's symbols from satisfying those of libraries loaded afterwards.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return 0;
  }
  HMODULE handle = kel::InsertHandle(std::make_shared<kel::Module>(library, path));
  if (handle == 0) {
    // Without a handle nobody could free the library, so the dlopen is undone here.
    dlclose(library);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  loaded[path] = handle;
  return handle;
}

FARPROC GetProcAddress(HMODULE module_handle, LPCSTR proc_name) {
  auto module = kel::LookupModule(module_handle);
  if (!module) return nullptr;
  if (proc_name == nullptr || *proc_name == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const void* address = nullptr;
  if (kel::IsIdentifier(proc_name)) {
    void* symbol = dlsym(module->library(), proc_name);
    if (symbol && kel::InModule(module->library(), symbol)) address = symbol;
  } else {
    void* lookup = dlsym(module->library(), kModuleLookupSymbol);
    // The same check as for plain symbols: a dependency may export a lookup function of its own,
    // which must not answer for this module.
    if (lookup && kel::InModule(module->library(), lookup))
      address = reinterpret_cast<KelModuleLookupFunction>(lookup)(proc_name);
  }
  if (address == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(const_cast<void*>(address));
}

BOOL FreeLibrary(HMODULE module_handle) {
  void* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(kel::g_mu);
    auto module = kel::LookupModule(module_handle);
    if (!module) return FALSE;
    if (--module->loads > 0) return TRUE;
    module->freed = true;
    kel::Loaded().erase(module->path());
    kel::RemoveHandle(module_handle);
    to_close = module->library();
  }
  // Closed after g_mu is released, because dlclose may run the library's destructors. A load of
  // the same path that comes in between has its own dlopen reference, which keeps the library
  // mapped.
  dlclose(to_close);
  return TRUE;
}
