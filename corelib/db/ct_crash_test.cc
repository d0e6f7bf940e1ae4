// A process that inserts keys (with splits) and writes records is killed at each of its writes
// in turn; afterwards every insert that had returned is found with its record, walks both ways
// complete, and writing goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/engine_files.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// KeyAt adds 17 modulo the prime 97, so these forty keys are distinct and lie between 1 and 97: 1,
// 18, 35, 52, 69, 86, 6 and so on.
constexpr int kKeys = 40;
constexpr int16_t kIndex = 0;
constexpr int16_t kData = 5;

// The highest byte comes first, so comparing the bytes gives numeric order; 258 becomes 0, 0, 1,
// 2.
std::vector<uint8_t> KeyOf(int i) {
  return {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
          static_cast<uint8_t>(i)};
}
// The length varies with the key so that a mixed-up record shows: 20 gives "record 20***", as 20 %
// 17 is 3.
std::string DataOf(int i) { return "record " + std::to_string(i) + std::string(i % 17, '*'); }

// Keys in an order that splits leaves in the middle and at the ends.
int KeyAt(int step) { return (step * 17) % 97 + 1; }

// The record is allocated and written before its key goes in, so a kill in between leaves a record
// without a key and not a key without its record.
int InsertOne(int i) {
  const std::string data = DataOf(i);
  const uint32_t at = CT_NewVarRecord(kData, static_cast<uint16_t>(data.size()));
  if (at == 0) return CT_State;
  if (CT_WriteVarRecord(kData, at, reinterpret_cast<const uint8_t*>(data.data()),
                        static_cast<uint16_t>(data.size())) != 0) {
    return CT_State;
  }
  return CT_InsertKey(kIndex, KeyOf(i).data(), at);
}

// Runs the writer in a child; returns the keys whose insert had returned, and the writes made.
std::vector<int> RunWriter(uint32_t kill_at, uint32_t* writes) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    CT_Free();
    // One sector per node makes nodes of 128 bytes, which fill and split after few keys.
    CT_Init(3, 40, 1);
    FaultEngineFiles faults(PlatformEngineFiles());
    faults.KillAtWrite(kill_at);
    CT_SetFiles(&faults);
    if (CT_OpenFile(kIndex, "C:\\CRASH.IDX", 0x0002) != 0 || CT_OpenFile(kData, "C:\\CRASH.DAT", 0x0002) != 0) {
      _exit(3);
    }
    for (int step = 0; step < kKeys; ++step) {
      const int i = KeyAt(step);
      if (InsertOne(i) != 0) _exit(4);
      // Sent only once the insert has returned, so the parent can demand each key it receives.
      if (write(report[1], &i, sizeof(i)) != sizeof(i)) _exit(5);
    }
    const uint32_t total = faults.writes();
    if (write(report[1], &total, sizeof(total)) != sizeof(total)) _exit(5);
    _exit(0);
  }
  close(report[1]);
  std::vector<int> done;
  int value;
  while (read(report[0], &value, sizeof(value)) == sizeof(value)) done.push_back(value);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
    *writes = static_cast<uint32_t>(done.back());
    done.pop_back();
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  return done;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
  }
  // The old files are removed because creation is exclusive and would fail on them. Both new files
  // are closed again, leaving the child to open them itself.
  void Fresh() {
    unlink((drive_.path() + "/CRASH.IDX").c_str());
    unlink((drive_.path() + "/CRASH.DAT").c_str());
    CT_Free();
    ASSERT_EQ(CT_Init(3, 40, 1), 0);
    ASSERT_EQ(CT_CreateIndexFile(kIndex, "C:\\CRASH.IDX", 4, 0, 0, 0, 0, 0x0002), 0);
    // Later opens pass 0x0002 for this file: CT_OpenFile adds the variable-length bit from the
    // kind in the header.
    ASSERT_EQ(CT_CreateDataFile(kData, "C:\\CRASH.DAT", 4, 0, 0x0006), 0);
    ASSERT_EQ(CT_CloseFile(kIndex), 0);
    ASSERT_EQ(CT_CloseFile(kData), 0);
  }
  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

TEST_F(CrashTest, EveryReturnedInsertSurvivesAKillAtAnyWrite) {
  Fresh();
  uint32_t total = 0;
  ASSERT_EQ(RunWriter(0, &total).size(), static_cast<size_t>(kKeys));
  ASSERT_GT(total, 100u);
  for (uint32_t kill_at = 1; kill_at <= total; ++kill_at) {
    SCOPED_TRACE("killed at write " + std::to_string(kill_at));
    Fresh();
    uint32_t unused = 0;
    const std::vector<int> done = RunWriter(kill_at, &unused);
    ASSERT_EQ(CT_OpenFile(kIndex, "C:\\CRASH.IDX", 0x0002), 0);
    ASSERT_EQ(CT_OpenFile(kData, "C:\\CRASH.DAT", 0x0002), 0);
    for (int i : done) {
      const uint32_t at = CT_FindKey(kIndex, KeyOf(i).data());
      ASSERT_NE(at, 0u) << "key " << i << " state " << CT_State;
      // The longest record here has 25 bytes, a two-digit key with 16 stars, so 200 is ample.
      std::vector<uint8_t> data(200);
      ASSERT_EQ(CT_ReadVarRecord(kData, at, data.data(), 200), 0) << i;
      ASSERT_EQ(std::string(data.begin(), data.begin() + CT_VarRecordLength(kData, at)), DataOf(i));
    }
    // Walks both ways see the same keys, in order.
    std::vector<uint8_t> key(4, 0), found(4);
    std::vector<std::vector<uint8_t>> forward, backward;
    // The key just found is also the starting point of the next call. The limit of 200 inside
    // stops a damaged chain that runs in a circle, since at most 40 keys exist.
    for (uint32_t at = CT_FindKeyAtLeast(kIndex, key.data(), found.data()); at != 0;
         at = CT_NextKey(kIndex, found.data())) {
      forward.push_back(found);
      ASSERT_LT(forward.size(), 200u);
    }
    // The walk ends on 0 both at the end of the index and on an error; the state tells them apart.
    ASSERT_EQ(CT_State, 0);
    const std::vector<uint8_t> top(4, 0xFF);
    for (uint32_t at = CT_FindKeyAtMost(kIndex, top.data(), found.data()); at != 0;
         at = CT_PrevKey(kIndex, found.data())) {
      backward.push_back(found);
      ASSERT_LT(backward.size(), 200u);
    }
    ASSERT_EQ(CT_State, 0);
    // There may be one key more than reported, because the insert in flight can have gone in
    // before the kill.
    ASSERT_GE(forward.size(), done.size());
    ASSERT_EQ(std::vector<std::vector<uint8_t>>(backward.rbegin(), backward.rend()), forward);
    for (size_t k = 1; k < forward.size(); ++k) ASSERT_LT(forward[k - 1], forward[k]);
    // Writing goes on: the keys the writer did not finish go in.
    const std::set<int> present(done.begin(), done.end());
    for (int step = 0; step < kKeys; ++step) {
      const int i = KeyAt(step);
      if (present.count(i)) continue;
      // For that same key the insert may answer state 2 instead of 0, as it is already in the
      // index though the writer never reported it.
      const int16_t state = InsertOne(i);
      ASSERT_TRUE(state == 0 || state == 2) << i << " state " << state;
    }
    for (int step = 0; step < kKeys; ++step) ASSERT_NE(CT_FindKey(kIndex, KeyOf(KeyAt(step)).data()), 0u);
    ASSERT_EQ(CT_CloseFile(kIndex), 0);
    ASSERT_EQ(CT_CloseFile(kData), 0);
  }
  CT_Free();
}

}  // namespace
}  // namespace corelib
