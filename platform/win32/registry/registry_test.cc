/*
 * Drives the Win32-style registry calls end to end against a store under a temporary machine's
 * root, checking return codes, out-parameters and, in later tests, the SQLite files themselves.
 * RegistryTest owns the machine and wraps the calls so that results compare as strings and
 * vectors; RegistryAsOtherUserTest adds the set-up that lets a child or thread act as another
 * account. RunChild, pipes used as start gates and raw SQLite connections bring about the forks,
 * races and locks a test needs. A fork closes the parent's store connection, so several tests fork
 * an idle child just to make the next call open the store again.
 */
#include "platform/win32/registry/registry.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/handle_table.h"
#include "platform/core/machine.h"
#include "platform/core/sync.h"
#include "testing/temp_machine.h"
#include "testing/throwaway_account.h"

namespace {

// Relative to HKEY_LOCAL_MACHINE. SOFTWARE is one of the store's fixed keys, but the two names
// below it are not, so a test has to create this path before it can open it.
constexpr const char* kBase = "SOFTWARE\\Kelmarsden\\Test";

// Takes an explicit size because the expected data holds NUL bytes that a plain string conversion
// would stop at. The literal's own terminator may be counted: Bytes("x", 2) is 'x' followed by
// NUL. The size must not go beyond that terminator.
std::string Bytes(const char* data, size_t size) { return std::string(data, size); }

// GoogleTest builds a new fixture object for each test, so a test starts with its own machine and
// none of the keys an earlier one stored. ProcessesCreatingTheStoreAtOnceAgree depends on this
// when it asserts that the store directory is still absent.
class RegistryTest : public ::testing::Test {
 protected:
  // Creates (or opens) `path` under `parent` with every right.
  HKEY Create(const std::string& path, DWORD options = REG_OPTION_NON_VOLATILE,
              HKEY parent = HKEY_LOCAL_MACHINE, DWORD* disposition = nullptr) {
    HKEY key = 0;
    DWORD how = 0;
    // An ASSERT_ macro returns without a value and would not compile in a function that returns a
    // handle, hence EXPECT_. After a failure the test carries on with whatever `key` holds, which
    // is 0 if the call wrote nothing. The caller owns the handle returned.
    EXPECT_EQ(RegCreateKeyExA(parent, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr,
                              &key, &how),
              ERROR_SUCCESS)
        << path;
    if (disposition) *disposition = how;
    return key;
  }
  // Returns the status unchecked, unlike Create, because many callers expect a particular failure.
  // The default asks for full rights; tests of access masks pass a narrower `access`.
  LSTATUS Open(const std::string& path, HKEY* key, REGSAM access = KEY_ALL_ACCESS,
               HKEY parent = HKEY_LOCAL_MACHINE) {
    return RegOpenKeyExA(parent, path.c_str(), 0, access, key);
  }
  // Looks below HKEY_LOCAL_MACHINE and treats every failure as absence, so false does not tell a
  // missing key from another error. A test that cares about the reason calls Open and compares the
  // code. The probe's handle is closed again, which leaves handle counts as they were.
  bool Exists(const std::string& path) {
    HKEY key = 0;
    if (Open(path, &key, KEY_READ) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // The stored size is exactly data.size(): a string value gets a terminator only if the caller
  // put one in `data`. A failed ASSERT_ here leaves this helper, not the test that called it.
  void SetBytes(HKEY key, const char* name, DWORD type, const std::string& data) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  void SetDword(HKEY key, const char* name, DWORD value) {
    // Spells out little-endian order with shifts, so the stored bytes do not depend on the host.
    // For example 1562 is 0x061A and is stored as 1A 06 00 00.
    BYTE le[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                  static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, le, 4), ERROR_SUCCESS);
  }
  // The value's bytes, or a marker with the error.
  std::string Get(HKEY key, const char* name, DWORD* type = nullptr) {
    // Asks twice: with null data to learn the size, then with a buffer of that size. A value that
    // grows between the two calls gives an error marker rather than cut data, and one that shrinks
    // is trimmed by the final resize. Tests compare with "<error 2>" for a missing value and
    // "<error 1018>" for a deleted key.
    DWORD size = 0;
    LSTATUS status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (status != ERROR_SUCCESS) return "<error " + std::to_string(status) + ">";
    std::string data(size, '\0');
    status = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()),
                              &size);
    if (status != ERROR_SUCCESS) return "<error " + std::to_string(status) + ">";
    data.resize(size);
    return data;
  }
  std::vector<std::string> SubKeys(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      // Goes in as the buffer's capacity and comes back as the name's length without terminator,
      // so it has to be set again on each round. Left at 5 after "Alpha", it would be too small
      // for "ALPHA2", which needs 7.
      DWORD size = sizeof name;
      LSTATUS status = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, ERROR_SUCCESS);
      // EXPECT_EQ does not stop the loop, and an error that came back for each index would keep it
      // running for ever. Leaving here returns the names gathered so far.
      if (status != ERROR_SUCCESS) break;
      names.emplace_back(name, size);
    }
    return names;
  }
  // Works as SubKeys does, with a larger buffer. Value names may have up to 16383 characters, so a
  // name of 1024 or more would end the listing early with a recorded failure; a test that stores
  // such a name cannot list it with this helper.
  std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[1024];
      DWORD size = sizeof name;
      LSTATUS status = RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) break;
      names.emplace_back(name, size);
    }
    return names;
  }
  std::string StoreDir() const { return machine_.root() + "/registry"; }
  std::string LiveDir() const { return StoreDir() + "/live"; }

  // Lives as long as the fixture. The predefined keys resolve to the current machine, so a second
  // TempMachine built inside a test takes over until it leaves its scope, as
  // EachMachineHasItsOwnStore shows.
  kel::testing::TempMachine machine_;
};

// Runs `body` in a forked child and answers its exit status (-1 when it did not exit).
template <class Body>
int RunChild(Body body) {
  // Forking has an effect of its own: it closes the store's connection in this process, and the
  // next registry call opens it again. Callers with an empty body want just that.
  pid_t pid = fork();
  // Leaves through _exit so that the child does not run the parent's exit handlers, static
  // destructors or the rest of the test program. The low 8 bits of the body's result reach the
  // parent, so results must stay within 0 to 255.
  if (pid == 0) _exit(body());
  int status = 0;
  // The failed fork is tested first: passing its -1 on to waitpid would wait for any child instead
  // of this one.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(RegistryTest, CreateAndOpenReportDispositions) {
  DWORD how = 0;
  HKEY key = Create(std::string(kBase) + "\\A\\B", REG_OPTION_NON_VOLATILE, HKEY_LOCAL_MACHINE,
                    &how);
  EXPECT_EQ(how, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  key = Create(std::string(kBase) + "\\A\\B", REG_OPTION_NON_VOLATILE, HKEY_LOCAL_MACHINE, &how);
  EXPECT_EQ(how, REG_OPENED_EXISTING_KEY);
  SetDword(key, "n", 7);
  RegCloseKey(key);
  // Intermediate keys were made; separators are forgiven where the platform forgives them.
  EXPECT_TRUE(Exists(std::string(kBase) + "\\A"));
  // The first path differs in letter case alone, the others have doubled, tripled or trailing
  // separators. Reading back the 7 stored above shows that they reach the same key and not a new,
  // empty one.
  for (const char* path :
       {"software\\KELMARSDEN\\test\\a\\b", "SOFTWARE\\\\Kelmarsden\\Test\\A\\B\\",
        "SOFTWARE\\Kelmarsden\\\\\\Test\\A\\B\\\\"}) {
    HKEY again = 0;
    ASSERT_EQ(Open(path, &again), ERROR_SUCCESS) << path;
    EXPECT_EQ(Get(again, "n"), Bytes("\x07\0\0\0", 4));
    RegCloseKey(again);
  }
  // Seeded with a non-zero number so that the checks for 0 prove that a failing call clears the
  // caller's handle. It is seeded again before the second open because the first has already
  // cleared it.
  HKEY bad = 0x1234;
  EXPECT_EQ(Open("\\SOFTWARE", &bad), ERROR_BAD_PATHNAME);
  EXPECT_EQ(bad, 0u);
  bad = 0x1234;
  EXPECT_EQ(Open(std::string(kBase) + "\\Missing", &bad), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &bad, &how),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Open("SOFTWARE", &bad, KEY_READ, 0x12340), ERROR_INVALID_HANDLE);
  // A component of 300 characters is over the platform's limit of 255 for a key name, so it is
  // refused as a bad parameter before it can count as a missing key.
  EXPECT_EQ(Open(std::string(300, 'x'), &bad), ERROR_INVALID_PARAMETER);

  // An empty sub-key gives a second, independent handle to the same key.
  HKEY first = Create(kBase), second = 0;
  ASSERT_EQ(RegOpenKeyExA(first, "", 0, KEY_ALL_ACCESS, &second), ERROR_SUCCESS);
  EXPECT_NE(first, second);
  // Written through one handle and read through the other after the first is closed: the data
  // belongs to the key, and closing one handle does not end the other.
  SetBytes(first, "shared", REG_SZ, Bytes("x", 2));
  RegCloseKey(first);
  EXPECT_EQ(Get(second, "shared"), Bytes("x", 2));
  RegCloseKey(second);
  // HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes; HKEY_USERS is a root of its own.
  HKEY cls = Create(".txt", REG_OPTION_NON_VOLATILE, HKEY_CLASSES_ROOT);
  RegCloseKey(cls);
  EXPECT_TRUE(Exists("SOFTWARE\\Classes\\.TXT"));
  HKEY user = Create(".DEFAULT\\Environment", REG_OPTION_NON_VOLATILE, HKEY_USERS);
  RegCloseKey(user);
  // Exists looks below HKEY_LOCAL_MACHINE, so a false answer here shows that the key made below
  // HKEY_USERS did not land in the wrong root.
  EXPECT_FALSE(Exists(".DEFAULT"));
  HKEY users_default = 0;
  EXPECT_EQ(Open(".default\\environment", &users_default, KEY_READ, HKEY_USERS), ERROR_SUCCESS);
  RegCloseKey(users_default);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstCase) {
  HKEY base = Create(kBase);
  DWORD how = 0;
  RegCloseKey(Create("MixedCase Key", REG_OPTION_NON_VOLATILE, base, &how));
  EXPECT_EQ(how, REG_CREATED_NEW_KEY);
  RegCloseKey(Create("MIXEDCASE KEY", REG_OPTION_NON_VOLATILE, base, &how));
  EXPECT_EQ(how, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(SubKeys(base), std::vector<std::string>{"MixedCase Key"});

  SetBytes(base, "Data", REG_BINARY, "first");
  // The second write finds the value by its folded name and replaces the data, while the name
  // keeps the case of the first write. So the listing still shows "Data", and a lookup in a third
  // spelling returns "second".
  SetBytes(base, "DATA", REG_BINARY, "second");
  EXPECT_EQ(ValueNames(base), std::vector<std::string>{"Data"});
  EXPECT_EQ(Get(base, "dAtA"), "second");
  // Only ASCII letters fold: bytes above 0x7F are distinct names.
  SetBytes(base, "\xC4", REG_BINARY, "upper");
  // The two bytes differ by 0x20, the same distance as between 'A' and 'a'. A fold that applied
  // the ASCII offset to high bytes would make them one value, and this write would replace
  // "upper".
  SetBytes(base, "\xE4", REG_BINARY, "lower");
  EXPECT_EQ(Get(base, "\xC4"), "upper");
  EXPECT_EQ(Get(base, "\xE4"), "lower");
  RegCloseKey(base);
}

TEST_F(RegistryTest, TypedValuesKeepTheirBytesAndSizes) {
  // `data` holds the exact bytes to store, terminators included. The expand case is 15 bytes: 12
  // for %SystemRoot%, a backslash, 'x' and a NUL; getting the same 15 back shows that the variable
  // is not expanded. The last case has a type outside the known ones, which has to come back
  // unchanged.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  };
  const Case cases[] = {
      {"sz", REG_SZ, Bytes("hello\0", 6)},
      {"expand", REG_EXPAND_SZ, Bytes("%SystemRoot%\\x\0", 15)},
      {"multi", REG_MULTI_SZ, Bytes("one\0two\0\0", 9)},
      {"dword", REG_DWORD, Bytes("\x78\x56\x34\x12", 4)},
      {"binary", REG_BINARY, Bytes("\0\x01\xFF\0\x80", 5)},
      {"none", REG_NONE, ""},
      {"odd type", 0x12345678u, "x"},
  };
  HKEY key = Create(kBase);
  // All the values are stored before the first is read, so a write that disturbed a neighbouring
  // value would show in the second loop.
  for (const Case& c : cases) SetBytes(key, c.name, c.type, c.data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0xDEAD, size = 0;
    // Null data: type and size only.
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    // Exact buffer.
    std::string buffer(c.data.size() + 4, '#');
    // The call is told the exact data size although the buffer has 4 guard bytes more. For "sz"
    // that is 6 of 10 bytes, and buffer[6] has to remain '#', which shows that nothing is written
    // past the stated size.
    size = static_cast<DWORD>(c.data.size());
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type,
                               reinterpret_cast<BYTE*>(buffer.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(buffer.substr(0, size), c.data);
    EXPECT_EQ(buffer[c.data.size()], '#');
    // There is no buffer one byte shorter than nothing: size() - 1 on an empty string would wrap
    // to a huge length in the constructor below.
    if (c.data.empty()) continue;
    // One byte short: ERROR_MORE_DATA with the size needed, the buffer untouched.
    std::string small(c.data.size() - 1, '#');
    size = static_cast<DWORD>(small.size());
    type = 0;
    EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type,
                               reinterpret_cast<BYTE*>(small.data()), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, c.data.size());
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(small, std::string(c.data.size() - 1, '#'));
  }
  // Type only, neither data nor size.
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "multi", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // Rewriting changes type and size.
  SetDword(key, "sz", 1);
  EXPECT_EQ(Get(key, "sz", &type), Bytes("\x01\0\0\0", 4));
  EXPECT_EQ(type, REG_DWORD);

  // The default value: a null and an empty name are the same.
  SetBytes(key, nullptr, REG_SZ, Bytes("default\0", 8));
  EXPECT_EQ(Get(key, ""), Bytes("default\0", 8));
  SetBytes(key, "", REG_SZ, Bytes("again\0", 6));
  EXPECT_EQ(Get(key, nullptr), Bytes("again\0", 6));

  DWORD size = 4;
  BYTE buffer[4];
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, &type, buffer, &size), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size is refused, since its capacity would be unknown; the query above
  // with neither of them is allowed.
  EXPECT_EQ(RegQueryValueExA(key, "sz", nullptr, &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_BINARY, nullptr, 3), ERROR_NOACCESS);
  // The pair marks the limit on value names from both sides: 16384 characters are refused and
  // 16383 accepted.
  EXPECT_EQ(RegSetValueExA(key, std::string(16384, 'v').c_str(), 0, REG_BINARY, buffer, 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExA(key, std::string(16383, 'v').c_str(), 0, REG_BINARY, buffer, 1),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "sz"), ERROR_SUCCESS);
  // Deleting by another spelling reports the value as missing because "sz" has just gone, and the
  // two names fold to the same one.
  EXPECT_EQ(RegDeleteValueA(key, "SZ"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(key, "sz"), "<error 2>");
  RegCloseKey(key);
}

TEST_F(RegistryTest, EnumeratesKeysInStableOrderWithPlatformSizes) {
  HKEY base = Create(kBase);
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2"}) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(base, name, 0, const_cast<char*>("Cls"), 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The order is that of the folded names: "alpha" is a prefix of "alpha2" and comes first.
  // Sorting by the stored bytes would put "ALPHA2" ahead of "Alpha", as 'L' is below 'l', so the
  // list tells the two orders apart.
  EXPECT_EQ(SubKeys(base), (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}));

  // Index 1 is "ALPHA2" (6 characters): 7 fits, 6 does not.
  char name[16];
  memset(name, '#', sizeof name);
  DWORD size = 6;
  EXPECT_EQ(RegEnumKeyExA(base, 1, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // The size has two meanings on return: after ERROR_MORE_DATA it is the room needed with the
  // terminator, 7 here, and after success it is the length without it, 6 below.
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(name[0], '#');
  size = 7;
  char cls[8];
  DWORD cls_size = sizeof cls;
  FILETIME written{0, 0};
  EXPECT_EQ(RegEnumKeyExA(base, 1, name, &size, nullptr, cls, &cls_size, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(name, "ALPHA2");
  EXPECT_STREQ(cls, "Cls");
  EXPECT_EQ(cls_size, 3u);
  EXPECT_NE(written.dwHighDateTime, 0u);
  // "Cls" needs 4 bytes with its terminator, so 3 is one short. The name buffer is large enough
  // this time, which makes the class alone the cause of ERROR_MORE_DATA.
  cls_size = 3;
  size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(base, 1, name, &size, nullptr, cls, &cls_size, nullptr),
            ERROR_MORE_DATA);
  EXPECT_EQ(cls_size, 4u);
  size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(base, 4, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // RegEnumKeyA takes its size by value and cannot report what is needed. "gamma" has 5 letters,
  // so 6 is the smallest size that works and 5 fails.
  EXPECT_EQ(RegEnumKeyA(base, 3, name, 6), ERROR_SUCCESS);
  EXPECT_STREQ(name, "gamma");
  EXPECT_EQ(RegEnumKeyA(base, 3, name, 5), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKeyA(base, 99, name, sizeof name), ERROR_NO_MORE_ITEMS);

  // Deleting one shifts the rest; the order stays the same.
  ASSERT_EQ(RegDeleteKeyA(base, "ALPHA2"), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(base), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  RegCloseKey(base);
}

TEST_F(RegistryTest, EnumeratesValuesWithShortBuffers) {
  HKEY key = Create(kBase);
  SetBytes(key, "zeta", REG_BINARY, "123456");
  SetBytes(key, "Eta", REG_SZ, Bytes("ab\0", 3));
  SetDword(key, "theta", 9);
  // Fixes the indices used below: 0 is "Eta" with 3 bytes, 1 is "theta" with 4 and 2 is "zeta"
  // with 6.
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Eta", "theta", "zeta"}));

  char name[8];
  BYTE data[8];
  DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
  ASSERT_EQ(RegEnumValueA(key, 2, name, &name_size, nullptr, &type, data, &data_size),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "zeta");
  EXPECT_EQ(name_size, 4u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), data_size), "123456");
  // Data too small: the name still comes, the data size tells what is needed.
  name_size = sizeof name, data_size = 5;
  memset(data, '#', sizeof data);
  EXPECT_EQ(RegEnumValueA(key, 2, name, &name_size, nullptr, &type, data, &data_size),
            ERROR_MORE_DATA);
  // The needed size replaces the 5 passed in, and the untouched first byte shows that no part of
  // the data is copied when it does not fit.
  EXPECT_EQ(data_size, 6u);
  EXPECT_EQ(data[0], '#');
  EXPECT_STREQ(name, "zeta");
  // Name too small ("theta" needs 6 with its terminator).
  name_size = 5, data_size = sizeof data;
  EXPECT_EQ(RegEnumValueA(key, 1, name, &name_size, nullptr, &type, data, &data_size),
            ERROR_MORE_DATA);
  EXPECT_EQ(name_size, 6u);
  // Sizes only, no data buffer.
  name_size = sizeof name, data_size = 0;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &name_size, nullptr, &type, nullptr, &data_size),
            ERROR_SUCCESS);
  EXPECT_EQ(data_size, 3u);
  EXPECT_EQ(type, REG_SZ);
  name_size = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 3, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValueA(key, 0, nullptr, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);

  // Counts and maxima.
  RegCloseKey(Create("Sub", 0, key));
  RegCloseKey(Create("Longer Sub", 0, key));
  // max_class starts at 9 because its expected result is 0: had it started at 0, a call that
  // forgot to write it would pass.
  DWORD sub_keys = 0, max_sub = 0, max_class = 9, values = 0, max_name = 0, max_data = 0;
  FILETIME written{0, 0};
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, &max_class,
                             &values, &max_name, &max_data, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 2u);
  // Maximum lengths leave out terminators: "Longer Sub" counts 10 and "theta" 5. Data is counted
  // in bytes as stored, so "123456" gives 6.
  EXPECT_EQ(max_sub, 10u);
  EXPECT_EQ(max_class, 0u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 5u);
  EXPECT_EQ(max_data, 6u);
  EXPECT_NE(written.dwHighDateTime, 0u);
  HKEY empty = Create("Sub", 0, key);
  ASSERT_EQ(RegQueryInfoKeyA(empty, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr,
                             &values, &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  // The five variables still hold 2, 10, 3, 5 and 6 from the query before, 26 in sum. A zero sum
  // therefore shows that the call wrote each of them for the empty key.
  EXPECT_EQ(sub_keys + max_sub + values + max_name + max_data, 0u);
  RegCloseKey(empty);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletionRefusesKeysWithSubkeysAndInvalidatesHandles) {
  HKEY parent = Create(std::string(kBase) + "\\Parent");
  HKEY child = Create("Child", 0, parent);
  SetDword(child, "v", 1);
  // Parent still has Child, so it stays. Child itself holds a value but no subkeys, and values do
  // not prevent the deletion further down.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kBase) + "\\Parent").c_str()),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(parent, "Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(parent, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyA(parent, "CHILD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(parent, "Child"), ERROR_FILE_NOT_FOUND);

  // Every use of a handle to the deleted key answers ERROR_KEY_DELETED.
  DWORD size = 4, type = 0;
  BYTE data[4];
  char name[8];
  DWORD name_size = sizeof name;
  HKEY sub = 0;
  // `child` is still an entry in the handle table; what has gone is the key it names. That is why
  // the uses below answer ERROR_KEY_DELETED and not ERROR_INVALID_HANDLE, and why closing it still
  // succeeds.
  EXPECT_EQ(RegQueryValueExA(child, "v", nullptr, &type, data, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(child, "v", 0, REG_BINARY, data, 1), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueA(child, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyA(child, 0, name, sizeof name), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyA(child, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExA(child, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExA(child, "", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
  // A key of the same name made again is another key.
  child = Create("Child", 0, parent);
  // Error 2 says that the new key has no such value. The old data did not come back with the name,
  // and the new handle names a live key, or the answer would be 1018.
  EXPECT_EQ(Get(child, "v"), "<error 2>");
  RegCloseKey(child);

  // A key deletes itself through its own handle when the handle may delete.
  HKEY reader = 0;
  // KEY_READ does not include the right to delete, so the empty path, which names the handle's own
  // key, is refused. The handle made next has full rights and deletes the same key.
  ASSERT_EQ(RegOpenKeyExA(parent, "Child", 0, KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(reader, ""), ERROR_ACCESS_DENIED);
  RegCloseKey(reader);
  child = Create("Child", 0, parent);
  EXPECT_EQ(RegDeleteKeyA(child, ""), ERROR_SUCCESS);
  RegCloseKey(child);

  // The roots and the keys the predefined keys stand for stay.
  for (const char* path : {"", "SOFTWARE\\Classes"}) {
    // The empty path is HKEY_LOCAL_MACHINE itself, id 1, and the second path is id 4. The two
    // deletions below reach id 4 again through HKEY_CLASSES_ROOT, and id 5. Ids up to kLastFixedId
    // cannot be deleted.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path), ERROR_ACCESS_DENIED) << path;
  }
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, ".DEFAULT"), ERROR_ACCESS_DENIED);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, HandlesAccessMasksAsThePlatform) {
  RegCloseKey(Create(std::string(kBase) + "\\Existing"));
  HKEY reader = 0, writer = 0, lister = 0;
  ASSERT_EQ(Open(kBase, &reader, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(Open(kBase, &writer, KEY_SET_VALUE), ERROR_SUCCESS);
  ASSERT_EQ(Open(kBase, &lister, KEY_ENUMERATE_SUB_KEYS), ERROR_SUCCESS);
  BYTE one = 1;
  DWORD size = 1;
  char name[16];
  DWORD name_size = sizeof name;
  HKEY sub = 0;
  // Rights belong to the handle, not to the key: the three handles name the same key and get
  // different answers. The write through `writer` has to succeed before the reads below, because
  // it makes the value that `reader` and `generic` find.
  EXPECT_EQ(RegSetValueExA(reader, "v", 0, REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(reader, "v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExA(writer, "v", 0, REG_BINARY, &one, 1), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(writer, "v", nullptr, nullptr, &one, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExA(reader, "v", nullptr, nullptr, &one, &size), ERROR_SUCCESS);
  EXPECT_EQ(RegEnumValueA(lister, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegEnumKeyA(writer, 0, name, sizeof name), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegEnumKeyA(lister, 0, name, sizeof name), ERROR_SUCCESS);
  // Creating needs KEY_CREATE_SUB_KEY on the parent; opening through RegCreateKeyExA does not.
  EXPECT_EQ(RegCreateKeyExA(reader, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  DWORD how = 0;
  ASSERT_EQ(RegCreateKeyExA(reader, "Existing", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                            &how),
            ERROR_SUCCESS);
  EXPECT_EQ(how, REG_OPENED_EXISTING_KEY);
  RegCloseKey(sub);
  // Generic and maximum rights map to the key rights.
  HKEY generic = 0;
  ASSERT_EQ(Open(kBase, &generic, 0x80000000u /* GENERIC_READ */), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(generic, "v", nullptr, nullptr, &one, &size), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(generic, "v", 0, REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);
  RegCloseKey(generic);
  ASSERT_EQ(Open(kBase, &generic, 0x02000000u /* MAXIMUM_ALLOWED */), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(generic, "v", 0, REG_BINARY, &one, 1), ERROR_SUCCESS);
  RegCloseKey(generic);
  for (HKEY key : {reader, writer, lister}) RegCloseKey(key);
}

TEST_F(RegistryTest, HandlesAreCountedTableEntries) {
  const size_t before = kel::HandleCount();
  HKEY a = Create(kBase), b = Create(kBase);
  EXPECT_NE(a, b);
  // Numbers from 0x80000000 up are where the predefined keys lie, so a table handle below that
  // bound cannot be mistaken for one of them.
  EXPECT_LT(a, 0x80000000u);
  EXPECT_EQ(kel::HandleCount(), before + 2);
  // CloseHandle releases a key as RegCloseKey does; a closed number is no key any more.
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExA(a, "v", 0, REG_NONE, nullptr, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(b), ERROR_SUCCESS);
  EXPECT_EQ(kel::HandleCount(), before);
  // Predefined keys are not table entries: closing them is harmless.
  for (HKEY predefined : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER}) {
    EXPECT_EQ(RegCloseKey(predefined), ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(predefined));
  }
  // Has the top bit set as the predefined keys do, yet is none of them, so it must not share their
  // harmless success on closing.
  EXPECT_EQ(RegCloseKey(0xFFFFFFFFu), ERROR_INVALID_HANDLE);
  // Another object's handle is not a key, and RegCloseKey leaves it alone.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, 0u);
  HKEY sub = 0;
  EXPECT_EQ(RegOpenKeyExA(event, "", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(event), ERROR_INVALID_HANDLE);
  // Signalling the event proves that the refused RegCloseKey did not release it. The handle count
  // at the end then shows that the failed calls left no entry behind either.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_EQ(kel::HandleCount(), before);
}

TEST_F(RegistryTest, VolatileKeysVanishAtBootAndPersistentOnesStay) {
  HKEY base = Create(kBase);
  DWORD how = 0;
  HKEY portmap = Create("Portmap", REG_OPTION_VOLATILE, base, &how);
  EXPECT_EQ(how, REG_CREATED_NEW_KEY);
  SetDword(portmap, "svc", 1562);
  // The option is the named key's: keys made on the way are persistent, or volatile beneath a
  // volatile key.
  RegCloseKey(Create("Path\\To\\Vol", REG_OPTION_VOLATILE, base));
  // Inner is made on the way to Deeper, and being below Portmap it is volatile although it is not
  // the last name. In the line above, Path and To lie below a persistent key and become
  // persistent; the checks after the boot tell the two cases apart.
  RegCloseKey(Create("Inner\\Deeper", REG_OPTION_VOLATILE, portmap));
  // A persistent key cannot live under a volatile one; opening what exists is fine.
  HKEY refused = 0x55;
  EXPECT_EQ(RegCreateKeyExA(portmap, "Persistent", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &refused, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(RegCreateKeyExA(portmap, "Inner", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &refused, &how),
            ERROR_SUCCESS);
  EXPECT_EQ(how, REG_OPENED_EXISTING_KEY);
  RegCloseKey(refused);
  // REG_OPTION_VOLATILE on an existing persistent key just opens it.
  HKEY keep = Create("Keep", REG_OPTION_NON_VOLATILE, base);
  SetDword(keep, "kept", 5);
  RegCloseKey(keep);
  keep = Create("Keep", REG_OPTION_VOLATILE, base, &how);
  EXPECT_EQ(how, REG_OPENED_EXISTING_KEY);
  RegCloseKey(Create("Child", REG_OPTION_NON_VOLATILE, keep));
  // Volatile and persistent siblings enumerate together, in one order.
  RegCloseKey(Create("Mixed", REG_OPTION_VOLATILE, base));
  // The keys come from two database files, and the volatile Mixed sorts between the persistent
  // Keep and Path. Listing one file after the other would not give this order.
  EXPECT_EQ(SubKeys(base), (std::vector<std::string>{"Keep", "Mixed", "Path", "Portmap"}));
  // A persistent key with a volatile subkey is not deletable either.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kBase), ERROR_ACCESS_DENIED);
  // A volatile key and a persistent one never share a name.
  RegCloseKey(Create("MIXED", REG_OPTION_NON_VOLATILE, base, &how));
  EXPECT_EQ(how, REG_OPENED_EXISTING_KEY);

  // The process and its open handles live on through the simulated boot, unlike a real one. This
  // lets the test use handles from before it: `portmap` now names a deleted key, error 1018, while
  // `keep` and `base` go on working.
  kel::CurrentMachine()->SimulateBoot();
  HKEY gone = 0;
  EXPECT_EQ(Open(std::string(kBase) + "\\Portmap", &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(std::string(kBase) + "\\Portmap\\Inner\\Deeper", &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(portmap, "svc"), "<error 1018>");
  EXPECT_EQ(Get(keep, "kept"), Bytes("\x05\0\0\0", 4));
  EXPECT_TRUE(Exists(std::string(kBase) + "\\Keep\\Child"));
  EXPECT_TRUE(Exists(std::string(kBase) + "\\Path\\To"));
  EXPECT_FALSE(Exists(std::string(kBase) + "\\Path\\To\\Vol"));
  EXPECT_EQ(SubKeys(base), (std::vector<std::string>{"Keep", "Path"}));
  RegCloseKey(portmap);

  // Made again after the boot, a volatile key is a new key; it vanishes again at the next boot.
  portmap = Create("Portmap", REG_OPTION_VOLATILE, base, &how);
  EXPECT_EQ(how, REG_CREATED_NEW_KEY);
  // Error 2 and not 1018: the handle is good, but the 1562 stored before the boot is not part of
  // the new key.
  EXPECT_EQ(Get(portmap, "svc"), "<error 2>");
  RegCloseKey(portmap);
  kel::CurrentMachine()->SimulateBoot();
  EXPECT_FALSE(Exists(std::string(kBase) + "\\Portmap"));
  EXPECT_TRUE(Exists(std::string(kBase) + "\\Keep"));
  RegCloseKey(keep);
  RegCloseKey(base);
}

TEST_F(RegistryTest, NamesAreStoredAsData) {
  // Mixes SQL fragments, placeholders, format directives, relative and absolute paths, control
  // characters and high bytes. None contains a backslash, which would split the name into several
  // keys; the value names below do, since in them it is an ordinary character.
  const std::vector<std::string> key_names = {
      "'; DROP TABLE keys; --", "\"quoted\"", "100% %s%n%x", "..", "/etc/passwd", "a/b",
      "x' OR '1'='1", "tab\there", "?1", "\x01\x7F\xFF"};
  const std::vector<std::string> value_names = {
      "a\\b\\c", "\\\\server\\share", "'; DELETE FROM vals; --", "%d%%", "\"", "..\\..\\x",
      "?2 ?3", "*", "\xFE\x80"};
  HKEY base = Create(kBase);
  for (const std::string& name : key_names) {
    HKEY key = Create(name, 0, base);
    SetBytes(key, name.c_str(), REG_SZ, name + '\0');
    RegCloseKey(key);
  }
  for (const std::string& value : value_names) SetBytes(base, value.c_str(), REG_SZ, value + '\0');
  // Within each list the names differ in their first byte, and no first byte is an upper-case
  // letter, so folding cannot change the order. std::string compares bytes as unsigned, which puts
  // the value name starting with 0xFE last.
  std::vector<std::string> sorted_keys = key_names;
  std::sort(sorted_keys.begin(), sorted_keys.end());  // no upper-case letters: the fold order
  EXPECT_EQ(SubKeys(base), sorted_keys);
  for (const std::string& name : key_names) {
    SCOPED_TRACE(name);
    HKEY key = 0;
    ASSERT_EQ(Open(name, &key, KEY_READ, base), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), std::vector<std::string>{name});
    EXPECT_EQ(Get(key, name.c_str()), name + '\0');
    RegCloseKey(key);
  }
  std::vector<std::string> sorted_values = value_names;
  std::sort(sorted_values.begin(), sorted_values.end());
  EXPECT_EQ(ValueNames(base), sorted_values);
  for (const std::string& value : value_names) EXPECT_EQ(Get(base, value.c_str()), value + '\0');
  // A backslash in a key name is a separator, never part of the name.
  HKEY nested = Create("a\\b", 0, base);
  RegCloseKey(nested);
  EXPECT_TRUE(Exists(std::string(kBase) + "\\a\\b"));
  // Nothing but the two databases and their published copies was made from the names.
  auto files_of = [](const std::string& dir) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      files.insert(entry.path().filename().string());
    }
    return files;
  };
  // Compares whole sets, so a journal or temporary left behind by the writes above would fail the
  // test just as a file made from a name would.
  EXPECT_EQ(files_of(StoreDir()), (std::set<std::string>{"live", "persistent.db", "volatile.db"}));
  EXPECT_EQ(files_of(LiveDir()), (std::set<std::string>{"persistent.db", "volatile.db"}));
  RegCloseKey(base);
}

TEST_F(RegistryTest, FaultHookFailsTheNextWritesOnly) {
  HKEY key = Create(kBase);
  SetDword(key, "v", 1);
  // The three failures are used up by the set, the create and the delete below. The read and the
  // call on a bad handle come in between and must leave the count alone, or the delete would go
  // through.
  kel::FailNextRegistryWrites(3, ERROR_DISK_FULL);
  BYTE two[4] = {2, 0, 0, 0};
  HKEY sub = 0x77;
  // Reads and refused calls do not count.
  EXPECT_EQ(Get(key, "v"), Bytes("\x01\0\0\0", 4));
  EXPECT_EQ(RegSetValueExA(0x12340, "v", 0, REG_DWORD, two, 4), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, two, 4), ERROR_DISK_FULL);
  EXPECT_EQ(RegCreateKeyExA(key, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_DISK_FULL);
  EXPECT_EQ(sub, 0u);
  EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_DISK_FULL);
  EXPECT_EQ(Get(key, "v"), Bytes("\x01\0\0\0", 4));
  EXPECT_FALSE(Exists(std::string(kBase) + "\\Sub"));
  // The fourth write succeeds, which shows that the count ran out after three and that the failed
  // calls left the store usable.
  EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, two, 4), ERROR_SUCCESS);
  EXPECT_EQ(Get(key, "v"), Bytes("\x02\0\0\0", 4));

  kel::FailNextRegistryWrites(1, ERROR_ACCESS_DENIED);
  // The key has no subkeys, since creating Sub failed, so without the hook this deletion would be
  // allowed. The refusal is the hook's, and `key` stays good for the calls that follow.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kBase), ERROR_ACCESS_DENIED);
  kel::FailNextRegistryWrites(5, ERROR_ACCESS_DENIED);
  // A count of 0 cancels the five failures set just before, so the next deletion succeeds.
  kel::FailNextRegistryWrites(0, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ManyThreadsShareTheStore) {
  HKEY shared = Create(kBase);
  constexpr int kThreads = 8, kEach = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    threads.emplace_back([&, t] {
      HKEY own = 0;
      const std::string name = "thread" + std::to_string(t);
      if (RegCreateKeyExA(shared, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own,
                          nullptr) != ERROR_SUCCESS) {
        ++failures;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        const std::string value = name + "-" + std::to_string(i);
        if (RegSetValueExA(shared, value.c_str(), 0, REG_BINARY,
                           reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>(value.size())) != ERROR_SUCCESS) {
          ++failures;
        }
        DWORD values = 0;
        if (RegQueryInfoKeyA(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
          ++failures;
        }
      }
      RegCloseKey(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads with six names each make 48 values, and a lost update would lower the count. The
  // eight subkeys are checked in the same way.
  EXPECT_EQ(ValueNames(shared).size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(SubKeys(shared).size(), static_cast<size_t>(kThreads));
  RegCloseKey(shared);
}

TEST_F(RegistryTest, ProcessesWriteAndReadTheSameKeys) {
  // The parent's connection is open when the children fork; each child must use its own.
  HKEY shared = Create(std::string(kBase) + "\\Shared");
  SetBytes(shared, "from parent", REG_SZ, Bytes("hello\0", 6));
  constexpr int kChildren = 4, kEach = 6;
  // A pipe used as a start gate: nothing is ever written to it. The children block in read until
  // the last write end is closed, and so begin at about the same time.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child inherits a copy of the write end. If it kept that copy open, its own read would
      // never see the end of the pipe and the test would hang.
      close(gate[1]);
      char go;
      // End of file returns 0, which is the signal to go. The exit codes from 10 to 15 tell which
      // step failed, because a GoogleTest failure recorded in the child would not reach the
      // parent.
      if (read(gate[0], &go, 1) != 0) _exit(10);  // wait until the parent lets all go at once
      // Through the handle inherited from the parent and through new ones.
      if (Get(shared, "from parent") != Bytes("hello\0", 6)) _exit(11);
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "child" + std::to_string(c) + "-" + std::to_string(i);
        HKEY key = 0;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelmarsden\\Test\\Shared", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
          _exit(12);
        }
        if (RegSetValueExA(key, name.c_str(), 0, REG_BINARY,
                           reinterpret_cast<const BYTE*>(name.data()),
                           static_cast<DWORD>(name.size())) != ERROR_SUCCESS) {
          _exit(13);
        }
        BYTE last = static_cast<BYTE>(c);
        // The four children overwrite this one value in no fixed order, so its final content is
        // not checked; it counts as a single name in the total below.
        if (RegSetValueExA(key, "last", 0, REG_BINARY, &last, 1) != ERROR_SUCCESS) _exit(14);
        if (Get(key, name.c_str()) != name) _exit(15);
        RegCloseKey(key);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  // The parent keeps writing while the children run.
  close(gate[1]);
  for (int i = 0; i < kEach; ++i) SetDword(shared, "parent", static_cast<DWORD>(i));
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::vector<std::string> names = ValueNames(shared);
  // 4 children with 6 names each give 24, and the 3 others are "from parent", "last" and "parent".
  EXPECT_EQ(names.size(), static_cast<size_t>(kChildren * kEach + 3));
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "child" + std::to_string(c) + "-" + std::to_string(i);
      EXPECT_EQ(Get(shared, name.c_str()), name);
    }
  }
  // The parent alone writes this value, from 0 to 5 in order, so its last write must be what
  // remains however the children's writes fell in between.
  EXPECT_EQ(Get(shared, "parent"), Bytes("\x05\0\0\0", 4));
  RegCloseKey(shared);
}

TEST_F(RegistryTest, ProcessesCreatingKeysOfBothKindsAgreeOnNames) {
  // Half the children make volatile keys, half persistent ones, of the same names at once:
  // each name exists once, of whichever kind came first, and nobody fails.
  HKEY parent = Create(std::string(kBase) + "\\Both");
  constexpr int kChildren = 4, kNames = 6;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char go;
      if (read(gate[0], &go, 1) != 0) _exit(10);
      for (int i = 0; i < kNames; ++i) {
        // Starts each child at another name: child 0 goes from k0 to k5, child 1 from k1 to k5 and
        // then k0. The children meet on the same names in different phases, so volatile and
        // persistent creation each get chances to come first.
        const std::string name = "k" + std::to_string((i + c) % kNames);
        HKEY key = 0;
        const DWORD options = c % 2 ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
        if (RegCreateKeyExA(parent, name.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS) {
          _exit(11);
        }
        BYTE mark = static_cast<BYTE>(c);
        if (RegSetValueExA(key, "by", 0, REG_BINARY, &mark, 1) != ERROR_SUCCESS) _exit(12);
        RegCloseKey(key);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::vector<std::string> names = SubKeys(parent);
  EXPECT_EQ(names.size(), static_cast<size_t>(kNames));
  // A name present in both files would be listed twice. The count above could still come to 6 if
  // another name were missing, so the distinct names are counted as well.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  RegCloseKey(parent);
}

TEST_F(RegistryTest, ProcessesCreatingTheStoreAtOnceAgree) {
  // Nothing of this machine's store exists yet: every child races to make it.
  ASSERT_FALSE(std::filesystem::exists(StoreDir()));
  // Nothing before the forks may touch the registry, or the parent would make the store and the
  // race would be over before it began.
  constexpr int kChildren = 6;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char go;
      if (read(gate[0], &go, 1) != 0) _exit(10);
      HKEY key = 0;
      DWORD how = 0;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race\\Key", 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &key, &how) != ERROR_SUCCESS) {
        _exit(11);
      }
      // Exit codes 1 and 2 carry the disposition back to the parent; 10 and 11 mean that the child
      // failed. One creator and five openers are expected, so two children that each made a store
      // or a key of their own would show up as a second creator.
      _exit(how == REG_CREATED_NEW_KEY ? 1 : 2);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  int created = 0, opened = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 1) ++created;
    else if (WEXITSTATUS(status) == 2) ++opened;
    else ADD_FAILURE() << "child exit " << WEXITSTATUS(status);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, kChildren - 1);
  EXPECT_TRUE(Exists("SOFTWARE\\Race\\Key"));
  HKEY race = 0;
  ASSERT_EQ(Open("SOFTWARE\\Race", &race, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(race), std::vector<std::string>{"Key"});
  RegCloseKey(race);
}

TEST_F(RegistryTest, PublishedCopiesAreReadableByEveryoneAndLiveFilesByTheOwnerOnly) {
  // With 077, modes left to the umask would lose their group and other bits, 0644 becoming 0600.
  // With 000, used for the next change, nothing is masked off. The exact modes below must come out
  // under both. The umask belongs to the whole process, so the old one is put back.
  const mode_t old = umask(077);
  RegCloseKey(Create(kBase));
  umask(000);
  HKEY key = Create(std::string(kBase) + "\\Later");  // a change publishes new copies
  umask(old);
  RegCloseKey(key);
  struct stat st;
  struct Expected {
    std::string path;
    mode_t mode;
  };
  for (const Expected& e : {Expected{StoreDir(), 0755}, Expected{LiveDir(), 0700},
                            Expected{StoreDir() + "/persistent.db", 0644},
                            Expected{StoreDir() + "/volatile.db", 0644},
                            Expected{LiveDir() + "/persistent.db", 0600},
                            Expected{LiveDir() + "/volatile.db", 0600}}) {
    ASSERT_EQ(stat(e.path.c_str(), &st), 0) << e.path;
    // The mask removes the file type from st_mode but keeps the set-id and sticky bits, so a stray
    // one of those would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

// The header's user version of an SQLite file (the tag of a published copy).
uint32_t UserVersion(const std::string& path) {
  // SQLite stores the user version as a big-endian word at byte 60 of the header, so bytes 00 00
  // 01 02 read as 258. Reading it directly takes no SQLite lock. Closing a descriptor drops the
  // POSIX locks this process holds on that file, so do not use this on a file with a transaction
  // in progress here.
  unsigned char word[4] = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, word, 4, 60) != 4) ADD_FAILURE() << path;
  if (fd >= 0) close(fd);
  return (uint32_t{word[0]} << 24) | (uint32_t{word[1]} << 16) | (uint32_t{word[2]} << 8) |
         word[3];
}

std::string IntegrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  // Stays in place when the file cannot be opened or the check yields no row. A sound database
  // gives the single row "ok"; with several rows of errors the callback keeps the last one, which
  // still differs from "ok".
  std::string result = "<cannot open>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  // Called after a failed open as well, because sqlite3_open_v2 usually hands out a connection
  // even then; closing a null one does nothing.
  sqlite3_close(db);
  return result;
}

TEST_F(RegistryTest, EveryChangePublishesBothCopiesWithOneTag) {
  HKEY key = Create(kBase);
  const uint32_t before = UserVersion(StoreDir() + "/persistent.db");
  EXPECT_NE(before, 0u);
  EXPECT_EQ(UserVersion(StoreDir() + "/volatile.db"), before);
  SetDword(key, "v", 1);
  const uint32_t after = UserVersion(StoreDir() + "/persistent.db");
  EXPECT_NE(after, before);
  EXPECT_EQ(UserVersion(StoreDir() + "/volatile.db"), after);
  // A refused change publishes nothing.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
  // A deletion refused for a fixed key changes nothing, so the tag of the copy has to be the one
  // read before it.
  EXPECT_EQ(UserVersion(StoreDir() + "/persistent.db"), after);
  // The copy holds the change, whole.
  EXPECT_EQ(IntegrityOf(StoreDir() + "/persistent.db"), "ok");
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open_v2((StoreDir() + "/persistent.db").c_str(), &copy, SQLITE_OPEN_READONLY,
                            nullptr),
            SQLITE_OK);
  int values = 0;
  // Names are stored as BLOBs, and SQLite never finds a BLOB equal to a text value. Without the
  // cast the count would be 0 even with the value present.
  sqlite3_exec(
      copy, "SELECT count(*) FROM vals WHERE fold = CAST('v' AS BLOB)",
      [](void* out, int, char** row, char**) {
        *static_cast<int*>(out) = atoi(row[0]);
        return 0;
      },
      &values, nullptr);
  sqlite3_close(copy);
  EXPECT_EQ(values, 1);
  RegCloseKey(key);
}

TEST_F(RegistryTest, OpeningRemovesWhatKilledWritersLeft) {
  HKEY key = Create(kBase);
  SetDword(key, "v", 1);
  // What a writer killed in a two-file commit, in creating a file or in publishing leaves.
  const std::vector<std::string> leftovers = {
      LiveDir() + "/persistent.db-mj0A1B2C3D", LiveDir() + "/volatile.db.new-Ab12Cd",
      LiveDir() + "/persistent.db.new-Zz9Yy8", StoreDir() + "/persistent.db.pub-Qq1Ww2",
      StoreDir() + "/volatile.db.pub-Ee3Rr4"};
  for (const std::string& path : leftovers) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
  // A fork closes this process's connection; the next operation opens the store again.
  ASSERT_EQ(RunChild([] { return 0; }), 0);
  // This read opens the store again, and the clean-up is part of opening, so it has to come before
  // the checks for the files. The value shows that the real databases were left alone.
  EXPECT_EQ(Get(key, "v"), Bytes("\x01\0\0\0", 4));
  for (const std::string& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  RegCloseKey(key);
}

TEST_F(RegistryTest, AChangeNotYetPublishedIsPublishedAtTheNextOpen) {
  HKEY key = Create(kBase);
  SetDword(key, "v", 1);
  const uint32_t tag = UserVersion(StoreDir() + "/persistent.db");
  // A writer killed between its commit and its copy: the live file changed, the copy did not.
  ASSERT_EQ(RunChild([] { return 0; }), 0);
  // A raw connection changes the live file without the store's publishing step. The store's own
  // connection was closed by the fork above, so the Get below has to open the store and compare
  // the copies with the live files.
  sqlite3* live = nullptr;
  ASSERT_EQ(sqlite3_open_v2((LiveDir() + "/persistent.db").c_str(), &live, SQLITE_OPEN_READWRITE,
                            nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(live, "UPDATE vals SET data = x'02000000' WHERE fold = CAST('v' AS BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(live);
  // Confirms the starting point: the live file now holds 2 while the published copy still has its
  // old tag. A plain read then brings the new value and, by opening the store, a new tag.
  EXPECT_EQ(UserVersion(StoreDir() + "/persistent.db"), tag);
  EXPECT_EQ(Get(key, "v"), Bytes("\x02\0\0\0", 4));
  EXPECT_NE(UserVersion(StoreDir() + "/persistent.db"), tag);
  // Nothing changed since: opening again publishes nothing.
  const uint32_t published = UserVersion(StoreDir() + "/persistent.db");
  ASSERT_EQ(RunChild([] { return 0; }), 0);
  EXPECT_EQ(Get(key, "v"), Bytes("\x02\0\0\0", 4));
  EXPECT_EQ(UserVersion(StoreDir() + "/persistent.db"), published);
  RegCloseKey(key);
}

TEST_F(RegistryTest, AStoreOfTheSingleDirectoryLayoutMovesIntoTheLiveDirectory) {
  HKEY key = Create(kBase);
  SetDword(key, "v", 7);
  RegCloseKey(Create("Vol", REG_OPTION_VOLATILE, key));
  ASSERT_EQ(RunChild([] { return 0; }), 0);
  // The earlier layout: the files the owner wrote, untagged, beside no live directory.
  for (const char* name : {"/persistent.db", "/volatile.db"}) {
    // Moves the live files over the published copies. The store's connection is already closed by
    // the fork above, so no open database is renamed.
    ASSERT_EQ(rename((LiveDir() + name).c_str(), (StoreDir() + name).c_str()), 0);
  }
  // rmdir fails on a directory that is not empty, so this also checks that the live directory held
  // nothing besides the two databases.
  ASSERT_EQ(rmdir(LiveDir().c_str()), 0);
  EXPECT_EQ(UserVersion(StoreDir() + "/persistent.db"), 0u);
  // The handle from before the move still works, because the file's instance id moves along with
  // it and no new incarnation begins. The volatile key below survives as well, since there was no
  // boot in between.
  EXPECT_EQ(Get(key, "v"), Bytes("\x07\0\0\0", 4));
  EXPECT_TRUE(Exists(std::string(kBase) + "\\Vol"));
  EXPECT_TRUE(std::filesystem::exists(LiveDir() + "/persistent.db"));
  EXPECT_NE(UserVersion(StoreDir() + "/persistent.db"), 0u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, EachMachineHasItsOwnStore) {
  HKEY first = Create(std::string(kBase) + "\\OnFirst");
  SetDword(first, "v", 1);
  {
    // Becomes the current machine for this block, so HKEY_LOCAL_MACHINE leads to its store. When
    // the block ends the first machine is current again, which the checks after it rely on.
    kel::testing::TempMachine other;
    EXPECT_FALSE(Exists(std::string(kBase) + "\\OnFirst"));
    RegCloseKey(Create(std::string(kBase) + "\\OnOther"));
    // A handle keeps naming the key of the machine it was opened on.
    EXPECT_EQ(Get(first, "v"), Bytes("\x01\0\0\0", 4));
  }
  EXPECT_TRUE(Exists(std::string(kBase) + "\\OnFirst"));
  EXPECT_FALSE(Exists(std::string(kBase) + "\\OnOther"));
  RegCloseKey(first);
}

TEST_F(RegistryTest, AStoreMadeAgainForgetsOldHandles) {
  HKEY key = Create(std::string(kBase) + "\\Old");
  SetDword(key, "v", 1);
  std::filesystem::remove_all(StoreDir());
  // Resolving a path is what makes the store notice that its files were removed; it then makes new
  // ones and starts a new incarnation. The old handle carries the earlier incarnation and answers
  // 1018 from here on.
  EXPECT_FALSE(Exists(std::string(kBase) + "\\Old"));
  EXPECT_EQ(Get(key, "v"), "<error 1018>");
  HKEY again = Create(std::string(kBase) + "\\New");
  // Key ids start afresh in a new file, so the new key may have the id the old one had. The
  // incarnation in the handle keeps it from being taken for that key.
  EXPECT_EQ(Get(key, "v"), "<error 1018>");
  RegCloseKey(again);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ReadsLockTheFilesInTheOrderKeyChangesDo) {
  // A key change locks the persistent file, then the volatile one. A read that took the
  // volatile file first and then waited for the persistent one would hold the writer off
  // while the writer holds it off, until the busy timeout ends one of them.
  HKEY vol = Create(std::string(kBase) + "\\Volatile", REG_OPTION_VOLATILE);
  RegCloseKey(Create("Child", REG_OPTION_VOLATILE, vol));
  auto open_raw = [&](const char* file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((LiveDir() + file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    return db;
  };
  // The key change, as far as the persistent file: locked for writing.
  sqlite3* persistent = open_raw("/persistent.db");
  ASSERT_EQ(sqlite3_exec(persistent, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> read_done{false};
  // The read has to run in a thread of its own, because it blocks until the persistent file is
  // unlocked further down. It asks for a volatile key's subkeys, so it needs the volatile file too
  // and could lock that one first by mistake.
  std::thread reader([&] {
    DWORD sub_keys = 0;
    EXPECT_EQ(RegQueryInfoKeyA(vol, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(sub_keys, 1u);
    read_done = true;
  });
  // While the read waits for the persistent file, it holds nothing of the volatile one: the
  // writer's next lock is granted at once, every time.
  sqlite3* volatile_db = open_raw("/volatile.db");
  int refused = 0;
  // 300 ms is well below the store's busy timeout of 2 s, so the read is still waiting, not
  // failed, when the loop ends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    // A raw connection has no busy timeout unless one is set, so a lock held by the read is
    // reported at once as a refusal. The rollback below frees the file again, and the next round
    // tests it anew.
    if (sqlite3_exec(volatile_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ++refused;
      continue;
    }
    sqlite3_exec(volatile_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(refused, 0);
  // Makes the zero above meaningful: the read had not finished, so the volatile file was free
  // while the read was outstanding and not because it was over.
  EXPECT_FALSE(read_done);
  sqlite3_close(volatile_db);
  // The persistent file has to be released before the join: the read is waiting for it and cannot
  // end sooner.
  sqlite3_exec(persistent, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(persistent);
  reader.join();
  EXPECT_TRUE(read_done);
  RegCloseKey(vol);
}

// Tests that change identities need root; they drop to "nobody" in a child or a thread only.
constexpr uid_t kNobody = 65534;

bool OthersCanReach(const std::string& path) {
  // Every directory above the machine root must let "nobody" through.
  std::filesystem::path p(path);
  // Starts at the parent, so `path` itself is not checked; SetUp has just given it mode 0755. For
  // /tmp/x the loop looks at /tmp and stops at the root. The execute bit for others is what allows
  // passing through a directory; one that cannot be examined counts as closed.
  for (p = p.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// The machine_ member exists before SetUp runs, so its directories can be opened up before the
// test body creates the store inside them. A skip or a failed ASSERT_ in SetUp keeps the body from
// running.
class RegistryAsOtherUserTest : public RegistryTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The temporary machine's own directory is private; the store must be reachable.
    const std::string top = std::filesystem::path(machine_.root()).parent_path().string();
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    ASSERT_EQ(chmod(machine_.root().c_str(), 0755), 0);
    if (!OthersCanReach(top)) GTEST_SKIP() << "temporary directory not reachable by others";
  }
};

TEST_F(RegistryAsOtherUserTest, OtherUsersReadButCannotChange) {
  HKEY key = Create(std::string(kBase) + "\\Shared");
  SetBytes(key, "name", REG_SZ, Bytes("value\0", 6));
  RegCloseKey(Create("Child", 0, key));
  HKEY vol = Create(std::string(kBase) + "\\Volatile", REG_OPTION_VOLATILE);
  RegCloseKey(vol);

  const int result = RunChild([&]() -> int {
    // The user id goes last: once it is no longer root, the process may not change its groups.
    // Exit code 100 sets a failed identity change apart from the numbered checks below.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 100;
    }
    HKEY reader = 0;
    if (Open(std::string(kBase) + "\\Shared", &reader, KEY_READ) != ERROR_SUCCESS) return 1;
    if (Get(reader, "name") != Bytes("value\0", 6)) return 2;
    if (SubKeys(reader) != std::vector<std::string>{"Child"}) return 3;
    if (!Exists(std::string(kBase) + "\\Volatile")) return 4;
    // Opening for writing succeeds; the writes answer 5.
    HKEY writer = 0;
    if (Open(std::string(kBase) + "\\Shared", &writer, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 5;
    BYTE b = 1;
    if (RegSetValueExA(writer, "name", 0, REG_BINARY, &b, 1) != ERROR_ACCESS_DENIED) return 6;
    if (RegSetValueExA(HKEY_LOCAL_MACHINE, "top", 0, REG_BINARY, &b, 1) != ERROR_ACCESS_DENIED) {
      return 7;
    }
    if (RegDeleteValueA(writer, "name") != ERROR_ACCESS_DENIED) return 8;
    HKEY sub = 0;
    DWORD how = 0;
    if (RegCreateKeyExA(writer, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, &how) !=
        ERROR_ACCESS_DENIED) {
      return 9;
    }
    // Creating what exists only opens it: no right needed.
    if (RegCreateKeyExA(writer, "Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, &how) !=
            ERROR_SUCCESS ||
        how != REG_OPENED_EXISTING_KEY) {
      return 10;
    }
    // The pair shows the order of the checks: the path is looked up first, so a missing key is
    // reported as missing even to a caller who may not delete.
    if (RegDeleteKeyA(writer, "Child") != ERROR_ACCESS_DENIED) return 11;
    if (RegDeleteKeyA(writer, "Missing") != ERROR_FILE_NOT_FOUND) return 12;
    return 0;
  });
  EXPECT_EQ(result, 0);
  // Nothing changed.
  key = 0;
  ASSERT_EQ(Open(std::string(kBase) + "\\Shared", &key), ERROR_SUCCESS);
  EXPECT_EQ(Get(key, "name"), Bytes("value\0", 6));
  EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Child"});
  // The refused write went to the root key itself, so it is checked there as well as on the key
  // below.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "top"), "<error 2>");
  RegCloseKey(key);
}

TEST_F(RegistryAsOtherUserTest, StaleVolatileKeysAreHiddenFromReadersThatCannotEmptyThem) {
  RegCloseKey(Create(std::string(kBase) + "\\Volatile", REG_OPTION_VOLATILE));
  RegCloseKey(Create(std::string(kBase) + "\\Persistent"));
  // The machine boots; no process that may write has looked since.
  kel::CurrentMachine()->SimulateBoot();
  // The child must be the first to use the registry after the boot. Had the parent made a call in
  // between, it would have emptied the volatile keys itself, and the child would have no stale
  // ones to hide.
  const int result = RunChild([&]() -> int {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 100;
    }
    if (Exists(std::string(kBase) + "\\Volatile")) return 1;
    if (!Exists(std::string(kBase) + "\\Persistent")) return 2;
    HKEY base = 0;
    if (Open(kBase, &base, KEY_READ) != ERROR_SUCCESS) return 3;
    if (SubKeys(base) != std::vector<std::string>{"Persistent"}) return 4;
    return 0;
  });
  EXPECT_EQ(result, 0);
  // Now the owner looks, who may empty the file; the key is gone for it as well.
  EXPECT_FALSE(Exists(std::string(kBase) + "\\Volatile"));
}

TEST_F(RegistryAsOtherUserTest, AnImpersonatingThreadCannotChange) {
  HKEY key = Create(kBase);
  SetDword(key, "v", 1);
  // A fork closes this process's connection: the impersonating thread is the one to open it
  // again, read-only; a later write of a thread with the right must still succeed.
  ASSERT_EQ(RunChild([] { return 0; }), 0);
  // Counts the checks passed, so a failure tells where the thread stopped: 0 at the read, 1 at the
  // write, 2 at the creation.
  std::atomic<int> step{0};
  std::thread impersonating([&] {
    // Per-thread file-system identity, as impersonation sets it.
    syscall(SYS_setfsgid, kNobody);
    // Linux keeps file-system ids per thread, so the main thread remains root and can write again
    // after the join.
    syscall(SYS_setfsuid, kNobody);
    if (Get(key, "v") != Bytes("\x01\0\0\0", 4)) return;
    step = 1;
    BYTE b = 2;
    if (RegSetValueExA(key, "v", 0, REG_BINARY, &b, 1) != ERROR_ACCESS_DENIED) return;
    step = 2;
    HKEY sub = 0;
    if (RegCreateKeyExA(key, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) !=
        ERROR_ACCESS_DENIED) {
      return;
    }
    step = 3;
  });
  impersonating.join();
  EXPECT_EQ(step.load(), 3);
  // The store was last opened for a thread without the right to write. This write succeeds only if
  // the store replaces that connection with one that can write.
  SetDword(key, "v", 3);
  EXPECT_EQ(Get(key, "v"), Bytes("\x03\0\0\0", 4));
  RegCloseKey(key);
}


// Another account, as the sqlite3 shell would: a read transaction on every store file it can
// open, and a read lock on the whole of each besides, held while the owner changes keys.
TEST_F(RegistryAsOtherUserTest, ReadersOfAnotherAccountNeverHoldTheOwnersChangesOff) {
  kel::testing::ThrowawayAccount account("kelreg");
  if (!account.ok()) GTEST_SKIP() << "could not make a throwaway account";
  HKEY key = Create(kBase);
  SetDword(key, "v", 0);
  constexpr DWORD kWrites = 20;
  // Keeps the connections beyond the end of the first function, so their read transactions stay
  // open while the owner makes its changes.
  std::vector<sqlite3*> held;
  kel::testing::AccountChild reader(
      account,
      [&]() -> int {
        // The live files are out of reach altogether.
        if (open((LiveDir() + "/persistent.db").c_str(), O_RDONLY) >= 0 || errno != EACCES) {
          return 1;
        }
        std::error_code error;
        // The live directory has mode 0700, so the walk skips it instead of stopping there. That
        // leaves the two published copies, which is the count checked at the end.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 StoreDir(), std::filesystem::directory_options::skip_permission_denied, error)) {
          if (!entry.is_regular_file()) continue;
          const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
          if (fd >= 0) {
            struct flock whole = {};
            // l_len stays 0, which for fcntl means up to the end of the file however long it
            // grows. The lock lasts as long as this process keeps the file open.
            whole.l_type = F_RDLCK;
            whole.l_whence = SEEK_SET;
            fcntl(fd, F_SETLK, &whole);  // kept: the descriptor stays open
          }
          sqlite3* db = nullptr;
          // BEGIN alone takes no lock in SQLite; the selects after it do, and without a COMMIT the
          // read transaction stays open.
          if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
                  SQLITE_OK ||
              sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master; SELECT * FROM meta",
                           nullptr, nullptr, nullptr) != SQLITE_OK) {
            return 2;
          }
          held.push_back(db);
        }
        return held.size() == 2 ? 0 : 3;
      },
      [&]() -> int {
        // Still holding all of it, the account reads what the owner wrote meanwhile.
        HKEY key = 0;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBase, 0, KEY_READ, &key) != ERROR_SUCCESS) return 6;
        BYTE data[4] = {};
        DWORD size = sizeof data;
        // The owner's last write is 20, stored as 14 00 00 00, so the first byte alone is enough
        // to compare. Seeing it shows that the locks held on the old copies do not tie this reader
        // to old data.
        if (RegQueryValueExA(key, "v", nullptr, nullptr, data, &size) != ERROR_SUCCESS ||
            data[0] != kWrites) {
          return 7;
        }
        HKEY vol = 0;
        if (RegOpenKeyExA(key, "Vol", 0, KEY_READ, &vol) != ERROR_SUCCESS) return 8;
        return 0;
      });
  ASSERT_TRUE(reader.WaitHolding()) << "the other account gave up before holding the files";
  // A change held off by a reader waits for the busy timeout (2 s) before it fails; each of
  // these finishes at once. The bound is wide for a loaded machine and still far below that.
  auto timed = [](const char* what, auto&& change) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(change(), ERROR_SUCCESS) << what;
    // Runs even when the change failed, so the output shows both the code and whether the time
    // points to a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << what;
  };
  for (DWORD i = 1; i <= kWrites; ++i) {
    BYTE le[4] = {static_cast<BYTE>(i), 0, 0, 0};
    timed("set", [&] { return RegSetValueExA(key, "v", 0, REG_DWORD, le, 4); });
  }
  timed("create", [&] {
    HKEY made = 0;
    const LSTATUS status = RegCreateKeyExA(key, "Vol", 0, nullptr, REG_OPTION_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &made, nullptr);
    RegCloseKey(made);
    return status;
  });
  timed("create persistent", [&] {
    HKEY made = 0;
    const LSTATUS status =
        RegCreateKeyExA(key, "Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr);
    RegCloseKey(made);
    return status;
  });
  timed("delete", [&] { return RegDeleteKeyA(key, "Gone"); });
  // Comes after the last timed change, so the other account held its locks through the whole
  // series.
  EXPECT_EQ(reader.Release(), 0);
  // Checks the live files and the published copies alike, after the 23 changes made beside the
  // reader's open transactions.
  for (const std::string& file : {LiveDir() + "/persistent.db", LiveDir() + "/volatile.db",
                                  StoreDir() + "/persistent.db", StoreDir() + "/volatile.db"}) {
    EXPECT_EQ(IntegrityOf(file), "ok") << file;
  }
  RegCloseKey(key);
}

}  // namespace
