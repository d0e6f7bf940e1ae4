#include "platform/core/module_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/ini_file.h"

namespace kel {
namespace {

constexpr size_t kMaxModuleName = 255;

bool EndsWithIgnoreCase(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoreCaseAscii(text.substr(text.size() - suffix.size()), suffix);
}

// The file names that `name` may stand for, in order of preference.
std::vector<std::string> Candidates(const std::string& name) {
  std::vector<std::string> out;
  std::string base;
  if (EndsWithIgnoreCase(name, ".dll")) {
    base = name.substr(0, name.size() - 4);
  } else if (name.find('.') == std::string::npos) {
    base = name;
  }
  if (!base.empty()) out.push_back("lib" + base + ".so");
  if (EndsWithIgnoreCase(name, ".so")) out.push_back(name);
  return out;
}

// Finds the file in `directory`: an exact match of a candidate first, else the first entry (in
// byte order) that matches a candidate without regard to case.
std::string FindInDirectory(const std::string& directory, const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* e = readdir(dir)) entries.emplace_back(e->d_name);
    closedir(dir);
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& want : names)
    for (const std::string& have : entries)
      if (have == want || have == ToLowerAscii(want)) return have;
  for (const std::string& want : names)
    for (const std::string& have : entries)
      if (EqualsIgnoreCaseAscii(have, want)) return have;
  return std::string();
}

// Whether no account but this process's own and root can change the file or directory: owned
// by one of them, and writable by neither its group nor others.
bool OnlyOursCanChange(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool DirectoryOnlyOursCanChange(const std::string& directory) {
  struct stat st;
  return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && OnlyOursCanChange(st);
}

}  // namespace

std::string ResolveModulePath(const char* file_name, const std::string& directory,
                              ModulePathError* error) {
  *error = ModulePathError::kNone;
  if (file_name == nullptr || *file_name == 0 || strlen(file_name) > kMaxModuleName ||
      strchr(file_name, '/') || strchr(file_name, '\\') || strstr(file_name, "..")) {
    *error = ModulePathError::kModuleBadName;
    return std::string();
  }
  const std::string entry = FindInDirectory(directory, Candidates(file_name));
  if (entry.empty()) {
    *error = ModulePathError::kModuleNotFound;
    return std::string();
  }
  char real[PATH_MAX];
  struct stat st;
  const std::string path = directory + "/" + entry;
  if (!realpath(path.c_str(), real) || stat(real, &st) != 0) {
    *error = ModulePathError::kModuleNotFound;
    return std::string();
  }
  // Code that another account could have written must never run in the system's processes:
  // neither the file nor a directory it is reached through (where it could be replaced) may
  // be changed by anyone else.
  const std::string real_path = real;
  if (!S_ISREG(st.st_mode) || !OnlyOursCanChange(st) || !DirectoryOnlyOursCanChange(directory) ||
      !DirectoryOnlyOursCanChange(real_path.substr(0, real_path.rfind('/') + 1))) {
    *error = ModulePathError::kModuleNotTrusted;
    return std::string();
  }
  return real_path;
}

}  // namespace kel
