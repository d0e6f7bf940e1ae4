// kelrsf builds a message database from a source of its own; keldb reads it back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "corelib/base/path_record.h"
#include "corelib/db/control_database.h"
#include "corelib/db/ct_engine.h"
#include "corelib/db/db_notify.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace {

// Runs a command line; its standard output and exit status.
std::string RunCommand(const std::string& command, int* status) {
  // Standard error is captured just when the command itself redirects it with 2>&1. If popen
  // fails, the status stays as the caller set it.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[256];
  while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) out += chunk;
  // pclose waits for the command to end and returns its wait status; death by a signal is reported
  // as -1.
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST(KeldbTools, ABuiltMessageDatabaseReadsBack) {
  kel::testing::TempDir drive;
  kel::testing::MachineOptions options;
  options.extra["drives.C"] = drive.path();
  kel::testing::TempMachine machine(options);
  {
    // Leaving the block closes the stream, which writes the text out before kelrsf reads the file.
    std::ofstream source(drive.path() + "/messages.txt");
    // The source gets a backslash and a t, which kelrsf turns into a real tab. The remark and the
    // stamp are not counted as records, which leaves text, header and marker as the three reported
    // below.
    source << "# a small database\nstamp 4.0a\ntext 1 7 \"seven\\tand a tab\"\n"
              "header 0x80018 5 0x80000 0x80018 0\nmarker 9 0x80003\n";
  }
  int status = -1;
  const std::string out = RunCommand(std::string(KEL_RSF) + " " + drive.path() + "/messages.txt " + drive.path() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("3 records, stamp 4.0a"), std::string::npos) << out;

  const std::string db = std::string(KEL_DB) + " ";
  // Five letters, the tab, nine more characters and a terminating zero make the 16 bytes.
  EXPECT_EQ(RunCommand(db + "msg " + drive.path() + " 1 7", &status), "type 1 id 0x7, 16 bytes: \"seven\tand a tab\"\n");
  EXPECT_EQ(status, 0);
  // The four numbers of the header line come back as 32-bit words, low byte first: 5 is 05000000,
  // 0x80000 is 00000800, 0x80018 is 18000800, and the last is zero.
  EXPECT_EQ(RunCommand(db + "msg " + drive.path() + " 16 0x80018", &status),
            "type 16 id 0x80018, 16 bytes: 05000000000008001800080000000000\n");
  // Not stored but built in: still answered; neither: status 1.
  EXPECT_NE(RunCommand(db + "msg " + drive.path() + " 32 0x150000", &status).find("Resource File Error"), std::string::npos);
  EXPECT_EQ(status, 0);
  EXPECT_NE(RunCommand(db + "msg " + drive.path() + " 1 8", &status).find("not found (RSC-1)"), std::string::npos);
  EXPECT_EQ(status, 1);

  const std::string info = RunCommand(db + "info " + drive.path() + "/HOLFNDX.RSF", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("index, node size 512"), std::string::npos) << info;
  EXPECT_NE(info.find("    4 keys"), std::string::npos) << info;  // three records and the stamp
  // An index key is the type followed by the id, both as 32-bit words with the low byte first:
  // here type 1, id 7.
  EXPECT_NE(info.find("0100000007000000 -> "), std::string::npos) << info;

  // A bad source line writes nothing.
  {
    std::ofstream source(drive.path() + "/bad.txt");
    source << "text 1 oops \"x\"\n";
  }
  RunCommand(std::string(KEL_RSF) + " " + drive.path() + "/bad.txt " + drive.path() + "/other 2>&1", &status);
  EXPECT_EQ(status, 2);
}


// Saves users first..first+count-1 of one writer, each in an exclusive section of its own that
// waits for the other writer's.
bool SaveUsers(int first, int count) {
  using namespace corelib;
  PathRecord path;
  PATH_InitDefault(&path);
  PATH_SetText(&path, "C:\\kel\\db");
  ControlDatabase* db = DB_NewControlDatabase(&path, "4.0a", 0, ".KVD");
  PATH_Destroy(&path);
  bool ok = DB_OpenFiles(&db->base) == nullptr;
  RecordSet set;
  DBNOTIFY_NewSet(&set, &db->base, kNotifyKeyOffset);
  for (int id = first; ok && id < first + count; ++id) {
    ok = DB_BeginExclusive(&db->base) == nullptr;
    RS_Clear(&set);
    // The buffer is reused for the next user, so it is zeroed to keep bytes of the previous one
    // out of the record.
    std::memset(set.working->buffer, 0, kNotifyRecordSize);
    std::snprintf(reinterpret_cast<char*>(set.working->buffer), 257, "KELDOM\\user%d", id);
    PutLittle16(set.working->buffer + 382, static_cast<uint16_t>(id + kNotifyKeyBase));
    set.working->buffer[384] = 2;
    ErrorObject* error = ok ? RS_Save(&set) : nullptr;
    ok = ok && error == nullptr;
    EH_Free(error);
    // DB_EndExclusive stands on the left of the && so that it runs after a failed save too;
    // otherwise the other writer would go on waiting for this section.
    ok = DB_EndExclusive(&db->base) == nullptr && ok;
  }
  RS_Destroy(&set);
  EH_Free(DB_Close(&db->base));
  DB_Free(&db->base);
  return ok;
}

// The database passes through several processes in turn: this one creates it with one library
// record, two forked writers add users, and keldb dumps and checks it. Then this process damages
// one record on purpose, and keldb has to find and correct that. The engine is freed here before
// another process takes over.
TEST(KeldbTools, TwoWritersInTurnThenDumpAndCheck) {
  using namespace corelib;
  kel::testing::TempDir drive;
  kel::testing::MachineOptions options;
  options.extra["drives.C"] = drive.path();
  // The program directory, where the check finds its entry texts.
  const std::string programs(KEL_DB);
  options.extra["drives.D"] = programs.substr(0, programs.rfind('/'));
  kel::testing::TempMachine machine(options);
  CT_Free();
  ASSERT_EQ(CT_Init(3, 132, 4), 0);
  {
    PathRecord path;
    PATH_InitDefault(&path);
    PATH_SetText(&path, "C:\\kel\\db");
    ControlDatabase* db = DB_NewControlDatabase(&path, "4.0a", 0, ".KVD");
    PATH_Destroy(&path);
    ASSERT_EQ(ControlDatabase_Create(db), nullptr);
    RecordSet set;
    DBMEDIA_LIB_NewSet(&set, &db->base, kMediaLibKeyOffset);
    std::strcpy(reinterpret_cast<char*>(set.working->buffer), "WEEKLY");
    set.working->buffer[25] = 1;
    ASSERT_EQ(RS_Save(&set), nullptr);
    RS_Destroy(&set);
    while (db->base.exclusive_count > 0) ASSERT_EQ(DB_EndExclusive(&db->base), nullptr);
    // The sections are ended before the close, so that none is left for the writers to wait on.
    EH_Free(DB_CloseAll(&db->base));
    DB_Free(&db->base);
  }
  // Freed before the fork, so that the children do not inherit a running engine; they start their
  // own with CT_Init.
  CT_Free();
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    if (writers[w] == 0) {
      CT_Init(3, 132, 4);
      // The ids are 11 to 35 for the first writer and 111 to 135 for the second, so they do not
      // collide and add up to the 50 users counted below. _exit ends the child without running the
      // parent's destructors or the remaining tests.
      _exit(SaveUsers(11 + 100 * w, 25) ? 0 : 1);
    }
  }
  for (pid_t writer : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string db = std::string(KEL_DB) + " ";
  const std::string dir = drive.path() + "/kel/db";
  int status = -1;
  const std::string dump = RunCommand(db + "dump " + dir, &status);
  EXPECT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("\nDBMEDIA_LIB\n\n  Library name          :  WEEKLY"), std::string::npos) << dump;
  int users = 0;
  for (size_t at = dump.find("\nDBNOTIFY\n"); at != std::string::npos; at = dump.find("\nDBNOTIFY\n", at + 1)) ++users;
  EXPECT_EQ(users, 50);
  EXPECT_NE(dump.find("User Name      :  KELDOM\\user135"), std::string::npos);
  const std::string check = RunCommand(db + "check " + dir, &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("Problems found: 0\nProblems corrected: 0\n"), std::string::npos) << check;

  // A key that disagrees with its record: found and corrected (1), then nothing (0).
  CT_Init(3, 132, 4);
  {
    PathRecord path;
    PATH_InitDefault(&path);
    PATH_SetText(&path, "C:\\kel\\db");
    ControlDatabase* scd = DB_NewControlDatabase(&path, "4.0a", 0, ".KVD");
    PATH_Destroy(&path);
    ASSERT_EQ(DB_OpenFiles(&scd->base), nullptr);
    ASSERT_EQ(DB_BeginExclusive(&scd->base), nullptr);
    RecordSet set;
    DBNOTIFY_NewSet(&set, &scd->base, kNotifyKeyOffset);
    // The lookup key goes into the same two bytes that SaveUsers fills, at offset 382.
    PutLittle16(set.working->buffer + 382, 111);
    ASSERT_EQ(RS_FindExact(&set), nullptr);
    PutLittle16(set.working->buffer + 382, 999);
    // DREC_Write changes the record without going through RS_Save, so the index still leads to it
    // under 111 while the record itself now says 999.
    ASSERT_EQ(DREC_Write(set.working), nullptr);
    RS_Destroy(&set);
    ASSERT_EQ(DB_EndExclusive(&scd->base), nullptr);
    EH_Free(DB_Close(&scd->base));
    DB_Free(&scd->base);
  }
  // The files are closed and the engine is freed by now, so keldb works on what is stored on disk.
  CT_Free();
  const std::string repaired = RunCommand(db + "check " + dir, &status);
  EXPECT_EQ(status, 1) << repaired;
  EXPECT_NE(repaired.find("Problem 4"), std::string::npos) << repaired;
  EXPECT_NE(repaired.find("Problem numbers: 4\n"), std::string::npos) << repaired;
  RunCommand(db + "check " + dir, &status);
  EXPECT_EQ(status, 0);
  // No database there: an error.
  RunCommand(db + "check " + drive.path() + " 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
