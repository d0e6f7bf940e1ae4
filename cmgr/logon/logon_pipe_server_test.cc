#include "cmgr/logon/logon_pipe_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "cmgr/logon/logon_pipe_client.h"
#include "cmgr/logon/logon_pipe_message.h"
#include "cmgr/util/pipe_scrambler.h"
#include "gtest/gtest.h"
#include "platform/core/clock.h"
#include "platform/core/handle_table.h"
#include "platform/core/thread.h"
#include "platform/core/win_error.h"
#include "platform/win32/pipe/pipe.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/test_accounts.h"
#include "platform/win32/security/token.h"
#include "testing/temp_machine.h"
#include "testing/throwaway_account.h"
#include "testing/wait_until.h"

extern char** environ;

namespace {

using kel::testing::UnusedId;
using kel::testing::WaitUntil;

constexpr const char* kPassword = "Good-Pw-1";

bool CanRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Runs logon_test_client with the arguments; answers its output lines.
std::vector<std::string> RunClient(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {KEL_LOGON_TEST_CLIENT};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

class LogonPipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(machine_.root().substr(0, machine_.root().rfind('/')).c_str(), 0755);
    user_ = UnusedId(0);
    ASSERT_TRUE(kel::testing::AddTestAccount("alice", kPassword, user_, user_));
    handles_before_ = kel::HandleCount();
    ASSERT_EQ(LogonPipeServer::Start(), 0u);
    ASSERT_TRUE(WaitUntilServing());
  }
  // Start returns once the server's thread runs; its instances come a moment later.
  static bool WaitUntilServing() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (WaitNamedPipeA(kLogonPipeName, 1000)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void TearDown() override {
    RevertToSelf();
    LogonPipeServer::Stop();
    kel::SetManualClock(false);
    kel::SetTimeScale(1);
  }

  // Sends raw (unscrambled) request bytes over a fresh connection; answers the reply.
  std::vector<uint8_t> Raw(const std::vector<uint8_t>& request) {
    LogonPipeClient client;
    uint8_t reply[kLogonMessageSize];
    uint32_t length = 0;
    if (client.Transact(request.data(), static_cast<uint32_t>(request.size()), reply, &length) != 0) {
      return {};
    }
    return std::vector<uint8_t>(reply, reply + length);
  }

  kel::testing::TempMachine machine_;
  uint32_t user_ = 0;
  size_t handles_before_ = 0;
};

TEST_F(LogonPipeServerTest, AnswersTheServerProcessId) {
  const std::vector<uint8_t> reply = Raw({9, 0, 0, 0, 1, 0, 0, 0, 22, 0, 0, 0});
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const std::vector<uint8_t> expected = {
      0xFE, 0xDC, 0xBA, 0x98,  // marker
      0x01, 0x00, 0x00, 0x00,  // 1
      0x17, 0x00, 0x00, 0x00,  // 23
      0x00, 0x00, 0x00, 0x00,  // status 0
      static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid >> 16),
      static_cast<uint8_t>(pid >> 24),
  };
  EXPECT_EQ(reply, expected);
}

TEST_F(LogonPipeServerTest, UnknownAndMalformedRequestsGetAStatusReply) {
  const std::vector<uint8_t> invalid = {
      0xFE, 0xDC, 0xBA, 0x98, 0x01, 0x00, 0x00, 0x00,  // marker, 1
      0x14, 0x00, 0x00, 0x00, 0xE1, 0xFF, 0xFD, 0xFF,  // 20, 0xFFFDFFE1
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
  } cases[] = {
      {"a reply code", {1, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0}},
      {"an unknown code", {1, 0, 0, 0, 1, 0, 0, 0, 0xEE, 0, 0, 0}},
      {"shorter than a head", {1, 0, 0, 0, 1, 0, 0, 0}},
      {"set token without its thread", {1, 0, 0, 0, 1, 0, 0, 0, 18, 0, 0, 0, 1, 0, 0, 0}},
      {"release without its id", {1, 0, 0, 0, 1, 0, 0, 0, 19, 0, 0, 0}},
      {"logon whose texts overrun",
       {1, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 60, 0, 0, 0, 'a', 'l', 'i',
        'c', 'e', 0, 0, 'x', 0}},
      {"logon without a NUL",
       {1, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Raw(c.request), invalid);
  }
}

TEST_F(LogonPipeServerTest, AGoodPasswordGivesAnIdAndABadOneIsRefused) {
  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("alice", "", kPassword, &id), 0u);
  EXPECT_NE(id, 0u);
  uint32_t refused = 77;
  EXPECT_EQ(client.Logon("alice", "", "wrong", &refused), kLogonErrLoginDenied);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(client.Release(id), 0u);
}

TEST_F(LogonPipeServerTest, ThePasswordDoesNotStayInTheInstanceBuffer) {
  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("alice", "", kPassword, &id), 0u);
  EXPECT_FALSE(LogonPipeServer::BuffersContainForTesting(kPassword, strlen(kPassword)));
  // Nor its scrambled form, as it arrived.
  uint8_t request[128] = {};
  PutLogonWord(request, 0, GetCurrentProcessId());
  PutLogonWord(request, 1, 1);
  PutLogonWord(request, 2, kLogonRequestLogon);
  PutLogonWord(request, 3, 6);
  PutLogonWord(request, 4, 1);
  PutLogonWord(request, 5, static_cast<uint32_t>(strlen(kPassword) + 1));
  memcpy(request + 24, "alice", 6);
  memcpy(request + 31, kPassword, strlen(kPassword) + 1);
  const uint32_t total = static_cast<uint32_t>(31 + strlen(kPassword) + 1);
  ScrambleBuffer(request, total);
  EXPECT_FALSE(LogonPipeServer::BuffersContainForTesting(request + 31, strlen(kPassword)));
  client.Release(id);
}

// The logged-on user's token really goes on the thread that asked, and only on it.
TEST_F(LogonPipeServerTest, TheTokenChangesWhatTheThreadMayOpenUntilItReverts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
  kel::testing::TempDir files;
  chmod(files.path().c_str(), 0755);
  const std::string user_file = files.path() + "/user_only";
  const std::string root_file = files.path() + "/root_only";
  std::ofstream(user_file) << "u";
  std::ofstream(root_file) << "r";
  ASSERT_EQ(chown(user_file.c_str(), user_, user_), 0);
  chmod(user_file.c_str(), 0400);
  chmod(root_file.c_str(), 0600);

  // Another thread of this process, started before the token comes.
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  bool other_reads_root_file = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    other_reads_root_file = CanRead(root_file);
    step = 2;
    cv.notify_all();
  });

  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("alice", "", kPassword, &id), 0u);
  ASSERT_EQ(client.SetThreadToken(id), 0u);
  EXPECT_TRUE(CanRead(user_file));
  EXPECT_FALSE(CanRead(root_file));
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, user_);
  {
    std::unique_lock<std::mutex> lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
  }
  other.join();
  EXPECT_TRUE(other_reads_root_file);

  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(CanRead(root_file));
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, 0u);
  // A thread of this process that is not a thread of it cannot get the token.
  EXPECT_EQ(client.SetThreadTokenFor(id, 1), kLogonErrAccessDenied);
  EXPECT_EQ(client.Release(id), 0u);
  EXPECT_EQ(client.SetThreadToken(id), kLogonErrAccessDenied);  // released: a free entry
}

TEST_F(LogonPipeServerTest, TheBackupAndRestorePrivilegesComeWithTheToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
  const uint32_t operator_uid = UnusedId(1);
  ASSERT_TRUE(kel::testing::AddTestAccount("operator", kPassword, operator_uid, operator_uid, {},
                                           true, true));
  kel::testing::TempDir files;
  chmod(files.path().c_str(), 0755);
  const std::string root_file = files.path() + "/root_only";
  std::ofstream(root_file) << "r";
  chmod(root_file.c_str(), 0600);
  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("operator", "", kPassword, &id), 0u);
  ASSERT_EQ(client.SetThreadToken(id), 0u);
  const kel::TokenIdentity identity = kel::CurrentThreadKernelIdentity();
  EXPECT_EQ(identity.uid, operator_uid);
  EXPECT_TRUE(identity.backup_enabled);
  EXPECT_TRUE(identity.restore_enabled);
  EXPECT_TRUE(CanRead(root_file));
  ASSERT_TRUE(RevertToSelf());
  client.Release(id);
}

TEST_F(LogonPipeServerTest, AnotherProcessCannotUseAnIdItDidNotObtain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  const uint32_t stranger = UnusedId(2);
  ASSERT_TRUE(kel::testing::AddTestAccount("stranger", kPassword, stranger, stranger));
  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("alice", "", kPassword, &id), 0u);

  // A process of another account: refused, also for release.
  EXPECT_EQ(RunClient({"--as-uid", std::to_string(stranger), "settoken", Hex(id), "release",
                       Hex(id)}),
            (std::vector<std::string>{"settoken " + Hex(kLogonErrInvalidSequence),
                                      "release " + Hex(kLogonErrInvalidSequence)}));
  // Another process of the same account fares no better: the id is this process's.
  EXPECT_EQ(RunClient({"settoken", Hex(id)}),
            (std::vector<std::string>{"settoken " + Hex(kLogonErrInvalidSequence)}));
  // Its own logon it may use; the token is its own identity, which it may take.
  const std::vector<std::string> own =
      RunClient({"--as-uid", std::to_string(stranger), "logon", "stranger", "", kPassword});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].substr(0, 15), "logon 00000000 ");
  const std::vector<std::string> applied =
      RunClient({"--as-uid", std::to_string(stranger), "logon", "stranger", "", kPassword,
                 "settoken", "last", "identity", "release", "last"});
  ASSERT_EQ(applied.size(), 4u);
  EXPECT_EQ(applied[1], "settoken 00000000");
  EXPECT_EQ(applied[2], "identity " + Hex(stranger));
  EXPECT_EQ(applied[3], "release 00000000");

  // The id still works for the process that obtained it.
  EXPECT_EQ(client.Release(id), 0u);
}

TEST_F(LogonPipeServerTest, AnOverlongRequestDisconnectsAndTheInstanceServesTheNextClient) {
  for (uint32_t round = 0; round < kLogonPipeInstances + 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> request(129, 0);
    PutLogonWord(request.data(), 2, kLogonRequestServerPid);
    LogonPipeClient broken;
    uint8_t reply[128];
    uint32_t length = 0;
    EXPECT_EQ(broken.Transact(request.data(), 129, reply, &length), kLogonErrTransport);
  }
  LogonPipeClient client;
  uint32_t pid = 0;
  EXPECT_EQ(client.GetServerProcessId(&pid), 0u);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
}

TEST_F(LogonPipeServerTest, ANinthClientWaitsUntilAnInstanceIsFree) {
  // The clock stands still: idle holders are never dropped for their silence here.
  kel::SetManualClock(true);
  std::vector<HANDLE> holders;
  for (uint32_t i = 0; i < kLogonPipeInstances; ++i) {
    // The server's instances listen one by one (each on its own thread, and again after each
    // client leaves), so an open may find none free for a moment: wait for one, as clients do.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
      h = CreateFileA(kLogonPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      0);
      if (h == INVALID_HANDLE_VALUE) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY)) << i;
        WaitNamedPipeA(kLogonPipeName, 1000);
      }
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
    holders.push_back(h);
  }
  // While all eight are held, a ninth open is turned away; a client waits for an instance.
  ASSERT_TRUE(WaitUntil([] { return LogonPipeServer::ClientsForTesting(-1) == kLogonPipeInstances; }));
  EXPECT_EQ(CreateFileA(kLogonPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  std::atomic<uint32_t> status{1};
  std::thread ninth([&] {
    LogonPipeClient client;
    uint32_t pid = 0;
    status = client.GetServerProcessId(&pid);
  });
  CloseHandle(holders.back());
  holders.pop_back();
  ninth.join();
  EXPECT_EQ(status, 0u);
  for (HANDLE h : holders) CloseHandle(h);
}

// Alice's good logon on a thread of its own, which the server may hold.
class LogonOnAThread {
 public:
  LogonOnAThread()
      : thread_([this] {
          LogonPipeClient client;
          uint32_t id = 0;
          status_ = client.Logon("alice", "", kPassword, &id);
          if (status_ == 0) client.Release(id);
          done_ = true;
        }) {}
  ~LogonOnAThread() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  uint32_t Finish() {
    thread_.join();
    return status_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> status_{1};
  std::thread thread_;
};

TEST_F(LogonPipeServerTest, FailedLogonsOfAnAccountAreSlowedWhileOthersAreServed) {
  kel::SetManualClock(true);
  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("alice", "", "wrong", &id), kLogonErrLoginDenied);
  LogonOnAThread held;
  // Meanwhile other requests are answered at once.
  for (int i = 0; i < 3; ++i) {
    LogonPipeClient other;
    uint32_t pid = 0;
    EXPECT_EQ(other.GetServerProcessId(&pid), 0u);
  }
  // The server holds the logon until the platform clock reaches its account's delay.
  ASSERT_TRUE(WaitUntil([] { return LogonPipeServer::HeldUntilForTesting() != 0; }));
  EXPECT_EQ(LogonPipeServer::HeldUntilForTesting(), kel::NowMs() + LogonRateLimiter::kFirstDelayMs);
  EXPECT_FALSE(held.done());
  kel::AdvanceClock(LogonRateLimiter::kFirstDelayMs);
  EXPECT_EQ(held.Finish(), 0u);
}

// An account that knows one password of its own cannot make its tries at another cheap again by
// logging on in between.
TEST_F(LogonPipeServerTest, AGoodLogonInBetweenDoesNotForgiveTheFailures) {
  kel::SetManualClock(true);
  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("alice", "", "wrong", &id), kLogonErrLoginDenied);
  kel::AdvanceClock(LogonRateLimiter::kFirstDelayMs);
  ASSERT_EQ(client.Logon("alice", "", kPassword, &id), 0u);
  ASSERT_EQ(client.Release(id), 0u);
  ASSERT_EQ(client.Logon("alice", "", "wrong", &id), kLogonErrLoginDenied);  // the second failure
  LogonOnAThread held;
  // The delay has doubled.
  ASSERT_TRUE(WaitUntil([] { return LogonPipeServer::HeldUntilForTesting() != 0; }));
  EXPECT_EQ(LogonPipeServer::HeldUntilForTesting(),
            kel::NowMs() + 2 * LogonRateLimiter::kFirstDelayMs);
  EXPECT_FALSE(held.done());
  kel::AdvanceClock(2 * LogonRateLimiter::kFirstDelayMs);
  EXPECT_EQ(held.Finish(), 0u);
}

TEST_F(LogonPipeServerTest, StopClosesThePipeAndEveryToken) {
  LogonPipeClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Logon("alice", "", kPassword, &id), 0u);
  client.Close();
  LogonPipeServer::Stop();
  EXPECT_FALSE(LogonPipeServer::IsRunning());
  EXPECT_EQ(kel::HandleCount(), handles_before_);
  LogonPipeClient late;
  uint32_t pid = 0;
  EXPECT_EQ(late.GetServerProcessId(&pid), kLogonErrServiceNotRunning);
  EXPECT_EQ(LogonPipeServer::Start(), 0u);
  EXPECT_EQ(LogonPipeServer::Start(), 0u);  // once is enough
}

TEST_F(LogonPipeServerTest, InstancesThatFailAreMadeAgainAndTheServerGoesOn) {
  LogonPipeServer::Stop();
  kel::SetTimeScale(100);
  // Every instance fails to be made at first, then one fails to reconnect.
  kel::FailNextPipeCalls(kel::PipeCall::kCreateNamedPipe, kLogonPipeInstances, ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(LogonPipeServer::Start(), 0u);
  EXPECT_TRUE(LogonPipeServer::IsRunning());
  uint32_t pid = 0;
  uint32_t status = kLogonErrServiceNotRunning;
  for (int attempt = 0; attempt < 500 && status != 0; ++attempt) {
    LogonPipeClient client;
    status = client.GetServerProcessId(&pid);
    if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(status, 0u);

  kel::FailNextPipeCalls(kel::PipeCall::kDisconnectNamedPipe, 1, ERROR_INVALID_FUNCTION);
  {
    LogonPipeClient client;  // its close makes the instance reconnect, which fails
    EXPECT_EQ(client.GetServerProcessId(&pid), 0u);
  }
  // All eight instances serve again.
  std::vector<HANDLE> holders;
  for (int attempt = 0; attempt < 500 && holders.size() < kLogonPipeInstances; ++attempt) {
    HANDLE h = CreateFileA(kLogonPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, 0);
    if (h != INVALID_HANDLE_VALUE) {
      holders.push_back(h);
    } else {
      WaitNamedPipeA(kLogonPipeName, 1000);  // until the next instance listens
    }
  }
  EXPECT_EQ(holders.size(), kLogonPipeInstances);
  for (HANDLE h : holders) CloseHandle(h);
}

// Opens a raw client of the logon pipe, waiting (in real time) while every instance is busy.
HANDLE OpenLogonPipe() {
  HANDLE h = INVALID_HANDLE_VALUE;
  WaitUntil([&] {
    h = CreateFileA(kLogonPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                    0);
    return h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY;
  });
  return h;
}

TEST_F(LogonPipeServerTest, AClientThatSendsNoRequestInTimeIsDroppedAndTheInstanceServesAgain) {
  kel::SetManualClock(true);
  std::vector<HANDLE> idle;
  for (uint32_t i = 0; i < kLogonPipeInstances; ++i) {
    idle.push_back(OpenLogonPipe());
    ASSERT_NE(idle.back(), INVALID_HANDLE_VALUE) << i;
  }
  ASSERT_TRUE(WaitUntil([] { return LogonPipeServer::ClientsForTesting(-1) == kLogonPipeInstances; }));
  // A client that asked in time is answered; its instance's time starts again.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(idle[0], &mode, nullptr, nullptr));
  kel::AdvanceClock(kLogonRequestWithinMs - 1);
  uint8_t request[kLogonMessageSize] = {};
  PutLogonWord(request, 0, static_cast<uint32_t>(getpid()));
  PutLogonWord(request, 1, 1);
  PutLogonWord(request, 2, kLogonRequestServerPid);
  ScrambleBuffer(request, 12);
  uint8_t reply[kLogonMessageSize];
  DWORD got = 0;
  ASSERT_TRUE(TransactNamedPipe(idle[0], request, 12, reply, sizeof reply, &got, nullptr));
  kel::AdvanceClock(2);
  // The seven that stayed silent are dropped and listen again; the one that asked is kept.
  ASSERT_TRUE(WaitUntil([] { return LogonPipeServer::ClientsForTesting(-1) == 1; }));
  for (size_t i = 1; i < idle.size(); ++i) {
    uint8_t byte;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(idle[i], &byte, 1, &read, nullptr)) << i;
  }
  LogonPipeClient client;
  uint32_t id = 0;
  EXPECT_EQ(client.Logon("alice", "", kPassword, &id), 0u);
  for (HANDLE h : idle) CloseHandle(h);
  // A client whose open pipe was dropped for its silence sends its next request over a new one.
  ASSERT_TRUE(WaitUntil([] { return LogonPipeServer::ClientsForTesting(-1) == 1; }));
  kel::AdvanceClock(kLogonRequestWithinMs + 1);
  ASSERT_TRUE(WaitUntil([] { return LogonPipeServer::ClientsForTesting(-1) == 0; }));
  EXPECT_EQ(client.Release(id), 0u);
}

TEST_F(LogonPipeServerTest, AnotherAccountHoldsAtMostTwoInstancesAndTheServicesLogonsGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another account";
  kel::testing::ThrowawayAccount account("kelpipe");
  if (!account.ok()) GTEST_SKIP() << "could not make a throwaway account";
  // The clock stands still: the other account's clients never time out here.
  kel::SetManualClock(true);
  std::vector<HANDLE> held;
  // It tries for every instance, again and again as the server turns it away.
  kel::testing::AccountChild other(account, [&]() -> int {
    for (int attempt = 0; attempt < 64; ++attempt) {
      HANDLE h = CreateFileA(kLogonPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, 0);
      if (h != INVALID_HANDLE_VALUE) held.push_back(h);
    }
    return held.empty() ? 1 : 0;
  });
  ASSERT_TRUE(other.WaitHolding());
  ASSERT_TRUE(WaitUntil([&] { return LogonPipeServer::ClientsForTesting(account.uid()) == 2; }));
  EXPECT_EQ(LogonPipeServer::ClientsForTesting(account.uid()), kLogonInstancesPerAccount);
  // The service's own logons find an instance at once.
  for (int i = 0; i < 3; ++i) {
    LogonPipeClient client;
    uint32_t id = 0;
    EXPECT_EQ(client.Logon("alice", "", kPassword, &id), 0u) << i;
    EXPECT_EQ(client.Release(id), 0u);
  }
  // Held idle past its time, the other account's two are dropped as well.
  kel::AdvanceClock(kLogonRequestWithinMs + 1);
  ASSERT_TRUE(WaitUntil([&] { return LogonPipeServer::ClientsForTesting(account.uid()) == 0; }));
  EXPECT_EQ(other.Release(), 0);
}

}  // namespace
