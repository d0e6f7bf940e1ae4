/*
 * Builds record streams byte by byte and restores them into temporary directories published as
 * drives C and E, then checks the return code and what lies on disk. Sec makes one section, Cat
 * joins sections, and FileRecord puts a complete file record together with room for deviations.
 * The fixture's Restore takes such a stream through open, piecewise writes and close in session 1;
 * tests about handles, parents or kept directory times call the agent's functions directly as
 * well. Directory times stay pending in the session between restores, so the order of restores
 * within a test matters. TearDown ends the session and clears injected faults so that neither
 * reaches the next test.
 */
#include "os2agent/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/data_set.h"
#include "os2agent/scan.h"
#include "platform/core/file_xattrs.h"
#include "platform/core/machine.h"
#include "platform/os2/os2_files.h"
#include "testing/temp_machine.h"

namespace os2agent {
namespace {

using Bytes = std::vector<uint8_t>;

// Adds no terminator: where a field needs a closing NUL, the caller appends '\0' to the string
// first.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A section of fields (id, data); an empty vector is an empty field.
Bytes Sec(uint32_t id, const std::vector<std::pair<uint32_t, Bytes>>& fields) {
  // The table holds an entry with the section's id, one entry per field, and the kTableEnd entry
  // that closes it.
  std::vector<SectionEntry> table;
  SectionEntry begin{};
  begin.field.fid = id;
  table.push_back(begin);
  // Binding by reference matters: each entry keeps a pointer into the caller's vectors, which must
  // stay alive until WriteSection has copied the bytes out.
  for (const auto& [fid, data] : fields) {
    SectionEntry e{};
    e.field.fid = fid;
    e.field.data = data.data();
    e.data_length = static_cast<uint32_t>(data.size());
    table.push_back(e);
  }
  SectionEntry end{};
  end.field.fid = kTableEnd;
  table.push_back(end);
  // Larger than the biggest section built here, the one with a name of 70,002 bytes; the buffer is
  // cut to the filled length afterwards.
  Bytes out(140000);
  uint32_t filled = 0;
  EXPECT_EQ(WriteSection(out.data(), static_cast<uint32_t>(out.size()), &filled, table), 0u);
  out.resize(filled);
  return out;
}

Bytes Le32(uint32_t v) {
  Bytes b(4);
  StoreLe32(b.data(), v);
  return b;
}

// A local time 2023-11-14 12:00:00 as a record timestamp.
Bytes Stamp(uint16_t type_and_zone = 0x1801, uint8_t hour = 12) {
  // Little-endian type and zone at 0, year at 2, then single bytes for month, day and hour. The
  // rest stays zero, so the time falls exactly on the hour.
  Bytes t(16, 0);
  StoreLe16(t.data(), type_and_zone);
  StoreLe16(t.data() + 2, 2023);
  t[4] = 11;
  t[5] = 14;
  t[6] = hour;
  return t;
}

// A file record that is valid as constructed; a test changes one member to get the variant it
// needs. Build leaves the members alone, so the same record can be built again.
struct FileRecord {
  FileRecord(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
  std::string name;
  std::string data;
  std::vector<Bytes> before_data;  // sections between the characteristics and the data
  Bytes header_extra_41;           // field 41's data, when given
  Bytes size_field;                // field 32, when not the data's size in 4 bytes
  std::string stream_name;         // field 31, when given
  Bytes after;                     // bytes after the end section
  Bytes Build() const {
    // Without field 41 the header section is still written, just with no fields in it.
    std::vector<std::pair<uint32_t, Bytes>> header;
    if (!header_extra_41.empty()) header.push_back({41, header_extra_41});
    // The size must agree with the bytes that follow the section, so it is taken from `data` at
    // build time: "data" gives 4, stored as 04 00 00 00. A test that sets size_field has to keep
    // the two in step itself.
    std::vector<std::pair<uint32_t, Bytes>> stream = {
        {43, {0}}, {44, {0}}, {32, size_field.empty() ? Le32(static_cast<uint32_t>(data.size())) : size_field}};
    if (!stream_name.empty()) stream.push_back({31, Str(stream_name + '\0')});
    // The characteristics carry field 23 and a timestamp, so a file restored from this record
    // comes back read-only and dated 2023-11-14.
    Bytes out = Cat({Sec(14, header), Sec(16, {{1, {}}, {17, {4}}, {18, Str(name + '\0')}}),
                     Sec(19, {{1, {}}, {23, {}}, {116, Stamp()}})});
    for (const Bytes& b : before_data) out.insert(out.end(), b.begin(), b.end());
    // The data follows its stream section directly, with no framing but the size announced there.
    // Section 30 closes the stream and 15 the record; `after` therefore lies beyond the record's
    // end.
    out = Cat({out, Sec(29, stream), Str(data), Sec(30, {}), Sec(15, {}), after});
    return out;
  }
};

// Every path below `root` with its contents, mode and EAs, for before/after comparisons.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // A std::function rather than a plain lambda, because the walk calls itself by name for each
  // subdirectory.
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    DIR* dir = opendir((root + rel).c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = root + rel + "/" + name;
      struct stat st;
      // lstat describes a symbolic link itself. A link thus does not count as a directory below,
      // and the walk can neither leave `root` nor run in a circle.
      if (lstat(path.c_str(), &st) != 0) continue;
      char list[4096];
      // This collects the names of the attributes, not their values; a listing that fails counts
      // as no names.
      const ssize_t n = llistxattr(path.c_str(), list, sizeof list);
      // Mode and modification time are part of the text, so a file rewritten with the same bytes
      // still shows up as a difference once its time in whole seconds has changed.
      std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " " +
                         std::string(list, n > 0 ? static_cast<size_t>(n) : 0);
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      out[rel + "/" + name] = text;
      if (S_ISDIR(st.st_mode)) walk(rel + "/" + name);
    }
    closedir(dir);
  };
  walk("");
  return out;
}

// Gives each test fresh drives. The tests work as session 1, the session TearDown releases.
class Os2RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStatusSinkForTesting([](const std::string&) {});
    kel::testing::MachineOptions options;
    options.address = "";
    // C and E are the only drives published, which is what makes "Q:" an unpublished one in the
    // hostile names.
    options.extra = {{"drives.C", c_.path()}, {"drives.E", e_.path()}};
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    // The path lies in an empty temporary directory, so no configuration file of the host can
    // influence a test.
    InitConfig((cfg_.path() + "/none").c_str());
  }
  void TearDown() override {
    // Faults go first: a test that stopped at a failed ASSERT may have left them set, and
    // releasing the session can still write directory times.
    kel::os2::ResetFileFaults();
    ReleaseSessionDataSets(1);
    SetStatusSinkForTesting(nullptr);
  }

  // Opens (with `name` unless empty), writes `record` in pieces of `piece`, closes; the first
  // nonzero code.
  uint32_t Restore(const std::string& name, const Bytes& record, uint32_t piece = 16384,
                   uint32_t mode = 0, uint32_t parent = 0) {
    // An empty `name` is passed as null, which leaves the naming to the record. When the open
    // fails its code is returned at once, as there is no handle to close.
    uint32_t handle = 0;
    const std::string* given = name.empty() ? nullptr : &name;
    uint32_t rc = OpenDataSetForRestore(1, parent, given, 4, mode, &handle);
    if (rc != 0) return rc;
    uint32_t connection = 0;
    const SessionIdentity session{1, &connection};
    // Stops at the first refused piece, so the code returned is that of the write that failed and
    // not of a later one.
    for (size_t at = 0; rc == 0 && at < record.size(); at += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, record.size() - at));
      Bytes copy(record.begin() + at, record.begin() + at + n);  // exactly the piece, for ASan
      rc = WriteDataSet(session, handle, n, copy.data());
    }
    // The close must succeed and clear the handle even after a refused write. Its result is
    // checked here and kept out of the returned code.
    EXPECT_EQ(CloseDataSet(1, &handle), 0u);
    EXPECT_EQ(handle, 0u);
    return rc;
  }

  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The directories are declared before machine_ and so are destroyed after it; the machine does
  // not outlive the drives it publishes.
  kel::testing::TempDir c_, e_, cfg_, outside_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
};

TEST_F(Os2RestoreTest, RecordsOfTheStreamAreRestoredOrRefusedByTheirSections) {
  // An extended attribute sent as a stream of type 10: field 27 holds its name and the three bytes
  // after the section its value. std::string("NOTE") is needed because adding '\0' to a bare
  // literal would be pointer arithmetic and append nothing.
  const Bytes ea_stream = Cat({Sec(29, {{43, {10}}, {44, {0}}, {32, {3}}, {27, Str(std::string("NOTE") + '\0')}}),
                               Str("abc"), Sec(30, {})});
  const Bytes nameless_ea = Cat({Sec(29, {{43, {10}}, {44, {0}}, {32, {3}}}), Str("abc"), Sec(30, {})});
  // A sized section no OS/2 record carries is skipped by its length.
  const Bytes foreign = Sec(0x81EFF3, {{1, {}}, {17, Str("ignored")}});
  // Each case starts from the same good record for E:F and applies `change` to it, so the code and
  // contents expected come from that one difference.
  struct Case {
    const char* what;
    std::function<void(FileRecord*)> change;
    uint32_t mode;
    uint32_t code;
    std::string data;  // what E:F holds afterwards ("-" none)
  } cases[] = {
      {"plain", [](FileRecord*) {}, 0, 0, "data"},
      {"stream of another name is skipped", [](FileRecord* r) { r->stream_name = "OTHER STREAM"; }, 0, 0, ""},
      {"8-byte size field", [](FileRecord* r) { r->size_field = {4, 0, 0, 0, 0, 0, 0, 0}; }, 0, 0, "data"},
      {"unknown sized section", [&](FileRecord* r) { r->before_data = {foreign}; }, 0, 0, "data"},
      {"ea stream", [&](FileRecord* r) { r->before_data = {ea_stream}; }, 0, 0, "data"},
      {"ea stream without a name", [&](FileRecord* r) { r->before_data = {nameless_ea}; }, 0, kEaSetFailed, "-"},
      {"ea stream without a name, EAs left out", [&](FileRecord* r) { r->before_data = {nameless_ea}; }, 0x200, 0, "data"},
      {"bytes after the end", [](FileRecord* r) { r->after = {0x0F, 0x00}; }, 0, kPastRecordEnd, "data"},
      {"primary data left out", [](FileRecord* r) { r->header_extra_41 = {1}; r->data.clear(); }, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // One byte at a time splits each field and section head, 7 cuts at shifting places, and 16384
    // hands over these short records whole. The result must be the same for all three.
    for (uint32_t piece : {1u, 7u, 16384u}) {
      SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
      // The previous round's file is read-only, which would refuse the next restore, and a file
      // left over would also spoil the "-" cases. On the first round there is nothing to remove
      // and the failure is ignored.
      unlink((e_.path() + "/F").c_str());
      FileRecord r{"E:F", "data"};
      c.change(&r);
      EXPECT_EQ(Restore("", r.Build(), piece, c.mode), c.code);
      struct stat st;
      const bool made = stat((e_.path() + "/F").c_str(), &st) == 0;
      // A nonzero code does not by itself mean no file: with bytes after the end, the record was
      // already complete and the file had its name before the surplus was refused.
      EXPECT_EQ(made, c.data != "-");
      if (made) {
        EXPECT_EQ(Read(e_.path() + "/F"), c.data);
      }
    }
  }
  // Zero-filled because getxattr adds no terminator; the three bytes read are then a valid C
  // string for the comparison.
  char value[8] = {};
  FileRecord r{"E:F", "data"};
  r.before_data = {ea_stream};
  unlink((e_.path() + "/F").c_str());
  ASSERT_EQ(Restore("", r.Build()), 0u);
  EXPECT_EQ(getxattr((e_.path() + "/F").c_str(), "user.NOTE", value, sizeof value), 3);
  EXPECT_STREQ(value, "abc");
}

TEST_F(Os2RestoreTest, AnExistingFileIsKeptWhenTheRestoreIsRefusedOrFails) {
  const std::string f = e_.path() + "/F";
  // The two write faults pair a limit of 1000 with 5,000 bytes of data, so the restore breaks off
  // in the middle. The EA case raises the limit to UINT64_MAX, leaving the attribute as what
  // fails.
  struct Case {
    const char* what;
    Bytes record;
    uint32_t mode;
    uint32_t code;
    kel::os2::FileFaults faults;
  } cases[] = {
      {"record without a header", Sec(16, {{18, Str("E:F")}}), 0, kNotHeader, {}},
      {"the mode keeps existing files", FileRecord{"E:F", "new"}.Build(), 2, kDataSetExists, {}},
      {"create-if-new for a record without data", [] { FileRecord r{"E:F", ""}; r.header_extra_41 = {1}; return r.Build(); }(), 0, kDataSetInUse, {}},
      {"a full disk mid-file", FileRecord{"E:F", std::string(5000, 'n')}.Build(), 0, kDiskFull, {1000, OS2_ERROR_DISK_FULL, NO_ERROR}},
      {"a write that fails short", FileRecord{"E:F", std::string(5000, 'n')}.Build(), 0, kDiskFull, {1000, 29, NO_ERROR}},
      {"a failing EA set", [] { FileRecord r{"E:F", "new"}; r.before_data = {Cat({Sec(29, {{43, {10}}, {44, {0}}, {32, {1}}, {27, Str(std::string("X") + '\0')}}), Str("x"), Sec(30, {})})}; return r.Build(); }(), 0, kEaSetFailed, {UINT64_MAX, OS2_ERROR_DISK_FULL, 275}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(f.c_str());
    // The temporary stream closes at the end of this statement. The old time has to be set after
    // that, since a later write would move it to the present.
    std::ofstream(f) << "original";
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
    // Set after the original is in place and reset right after the restore, so the faults touch
    // neither the preparation nor the next case.
    kel::os2::SetFileFaults(c.faults);
    EXPECT_EQ(Restore("", c.record, 534, c.mode), c.code);
    kel::os2::ResetFileFaults();
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(Read(f), "original");
    // Contents alone would not show a file that was rewritten or restamped; the time from 2001
    // must have survived too.
    EXPECT_EQ(st.st_mtime, 1000000000);
  }
  // Nothing half-made is left beside it either.
  EXPECT_EQ(Snapshot(e_.path()).size(), 1u);
}

TEST_F(Os2RestoreTest, AReadOnlyFileIsNotReplacedEvenForRoot) {
  const std::string f = e_.path() + "/F";
  std::ofstream(f) << "original";
  const int fd = open(f.c_str(), O_RDONLY);
  // Root passes the ordinary permission checks, so the refusal has to come from this stored
  // attribute.
  ASSERT_EQ(kel::WriteDosAttributes(fd, kel::kDosReadOnly), 0);
  close(fd);
  EXPECT_EQ(Restore("", FileRecord{"E:F", "new"}.Build()), kDataSetInUse);
  EXPECT_EQ(Read(f), "original");
}

TEST_F(Os2RestoreTest, TheModeDecidesTheArchivedBitAndTheRecordTheRest) {
  // Mode 0 must leave the archive bit set and 0x40 must leave it clear, while the read-only bit
  // comes from the record in both rounds.
  for (uint32_t mode : {0u, 0x40u}) {
    unlink((e_.path() + "/F").c_str());
    chmod((e_.path() + "/F").c_str(), 0644);
    ASSERT_EQ(Restore("", FileRecord{"E:F", "x"}.Build(), 16384, mode), 0u);
    const int fd = open((e_.path() + "/F").c_str(), O_RDONLY);
    uint32_t attributes = 0;
    ASSERT_EQ(kel::ReadDosAttributes(fd, &attributes), 0);
    close(fd);
    EXPECT_EQ(attributes & kel::kDosReadOnly, kel::kDosReadOnly);
    EXPECT_EQ((attributes & kel::kDosArchive) != 0, mode == 0) << mode;
    struct stat st;
    ASSERT_EQ(stat((e_.path() + "/F").c_str(), &st), 0);
    struct tm tm;
    // The record's timestamp is a local time, so it is compared in local time: year 123 is 2023
    // counted from 1900, and hour 12 is Stamp's default.
    localtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(tm.tm_year, 123);
    EXPECT_EQ(tm.tm_hour, 12);
    // Read-only holds for root too: the next round removes it through the attribute.
    const int w = open((e_.path() + "/F").c_str(), O_RDONLY);
    kel::WriteDosAttributes(w, 0);
    close(w);
  }
}

TEST_F(Os2RestoreTest, HostileNamesChangeNothingOutsideTheTarget) {
  mkdir((e_.path() + "/T").c_str(), 0755);
  // The link leads from inside drive E to a directory outside it. If a restore followed it,
  // `victim` would change and the snapshot would show it.
  ASSERT_EQ(symlink(outside_.path().c_str(), (e_.path() + "/LINK").c_str()), 0);
  std::ofstream(outside_.path() + "/victim") << "untouched";
  const std::string root = kel::CurrentMachine()->root();
  // The snapshots are taken once the preparation is finished, so any later difference was made by
  // a restore.
  const auto outside_before = Snapshot(outside_.path());
  const auto c_before = Snapshot(c_.path());
  const auto root_before = Snapshot(root);
  uint32_t parent = 0;
  const std::string t = "E:T";
  // This handle gets no record; it stays open through the loop because the cases with a parent
  // take E:T as their base from it.
  ASSERT_EQ(OpenDataSetForRestore(1, 0, &t, 4, 0, &parent), 0u);
  // One case is expected to succeed: opened as E:T/F, the data set keeps that name although the
  // record says C:F. The later comparison of drive C proves that nothing went there.
  struct Case {
    const char* what;
    std::string open_name;  // "" opens with neither a name nor a parent
    bool with_parent;
    std::string record_name;
    uint32_t code;
  } cases[] = {
      {"climbs above the drive", "", false, "E:../../victim", kBadRestoreName},
      {"climbs above the parent", "", true, "../../victim", kBadRestoreName},
      {"another drive than opened", "E:T/F", false, "C:F", 0},  // the open's name holds
      {"another drive through the record", "", true, "C:F", kBadRestoreName},
      {"an unpublished drive", "", false, "Q:F", kBadRestoreName},
      {"a ':' after the drive", "", false, "E:A:B", kBadRestoreName},
      {"3,000 bytes", "", false, "E:" + std::string(3000, 'n'), kBadRestoreName},
      {"a symbolic link in the target", "", false, "E:LINK/victim", kDataSetInUse},
      {"a symbolic link as the file (never replaced)", "E:LINK", false, "E:X", kDataSetInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileRecord r{c.record_name, "hostile"};
    if (c.with_parent) {
      // With a parent the record's whole name (no positions) is appended to the parent's.
      uint32_t handle = 0;
      // Opened with a null name and the parent's handle, so the name under test is made from the
      // parent's name and the record's.
      ASSERT_EQ(OpenDataSetForRestore(1, parent, nullptr, 4, 0, &handle), 0u);
      uint32_t connection = 0;
      const Bytes record = r.Build();
      Bytes copy = record;
      EXPECT_EQ(WriteDataSet({1, &connection}, handle, static_cast<uint32_t>(copy.size()), copy.data()), c.code);
      EXPECT_EQ(CloseDataSet(1, &handle), 0u);
    } else {
      EXPECT_EQ(Restore(c.open_name, r.Build()), c.code);
    }
  }
  // EA names only ever become user. attributes.
  FileRecord r{"E:EA", "x"};
  // Section 26 carries several attributes at once, each name in field 27 followed by its value in
  // field 28.
  r.before_data = {Sec(26, {{27, Str(std::string("security.capability") + '\0')}, {28, Str("cap")},
                            {27, Str(std::string("trusted.x") + '\0')}, {28, Str("t")}})};
  EXPECT_EQ(Restore("", r.Build()), 0u);
  char value[16] = {};
  // The whole given name ends up behind "user.", prefix included: "security.capability" becomes
  // "user.security.capability", with the 3 bytes of "cap". The two lookups that follow must fail,
  // as the privileged namespaces stay unset.
  EXPECT_EQ(getxattr((e_.path() + "/EA").c_str(), "user.security.capability", value, sizeof value), 3);
  EXPECT_LT(getxattr((e_.path() + "/EA").c_str(), "security.capability", value, sizeof value), 0);
  EXPECT_LT(getxattr((e_.path() + "/EA").c_str(), "trusted.x", value, sizeof value), 0);
  EXPECT_EQ(CloseDataSet(1, &parent), 0u);

  EXPECT_EQ(Snapshot(outside_.path()), outside_before);
  EXPECT_EQ(Snapshot(c_.path()), c_before);
  EXPECT_EQ(Snapshot(root), root_before);
  struct stat st;
  EXPECT_EQ(lstat((e_.path() + "/LINK").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISREG(st.st_mode));
}

TEST_F(Os2RestoreTest, AFieldLargerThanTheHoldBufferEndsTheWrite) {
  // The name comes to 70,002 bytes against a kHoldBufferSize of 64,000. No single piece exceeds
  // that, so the limit must apply to what is collected across writes. The expected code also shows
  // that it strikes before the 2,047-byte check on names.
  const Bytes record = Cat({Sec(14, {}), Sec(16, {{17, {4}}, {18, Str("E:" + std::string(70000, 'n'))}})});
  EXPECT_EQ(Restore("", record, 16384), kPastRecordEnd);
  EXPECT_TRUE(Snapshot(e_.path()).empty());
}

TEST_F(Os2RestoreTest, DirectoriesAreMadeWithTheirParentsAndTheModeDecidesAnExistingOne) {
  // Sections 12 and 13 frame a directory as 14 and 15 frame a file, and no data stream lies
  // between them. A and B do not exist yet, so the restore has to create them on the way to C.
  const Bytes dir = Cat({Sec(12, {}), Sec(16, {{17, {4}}, {18, Str(std::string("E:A/B/C") + '\0')}}),
                         Sec(19, {{20, {}}, {116, Stamp()}}), Sec(13, {})});
  EXPECT_EQ(Restore("", dir, 3), 0u);
  struct stat st;
  ASSERT_EQ(stat((e_.path() + "/A/B/C").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The same record meets the directory it has just made: mode 2 reports it as an existing data
  // set, mode 3 as an existing directory.
  EXPECT_EQ(Restore("", dir, 3, 2), kDataSetExists);
  EXPECT_EQ(Restore("", dir, 3, 3), kDirectoryExists);
  uint16_t existed = 0;
  // The closing backslash counts, since the path is used up to its last one; without it C would
  // not be part of what is checked or made.
  EXPECT_EQ(MakeDirectory("E:\\A\\B\\C\\", &existed), 0u);
  EXPECT_EQ(existed, 1);
  // A file where a directory must go: MakeDirectory fails and says so.
  std::ofstream(e_.path() + "/FILE");
  EXPECT_EQ(MakeDirectory("E:\\FILE\\SUB\\", &existed), kCannotMakeDirectory);
  // The same obstacle reached through a record instead of a direct call, to show that the failure
  // comes back as the write's code.
  const Bytes under_file = Cat({Sec(12, {}), Sec(16, {{17, {4}}, {18, Str(std::string("E:FILE/SUB") + '\0')}}),
                                Sec(19, {{20, {}}}), Sec(13, {})});
  EXPECT_EQ(Restore("", under_file), kCannotMakeDirectory);
  // A drive root is there already and keeps its own times (nothing is written back to it).
  struct stat root_before;
  ASSERT_EQ(stat(e_.path().c_str(), &root_before), 0);
  // The name is the bare drive, and the sections 0x81EFFC and 0x81EFFB frame the record in place
  // of 12 and 13.
  const Bytes root = Cat({Sec(0x81EFFC, {}), Sec(16, {{17, {4}}, {18, Str(std::string("E:") + '\0')}}),
                          Sec(19, {{20, {}}, {116, Stamp()}}), Sec(0x81EFFB, {})});
  EXPECT_EQ(Restore("", root, 1), 0u);
  struct stat root_after;
  ASSERT_EQ(stat(e_.path().c_str(), &root_after), 0);
  EXPECT_EQ(root_after.st_mtime, root_before.st_mtime);
}

// A directory's times and read-only bit stay as backed up although its children are restored
// after it: they are written once a target outside it is prepared or the session ends, and
// never through a link that has taken the directory's place meanwhile.
TEST_F(Os2RestoreTest, ChildrenRestoredAfterTheirDirectoryLeaveItsTimesAsBackedUp) {
  struct tm noon {};
  noon.tm_year = 123;
  noon.tm_mon = 10;
  noon.tm_mday = 14;
  noon.tm_hour = 12;
  // -1 lets mktime work out whether daylight saving applies, so the expected time is right in any
  // zone the test runs in.
  noon.tm_isdst = -1;
  const time_t backed_up = mktime(&noon);  // Stamp(), a local time
  auto dir = [](const std::string& name) {
    return Cat({Sec(12, {}), Sec(16, {{17, {4}}, {18, Str(name + '\0')}}),
                Sec(19, {{20, {}}, {23, {}}, {116, Stamp()}}), Sec(13, {})});
  };
  // lstat again, so a link reports its own time and not its target's; a path that does not exist
  // gives -1.
  auto mtime = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mtime : static_cast<time_t>(-1);
  };
  auto attributes = [](const std::string& path) {
    uint32_t found = 0xFFFFFFFF;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) kel::ReadDosAttributes(fd, &found);
    if (fd >= 0) close(fd);
    return found;
  };
  const std::string e = e_.path();
  ASSERT_EQ(Restore("", dir("E:D")), 0u);
  // Putting F into D changes D's modification time, which is why D's recorded time must wait and
  // cannot be written when D's own record is closed.
  ASSERT_EQ(Restore("", FileRecord{"E:D/F", "f"}.Build(), 3), 0u);
  // SUB lies inside D, so both directories are now kept at the same time.
  ASSERT_EQ(Restore("", dir("E:D/SUB")), 0u);
  ASSERT_EQ(Restore("", FileRecord{"E:D/SUB/G", "g"}.Build()), 0u);
  // Back in D: nothing more goes into SUB, whose times are written now; D's still wait.
  ASSERT_EQ(Restore("", FileRecord{"E:D/H", "h"}.Build()), 0u);
  EXPECT_EQ(mtime(e + "/D/SUB"), backed_up);
  EXPECT_EQ(attributes(e + "/D/SUB") & kel::kDosReadOnly, kel::kDosReadOnly);
  // A name that D's name only begins is outside D.
  ASSERT_EQ(Restore("", FileRecord{"E:DX", "x"}.Build()), 0u);
  EXPECT_EQ(mtime(e + "/D"), backed_up);
  EXPECT_EQ(attributes(e + "/D") & kel::kDosReadOnly, kel::kDosReadOnly);
  EXPECT_EQ(Read(e + "/D/H"), "h");

  // The session's end writes what is still kept; a link put in place of a kept directory is
  // not followed, and what it points to keeps its times and attributes.
  ASSERT_EQ(Restore("", dir("E:M")), 0u);
  // K is inside M, so restoring it does not release M; both are still pending when K is swapped
  // for a link.
  ASSERT_EQ(Restore("", dir("E:M/K")), 0u);
  ASSERT_EQ(Restore("", FileRecord{"E:M/K/F", "f"}.Build()), 0u);
  // The rename and the new link both change M's time as well, so M can only match the record below
  // if its time is written at the session's end.
  ASSERT_EQ(rename((e + "/M/K").c_str(), (e + "/M/K.old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), (e + "/M/K").c_str()), 0);
  const time_t outside_time = mtime(outside_.path());
  const uint32_t outside_attributes = attributes(outside_.path());
  // Called here explicitly so that the effects can be checked; TearDown calls it again later.
  ReleaseSessionDataSets(1);
  EXPECT_EQ(mtime(e + "/M"), backed_up);
  EXPECT_EQ(attributes(e + "/M") & kel::kDosReadOnly, kel::kDosReadOnly);
  // Kept times belong to the path and not to the directory that was once there: K does not receive
  // them under its new name.
  EXPECT_NE(mtime(e + "/M/K.old"), backed_up);
  EXPECT_EQ(mtime(outside_.path()), outside_time);
  EXPECT_EQ(attributes(outside_.path()), outside_attributes);
  struct stat link {};
  ASSERT_EQ(lstat((e + "/M/K").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

// A handle is valid only together with the session that opened it: session 2 can neither write to
// nor close the handle of session 1, and 0 is no handle at all.
TEST_F(Os2RestoreTest, HandlesAreTheSessionsOwn) {
  uint32_t handle = 0;
  ASSERT_EQ(OpenDataSetForRestore(1, 0, nullptr, 4, 0, &handle), 0u);
  uint32_t connection = 0;
  uint8_t byte = 0x0E;
  EXPECT_EQ(WriteDataSet({2, &connection}, handle, 1, &byte), kBadDataSetHandle);
  EXPECT_EQ(WriteDataSet({1, &connection}, 0, 1, &byte), kBadDataSetHandle);
  // A copy goes to the call meant to fail, because CloseDataSet works on the caller's variable and
  // the real handle is needed for the proper close.
  uint32_t other = handle;
  EXPECT_EQ(CloseDataSet(2, &other), kBadDataSetHandle);
  EXPECT_EQ(CloseDataSet(1, &handle), 0u);
  // The close has set `handle` to 0, which was tested above, so a nonzero number is put back to
  // try one that is no longer open.
  other = 1;
  handle = other;
  EXPECT_EQ(WriteDataSet({1, &connection}, handle, 1, &byte), kBadDataSetHandle);
}

TEST_F(Os2RestoreTest, WriteTimesInEveryFormLandAsTheSameMoment) {
  const char* old_tz = getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned; after that, old_tz serves
  // just to tell whether TZ was set.
  const std::string saved = old_tz ? old_tz : "";
  // Five hours west of UTC without daylight saving, so 12:00 local is 17:00 UTC on any date.
  setenv("TZ", "EST5", 1);
  tzset();
  struct tm noon_utc {};
  noon_utc.tm_year = 123;
  noon_utc.tm_mon = 10;
  noon_utc.tm_mday = 14;
  noon_utc.tm_hour = 17;  // 12:00 in EST5
  // timegm ignores TZ, which makes the expected value independent of the zone conversion under
  // test.
  const time_t expected = timegm(&noon_utc);
  Bytes dos(4);
  // DOS packing with the date in the upper half: (43 << 9 | 11 << 5 | 14) is 0x576E and 12 << 11
  // is 0x6000, giving 0x576E6000. It carries no zone and is read as local time.
  StoreLe32(dos.data(), (((2023 - 1980) << 9 | 11 << 5 | 14) << 16) | (12 << 11));
  // The explicit zone sits in the low 12 bits as two's complement: 0x1000 - 300 is 0xED4, and with
  // the type above it the field is 0x1ED4. 12:00 at -300 minutes is again 17:00 UTC.
  struct Case {
    const char* what;
    uint32_t fid;
    Bytes value;
  } cases[] = {
      {"local timestamp", 116, Stamp(0x1801, 12)},
      {"UTC timestamp", 116, Stamp(0x0000, 17)},
      {"timestamp with its zone (-300 minutes)", 116, Stamp(static_cast<uint16_t>(0x1000 | (0x1000 - 300)), 12)},
      {"DOS date and time of another agent", 114, dos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((e_.path() + "/T").c_str());
    // Put together by hand rather than with FileRecord so that the characteristics hold just the
    // one time field under test.
    const Bytes record = Cat({Sec(14, {}), Sec(16, {{17, {4}}, {18, Str(std::string("E:T") + '\0')}}),
                              Sec(19, {{c.fid, c.value}}),
                              Sec(29, {{43, {0}}, {44, {0}}, {32, {4, 0, 0, 0, 0, 0, 0, 0}}}), Str("time"),
                              Sec(30, {}), Sec(15, {})});
    EXPECT_EQ(Restore("", record, 5), 0u);
    struct stat st;
    ASSERT_EQ(stat((e_.path() + "/T").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, expected);
  }
  // The zone belongs to the whole process, so the former value is put back, or removed if there
  // was none, and tzset makes the library take it up.
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(Os2RestoreTest, LargeEasComeBackWholeAndTheListsBoundHolds) {
  // tmpfs keeps values of 60 KiB; ext4 keeps about 4 KiB a file.
  char shm[] = "/dev/shm/kel-os2-ea-XXXXXX";
  if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
  // The old machine is destroyed before the next is built; assigning directly would have both
  // alive for a moment.
  machine_.reset();
  kel::testing::MachineOptions options;
  options.address = "";
  options.extra = {{"drives.E", shm}};
  machine_ = std::make_unique<kel::testing::TempMachine>(options);
  InitConfig((cfg_.path() + "/none").c_str());
  auto ea_stream = [](const std::string& name, size_t size) {
    Bytes length(4);
    StoreLe32(length.data(), static_cast<uint32_t>(size));
    return Cat({Sec(29, {{43, {10}}, {44, {0}}, {32, length}, {27, Str(name + '\0')}}),
                Bytes(size, 'v'), Sec(30, {})});
  };
  // 60 KiB is 61,440 bytes and arrives in more than a hundred pieces of 534, so the value has to
  // be collected across many writes before it can be set.
  FileRecord fits("E:BIG", "data");
  fits.before_data = {ea_stream("Large", 60 * 1024)};
  EXPECT_EQ(Restore("", fits.Build(), 534), 0u);
  const std::string path = std::string(shm) + "/BIG";
  // With a size of 0 getxattr returns the length of the value without copying it.
  EXPECT_EQ(getxattr(path.c_str(), "user.Large", nullptr, 0), 60 * 1024);
  FileRecord too_large("E:OVER", "data");
  // 64,000 bytes do not exceed kHoldBufferSize and stay under Linux's 65,536-byte limit for one
  // value, yet the set must be refused as kEaSetFailed and the file must not appear.
  too_large.before_data = {ea_stream("Large", 64000)};
  EXPECT_EQ(Restore("", too_large.Build(), 16384), kEaSetFailed);
  struct stat st;
  EXPECT_NE(stat((std::string(shm) + "/OVER").c_str(), &st), 0);
  // This directory is no TempDir, so it is removed by hand; rmdir needs it empty, hence BIG goes
  // first.
  unlink(path.c_str());
  rmdir(shm);
}

}  // namespace
}  // namespace os2agent
