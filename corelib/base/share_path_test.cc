/*
 * Runs the path rewriting against a temporary machine named THISPC whose registry holds a few
 * share definitions. SetUp writes them through DefineShare, MakeLocal sends one text through a
 * FixedPathName, and some tests call GetRemoteRegistryValue or RegConnectRegistryA directly. Each
 * test gets a new machine, but the library's cache outlives it: a share name once read keeps its
 * first definition in later tests of the same process, so a test that needs a first read must use
 * a name not read before.
 */
#include "corelib/base/share_path.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corelib/base/memory.h"
#include "corelib/base/path_name.h"
#include "platform/win32/registry/registry.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// This computer is THISPC; its shares are defined as the server keeps them, one REG_MULTI_SZ
// value per share.
class SharePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.name = "THISPC";
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    DefineShare("DATA", "D:\\shared");
    DefineShare("ROOTED", "D:\\");
    // This path on another server, and 'D:shared' below with no backslash after the colon, both
    // fail the drive path check in RewriteShare.
    DefineShare("NOTADRIVE", "\\\\OTHER\\x");
    DefineShare("RELATIVE", "D:shared");
    DefineShare("LATE", "E:\\late", "Remark=first string is no path");
  }

  void DefineShare(const std::string& name, const std::string& path,
                   const std::string& before = "") {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSharesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string value;
    // The nulls are added as characters, since a "\0" literal would add nothing. Each one ends a
    // string, the extra one at the end closes the list, and value.size() counts them all.
    if (!before.empty()) value += before + '\0';
    value += "MaxUses=4294967295";
    value += '\0';
    value += "Path=" + path;
    value += '\0';
    value += "Permissions=0";
    value += '\0';
    value += '\0';
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static std::string MakeLocal(const char* text) {
    FixedPathName path;
    path.SetText(text);
    // Shows that the text is held unchanged before the rewrite, so a difference afterwards comes
    // from MakeLocal.
    EXPECT_STREQ(path.GetText(), text);
    path.MakeLocal();
    return path.GetText();
  }

  std::unique_ptr<kel::testing::TempMachine> machine_;
};

TEST_F(SharePathTest, RewritesPathsOnSharesOfThisComputer) {
  // On '$' shares the letter keeps its case, so 'c$' gives 'c:'; on an unknown share only the
  // server's case changes. 'DATA\a\..\..\b' falls to depth -1 and stays, while 'DATA\a\..\b' does
  // not go below 0 and is moved.
  const struct {
    const char* text;
    const char* local;
  } cases[] = {
      {"C:\\x", "C:\\x"},
      {"\\x\\y", "\\x\\y"},
      {"rel", "rel"},
      {"\\\\THISPC\\C$\\x", "C:\\x"},
      {"\\\\thispc\\c$\\x", "c:\\x"},
      {"thispc/C:\\x", "C:\\x"},
      {"\\\\THISPC\\ADMIN$\\x", "ADMIN:\\x"},
      {"\\\\THISPC\\DATA\\x\\y", "D:\\shared\\x\\y"},
      {"\\\\thispc\\DATA", "D:\\shared"},
      {"\\\\THISPC\\ROOTED\\x\\y", "D:\\x\\y"},
      {"\\\\THISPC\\LATE\\z", "E:\\late\\z"},
      {"\\\\THISPC\\NOSUCH\\x", "\\\\THISPC\\NOSUCH\\x"},
      {"\\\\thispc\\NOSUCH\\x", "\\\\THISPC\\NOSUCH\\x"},
      {"\\\\OTHERPC\\C$\\x", "\\\\OTHERPC\\C$\\x"},
      {"otherpc/C:\\x", "\\\\otherpc\\C$\\x"},
      {"SYS:\\x", "SYS:\\x"},
      // A definition that is no drive path, or a '..' above the share, leaves the path alone.
      {"\\\\THISPC\\NOTADRIVE\\x", "\\\\THISPC\\NOTADRIVE\\x"},
      {"\\\\THISPC\\RELATIVE\\x", "\\\\THISPC\\RELATIVE\\x"},
      {"\\\\THISPC\\DATA\\..\\secret", "\\\\THISPC\\DATA\\..\\secret"},
      {"\\\\THISPC\\DATA\\a\\..\\..\\b", "\\\\THISPC\\DATA\\a\\..\\..\\b"},
      {"\\\\THISPC\\DATA\\a\\..\\b", "D:\\shared\\a\\..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeLocal(c.text), c.local) << c.text;
}

TEST_F(SharePathTest, ShareDefinitionsAreReadOnceAndThenCached) {
  EXPECT_EQ(MakeLocal("\\\\THISPC\\DATA\\x"), "D:\\shared\\x");
  DefineShare("DATA", "F:\\moved");
  // The entry cached for DATA still answers, though the registry now says 'F:\moved'.
  EXPECT_EQ(MakeLocal("\\\\THISPC\\DATA\\y"), "D:\\shared\\y");

  uint32_t size = 0;
  auto* data = static_cast<char*>(
      GetRemoteRegistryValue("THISPC", HKEY_LOCAL_MACHINE, kSharesKey, "DATA", &size));
  ASSERT_NE(data, nullptr);
  // The bytes come back as stored: the first string has 18 characters and its null makes 19, which
  // is where 'Path=' starts.
  EXPECT_EQ(std::string(data, size).find("Path=D:\\shared"), std::string("MaxUses=4294967295").size() + 1);
  FreeMemory(data);
  // The cache compares names exactly: another spelling reads the registry again.
  data = static_cast<char*>(
      GetRemoteRegistryValue("THISPC", HKEY_LOCAL_MACHINE, kSharesKey, "data", &size));
  ASSERT_NE(data, nullptr);
  EXPECT_NE(std::string(data, size).find("Path=F:\\moved"), std::string::npos);
  FreeMemory(data);
}

TEST_F(SharePathTest, UnreachableValuesAreNotCached) {
  uint32_t size = 0;
  EXPECT_EQ(GetRemoteRegistryValue("OTHERPC", HKEY_LOCAL_MACHINE, kSharesKey, "DATA", &size), nullptr);
  // OTHERPC fails at the connection and LATER at the value. Neither failure leaves an entry, so
  // the definition made next is found.
  EXPECT_EQ(GetRemoteRegistryValue("THISPC", HKEY_LOCAL_MACHINE, kSharesKey, "LATER", &size), nullptr);
  DefineShare("LATER", "G:\\x");
  EXPECT_EQ(MakeLocal("\\\\THISPC\\LATER\\y"), "G:\\x\\y");
}

TEST_F(SharePathTest, ConnectRegistryNamesOnlyThisComputer) {
  // Null and the empty name mean this computer, and neither case nor two leading backslashes
  // matter. 'THISPC2' shows that the whole name is compared, not just its beginning.
  const struct {
    const char* machine;
    LSTATUS result;
  } cases[] = {{nullptr, ERROR_SUCCESS},  {"", ERROR_SUCCESS},       {"THISPC", ERROR_SUCCESS},
               {"thispc", ERROR_SUCCESS}, {"\\\\ThisPC", ERROR_SUCCESS}, {"OTHERPC", ERROR_BAD_NETPATH},
               {"THISPC2", ERROR_BAD_NETPATH}, {"\\\\", ERROR_BAD_NETPATH}};
  for (const auto& c : cases) {
    HKEY key = 0;
    EXPECT_EQ(RegConnectRegistryA(c.machine, HKEY_LOCAL_MACHINE, &key), c.result)
        << (c.machine ? c.machine : "(null)");
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
    }
  }
}

}  // namespace
}  // namespace corelib
