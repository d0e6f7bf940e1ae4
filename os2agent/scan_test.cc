/*
 * Runs scans over a small directory tree mounted as drives C, D and E of a temporary machine and
 * checks names, order, filters and return codes. Walk drives a scan from begin to end, and Decode
 * turns the reply bytes back into fields, so the tests also pin the reply layout. The remaining
 * tests call the functions directly to check session ownership, delete and rename, and the
 * exclusion of single names. TearDown releases session 1 and expects no live scan, so tests must
 * begin their scans in that session.
 */
#include "os2agent/scan.h"

#include <fcntl.h>
#include "os2agent/name_operations.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_config.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "platform/core/file_xattrs.h"
#include "platform/os2/os2_module.h"
#include "testing/temp_machine.h"

namespace os2agent {
namespace {

struct Step {
  std::string name;
  int32_t name_space;
  uint32_t attributes, size, allocated;
  uint8_t parent;
};

// Reads a step's reply-form name list and scan information.
Step Decode(const ScanResult& r) {
  Step s{};
  const uint8_t* b = r.names.data();
  // dataSize, nameCount, extraDataSize, then the entry.
  const uint8_t* e = b + 4 + b[3];
  // The entry holds the name space at offset 0 and at offset 8 a count k of four-byte items that
  // precede the length. With k = 1 the length is at 13 and the text at 15.
  s.name_space = static_cast<int32_t>(LoadLe32(e));
  const uint8_t k = e[8];
  const uint16_t length = LoadLe16(e + 9 + 4 * k);
  s.name.assign(reinterpret_cast<const char*>(e + 11 + 4 * k), length);
  // Scans run without information leave the numeric fields at zero.
  if (!r.information.empty()) {
    const uint8_t* i = r.information.data() - 2;  // offsets of the whole record
    s.attributes = LoadLe32(i + 4);
    s.size = LoadLe32(i + 16);
    s.allocated = LoadLe32(i + 20);
    s.parent = i[26];
  }
  return s;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures the fixture, so TearDown must remove it before the fixture goes away.
    SetStatusSinkForTesting([this](const std::string& line) { lines_.push_back(line); });
    const std::string c = c_.path();
    Write(c + "/A", 0);
    // One byte over 4096, so that the allocated size has to round up to 2.
    Write(c + "/B", 4097);
    Write(c + "/COM1", 1);
    // Differs from the device name just by case, which the host's file system keeps apart, and so
    // shows that the device test is exact.
    Write(c + "/com1", 1);
    mkdir((c + "/X").c_str(), 0755);
    Write(c + "/X/F1", 4096);
    mkdir((c + "/Y").c_str(), 0755);
    Write(c + "/Y/F2", 1);
    mkdir((c + "/H").c_str(), 0755);
    Write(c + "/H/F3", 1);
    SetAttributes(c + "/H", kel::kDosHidden);
    mkdir((c + "/DIR").c_str(), 0755);
    mkdir((c + "/DIR/SUB").c_str(), 0755);
    Write(c + "/DIR/SUB/F4", 1);
    Write(c + "/DIR/F5", 1);
    symlink("/etc", (c + "/LINK").c_str());
    Write(d_.path() + "/G", 1);
    kel::testing::MachineOptions options;
    options.address = "";
    options.extra = {{"drives.C", c}, {"drives.D", d_.path()}, {"drives.E", e_.path()},
                     {"drives.D.fs", "FAT"}};
    machine_ = std::make_unique<kel::testing::TempMachine>(options);
    const std::string cfg = cfg_.path() + "/OS2AGENT.CFG";
    // E is mounted but hidden, which lets the tests tell an unpublished drive from one that does
    // not exist.
    std::ofstream(cfg) << "WSNAME ws1\nHIDERESOURCE E\n";
    InitConfig(cfg.c_str());
    char failed[16];
    ASSERT_EQ(DosLoadModule(failed, sizeof failed, kTextModuleName, &module_), NO_ERROR);
    // ScanDataSetBegin loads the refused names from this module when it is given a drive or the
    // workstation.
    SetTextModule(module_);
  }
  void TearDown() override {
    ReleaseSessionScans(1);
    EXPECT_EQ(LiveScanCount(), 0);
    SetTextModule(0);
    DosFreeModule(module_);
    SetStatusSinkForTesting(nullptr);
  }
  static void Write(const std::string& path, size_t size) {
    std::ofstream(path) << std::string(size, 'x');
  }
  static void SetAttributes(const std::string& path, uint32_t attributes) {
    // Read-only access is enough for the attributes and also opens directories such as H, which
    // cannot be opened for writing.
    const int fd = open(path.c_str(), O_RDONLY);
    kel::WriteDosAttributes(fd, attributes);
    close(fd);
  }

  // Every data set of a scan, with its information.
  std::vector<Step> Walk(const std::string& name, int32_t ns = 4, const uint8_t* control = nullptr,
                         const std::vector<SelectionEntry>* selection = nullptr,
                         uint32_t* begin_code = nullptr) {
    std::vector<Step> out;
    uint32_t seq = 0;
    ScanResult r;
    const uint32_t rc = ScanDataSetBegin(1, ns, name, control, control ? 64 : 0, selection, true,
                                         &seq, &r);
    // Stored before the early return, so a test can tell a refused scan from one with no results.
    if (begin_code) *begin_code = rc;
    if (rc != 0) return out;
    out.push_back(Decode(r));
    while (ScanNextDataSet(1, seq, true, &r) == 0) out.push_back(Decode(r));
    EXPECT_EQ(ScanNextDataSet(1, seq, true, &r), kBadSequence);  // the finished scan is gone
    return out;
  }
  static std::vector<std::string> Names(const std::vector<Step>& steps) {
    std::vector<std::string> names;
    for (const Step& s : steps) names.push_back(s.name);
    return names;
  }
  // Gives names.size() for a missing name: EXPECT_LT against the size means present, EXPECT_EQ
  // means absent.
  static size_t IndexOf(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  }

  kel::testing::TempDir c_, d_, e_, cfg_;
  std::unique_ptr<kel::testing::TempMachine> machine_;
  HMODULE16 module_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(ScanTest, ADriveIsWalkedDepthFirstWithItsFilesBeforeItsDirectories) {
  const std::vector<Step> steps = Walk("C:");
  const std::vector<std::string> names = Names(steps);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "C:");
  for (const char* want : {"C:A", "C:B", "C:com1", "C:X/", "C:X/F1", "C:Y/", "C:Y/F2", "C:H/",
                           "C:H/F3", "C:DIR/", "C:DIR/SUB/", "C:DIR/SUB/F4", "C:DIR/F5"})
    EXPECT_LT(IndexOf(names, want), names.size()) << want;
  EXPECT_EQ(IndexOf(names, "C:COM1"), names.size());  // never returned; com1 is
  EXPECT_EQ(IndexOf(names, "C:LINK/"), names.size());  // links are invisible
  // The root and the 13 names listed above, which rules out unexpected extras such as "." entries.
  EXPECT_EQ(names.size(), 14u);
  // Files of a directory come before its subdirectories, each followed by its own contents.
  EXPECT_LT(IndexOf(names, "C:B"), IndexOf(names, "C:X/"));
  // Being directly adjacent shows that the walk goes down into X before turning to another
  // directory.
  EXPECT_EQ(IndexOf(names, "C:X/F1"), IndexOf(names, "C:X/") + 1);
  EXPECT_LT(IndexOf(names, "C:DIR/F5"), IndexOf(names, "C:DIR/SUB/"));
  for (const Step& s : steps) EXPECT_EQ(s.name_space, 4) << s.name;
  const Step& b = steps[IndexOf(names, "C:B")];
  EXPECT_EQ(b.size, 4097u);
  EXPECT_EQ(b.allocated, 2u);
  // A file of 0 bytes takes no unit, and X/F1 with exactly 4096 takes one.
  EXPECT_EQ(steps[IndexOf(names, "C:A")].allocated, 0u);
  EXPECT_EQ(steps[IndexOf(names, "C:X/F1")].allocated, 1u);
  EXPECT_EQ(steps[IndexOf(names, "C:X/")].parent, 1);
  EXPECT_NE(steps[IndexOf(names, "C:H/")].attributes & 0x02, 0u);
}

TEST_F(ScanTest, ScanControlBitsAndWindows) {
  uint8_t control[64] = {};
  control[4] = 0x01;  // subdirectories returned, not entered
  std::vector<std::string> names = Names(Walk("C:", 4, control));
  EXPECT_LT(IndexOf(names, "C:X/"), names.size());
  EXPECT_EQ(IndexOf(names, "C:X/F1"), names.size());

  control[4] = 0x08;  // hidden directories: neither returned nor entered
  names = Names(Walk("C:", 4, control));
  EXPECT_EQ(IndexOf(names, "C:H/"), names.size());
  EXPECT_EQ(IndexOf(names, "C:H/F3"), names.size());
  // ControlFilter turns directories away for childrenOnly before it reaches the hidden bit, and
  // Step enters them for that reason, so H is walked after all.
  control[42] = 1;  // with childrenOnly every file below it is returned, no directory
  names = Names(Walk("C:", 4, control));
  EXPECT_LT(IndexOf(names, "C:H/F3"), names.size());
  for (const std::string& n : names) EXPECT_NE(n.back(), '/') << n;
  EXPECT_EQ(IndexOf(names, "C:"), names.size());

  // A last-write window in the past rejects every file and directory; the directories that
  // fail only the window are still entered. The drive root has no times and passes.
  std::memset(control, 0, sizeof control);
  // Offset 28 holds the upper end of the last-write window. The high word is a DOS date: month 1
  // shifted left by 5 plus day 1 is 0x21, with year 0 meaning 1980.
  StoreLe32(control + 28, 0x00210000);  // lastModifyTime: 1980-01-01
  names = Names(Walk("C:", 4, control));
  EXPECT_EQ(names, std::vector<std::string>{"C:"});

  uint8_t bad[64] = {};
  bad[41] = bad[42] = 1;  // parentsOnly with childrenOnly
  uint32_t code = 0;
  Walk("C:", 4, bad, nullptr, &code);
  EXPECT_EQ(code, kBadArgument);
}

TEST_F(ScanTest, SelectionListsIncludeDirectoriesAndResources) {
  // "C:" and "C:DIR/" merely lead to the entry, so neither is returned and F5 in DIR is skipped;
  // the other directories are excluded.
  std::vector<SelectionEntry> only_sub = {{4, 5, "C:\\DIR\\SUB"}};
  std::vector<std::string> names = Names(Walk("C:", 4, nullptr, &only_sub));
  EXPECT_EQ(names, (std::vector<std::string>{"C:DIR/SUB/", "C:DIR/SUB/F4"}));

  // The drive test shuts out the one starting level, so the first step finds nothing and the scan
  // is refused at begin.
  std::vector<SelectionEntry> only_d = {{4, 3, "D:"}};
  uint32_t code = 0;
  names = Names(Walk("C:", 4, nullptr, &only_d, &code));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(code, kNoSuchDataSet);

  // Type 8 is matched against the terminal name of files, so F5 and F4 go while both directories
  // stay.
  std::vector<SelectionEntry> no_txt = {{4, 8, "F*"}};
  names = Names(Walk("C:DIR", 4, nullptr, &no_txt));
  EXPECT_EQ(names, (std::vector<std::string>{"C:DIR/", "C:DIR/SUB/"}));
  EXPECT_TRUE(SelectionNameMatches("*.TXT", "a.txt"));
  EXPECT_FALSE(SelectionNameMatches("*.TXT", "DIR/A.TXT"));  // a star stops at "/"
}

TEST_F(ScanTest, TheWorkstationVisitsDrivesFromTheHighestLetterAndFileScansListOnce) {
  std::vector<std::string> names = Names(Walk("WORKSTATION", -2));
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "D:");  // E: is hidden
  EXPECT_EQ(names[1], "D:G");
  EXPECT_LT(IndexOf(names, "C:"), names.size());
  EXPECT_EQ(IndexOf(names, "E:"), names.size());

  // The directory itself is not returned for a pattern without scanFlag1, and F4 is not reached
  // because SUB does not match "F*".
  names = Names(Walk("C:DIR/F*"));
  EXPECT_EQ(names, (std::vector<std::string>{"C:DIR/F5"}));

  uint32_t code = 0;
  // A hidden drive, a drive that does not exist, a missing file, a device name and a path on the
  // hidden drive get the same answer.
  for (const char* missing : {"E:", "Q:", "C:NOSUCH", "COM1", "E:X"}) {
    Walk(missing, 4, nullptr, nullptr, &code);
    EXPECT_EQ(code, kNoSuchDataSet) << missing;
  }
  // ".." stays on the drive: above the root is the root.
  names = Names(Walk("C:DIR/../../../X"));
  EXPECT_EQ(names, (std::vector<std::string>{"C:X/", "C:X/F1"}));
}

TEST_F(ScanTest, SequencesBelongToTheirSession) {
  uint32_t seq = 0;
  ScanResult r;
  ASSERT_EQ(ScanDataSetBegin(1, 4, "C:", nullptr, 0, nullptr, false, &seq, &r), 0u);
  EXPECT_EQ(ScanNextDataSet(2, seq, false, &r), kBadSequence);  // another session's
  // A copy is passed because ScanDataSetEnd clears the variable on success, and seq is needed
  // again below.
  uint32_t other = seq;
  EXPECT_EQ(ScanDataSetEnd(2, &other), kBadSequence);
  uint32_t ended = seq;
  EXPECT_EQ(ScanDataSetEnd(1, &ended), 0u);
  EXPECT_EQ(ended, 0u);
  EXPECT_EQ(ScanNextDataSet(1, seq, false, &r), kBadSequence);  // released
  EXPECT_EQ(ScanNextDataSet(1, 0, false, &r), kBadSequence);
  uint32_t zero = 0;
  EXPECT_EQ(ScanDataSetEnd(1, &zero), 0u);
}

TEST_F(ScanTest, DeleteAndRenameActOnTheCurrentDataSet) {
  uint32_t seq = 0;
  ScanResult r;
  ASSERT_EQ(ScanDataSetBegin(1, 4, "C:A", nullptr, 0, nullptr, false, &seq, &r), 0u);
  EXPECT_EQ(DeleteDataSet(2, seq), kBadSequence);  // another session's scan
  EXPECT_EQ(DeleteDataSet(1, seq), 0u);
  EXPECT_EQ(access((c_.path() + "/A").c_str(), F_OK), -1);
  // Deleting does not move the scan on, so the second call aims at the same name and finds it
  // missing.
  EXPECT_EQ(DeleteDataSet(1, seq), kNoSuchDataSet);  // already gone
  ScanDataSetEnd(1, &seq);

  SetAttributes(c_.path() + "/B", kel::kDosReadOnly);
  ASSERT_EQ(ScanDataSetBegin(1, 4, "C:B", nullptr, 0, nullptr, false, &seq, &r), 0u);
  EXPECT_EQ(DeleteDataSet(1, seq), 0xFFFDFFF1u);  // read-only holds, root or not
  for (const char* bad : {"X/Y", "..", ".", "C:Z", "A\\B", ""})
    EXPECT_EQ(RenameDataSet(1, seq, 4, bad), kInvalidPath) << bad;
  // The target exists on the drive, so the move fails and B keeps its name for the calls that
  // follow.
  EXPECT_EQ(RenameDataSet(1, seq, 4, "com1"), kNoSuchDataSet);  // never replaces
  EXPECT_EQ(RenameDataSet(1, seq, 5, "NEW"), kBadNameSpace);
  // The read-only attribute that stopped the delete does not stop a rename.
  EXPECT_EQ(RenameDataSet(1, seq, 4, "NEW.TXT"), 0u);
  EXPECT_EQ(access((c_.path() + "/NEW.TXT").c_str(), F_OK), 0);
  ScanDataSetEnd(1, &seq);

  // A directory renamed as it is returned is walked on under its new name.
  ASSERT_EQ(ScanDataSetBegin(1, 4, "C:DIR", nullptr, 0, nullptr, false, &seq, &r), 0u);
  // The scan has returned DIR but not listed it yet, which is when a rename must also change the
  // level's path.
  ASSERT_EQ(RenameDataSet(1, seq, 4, "MOVED"), 0u);
  std::vector<std::string> names;
  while (ScanNextDataSet(1, seq, false, &r) == 0) names.push_back(Decode(r).name);
  // F5 comes first because a directory's files are returned before SUB is popped. The loop runs to
  // the end of the walk, which releases the scan, so no ScanDataSetEnd follows.
  EXPECT_EQ(IndexOf(names, "C:MOVED/F5"), 0u);
  EXPECT_LT(IndexOf(names, "C:MOVED/SUB/F4"), names.size());

  ASSERT_EQ(ScanDataSetBegin(1, 4, "C:", nullptr, 0, nullptr, false, &seq, &r), 0u);
  EXPECT_EQ(DeleteDataSet(1, seq), 0xFFFDFFF1u);  // the drive root
  ScanDataSetEnd(1, &seq);
}

TEST_F(ScanTest, IsDataSetExcludedNormalisesTheNameAsTheList) {
  // The entries are written in normalised form already, since IsDataSetExcluded normalises the
  // name but not the list.
  const std::vector<SelectionEntry> restore = {{4, 4, "C:DIR/"}, {4, 16, "C:X/F1"}};
  EXPECT_EQ(IsDataSetExcluded({}, 0, "C:ANY"), 0u);
  // Becomes a path starting with "C:DIR/", so the type 4 entry covers it although it names a
  // directory further down.
  EXPECT_EQ(IsDataSetExcluded(restore, 1, "c:\\DIR\\SUB"), kExcluded);
  EXPECT_EQ(IsDataSetExcluded(restore, 1, "C:OTHER"), 0u);
  // Type 16 compares the full name, so F1 is excluded while F2 in the same directory is not.
  EXPECT_EQ(IsDataSetExcluded(restore, 0, "c:/X/F1"), kExcluded);
  EXPECT_EQ(IsDataSetExcluded(restore, 0, "C:X/F2"), 0u);
  // A type 3 entry for D alone shuts out the other drives before file entries are looked at.
  EXPECT_EQ(IsDataSetExcluded({{4, 3, "D:"}}, 0, "C:X/F2"), kExcluded);
}

}  // namespace
}  // namespace os2agent
