// File restore end to end: kelcmsrv in a process of its own (run as root, it is the system
// account) on machine SERVER with drives C: and D:, each a temporary directory; kelcli and this
// test's process on machine CLIENT back up and restore over TCP 1562, logged on as throwaway
// accounts (one with the backup and restore privileges, one with the backup privilege only).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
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

namespace {

using kel::testing::ChildProcess;
using namespace record_bytes;

constexpr char kService[] = "Windows NT Workstation File System";
constexpr char kPassword[] = "tree pass";

// The contents in short (size and a hash), read without moving the access time.
std::string Slurp(const std::string& path) {
  // O_NOATIME keeps this read from moving the access time that Listing records. The kernel grants
  // it to a file's owner or a privileged process; the fixture runs as root, so it also works on
  // files of the throwaway accounts.
  const int fd = open(path.c_str(), O_RDONLY | O_NOATIME);
  if (fd < 0) return "<absent>";
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fd);
  return std::to_string(out.size()) + " bytes #" + std::to_string(std::hash<std::string>()(out));
}

// What a restore must bring back of every entry below `root`.
std::map<std::string, std::string> Listing(const std::string& root) {
  std::map<std::string, std::string> out;
  std::map<ino_t, std::string> first_name;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The key is the path without its root, so /x/c/docs and /x/d/restored/docs both become
    // "/docs" and two trees compare directly. The root must come without a trailing slash.
    const std::string name = it->path().string().substr(root.size());
    struct stat st;
    lstat(it->path().c_str(), &st);
    // st_mode holds the file type as well as the permissions. Times are cut to whole milliseconds:
    // 1577934245 s and 60000000 ns become 1577934245060.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " w" +
                       std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
    if (S_ISREG(st.st_mode)) {
      // Directories get no access time here, because walking the tree reads them and may move it.
      what += " a" + std::to_string(st.st_atim.tv_sec * 1000 + st.st_atim.tv_nsec / 1000000);
      what += " [" + Slurp(it->path()) + "]";
      // Links: every name of one file names the first one seen.
      auto [at, fresh] = first_name.emplace(st.st_ino, name);
      if (!fresh) what += " link of " + at->second;
      char value[64] = {};
      // One byte is held back so that the zeroed buffer still ends the text. A value over 63 bytes
      // makes getxattr fail, just as a missing attribute does, and no note is added.
      if (getxattr(it->path().c_str(), "user.note", value, sizeof value - 1) > 0) {
        what += std::string(" note=") + value;
      }
    }
    out[name] = what;
  }
  return out;
}

// SetUp finishes the server side first and then adds the client machine. LogOn opens a session for
// tests that call the agent directly, while Kelcli runs the command line tool, which logs on by
// itself. A path such as D:\x is d_ + "/x" on the host, and the tests look for results there.
class FileRestoreSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp here and the test body is left out, but TearDown still runs, so it has to
    // cope with pointers that are still null.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as the system account";
    c_ = drives_.path() + "/c";
    d_ = drives_.path() + "/d";
    chmod(drives_.path().c_str(), 0755);
    mkdir(c_.c_str(), 0755);
    mkdir(d_.c_str(), 0755);
    kel::testing::MachineOptions options;
    options.name = "SERVER";
    options.extra = {{"drives.C", c_}, {"drives.C.serial", "1234-ABCD"},
                     {"drives.D", d_}, {"drives.D.serial", "5678-0000"}};
    server_machine_ = std::make_unique<CmTestMachine>(options);
    kel::testing::AddNtAgentRecord(kService);
    backup_uid_ = kel::testing::UnusedId(0);
    only_uid_ = kel::testing::UnusedId(1);
    ASSERT_TRUE(kel::testing::AddTestAccount("backup", kPassword, backup_uid_, backup_uid_, {},
                                             true, true));
    ASSERT_TRUE(kel::testing::AddTestAccount("readonly", kPassword, only_uid_, only_uid_, {},
                                             true, false));
    server_ = kel::testing::StartConsoleManager(KEL_CMSRV, server_machine_->address());
    ASSERT_NE(server_, nullptr);
    kel::testing::MachineOptions client;
    client.name = "CLIENT";
    client_machine_ = std::make_unique<kel::testing::TempMachine>(
        client, server_machine_->machine().network_dir());
    remote_ = std::make_unique<kel::testing::RemoteClient>("CLIENT");
    client_ = remote_->client();
  }
  // The order matters: the logon is released and the connection dropped while the service still
  // runs, then the client goes, and the service is stopped last. client_ comes from remote_ and
  // must not be used after the reset.
  void TearDown() override {
    if (agent_ != nullptr) agent_->ReleaseTargetService();
    if (base_ != nullptr) client_->Disconnect(base_);
    remote_.reset();
    kel::testing::StopConsoleManager(&server_);
  }

  void LogOn(const char* user) {
    kel::testing::LogOnAgent(client_, kService, user, kPassword, &base_, &agent_);
  }

  // kelcli on machine CLIENT as the restoring account; its output, and its exit code in *code.
  std::string Kelcli(const std::vector<std::string>& command, int* code) {
    client_machine_->Activate();
    // The account name comes before the command, so a backup ends in "backup backup C: file":
    // first the account, then the command.
    std::vector<std::string> argv = {std::string(KEL_BIN_DIR) + "/kelcli", "--host", "SERVER",
                                     "tsa", kService, "backup"};
    argv.insert(argv.end(), command.begin(), command.end());
    kel::testing::ChildOptions options;
    options.input = true;
    auto child = ChildProcess::Start(argv, options);
    if (child == nullptr) return "<not started>";
    child->WriteInput(std::string(kPassword) + "\n");
    *code = -1;
    if (!child->Wait(60000, code)) return "<still running> " + child->Output();
    return child->Output();
  }

  // Opens `name` for restore in mode 1 and writes `stream`; the first failing code.
  uint32_t RestoreStream(const char* name, const Bytes& stream, size_t piece = 1 << 16) {
    DataSetNameList* list = SingleName(4, name);
    uint32_t handle = 0;
    uint32_t code = agent_->OpenDataSetForRestore(0, list, 1, &handle);
    free(list);
    // With the default piece of 65536 bytes, a stream of 100000 goes out as 65536 and then 34464.
    // A failing write ends the loop and its code is kept.
    for (size_t at = 0; code == 0 && at < stream.size(); at += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min(piece, stream.size() - at));
      code = agent_->WriteDataSet(handle, n, stream.data() + at);
    }
    // An opened handle is closed after a failed write too. The code of the close counts when the
    // writes succeeded, since a restore can still fail at that point.
    if (handle != 0) {
      const uint32_t closed = agent_->CloseDataSet(&handle);
      if (code == 0) code = closed;
    }
    return code;
  }

  // Members are destroyed in reverse order, so the drive directories outlast the machines and
  // processes declared below.
  kel::testing::TempDir drives_;
  std::string c_, d_;
  std::unique_ptr<CmTestMachine> server_machine_;
  uint32_t backup_uid_ = 0, only_uid_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<kel::testing::TempMachine> client_machine_;
  std::unique_ptr<kel::testing::RemoteClient> remote_;
  CmClient* client_ = nullptr;
  SMTsaRequestorBase* base_ = nullptr;
  SMTsaServiceRequestor* agent_ = nullptr;
};

// A file record without a security stream, holding `data`.
Bytes PlainRecord(const std::string& data) {
  // The length before the data takes four bytes, low byte first: "data" gives 04 00 00 00.
  return Cat({Hex("0E 02 A5 5A 0E 00 1D 02 A5 5A 2B 04 00 00 00 00 20 04"),
              Le32(static_cast<uint32_t>(data.size())), Hex("1D 00"), Text(data),
              Hex("1E 02 A5 5A 1E 00 0F 02 A5 5A 0F 00")});
}

TEST_F(FileRestoreSystemTest, KelcliRestoresItsBackupIntoAnotherDriveEqual) {
  const auto make = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(c_ + "/" + name).parent_path());
    FILE* f = fopen((c_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    chmod((c_ + "/" + name).c_str(), mode);
  };
  make("readme.txt", "first", 0644);
  make("docs/letter.doc", std::string(100000, 'l'), 0600);
  make("docs/old/Notes", "upper", 0640);
  make("docs/old/notes", "lower", 0644);
  ASSERT_EQ(chown((c_ + "/docs/old/notes").c_str(), backup_uid_, backup_uid_), 0);
  ASSERT_EQ(link((c_ + "/readme.txt").c_str(), (c_ + "/docs/link.txt").c_str()), 0);
  ASSERT_EQ(setxattr((c_ + "/readme.txt").c_str(), "user.note", "kept", 4, 0), 0);
  const struct timespec old_times[2] = {{1577934245, 60000000}, {1577934245, 60000000}};
  // Times are set last because creating a file or a link changes the time of its directory.
  // docs/link.txt needs no entry: it shares the inode of readme.txt, and so its times.
  for (const char* name : {"readme.txt", "docs/letter.doc", "docs/old/Notes", "docs/old/notes",
                           "docs/old", "docs"}) {
    ASSERT_EQ(utimensat(AT_FDCWD, (c_ + "/" + name).c_str(), old_times, 0), 0);
  }
  const auto before = Listing(c_);

  const std::string file = drives_.path() + "/backup.kbk";
  int code = -1;
  std::string out = Kelcli({"backup", "C:", file}, &code);
  ASSERT_EQ(code, 0) << out;
  out = Kelcli({"restore", file, "D:\\restored"}, &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("0 failed"), std::string::npos) << out;
  auto after = Listing(d_ + "/restored");
  after.erase("");
  auto expected = before;
  expected.erase("");
  EXPECT_EQ(after, expected);

  // Again to the original places, over what is there, with the CRC check.
  out = Kelcli({"restore", file, "--crc"}, &code);
  EXPECT_EQ(code, 0) << out;
  auto again = Listing(c_);
  // This file belongs to an account other than root, so the comparison also shows that restoring
  // over it kept the owner.
  EXPECT_EQ(again.at("/docs/old/notes"), before.at("/docs/old/notes"));
}

TEST_F(FileRestoreSystemTest, AnAccountWithTheBackupPrivilegeOnlyMayNotRestore) {
  LogOn("readonly");
  DataSetNameList* list = SingleName(4, "D:\\x");
  uint32_t handle = 0;
  EXPECT_EQ(agent_->OpenDataSetForRestore(0, list, 1, &handle), kSmsErrNoRestoreRights);
  free(list);
  EXPECT_FALSE(std::filesystem::exists(d_ + "/x"));
}

TEST_F(FileRestoreSystemTest, WithoutASecurityStreamTheEnginesUserOwnsTheFile) {
  LogOn("backup");
  ASSERT_EQ(RestoreStream("D:\\mine\\file", PlainRecord("data")), 0u);
  struct stat st;
  ASSERT_EQ(stat((d_ + "/mine/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, backup_uid_);
  // The directory "mine" did not exist, so the restore had to make it. It must belong to the
  // logged-on account as well, not to root, as which the service runs.
  ASSERT_EQ(stat((d_ + "/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, backup_uid_);
}

TEST_F(FileRestoreSystemTest, AServiceKilledInTheMiddleOfALargeFileLeavesNoFileUnderItsName) {
  LogOn("backup");
  // Half of a 64 MiB data stream, then the service dies.
  const uint64_t size = 64ull << 20;
  // The record announces all 67108864 bytes, so after the 512 pieces of 65536 sent below, which is
  // half, the data stream is still incomplete.
  Bytes head = Cat({Hex("0E 02 A5 5A 0E 00 1D 02 A5 5A 2B 04 00 00 00 00 20 04"),
                    Le32(static_cast<uint32_t>(size)), Hex("1D 00")});
  DataSetNameList* list = SingleName(4, "D:\\big");
  uint32_t handle = 0;
  ASSERT_EQ(agent_->OpenDataSetForRestore(0, list, 1, &handle), 0u);
  free(list);
  ASSERT_EQ(agent_->WriteDataSet(handle, static_cast<uint32_t>(head.size()), head.data()), 0u);
  std::vector<uint8_t> piece(1 << 16, 'b');
  for (uint64_t sent = 0; sent < size / 2; sent += piece.size()) {
    ASSERT_EQ(agent_->WriteDataSet(handle, static_cast<uint32_t>(piece.size()), piece.data()), 0u);
  }
  // SIGKILL cannot be caught, so the service gets no chance to remove anything itself. The wait
  // makes sure it is gone before the drive is looked at.
  server_->Signal(SIGKILL);
  int exit_code = 0;
  ASSERT_TRUE(server_->Wait(10000, &exit_code));
  server_.reset();
  // With agent_ null, TearDown skips the release, which would be a call to the dead service; base_
  // is still disconnected on the client's side.
  agent_ = nullptr;
  EXPECT_TRUE(std::filesystem::is_empty(d_)) << "nothing under a real name, no temporary left";
}

}  // namespace
