/*
 * Runs the Win32 file calls against a temporary machine whose drives C and D are plain Linux
 * directories. The fixture builds the drives anew for each test. The tests act through the Win32
 * calls and look at the same files through the host file system, so an effect can be checked from
 * the other side. Several tests carry one file or directory through a chain of steps, so a later
 * step relies on what earlier ones left. The last error is read straight after the call it belongs
 * to, before another call can replace it.
 */
#include "platform/win32/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/core/win_error.h"
#include "platform/win32/files/file_object.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

using kel::testing::MachineOptions;
using kel::testing::TempDir;
using kel::testing::TempMachine;

class FilesTest : public ::testing::Test {
 protected:
  // The directories of both drives are made before the machine is started with the options that
  // name them. C gets a fixed serial so that a test can compare it.
  void SetUp() override {
    drive_ = top_.path() + "/c";
    mkdir(drive_.c_str(), 0755);
    MachineOptions options;
    options.address = "";
    options.extra["drives.C"] = drive_;
    options.extra["drives.C.serial"] = "0000BEEF";
    options.extra["drives.D"] = top_.path() + "/d";
    mkdir((top_.path() + "/d").c_str(), 0755);
    machine_ = std::make_unique<TempMachine>(options);
  }
  // Writes past the Win32 layer, so no share entry, attribute or listing of the layer is touched
  // by it. An existing file is cut and rewritten, and the stream is closed by the end of the
  // statement.
  void Put(const std::string& rel, const std::string& text) {
    std::ofstream(drive_ + "/" + rel) << text;
  }
  // A file that cannot be opened gives an empty string too, so an empty result alone does not tell
  // an empty file from a missing one.
  std::string Get(const std::string& rel) {
    std::ifstream in(drive_ + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  HANDLE Open(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileA(name, access, share, nullptr, disposition, flags, 0);
  }

  // Members are destroyed in reverse order, so the machine goes before the temporary directory its
  // drives lie in.
  TempDir top_;
  std::string drive_;
  std::unique_ptr<TempMachine> machine_;
};

// One file goes through the dispositions in turn: created as "hello", refused, opened, cut to
// "he", then emptied.
TEST_F(FilesTest, DispositionsAndTheirCodes) {
  HANDLE h = Open("C:\\new.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  CloseHandle(h);
  EXPECT_EQ(Get("new.txt"), "hello");

  // The name differs from new.txt only in case, so on a host file system that tells case apart the
  // refusal has to come from the layer's own lookup.
  EXPECT_EQ(Open("C:\\NEW.TXT", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Open("C:\\missing.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here the directory is what is missing, which gives 3 where a missing last component gives 2.
  EXPECT_EQ(Open("C:\\nodir\\x.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  h = Open("C:\\New.Txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The call succeeds and still sets a last error. That is how a caller of OPEN_ALWAYS learns
  // whether the file was there before.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // opened the existing one, whatever its case
  char buf[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "hello");
  LONG high = 0;
  // The read above left the position at 5, so without this move SetEndOfFile would keep the whole
  // text. At position 2 it cuts "hello" to "he".
  EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
  ASSERT_TRUE(SetEndOfFile(h));
  CloseHandle(h);
  EXPECT_EQ(Get("new.txt"), "he");

  // CREATE_ALWAYS reports the existing file in the same way but also drops its content, so "he"
  // becomes empty.
  h = Open("C:\\new.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(Get("new.txt"), "");

  mkdir((drive_ + "/dir").c_str(), 0755);
  EXPECT_EQ(Open("C:\\dir", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // a directory needs backup semantics
  h = Open("C:\\dir", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
           FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Two opens agree only when each one's access is covered by the other's share mode, so the order
// of opening gives neither of them a right over the other.
TEST_F(FilesTest, ShareModesWithinOneProcess) {
  Put("f", "x");
  // The third row fails because of the second open's share mode: the writer lets others read, but
  // the reader shares reads only while a writer is already there. The fourth row adds
  // FILE_SHARE_WRITE to the reader and passes.
  struct Case {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_READ, 0, READ_CONTROL, 0, true},  // no data access: no conflict
  };
  // Both handles are closed before the next row, since one left open would take part in the next
  // row's conflict check.
  for (const Case& c : cases) {
    HANDLE a = Open("C:\\f", c.first_access, c.first_share, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open("C:\\f", c.second_access, c.second_share, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_opens);
    if (b == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      CloseHandle(b);
    }
    CloseHandle(a);
  }
  // Delete and rename need FILE_SHARE_DELETE of every open.
  HANDLE a = Open("C:\\f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // The open above shares reads but not deletion, which blocks the delete and the rename although
  // neither of them asks for data.
  EXPECT_FALSE(DeleteFileA("C:\\f"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileA("C:\\f", "C:\\g"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(a);
  // The same rename passes once the holder is closed, and "F" finds the file stored as "f".
  EXPECT_TRUE(MoveFileA("C:\\F", "C:\\g"));
  EXPECT_TRUE(DeleteFileA("C:\\g"));
}

// A second process holds the file open for writing, sharing reads only.
TEST_F(FilesTest, ShareConflictsBetweenTwoProcesses) {
  Put("held", "data");
  // The first pipe tells the parent how the child's open went. Nothing is written to the second,
  // so the child stays blocked with its handle open until it is killed.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it runs neither the fixture's destructors,
  // which would act on the parent's directory, nor the remaining tests.
  if (child == 0) {
    HANDLE h = Open("C:\\held", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    char ok = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    if (read(release[0], &c, 1) < 0) _exit(3);
    _exit(0);
  }
  char ok = 0;
  // Waiting for this byte makes sure the child's open has happened before the parent tries its
  // own.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  // The child writes and this open shares only reads, so it conflicts. The next one also shares
  // writes and goes through.
  EXPECT_EQ(Open("C:\\held", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE h = Open("C:\\held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  kill(child, SIGKILL);  // a killed holder holds nothing
  int status;
  // The child has to be reaped before the reopen: kill only sends the signal, and until the
  // process has ended it could still hold its share.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  h = Open("C:\\held", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// Follows one file with a long name through several handles, so what is read back has to come from
// the file and not from an open handle.
TEST_F(FilesTest, AttributesTimesAndAliasesSurviveAReopen) {
  HANDLE h = Open("C:\\Quarterly Report.doc", GENERIC_WRITE, 0, CREATE_NEW,
                  FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(h, "abc", 3, nullptr, nullptr));
  // Three different values, so that a call mixing up two of the times would be noticed.
  const FILETIME created = FileTimeOf(0x01C0000000000000ULL);
  const FILETIME accessed = FileTimeOf(0x01C1000000000000ULL);
  const FILETIME written = FileTimeOf(0x01C2000000000000ULL);
  // The times are set after the write, because writing would move the last-write time again.
  ASSERT_TRUE(SetFileTime(h, &created, &accessed, &written));
  CloseHandle(h);
  // Only hidden was asked for at creation. The archive bit is added to it for a new file.
  EXPECT_EQ(GetFileAttributesA("C:\\quarterly report.doc"),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // The new bits replace the old set and are not added to it: hidden and archive are gone in the
  // checks below.
  ASSERT_TRUE(SetFileAttributesA("C:\\Quarterly Report.doc",
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY));

  h = Open("C:\\Quarterly Report.doc", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  CloseHandle(h);
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ValueOf(info.ftCreationTime), ValueOf(created));
  EXPECT_EQ(ValueOf(info.ftLastAccessTime), ValueOf(accessed));
  EXPECT_EQ(ValueOf(info.ftLastWriteTime), ValueOf(written));
  // The serial "0000BEEF" in the options is read as hexadecimal.
  EXPECT_EQ(info.dwVolumeSerialNumber, 0xBEEFu);
  EXPECT_EQ(info.nFileSizeLow, 3u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);

  // A handle for attributes only (no data access) still sets and reads times.
  h = Open("C:\\Quarterly Report.doc", FILE_WRITE_ATTRIBUTES, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME later = FileTimeOf(0x01C3000000000000ULL);
  // Null leaves a time alone, so the creation time compared below must still be the one set
  // through the first handle. The read-only bit does not hinder this handle, which asks for no
  // data access.
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
  FILETIME got_created, got_written;
  ASSERT_TRUE(GetFileTime(h, &got_created, nullptr, &got_written));
  CloseHandle(h);
  EXPECT_EQ(ValueOf(got_written), ValueOf(later));
  EXPECT_EQ(ValueOf(got_created), ValueOf(created));

  // Read-only refuses writing and deleting until it is cleared.
  EXPECT_EQ(Open("C:\\Quarterly Report.doc", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileA("C:\\Quarterly Report.doc"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The alias is the same in find data, GetShortPathNameA and lookups.
  WIN32_FIND_DATAA found;
  // The pattern has a wildcard, so the name comes from listing the root and keeps the case it is
  // stored in.
  HANDLE find = FindFirstFileA("C:\\Quarterly*", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_STREQ(found.cFileName, "Quarterly Report.doc");
  EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
  char short_path[64];
  ASSERT_GT(GetShortPathNameA("C:\\quarterly report.doc", short_path, sizeof short_path), 0u);
  EXPECT_EQ(std::string(short_path), std::string("C:\\") + found.cAlternateFileName);
  // The alias must also work as a name: looked up, it leads back to the same file and its
  // attributes.
  EXPECT_EQ(GetFileAttributesA(short_path), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
  // Four bytes cannot hold the result. The size returned counts three characters for "C:\", then
  // the alias, then one for the NUL, hence the alias length plus 4.
  EXPECT_EQ(GetShortPathNameA("C:\\quarterly report.doc", short_path, 4),
            strlen(found.cAlternateFileName) + 4);
  // The prefix and the lower-case drive letter come back as they were written, while the name
  // after them is replaced by its alias.
  ASSERT_GT(GetShortPathNameA("\\\\?\\c:\\Quarterly Report.doc", short_path, sizeof short_path), 0u);
  EXPECT_EQ(std::string(short_path), std::string("\\\\?\\c:\\") + found.cAlternateFileName);
  EXPECT_EQ(GetShortPathNameA("C:\\nothing here.txt", short_path, sizeof short_path), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, FindListsDotEntriesFirstAndOnlyFilesAndDirectories) {
  mkdir((drive_ + "/dir").c_str(), 0755);
  mkdir((drive_ + "/dir/sub").c_str(), 0755);
  Put("dir/a.txt", "1");
  Put("dir/B.TXT", "22");
  Put("dir/c.bin", "333");
  // The link points to a regular file that exists, so a listing that followed links would show it.
  // Both it and the pipe end in .txt, so the narrower pattern below would pick them up as well.
  ASSERT_EQ(symlink("a.txt", (drive_ + "/dir/link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((drive_ + "/dir/fifo.txt").c_str(), 0644), 0);

  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(u"\\\\?\\C:\\dir\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> names{reinterpret_cast<char16_t*>(data.cFileName)};
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);  // "." is the directory
  while (FindNextFileW(find, &data)) names.emplace_back(reinterpret_cast<char16_t*>(data.cFileName));
  // The loop ends on a failed call. This code tells the normal end of a listing from a real error,
  // and it is read before FindClose.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(find);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], u".");
  EXPECT_EQ(names[1], u"..");
  // Beyond the two dot entries the order is that of the host directory, which is not fixed, so the
  // rest is compared as a set.
  std::set<std::u16string> rest(names.begin() + 2, names.end());
  EXPECT_EQ(rest, (std::set<std::u16string>{u"a.txt", u"B.TXT", u"c.bin", u"sub"}));

  WIN32_FIND_DATAA narrow;
  // Case is ignored in the directory's name and in the pattern: "DIR" finds dir, and "*.TXT" takes
  // both a.txt and B.TXT.
  find = FindFirstFileA("C:\\DIR\\*.TXT", &narrow);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::set<std::string> txt{narrow.cFileName};
  while (FindNextFileA(find, &narrow)) txt.insert(narrow.cFileName);
  FindClose(find);
  EXPECT_EQ(txt, (std::set<std::string>{"a.txt", "B.TXT"}));

  // The drive's root has no "." nor "..".
  find = FindFirstFileA("C:\\*", &narrow);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(narrow.cFileName, "dir");
  EXPECT_FALSE(FindNextFileA(find, &narrow));
  FindClose(find);
  // A first call that matches nothing gives "file not found", not the "no more files" that ends a
  // listing.
  EXPECT_EQ(FindFirstFileA("C:\\dir\\*.none", &narrow), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The refusals come before the successes and must change nothing, since the later steps use the
// same names.
TEST_F(FilesTest, DirectoriesDeleteAndMove) {
  EXPECT_TRUE(CreateDirectoryA("C:\\a", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\A", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryA("C:\\x\\y", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Put("a/f", "1");
  EXPECT_FALSE(RemoveDirectoryA("C:\\a"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // RemoveDirectory on a file and DeleteFile on a directory fail with different codes: 267 for the
  // first, 5 for the second.
  EXPECT_FALSE(RemoveDirectoryA("C:\\a\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileA("C:\\a"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Put("g", "2");
  EXPECT_FALSE(MoveFileA("C:\\g", "C:\\a\\f"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // D exists and could take the file, so it is the change of drive that is refused. C:\g stays in
  // place for the successful move below.
  EXPECT_FALSE(MoveFileA("C:\\g", "D:\\g"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_FALSE(MoveFileA("C:\\none", "C:\\h"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(MoveFileA("C:\\g", "C:\\a\\g"));
  EXPECT_EQ(Get("a/g"), "2");
  EXPECT_TRUE(DeleteFileA("C:\\A\\F"));
  EXPECT_TRUE(DeleteFileA("C:\\a\\g"));
  // Both files have been deleted by now. RemoveDirectory takes only an empty directory, as the
  // failure above showed.
  EXPECT_TRUE(RemoveDirectoryA("C:\\a"));
  EXPECT_FALSE(DeleteFileA("C:\\a"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Lookups without case keep a listing of a directory they searched; what anyone does to the
// directory afterwards must still show.
TEST_F(FilesTest, LookupsWithoutCaseFollowTheDirectory) {
  mkdir((drive_ + "/quiet").c_str(), 0755);
  // With its time set back an hour, the directory gets a clearly different modification time from
  // the additions below, although they follow within moments.
  const struct timespec old_times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (drive_ + "/quiet").c_str(), old_times, 0), 0);
  EXPECT_EQ(GetFileAttributesA("C:\\quiet\\none.txt"), INVALID_FILE_ATTRIBUTES);  // listed

  // Added through the host, so the layer is not told. A listing kept from the failed lookup above
  // must not hide the new name.
  Put("quiet/External.TXT", "made behind the layer's back");
  EXPECT_NE(GetFileAttributesA("C:\\quiet\\EXTERNAL.txt"), INVALID_FILE_ATTRIBUTES);
  HANDLE h = Open("C:\\quiet\\Mine.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesA("C:\\quiet\\MINE.TXT"), INVALID_FILE_ATTRIBUTES);
  // The refusal needs the layer to know the name it created itself a moment ago, in another case.
  EXPECT_EQ(Open("C:\\quiet\\mine.TXT", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // The opposite direction: a name already found must vanish once the host has removed it.
  ASSERT_EQ(unlink((drive_ + "/quiet/External.TXT").c_str()), 0);
  EXPECT_EQ(GetFileAttributesA("C:\\quiet\\external.txt"), INVALID_FILE_ATTRIBUTES);

  // A directory the layer made starts as known empty, and its new names are found.
  ASSERT_TRUE(CreateDirectoryA("C:\\quiet\\Made", nullptr));
  // The second file is created after the first has been added to the new directory, so the layer
  // has to extend what it knows of it and not only start it. The paths also vary in case.
  for (const char* name : {"C:\\QUIET\\MADE\\One.dat", "C:\\quiet\\made\\Two.dat"}) {
    h = Open(name, GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  EXPECT_NE(GetFileAttributesA("C:\\quiet\\made\\ONE.DAT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA("C:\\quiet\\made\\two.DAT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Get("quiet/Made/One.dat"), "");
}

TEST_F(FilesTest, ByteRangeLocksBetweenHandles) {
  Put("locked", std::string(100, 'x'));
  HANDLE a = Open("C:\\locked", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  // On Linux an exclusive open-file-description lock needs a descriptor open for writing, so this
  // handle asks for both accesses. A shared lock needs only reading, which is enough for the first
  // handle.
  HANDLE b = Open("C:\\locked", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  // All zero means the ranges start at offset 0. The first handle locks bytes 0 to 99 and the
  // second tries 0 to 9, which lies inside.
  OVERLAPPED at = {};
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at));  // shared
  EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &at));   // shared beside it
  // The second handle gives up its own shared lock, so the conflict in the next step can come only
  // from the first handle's lock.
  EXPECT_TRUE(UnlockFileEx(b, 0, 10, 0, &at));
  EXPECT_FALSE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &at));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  CloseHandle(a);  // closing releases its locks
  EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &at));
  CloseHandle(b);
}

}  // namespace
}  // namespace kel
