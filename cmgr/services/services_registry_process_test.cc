// The services registry shared by processes: records, updates and the mutex across them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/services/testdata/registry_helpers.h"
#include "cmgr/services/testdata/test_records.h"
#include "platform/win32/sync/mutex.h"
#include "testing/temp_machine.h"

// POSIX leaves this declaration to the program. Passing it to the spawn gives the child this
// process's environment.
extern char** environ;

namespace {

using kel::testing::TempMachine;

// The child program on this test's machine; its output read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, which is where Line gets its
    // text from.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), KEL_SERVICES_CHILD);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KEL_SERVICES_CHILD, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While this process kept a write end open, reading would never reach the end of the pipe,
    // even after the child had gone.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  // Join sets pid_ to -1, so a child already waited for is not signalled again; one still running
  // is killed and reaped, for instance after a failed assertion.
  ~Child() {
    if (pid_ > 0) Kill();
    if (out_) fclose(out_);
  }
  // Blocks until the child has written a whole line or ended. A line of more than 511 characters
  // comes back in pieces.
  std::string Line() {
    char buf[512];
    if (!fgets(buf, sizeof buf, out_)) return "<eof>";
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Gives the raw wait status, which is 0 only for a normal exit with code 0.
  int Join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void Kill() {
    // SIGKILL cannot be caught, so the child runs no clean-up and whatever mutex it holds stays
    // unreleased.
    kill(pid_, SIGKILL);
    Join();
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Reads to the end before joining: a child blocked on a full pipe would otherwise never exit.
std::string RunChild(std::vector<std::string> args) {
  Child child(std::move(args));
  std::string all, line;
  while ((line = child.Line()) != "<eof>") all += line + "\n";
  EXPECT_EQ(child.Join(), 0);
  return all;
}

class ServicesRegistryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t code = 0;
    registry_.reset(ServicesRegistry::New(&code));
    ASSERT_NE(registry_, nullptr);
  }
  void TearDown() override {
    registry_.reset();
    // Every process has closed the registry or ended, a killed one too: its mutex is gone.
    EXPECT_EQ(kel::RemoveNamedObjectsForTesting(), 0);
  }
  uint32_t UseCount(const char* name) { return StoredUseCount(registry_.get(), name); }

  TempMachine machine_;
  std::unique_ptr<ServicesRegistry> registry_;
};

TEST_F(ServicesRegistryProcessTest, RecordsOfOneProcessAreListedFoundAndUpdatedByAnother) {
  EXPECT_EQ(RunChild({"add", "Alpha", "3", "1"}), "add 00000000\n");
  EXPECT_EQ(RunChild({"add", "Beta", "0", "0"}), "add 00000000\n");
  std::vector<std::string> names;
  ASSERT_EQ(registry_->Walk(&CollectNames, nullptr, &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
  // The lower-case name finds "Alpha" because finding ignores case.
  EXPECT_EQ(UseCount("alpha"), 3u);

  ServiceKey key = Key("Alpha");
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  summary->GetRecord(nullptr)->useCount = 4;
  ASSERT_EQ(registry_->Update(position, summary), 0u);
  // Update frees the position but leaves the summary with the caller.
  delete summary;
  EXPECT_EQ(RunChild({"count", "Alpha"}), "count 4\n");
  EXPECT_EQ(RunChild({"list"}), "name Alpha\nname Beta\nend 00000000\n");
  // This process's record replaced by the other.
  EXPECT_EQ(RunChild({"add", "Alpha", "0", "1"}), "add fffe040a\n");
}

TEST_F(ServicesRegistryProcessTest, UpdatesOfTwoProcessesAreSerialised) {
  TestRecordSpec spec;
  spec.name = "Shared";
  std::unique_ptr<SMNtServiceSummary> mine;
  {
    uint32_t code = 0;
    mine.reset(SMNtServiceSummary::New(NewTestRecord(spec), &code));
  }
  ASSERT_EQ(registry_->Add(mine.get(), 1), 0u);

  Child child({"bump", "Shared", "300"});
  // Waiting for this line makes sure the child owns the mutex before the find below asks for it.
  ASSERT_EQ(child.Line(), "held");
  ServiceKey key = Key("Shared");
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  // The find waited for the other process, however soon it came: its update was written first.
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 1u);
  ++summary->GetRecord(nullptr)->useCount;
  ASSERT_EQ(registry_->Update(position, summary), 0u);
  delete summary;
  EXPECT_EQ(child.Line(), "updated 00000000");
  EXPECT_EQ(child.Join(), 0);
  // The count goes from 0 to 1 in the child and from 1 to 2 here; a lost update would leave 1.
  EXPECT_EQ(UseCount("Shared"), 2u);
}

TEST_F(ServicesRegistryProcessTest, AProcessKilledHoldingTheMutexBlocksNobody) {
  EXPECT_EQ(RunChild({"add", "Shared", "5", "1"}), "add 00000000\n");
  Child child({"hang", "Shared"});
  ASSERT_EQ(child.Line(), "held");
  child.Kill();
  const auto start = std::chrono::steady_clock::now();
  ServiceKey key = Key("Shared");
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* summary = nullptr;
  ASSERT_EQ(registry_->FindForUpdate(&key, &position, &summary), 0u);
  // Two seconds is far below the 60,000 ms wait, so passing means the dead owner's mutex was
  // granted promptly rather than after a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The child was killed between its find and its update, so the stored count is still the 5 it
  // was added with; the update below makes it 6.
  EXPECT_EQ(summary->GetRecord(nullptr)->useCount, 5u);
  ++summary->GetRecord(nullptr)->useCount;
  EXPECT_EQ(registry_->Update(position, summary), 0u);
  delete summary;
  // And the next process after it.
  EXPECT_EQ(RunChild({"count", "Shared"}), "count 6\n");
}

}  // namespace
