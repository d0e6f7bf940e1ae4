// The registry scan and its hive data sets, on a machine whose drive C: is a fresh directory.
#include "nttsa/kelsmant/sm_registry_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_registry_data_set.h"
#include "nttsa/record/sidf_test_util.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/hive_file.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/token.h"
#include "nttsa/kelsmant/testdata/registry_machine.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::Hex;
using sidf_test::Text;

// Runs while the file's constants are initialised, before any test, so local time is UTC
// throughout.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// The four bytes of a number as a record holds them, low byte first: 0x11 becomes 11 00 00 00.
Bytes Le32(uint32_t v) {
  Bytes b(4);
  StoreLe32(b.data(), v);
  return b;
}

// A list of names of name space -2, the first with selection type `types[0]`.
DataSetNameList* RegistryNames(const std::vector<std::pair<int32_t, std::string>>& entries) {
  // The list is started with the first entry, so there must be at least one. Room for each further
  // entry is reserved by its text length and component count before it is written, and both calls
  // must be given the same numbers. The caller releases the list with free.
  DataSetNameList* list = nullptr;
  NameListIterator* it = nullptr;
  if (NameListStart(&list, -2, entries[0].first, ":", "\\", entries[0].second.c_str(), &it) !=
      0) {
    std::abort();
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    const std::string& t = entries[i].second;
    // "Registry:SOFTWARE" counts as two components.
    const uint32_t k = CountNameComponents(":", "\\", t.c_str(), t.size());
    if (NameListReserve(&list, it, t.size(), k) != 0 ||
        NameListWriteEntry(it, -2, entries[i].first, ":", "\\", t.c_str(), t.size(), k) != 0) {
      std::abort();
    }
  }
  NameListEnd(&it);
  return list;
}

// Answers "(none)" for a missing or empty list, so a wrong result shows up as a failed comparison
// instead of a crash.
std::string FirstName(DataSetNameList* names) {
  DataSetNameEntry entry;
  if (names == nullptr || NameListGetFirst(names, &entry) != 0) return "(none)";
  return std::string(entry.name, entry.nameLength);
}

// Reads the open data set to its end in pieces of `count`; *last gets the last call's code.
Bytes ReadAll(SMDataSet* data_set, uint32_t count, uint32_t* last) {
  Bytes out;
  std::vector<uint8_t> piece(count);
  // The bound ends the loop if a reader never reports its end. With pieces of one byte it also
  // limits the record to fewer than a million bytes.
  for (int calls = 0; calls < 1000000; ++calls) {
    uint32_t got = 0;
    *last = data_set->Read(count, &got, piece.data());
    // Bytes are kept before the code is looked at, because a call that fails may still deliver
    // some, as at the end of a hive that was cut short.
    out.insert(out.end(), piece.begin(), piece.begin() + got);
    if (*last != 0 || got == 0) break;
  }
  return out;
}

// What one scan gave: the code of its beginning and, only if that was 0, the names in the order
// they came.
struct Walk {
  uint32_t begin_code = 0;
  std::vector<std::string> names;
};

// Sets up a SOFTWARE hive with a known key in it and a scan that has not begun. Tests that need a
// second walk call NewScan first.
class RegistryScanTest : public ::testing::Test {
 protected:

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "saving hives needs the privileges root holds";
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\Service", 0,
                              const_cast<char*>("KelClass"), 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The key's one value; the record test looks for a "Service" key with exactly one value in the
    // decoded hive.
    const BYTE start[4] = {2, 0, 0, 0};
    ASSERT_EQ(RegSetValueExA(key, "Start", 0, REG_DWORD, start, 4), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Impersonation stays with the thread, so it is ended here even when a test stops early;
  // otherwise the next test would run with the reduced token.
  void TearDown() override { RevertToSelf(); }

  // Takes over the selection and frees it, so a list can serve one call only. Both lists may go
  // before the walk continues, since the scan works from its own copies.
  Walk Scan(const std::string& start, DataSetNameList* selection = nullptr) {
    Walk walk;
    DataSetNameList* list = RegistryNames({{0, start}});
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    walk.begin_code = scan_->ScanBegin(list, nullptr, selection, &info, &names);
    free(list);
    free(selection);
    if (walk.begin_code != 0) return walk;
    // ScanBegin already answers with the first name, so it is recorded before ScanNext is asked
    // for more.
    walk.names.push_back(FirstName(names));
    while (scan_->ScanNext(&info, &names) == 0) walk.names.push_back(FirstName(names));
    return walk;
  }
  // Runs the rest of the test under a token that differs from the process's own in these two
  // privileges only.
  void RunWithToken(bool holds, bool enabled) {
    kel::TokenIdentity identity = kel::ProcessIdentity();
    identity.holds_backup = identity.holds_restore = holds;
    // A privilege that is not held cannot be enabled: holds = false with enabled = true still
    // gives neither.
    identity.backup_enabled = identity.restore_enabled = holds && enabled;
    HANDLE token = kel::NewTokenHandle(identity, TokenImpersonation, TOKEN_ALL_ACCESS);
    ASSERT_NE(token, 0u);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    // The thread keeps the token it impersonates, so this handle is no longer needed.
    CloseHandle(token);
  }

  RegistryMachine machine_;
  // Replacing the scan destroys the old one, along with its current data set and any hive file
  // that was saved for it.
  void NewScan() { scan_ = std::make_unique<SMRegistryScan>(); }

  // Declared after machine_ and so destroyed before it: the scan can still remove its saved file
  // from the drive.
  std::unique_ptr<SMRegistryScan> scan_ = std::make_unique<SMRegistryScan>();
};

TEST_F(RegistryScanTest, TheWholeRegistryIsTheTopAndOneDataSetPerListedHive) {
  const std::vector<std::string> hives = {"Registry:SAM", "Registry:SECURITY",
                                          "Registry:SOFTWARE", "Registry:SYSTEM",
                                          "Registry:.DEFAULT"};
  std::vector<std::string> expected = {"Registry:"};
  expected.insert(expected.end(), hives.begin(), hives.end());
  EXPECT_EQ(Scan("Registry").names, expected);
  // A hivelist value without a file is no hive to save.
  HKEY list = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHiveListKeyPath, 0, KEY_ALL_ACCESS, &list), 0);
  // The length of 1 is the closing zero of an empty string.
  ASSERT_EQ(RegSetValueExA(list, "\\REGISTRY\\MACHINE\\HARDWARE", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(""), 1),
            ERROR_SUCCESS);
  RegCloseKey(list);
  auto again = std::make_unique<SMRegistryScan>();
  // Lower case, because the resource's name is compared without regard to case.
  DataSetNameList* start = RegistryNames({{0, "registry"}});
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  ASSERT_EQ(again->ScanBegin(start, nullptr, nullptr, &info, &names), 0u);
  free(start);
  // Only the top is marked as a parent; the loop below expects 0 for each hive.
  EXPECT_EQ(info->parentFlag, 1);
  std::vector<std::string> seen;
  while (again->ScanNext(&info, &names) == 0) {
    EXPECT_EQ(info->parentFlag, 0);
    EXPECT_EQ(static_cast<int32_t>(info->nameSpaceType), -2);
    seen.push_back(FirstName(names));
  }
  EXPECT_EQ(seen, hives);
  // The hive last handed out keeps its saved file until it goes, and goes with its scan.
  EXPECT_FALSE(machine_.HiveFilesLeft().empty());
  // Both scans have walked to their last hive, so both have to go before the directory can be
  // empty.
  again.reset();
  NewScan();
  EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
}

TEST_F(RegistryScanTest, StartNamesAndSelections) {
  struct Case {
    const char* what;
    std::string start;
    DataSetNameList* selection;
    uint32_t code;
    std::vector<std::string> names;
  } cases[] = {
      {"one hive", "Registry:SOFTWARE", nullptr, 0, {"Registry:SOFTWARE"}},
      {"a user's hive", "REGISTRY:.default", nullptr, 0, {"Registry:.default"}},
      {"three components", "Registry:SOFTWARE\\Kel", nullptr, kSmsErrInvalidName, {}},
      {"another resource", "Registrar", nullptr, kSmsErrInvalidName, {}},
      {"the top's own name", "Registry:", nullptr, 0,
       {"Registry:", "Registry:SAM", "Registry:SECURITY", "Registry:SOFTWARE", "Registry:SYSTEM",
        "Registry:.DEFAULT"}},
      {"a key that is no hive", "Registry:NOSUCH", nullptr, kSmsErrAccessDenied, {}},
      {"the top excluded by name",
       "Registry",
       RegistryNames({{4, "Registry:"}, {9, "*"}}),
       0,
       {"Registry:SAM", "Registry:SECURITY", "Registry:SOFTWARE", "Registry:SYSTEM",
        "Registry:.DEFAULT"}},
  };
  // A new scan for each case keeps the position and selection of one from reaching the next.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewScan();
    const Walk walk = Scan(c.start, c.selection);
    EXPECT_EQ(walk.begin_code, c.code);
    // The hive's name comes back as the caller typed it, while the resource word takes its own
    // spelling: "REGISTRY:.default" gives "Registry:.default".
    EXPECT_EQ(walk.names, c.names);
  }
  // Only the registry's own name space.
  DataSetNameList* other = nullptr;
  // The text alone would be accepted; it is the name space 0 that makes the start invalid.
  ASSERT_EQ(NameListMakeSingle(&other, 0, 0, ":", "\\", "Registry"), 0u);
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  SMRegistryScan scan;
  EXPECT_EQ(scan.ScanBegin(other, nullptr, nullptr, &info, &names), kSmsErrInvalidPath);
  free(other);
}

TEST_F(RegistryScanTest, PrivilegesMustBeHeldAndTheSaveNeedsThemEnabled) {
  RunWithToken(false, false);
  // Neither privilege is held, so the scan is refused before the start name is taken apart.
  EXPECT_EQ(Scan("Registry").begin_code, kSmsErrAccessDenied);
  RevertToSelf();
  // Held but disabled: the scan begins, but a hive cannot be saved, and its open says so.
  RunWithToken(true, false);
  NewScan();
  DataSetNameList* start = RegistryNames({{0, "Registry"}});
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  ASSERT_EQ(scan_->ScanBegin(start, nullptr, nullptr, &info, &names), 0u);
  free(start);
  // Steps from the top to the first hive, since the top has no hive to save and would not show the
  // missing privilege.
  ASSERT_EQ(scan_->ScanNext(&info, &names), 0u);
  EXPECT_EQ(scan_->current_data_set()->OpenForBackup(0), kSmsErrAccessDenied);
  EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
}

TEST_F(RegistryScanTest, FindHiveRootMatchesWholeTrailingComponents) {
  EXPECT_EQ(SMRegistryDataSet::FindHiveRoot("SOFTWARE"), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(SMRegistryDataSet::FindHiveRoot("software"), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(SMRegistryDataSet::FindHiveRoot(".DEFAULT"), HKEY_USERS);
  // The end of "SOFTWARE" but not a whole component, so it must not match.
  EXPECT_EQ(SMRegistryDataSet::FindHiveRoot("OFTWARE"), 0u);
  EXPECT_EQ(SMRegistryDataSet::FindHiveRoot(""), 0u);
  EXPECT_EQ(SMRegistryDataSet::FindHiveRoot(nullptr), 0u);
}

// The record of HKEY_LOCAL_MACHINE\SOFTWARE, by hand.
class HiveRecordTest : public RegistryScanTest {
 protected:
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. The data set answered
  // belongs to scan_ and is gone once NewScan replaces it.
  SMDataSet* Begin(const std::string& start) {
    DataSetNameList* list = RegistryNames({{0, start}});
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    EXPECT_EQ(scan_->ScanBegin(list, nullptr, nullptr, &info, &names), 0u);
    free(list);
    return scan_->current_data_set();
  }
  // The expected bytes are spelled out rather than made with the record writer, so a mistake there
  // cannot hide itself. The byte before each text is its length: 0x13 is 19 for the release, 05
  // for "ALPHA". The section's size is 4 + 19 + 4 + 5 = 32.
  static Bytes Header() {
    const Bytes release = Text("NT Registry - 4 - 0");
    const Bytes fields = Cat({Hex("81 EF EE 13"), release, Hex("81 EF EF 05"), Text("ALPHA")});
    return Cat({Hex("81 EF F3 02 A5 5A 01 04"), Le32(static_cast<uint32_t>(fields.size())),
                fields, Hex("81 EF F3 00")});
  }
  static Bytes Names() {
    // HKEY_LOCAL_MACHINE\SOFTWARE in name space -2; without the first separator ":" the name
    // has no components to mark.
    const Bytes entry =
        Cat({Hex("11 04 FE FF FF FF 12 1B"), Text("HKEY_LOCAL_MACHINE\\SOFTWARE")});
    // The 2 added are the bytes 50 01 ahead of the entry. The entry has 8 bytes and a name of 27
    // (0x1B), so the section's size is 35 + 2 = 37.
    return Cat({Hex("10 02 A5 5A 01 04"), Le32(static_cast<uint32_t>(entry.size() + 2)),
                Hex("50 01"), entry, Hex("10 00")});
  }
  static Bytes End() { return Hex("81 EF F2 02 A5 5A 81 EF F2 00"); }
};

TEST_F(HiveRecordTest, AHiveReadsAsItsRecordWhateverThePieces) {
  // One byte per call stops inside each field, 13 drifts across their borders, and 65536 takes
  // large parts at once. The record has to be the same each time.
  for (uint32_t count : {1u, 13u, 65536u}) {
    SCOPED_TRACE(count);
    NewScan();
    SMDataSet* hive = Begin("Registry:SOFTWARE");
    ASSERT_NE(hive, nullptr);
    ASSERT_EQ(hive->OpenForBackup(0), 0u);
    uint32_t last = 1;
    const Bytes record = ReadAll(hive, count, &last);
    EXPECT_EQ(last, 0u);
    // Fixed parts around the two that vary: the key's last write time and the hive's bytes.
    const Bytes head = Cat({Header(), Hex("0E 02 A5 5A 0E 00"), Names(),
                            Hex("13 02 A5 5A 01 04 11 00 00 00 74")});
    // The section's size 0x11 is 17: the byte 74 and the 16 bytes passed over here because they
    // vary.
    ASSERT_GT(record.size(), head.size() + 16);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + head.size()), head);
    size_t at = head.size() + 16;
    EXPECT_EQ(Bytes(record.begin() + at, record.begin() + at + 2), Hex("13 00"));
    at += 2;
    const Bytes stream_head = Hex("1D 02 A5 5A 2B 04 00 00 00 00 2C 04 00 00 00 00 20 08");
    // The last byte, 08, is the length of the size that follows; a mismatch has to stop the test,
    // as the size would then be read from the wrong place.
    ASSERT_EQ(Bytes(record.begin() + at, record.begin() + at + stream_head.size()), stream_head);
    at += stream_head.size();
    // Joins two halves of 32 bits, the low one first. The high half is widened before the shift,
    // because shifting a 32-bit number by 32 is undefined.
    const uint64_t size =
        LoadLe32(record.data() + at) | uint64_t{LoadLe32(record.data() + at + 4)} << 32;
    at += 8;
    EXPECT_EQ(Bytes(record.begin() + at, record.begin() + at + 2), Hex("1D 00"));
    // Behind the size come 2 bytes that close the stream header, the stream, 6 for the trailer, 6
    // for the record's end and the 10 of End().
    ASSERT_EQ(record.size(), at + 2 + size + 6 + 6 + End().size());
    // The stream is the hive itself, as a hive file the registry reads back.
    const std::string hive_bytes(record.begin() + at + 2, record.begin() + at + 2 + size);
    kel::HiveTree tree;
    ASSERT_EQ(kel::DecodeHive(hive_bytes, &tree), ERROR_SUCCESS);
    bool found = false;
    for (const kel::HiveKey& k : tree) {
      found = found || (k.name == "Service" && k.values.size() == 1);
    }
    EXPECT_TRUE(found);
    at += 2 + size;
    EXPECT_EQ(Bytes(record.begin() + at, record.end()),
              Cat({Hex("1E 02 A5 5A 1E 00"), Hex("0F 02 A5 5A 0F 00"), End()}));
    // Reading to the end removes the saved file, although the data set itself is still there.
    EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
  }
}

TEST_F(HiveRecordTest, TheTopAloneAndModeWithoutDataStreams) {
  SMDataSet* top = Begin("Registry");
  ASSERT_EQ(top->OpenForBackup(0), 0u);
  uint32_t last = 1;
  // The top has no names, characteristics or stream: its record is the registry header and the
  // registry end.
  EXPECT_EQ(ReadAll(top, 4096, &last), Cat({Header(), End()}));
  EXPECT_EQ(last, 0u);

  NewScan();
  SMDataSet* hive = Begin("Registry:SOFTWARE");
  // Mode 0x100 leaves out the stream's header, data and trailer, and the header section carries
  // one more field, 29 C1.
  ASSERT_EQ(hive->OpenForBackup(0x100), 0u);
  const Bytes record = ReadAll(hive, 4096, &last);
  EXPECT_EQ(last, 0u);
  const Bytes head = Cat({Header(), Hex("0E 02 A5 5A 29 C1 0E 00"), Names(),
                          Hex("13 02 A5 5A 01 04 11 00 00 00 74")});
  // Behind the head come the 16 varying bytes, 2 that close the section, 6 for the record's end
  // and the 10 of End().
  ASSERT_EQ(record.size(), head.size() + 16 + 2 + 6 + End().size());
  EXPECT_EQ(Bytes(record.begin(), record.begin() + head.size()), head);
  EXPECT_EQ(Bytes(record.begin() + head.size() + 16, record.end()),
            Cat({Hex("13 00"), Hex("0F 02 A5 5A 0F 00"), End()}));
  EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
}

TEST_F(HiveRecordTest, AFullDiskIsReportedAtTheOpenAndAtTheEnd) {
  // Armed before the scan begins, yet Begin still succeeds: the hive is first written when the
  // data set is opened.
  kel::FailNextHiveWrites(1, ERROR_DISK_FULL);
  SMDataSet* hive = Begin("Registry:SOFTWARE");
  EXPECT_EQ(hive->OpenForBackup(0), kSmsErrRegistryBackupDiskFull);
  EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
}

TEST_F(HiveRecordTest, AHiveCutShortWhileReadKeepsItsSizeWithZerosAndSaysSo) {
  SMDataSet* hive = Begin("Registry:SOFTWARE");
  ASSERT_EQ(hive->OpenForBackup(0), 0u);
  const std::vector<std::string> saved = machine_.HiveFilesLeft();
  ASSERT_EQ(saved.size(), 1u);
  const std::string file = machine_.drive() + "/WINNT/TEMP/HIVES/" + saved[0];
  // Everything up to the stream's first bytes, then the saved file loses its second half.
  std::vector<uint8_t> piece(300);
  // This first read has to come before the file is cut, so that the header has already declared
  // the full size.
  uint32_t got = 0;
  ASSERT_EQ(hive->Read(static_cast<uint32_t>(piece.size()), &got, piece.data()), 0u);
  Bytes record(piece.begin(), piece.begin() + got);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The size before the cut, which is the one the stream must still have.
  const off_t size = st.st_size;
  ASSERT_EQ(truncate(file.c_str(), size / 2), 0);
  uint32_t last = 0;
  const Bytes rest = ReadAll(hive, 4096, &last);
  record.insert(record.end(), rest.begin(), rest.end());
  // The failure is held back until the record is complete; it comes with the last call, not in the
  // middle of the stream.
  EXPECT_EQ(last, kSmsErrReadFile);
  // The stream keeps the size its header declared, zeros where the file had ended, and the
  // trailer says so with field 33.
  const Bytes tail = Cat({Hex("1E 02 A5 5A 21 C1 1E 00"), Hex("0F 02 A5 5A 0F 00"), End()});
  // Makes sure that stepping back from the end below stays inside the record.
  ASSERT_GT(record.size(), tail.size() + static_cast<size_t>(size));
  EXPECT_EQ(Bytes(record.end() - tail.size(), record.end()), tail);
  const auto zeros_end = record.end() - tail.size();
  // The stream's last 16 bytes lie in the half that was cut off, so they must be zeros.
  EXPECT_EQ(Bytes(zeros_end - 16, zeros_end), Bytes(16, 0));
  EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
}

}  // namespace
