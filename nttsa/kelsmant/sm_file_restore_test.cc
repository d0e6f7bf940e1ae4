/*
 * Checks file restore on a temporary machine whose drives C: and D: are plain directories, so each
 * result can be inspected with POSIX calls on the directory behind the drive. Record streams come
 * from two sources: BackUpAndRestore reads real ones by scanning C:, and Build assembles small
 * ones by hand so that a test can vary one field. Either way a session gets an open with a target
 * name, the stream in one or more writes, and a close. A refusal may come at any of these steps,
 * so Restore collects the three codes and most checks look at the first that is not zero.
 */
#include "nttsa/kelsmant/sm_file_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_file_data_set.h"
#include "nttsa/kelsmant/sm_file_scan.h"
#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/kelsmant/testdata/file_tree.h"
#include "nttsa/kelsmant/testdata/record_bytes.h"
#include "nttsa/record/sidf_test_util.h"
#include "nttsa/sms/crc32.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/file_xattrs.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/file_object.h"
#include "platform/win32/files/files.h"
#include "testing/temp_machine.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

using sidf_test::Bytes;
using sidf_test::Cat;
using sidf_test::Hex;
using sidf_test::Text;
using namespace record_bytes;

// Expected when a record's field 34 disagrees with its data and the checksum option is 1; with the
// option at 0 the same record restores.
constexpr uint32_t kCrcMismatch = 0xFFFA0505;

// A machine with drive C: (what was backed up) and D: (where it goes back), each a fresh
// directory inside an outer one, so that anything written beside a drive shows.
class TwoDrives {
 public:
  TwoDrives() {
    c_ = top_.path() + "/c";
    d_ = top_.path() + "/d";
    mkdir(c_.c_str(), 0755);
    mkdir(d_.c_str(), 0755);
    kel::testing::MachineOptions options;
    // Drive D: is the directory d(), so a restore to D:\f shows up as d() + "/f". The tests rely
    // on this to name a target the Win32 way and check it the POSIX way.
    options.extra["drives.C"] = c_;
    options.extra["drives.C.fs"] = "NTFS";
    options.extra["drives.C.serial"] = "1234-ABCD";
    options.extra["drives.D"] = d_;
    options.extra["drives.D.fs"] = "NTFS";
    options.extra["drives.D.serial"] = "5678-0000";
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
  }
  const std::string& c() const { return c_; }
  const std::string& d() const { return d_; }
  const std::string& top() const { return top_.path(); }

 private:
  // Declared before machine_ and therefore destroyed after it: the machine is taken down while the
  // directories behind its drives still exist.
  kel::testing::TempDir top_;
  std::string c_, d_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

// Makes missing parent directories and truncates a file that is already there; `mode` counts only
// when the file is created. A failed ASSERT here leaves only this helper, and the calling test
// runs on.
void MakeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Reads without touching the access time where the kernel lets us.
std::string ReadFile(const std::string& path) {
  // The kernel refuses O_NOATIME to a caller that neither owns the file nor has the privilege,
  // hence the second, plain open.
  int fd = open(path.c_str(), O_RDONLY | O_NOATIME);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY);
  // A marker instead of an empty string, so a test can tell a file that was never made from one
  // that was made without data.
  if (fd < 0) return "<absent>";
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Every entry below `root` with what a restore may change: kind, size, mode, contents.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // By default the iterator does not descend through links to directories, and lstat describes the
  // link itself. A link that points back up to the root of the walk is therefore one entry and not
  // an endless loop.
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat st;
    lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                       std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) what += ":" + ReadFile(it->path());
    // Keys are relative to `root` and begin with a slash, such as "/f" for a file f directly below
    // it.
    out[it->path().string().substr(root.size())] = what;
  }
  return out;
}

// The block comes from calloc and belongs to the caller, who releases it with free. Bytes not
// stored below, such as the one at offset 5 and the one after the name, stay zero.
DataSetNameList* WideName(const std::u16string& name) {
  // A name-space-5 list holding `name` (UTF-16, record form).
  const uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
  // For D:\f the name is 4 units, so `bytes` is 8: the length field at offset 15 holds 8 and the
  // name fills offsets 17 to 24. The total must fit the 16-bit size field.
  const uint32_t size = kNameListHeadSize + kNameEntryFixedSize + bytes + 1;
  auto* list = static_cast<DataSetNameList*>(calloc(1, size));
  uint8_t* p = reinterpret_cast<uint8_t*>(list);
  StoreLe16(p, static_cast<uint16_t>(size));
  // The second size leaves out the two bytes of the first.
  StoreLe16(p + 2, static_cast<uint16_t>(size - 2));
  p[4] = 1;
  StoreLe32(p + 6, 5);
  StoreLe32(p + 10, 0);
  p[14] = 0;
  StoreLe16(p + 15, static_cast<uint16_t>(bytes));
  // The units are copied by count, not up to a terminator, so a name with a zero unit inside
  // reaches the session whole.
  for (size_t i = 0; i < name.size(); ++i) StoreLe16(p + 17 + 2 * i, name[i]);
  return list;
}

// Widens byte by byte, which is right for ASCII names only.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Opens `name` in `mode`, writes `stream` in pieces of `piece`, closes; the first failing
// code, or the close's.
struct Outcome {
  uint32_t open = 0, write = 0, close = 0;
  // After a failed write Restore still closes, so two codes may be set; the earlier step wins
  // because it is the cause.
  uint32_t first() const { return open ? open : write ? write : close; }
};
// An empty `name` becomes a null list, which leaves the target to the name inside the stream. With
// the default piece of a megabyte, the hand-built records here go over in a single write.
Outcome Restore(SMRestoreSession& session, const std::string& name, uint32_t mode,
                const Bytes& stream, size_t piece = 1 << 20, uint32_t parent = 0) {
  Outcome out;
  DataSetNameList* list = name.empty() ? nullptr : WideName(U16(name));
  uint32_t handle = 0;
  out.open = session.OpenDataSetForRestore(parent, list, mode, &handle);
  // Freed before the first write, so the session cannot lean on the caller's list once the open
  // has returned.
  free(list);
  if (out.open != 0) return out;
  for (size_t at = 0; at < stream.size() && out.write == 0; at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    out.write = session.WriteDataSet(handle, static_cast<uint32_t>(n), stream.data() + at);
  }
  // Runs after a failed write as well: the open succeeded, so the handle has to be given back.
  out.close = session.Close(handle);
  return out;
}

// A hand-written file record: header, names (only when `name` is given), characteristics with
// the write time `write`, a data stream of `data` and, optionally, a trailer field.
struct Record {
  std::string data = "new data";
  std::string ecma_write = kEcmaWhen;
  std::string name;           // section 16's name (name space 5), record form
  Bytes characteristics_extra;
  Bytes trailer;              // fields inside section 30
  Bytes extra_streams;
  // Goes into the stream header as is: 0 for file data, 13 for a link. The security stream in a
  // later test is built by hand with type 12.
  uint32_t stream_type = 0;
  bool directory = false;
};

// The length is one byte, so only short names fit. "D:from\stream" has 13 characters, hence 26
// bytes and a length byte of 0x1A.
Bytes NamesSection5(const std::string& name) {
  Bytes wide;
  for (char c : name) {
    wide.push_back(static_cast<uint8_t>(c));
    wide.push_back(0);
  }
  Bytes entry = Cat({Hex("11 04 05 00 00 00"), Bytes{0x12, static_cast<uint8_t>(wide.size())},
                     wide});
  return NamesSection(entry);
}

// Puts the sections in the order header, names, characteristics, streams, end. With a default
// Record this is a nameless file holding "new data", so the target must then come from the open.
Bytes Build(const Record& r) {
  Bytes characteristics = Cat({Hex("64"), Hex(kEcmaWhen), Hex("44"), Hex(kEcmaNextDay), Hex("74"),
                               Hex(r.ecma_write), r.characteristics_extra});
  if (r.directory) characteristics = Cat({Hex("14 C1"), characteristics});
  // The size counts the characteristics and the two bytes of the closing 13 00, hence the + 2.
  // Fields added through characteristics_extra are included because they were joined on before.
  Bytes sized = Cat({Hex("13 02 A5 5A 01 04"),
                     Le32(static_cast<uint32_t>(characteristics.size() + 2)), characteristics,
                     Hex("13 00")});
  Bytes streams;
  if (!r.directory) {
    // The length stands in the header, ahead of the data: "new data" gives 08 00 00 00. The
    // trailer comes after the data, so a checksum or read error in it is learned only when the
    // data has already gone by.
    streams = Cat({Hex("1D 02 A5 5A 2B 04"), Le32(r.stream_type), Hex("2C 04 00 00 00 00 20 04"),
                   Le32(static_cast<uint32_t>(r.data.size())), Hex("1D 00"), Text(r.data),
                   Hex("1E 02 A5 5A"), r.trailer, Hex("1E 00")});
  }
  return Cat({r.directory ? Hex("0C 02 A5 5A 0C 00") : Hex("0E 02 A5 5A 0E 00"),
              r.name.empty() ? Bytes{} : NamesSection5(r.name), sized, streams, r.extra_streams,
              Hex("0F 02 A5 5A 0F 00")});
}

FILETIME MtimeOf(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return kel::FileTimeOfTimespec(st.st_mtim);
}

class FileRestoreTest : public ::testing::Test {
 protected:
  // The umask belongs to the process and filters the modes given to open and mkdir. Fixing it
  // makes 0644 come out as 0644 whatever environment started the test.
  void SetUp() override { umask(022); }
  TwoDrives drives_;
};

// ---- Round trip in process --------------------------------------------------------------

// Backs up drive C: through a scan and restores every data set below D:\, naming each target
// from its own Win32 path.
void BackUpAndRestore(SMRestoreSession& session, size_t piece, uint32_t mode = 1) {
  SMFileScan scan;
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  DataSetNameList* start = SingleName(-2, "C:");  // the drive from its root
  ASSERT_EQ(scan.ScanBegin(start, nullptr, nullptr, &info, &names), 0u);
  free(start);
  int count = 0;
  do {
    SMDataSet* data_set = scan.current_data_set();
    const char16_t* path = nullptr;
    ASSERT_EQ(static_cast<SMFileDataSet*>(data_set)->GetWin32Path(&path), 0u);
    std::u16string target(path);
    ASSERT_EQ(target.compare(0, 6, u"\\\\?\\C:"), 0);
    target = u"D:" + target.substr(6);
    ASSERT_EQ(data_set->OpenForBackup(0), 0u);
    Bytes stream;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      uint32_t got = 0;
      const uint32_t code = data_set->Read(static_cast<uint32_t>(buffer.size()), &got,
                                           buffer.data());
      stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
      ASSERT_EQ(code, 0u);
      // A successful read of zero bytes marks the end of the stream.
      if (got == 0) break;
    }
    data_set->Close();
    DataSetNameList* list = WideName(target);
    uint32_t handle = 0;
    ASSERT_EQ(session.OpenDataSetForRestore(0, list, mode, &handle), 0u);
    free(list);
    for (size_t at = 0; at < stream.size(); at += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min(piece, stream.size() - at));
      ASSERT_EQ(session.WriteDataSet(handle, n, stream.data() + at), 0u);
    }
    ASSERT_EQ(session.Close(handle), 0u);
    ++count;
  } while (scan.ScanNext(&info, &names) == 0);
  // A nonzero code from ScanNext ends the loop whatever its cause, so this count catches a scan
  // that stops almost at once.
  EXPECT_GT(count, 3);
}

// What a restored entry must share with its original. The inode is the exception: it is compared
// only between two names on the same drive, to prove a hard link.
struct Facts {
  std::string kind_and_data;
  mode_t mode;
  uint64_t write, access, creation;
  uint32_t attributes;
  nlink_t links;
  ino_t inode;
};

Facts FactsOf(const std::string& path) {
  struct stat st;
  // Taken before ReadFile opens the file, so a read that moves the access time cannot change the
  // value this call reports.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  Facts f{};
  f.kind_and_data = S_ISDIR(st.st_mode) ? "dir" : ReadFile(path);
  f.mode = st.st_mode;
  // FILETIME counts units of 100 nanoseconds, so 10000 of them make a millisecond; finer
  // differences are dropped on both sides of a comparison.
  f.write = kel::ValueOf(kel::FileTimeOfTimespec(st.st_mtim)) / 10000;  // to the millisecond
  f.access = kel::ValueOf(kel::FileTimeOfTimespec(st.st_atim)) / 10000;
  const int fd = open(path.c_str(), O_RDONLY | O_NOATIME);
  uint64_t creation = 0;
  kel::ReadCreationTime(fd, &creation);
  f.creation = creation / 10000;
  kel::ReadDosAttributes(fd, &f.attributes);
  close(fd);
  f.links = st.st_nlink;
  f.inode = st.st_ino;
  return f;
}

TEST_F(FileRestoreTest, ABackedUpTreeComesBackEqualOnAnotherDrive) {
  MakeFile(drives_.c() + "/top.txt", "top");
  MakeFile(drives_.c() + "/a/b/deep.bin", std::string(70000, 'x') + "end");
  MakeFile(drives_.c() + "/a/Case", "upper");
  // Two names that differ only in case must come back as two files with their own contents, not
  // one overwriting the other.
  MakeFile(drives_.c() + "/a/case", "lower");
  MakeFile(drives_.c() + "/a/ro", "read only", 0600);
  MakeFile(drives_.c() + "/\xff\xfe-not-utf8", "bytes");
  ASSERT_EQ(link((drives_.c() + "/top.txt").c_str(), (drives_.c() + "/a/b/second").c_str()), 0);
  {
    // A sparse file: a hole of a megabyte between two pieces.
    const int fd = open((drives_.c() + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(pwrite(fd, "s", 1, 0), 1);
    ASSERT_EQ(pwrite(fd, "e", 1, 1 << 20), 1);
    close(fd);
  }
  ASSERT_EQ(setxattr((drives_.c() + "/a/case").c_str(), "user.note", "v1", 2, 0), 0);
  {
    // An access list beyond the mode: another user may read.
    acl_t acl = acl_from_text("u::rw-,u:12345:r--,g::r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file((drives_.c() + "/a/Case").c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
  }
  // Done once all the entries exist, because adding a file to a directory moves the directory's
  // write time. The second name a/b/second needs no call of its own: it is the same inode as
  // top.txt.
  for (const char* name : {"top.txt", "a/b/deep.bin", "a/Case", "a/case", "sparse"}) {
    Settle(name, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
  }
  Settle("a/ro", FILE_ATTRIBUTE_READONLY);
  Settle("a/b", 0);
  Settle("a", FILE_ATTRIBUTE_SYSTEM);

  const char* const kNames[] = {"top.txt", "a", "a/b", "a/b/deep.bin", "a/Case", "a/case",
                                "a/ro", "sparse", "a/b/second", "\xff\xfe-not-utf8"};
  // As backed up: listing a directory moves its access time.
  std::map<std::string, Facts> was;
  std::map<std::string, std::string> acl_texts;
  for (const char* name : kNames) was[name] = FactsOf(drives_.c() + "/" + name);
  // deep.bin holds 70003 bytes, so even pieces of 65536 split its stream. Pieces of 7 also cut
  // through headers and size fields, which the session must then put together across writes.
  for (size_t piece : {size_t{65536}, size_t{7}}) {
    SCOPED_TRACE(piece);
    Settle("a/b", 0);  // the last round's listing moved the access times
    Settle("a", FILE_ATTRIBUTE_SYSTEM);
    // Removes the drive's directory itself, not only its contents, so it has to be made again
    // before the next round.
    std::filesystem::remove_all(drives_.d());
    mkdir(drives_.d().c_str(), 0755);
    {
      // The inner scope ends the session before anything is compared, so whatever it puts off
      // until its end is done by then.
      SMRestoreSession session;
      BackUpAndRestore(session, piece);
    }
    for (const char* name : kNames) {
      SCOPED_TRACE(name);
      const Facts is = FactsOf(drives_.d() + "/" + name);
      EXPECT_EQ(is.kind_and_data, was[name].kind_and_data);
      EXPECT_EQ(is.mode, was[name].mode);
      EXPECT_EQ(is.write, was[name].write);
      EXPECT_EQ(is.access, was[name].access);
      EXPECT_EQ(is.creation, was[name].creation);
      EXPECT_EQ(is.attributes, was[name].attributes);
      EXPECT_EQ(is.links, was[name].links);
    }
    // Equal contents and link counts alone would not show that the two names belong together; the
    // same inode does.
    EXPECT_EQ(FactsOf(drives_.d() + "/top.txt").inode, FactsOf(drives_.d() + "/a/b/second").inode);
    {
      // Again over what it restored: nothing on disk is newer than its record.
      SMRestoreSession again;
      // Mode 4 refuses a target newer than the record. The times are equal here, and equal must
      // not count as newer.
      BackUpAndRestore(again, piece, 4);
    }
    char value[8] = {};
    EXPECT_EQ(getxattr((drives_.d() + "/a/case").c_str(), "user.note", value, sizeof value), 2);
    for (const char* side : {"c", "d"}) {
      const std::string path = (side[0] == 'c' ? drives_.c() : drives_.d()) + "/a/Case";
      acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
      ASSERT_NE(acl, nullptr);
      char* text = acl_to_text(acl, nullptr);
      // Copied into the map before the text is freed; the text and the list each need their own
      // acl_free.
      acl_texts[side] = text;
      acl_free(text);
      acl_free(acl);
    }
    EXPECT_EQ(acl_texts["d"], acl_texts["c"]);
    struct stat st;
    ASSERT_EQ(stat((drives_.d() + "/sparse").c_str(), &st), 0);
    // The file is a megabyte and one byte long, while st_blocks counts 512-byte units really
    // allocated. Staying below 512 KiB is possible only if the zeros between the two bytes were
    // not written out.
    EXPECT_LT(st.st_blocks * 512, 1 << 19) << "the hole stays a hole";
  }
}

// ---- Modes --------------------------------------------------------------------------------

TEST_F(FileRestoreTest, OpenModesOnAPopulatedTarget) {
  const std::string old_file = drives_.d() + "/f";
  struct Case {
    const char* what;
    uint32_t mode;
    std::string ecma_write;  // the record's write time; the file on disk has 2020-01-02
    uint32_t expected;
    const char* contents_after;
  };
  // A refused mode must leave "old" in place, not just return its code. For the disk to be newer,
  // the record's year is E3 07, little-endian for 2019, against 2020 on disk. Mode 0 overwrites
  // just as mode 1 does.
  const Case cases[] = {
      {"overwrite", 1, kEcmaWhen, 0, "new data"},
      {"keep existing", 2, kEcmaWhen, kSmsErrNameInUse, "old"},
      {"create parent is for directories", 3, kEcmaWhen, kSmsErrCreateDirectory, "old"},
      {"replace older, the record newer", 4, kEcmaNextDay, 0, "new data"},
      {"replace older, the disk newer", 4, "00 00 E3 07 01 02 03 04 05 06 00 00 00 00 00 00",
       kSmsErrTargetNewer, "old"},
      {"no rule", 0, kEcmaWhen, 0, "new data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFile(old_file, "old");
    // MakeFile leaves the current time on the file, which would be newer than the records' times;
    // this sets the fixed time the cases are built around.
    const FILETIME when = FileTimeOf(kWhen);
    HANDLE h = CreateFileW(u"D:\\f", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, &when, &when, &when));
    CloseHandle(h);
    SMRestoreSession session;
    Record r;
    r.ecma_write = c.ecma_write;
    const Outcome out = Restore(session, "D:\\f", c.mode, Build(r));
    EXPECT_EQ(out.first(), c.expected);
    EXPECT_EQ(ReadFile(old_file), c.contents_after);
    // The next case then starts from a new inode and inherits no attributes or times from this
    // restore.
    std::filesystem::remove(old_file);
  }
}

TEST_F(FileRestoreTest, CreateParentAnswersThatAParentHandleStands) {
  mkdir((drives_.d() + "/dir").c_str(), 0755);
  SMRestoreSession session;
  Record dir;
  dir.directory = true;
  uint32_t handle = 0;
  DataSetNameList* list = WideName(u"D:\\dir");
  ASSERT_EQ(session.OpenDataSetForRestore(0, list, 3, &handle), 0u);
  free(list);
  const Bytes stream = Build(dir);
  // The open cannot give this answer, since only the record shows that the data set is a
  // directory. The code is no failure here: the handle stays open and usable.
  EXPECT_EQ(session.WriteDataSet(handle, static_cast<uint32_t>(stream.size()), stream.data()),
            kSmsErrValidParentHandle);
  // The handle serves as the parent of what is restored into the directory.
  const Outcome child = Restore(session, "C:\\elsewhere\\child", 1, Build(Record{}), 1 << 20,
                                handle);
  EXPECT_EQ(child.first(), 0u);
  EXPECT_EQ(ReadFile(drives_.d() + "/dir/child"), "new data");
  EXPECT_EQ(session.Close(handle), 0u);
}

// The fields that decide these cases sit in the trailer, behind the data. All the new bytes have
// been handed over when the refusal comes, so the old file may be replaced only after the trailer
// is accepted.
TEST_F(FileRestoreTest, StreamsThatMustNotReplaceTheOldFile) {
  struct Case {
    const char* what;
    Record record;
    uint32_t crc_option;
    uint32_t expected;
  };
  Record crc_right;
  // The checksum covers the 8 bytes of "new data" and starts from 0xFFFFFFFF.
  crc_right.trailer = Cat({Hex("22 04"), Le32(ComputeCrc32(8, 0xFFFFFFFF, "new data"))});
  Record crc_wrong;
  crc_wrong.trailer = Hex("22 04 01 02 03 04");
  Record read_failed;
  read_failed.trailer = Hex("21 C1");
  const Case cases[] = {
      {"field 34 right", crc_right, 1, 0},
      {"field 34 wrong", crc_wrong, 1, kCrcMismatch},
      {"field 34 wrong without the option", crc_wrong, 0, 0},
      {"field 33", read_failed, 0, kSmsErrWriteFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFile(drives_.d() + "/f", "old");
    SMRestoreSession session;
    session.SetRestoreOptions(c.crc_option, 1, nullptr);
    const Outcome out = Restore(session, "D:\\f", 1, Build(c.record));
    EXPECT_EQ(out.first(), c.expected);
    EXPECT_EQ(ReadFile(drives_.d() + "/f"), c.expected == 0 ? "new data" : "old");
  }
  EXPECT_EQ(Snapshot(drives_.d()).size(), 1u) << "no temporary file stays behind";
}

TEST_F(FileRestoreTest, AStreamCutAnywhereLeavesTheOldFileAndTheCloseSaysSo) {
  const Bytes stream = Build(Record{});
  // Goes from a single byte to one byte short of the whole record, so even a stream that lacks
  // only the end of its last section must not replace the file.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    MakeFile(drives_.d() + "/f", "old");
    SMRestoreSession session;
    const Outcome out = Restore(session, "D:\\f", 1, Bytes(stream.begin(), stream.begin() + cut));
    // A write cannot tell a cut stream from one whose next piece is still to come, so it succeeds;
    // only the close knows that nothing follows.
    EXPECT_EQ(out.write, 0u);
    EXPECT_EQ(out.close, kSmsErrInvalidData);
    EXPECT_EQ(ReadFile(drives_.d() + "/f"), "old");
    EXPECT_EQ(Snapshot(drives_.d()).size(), 1u);
  }
}

TEST_F(FileRestoreTest, WithoutDataStreamsTheOldDataStaysAndOtherStreamsApply) {
  MakeFile(drives_.d() + "/f", "old data stays");
  // The target starts at 0600 and the model at 0640, so the group's read bit shows whether the
  // security stream was applied.
  chmod((drives_.d() + "/f").c_str(), 0600);
  MakeFile(drives_.c() + "/model", "");
  chmod((drives_.c() + "/model").c_str(), 0640);
  const Bytes security = SecurityOf(drives_.c() + "/model");
  Record r;
  r.extra_streams = Cat({Hex("1D 02 A5 5A 2B 04 0C 00 00 00 2C 04 00 00 00 00 20 04"),
                         Le32(static_cast<uint32_t>(security.size())), Hex("1D 00"), security,
                         Hex("1E 02 A5 5A 1E 00")});
  SMRestoreSession session;
  // The record does carry "new data" in its data stream. Adding 0x100 to overwrite mode 1 is what
  // keeps those bytes out while the security stream still takes effect.
  EXPECT_EQ(Restore(session, "D:\\f", 0x101, Build(r)).first(), 0u);
  EXPECT_EQ(ReadFile(drives_.d() + "/f"), "old data stays");
  struct stat st;
  ASSERT_EQ(stat((drives_.d() + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileRestoreTest, RecordsOfEveryKindOfPlace) {
  // One session runs all the cases, so a refused data set must leave it fit for the next one.
  SMRestoreSession session;
  // Missing directories on the way are made.
  EXPECT_EQ(Restore(session, "D:\\a\\b\\c.txt", 1, Build(Record{})).first(), 0u);
  EXPECT_EQ(ReadFile(drives_.d() + "/a/b/c.txt"), "new data");
  // A drive the machine does not have.
  EXPECT_EQ(Restore(session, "Q:\\x", 1, Build(Record{})).first(), kSmsErrVolumeNotFound);
  // A link stream (type 13) is passed over, data and all.
  Record link;
  link.stream_type = 13;
  link.data = "C:\\elsewhere";
  EXPECT_EQ(Restore(session, "D:\\linked", 1, Build(link)).first(), 0u);
  EXPECT_EQ(ReadFile(drives_.d() + "/linked"), "");
  // A registry record goes over to the registry restore: this one, of another release, stops
  // at its header.
  EXPECT_EQ(Restore(session, "D:\\hive", 1,
                    Cat({Hex("81 EF F3 02 A5 5A 01 04 18 00 00 00 81 EF EE 14"),
                         Text("NT Registry - 3 - 51"), Hex("81 EF F3 00")}))
                .first(),
            kSmsErrRegistryOsRelease);
  // Without a name anywhere.
  EXPECT_EQ(Restore(session, "", 1, Build(Record{})).first(), kSmsErrInvalidPath);
  // Named by the stream when the open gave no name.
  Record named;
  // The record form has no backslash after the colon; the target is still counted from the root of
  // the drive, giving D:\from\stream.
  named.name = "D:from\\stream";
  EXPECT_EQ(Restore(session, "", 1, Build(named)).first(), 0u);
  EXPECT_EQ(ReadFile(drives_.d() + "/from/stream"), "new data");
}

// The directory a session keeps open between data sets is used again only while it still stands
// beneath its drive: one moved out of the drive meanwhile never receives the next file.
TEST_F(FileRestoreTest, ADirectoryMovedOutOfTheDriveBetweenFilesReceivesNothing) {
  SMRestoreSession session;
  ASSERT_EQ(Restore(session, "D:\\kept\\one.txt", 1, Build(Record{})).first(), 0u);
  const std::string outside = drives_.top() + "/outside";
  // The rename stays within one file system, so a descriptor held on the directory would follow it
  // to its new place. The next restore must notice this and make D:\kept afresh.
  ASSERT_EQ(rename((drives_.d() + "/kept").c_str(), outside.c_str()), 0);
  EXPECT_EQ(Restore(session, "D:\\kept\\two.txt", 1, Build(Record{})).first(), 0u);
  EXPECT_EQ(ReadFile(drives_.d() + "/kept/two.txt"), "new data");
  struct stat st;
  EXPECT_NE(stat((outside + "/two.txt").c_str(), &st), 0);
}

TEST_F(FileRestoreTest, TwoLinkRecordsOfOneFileBecomeOneInode) {
  // The field with F2 0F holds the volume and the one with F2 10 the file index, here 7. Two
  // records are one file only if both agree, which is why `other` changes the volume alone.
  Bytes link_fields = Hex("80 F2 0D 02 00 00 00 80 F2 0F 34 12 00 00 80 F2 10 07 00 00 00");
  Record first;
  first.characteristics_extra = link_fields;
  Record second = first;
  // Different data on purpose: if the second record were written as a file, or through the link
  // into the first, this text would show.
  second.data = "must not be written";
  // The same file index on another volume is another file.
  Record other = first;
  other.characteristics_extra = Hex("80 F2 0D 02 00 00 00 80 F2 0F 99 99 00 00 80 F2 10 07 00 00 00");
  other.data = "own data";
  SMRestoreSession session;
  MakeFile(drives_.d() + "/two", "old");
  EXPECT_EQ(Restore(session, "D:\\one", 1, Build(first)).first(), 0u);
  EXPECT_EQ(Restore(session, "D:\\sub\\two", 1, Build(second)).first(), 0u);
  EXPECT_EQ(Restore(session, "D:\\three", 1, Build(other)).first(), 0u);
  EXPECT_EQ(FactsOf(drives_.d() + "/one").inode, FactsOf(drives_.d() + "/sub/two").inode);
  EXPECT_EQ(ReadFile(drives_.d() + "/sub/two"), "new data");
  EXPECT_EQ(ReadFile(drives_.d() + "/three"), "own data");
}

TEST_F(FileRestoreTest, AFullLinkMapFailsTheDataSetInsteadOfCopying) {
  SMRestoreSession session;
  // Fills the session's link map. The entries begin at index 100 and the record below has volume 1
  // and index 7, so none matches and the restore needs a new entry. Without one, later names of
  // the file could not be linked to it.
  for (uint32_t i = 0; i < 65535; ++i) ASSERT_EQ(session.AddLink(1, i + 100, 0, u"x"), 0u) << i;
  Record r;
  r.characteristics_extra = Hex("80 F2 0D 02 00 00 00 80 F2 0F 01 00 00 00 80 F2 10 07 00 00 00");
  EXPECT_NE(Restore(session, "D:\\f", 1, Build(r)).first(), 0u);
  EXPECT_EQ(ReadFile(drives_.d() + "/f"), "<absent>");
}

TEST_F(FileRestoreTest, DirectoriesKeepTheirTimesAfterTheirChildrenAreRestored) {
  SMRestoreSession session;
  Record dir;
  dir.directory = true;
  // Marks the directory read-only, as the last check confirms. The child must still be created in
  // it, so the attribute may not get in the way of restoring the contents.
  dir.characteristics_extra = Hex("17 C1");
  ASSERT_EQ(Restore(session, "D:\\dir", 1, Build(dir)).first(), 0u);
  ASSERT_EQ(Restore(session, "D:\\dir\\child", 1, Build(Record{})).first(), 0u);
  ASSERT_EQ(Restore(session, "D:\\other", 1, Build(Record{})).first(), 0u);  // moves out
  // Creating the child moved the directory's write time. The session is still alive here, so the
  // recorded time must have been put back when the restore left the directory, not at the
  // session's end.
  EXPECT_EQ(kel::ValueOf(MtimeOf(drives_.d() + "/dir")),
            kel::ValueOf(FileTimeOf(kWhen)));
  const int fd = open((drives_.d() + "/dir").c_str(), O_RDONLY);
  uint32_t attributes = 0;
  kel::ReadDosAttributes(fd, &attributes);
  close(fd);
  EXPECT_NE(attributes & kel::kDosReadOnly, 0u);
}

// ---- Hostile streams -----------------------------------------------------------------------

TEST_F(FileRestoreTest, HostileNamesAreRefusedAndNothingIsWrittenOutsideTheTarget) {
  MakeFile(drives_.d() + "/keep", "keep");
  symlink(drives_.top().c_str(), (drives_.d() + "/out").c_str());  // a link planted in the target
  MakeFile(drives_.top() + "/victim", "victim");
  symlink((drives_.top() + "/victim").c_str(), (drives_.d() + "/victimlink").c_str());
  // Covers the outer directory with both drives and the victim, so a stray file anywhere beside
  // the target would show.
  const auto before = Snapshot(drives_.top());
  struct Case {
    std::u16string name;
    uint32_t expected;
  };
  // The explicit 13 keeps the zero inside the name: six units before it and six after. The name of
  // 256 letters is one over the 255 that Linux file systems commonly allow for a single component.
  const Case cases[] = {
      {u"D:\\..\\escape", kSmsErrInvalidPath},
      {u"D:\\a\\..\\..\\escape", kSmsErrInvalidPath},
      {u"D:\\.\\x", kSmsErrInvalidPath},
      {u"D:\\a\\\\b", kSmsErrInvalidPath},
      {u"\\etc\\passwd", kSmsErrInvalidPath},
      {u"/etc/passwd", kSmsErrInvalidPath},
      {u"D:\\a:b", kSmsErrInvalidPath},
      {std::u16string(u"D:\\nul\0inside", 13), kSmsErrInvalidPath},
      {u"D:\\" + std::u16string(256, u'n'), kSmsErrInvalidPath},
      {u"DD:\\x", kSmsErrInvalidPath},
      {u"D:\\out\\escape", kSmsErrInvalidPath},  // through the planted link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    SMRestoreSession session;
    DataSetNameList* list = WideName(c.name);
    uint32_t handle = 0;
    uint32_t code = session.OpenDataSetForRestore(0, list, 1, &handle);
    free(list);
    // A name may be refused at the open or only once the record arrives; the cases fix the code,
    // not the step.
    if (code == 0) {
      const Bytes stream = Build(Record{});
      code = session.WriteDataSet(handle, static_cast<uint32_t>(stream.size()), stream.data());
      session.Close(handle);
    }
    EXPECT_EQ(code, c.expected);
  }
  // Equality also rules out leftovers on the way: D:\a\..\..\escape must not leave a directory a
  // behind.
  EXPECT_EQ(Snapshot(drives_.top()), before);

  // A link in the target's own place is replaced, never written through.
  SMRestoreSession session;
  EXPECT_EQ(Restore(session, "D:\\victimlink", 1, Build(Record{})).first(), 0u);
  EXPECT_EQ(ReadFile(drives_.top() + "/victim"), "victim");
  struct stat st;
  ASSERT_EQ(lstat((drives_.d() + "/victimlink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FileRestoreTest, HostileStreamsGetACodeAndLeaveNoHalfFile) {
  const Bytes good = Build(Record{});
  struct Case {
    const char* what;
    Bytes stream;
  };
  // Names from section 16 are checked like the engine's.
  Record dots;
  dots.name = "D:..\\..\\escape";
  // In the last two cases the names section contradicts itself: a position of 0x40 in a name of
  // only two characters, and four bytes of positions against two bytes of separators.
  const Case cases[] = {
      {"a data section longer than declared",
       Cat({Hex("0E 02 A5 5A 0E 00 1D 02 A5 5A 2B 04 00 00 00 00 20 04 02 00 00 00 1D 00"),
            Text("toolong"), Hex("1E 02 A5 5A 1E 00 0F 02 A5 5A 0F 00")})},
      {"a section that is no section", Hex("0E 02 00 00")},
      {"a stream's name that leaves the target", Build(dots)},
      {"positions past the name",
       Cat({Hex("0E 02 A5 5A 0E 00"),
            NamesSection(Cat({Hex("11 04 05 00 00 00 27 02 40 00 28 02 00 00 12 04 41 00 42 00")})),
            Hex("0F 02 A5 5A 0F 00")})},
      {"positions and separators of different sizes",
       Cat({Hex("0E 02 A5 5A 0E 00"),
            NamesSection(Cat({Hex("11 04 05 00 00 00 27 04 00 00 02 00 28 02 00 00 12 02 41 00")})),
            Hex("0F 02 A5 5A 0F 00")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Snapshot(drives_.top());
    SMRestoreSession session;
    // The open gets no name, so the session has to work from what the stream itself says.
    const Outcome out = Restore(session, "", 1, c.stream);
    EXPECT_NE(out.first(), 0u);
    EXPECT_EQ(Snapshot(drives_.top()), before);
  }
}

}  // namespace
