/*
 * Runs the whole start-up path on small configuration files and checks the resulting tables and
 * status lines. The fixture writes each text to a temporary file with a chosen mode and passes it
 * to InitConfig, while a sink collects the status lines. Since InitConfig resets the shared
 * tables, the results of one Read do not carry over into the next, even within a test.
 */
#include "os2agent/agent_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2agent/agent_state.h"
#include "testing/temp_machine.h"

namespace os2agent {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStatusSinkForTesting([this](const std::string& line) { lines_.push_back(line); });
  }
  // The sink captures the fixture, so it has to be removed before lines_ is destroyed.
  void TearDown() override { SetStatusSinkForTesting(nullptr); }

  // Reads `text` as the configuration file, written with `mode`.
  void Read(const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_.path() + "/OS2AGENT.CFG";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // InitConfig opens the file.
    std::ofstream(path, std::ios::trunc) << text;
    // Sets the mode explicitly because the mode given at creation depends on the umask, and a
    // rewritten file keeps its old one.
    chmod(path.c_str(), mode);
    lines_.clear();
    InitConfig(path.c_str());
  }

  kel::testing::TempDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigTest, LinesSetTheConfiguration) {
  struct Case {
    std::string file;
    std::string workstation, server;
    int16_t auto_register;
  } cases[] = {
      {"wsname my station\n", "MY STATION", "", 0},
      {" WSNAME leading\n", "", "", 0},              // no key before the blank
      {"WSNAME\n", "", "", 0},                       // no value separator
      {"WSNAME\tone \t\r\nSERVERNAME fs\n", "ONE", "FS", 0},
      {"WSNAME a\nWSNAME b\n", "B", "", 0},          // the later line holds
      {"autoregister on\nAUTOREGISTER OFF\n", "", "", 1},
      {"AUTOREGISTER yes\n", "", "", 0},
      {"# WSNAME commented\n", "", "", 0},
      {"WSNAME " + std::string(63, 'w') + "\n", std::string(63, 'W'), "", 0},
      {"WSNAME " + std::string(64, 'w') + "\n", "", "", 0},  // the record holds 63
      {"SERVERNAME " + std::string(50, 's') + "\n", "", "", 0},
      // The rest of an over-long line is dropped, not read as a line of its own.
      {std::string(79, 'x') + "WSNAME EVIL\nSERVERNAME FS\n", "", "FS", 0},
  };
  for (const Case& c : cases) {
    Read(c.file);
    const AgentConfig& config = Tables().config;
    EXPECT_EQ(config.workstation_name, c.workstation) << c.file;
    EXPECT_EQ(config.server_name, c.server) << c.file;
    EXPECT_EQ(config.auto_register, c.auto_register) << c.file;
    EXPECT_STREQ(config.target_type, "OS2");
    EXPECT_STREQ(config.version, "v2.0");
  }
  // Repeats the 64-character case alone, since Read clears the collected lines each time; the
  // refusal must post exactly one line, naming the key.
  Read("WSNAME " + std::string(64, 'w') + "\n");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("WSNAME"), std::string::npos);
}

TEST_F(ConfigTest, UsersFillRowsFromTheTopAndOnlyFromAPrivateFile) {
  // The third line has no blank after its key and is skipped silently; the fourth has a name of 48
  // characters where 47 fit.
  Read("username fred secret\nUSERNAME joe\nUSERNAME\nUSERNAME " + std::string(48, 'u') +
       " x\n");
  const UserEntry* users = Tables().users;
  EXPECT_EQ(users[0].in_use, 1);
  EXPECT_STREQ(users[0].user_name, "FRED");
  EXPECT_STREQ(users[0].password, "SECRET");
  EXPECT_EQ(users[1].in_use, 1);
  EXPECT_STREQ(users[1].user_name, "JOE");
  EXPECT_STREQ(users[1].password, "");
  EXPECT_EQ(users[2].in_use, 0);  // no value, and a name longer than its row

  std::string many;
  for (int i = 0; i < 22; ++i) many += "USERNAME U" + std::to_string(i) + "\n";
  Read(many);
  EXPECT_STREQ(Tables().users[19].user_name, "U19");
  ASSERT_EQ(lines_.size(), 2u);  // U20 and U21 are ignored, each with a line
  EXPECT_NE(lines_[1].find("U21"), std::string::npos);

  // Group read permission alone is enough to refuse the user, yet the WSNAME line of the same file
  // still applies.
  Read("USERNAME fred secret\nWSNAME ws\n", 0640);
  EXPECT_EQ(Tables().users[0].in_use, 0);
  EXPECT_STREQ(Tables().config.workstation_name, "WS");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(ConfigTest, ResourceTableOffersHpfsAndFatDrivesUnlessHidden) {
  kel::testing::TempDir a, c, d, e, f;
  kel::testing::MachineOptions options;
  options.address = "";
  options.extra = {{"drives.A", a.path()},       {"drives.C", c.path()},
                   {"drives.D", d.path()},       {"drives.E", e.path()},
                   {"drives.F", f.path()},       {"drives.A.fs", "FAT"},
                   {"drives.D.fs", "FAT"},     {"drives.E.type", "cdrom"}};
  // Has to exist before Read, because InitConfig queries the drives while building the resource
  // table.
  kel::testing::TempMachine machine(options);
  // The first line hides F: by its letter; the second does not start with a letter and has no
  // effect.
  Read("HIDERESOURCE f:\nHIDERESOURCE 5\n");
  const ResourceEntry* r = Tables().resources;
  EXPECT_STREQ(r[0].name, "WORKSTATION");
  EXPECT_EQ(r[0].published, 1);
  EXPECT_EQ(r[0].name_space_type, 4);
  // A: is set up as FAT but keeps type -1 because it is never queried. C: names no file system and
  // is expected as HPFS, the CD-ROM at E: stays unpublished, F: is hidden but keeps its type, and
  // G: has no drive behind it.
  struct {
    int row;
    const char* name;
    int16_t published;
    int32_t type;
  } rows[] = {{1, "A:", 0, -1}, {3, "C:", 1, 4}, {4, "D:", 1, 0},
              {5, "E:", 0, -1}, {6, "F:", 0, 4}, {7, "G:", 0, -1}};
  for (const auto& row : rows) {
    EXPECT_STREQ(r[row.row].name, row.name);
    EXPECT_EQ(r[row.row].published, row.published) << row.name;
    EXPECT_EQ(r[row.row].name_space_type, row.type) << row.name;
  }
  // A bare letter works as well as one with a colon; D: is row 4.
  Read("HIDERESOURCE D\n");
  EXPECT_EQ(Tables().resources[4].published, 0);
}

TEST_F(ConfigTest, ATempFilesDirThatCannotBeEnteredIsCleared) {
  char before[4096];
  // The directory is recorded first to show that a refused TEMPFILESDIR leaves the process where
  // it was.
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  Read("TEMPFILESDIR /no/such/dir\n");
  EXPECT_STREQ(Tables().config.temp_files_dir, "");
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, before);
}

}  // namespace
}  // namespace os2agent
