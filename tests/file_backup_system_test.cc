// The file-system scan and backup end to end: kelcmsrv in a process of its own (run as root, it
// is the system account) on machine SERVER with drive C: a temporary tree, loading kelsmant and
// kelsmapi by the service record's names; this test's process on machine CLIENT scans and backs
// the tree up with the remote requester over TCP 1562, logged on as one of two throwaway
// accounts (one with the backup privilege, one without).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nttsa/kelsmant/testdata/file_tree.h"
#include "nttsa/kelsmant/testdata/record_bytes.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/win32/security/test_accounts.h"
#include "cmgr/kelcmnt/testdata/cm_test_machine.h"
#include "tests/child_process.h"
#include "tests/remote_agent.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

using kel::testing::ChildProcess;
using namespace record_bytes;

// Compares what a remote client gets from scans and backup reads with the files, records and times
// on the server's drive. SetUp builds the server's side first, starts the manager, then makes the
// client machine. File tests lay out a tree, switch to the client, and, apart from the kelcli
// test, log on and work through agent_. Win32 calls go to whichever machine is active, so OnServer
// and OnClient must frame direct work on the drive, while POSIX calls use the full path under
// drive_. An open data set is closed before its scan is ended, and TearDown lets go of the client
// side before it stops the manager.
constexpr char kService[] = "Windows NT Workstation File System";
constexpr char kPassword[] = "tree pass";

class FileBackupSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as the system account";
    drive_ = drives_.path() + "/c";
    // The accounts reach the drive through the temporary directory.
    chmod(drives_.path().c_str(), 0755);
    mkdir(drive_.c_str(), 0755);
    kel::testing::MachineOptions options;
    options.name = "SERVER";
    options.extra = {{"drives.C", drive_}, {"drives.C.serial", "1234-ABCD"}};
    server_machine_ = std::make_unique<CmTestMachine>(options);
    kel::testing::AddNtAgentRecord(kService);
    // Three different ids: two for the accounts, and owner_uid_, which gets no account and owns
    // files that belong to neither of them.
    backup_uid_ = kel::testing::UnusedId(0);
    plain_uid_ = kel::testing::UnusedId(1);
    owner_uid_ = kel::testing::UnusedId(2);
    // The last two arguments, which the plain account leaves at their defaults, give this one its
    // privileges.
    ASSERT_TRUE(kel::testing::AddTestAccount("backup", kPassword, backup_uid_, backup_uid_, {},
                                             true, true));
    ASSERT_TRUE(kel::testing::AddTestAccount("plain", kPassword, plain_uid_, plain_uid_));
    // The manager inherits the environment as it stands here, with SERVER as the machine. Started
    // after the client machine is made, it would come up on the wrong one.
    server_ = kel::testing::StartConsoleManager(KEL_CMSRV, server_machine_->address());
    ASSERT_NE(server_, nullptr);
    // The client joins the server's network directory, which is how it finds SERVER by name.
    client_machine_ = std::make_unique<kel::testing::TempMachine>(
        Named("CLIENT"), server_machine_->machine().network_dir());
    remote_ = std::make_unique<kel::testing::RemoteClient>("CLIENT");
    // Borrowed from remote_, so it is good until remote_ is reset.
    client_ = remote_->client();
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that skipped or failed, so agent_ and base_ may still be
    // null. The release comes before the disconnect, and the manager stops last because both calls
    // need it to answer.
    if (agent_ != nullptr) agent_->ReleaseTargetService();
    if (base_ != nullptr) {
      EXPECT_EQ(client_->Disconnect(base_), 0u);
    }
    remote_.reset();
    kel::testing::StopConsoleManager(&server_);
  }
  static kel::testing::MachineOptions Named(const char* name) {
    kel::testing::MachineOptions options;
    options.name = name;
    return options;
  }

  // Lays out files (with their directories) on drive C:; a name ending in '/' is a directory.
  void Make(const std::string& name, const std::string& bytes = "") {
    // Makes each directory on the way down: "a/b/c" gives "a", then "a/b". The result of mkdir is
    // not looked at because a directory may be there from an earlier call.
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      mkdir((drive_ + "/" + name.substr(0, at)).c_str(), 0755);
    }
    // "d2/" ends here, since the loop has already made the directory.
    if (name.empty() || name.back() == '/') return;
    const int fd = open((drive_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  // The Win32 calls of this process act on the server's drive while this is active.
  void OnServer() { server_machine_->machine().Activate(); }
  void OnClient() { client_machine_->Activate(); }

  // Connects to the service and logs on as `user`.
  void LogOn(const char* user) {
    // Fills base_ and agent_, which TearDown gives back. To log on a second time, a test must
    // first release and disconnect the old pair.
    kel::testing::LogOnAgent(client_, kService, user, kPassword, &base_, &agent_);
  }

  struct Walk {
    uint32_t begin = 0;
    std::vector<std::string> names;
  };
  // The long names of a scan over the wire; the scan is ended.
  Walk Scan(int32_t ns, const char* start, const std::vector<uint8_t>* control = nullptr,
            const std::vector<std::pair<int32_t, std::string>>& selection = {}) {
    Walk walk;
    DataSetNameList* list = SingleName(ns, start);
    // No selection travels as a null pointer, not as an empty list.
    DataSetNameList* select = selection.empty() ? nullptr : SelectionOf(selection);
    uint32_t sequence = 0;
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    // The control block is built as raw bytes and handed over as the structure; the cast drops
    // const because the call takes a non-const pointer.
    auto* c = control ? reinterpret_cast<ScanControl*>(const_cast<uint8_t*>(control->data()))
                      : nullptr;
    walk.begin = agent_->ScanDataSetBegin(list, c, select, &sequence, &info, &names);
    uint32_t code = walk.begin;
    while (code == 0) {
      // Begin already delivers the first data set, so its name is stored before the next is asked
      // for. With a single file "a" on the drive, Begin gives "C:", the next call "C:a", and the
      // one after that the end code.
      walk.names.push_back(LongName(names));
      code = agent_->ScanNextDataSet(&sequence, &info, &names);
    }
    // A walk that began may end with no other code than this one, so an error halfway is not taken
    // for a short tree. When Begin fails there is no end to check, and the caller looks at
    // walk.begin.
    if (walk.begin == 0) {
      EXPECT_EQ(code, kSmsErrNoMoreDataSets);
    }
    free(list);
    free(select);
    free(info);
    free(names);
    return walk;
  }

  // Reads the data set open under `handle` to its end in pieces of `count`.
  Bytes ReadAll(uint32_t handle, uint32_t count, uint32_t* last) {
    Bytes out;
    std::vector<uint8_t> piece(count);
    // The bound keeps a data set that never ends from hanging the test; read one byte at a time,
    // it allows 100000 bytes.
    for (int calls = 0; calls < 100000; ++calls) {
      uint32_t got = 0;
      *last = agent_->ReadDataSet(handle, count, &got, piece.data());
      // What a call delivered is kept before its code is looked at, so bytes that come with an
      // error still reach the comparison.
      out.insert(out.end(), piece.begin(), piece.begin() + got);
      // The end of a data set is a successful call that delivers 0 bytes, which is why callers
      // expect *last to be 0 after a full read.
      if (*last != 0 || got == 0) break;
    }
    return out;
  }

  // A scan begun at `start` (its handle in *sequence), standing at its first data set.
  uint32_t Begin(int32_t ns, const char* start, uint32_t* sequence) {
    DataSetNameList* list = SingleName(ns, start);
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    const uint32_t code = agent_->ScanDataSetBegin(list, nullptr, nullptr, sequence, &info, &names);
    // The lists can go at once: the later calls need the sequence number alone, and the scan stays
    // open on the agent's side.
    free(list);
    free(info);
    free(names);
    return code;
  }

  // Declared first and so destroyed last: the directory outlives the machines and the manager that
  // use it.
  kel::testing::TempDir drives_;
  std::string drive_;
  std::unique_ptr<CmTestMachine> server_machine_;
  uint32_t backup_uid_ = 0, plain_uid_ = 0, owner_uid_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<kel::testing::TempMachine> client_machine_;
  std::unique_ptr<kel::testing::RemoteClient> remote_;
  // None of these three is deleted here: client_ belongs to remote_, base_ goes back through
  // Disconnect and agent_ through ReleaseTargetService.
  CmClient* client_ = nullptr;
  SMTsaRequestorBase* base_ = nullptr;
  SMTsaServiceRequestor* agent_ = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(FileBackupSystemTest, WalksFiltersAndSelectionsOverTheWire) {
  // Made in a mixed order, so the expected order must come from the scan: the files of a directory
  // by name, then each subdirectory followed by its contents.
  Make("d2/");
  Make("b", "b");
  Make("d1/x", "x");
  Make("a", "a");
  Make("d1/y.tmp", "y");
  OnClient();
  LogOn("backup");
  EXPECT_EQ(Scan(-2, "C:").names, (Names{"C:", "C:a", "C:b", "C:d1/", "C:d1/x", "C:d1/y.tmp",
                                         "C:d2/"}));
  // Parents are the volume and the directories, children the files. Leaving parents out does not
  // stop the descent: "children only" still finds C:d1/x. Scan type 1 lists C:d1/ itself but
  // nothing inside it.
  const struct {
    const char* what;
    uint32_t scan_type;
    bool parents, children;
    Names expected;
  } filters[] = {
      {"parents only", 0, true, false, {"C:", "C:d1/", "C:d2/"}},
      {"children only", 0, false, true, {"C:a", "C:b", "C:d1/x", "C:d1/y.tmp"}},
      {"no subdirectories", 1, false, false, {"C:", "C:a", "C:b", "C:d1/", "C:d2/"}},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.what);
    const std::vector<uint8_t> control = ControlOf(f.scan_type, f.parents, f.children);
    EXPECT_EQ(Scan(-2, "C:", &control).names, f.expected);
  }
  // In these pairs 8 excludes files by pattern, 2 excludes a directory with everything below it,
  // and 3 includes a directory or volume. "*.TMP" catches y.tmp, so case does not matter, and
  // including C:\d1 alone leaves out C: itself.
  const struct {
    const char* what;
    std::vector<std::pair<int32_t, std::string>> selection;
    Names expected;
  } selections[] = {
      {"exclude *.TMP files, include the volume",
       {{8, "*.TMP"}, {3, "C:"}},
       {"C:", "C:a", "C:b", "C:d1/", "C:d1/x", "C:d2/"}},
      {"one directory", {{3, "C:\\d1"}}, {"C:d1/", "C:d1/x", "C:d1/y.tmp"}},
      {"exclude a directory, include the volume",
       {{2, "C:\\d1"}, {3, "C:"}},
       {"C:", "C:a", "C:b", "C:d2/"}},
  };
  for (const auto& s : selections) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Scan(-2, "C:", nullptr, s.selection).names, s.expected);
  }
  // The names come over the wire with their positions: long and 8.3 names of a file.
  {
    DataSetNameList* list = SingleName(4, "C:\\d1\\y.tmp");
    uint32_t sequence = 0;
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    ASSERT_EQ(agent_->ScanDataSetBegin(list, nullptr, nullptr, &sequence, &info, &names), 0u);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->nameCount, 2);
    // Name space 4 holds the long name and 0 the 8.3 name. Both parts have the same length in
    // either form, so one set of positions fits both.
    for (const auto& [ns, text] : {std::pair<int32_t, std::string>{4, "C:d1/y.tmp"},
                                   std::pair<int32_t, std::string>{0, "C:D1/Y.TMP"}}) {
      DataSetNameEntry e;
      ASSERT_EQ(NameListFind(names, ns, &e), 0u) << ns;
      EXPECT_EQ(std::string(e.name, e.nameLength), text);
      ASSERT_EQ(e.positionCount, 3);
      // In "C:d1/y.tmp" the parts start at 0 (C), 2 (d1) and 5 (y.tmp).
      EXPECT_EQ((std::vector<uint16_t>{NamePosition(e, 0), NamePosition(e, 1), NamePosition(e, 2)}),
                (std::vector<uint16_t>{0, 2, 5}));
      // The colon stands at 1 and the slash at 4; the last part has no separator after it, which
      // is stored as 0.
      EXPECT_EQ((std::vector<uint16_t>{SeparatorPosition(e, 0), SeparatorPosition(e, 1),
                                       SeparatorPosition(e, 2)}),
                (std::vector<uint16_t>{1, 4, 0}));
    }
    free(info);
    free(names);
    // This scan stopped at its first data set and did not run to the end, so it is ended
    // explicitly.
    EXPECT_EQ(agent_->ScanDataSetEnd(&sequence, nullptr, nullptr), 0u);
    free(list);
  }
  // A start name that climbs out of the drive never reaches a file call.
  EXPECT_EQ(Scan(4, "C:\\d1\\..\\..").begin, kSmsErrInvalidPath);
}

TEST_F(FileBackupSystemTest, AFileReadsAsItsRecordInPiecesOfAnySize) {
  Make("a", "hello");
  // The expected record is taken from the file as it lies on the server's drive, so the server's
  // machine has to be active while it is built.
  OnServer();
  Settle("a", FILE_ATTRIBUTE_ARCHIVE);
  const Bytes golden = FileRecord("a", "A", "hello", SecurityOf(drive_ + "/a"));
  OnClient();
  LogOn("backup");
  // One byte at a time splits every field, 7 cuts at uneven places, and 65535 is the largest
  // 16-bit count. The joined pieces must come out the same.
  for (uint32_t count : {1u, 7u, 65535u}) {
    SCOPED_TRACE(count);
    uint32_t sequence = 0, handle = 0, last = 1;
    ASSERT_EQ(Begin(4, "C:\\a", &sequence), 0u);
    ASSERT_EQ(agent_->OpenDataSetForBackup(sequence, 0, &handle), 0u);
    // The data set is read under the scan's own number, not under a second handle.
    EXPECT_EQ(handle, sequence);
    EXPECT_EQ(ReadAll(handle, count, &last), golden);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(agent_->CloseDataSet(&handle), 0u);
    EXPECT_EQ(agent_->ScanDataSetEnd(&sequence, nullptr, nullptr), 0u);
  }
  // An ended scan's handle is refused by the entries that work on the table.
  uint32_t sequence = 0;
  ASSERT_EQ(Begin(4, "C:\\a", &sequence), 0u);
  // ScanDataSetEnd gets the address of `sequence` and may change it, so the old number is kept
  // aside for the calls that must refuse it.
  uint32_t ended = sequence;
  EXPECT_EQ(agent_->ScanDataSetEnd(&sequence, nullptr, nullptr), 0u);
  uint32_t got = 9;
  uint8_t byte = 0;
  EXPECT_EQ(agent_->ReadDataSet(ended, 1, &got, &byte), kSmsErrInvalidSequence);
  EXPECT_EQ(agent_->ScanDataSetEnd(&ended, nullptr, nullptr), kSmsErrInvalidSequence);
}

TEST_F(FileBackupSystemTest, ReturnToParentDropsTheSubtree) {
  Make("d1/x", "x");
  Make("d1/y", "y");
  Make("z", "z");
  OnClient();
  LogOn("backup");
  uint32_t sequence = 0;
  // Begin stands at "C:", so the three calls below reach C:d1/x and leave C:d1/y unread. C:z comes
  // before C:d1/ because files precede directories.
  ASSERT_EQ(Begin(-2, "C:", &sequence), 0u);
  ScanInformation* info = nullptr;
  DataSetNameList* names = nullptr;
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {  // C:z, C:d1/, C:d1/x
    ASSERT_EQ(agent_->ScanNextDataSet(&sequence, &info, &names), 0u);
    seen.push_back(LongName(names));
  }
  EXPECT_EQ(seen, (Names{"C:z", "C:d1/", "C:d1/x"}));
  uint32_t handle = sequence;
  EXPECT_EQ(agent_->ReturnToParent(&handle), 0u);
  // The call takes the handle by address but must leave it as it was, for the same scan goes on.
  EXPECT_EQ(handle, sequence);
  // d1 and what was left of it are gone: the scan ends.
  EXPECT_EQ(agent_->ScanNextDataSet(&sequence, &info, &names), kSmsErrNoMoreDataSets);
  free(info);
  free(names);
}

TEST_F(FileBackupSystemTest, OpenModesArchiveDeleteAndTheAccessTime) {
  Make("held", "busy");
  Make("f", std::string(3000, 'f'));
  Make("gone", "bye");
  OnServer();
  Settle("f", FILE_ATTRIBUTE_ARCHIVE);
  // This process holds the file open for writing: another process than the server's.
  HANDLE holder = CreateFileW(Wide("held").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, 0);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  OnClient();
  LogOn("backup");
  // Mode 4 is invalid, yet 0x104 opens the file, so a mode cannot be judged by its low byte alone.
  const struct {
    uint32_t mode, code;
  } modes[] = {{0, kSmsErrDataSetInUse}, {1, 0}, {2, 0}, {3, 0}, {4, kSmsErrInvalidOpenMode},
               {0x104, 0}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    uint32_t sequence = 0, handle = 0, last = 0;
    ASSERT_EQ(Begin(4, "C:\\held", &sequence), 0u);
    EXPECT_EQ(agent_->OpenDataSetForBackup(sequence, m.mode, &handle), m.code);
    if (m.code == 0) {
      const Bytes bytes = ReadAll(handle, 65535, &last);
      EXPECT_EQ(last, 0u);
      // A record of six bytes or fewer is compared as empty and fails, instead of reaching back
      // before its start. The closing bytes show that the record was completed although the file
      // is busy.
      EXPECT_EQ(bytes.size() > 6 ? Bytes(bytes.end() - 6, bytes.end()) : Bytes(),
                Hex("0F 02 A5 5A 0F 00"));
      agent_->CloseDataSet(&handle);
    }
    // Runs after a refused open too, because the scan exists either way.
    agent_->ScanDataSetEnd(&sequence, nullptr, nullptr);
  }
  OnServer();
  CloseHandle(holder);
  struct stat before;
  // Taken before the scan begins, so that anything the scan or the read does to the times would
  // show.
  ASSERT_EQ(stat((drive_ + "/f").c_str(), &before), 0);
  OnClient();
  // Read to the end, closed: the access time is the one the scan saw.
  uint32_t sequence = 0, handle = 0, last = 0;
  ASSERT_EQ(Begin(4, "C:\\f", &sequence), 0u);
  ASSERT_EQ(agent_->OpenDataSetForBackup(sequence, 0, &handle), 0u);
  ReadAll(handle, 65535, &last);
  ASSERT_EQ(agent_->CloseDataSet(&handle), 0u);
  struct stat after;
  ASSERT_EQ(stat((drive_ + "/f").c_str(), &after), 0);
  // Compared in whole seconds; a difference below a second passes.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The archive bit is cleared on the file.
  EXPECT_EQ(agent_->SetArchiveStatus(sequence, 1, 0), 0u);
  OnServer();
  // Settle set this bit at the start, so finding it clear shows that it was changed on the file.
  EXPECT_EQ(GetFileAttributesW(Wide("f").c_str()) & FILE_ATTRIBUTE_ARCHIVE, 0u);
  OnClient();
  agent_->ScanDataSetEnd(&sequence, nullptr, nullptr);
  // Delete takes the file off the disk and the data set out of the scan.
  ASSERT_EQ(Begin(4, "C:\\gone", &sequence), 0u);
  EXPECT_EQ(agent_->DeleteDataSet(sequence), 0u);
  EXPECT_NE(access((drive_ + "/gone").c_str(), F_OK), 0);
  handle = sequence;
  // The scan still exists after the delete but has no data set to open, so the code is invalid
  // data and not invalid sequence. That is also why it must still be ended.
  EXPECT_EQ(agent_->OpenDataSetForBackup(sequence, 0, &handle), kSmsErrInvalidData);
  agent_->ScanDataSetEnd(&sequence, nullptr, nullptr);
}

TEST_F(FileBackupSystemTest, WithoutTheBackupPrivilegeAnUnlistableDirectoryHasNoChildren) {
  Make("locked/inside", "secret");
  // Owned by a third id with mode 0700, the directory can be neither listed nor read by the plain
  // account.
  ASSERT_EQ(chown((drive_ + "/locked").c_str(), owner_uid_, owner_uid_), 0);
  ASSERT_EQ(chmod((drive_ + "/locked").c_str(), 0700), 0);
  OnClient();
  LogOn("plain");
  // The directory itself is named because C: can be listed. Its contents are left out without an
  // error, since Scan checks that the walk ended normally.
  EXPECT_EQ(Scan(-2, "C:").names, (Names{"C:", "C:locked/"}));
  uint32_t sequence = 0, handle = 0;
  ASSERT_EQ(Begin(4, "C:\\locked", &sequence), 0u);
  // What the scan passes over in silence, the open reports as missing rights.
  EXPECT_EQ(agent_->OpenDataSetForBackup(sequence, 0, &handle), kSmsErrNoBackupRights);
  agent_->ScanDataSetEnd(&sequence, nullptr, nullptr);
}

TEST_F(FileBackupSystemTest, TheBackupPrivilegeReadsAnotherAccountsFileAndLeavesItsTimes) {
  Make("private", "only the owner");
  const std::string path = drive_ + "/private";
  ASSERT_EQ(chown(path.c_str(), owner_uid_, owner_uid_), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  OnClient();
  LogOn("backup");
  uint32_t sequence = 0, handle = 0, last = 1;
  ASSERT_EQ(Begin(4, "C:\\private", &sequence), 0u);
  ASSERT_EQ(agent_->OpenDataSetForBackup(sequence, 0, &handle), 0u);
  const Bytes bytes = ReadAll(handle, 65535, &last);
  EXPECT_EQ(last, 0u);
  const Bytes data = Text("only the owner");
  // The contents stand in the record as they are, so a plain search finds them without taking the
  // record apart.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), data.begin(), data.end()), bytes.end());
  EXPECT_EQ(agent_->CloseDataSet(&handle), 0u);
  agent_->ScanDataSetEnd(&sequence, nullptr, nullptr);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A file's change time moves when its times, mode or owner are set. Finding it equal to the
  // nanosecond rules out that the backup altered the file and then put it back.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

// kelcli's backup writes the file docs/backup-file.md describes.
TEST_F(FileBackupSystemTest, KelcliWritesTheBackupFileItsDocumentDescribes) {
  Make("a", "alpha");
  Make("d1/x", "xx");
  OnClient();
  // The backup file lies beside the directory that serves as drive C:, not inside it, so the
  // backup does not meet its own output.
  const std::string file = drives_.path() + "/backup.kbk";
  kel::testing::ChildOptions options;
  // kelcli takes the password from standard input, which needs the pipe; without this option the
  // child would read /dev/null.
  options.input = true;
  auto kelcli = ChildProcess::Start({std::string(KEL_BIN_DIR) + "/kelcli", "--host", "SERVER",
                                     "tsa", kService, "backup", "backup", "C:", file},
                                    options);
  ASSERT_NE(kelcli, nullptr);
  ASSERT_TRUE(kelcli->WriteInput(std::string(kPassword) + "\n"));
  int exit_code = -1;
  ASSERT_TRUE(kelcli->Wait(60000, &exit_code));
  ASSERT_EQ(exit_code, 0) << kelcli->Output();
  // The four are C:, C:a, C:d1/ and C:d1/x; the volume counts as a directory, which makes two.
  EXPECT_NE(kelcli->Output().find("4 data sets (2 directories)"), std::string::npos)
      << kelcli->Output();

  FILE* in = fopen(file.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  Bytes bytes;
  // `c` is an int so that a byte of 0xFF is not mistaken for EOF.
  for (int c; (c = fgetc(in)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  fclose(in);
  // 16 bytes of header and 12 of trailer: a file without a single data set would have just these
  // 28.
  ASSERT_GE(bytes.size(), 28u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16),
            Hex("4B 45 4C 42 41 43 4B 1A 01 00 00 00 00 00 00 00"));
  size_t at = 16;
  std::vector<std::string> names;
  // Each entry is a 4-byte list length n, the name list, an 8-byte stream length m, the stream and
  // a 4-byte code. 0xFFFFFFFF where n would stand ends the entries.
  while (at + 4 <= bytes.size() && LoadLe32(bytes.data() + at) != 0xFFFFFFFFu) {
    const uint32_t n = LoadLe32(bytes.data() + at);
    at += 4;
    // Besides the list, 12 more bytes must follow at least: 8 for the stream length and 4 for the
    // code.
    ASSERT_LE(at + n + 12, bytes.size());
    std::vector<uint8_t> list(bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(at + n));
    // The list begins with its own length in 16 bits, which must agree with the length in front of
    // it.
    EXPECT_EQ(LoadLe16(list.data()), n);
    names.push_back(LongName(reinterpret_cast<DataSetNameList*>(list.data())));
    at += n;
    // The low half comes first: 05 00 00 00 00 00 00 00 gives 5, and 00 00 00 00 01 00 00 00 gives
    // 4294967296. The cast comes before the shift because a 32-bit value cannot be shifted by 32.
    const uint64_t m = LoadLe32(bytes.data() + at) |
                       (static_cast<uint64_t>(LoadLe32(bytes.data() + at + 4)) << 32);
    at += 8;
    ASSERT_LE(at + m + 4, bytes.size());
    // Each stream is a whole record: a file's begins with its header, every one ends a section.
    if (names.back() == "C:a") {
      EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 6),
                Hex("0E 02 A5 5A 0E 00"));
    }
    at += m;
    EXPECT_EQ(LoadLe32(bytes.data() + at), 0u);  // the last read's code
    at += 4;
  }
  EXPECT_EQ(names, (Names{"C:", "C:a", "C:d1/", "C:d1/x"}));
  // What is left is the 4-byte end marker and an 8-byte count, 4 here, one for each name collected
  // above.
  ASSERT_EQ(at + 12, bytes.size());
  EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(at), bytes.end()),
            Hex("FF FF FF FF 04 00 00 00 00 00 00 00"));
}

}  // namespace

// The registry resource over the wire: every listed hive, one hive, the start names refused,
// a hive's record, and an account without the two privileges.
TEST_F(FileBackupSystemTest, TheRegistryScansHiveByHiveOverTheWire) {
  // SetUp leaves the client machine active, so no OnClient is needed.
  LogOn("backup");
  // Uses agent_ through the captured `this`, so after the second log on below it works with the
  // new agent.
  auto walk = [&](const char* start, uint32_t* begin) {
    std::vector<std::string> seen;
    DataSetNameList* list = SingleName(-2, start);
    uint32_t sequence = 0;
    ScanInformation* info = nullptr;
    DataSetNameList* names = nullptr;
    *begin = agent_->ScanDataSetBegin(list, nullptr, nullptr, &sequence, &info, &names);
    for (uint32_t code = *begin; code == 0;
         code = agent_->ScanNextDataSet(&sequence, &info, &names)) {
      DataSetNameEntry entry;
      // The name is copied by its stored length, not up to a terminating null.
      if (NameListGetFirst(names, &entry) == 0) seen.emplace_back(entry.name, entry.nameLength);
    }
    free(list);
    free(info);
    free(names);
    return seen;
  };
  // Starts as 1, so that the 0 checked after the walk must have been stored by the call.
  uint32_t begin = 1;
  EXPECT_EQ(walk("Registry", &begin),
            (std::vector<std::string>{"Registry:", "Registry:SAM", "Registry:SECURITY",
                                      "Registry:SOFTWARE", "Registry:SYSTEM",
                                      "Registry:.DEFAULT"}));
  EXPECT_EQ(begin, 0u);
  // The start name is matched without regard to case and gives the same number of names.
  EXPECT_EQ(walk("registry", &begin).size(), 6u);
  // Starting at one hive gives that hive alone, without the "Registry:" entry above it.
  EXPECT_EQ(walk("Registry:SOFTWARE", &begin), std::vector<std::string>{"Registry:SOFTWARE"});
  // A key below a hive is no valid start: Begin refuses it, and nothing is collected.
  EXPECT_TRUE(walk("Registry:SOFTWARE\\Kel", &begin).empty());
  EXPECT_EQ(begin, kSmsErrInvalidName);

  // The hive's record, framed by the registry header and end.
  uint32_t sequence = 0;
  ASSERT_EQ(Begin(-2, "Registry:SOFTWARE", &sequence), 0u);
  uint32_t handle = 0;
  ASSERT_EQ(agent_->OpenDataSetForBackup(sequence, 0, &handle), 0u);
  uint32_t last = 1;
  const Bytes record = ReadAll(handle, 4096, &last);
  EXPECT_EQ(last, 0u);
  // Makes sure that the 6 bytes compared at the front and the 10 at the end exist and do not
  // overlap.
  ASSERT_GT(record.size(), 20u);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 6), Hex("81 EF F3 02 A5 5A"));
  EXPECT_EQ(Bytes(record.end() - 10, record.end()), Hex("81 EF F2 02 A5 5A 81 EF F2 00"));
  EXPECT_EQ(agent_->CloseDataSet(&handle), 0u);

  agent_->ReleaseTargetService();
  // Cleared together with base_ so that TearDown does not give the old pair back a second time if
  // the next log on fails.
  agent_ = nullptr;
  EXPECT_EQ(client_->Disconnect(base_), 0u);
  base_ = nullptr;
  LogOn("plain");
  // Here the refusal comes from Begin, unlike the file scan, where a directory the account cannot
  // list merely appears empty.
  EXPECT_TRUE(walk("Registry", &begin).empty());
  EXPECT_EQ(begin, kSmsErrAccessDenied);
}
