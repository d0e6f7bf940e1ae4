/*
 * Exercises the registry within one process, on a temporary machine made afresh for each test of
 * the fixture. Records go in through Add, or through PutRaw where a test needs an entry that Add
 * would refuse, and are read back through Walk, Find or the raw registry calls. MutexFree checks
 * after successes and failures alike that the mutex was given back. Write failures, the passing of
 * time and a boot are simulated, so error paths and the long mutex wait run quickly. The last
 * tests cover construction against a foreign mutex and the order of the virtual operations.
 */
#include "cmgr/services/services_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/services/portmap_service_base.h"
#include "cmgr/services/testdata/registry_helpers.h"
#include "cmgr/services/testdata/test_records.h"
#include "platform/core/clock.h"
#include "platform/core/machine.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/mutex.h"
#include "testing/temp_machine.h"
#include "testing/vtable_slot.h"
#include "testing/wait_until.h"

namespace {

using kel::testing::TempMachine;

std::unique_ptr<SMNtServiceSummary> Summary(const TestRecordSpec& spec = {}) {
  uint32_t code = 0;
  return std::unique_ptr<SMNtServiceSummary>(SMNtServiceSummary::New(NewTestRecord(spec), &code));
}

// Writes a raw value into a subkey of the Services key, as a damaged or foreign entry would.
void PutRaw(const std::string& subkey, const char* value_name, DWORD type,
            const std::vector<uint8_t>& data) {
  HKEY key = 0;
  // The class parameter of RegCreateKeyExA is a pointer to non-const characters, so a string
  // literal cannot be passed.
  char empty[] = "";
  const std::string path = std::string(kServicesKeyPath) + "\\" + subkey;
  // A failed assertion leaves only this function; the calling test goes on.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, empty, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, value_name, 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The 940 bytes expected in the store for a record of this spec; tests compare with them or damage
// a copy.
std::vector<uint8_t> Stored(const TestRecordSpec& spec) {
  std::vector<uint8_t> data(kNtRecordSize);
  EncodeNtRecord(MakeTestRecord(spec), data.data());
  return data;
}

// Counts the unreadable subkeys too, which Walk leaves out. A key that cannot be opened also gives
// 0.
DWORD SubkeyCount() {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, KEY_QUERY_VALUE, &key) != 0) return 0;
  DWORD count = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return count;
}

// Whether another thread can take the registry's mutex at once.
bool MutexFree() {
  bool free = false;
  // The probe needs its own thread: a Windows mutex is granted again to the thread that owns it,
  // so asking from the test's thread would succeed even while the mutex is held.
  std::thread probe([&] {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, kServicesMutexName);
    if (m == 0) return;
    const DWORD w = WaitForSingleObject(m, 0);
    // An abandoned mutex is granted as well, so it counts as free and has to be released like any
    // other.
    free = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    if (free) ReleaseMutex(m);
    CloseHandle(m);
  });
  // Joining before the read of free lets a plain bool carry the answer between the threads.
  probe.join();
  return free;
}

class ServicesRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts as a non-zero value so that the 0 checked below must have been written by New.
    uint32_t code = 0xFFFFFFFF;
    registry_.reset(ServicesRegistry::New(&code));
    ASSERT_EQ(code, 0u);
    ASSERT_NE(registry_, nullptr);
  }
  // A test that stops at a failed assertion may leave the clock speeded up, so the scale is put
  // back here for the tests that follow.
  void TearDown() override { kel::SetTimeScale(1); }

  uint32_t Add(const TestRecordSpec& spec, int16_t persistent = 1) {
    // The temporary summary lives until the end of this statement, which is enough because Add
    // leaves it with the caller.
    return registry_->Add(Summary(spec).get(), persistent);
  }
  std::vector<std::string> Walk(const ServiceKey* key) {
    std::vector<std::string> names;
    EXPECT_EQ(registry_->Walk(&CollectNames, key, &names), 0u);
    return names;
  }
  uint32_t UseCount(const char* name) { return StoredUseCount(registry_.get(), name); }

  // Declared before registry_ and so destroyed after it: the registry closes its key and mutex
  // while the machine still exists.
  TempMachine machine_;
  std::unique_ptr<ServicesRegistry> registry_;
};

TEST_F(ServicesRegistryTest, AddingTwiceReplacesTheRecord) {
  EXPECT_EQ(SubkeyCount(), 0u);
  EXPECT_EQ(Add({.use_count = 1}), 0u);
  // The code reports that the record existed, yet the new one is stored: the count below is 2 and
  // there is still one subkey.
  EXPECT_EQ(Add({.use_count = 2}), kCmErrRegistryEntryExists);
  EXPECT_EQ(SubkeyCount(), 1u);
  EXPECT_EQ(UseCount("Test File System"), 2u);
  // Stored exactly as the record's bytes, under "name-type-version".
  HKEY key = 0;
  const std::string path = std::string(kServicesKeyPath) + "\\Test File System-SMA-1.0";
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key), 0);
  // Eight spare bytes let a value slightly longer than 940 be read whole, so that it shows up as a
  // wrong size below.
  uint8_t data[kNtRecordSize + 8];
  DWORD size = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "Data", nullptr, &type, data, &size), 0);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(size, kNtRecordSize);
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), Stored({.use_count = 2}));
}

TEST_F(ServicesRegistryTest, WalkFiltersByWildcardsEachFieldOnItsOwn) {
  ASSERT_EQ(Add({.name = "Windows NT Workstation File System"}), 0u);
  ASSERT_EQ(Add({.name = "Windows NT Server File System", .version = "2.0"}), 0u);
  ASSERT_EQ(Add({.name = "Other", .type = "XYZ"}), 0u);
  using Names = std::vector<std::string>;
  EXPECT_EQ(Walk(nullptr).size(), 3u);
  ServiceKey all = Key("*", "*", "*");
  EXPECT_EQ(Walk(&all).size(), 3u);
  ServiceKey windows = Key("windows*");
  // The Server record comes first although it was added second: the walk follows the order of the
  // subkey names, not the order of adding.
  EXPECT_EQ(Walk(&windows), (Names{"Windows NT Server File System",
                                   "Windows NT Workstation File System"}));
  // The empty name and type filter nothing, so the version pattern decides alone and only "2.0"
  // matches.
  ServiceKey version_only = Key("", "", "2.*");
  EXPECT_EQ(Walk(&version_only), Names{"Windows NT Server File System"});
  ServiceKey type_only = Key("", "x?z");
  EXPECT_EQ(Walk(&type_only), Names{"Other"});
  ServiceKey none = Key("nothing*");
  EXPECT_TRUE(Walk(&none).empty());

  // A non-zero answer of the function ends the walk and is its result.
  int calls = 0;
  // A lambda without captures converts to the plain function pointer Walk takes; the counter
  // therefore travels through user.
  auto stop = [](SMNtServiceSummary*, void* user) -> uint32_t {
    ++*static_cast<int*>(user);
    return 0x1234;
  };
  EXPECT_EQ(registry_->Walk(stop, nullptr, &calls), 0x1234u);
  // Three records are stored, so a single call shows that the walk stopped at the first answer.
  EXPECT_EQ(calls, 1);
}

TEST_F(ServicesRegistryTest, EmptyRegistry) {
  int calls = 0;
  auto count = [](SMNtServiceSummary*, void* user) -> uint32_t {
    ++*static_cast<int*>(user);
    return 0;
  };
  // Walk turns the end of the records into success, whereas the finds below report it as an error
  // because they have nothing to hand out.
  EXPECT_EQ(registry_->Walk(count, nullptr, &calls), 0u);
  EXPECT_EQ(calls, 0);
  ServiceKey key = Key();
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  EXPECT_EQ(registry_->FindForUpdate(&key, &position, &summary), kCmErrRegistryNoMoreRecords);
  EXPECT_EQ(summary, nullptr);
  // No Update follows a failed find, so the find itself must have released the mutex.
  EXPECT_TRUE(MutexFree());
  EXPECT_EQ(registry_->Find(&key, &summary), kCmErrRegistryNoMoreRecords);
  EXPECT_EQ(registry_->Delete(&key, &summary), kCmErrRegistryNoMoreRecords);
  EXPECT_TRUE(MutexFree());
}

TEST_F(ServicesRegistryTest, FindMatchesFieldsWithoutRegardToCase) {
  // The use counts 1, 2 and 3 are unique and tell the records apart, since two of them share the
  // name "Beta".
  ASSERT_EQ(Add({.name = "Alpha", .version = "1.0", .use_count = 1}), 0u);
  ASSERT_EQ(Add({.name = "Beta", .version = "1.0", .use_count = 2}), 0u);
  ASSERT_EQ(Add({.name = "Beta", .version = "2.0", .use_count = 3}), 0u);
  struct Case {
    ServiceKey key;
    uint32_t use_count;  // identifies the record found
  } cases[] = {
      {Key(), 1},                       // three empty fields: the first record
      {Key("beta"), 2},                 // name only: its first record, whatever type and version
      {Key("BETA", "sma", "2.0"), 3},
      {Key("", "", "2.0"), 3},
  };
  for (const Case& c : cases) {
    SMNtServiceSummary* found = nullptr;
    ASSERT_EQ(registry_->Find(&c.key, &found), 0u) << c.key.serviceName;
    EXPECT_EQ(found->GetRecord(nullptr)->useCount, c.use_count) << c.key.serviceName;
    delete found;
  }
  // The star is compared as an ordinary character, so "B*" does not equal "Beta"; only Walk reads
  // patterns.
  ServiceKey wildcard = Key("B*");  // finding takes no patterns
  SMNtServiceSummary* found = nullptr;
  EXPECT_EQ(registry_->Find(&wildcard, &found), kCmErrRegistryNoMoreRecords);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(MutexFree());
}

TEST_F(ServicesRegistryTest, FindForUpdateHoldsTheMutexUntilUpdate) {
  ASSERT_EQ(Add({.use_count = 5}), 0u);
  ServiceKey key = Key("test file system");
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  ASSERT_NE(summary, nullptr);
  // The find returned with the mutex held, so another thread cannot take it until the update
  // below.
  EXPECT_FALSE(MutexFree());
  summary->GetRecord(nullptr)->useCount = 6;
  EXPECT_EQ(registry_->Update(position, summary), 0u);
  EXPECT_TRUE(MutexFree());
  EXPECT_EQ(UseCount("Test File System"), 6u);

  // With the caller's summary: the stored record is copied into it.
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  // summary still points to the object of the first find, so this find fills it instead of making
  // a new one, and the single delete below is enough.
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 6u);
  EXPECT_EQ(registry_->Update(position, summary), 0u);
  delete summary;
}

TEST_F(ServicesRegistryTest, AnUpdateThatChangesNothingWritesNothing) {
  ASSERT_EQ(Add({.use_count = 2}), 0u);
  ServiceKey key = Key();
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  // A connect whose responder was refused ends its update with the record as it was found.
  kel::FailNextRegistryWrites(1, ERROR_DISK_FULL);
  // A write would have met the armed failure, so the 0 shows that none was attempted.
  EXPECT_EQ(registry_->Update(position, summary), 0u);
  EXPECT_TRUE(MutexFree());
  // The armed failure is still there for the next real write.
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  summary->GetRecord(nullptr)->useCount = 3;
  EXPECT_EQ(registry_->Update(position, summary), kCmErrRegistryWrite);
  delete summary;
  // The failed write left the stored record alone: still 2, although the summary held 3.
  EXPECT_EQ(UseCount("Test File System"), 2u);
}

TEST_F(ServicesRegistryTest, FailedWritesReleaseEverything) {
  ASSERT_EQ(Add({}), 0u);
  ServiceKey key = Key();
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  // The count has to change, because an unchanged record is not written and would not meet the
  // failure armed next.
  summary->GetRecord(nullptr)->useCount = 9;
  kel::FailNextRegistryWrites(1, ERROR_DISK_FULL);
  EXPECT_EQ(registry_->Update(position, summary), kCmErrRegistryWrite);
  EXPECT_TRUE(MutexFree());
  delete summary;
  // The summary held 9, but the stored count is still the 0 the record was added with.
  EXPECT_EQ(UseCount("Test File System"), 0u);

  kel::FailNextRegistryWrites(1, ERROR_DISK_FULL);
  EXPECT_EQ(Add({.name = "Second"}), kCmErrRegistryAdd);
  EXPECT_TRUE(MutexFree());

  kel::FailNextRegistryWrites(1, ERROR_ACCESS_DENIED);
  // An address that must not be followed: Delete has to treat *summary as output only. Handed on
  // to FindForUpdate as it stands, it would be taken for a caller's summary and written through.
  summary = reinterpret_cast<SMNtServiceSummary*>(0x1);
  EXPECT_EQ(registry_->Delete(&key, &summary), kCmErrRegistryDelete);
  EXPECT_EQ(summary, nullptr);
  EXPECT_TRUE(MutexFree());
  // The refused delete leaves the record in place, still readable with its count.
  EXPECT_EQ(UseCount("Test File System"), 0u);
}

TEST_F(ServicesRegistryTest, DeleteRemovesTheRecordAndMayHandItOut) {
  ASSERT_EQ(Add({.name = "One", .use_count = 4}), 0u);
  ASSERT_EQ(Add({.name = "Two"}), 0u);
  ServiceKey one = Key("ONE");
  SMNtServiceSummary* removed = nullptr;
  // The key "ONE" matches "One", as deleting finds its record in the same way as FindForUpdate.
  ASSERT_EQ(registry_->Delete(&one, &removed), 0u);
  ASSERT_NE(removed, nullptr);
  // The summary handed out keeps its own copy of the record, readable after the subkey has gone.
  EXPECT_EQ(removed->GetRecord(nullptr)->useCount, 4u);
  delete removed;
  ServiceKey two = Key("Two");
  // With a null output the record is deleted all the same and nothing is handed out.
  EXPECT_EQ(registry_->Delete(&two, nullptr), 0u);
  EXPECT_EQ(SubkeyCount(), 0u);
  EXPECT_TRUE(MutexFree());
}

TEST_F(ServicesRegistryTest, AnEntryThatCannotBeReadHidesNoOther) {
  std::vector<uint8_t> no_size = Stored({.name = "Bad size field"});
  // The size field comes first, low byte first: 940 is 0x03AC, so 0xAD in the low byte makes it
  // 941 while the value itself keeps its 940 bytes.
  no_size[0] = 0xAD;
  std::vector<uint8_t> no_nul = Stored({.name = "Bad text"});
  // Offset 69 is the 4-byte size field plus the 65-byte service name. Filling all 65 bytes of the
  // type leaves no room for a zero.
  memset(no_nul.data() + 69, 'T', 65);  // the service type without its terminator
  std::vector<uint8_t> short_value = Stored({.name = "Short"});
  // One byte less than 940 here and one byte more in the next entry, to test both sides of the
  // exact length.
  short_value.pop_back();
  std::vector<uint8_t> long_value = Stored({.name = "Long"});
  long_value.push_back(0);
  // With the "A" put before it the subkey name has 129 characters, above the 127 a walk can read.
  const std::string long_name(128, 'N');
  // Every damaged entry sorts before the good one.
  PutRaw("A1", "Data", REG_BINARY, no_size);
  PutRaw("A2", "Data", REG_BINARY, no_nul);
  PutRaw("A3", "Data", REG_BINARY, short_value);
  PutRaw("A4", "Data", REG_BINARY, long_value);
  PutRaw("A5", "Data", REG_SZ, Stored({.name = "Text value"}));
  PutRaw("A" + long_name, "Data", REG_BINARY, Stored({.name = "Long name"}));
  {
    HKEY empty = 0;
    char cls[] = "";
    const std::string path = std::string(kServicesKeyPath) + "\\A6";
    // This subkey gets no value at all, so the walk finds nothing to read in it.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, cls, 0, KEY_SET_VALUE,
                              nullptr, &empty, nullptr),
              0);
    RegCloseKey(empty);
  }
  // The first value counts, whatever its name.
  PutRaw("Good-SMA-1.0", "AnyName", REG_BINARY, Stored({.name = "Good", .use_count = 7}));
  // A bad entry after the good one: the walk must still end normally and not with an error.
  PutRaw("Zlast", "Data", REG_BINARY, no_size);

  EXPECT_EQ(Walk(nullptr), std::vector<std::string>{"Good"});
  ServiceKey any = Key();
  SMNtServiceSummary* found = nullptr;
  // The empty key matches any record, so the find must pass over all the damaged entries before it
  // answers.
  ASSERT_EQ(registry_->Find(&any, &found), 0u);
  EXPECT_STREQ(found->GetServiceName(), "Good");
  EXPECT_EQ(found->GetRecord(nullptr)->useCount, 7u);
  delete found;
}

TEST_F(ServicesRegistryTest, AddRefusesWhatAWalkCouldNotReadBack) {
  const std::string name64(64, 'n'), type64(64, 't');
  // 64 + 1 + 64 + 1 + 3 = 133 characters of subkey name.
  EXPECT_EQ(Add({.name = name64.c_str(), .type = type64.c_str()}), kCmErrRegistryAdd);
  // 127 characters is the longest name a walk reads.
  const std::string name58(58, 'n');
  // 58 + 1 + 64 + 1 + 3 = 127 characters, just within the limit.
  EXPECT_EQ(Add({.name = name58.c_str(), .type = type64.c_str()}), 0u);
  auto unterminated = Summary();
  // Overwrites the whole 65-byte field, so the name has no terminator inside it.
  memset(unterminated->GetRecord(nullptr)->serviceName, 'x', 65);
  EXPECT_EQ(registry_->Add(unterminated.get(), 1), kCmErrRegistryAdd);
  auto wrong_size = Summary();
  // One less than the required 940: the size field is checked although the rest of the record is
  // sound.
  wrong_size->GetRecord(nullptr)->size = 939;
  EXPECT_EQ(registry_->Add(wrong_size.get(), 1), kCmErrRegistryAdd);
  EXPECT_EQ(registry_->Add(nullptr, 1), kCmErrRegistryAdd);
  // A key separator would store the record under a key inside another, where no walk looks.
  for (TestRecordSpec nested : {TestRecordSpec{.name = "Outer\\Inner"},
                                TestRecordSpec{.type = "S\\MA"},
                                TestRecordSpec{.version = "1.0\\"}}) {
    EXPECT_EQ(Add(nested), kCmErrRegistryAdd) << nested.name << nested.type << nested.version;
  }
  // Only the record with the 127-character name was stored; each refusal left no subkey behind.
  EXPECT_EQ(SubkeyCount(), 1u);
  EXPECT_EQ(Walk(nullptr).size(), 1u);
  EXPECT_TRUE(MutexFree());
}

TEST_F(ServicesRegistryTest, VolatileRecordsGoWithABoot) {
  // The last argument is the persistent flag: 1 for a record that survives the boot, 0 for a
  // volatile one.
  ASSERT_EQ(Add({.name = "Kept"}, 1), 0u);
  ASSERT_EQ(Add({.name = "Gone"}, 0), 0u);
  EXPECT_EQ(Walk(nullptr).size(), 2u);
  kel::CurrentMachine()->SimulateBoot();
  // The same registry object goes on working after the simulated boot, and its next walk sees only
  // the persistent record.
  EXPECT_EQ(Walk(nullptr), std::vector<std::string>{"Kept"});
}

TEST_F(ServicesRegistryTest, SecondFindForUpdateWaitsAndTimesOut) {
  ASSERT_EQ(Add({}), 0u);
  ServiceKey key = Key();
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  // This thread now owns the mutex and keeps it through both parts of the test, until its Update
  // near the end.
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);

  kel::SetTimeScale(1000);  // 60,000 ms pass in about 60 ms
  // The second find must come from another thread, since the owner itself would be granted the
  // mutex again without waiting.
  std::thread other([&] {
    RegistryPosition* p = nullptr;
    SMNtServiceSummary* s = nullptr;
    const uint64_t start = kel::NowMs();
    EXPECT_EQ(registry_->FindForUpdate(&key, &p, &s), kCmErrRegistryMutexGrant);
    // NowMs follows the same time scale as the wait, so about 60 ms of real time reads as 60,000
    // here.
    EXPECT_GE(kel::NowMs() - start, 60000u);
    // Adding takes the mutex too.
    EXPECT_EQ(Add({.name = "Blocked"}), kCmErrRegistryMutexGrant);
  });
  other.join();
  // Back to real time before the next waiter starts: at 1000 times the speed its wait could run
  // out after about 60 ms, before this thread has updated.
  kel::SetTimeScale(1);

  std::atomic<bool> started{false}, updated{false}, got{false};
  std::thread waiter([&] {
    RegistryPosition* p = nullptr;
    SMNtServiceSummary* s = nullptr;
    started = true;
    ASSERT_EQ(registry_->FindForUpdate(&key, &p, &s), 0u);
    // Granted only once the holder's update is done, and sees it.
    EXPECT_TRUE(updated);
    got = true;
    EXPECT_EQ(s->GetRecord(nullptr)->useCount, 1u);
    EXPECT_EQ(registry_->Update(p, s), 0u);
    delete s;
  });
  // started only tells that the waiter is about to call. Whether it is already blocked or asks
  // later, it must find the count written below.
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return started.load(); }));
  summary->GetRecord(nullptr)->useCount = 1;
  // Set before Update, not after it: Update releases the mutex, and the waiter may run and check
  // the flag before Update has returned here.
  updated = true;
  EXPECT_EQ(registry_->Update(position, summary), 0u);
  waiter.join();
  // A failed assertion inside the thread ends only its lambda, so this confirms that the waiter
  // got past its find.
  EXPECT_TRUE(got);
  delete summary;
}

TEST_F(ServicesRegistryTest, MutexOfAThreadThatEndedIsGranted) {
  ASSERT_EQ(Add({}), 0u);
  ServiceKey key = Key();
  std::thread dies([&] {
    RegistryPosition* p = nullptr;
    SMNtServiceSummary* s = nullptr;
    ASSERT_EQ(registry_->FindForUpdate(&key, &p, &s), 0u);
    // Ends without Update: the walk and the key stay with it, the mutex is abandoned.
    registry_->CloseEnum(p, s);
    // CloseEnum and Close give back the walk and the key but do not touch the mutex, so the thread
    // ends as its owner.
    registry_->Close();
  });
  // The mutex counts as abandoned only once its thread has ended, so the find below has to come
  // after the join.
  dies.join();
  SMNtServiceSummary* found = nullptr;
  // Find is granted the abandoned mutex and releases it again, which leaves it free for the probe
  // below.
  EXPECT_EQ(registry_->Find(&key, &found), 0u);
  delete found;
  EXPECT_TRUE(MutexFree());
}

TEST_F(ServicesRegistryTest, OpenAndCloseAreCounted) {
  // A close too many is harmless and must not push the count below 0, or the opens that follow
  // would be miscounted.
  EXPECT_EQ(registry_->Close(), 0u);  // not open: nothing to do
  EXPECT_EQ(registry_->Open(), 0u);
  EXPECT_EQ(registry_->Open(), 0u);
  EXPECT_EQ(registry_->Close(), 0u);
  // Still open: an enumeration works on the shared key.
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  // Two opens and one close leave one use. The answer is the end of the records, not a failure to
  // enumerate, so the key is still open.
  EXPECT_EQ(registry_->OpenEnum(&position, &summary), kCmErrRegistryNoMoreRecords);
  EXPECT_EQ(position, nullptr);
  EXPECT_EQ(summary, nullptr);
  EXPECT_EQ(registry_->Close(), 0u);
  // The close before this one gave up the last use, so this one meets a registry that is not open
  // and answers 0 again.
  EXPECT_EQ(registry_->Close(), 0u);
}

TEST_F(ServicesRegistryTest, RegistryOfAMachineWithoutTheKeyCreatesIt) {
  HKEY key = 0;
  // The test makes no key itself: the fixture's call of New has created it on the fresh machine.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, KEY_READ, &key), 0);
  RegCloseKey(key);
  // The key made by another name's spelling is the same key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Kelmarsden\\Connection Manager\\1.0\\Services", 0, KEY_READ,
                          &key),
            0);
  RegCloseKey(key);
}

// Stands outside the fixture because SetUp would call New, and so make the mutex, before the
// foreign object could take its name.
TEST(ServicesRegistryConstructionTest, MutexHeldByAnotherAccountFailsConstruction) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object of another account";
  TempMachine machine;
  // Another account got the name first: its object is never used.
  const std::string shm = kel::NamedMutexShmName(kServicesMutexName);
  // O_EXCL makes the call fail if the object exists already, so the one tested is certainly the
  // one made here.
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Giving the object to another account is what needs root, hence the skip above.
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  uint32_t code = 0;
  EXPECT_EQ(ServicesRegistry::New(&code), nullptr);
  EXPECT_EQ(code, kCmErrRegistryMutexCreate);
  // With the foreign object removed the name is free, and the same call of New now succeeds and
  // resets code to 0.
  shm_unlink(shm.c_str());
  std::unique_ptr<ServicesRegistry> registry(ServicesRegistry::New(&code));
  EXPECT_NE(registry, nullptr);
  EXPECT_EQ(code, 0u);
}

// This ABI gives each destructor two slots (testing/vtable_slot.h).
template <class M>
size_t Slot(M member) {
  return kel::testing::VtableIndex(member);
}

TEST(ServicesRegistrySlotsTest, VirtualOrderIsTheContract) {
  using B = ServicesRegistryBase;
  // Slots count from 0. The two destructor entries push the operations after it one further: Add,
  // seventh in the contract's list, has index 7 instead of 6.
  EXPECT_EQ(Slot(&B::Close), 0u);
  EXPECT_EQ(Slot(&B::OpenEnum), 1u);
  EXPECT_EQ(Slot(&B::CloseEnum), 2u);
  EXPECT_EQ(Slot(&B::Next), 3u);
  EXPECT_EQ(Slot(&B::Open), 4u);
  // Slots 5 and 6: the destructor (this ABI gives it two entries).
  EXPECT_EQ(Slot(&B::Add), 7u);
  EXPECT_EQ(Slot(&B::Walk), 8u);
  EXPECT_EQ(Slot(&B::Find), 9u);
  EXPECT_EQ(Slot(&B::FindForUpdate), 10u);
  EXPECT_EQ(Slot(&B::Delete), 11u);
  EXPECT_EQ(Slot(&B::Update), 12u);

  using S = ServiceSummaryBase;  // destructor first
  // The destructor's two entries take slots 0 and 1, so the first operation is at 2.
  EXPECT_EQ(Slot(&S::ReleaseRequester), 2u);
  EXPECT_EQ(Slot(&S::ReleaseResponder), 3u);
  EXPECT_EQ(Slot(&S::NewRequester), 4u);
  EXPECT_EQ(Slot(&S::NewResponder), 5u);

  // The destructor comes first here too, which puts Run at 2.
  EXPECT_EQ(Slot(&SMTsaResponderBase::Run), 2u);

  using P = PortmapServiceBase;  // destructor first
  EXPECT_EQ(Slot(&P::Remove), 2u);
  EXPECT_EQ(Slot(&P::Get), 3u);
  EXPECT_EQ(Slot(&P::Lookup), 4u);
  EXPECT_EQ(Slot(&P::Set), 5u);
}

}  // namespace
