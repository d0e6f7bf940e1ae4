// The dump and check of a whole System Control Database, and the check repairing what a writer
// killed at any of its writes left behind.
#include "corelib/db/control_walk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/db_notify.h"
#include "corelib/db/engine_files.h"
#include "corelib/db/password_scrambler.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// The flush has to come first: a memory stream brings its text pointer and size up to date only on
// a flush or a close.
std::string Captured(FILE* stream, char** text, size_t* size) {
  std::fflush(stream);
  return std::string(*text, *size);
}

// Gives each test its own drive C in a temporary directory and an engine started afresh. The
// helpers open and close the database themselves, so between them no files are held and a forked
// writer can work on the same path.
class ControlWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = drive_.path();
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    // CT_Init refuses an engine that is already ready, so whatever an earlier test left is dropped
    // first.
    CT_Free();
    ASSERT_EQ(CT_Init(3, 132, 4), 0);
    PATH_InitDefault(&path_);
    PATH_SetText(&path_, "C:\\kel\\db");
  }
  void TearDown() override {
    PATH_Destroy(&path_);
    CT_Free();
  }
  // A fresh 4.0a database with one active library, closed.
  void Create() {
    // Removing the old directory lets one test call this repeatedly, as the kill loop does before
    // each run.
    system(("rm -rf " + drive_.path() + "/kel").c_str());
    ControlDatabase* db = DB_NewControlDatabase(&path_, "4.0a", 0, ".KVD");
    ASSERT_EQ(ControlDatabase_Create(db), nullptr);
    RecordSet set;
    DBMEDIA_LIB_NewSet(&set, &db->base, kMediaLibKeyOffset);
    std::strcpy(reinterpret_cast<char*>(set.working->buffer), "WEEKLY");
    set.working->buffer[25] = 1;
    ASSERT_EQ(RS_Save(&set), nullptr);
    RS_Destroy(&set);
    while (db->base.exclusive_count > 0) ASSERT_EQ(DB_EndExclusive(&db->base), nullptr);
    EH_Free(DB_CloseAll(&db->base));
    DB_Free(&db->base);
  }
  // Runs fn(db, set) on a DBNOTIFY set of the database, its files open, in an exclusive section.
  template <typename Fn>
  void WithNotify(Fn fn) {
    ControlDatabase* db = DB_NewControlDatabase(&path_, "4.0a", 0, ".KVD");
    ASSERT_EQ(DB_OpenFiles(&db->base), nullptr);
    ASSERT_EQ(DB_BeginExclusive(&db->base), nullptr);
    RecordSet set;
    DBNOTIFY_NewSet(&set, &db->base, kNotifyKeyOffset);
    fn(&db->base, &set);
    // Teardown runs opposite to setup: the set first, then the section, then the files, and the
    // database object last.
    RS_Destroy(&set);
    EH_Free(DB_EndExclusive(&db->base));
    EH_Free(DB_Close(&db->base));
    DB_Free(&db->base);
  }
  // The check's counters (problems, corrected) and its problem numbers.
  std::pair<uint32_t, uint32_t> Check(std::string* text = nullptr) {
    char* out = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&out, &size);
    CheckReport report;
    CheckReport_Init(&report, stream);
    ControlDatabase* db = nullptr;
    ErrorObject* error = SCD_OpenAny(&path_, &db);
    EXPECT_EQ(error, nullptr);
    EH_Free(error);
    // A failed open leaves db null; the expectation has then already failed, and the counters come
    // back as they were initialised.
    if (db != nullptr) {
      error = SCD_CheckAll(db, &report);
      EXPECT_EQ(error, nullptr);
      EH_Free(error);
      DB_Free(&db->base);
    }
    // The text is copied while the stream is still open; the buffer itself may be freed only after
    // fclose.
    if (text != nullptr) *text = Captured(stream, &out, &size);
    CheckReport_Destroy(&report);
    std::fclose(stream);
    std::free(out);
    return {report.problem_count, report.corrected_count};
  }

  kel::testing::TempDir drive_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  PathRecord path_;
};

// Builds the record from zeroes. The copy stops at 256 bytes, so byte 256 stays zero and ends the
// longest name. The identifier is stored with kNotifyKeyBase added.
void SetUser(RecordSet* set, int id, const std::string& name) {
  std::memset(set->working->buffer, 0, kNotifyRecordSize);
  std::strncpy(reinterpret_cast<char*>(set->working->buffer), name.c_str(), 256);
  PutLittle16(set->working->buffer + 382, static_cast<uint16_t>(id + kNotifyKeyBase));
  set->working->buffer[384] = 2;
  set->working->length = kNotifyRecordSize;
}

// The clear sets this apart from the update in RunStep, which saves on top of a record it has just
// found.
ErrorObject* SaveUser(RecordSet* set, int id, const std::string& name) {
  RS_Clear(set);
  SetUser(set, id, name);
  return RS_Save(set);
}

// The user of an identifier as the index finds it, or "" when none.
std::string FindUser(RecordSet* set, int id) {
  RS_Clear(set);
  // The set is keyed on the identifier, so the name may stay blank here; the name returned below
  // comes from the record that was found.
  SetUser(set, id, "");
  ErrorObject* error = RS_FindExact(set);
  if (error != nullptr) {
    EH_Free(error);
    return "";
  }
  return reinterpret_cast<const char*>(set->working->buffer);
}

TEST_F(ControlWalkTest, DumpShowsEveryTypeInKeyOrderAndCheckFindsNothingInASoundDatabase) {
  Create();
  WithNotify([](Database* db, RecordSet* set) {
    // 20 is saved before 12, so the order expected in the dump must come from the index and not
    // from the order of saving.
    ASSERT_EQ(SaveUser(set, 20, "KELDOM\\second"), nullptr);
    ASSERT_EQ(SaveUser(set, 12, "KELDOM\\first"), nullptr);
    RecordSet system;
    DBSYSTEM_NewSet(&system, db, kNotifyKeyOffset);
    ScramblePassword("hidden!", system.working->buffer + 261);
    ASSERT_EQ(RS_Save(&system), nullptr);
    RS_Destroy(&system);
  });
  ControlDatabase* db = nullptr;
  ASSERT_EQ(SCD_OpenAny(&path_, &db), nullptr);
  char* out = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&out, &size);
  ASSERT_EQ(SCD_DumpAll(db, stream), nullptr);
  const std::string dump = Captured(stream, &out, &size);
  std::fclose(stream);
  std::free(out);
  DB_Free(&db->base);
  // The newline that opens each pattern is the one SCD_DumpAll writes before the type name, which
  // ties the match to the start of an entry.
  const size_t library = dump.find("\nDBMEDIA_LIB\n\n  Library name          :  WEEKLY");
  const size_t system = dump.find("\nDBSYSTEM\n  User name");
  const size_t first = dump.find("\nDBNOTIFY\n\n  Identifier     :  12");
  const size_t second = dump.find("\nDBNOTIFY\n\n  Identifier     :  20");
  ASSERT_NE(library, std::string::npos) << dump;
  ASSERT_NE(system, std::string::npos) << dump;
  ASSERT_NE(first, std::string::npos) << dump;
  ASSERT_NE(second, std::string::npos) << dump;
  EXPECT_LT(library, system);
  EXPECT_LT(system, first);
  EXPECT_LT(first, second);
  // The password may appear in the dump only masked, not in clear.
  EXPECT_EQ(dump.find("hidden!"), std::string::npos);
  EXPECT_NE(dump.find("Password              :  *******\n"), std::string::npos);

  std::string text;
  EXPECT_EQ(Check(&text), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(text, "");
}

TEST_F(ControlWalkTest, CheckReplacesAKeyThatDisagreesWithItsRecordOnce) {
  Create();
  WithNotify([](Database*, RecordSet* set) {
    ASSERT_EQ(SaveUser(set, 12, "KELDOM\\moved"), nullptr);
    // The record says 30 while its key says 12.
    PutLittle16(set->working->buffer + 382, 130);
    // DREC_Write stores the record without going through RS_Save, so the index keeps its key for
    // 12 while the bytes on disk now hold 130, which reads as 30.
    ASSERT_EQ(DREC_Write(set->working), nullptr);
  });
  std::string text;
  EXPECT_EQ(Check(&text), (std::pair<uint32_t, uint32_t>{1, 1}));
  EXPECT_NE(text.find("DBNOTIFY"), std::string::npos);
  EXPECT_NE(text.find("Identifier     :  30"), std::string::npos) << text;
  // A second check that counts nothing proves the repair was stored and not merely reported.
  EXPECT_EQ(Check(), (std::pair<uint32_t, uint32_t>{0, 0}));
  WithNotify([](Database*, RecordSet* set) {
    EXPECT_EQ(FindUser(set, 12), "");
    EXPECT_EQ(FindUser(set, 30), "KELDOM\\moved");
  });
}

// ---- a writer killed at each of its writes ----

// The writer's steps, each in an exclusive section of its own.
struct Step {
  char op;  // 's' save a new user, 'u' update (to_id, name), 'd' delete
  int id, to_id;
  const char* name;
};
// The mix covers an update that changes the key (13 becomes 40), a delete (12) and an update that
// keeps its key (14). After all eight steps the users 11, 14, 15 and 40 remain.
const Step kSteps[] = {
    {'s', 11, 0, "KELDOM\\a"}, {'s', 12, 0, "KELDOM\\b"}, {'s', 13, 0, "KELDOM\\c"},
    {'s', 14, 0, "KELDOM\\d"}, {'u', 13, 40, "KELDOM\\c2"}, {'d', 12, 0, nullptr},
    {'u', 14, 14, "KELDOM\\d2"}, {'s', 15, 0, "KELDOM\\e"},
};
constexpr int kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

ErrorObject* RunStep(RecordSet* set, const Step& step) {
  if (step.op == 's') return SaveUser(set, step.id, step.name);
  RS_Clear(set);
  SetUser(set, step.id, "");
  if (ErrorObject* error = RS_FindExact(set)) return error;
  if (step.op == 'd') return RS_Delete(set);
  // The whole name field is wiped, terminator included, so that no tail of a longer old name
  // survives; the rest of the found record is kept.
  std::memset(set->working->buffer, 0, 257);
  std::strcpy(reinterpret_cast<char*>(set->working->buffer), step.name);
  PutLittle16(set->working->buffer + 382, static_cast<uint16_t>(step.to_id + kNotifyKeyBase));
  return RS_Save(set);
}

// Replays the first steps in memory to give the users that should exist. Model(5) holds 11, 12, 14
// and 40, since the fifth step moved 13 to 40.
std::map<int, std::string> Model(int steps) {
  std::map<int, std::string> users;
  for (int i = 0; i < steps; ++i) {
    const Step& s = kSteps[i];
    if (s.op == 's') users[s.id] = s.name;
    if (s.op == 'd') users.erase(s.id);
    if (s.op == 'u') {
      // Erasing before inserting matters when both identifiers are equal: for 14 to 14 the other
      // order would lose the user.
      users.erase(s.id);
      users[s.to_id] = s.name;
    }
  }
  return users;
}

// The steps that returned, and the writes of a whole run when the child was not killed.
int RunWriter(const PathRecord* path, uint32_t kill_at, uint32_t* writes) {
  // The pipe carries the number of each step as it returns and, after an uninterrupted run, the
  // write total. What was sent before a kill can still be read by the parent.
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    // The child drops the engine state it inherited through fork and starts its own. The fault
    // layer is set in this process only, so the parent's engine never counts or kills.
    CT_Free();
    CT_Init(3, 132, 4);
    FaultEngineFiles faults(PlatformEngineFiles());
    faults.KillAtWrite(kill_at);
    CT_SetFiles(&faults);
    ControlDatabase* db = DB_NewControlDatabase(path, "4.0a", 0, ".KVD");
    if (DB_OpenFiles(&db->base) != nullptr) _exit(3);
    RecordSet set;
    DBNOTIFY_NewSet(&set, &db->base, kNotifyKeyOffset);
    for (int i = 0; i < kStepCount; ++i) {
      if (DB_BeginExclusive(&db->base) != nullptr) _exit(4);
      if (ErrorObject* error = RunStep(&set, kSteps[i])) {
        std::fprintf(stderr, "step %d failed: 0x%X\n", i, error->code);
        _exit(5);
      }
      // A step is reported only after its exclusive section has ended, so a number in the pipe
      // stands for a finished step.
      if (DB_EndExclusive(&db->base) != nullptr) _exit(6);
      if (write(report[1], &i, sizeof(i)) != sizeof(i)) _exit(7);
    }
    const uint32_t total = faults.writes();
    if (write(report[1], &total, sizeof(total)) != sizeof(total)) _exit(7);
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read loop would wait forever once the child
  // is dead.
  close(report[1]);
  std::vector<uint32_t> got;
  uint32_t value;
  while (read(report[0], &value, sizeof(value)) == sizeof(value)) got.push_back(value);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A normal exit means the kill point was not reached, so the last value is the write total and
  // is taken off the step count. After a kill only step numbers are there.
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
    *writes = got.back();
    got.pop_back();
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  return static_cast<int>(got.size());
}

TEST_F(ControlWalkTest, TheCheckRepairsWhatAWriterKilledAtAnyWriteLeft) {
  Create();
  uint32_t total = 0;
  // Kill point 0 is the counting run: all steps return, and its total sets the range of the loop
  // below.
  ASSERT_EQ(RunWriter(&path_, 0, &total), kStepCount);
  ASSERT_GT(total, 10u);
  bool saw_disagreement = false;
  for (uint32_t kill_at = 1; kill_at <= total; ++kill_at) {
    SCOPED_TRACE("killed at write " + std::to_string(kill_at));
    Create();
    uint32_t unused = 0;
    const int done = RunWriter(&path_, kill_at, &unused);
    std::string text;
    Check(&text);
    // Only a problem-4 entry carries the record's dump.
    if (text.find("Identifier     :") != std::string::npos) saw_disagreement = true;
    // The first check may find problems of its own; what counts is that nothing is left for a
    // second one.
    ASSERT_EQ(Check(), (std::pair<uint32_t, uint32_t>{0, 0})) << text;
    // Every step that returned holds; the one in flight left its users as before or after it.
    const auto before = Model(done);
    // With four steps done, the fifth was in flight: before holds 13 and after holds 40 in its
    // place. Each identifier is compared by itself, so either state passes. Once all steps have
    // returned, both models are the same.
    const auto after = Model(done < kStepCount ? done + 1 : done);
    WithNotify([&](Database*, RecordSet* set) {
      for (int id : {11, 12, 13, 14, 15, 40}) {
        const std::string found = FindUser(set, id);
        const std::string was = before.count(id) ? before.at(id) : "";
        const std::string will = after.count(id) ? after.at(id) : "";
        EXPECT_TRUE(found == was || found == will) << "user " << id << ": " << found;
      }
    });
  }
  // Guards the loop itself: unless some kill point left a record and its key in disagreement, that
  // repair was never exercised.
  EXPECT_TRUE(saw_disagreement);
}

}  // namespace
}  // namespace corelib
