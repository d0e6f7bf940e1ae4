/*
 * Exercises parsing, resolving and opening together against a real temporary directory tree. The
 * fixture builds a drive with links that point out of it, and its Read helper reduces the whole
 * chain to one string, either the file's text or an error, which the tests compare. The cases
 * cover staying inside the drive, the order in which names are matched, names that are not UTF-8,
 * and the spellings of the root.
 */
#include "platform/win32/files/drive_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/core/win_error.h"
#include "platform/win32/files/file_names.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

using kel::testing::MachineOptions;
using kel::testing::TempDir;
using kel::testing::TempMachine;

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the next line runs.
  std::ofstream(path) << text;
}

// Drive C: is <tmp>/c; beside it lies <tmp>/outside with a file no path of the drive may reach.
class DrivePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = top_.path() + "/c";
    outside_ = top_.path() + "/outside";
    mkdir(drive_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    mkdir((drive_ + "/inside").c_str(), 0755);
    mkdir((drive_ + "/Long Directory Name").c_str(), 0755);
    WriteText(drive_ + "/inside/file", "in");
    WriteText(outside_ + "/secret", "out");
    ASSERT_EQ(symlink(outside_.c_str(), (drive_ + "/abs").c_str()), 0);
    // Taken from the link's own directory, this target climbs out of the drive to its neighbour
    // unless the lookup is clamped at the drive's root.
    ASSERT_EQ(symlink("../outside", (drive_ + "/rel").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/root", (drive_ + "/p").c_str()), 0);
    MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = drive_;
    // This directory is deliberately not created, so the removable drive has no medium and its
    // paths give error 21.
    options.extra["drives.A"] = top_.path() + "/floppy";
    options.extra["drives.A.type"] = "removable";
    machine_ = std::make_unique<TempMachine>(options);
  }

  // What opening `path` reads: the file's text, or "error N".
  std::string Read(std::u16string_view path, bool no_symlinks) {
    DrivePath parsed;
    DWORD err = ParseDrivePath(path, false, &parsed);
    if (err != 0) return "error " + std::to_string(err);
    LeafHolder leaf;
    err = ResolveLeaf(parsed, no_symlinks, &leaf);
    if (err != 0) return "error " + std::to_string(err);
    // ResolveLeaf succeeds when only the last component is missing, so the helper supplies the
    // file-not-found code itself.
    if (!leaf->exists) return "error 2";
    int fd = OpenLeaf(*leaf, O_RDONLY, 0, no_symlinks);
    // Worded differently from "error N" so that a failed open cannot pass for an expected Win32
    // error.
    if (fd < 0) return "errno " + std::to_string(errno);
    char buf[16] = {};
    // At most 15 bytes are read, which is enough for the short texts these tests write.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n < 0 ? "unreadable" : std::string(buf, static_cast<size_t>(n));
  }

  // Declared first and therefore destroyed last, so the directories outlive the machine that uses
  // them.
  TempDir top_;
  std::string drive_, outside_;
  std::unique_ptr<TempMachine> machine_;
};

TEST_F(DrivePathTest, HostilePathsStayInTheDrive) {
  // Each of the three breaks a different limit. 303 characters exceed the plain 259. The second is
  // 259 after its prefix, but its component of 256 exceeds 255. The last has 40,003 against
  // 32,767.
  const std::u16string over_long_plain = u"C:\\" + std::u16string(300, u'a');
  const std::u16string over_long_component = u"\\\\?\\C:\\" + std::u16string(256, u'a');
  const std::u16string over_long_nt = u"\\\\?\\C:\\" + std::u16string(40000, u'a');
  // The explicit length carries the text past the NUL: 14 characters, the NUL and 14 more make 29.
  // Parsing stops at the NUL, so the file is read and the ".." parts are ignored.
  const std::u16string embedded_nul = std::u16string(u"C:\\inside\\file\0\\..\\..\\outside", 29);
  struct Case {
    std::u16string path;
    bool no_symlinks;
    std::string expected;
  } cases[] = {
      {u"C:\\inside\\file", false, "in"},
      {u"\\\\?\\C:\\inside\\file", true, "in"},
      {u"C:/inside/./file", false, "in"},
      {u"C:\\..\\..\\outside\\secret", false, "error 3"},    // ".." stops at the root
      {u"C:\\inside\\..\\..\\..\\inside\\file", false, "in"},
      {u"\\\\?\\C:\\..\\outside\\secret", false, "error 123"},  // literal form refuses ".."
      {u"\\\\?\\C:\\inside\\.\\file", false, "error 123"},
      {u"\\\\?\\C:\\inside\\\\file", false, "error 123"},
      {u"\\\\?\\C:\\inside/file", false, "error 123"},
      {u"C:\\abs\\secret", false, "error 3"},                 // absolute link: under the root
      {u"C:\\rel\\secret", false, "error 3"},                 // relative link: clamped
      {u"C:\\p\\etc\\hostname", false, "error 3"},            // a /proc link is never followed
      {u"C:\\abs\\secret", true, "error 5"},
      {u"Z:\\secret", false, "error 3"},                      // a drive the machine lacks
      {u"\\outside\\secret", false, "error 123"},             // no current drive
      {u"\\\\server\\share\\secret", false, "error 123"},
      {u"C:inside\\file", false, "error 123"},
      {u"C:\\inside:stream", false, "error 123"},
      {u"C:\\in*", false, "error 123"},
      {embedded_nul, false, "in"},
      {over_long_plain, false, "error 206"},
      {over_long_component, false, "error 206"},
      {over_long_nt, false, "error 206"},
      {u"A:\\file", false, "error 21"},                       // removable without its medium
  };
  for (const Case& c : cases) {
    std::string shown;
    // Only the first 60 characters go into the trace, which keeps failures of the very long paths
    // readable.
    LinuxNameFromWide(c.path.substr(0, 60), &shown);
    SCOPED_TRACE(shown);
    EXPECT_EQ(Read(c.path, c.no_symlinks), c.expected);
  }
}

TEST_F(DrivePathTest, LookupsAreExactThenWithoutCaseThenByAlias) {
  // Needs a case-sensitive file system, where "File" and "file" can exist side by side.
  WriteText(drive_ + "/inside/File", "exact");  // beside "file": an exact name wins
  EXPECT_EQ(Read(u"C:\\inside\\File", false), "exact");
  EXPECT_EQ(Read(u"C:\\inside\\file", false), "in");
  WriteText(drive_ + "/Long Directory Name/Data File.bin", "deep");
  // The aliases are computed rather than spelled out, so the test does not depend on their exact
  // form.
  std::u16string dir_alias = ShortNameOf(u"Long Directory Name");
  std::u16string file_alias = ShortNameOf(u"Data File.bin");
  EXPECT_EQ(Read(u"C:\\" + dir_alias + u"\\" + file_alias, false), "deep");
  EXPECT_EQ(Read(u"c:\\long directory name\\DATA FILE.BIN", false), "deep");
  WriteText(drive_ + "/inside/Caf\xC3\xA9", "accent");  // beyond ASCII, in UTF-8
  EXPECT_EQ(Read(u"C:\\inside\\CAF\x00C9", false), "accent");
  // Case is ignored but accents are not. The result is 2 rather than 3 because the parent
  // directory exists.
  EXPECT_EQ(Read(u"C:\\inside\\CAFE", false), "error 2");

  DrivePath parsed;
  ASSERT_EQ(ParseDrivePath(u"C:\\LONG DIRECTORY NAME\\new.txt", false, &parsed), 0u);
  LeafHolder leaf;
  ASSERT_EQ(ResolveLeaf(parsed, true, &leaf), 0u);
  EXPECT_FALSE(leaf->exists);
  // The missing leaf keeps the spelling it was asked for, since no entry on disk can correct it.
  EXPECT_EQ(leaf->relative, "Long Directory Name/new.txt");  // the directory as found on disk
}

TEST_F(DrivePathTest, NamesThatAreNotUtf8AreReachedByTheirEscapes) {
  WriteText(drive_ + "/inside/caf\xE9", "latin1");
  // The byte E9 alone is not valid UTF-8. It is reached through the lone surrogate DCE9, which is
  // DC00 plus the byte.
  EXPECT_EQ(Read(u"\\\\?\\C:\\inside\\caf\xDCE9", true), "latin1");
}

TEST_F(DrivePathTest, TheRootAndItsForms) {
  // Each form leaves no components by its own route: nothing after the letter or the separator, a
  // dropped ".", or a ".." that removes the "inside" before it.
  for (std::u16string root : {u"C:\\", u"C:", u"\\\\?\\C:\\", u"c:\\.", u"C:\\inside\\.."}) {
    DrivePath parsed;
    ASSERT_EQ(ParseDrivePath(root, false, &parsed), 0u);
    EXPECT_TRUE(parsed.components.empty());
    EXPECT_EQ(parsed.drive.letter, 'C');
  }
}

}  // namespace
}  // namespace kel
