// kelrsf builds a message database from a source of its own; keldb reads it back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/temp_machine.h"

namespace {

// Runs a command line; its standard output and exit status.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[256];
  while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) out += chunk;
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
    std::ofstream source(drive.path() + "/messages.txt");
    source << "# a small database\nstamp 4.0a\ntext 1 7 \"seven\\tand a tab\"\n"
              "header 0x80018 5 0x80000 0x80018 0\nmarker 9 0x80003\n";
  }
  int status = -1;
  const std::string out = RunCommand(std::string(KEL_RSF) + " " + drive.path() + "/messages.txt " + drive.path() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("3 records, stamp 4.0a"), std::string::npos) << out;

  const std::string db = std::string(KEL_DB) + " ";
  EXPECT_EQ(RunCommand(db + "msg " + drive.path() + " 1 7", &status), "type 1 id 0x7, 16 bytes: \"seven\tand a tab\"\n");
  EXPECT_EQ(status, 0);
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
  EXPECT_NE(info.find("0100000007000000 -> "), std::string::npos) << info;

  // A bad source line writes nothing.
  {
    std::ofstream source(drive.path() + "/bad.txt");
    source << "text 1 oops \"x\"\n";
  }
  RunCommand(std::string(KEL_RSF) + " " + drive.path() + "/bad.txt " + drive.path() + "/other 2>&1", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
