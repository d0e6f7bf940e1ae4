/*
 * Resolves module names against a temporary directory holding one acceptable library and one that
 * its group may write, and compares both the error and the returned path.
 */
#include "platform/core/module_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_machine.h"

namespace kel {
namespace {

// The chmod is needed because open's mode passes through the umask: under 022, 0775 would become
// 0755 and the untrusted case would resolve.
void Touch(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(ModulePathTest, NamesResolveInTheDirectoryOnly) {
  testing::TempDir dir;
  // The directory's own mode counts too; if group or others could write it, every match would be
  // kModuleNotTrusted.
  chmod(dir.path().c_str(), 0755);
  Touch(dir.path() + "/libmorvane.so", 0755);
  Touch(dir.path() + "/libOpen.so", 0775);
  // "MORVANE" becomes the candidate libMORVANE.so, whose lower-case form matches. "morvane.exe"
  // has a dot but no known suffix, so it yields no candidates and is not found.
  struct Case {
    const char* name;
    ModulePathError error;
  } cases[] = {
      {"MORVANE", ModulePathError::kNone},
      {"morvane.dll", ModulePathError::kNone},
      {"LIBMORVANE.SO", ModulePathError::kNone},
      {"", ModulePathError::kModuleBadName},
      {"../morvane", ModulePathError::kModuleBadName},
      {"a/morvane", ModulePathError::kModuleBadName},
      {"a\\morvane", ModulePathError::kModuleBadName},
      {"absent", ModulePathError::kModuleNotFound},
      {"morvane.exe", ModulePathError::kModuleNotFound},
      {"open", ModulePathError::kModuleNotTrusted},  // its group may write it
  };
  for (const Case& c : cases) {
    ModulePathError error;
    const std::string path = ResolveModulePath(c.name, dir.path(), &error);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error == ModulePathError::kNone) {
      char real[4096];
      ASSERT_NE(realpath((dir.path() + "/libmorvane.so").c_str(), real), nullptr);
      EXPECT_EQ(path, real) << c.name;
    } else {
      EXPECT_TRUE(path.empty()) << c.name;
    }
  }
  ModulePathError error;
  // One character over the limit of 255.
  EXPECT_TRUE(ResolveModulePath(std::string(256, 'a').c_str(), dir.path(), &error).empty());
  EXPECT_EQ(error, ModulePathError::kModuleBadName);
}

}  // namespace
}  // namespace kel
