/*
 * Exercises loading, entry lookup and freeing against a small real library from the build
 * directory. The plain tests load it where it was built; the fixture tests copy it into a
 * temporary directory and vary modes, owners and links to see which files are refused. Most
 * refusals are checked by the zero handle together with the exact last error, since the code tells
 * which stage turned the name down. Each successful load is paired with a free so that no module
 * stays counted for later tests.
 */
#include "platform/win32/module/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace {

namespace fs = std::filesystem;
// The source that the fixture copies under other names.
const std::string kTestModule = std::string(KEL_BIN_DIR) + "/libkeltestmodule.so";

// Four spellings make four loads of one module, so the count of modules rises by one and only the
// fourth free unloads it.
TEST(ModuleLoaderTest, RecordNamesFindTheLibraryInTheInstallationDirectory) {
  // Loading by bare name finds the test library only if the two directories are the same;
  // canonical paths make the comparison independent of links and spelling.
  ASSERT_EQ(fs::canonical(kel::InstallationDirectory()), fs::canonical(KEL_BIN_DIR));
  // Counts are compared with this starting value, so modules already loaded in the process do not
  // matter.
  const int before = kel::LoadedModuleCount();
  HMODULE upper = LoadLibraryA("KELTESTMODULE.DLL");
  ASSERT_NE(upper, 0u) << GetLastError();
  // One module, counted: every spelling answers the same handle.
  EXPECT_EQ(LoadLibraryA("keltestmodule.dll"), upper);
  EXPECT_EQ(LoadLibraryA("KelTestModule"), upper);
  EXPECT_EQ(LoadLibraryA("libkeltestmodule.so"), upper);
  EXPECT_EQ(kel::LoadedModuleCount(), before + 1);

  // An identifier, so it goes through dlsym.
  auto plain = reinterpret_cast<int (*)()>(GetProcAddress(upper, "KelTestModulePlain"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain(), 7);
  // The '?' rules out an ELF symbol, so this one goes through the module's KelModuleLookup table.
  auto decorated = reinterpret_cast<int (*)()>(GetProcAddress(upper, "?Answer@@YAHXZ"));
  ASSERT_NE(decorated, nullptr);
  EXPECT_EQ(decorated(), 42);

  // Takes the load count from 4 to 1; the module must still be registered afterwards.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(FreeLibrary(upper));
  EXPECT_EQ(kel::LoadedModuleCount(), before + 1);
  EXPECT_TRUE(FreeLibrary(upper));
  EXPECT_EQ(kel::LoadedModuleCount(), before);
  // The handle is dead after the last free: a further free and a lookup both report the handle,
  // not the entry name, as the error.
  EXPECT_FALSE(FreeLibrary(upper));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(upper, "KelTestModulePlain"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The handle stays valid throughout, so each miss must report ERROR_PROC_NOT_FOUND and not
// ERROR_INVALID_HANDLE.
TEST(ModuleLoaderTest, EntryNamesResolveExactlyAndOnlyInTheModuleItself) {
  HMODULE m = LoadLibraryA("keltestmodule.dll");
  ASSERT_NE(m, 0u);
  const char* missing[] = {
      "?answer@@YAHXZ",       // decorated names are case-sensitive
      "?Answer@@YAHXZ ",      // and exact
      "?Other@@YAHXZ",
      "keltestmoduleplain",   // so are plain ones
      "malloc",               // a symbol of a library it depends on
      "",
  };
  for (const char* name : missing) {
    EXPECT_EQ(GetProcAddress(m, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << name;
  }
  EXPECT_TRUE(FreeLibrary(m));
}

// Separates names refused for their form from well-formed names that match no file in the
// directory.
TEST(ModuleLoaderTest, NamesThatAreNotBareFileNamesAreRefused) {
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"../bin/keltestmodule.dll", ERROR_INVALID_NAME},
      {"..", ERROR_INVALID_NAME},
      {"a..b.dll", ERROR_INVALID_NAME},
      {"/usr/lib/libkeltestmodule.so", ERROR_INVALID_NAME},
      {nullptr, ERROR_INVALID_NAME},
      {"", ERROR_INVALID_NAME},
      {"bin\\keltestmodule.dll", ERROR_INVALID_NAME},
      {"sub/keltestmodule.dll", ERROR_INVALID_NAME},
      {"nosuchmodule.dll", ERROR_MOD_NOT_FOUND},
      {"keltestmodule.exe", ERROR_MOD_NOT_FOUND},
      {"libc.so.6", ERROR_MOD_NOT_FOUND},  // never a search path
  };
  // One character over the limit of 255.
  std::string long_name(256, 'a');
  EXPECT_EQ(LoadLibraryA(long_name.c_str()), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  for (const Case& c : cases) {
    // Cleared so that a code left by the previous case cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(c.name), 0u) << (c.name ? c.name : "(null)");
    EXPECT_EQ(GetLastError(), c.error) << (c.name ? c.name : "(null)");
  }
}

// Points the loader at a temporary directory for the length of one test. The override is global to
// the process, so TearDown has to clear it or later tests would search a directory that is gone.
class ModuleLoaderDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::SetModuleDirectoryForTesting(dir_.path()); }
  void TearDown() override { kel::SetModuleDirectoryForTesting(""); }
  void Place(const std::string& name, mode_t mode) {
    const std::string path = dir_.path() + "/" + name;
    fs::copy_file(kTestModule, path);
    // chmod sets exactly these bits, whatever the umask is.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  kel::testing::TempDir dir_;
};

TEST_F(ModuleLoaderDirectoryTest, CaseOfTheFileDoesNotMatter) {
  Place("LibMixed.SO", 0755);
  HMODULE m = LoadLibraryA("MIXED.DLL");
  ASSERT_NE(m, 0u) << GetLastError();
  EXPECT_NE(GetProcAddress(m, "?Answer@@YAHXZ"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(ModuleLoaderDirectoryTest, FilesOthersCouldWriteAreNeverLoaded) {
  // 0775 lets the group write and 0757 lets others write; either bit alone is enough for a
  // refusal. 0555 lets nobody write and is accepted below.
  Place("libgroupw.so", 0775);
  Place("libworldw.so", 0757);
  Place("libreadonly.so", 0555);
  // The name matches, but it is not a regular file, so it is denied rather than reported as
  // missing.
  fs::create_directory(dir_.path() + "/libadir.so");
  std::ofstream(dir_.path() + "/libjunk.so") << "not a library";
  // Fixes the mode so that the file passes the permission check and fails only in dlopen. Under a
  // umask of 002 it would otherwise be 0664 and be denied for its group bit.
  chmod((dir_.path() + "/libjunk.so").c_str(), 0644);

  EXPECT_EQ(LoadLibraryA("groupw.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(LoadLibraryA("worldw.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(LoadLibraryA("adir.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(LoadLibraryA("junk.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);

  HMODULE ok = LoadLibraryA("readonly.dll");
  EXPECT_NE(ok, 0u);
  EXPECT_TRUE(FreeLibrary(ok));
}

TEST_F(ModuleLoaderDirectoryTest, FilesOfAnotherAccountAreNeverLoaded) {
  // Changing a file's owner takes root; otherwise the test is skipped, not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  // Mode 0755, but its owner may write it whenever it likes.
  Place("libforeign.so", 0755);
  ASSERT_EQ(chown((dir_.path() + "/libforeign.so").c_str(), 65534, 65534), 0);
  EXPECT_EQ(LoadLibraryA("foreign.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The library itself has an acceptable mode throughout, so the directory alone decides.
TEST_F(ModuleLoaderDirectoryTest, ADirectoryOthersCouldChangeIsNeverLoadedFrom) {
  Place("libinside.so", 0755);
  struct Case {
    const char* what;
    std::string directory;
    mode_t mode;
  } cases[] = {
      {"searched directory writable by everyone", dir_.path(), 0777},
      {"searched directory writable by its group", dir_.path(), 0775},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(c.directory.c_str(), c.mode), 0) << c.what;
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("inside.dll"), 0u) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
    // Restored after each case, so that the load at the end shows the same file being accepted
    // once the directory is private again.
    ASSERT_EQ(chmod(c.directory.c_str(), 0700), 0);
  }
  // A link from a sound directory to a file in one that others may change.
  kel::testing::TempDir open_dir;
  fs::copy_file(kTestModule, open_dir.path() + "/libelsewhere.so");
  // The target file's own mode is fine; only the directory it lies in is open.
  ASSERT_EQ(chmod((open_dir.path() + "/libelsewhere.so").c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_dir.path().c_str(), 0777), 0);
  fs::create_symlink(open_dir.path() + "/libelsewhere.so", dir_.path() + "/libviaopen.so");
  EXPECT_EQ(LoadLibraryA("viaopen.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(chmod(open_dir.path().c_str(), 0700), 0);

  HMODULE ok = LoadLibraryA("inside.dll");
  EXPECT_NE(ok, 0u) << GetLastError();
  EXPECT_TRUE(FreeLibrary(ok));
}

// Link and target share an acceptable directory here, so the refusal comes from the target file's
// mode.
TEST_F(ModuleLoaderDirectoryTest, WritableTargetOfALinkIsRefused) {
  Place("libtarget.so", 0777);
  ASSERT_EQ(chmod((dir_.path() + "/libtarget.so").c_str(), 0777), 0);
  fs::create_symlink(dir_.path() + "/libtarget.so", dir_.path() + "/liblinked.so");
  EXPECT_EQ(LoadLibraryA("linked.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
