// Hives: save, restore, load, replacement at the next boot, hivelist and the Windows directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/system_info.h"
#include "platform/win32/registry/hive_file.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/token.h"
#include "testing/temp_machine.h"

namespace {

// Everything below a key, as text: keys with their classes, values with types and bytes.
std::string Dump(HKEY key, const std::string& indent = "") {
  // The text follows enumeration order and indents each level by two spaces, so two trees can be
  // compared as strings. The key's own name is left out, which lets copies under different names
  // match.
  std::string out;
  char class_name[256];
  // Capacity on the way in, length without the terminator on the way out.
  DWORD class_size = sizeof class_name;
  if (RegQueryInfoKeyA(key, class_name, &class_size, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return "<info failed>";
  }
  out += indent + "class=" + std::string(class_name, class_size) + "\n";
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Set again in every round, because the call overwrites the sizes with the actual lengths. A
    // value over 4096 bytes would end the loop like the end of the list, so test data must stay
    // below that.
    DWORD name_size = sizeof name, type = 0, data_size = 4096;
    BYTE data[4096];
    if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size) !=
        ERROR_SUCCESS) {
      break;
    }
    // Built from pointer and length, so zero bytes inside a value take part in the comparison.
    out += indent + "v " + std::string(name, name_size) + " " + std::to_string(type) + " " +
           std::string(reinterpret_cast<char*>(data), data_size) + "\n";
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    HKEY child = 0;
    // A marker text instead of an assertion: the difference then shows up in the caller's
    // comparison.
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) return "<open failed>";
    out += indent + "k " + std::string(name, size) + "\n" + Dump(child, indent + "  ");
    RegCloseKey(child);
  }
  return out;
}

// Gives each test its own machine whose drive C: is a temporary directory. drive_ must stay
// declared before machine_: its path goes into the machine's options, and it has to outlive the
// machine.
class HiveTest : public ::testing::Test {
 protected:
  // Static because it runs while machine_ is still being constructed.
  static kel::testing::MachineOptions Options(const std::string& drive) {
    kel::testing::MachineOptions options;
    options.extra = {{"drives.C", drive}, {"machine.windows_dir", "C:\\WINNT"}};
    return options;
  }
  HiveTest() : machine_(Options(drive_.path())) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "hive calls need the privileges root holds";
    // The tests name this directory C:\hives.
    std::filesystem::create_directories(drive_.path() + "/hives");
  }
  // A failed assertion can leave a test while its thread still impersonates, so the identity is
  // restored here as well.
  void TearDown() override { RevertToSelf(); }

  // Reports a failure without stopping the test and then returns whatever handle it has, 0 if none
  // was set. The caller closes the key.
  HKEY Create(HKEY parent, const std::string& path, const char* class_name = nullptr) {
    HKEY key = 0;
    EXPECT_EQ(RegCreateKeyExA(parent, path.c_str(), 0, const_cast<char*>(class_name), 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    return key;
  }
  // The data goes in exactly as given, so strings must bring their own terminator. The ASSERT
  // leaves only this helper, not the calling test.
  void Set(HKEY key, const char* name, DWORD type, const std::string& data) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  // A subtree with classes, every value type, an empty default value and nested keys.
  HKEY MakeSample(const std::string& path) {
    HKEY top = Create(HKEY_LOCAL_MACHINE, path, "TopClass");
    // The explicit length keeps the zero byte, which a plain literal would lose: seven letters and
    // the terminator make 8.
    Set(top, "", REG_SZ, std::string("default\0", 8));
    // Little-endian 0x2a, that is 42.
    Set(top, "Count", REG_DWORD, std::string("\x2a\0\0\0", 4));
    Set(top, "Blob", REG_BINARY, std::string("\0\xff\x10", 3));
    // The entries "a" and "bc", each with its terminator, and the zero that ends the list: 2 + 3 +
    // 1 = 6 bytes.
    Set(top, "List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6));
    Set(top, "Path", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15));
    HKEY inner = Create(top, "Inner\\Deeper", "DeepClass");
    // No bytes at all, so saving and loading must keep an empty value apart from a missing one.
    Set(inner, "Empty", REG_NONE, "");
    RegCloseKey(inner);
    RegCloseKey(Create(top, "Sibling"));
    return top;
  }
  std::string Linux(const std::string& relative) const { return drive_.path() + "/" + relative; }
  bool FileExists(const std::string& relative) const {
    struct stat st;
    // lstat does not follow links, so a dangling link at the name counts as existing too.
    return lstat(Linux(relative).c_str(), &st) == 0;
  }
  // Runs the calling thread with both privileges held but the one named disabled.
  void DisablePrivilege(bool backup) {
    // True switches backup off and leaves restore on, false the reverse. Both are held either way,
    // so a refusal can only come from the disabled state. It lasts until RevertToSelf.
    kel::TokenIdentity identity = kel::ProcessIdentity();
    identity.holds_backup = identity.holds_restore = true;
    identity.backup_enabled = !backup;
    identity.restore_enabled = backup;
    HANDLE token = kel::NewTokenHandle(identity, TokenImpersonation, TOKEN_ALL_ACCESS);
    ASSERT_NE(token, 0u);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    CloseHandle(token);
  }

  kel::testing::TempDir drive_;
  kel::testing::TempMachine machine_;
};

TEST_F(HiveTest, SavedSubtreeRestoresKeysClassesValuesAndTypes) {
  HKEY top = MakeSample("SOFTWARE\\Kel\\Sample");
  const std::string before = Dump(top);
  ASSERT_EQ(RegSaveKeyA(top, "C:\\hives\\sample", nullptr), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(Linux("hives/sample").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Never over an existing file, nor through a link planted at the name.
  EXPECT_EQ(RegSaveKeyA(top, "C:\\hives\\sample", nullptr), ERROR_ALREADY_EXISTS);
  // The link's target does not exist, so a save that followed the link would create hives/target,
  // which is looked for next.
  ASSERT_EQ(symlink(Linux("hives/target").c_str(), Linux("hives/planted").c_str()), 0);
  EXPECT_NE(RegSaveKeyA(top, "C:\\hives\\planted", nullptr), ERROR_SUCCESS);
  EXPECT_FALSE(FileExists("hives/target"));

  // Changed every way: a value gone, one retyped, a key added, one removed, a class changed.
  RegDeleteValueA(top, "Blob");
  Set(top, "Count", REG_SZ, std::string("x\0", 2));
  // Two new levels, so the restore has to remove a whole added branch and not just one key.
  RegCloseKey(Create(top, "Added\\More"));
  RegDeleteKeyA(top, "Sibling");
  // Makes sure the edits took effect; without a difference the comparison after the restore would
  // prove nothing.
  ASSERT_NE(Dump(top), before);

  ASSERT_EQ(RegRestoreKeyA(top, "C:\\hives\\sample", 0), ERROR_SUCCESS);
  EXPECT_EQ(Dump(top), before);
  // Restored under another key, the same tree.
  HKEY other = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\Other");
  ASSERT_EQ(RegRestoreKeyA(other, "C:\\hives\\sample", 0), ERROR_SUCCESS);
  // The dump starts with the top's class, so this also shows that a key made without a class takes
  // over "TopClass".
  EXPECT_EQ(Dump(other), before);
  RegCloseKey(other);
  RegCloseKey(top);
}

TEST_F(HiveTest, RefusalsLeaveStoreAndDiskAsTheyWere) {
  HKEY top = MakeSample("SOFTWARE\\Kel\\Sample");
  const std::string before = Dump(top);
  ASSERT_EQ(RegSaveKeyA(top, "C:\\hives\\sample", nullptr), ERROR_SUCCESS);

  // The machine's own hives are in use.
  HKEY software = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &software), 0);
  // SOFTWARE is itself the root of a machine hive, unlike the keys below it that the other tests
  // restore.
  EXPECT_EQ(RegRestoreKeyA(software, "C:\\hives\\sample", 0), ERROR_SHARING_VIOLATION);
  RegCloseKey(software);
  EXPECT_EQ(RegRestoreKeyA(HKEY_USERS, "C:\\hives\\sample", 0) == ERROR_SUCCESS, false);

  // Files that are no hive: garbage, a truncated hive, a database of another kind.
  std::ifstream in(Linux("hives/sample"), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string hive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The half file keeps a valid SQLite header and gets past the first check in DecodeHive, so it
  // must fail further on. The 4096 letters fail on the header text, the empty file on its length.
  const std::map<std::string, std::string> bad = {
      {"garbage", std::string(4096, 'x')},
      {"short", hive.substr(0, hive.size() / 2)},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : bad) {
    std::ofstream(Linux("hives/" + name), std::ios::binary) << bytes;
    EXPECT_EQ(RegRestoreKeyA(top, ("C:\\hives\\" + name).c_str(), 0), ERROR_NOT_REGISTRY_FILE)
        << name;
  }
  // A missing file is told apart from one that is no hive.
  EXPECT_EQ(RegRestoreKeyA(top, "C:\\hives\\missing", 0), ERROR_FILE_NOT_FOUND);
  // None of the refused restores may have changed even part of the tree.
  EXPECT_EQ(Dump(top), before);

  // A full disk: the error, and no file left.
  kel::FailNextHiveWrites(1, ERROR_DISK_FULL);
  EXPECT_EQ(RegSaveKeyA(top, "C:\\hives\\full", nullptr), ERROR_DISK_FULL);
  // The injected error strikes after the file was created, so its absence shows that the cleanup
  // ran.
  EXPECT_FALSE(FileExists("hives/full"));

  // A privilege held but not enabled does not do: save needs backup, restore needs restore.
  DisablePrivilege(true);
  EXPECT_EQ(RegSaveKeyA(top, "C:\\hives\\nobackup", nullptr), ERROR_PRIVILEGE_NOT_HELD);
  // Restore works with backup disabled, so the two privileges are checked separately.
  EXPECT_EQ(RegRestoreKeyA(top, "C:\\hives\\sample", 0), ERROR_SUCCESS);
  RevertToSelf();
  DisablePrivilege(false);
  EXPECT_EQ(RegRestoreKeyA(top, "C:\\hives\\sample", 0), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "S-1-5-21-9", "C:\\hives\\sample"), ERROR_PRIVILEGE_NOT_HELD);
  RevertToSelf();
  // The refused save must not have created its file.
  EXPECT_FALSE(FileExists("hives/nobackup"));
  RegCloseKey(top);
}

TEST_F(HiveTest, LoadMountsUnderTheRootsOnlyAndListsTheHive) {
  HKEY top = MakeSample("SOFTWARE\\Kel\\Sample");
  const std::string before = Dump(top);
  ASSERT_EQ(RegSaveKeyA(top, "C:\\hives\\user", nullptr), ERROR_SUCCESS);
  RegCloseKey(top);

  HKEY key = 0;
  // Direct children of HKEY_USERS cannot be created as ordinary keys; the name becomes usable only
  // through the load below.
  EXPECT_EQ(RegCreateKeyExA(HKEY_USERS, "S-1-5-21-7", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, "S-1-5-21-7", "C:\\hives\\user"), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, "S-1-5-21-7", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(Dump(key), before);
  RegCloseKey(key);
  // The name is taken by the first load, and loading the same file again does not replace it.
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "S-1-5-21-7", "C:\\hives\\user"), ERROR_ALREADY_EXISTS);
  // The mount point must lie directly under the root; this one would sit inside the SOFTWARE hive.
  EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Deeper", "C:\\hives\\user"),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegLoadKeyA(HKEY_CLASSES_ROOT, "X", "C:\\hives\\user"), ERROR_INVALID_PARAMETER);

  HKEY list = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0,
                          KEY_READ, &list),
            ERROR_SUCCESS);
  char file[300];
  DWORD size = sizeof file;
  // The entry is named after the key's full registry path, and its data is the path given to
  // RegLoadKeyA.
  ASSERT_EQ(RegQueryValueExA(list, "\\REGISTRY\\USER\\S-1-5-21-7", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(file), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(file, "C:\\hives\\user");
  RegCloseKey(list);
}

TEST_F(HiveTest, MachineHivesAreListedAndWindowsDirectoryIsSystemRoot) {
  HKEY list = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0,
                          KEY_READ, &list),
            ERROR_SUCCESS);
  // A map makes the check independent of enumeration order, while comparing it whole still catches
  // an extra or missing hive.
  std::map<std::string, std::string> listed;
  for (DWORD i = 0;; ++i) {
    char name[256], data[300];
    DWORD name_size = sizeof name, data_size = sizeof data;
    if (RegEnumValueA(list, i, name, &name_size, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                      &data_size) != ERROR_SUCCESS) {
      break;
    }
    // Read as a C string, so each entry must be stored with its terminator.
    listed[name] = data;
  }
  RegCloseKey(list);
  const std::map<std::string, std::string> expected = {
      {"\\REGISTRY\\MACHINE\\SAM", "C:\\WINNT\\system32\\config\\SAM"},
      {"\\REGISTRY\\MACHINE\\SECURITY", "C:\\WINNT\\system32\\config\\SECURITY"},
      {"\\REGISTRY\\MACHINE\\SOFTWARE", "C:\\WINNT\\system32\\config\\SOFTWARE"},
      {"\\REGISTRY\\MACHINE\\SYSTEM", "C:\\WINNT\\system32\\config\\SYSTEM"},
      {"\\REGISTRY\\USER\\.DEFAULT", "C:\\WINNT\\system32\\config\\DEFAULT"},
  };
  EXPECT_EQ(listed, expected);

  HKEY version = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                          0, KEY_READ, &version),
            ERROR_SUCCESS);
  char root[64];
  DWORD size = sizeof root;
  ASSERT_EQ(RegQueryValueExA(version, "SystemRoot", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(root), &size),
            ERROR_SUCCESS);
  // The same directory that the fixture's options set for the machine.
  EXPECT_STREQ(root, "C:\\WINNT");
  RegCloseKey(version);

  // Exactly enough: "C:\WINNT" has 8 characters and the terminator makes 9.
  char dir[9];
  EXPECT_EQ(GetWindowsDirectoryA(dir, sizeof dir), 8u);
  EXPECT_STREQ(dir, "C:\\WINNT");
  // With too small a buffer the result is the size needed, terminator included.
  // PrivateHiveDirectory relies on this when it compares the length with its buffer.
  EXPECT_EQ(GetWindowsDirectoryA(dir, 8), 9u);  // the terminator does not fit
}

TEST_F(HiveTest, ReplacementWaitsForTheNextBootAndKeepsTheOldHive) {
  HKEY software = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &software), 0);
  HKEY service = Create(software, "Kel\\Service");
  Set(service, "Start", REG_DWORD, std::string("\x02\0\0\0", 4));
  RegCloseKey(service);
  // Saved while Kel\Service exists, so the key coming back after the boot proves that this file
  // was used.
  ASSERT_EQ(RegSaveKeyA(software, "C:\\hives\\new", nullptr), ERROR_SUCCESS);
  const std::string saved = Dump(software);
  // The change the replacement will undo.
  ASSERT_EQ(RegDeleteKeyA(software, "Kel\\Service"), ERROR_SUCCESS);
  const std::string changed = Dump(software);

  ASSERT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", "C:\\hives\\new", "C:\\hives\\old"),
            ERROR_SUCCESS);
  // One replacement is already pending for this hive, so a second is refused. The lower-case name
  // shows that case makes no difference in finding it.
  EXPECT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "software", "C:\\hives\\new", "C:\\hives\\old2"),
            ERROR_MR_MID_NOT_FOUND);
  // The refused call must not leave a backup file behind.
  EXPECT_FALSE(FileExists("hives/old2"));
  struct stat st;
  ASSERT_EQ(stat(Linux("hives/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Dump(software), changed);  // nothing before the boot

  kel::CurrentMachine()->SimulateBoot();
  HKEY again = 0;
  // Opened anew, so the comparison reads the hive as it stands after the boot.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &again), 0);
  EXPECT_EQ(Dump(again), saved);
  // The boot uses up the replacement file, so its name is free again.
  EXPECT_FALSE(FileExists("hives/new"));
  // The old hive stayed under its second name, and the predefined keys still work.
  HKEY old_copy = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\OldCopy");
  ASSERT_EQ(RegRestoreKeyA(old_copy, "C:\\hives\\old", 0), ERROR_SUCCESS);
  HKEY classes = 0;
  // HKEY_CLASSES_ROOT is a view of SOFTWARE\Classes, so its backing hive has just been swapped;
  // creating a key shows that the predefined handle follows.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".kel", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &classes, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(classes);
  RegCloseKey(old_copy);
  RegCloseKey(again);
  RegCloseKey(software);
  // The next boot has nothing pending.
  ASSERT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", "C:\\hives\\old", "C:\\hives\\old3"),
            ERROR_SUCCESS);
}

// A hive file made by hand from SQL, as a hostile one could be.
std::string CraftedHive(const std::string& rows) {
  // Builds the database without EncodeHive, which numbers the rows itself and so could not produce
  // most of these faults. The tables carry few constraints, so duplicate values and unknown
  // parents can be inserted and it is left to DecodeHive to refuse them.
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const std::string sql =
      "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER, name BLOB, fold BLOB,"
      " class BLOB NOT NULL DEFAULT x'', last_write INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE vals(key INTEGER, name BLOB, fold BLOB, type INTEGER, data BLOB);"
      "INSERT INTO meta VALUES('schema', '1'), ('hive', '1');" + rows;
  // A mistake in the SQL is reported with its rows, so it is not taken for a refusal by the
  // decoder.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << rows;
  sqlite3_int64 size = 0;
  // These are the bytes the database would have as a file on disk, so they can go straight to
  // DecodeHive.
  unsigned char* data = sqlite3_serialize(db, "main", &size, 0);
  std::string bytes(reinterpret_cast<char*>(data), static_cast<size_t>(size));
  sqlite3_free(data);
  sqlite3_close(db);
  return bytes;
}

TEST(HiveFileTest, DecodeRefusesFilesThatAreNoTree) {
  // The one valid top: key 1, NULL parent, empty name. Every case but "no top" starts with it.
  const std::string top = "INSERT INTO keys(id, parent, name, fold) VALUES(1, NULL, x'', x'');";
  // Each refused case breaks a single rule. In "parent after child" both keys have existing
  // parents and only the order is wrong; in "one name twice" the names differ in case alone;
  // 4294967296 is the first type that no longer fits 32 bits.
  struct Case {
    const char* what;
    std::string rows;
    DWORD expected;
  } cases[] = {
      {"sound", top + "INSERT INTO keys VALUES(2, 1, 'A', 'a', '', 0);"
                      "INSERT INTO vals VALUES(2, 'v', 'v', 4, x'01000000');",
       ERROR_SUCCESS},
      {"no top", "", ERROR_NOT_REGISTRY_FILE},
      {"two tops", top + "INSERT INTO keys VALUES(2, NULL, 'A', 'a', '', 0);",
       ERROR_NOT_REGISTRY_FILE},
      {"parent after child", top + "INSERT INTO keys VALUES(2, 3, 'A', 'a', '', 0);"
                                   "INSERT INTO keys VALUES(3, 1, 'B', 'b', '', 0);",
       ERROR_NOT_REGISTRY_FILE},
      {"own parent", top + "INSERT INTO keys VALUES(2, 2, 'A', 'a', '', 0);",
       ERROR_NOT_REGISTRY_FILE},
      {"one name twice", top + "INSERT INTO keys VALUES(2, 1, 'A', 'a', '', 0);"
                               "INSERT INTO keys VALUES(3, 1, 'a', 'a', '', 0);",
       ERROR_NOT_REGISTRY_FILE},
      {"empty name", top + "INSERT INTO keys VALUES(2, 1, '', '', '', 0);",
       ERROR_NOT_REGISTRY_FILE},
      {"separator in a name", top + "INSERT INTO keys VALUES(2, 1, 'A\\B', 'a\\b', '', 0);",
       ERROR_NOT_REGISTRY_FILE},
      {"value of no key", top + "INSERT INTO vals VALUES(9, 'v', 'v', 4, x'00');",
       ERROR_NOT_REGISTRY_FILE},
      {"value twice", top + "INSERT INTO vals VALUES(1, 'v', 'v', 4, x'00');"
                            "INSERT INTO vals VALUES(1, 'V', 'v', 4, x'00');",
       ERROR_NOT_REGISTRY_FILE},
      {"type beyond 32 bits", top + "INSERT INTO vals VALUES(1, 'v', 'v', 4294967296, x'00');",
       ERROR_NOT_REGISTRY_FILE},
  };
  // A fresh tree for each case, with the label to tell which one failed.
  for (const Case& c : cases) {
    kel::HiveTree tree;
    EXPECT_EQ(kel::DecodeHive(CraftedHive(c.rows), &tree), c.expected) << c.what;
  }
  // The sound case once more, now for its content: row 2 must land at index 1 with its value
  // attached.
  kel::HiveTree tree;
  ASSERT_EQ(kel::DecodeHive(CraftedHive(cases[0].rows), &tree), ERROR_SUCCESS);
  ASSERT_EQ(tree.size(), 2u);
  // The name as stored, not its folded form "a".
  EXPECT_EQ(tree[1].name, "A");
  ASSERT_EQ(tree[1].values.size(), 1u);
  EXPECT_EQ(tree[1].values[0].type, 4u);
}

}  // namespace
