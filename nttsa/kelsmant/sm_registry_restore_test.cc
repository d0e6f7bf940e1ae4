// Registry restore through the restore session: hives saved by the scan and put back live, at
// the next start, or as a user's profile; records that must be refused.
#include "nttsa/kelsmant/sm_registry_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_registry_data_set.h"
#include "nttsa/kelsmant/sm_registry_scan.h"
#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/record/sidf_test_util.h"
#include "nttsa/record/sidf_writer.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"
#include "nttsa/kelsmant/testdata/registry_machine.h"

namespace {

using sidf_test::Bytes;

// Takes all the bytes the writer holds and then resets it, so Build can use one writer for the
// fields before the hive and again for those after it. The reset must come after the copy, since
// it empties the writer.
Bytes Drain(SMSidfWriter* writer) {
  Bytes out(writer->Available());
  writer->ReadOut(static_cast<uint32_t>(out.size()), out.data());
  writer->Reset();
  return out;
}

// A hive record as the backup writes it, built field by field.
struct Record {
  // The restore compares this text with the release of the machine it runs on, so the default has
  // to be the one the test machine answers with, or each record would be refused.
  std::string release = "NT Registry - 4 - 0";
  // The record carries the root key's full name, not the scan's "Registry:SOFTWARE"; the refused
  // cases below show that the latter is an invalid name here.
  std::string name = "HKEY_LOCAL_MACHINE\\SOFTWARE";
  // Type 0 is the stream the restore takes as the hive. With 10 the restore still ends with code
  // 0, but nothing is put in place.
  uint32_t stream_type = 0;
  // When false, the record begins with the header section instead, as a file's record does.
  bool header_first = true;
  std::string hive;
  bool read_failed = false;  // the backup's trailer marks zeros in place of the hive

  // The hive's bytes are appended to the output directly, between two drains of the writer, so
  // only the fields around them count against its capacity.
  Bytes Build() const {
    SMSidfWriter w(SMSidfWriter::kMaxCapacity);
    Bytes out;
    if (header_first) {
      w.BeginSection(sidf::kRegistryHeader, true);
      w.PutString(sidf::kOsRelease, release.c_str());
      w.PutString(sidf::kComputerName, "ALPHA");
      w.EndSection();
    }
    w.BeginSection(sidf::kHeader, false);
    w.EndSection();
    DataSetNameList* list = nullptr;
    NameListMakeSingle(&list, -2, 0, ":", "\\", name.c_str());
    w.PutNamesSection(list);
    FreeNameList(list);
    w.BeginSection(sidf::kCharacteristics, true);
    w.PutString(sidf::kClassName, "HiveClass");
    w.EndSection();
    w.BeginSection(sidf::kStreamHeader, false);
    w.PutU32(sidf::kStreamType, stream_type);
    w.PutU32(sidf::kStreamForm, 0);
    // The stream itself has no end mark, so the size must be declared ahead of it and match the
    // bytes that follow: a hive of 300 bytes is announced as 300.
    w.PutU64(sidf::kDataSize, hive.size());
    w.EndSection();
    // What was written so far has to leave the writer before the raw hive bytes are added, or they
    // would land in front of their own stream header.
    out = Drain(&w);
    out.insert(out.end(), hive.begin(), hive.end());
    w.BeginSection(sidf::kStreamTrailer, false);
    // The field has no content; its presence alone is the mark.
    if (read_failed) w.PutField(sidf::kReadFailed, 0, nullptr);
    w.EndSection();
    w.EmptySection(sidf::kRecordEnd);
    w.EmptySection(sidf::kRegistryEnd);
    const Bytes tail = Drain(&w);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// Gives each test a machine with a key of its own below SOFTWARE, whose value "Start" shows
// whether a hive was put back. The tests drive the restore through Restore, with records from
// Backup (the real scan) or from Record (built by hand).
class RegistryRestoreTest : public ::testing::Test {
 protected:

  void SetUp() override {
    // A skip here still lets TearDown run, with service_ left at 0.
    if (geteuid() != 0) GTEST_SKIP() << "hives need the privileges root holds";
    service_ = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\Service");
    Set(service_, "Start", 2);
  }
  void TearDown() override {
    // The handle is 0 after a skipped SetUp, or when a test has closed the key itself and cleared
    // it.
    if (service_) RegCloseKey(service_);
  }

  HKEY Create(HKEY parent, const char* path) {
    HKEY key = 0;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    return key;
  }
  void Set(HKEY key, const char* name, uint32_t value) {
    // The bytes are laid out low byte first whatever the host's order is: 7 becomes 07 00 00 00.
    const BYTE le[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                        static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, le, 4), ERROR_SUCCESS);
  }
  // Any failure to open counts as absent, not only a key that is missing.
  bool Exists(HKEY root, const char* path) {
    HKEY key = 0;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // The record of `start` as the registry scan's data set reads it.
  Bytes Backup(const std::string& start) {
    SMRegistryScan scan;
    DataSetNameList* list = nullptr;
    EXPECT_EQ(NameListMakeSingle(&list, -2, 0, ":", "\\", start.c_str()), 0u);
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    EXPECT_EQ(scan.ScanBegin(list, nullptr, nullptr, &info, &names), 0u);
    FreeNameList(list);
    // The data set belongs to the scan and goes with it, so the record is copied out before this
    // helper returns.
    SMDataSet* hive = scan.current_data_set();
    EXPECT_EQ(hive->OpenForBackup(0), 0u);
    // Read is called once, so this buffer has to hold the whole record; it is then cut to the
    // length that was read.
    Bytes out(1 << 20);
    uint32_t got = 0;
    EXPECT_EQ(hive->Read(static_cast<uint32_t>(out.size()), &got, out.data()), 0u);
    out.resize(got);
    return out;
  }
  // Restores `record` as the engine does, through a data set opened without names, in pieces
  // of `piece` bytes; answers the first code that is not 0 (or 0) and the close's.
  std::pair<uint32_t, uint32_t> Restore(const Bytes& record, uint32_t mode = 0,
                                        size_t piece = 4096) {
    SMRestoreSession session;
    uint32_t handle = 0;
    // Without names the session learns from the record's first section what kind of data set to
    // make, and the target from the names section.
    uint32_t code = session.OpenDataSetForRestore(0, nullptr, mode, &handle);
    if (code != 0) return {code, 0};
    // Stops at the first code that is not 0, so later pieces cannot hide it. A record of 10000
    // bytes in pieces of 4096 goes out as 4096, 4096 and 1808.
    for (size_t at = 0; at < record.size() && code == 0; at += piece) {
      const size_t n = std::min(piece, record.size() - at);
      code = session.WriteDataSet(handle, static_cast<uint32_t>(n), record.data() + at);
    }
    // The close runs after a failed write too, and its code is kept apart from the write's.
    return {code, session.Close(handle)};
  }
  // Each call saves to a new name (C:\saved0, C:\saved1 and so on). Dropping the three characters
  // "C:\" turns that name into a path below the directory that stands for the drive.
  std::string SavedHive(HKEY key) {
    const std::string file = "C:\\saved" + std::to_string(saved_++);
    EXPECT_EQ(RegSaveKeyA(key, file.c_str(), nullptr), ERROR_SUCCESS);
    std::ifstream in(machine_.drive() + "/" + file.substr(3), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // As a member the machine exists before SetUp creates keys and is still there when TearDown
  // closes them.
  RegistryMachine machine_;
  HKEY service_ = 0;
  int saved_ = 0;
};

TEST_F(RegistryRestoreTest, AHiveNotInUseComesBackLive) {
  // A user's hive, loaded: not one the machine runs on.
  HKEY sample = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\Sample\\Inner");
  Set(sample, "Value", 7);
  RegCloseKey(sample);
  HKEY top = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\Sample", 0, KEY_ALL_ACCESS, &top),
            0);
  ASSERT_EQ(RegSaveKeyA(top, "C:\\user.hive", nullptr), ERROR_SUCCESS);
  RegCloseKey(top);
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, "S-1-5-21-7", "C:\\user.hive"), ERROR_SUCCESS);
  // Taken while "Inner" still exists, so the deletion that follows is what the restore has to
  // undo.
  const Bytes record = Backup("Registry:S-1-5-21-7");
  ASSERT_EQ(RegDeleteKeyA(HKEY_USERS, "S-1-5-21-7\\Inner"), ERROR_SUCCESS);

  // One byte at a time splits each field and number, 333 cuts them at odd places, and the last
  // size hands over the whole record in one write.
  for (size_t piece : {size_t{1}, size_t{333}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    // From the second round on, the round before has brought the key back. In the first round
    // there is nothing to delete, so the result is not checked.
    RegDeleteKeyA(HKEY_USERS, "S-1-5-21-7\\Inner");
    ASSERT_FALSE(Exists(HKEY_USERS, "S-1-5-21-7\\Inner"));
    EXPECT_EQ(Restore(record, 0, piece), std::make_pair(0u, 0u));
    HKEY inner = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, "S-1-5-21-7\\Inner", 0, KEY_READ, &inner), 0);
    DWORD type = 0, value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(inner, "Value", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 7u);
    RegCloseKey(inner);
    EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
  }
}

TEST_F(RegistryRestoreTest, AHiveInUseWaitsForTheRestart) {
  const Bytes record = Backup("Registry:SOFTWARE");
  // An empty subkey name deletes the key the handle stands for; the handle still has to be closed.
  ASSERT_EQ(RegDeleteKeyA(service_, ""), ERROR_SUCCESS);
  RegCloseKey(service_);
  // Keeps TearDown from closing the handle a second time.
  service_ = 0;
  // This code is not 0 although the new hive has been accepted, so callers must tell it apart from
  // a failure.
  EXPECT_EQ(Restore(record).first, kSmsErrRegistryRestartNeeded);
  // The new hive and the old one's copy wait in the service's own directory, for its account
  // alone.
  const std::vector<std::string> waiting = machine_.HiveFilesLeft();
  EXPECT_EQ(waiting.size(), 2u);
  struct stat st;
  ASSERT_EQ(stat((machine_.drive() + "/WINNT/TEMP/HIVES").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the comparison is exact.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const std::string& name : waiting) {
    ASSERT_EQ(stat((machine_.drive() + "/WINNT/TEMP/HIVES/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // The live key is untouched until the restart: what was deleted is still missing.
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\Service"));
  // Another restore of that hive before the restart is refused, and leaves nothing behind.
  EXPECT_EQ(Restore(record).first, kSmsErrRegistryPendingUpdate);
  EXPECT_EQ(machine_.HiveFilesLeft().size(), 2u);

  kel::CurrentMachine()->SimulateBoot();
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel\\Service"));
  EXPECT_EQ(machine_.HiveFilesLeft().size(), 1u);  // the old hive, kept under its second name
}

TEST_F(RegistryRestoreTest, RecordsThatAreRefusedChangeNothingAndLeaveNoFile) {
  const std::string hive = SavedHive(service_);
  struct Case {
    const char* what;
    Record record;
    uint32_t mode;
    uint32_t code;
  } cases[] = {
      {"another release", {.release = "NT Registry - 3 - 51", .hive = hive}, 0,
       kSmsErrRegistryOsRelease},
      {"not a registry release", {.release = "Windows 95", .hive = hive}, 0,
       kSmsErrInvalidDataSetType},
      {"a name without a root key", {.name = "SOFTWARE", .hive = hive}, 0, kSmsErrInvalidName},
      {"the resource's own name", {.name = "Registry:SOFTWARE", .hive = hive}, 0,
       kSmsErrInvalidName},
      {"a stream of another type", {.stream_type = 10, .hive = hive}, 0, 0},
      {"a hive the backup could not read", {.hive = hive, .read_failed = true}, 0,
       kSmsErrWriteFile},
      {"without data streams", {.hive = hive}, 0x100, 0},
      {"bytes that are no hive", {.name = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kel\\X",
                                  .hive = std::string(300, 'x')}, 0, kSmsErrRegistryHiveRestore},
  };
  // The hive above was saved with this value in it. Deleting it now makes a wrongly applied record
  // visible, because "Start" would come back.
  ASSERT_EQ(RegDeleteValueA(service_, "Start"), ERROR_SUCCESS);
  {
    // A registry restore given a file record's header first (as below a registry parent).
    SMRestoreSession session;
    // Driven without the session's choice of data set, which would go by the record's first
    // section and never bring this one here.
    SMRegistryRestore restore(&session);
    ASSERT_EQ(restore.Open(nullptr, nullptr, 0, 0), 0u);
    const Bytes bytes = Record{.header_first = false, .hive = hive}.Build();
    EXPECT_EQ(restore.Write(static_cast<uint32_t>(bytes.size()), bytes.data()),
              kSmsErrInvalidDataSetType);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Restore(c.record.Build(), c.mode).first, c.code);
    DWORD size = 4;
    // Without a data buffer the query only asks whether the value exists.
    EXPECT_EQ(RegQueryValueExA(service_, "Start", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
  }
}

TEST_F(RegistryRestoreTest, AUsersHiveThatIsNotLoadedGoesToTheProfile) {
  const std::string hive = SavedHive(service_);
  HKEY profile = Create(HKEY_LOCAL_MACHINE,
                        "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-9");
  const char path[] = "%SystemRoot%\\Profiles\\kim\\ntuser.dat";
  // The path is an array, so sizeof counts its closing zero, which the registry string needs. As
  // REG_EXPAND_SZ its %SystemRoot% is to be expanded, here to C:\WINNT.
  ASSERT_EQ(RegSetValueExA(profile, "ProfileImagePath", 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(path), sizeof path),
            ERROR_SUCCESS);
  std::filesystem::create_directories(machine_.drive() + "/WINNT/Profiles/kim");
  const std::string target = machine_.drive() + "/WINNT/Profiles/kim/ntuser.dat";
  // The temporary stream is closed at the end of the statement, so the old content is on the disk
  // before the restore replaces it.
  std::ofstream(target) << "old hive";

  // No hive is loaded under this key, which is what sends the restore to the profile's file.
  Record record{.name = "HKEY_USERS\\S-1-5-21-9", .hive = hive};
  EXPECT_EQ(Restore(record.Build()).first, 0u);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            hive);
  EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});

  // A profile whose directory is gone: the failed move is reported, the old hive stays away.
  std::filesystem::remove_all(machine_.drive() + "/WINNT/Profiles");
  EXPECT_EQ(Restore(record.Build()).first, kSmsErrAccessDenied);
  EXPECT_EQ(machine_.HiveFilesLeft(), std::vector<std::string>{});
  // A user without a profile.
  record.name = "HKEY_USERS\\S-1-5-21-10";
  EXPECT_EQ(Restore(record.Build()).first, kSmsErrAccessDenied);
  RegCloseKey(profile);
}

}  // namespace
