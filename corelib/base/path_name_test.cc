/*
 * Runs directory creation, absolute paths, temp files and FixedPathName copies through
 * Windows-style paths, and checks the effect on the host with calls such as stat. Asking the host
 * keeps the checks independent of the drive mapping that the tested code goes through. Error cases
 * also look at the record's text afterwards, since a walk that stops halfway must not leave it
 * shortened. The last test touches no drive and does without the fixture.
 */
#include "corelib/base/path_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "corelib/base/temp_file.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace corelib {
namespace {

// A machine whose C: is a fresh directory and whose X: is a directory that does not exist; the
// process works in C:\ for the test.
class DriveTest : public ::testing::Test {
 protected:
  // The machine is set up first, then the current directory is saved and changed. That directory
  // belongs to the whole process, so TearDown has to put it back or later tests would start in
  // this one's C:.
  void SetUp() override {
    kel::testing::MachineOptions options;
    options.extra["drives.C"] = c_.path();
    options.extra["drives.X"] = c_.path() + "/missing";
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    ASSERT_EQ(getcwd(saved_cwd_, sizeof(saved_cwd_)), saved_cwd_);
    ASSERT_EQ(chdir(c_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

  std::string Host(const std::string& relative) const { return c_.path() + "/" + relative; }
  bool IsDirectory(const std::string& relative) const {
    struct stat st;
    return stat(Host(relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  void MakeFile(const std::string& relative) const {
    int fd = open(Host(relative).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  // Declared before machine_ and so destroyed after it: the machine's drives point into this
  // directory.
  kel::testing::TempDir c_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  char saved_cwd_[4096];
};

TEST_F(DriveTest, CreateDirectoryTreeMakesWhatIsMissing) {
  // One level exists beforehand, so the walk has to pass over "C:\a" and make only b and c.
  ASSERT_EQ(mkdir(Host("a").c_str(), 0755), 0);
  FixedPathName path;
  path.SetText("C:\\a\\b\\c");
  EXPECT_EQ(CreateDirectoryTree(path.GetRecord()), nullptr);
  EXPECT_TRUE(IsDirectory("a/b/c"));
  EXPECT_STREQ(path.GetText(), "C:\\a\\b\\c");

  // An existing directory answers the code callers accept.
  ErrorObject* again = CreateDirectoryTree(path.GetRecord());
  EXPECT_TRUE(EH_HasCode(again, kDirectoryExists));
  EXPECT_EQ(EH_FreeAndGetCode(again), kDirectoryExists);

  // This path has neither drive nor root. It ends up on C: because the fixture made that the
  // current directory.
  FixedPathName relative;
  relative.SetText("r1\\r2");
  EXPECT_EQ(CreateDirectoryTree(relative.GetRecord()), nullptr);
  EXPECT_TRUE(IsDirectory("r1/r2"));
}

TEST_F(DriveTest, CreateDirectoryTreeFailures) {
  FixedPathName missing_drive;
  missing_drive.SetText("X:\\a");
  // No directory stands behind X:, so the first creation fails. The error holds the path as shown
  // at that moment, here the whole text.
  ErrorObject* error = CreateDirectoryTree(missing_drive.GetRecord());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kDirectoryNotCreated);
  ASSERT_EQ(error->argument_count, 1u);
  EXPECT_STREQ(error->arguments[0].text, "X:\\a");
  EXPECT_STREQ(missing_drive.GetText(), "X:\\a");
  EH_Free(error);

  // A file where a directory must be is not accepted as the directory.
  MakeFile("plain");
  FixedPathName file;
  file.SetText("C:\\plain");
  EXPECT_EQ(EH_FreeAndGetCode(CreateDirectoryTree(file.GetRecord())), kDirectoryNotCreated);
  FixedPathName below_file;
  // The walk does not stop at "C:\plain", which already exists. It fails one step later, so the
  // error names "C:\plain\sub".
  below_file.SetText("C:\\plain\\sub");
  error = CreateDirectoryTree(below_file.GetRecord());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kDirectoryNotCreated);
  EXPECT_STREQ(error->arguments[0].text, "C:\\plain\\sub");
  EXPECT_STREQ(below_file.GetText(), "C:\\plain\\sub");
  EH_Free(error);
}

TEST_F(DriveTest, MakeAbsolutePathUsesTheCurrentDriveDirectory) {
  ASSERT_EQ(mkdir(Host("work").c_str(), 0755), 0);
  ASSERT_EQ(chdir(Host("work").c_str()), 0);
  const struct {
    const char* text;
    const char* absolute;
  } cases[] = {{"data\\x", "C:\\work\\data\\x"}, {"\\data", "\\data"}, {".", "C:\\work"},
               {"..\\up", "C:\\up"}};
  for (const auto& c : cases) {
    FixedPathName path;
    path.SetText(c.text);
    MakeAbsolutePath(path.GetRecord());
    EXPECT_STREQ(path.GetText(), c.absolute) << c.text;
  }
}

TEST_F(DriveTest, UniqueTempFilesTakeTheNextFreeNumber) {
  FixedPathName directory;
  directory.SetText("C:\\");
  ASSERT_EQ(MakeUniqueTempFile(directory.GetRecord()), 0);
  // On success the record is no longer the directory but the path of the new file.
  EXPECT_STREQ(directory.GetText(), "C:\\TMP00000");
  struct stat st;
  ASSERT_EQ(stat(Host("TMP00000").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(mkdir(Host("d").c_str(), 0755), 0);
  // Numbers 0 to 4 are taken, so the search has to end at 5.
  for (int i = 0; i < 5; ++i) MakeFile("d/TMP0000" + std::to_string(i));
  FixedPathName d;
  d.SetText("C:\\d");
  ASSERT_EQ(MakeUniqueTempFile(d.GetRecord()), 0);
  EXPECT_STREQ(d.GetText(), "C:\\d\\TMP00005");
}

TEST_F(DriveTest, UniqueTempFilesNeverFollowALink) {
  ASSERT_EQ(mkdir(Host("d").c_str(), 0755), 0);
  // A dangling link looks free to the existence test; the exclusive creation refuses it and the
  // search moves on instead of creating the link's target.
  ASSERT_EQ(symlink(Host("target").c_str(), Host("d/TMP00000").c_str()), 0);
  FixedPathName d;
  d.SetText("C:\\d");
  ASSERT_EQ(MakeUniqueTempFile(d.GetRecord()), 0);
  EXPECT_STREQ(d.GetText(), "C:\\d\\TMP00001");
  struct stat st;
  // stat follows links, so its failure shows that the link's target was not created.
  EXPECT_NE(stat(Host("target").c_str(), &st), 0);
}

TEST_F(DriveTest, UniqueTempFilesNeedADirectory) {
  MakeFile("file");
  // A plain file, a missing directory and an empty path are refused alike, and the record keeps
  // its text.
  const char* const texts[] = {"C:\\file", "C:\\none", ""};
  for (const char* text : texts) {
    FixedPathName path;
    path.SetText(text);
    EXPECT_EQ(MakeUniqueTempFile(path.GetRecord()), -1) << text;
    EXPECT_STREQ(path.GetText(), text);
  }
  struct stat st;
  EXPECT_NE(stat(Host("file/TMP00000").c_str(), &st), 0);
}

TEST(FixedPathName, EqualityIgnoresCaseAndCopiesAreIndependent) {
  FixedPathName a;
  a.SetText("C:\\A");
  FixedPathName b;
  b.SetText("c:\\a");
  EXPECT_TRUE(a == b);
  FixedPathName copy(a);
  // Append writes into the copy's own buffer; with a shared one, a would change as well.
  copy.Append("sub");
  EXPECT_STREQ(copy.GetText(), "C:\\A\\sub");
  EXPECT_STREQ(a.GetText(), "C:\\A");
  EXPECT_FALSE(copy == a);
  copy = a;
  EXPECT_TRUE(copy == a);
  // Self-assignment has to return before PATH_Copy, whose memcpy needs two separate buffers.
  copy = copy;
  EXPECT_STREQ(copy.GetText(), "C:\\A");
  EXPECT_EQ(copy.GetSeparator(), '\\');
  EXPECT_EQ(PathNoOp(copy.GetRecord()), 0);
  VolumeName volume;
  copy.GetVolume(volume);
  EXPECT_EQ(volume.type, 5u);
}

}  // namespace
}  // namespace corelib
