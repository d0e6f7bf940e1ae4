/*
 * Runs named pipes through their Win32 calls against a temporary machine, with the server end in
 * the test process and clients in the same thread, in other threads or in forked processes. The
 * fixture creates overlapped server instances and blocking message-mode clients, and its helpers
 * turn a pending server operation into a finished one by waiting on the instance's event. Because
 * client calls block, a test that needs both ends at once puts one of them on a thread or in a
 * child. Children are forked before the test starts threads and are held back until the server is
 * ready. Tests that need a second account are skipped unless run as root.
 */
#include "platform/win32/pipe/pipe.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/core/machine.h"
#include "platform/core/sync.h"
#include "platform/core/thread.h"
#include "platform/core/win_error.h"
#include "platform/win32/security/security.h"
#include "platform/win32/security/test_accounts.h"
#include "platform/win32/security/token.h"
#include "testing/temp_machine.h"

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\KelTestPipe";

// A child process forked before the test starts any thread; it runs `body` when told to and
// exits with its result.
class Child {
 public:
  // The child sits in read until Go sends one byte. It closes its copy of the write end, so that
  // it sees end of file and leaves with 100 if the parent closes the pipe without sending. _exit
  // keeps it from running the parent's exit handlers and test teardown.
  explicit Child(std::function<int()> body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[1]);
      char go = 0;
      if (read(fds[0], &go, 1) != 1) _exit(100);
      _exit(body());
    }
    close(fds[0]);
    go_fd_ = fds[1];
  }
  // Closing the write end comes first: it releases a child that was never told to go, which
  // waitpid would otherwise wait for forever.
  ~Child() {
    if (go_fd_ >= 0) close(go_fd_);
    if (pid_ > 0 && !waited_) Wait();
  }
  pid_t pid() const { return pid_; }
  void Go() {
    char go = 1;
    ASSERT_EQ(write(go_fd_, &go, 1), 1);
  }
  // Returns the child's exit code, or -1 when a signal ended it. Marking it as waited keeps the
  // destructor from waiting a second time.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_fd_ = -1;
  bool waited_ = false;
};

// The descriptor every pipe of the tests is made with: every account may read and write.
struct WorldAttributes {
  // The attributes hold the address of this object's own descriptor, so the object must stay in
  // place and outlive every use of them. A copy would still point into the original.
  WorldAttributes() {
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&acl, sizeof acl, ACL_REVISION);
    PSID world = nullptr;
    AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0,
                             0, 0, &world);
    AddAccessAllowedAce(&acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, world);
    FreeSid(world);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE);
    attributes = {sizeof attributes, &descriptor, FALSE};
  }
  SECURITY_DESCRIPTOR descriptor;
  ACL acl;
  SECURITY_ATTRIBUTES attributes;
};

// A server instance with its overlapped structure and event.
struct Instance {
  // The event is manual-reset and starts unsignalled, so once an operation finishes it stays set
  // for later waits. The handle may be INVALID_HANDLE_VALUE, since tests wrap the result of Create
  // before checking it.
  explicit Instance(HANDLE h) : pipe(h) {
    ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  // The pipe goes before the event, so that an operation still pending on it does not outlive the
  // event it would signal.
  ~Instance() {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    CloseHandle(ov.hEvent);
  }
  // The limit of five seconds turns an operation that never completes into a failed test instead
  // of a hang.
  bool Signalled(DWORD ms = 5000) { return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0; }
  HANDLE pipe;
  OVERLAPPED ov;
};

class PipeTest : public ::testing::Test {
 protected:
  // Works on the parent of the machine's root: the text is cut at its last slash, so "/tmp/a/root"
  // would change "/tmp/a". Mode 0755 lets other accounts pass through it.
  void SetUp() override {
    // Children of other accounts must reach the machine's pipes.
    chmod(machine_.root().substr(0, machine_.root().rfind('/')).c_str(), 0755);
  }

  // Null attributes select the descriptor that admits everyone. A test that wants a pipe without a
  // descriptor has to pass attributes whose descriptor is null, as
  // APipeWithoutAWorldGrantIsTheOwnersAlone does.
  HANDLE Create(DWORD max_instances = 8, SECURITY_ATTRIBUTES* attributes = nullptr) {
    return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, max_instances, 128, 128, 0,
                            attributes ? attributes : &world_.attributes);
  }
  // A newly opened client reads in byte mode, and TransactNamedPipe needs message mode, so the
  // mode is switched here. The handle is not overlapped: its reads and writes block. A failed open
  // leaves the last error for the caller to check.
  static HANDLE Open() {
    HANDLE h = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    }
    return h;
  }
  // Starts a connect and waits until a client has come.
  static bool Accept(Instance& instance) {
    // An overlapped connect reports its outcome through the last error, so a plain success counts
    // as a failure here. ERROR_PIPE_CONNECTED means the client came first and there is nothing to
    // wait for.
    if (ConnectNamedPipe(instance.pipe, &instance.ov)) return false;
    if (GetLastError() == ERROR_PIPE_CONNECTED) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    DWORD bytes = 0;
    return instance.Signalled() && GetOverlappedResult(instance.pipe, &instance.ov, &bytes, FALSE);
  }
  // Reads one request on the server side, waiting when it is pending.
  static BOOL ServerRead(Instance& instance, void* buffer, DWORD size, DWORD* read) {
    // An error other than pending goes straight back with its last error untouched. Callers rely
    // on this for ERROR_MORE_DATA, where the result is FALSE although the buffer and the count are
    // filled.
    BOOL ok = ReadFile(instance.pipe, buffer, size, read, &instance.ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      EXPECT_TRUE(instance.Signalled());
      ok = GetOverlappedResult(instance.pipe, &instance.ov, read, FALSE);
    }
    return ok;
  }
  static BOOL ServerWrite(Instance& instance, const void* data, DWORD size) {
    DWORD written = 0;
    BOOL ok = WriteFile(instance.pipe, data, size, &written, &instance.ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      EXPECT_TRUE(instance.Signalled());
      ok = GetOverlappedResult(instance.pipe, &instance.ov, &written, FALSE);
    }
    // A short write counts as failure too, because a message must go out whole.
    return ok && written == size;
  }

  // Fixture members outlive the locals of a test body, so the machine's directories are still
  // there when the last Instance closes its pipe.
  kel::testing::TempMachine machine_;
  WorldAttributes world_;
};

TEST(PipeNameTest, NamesMapIntoThePipeDirectory) {
  kel::testing::TempMachine machine;
  const std::string dir = kel::CurrentMachine()->RuntimeDir() + "/pipe/";
  // The first four names are accepted with either slash and any case, and the rest fail at
  // different points. The bare prefix and the drive path have only 9 characters, "server" has an
  // 's' where the dot belongs, and "pipes" has one where the last slash belongs.
  struct Case {
    const char* name;
    const char* file;  // null: refused
  } cases[] = {
      {"\\\\.\\pipe\\KelmarsdenConnectManager", "kelmarsdenconnectmanager.sock"},
      {"//./PIPE/Abc", "abc.sock"},
      {"\\\\.\\pipe\\a\\..\\..\\b", "a%5c%2e%2e%5c%2e%2e%5cb.sock"},
      {"\\\\.\\pipe\\x/y", "x%2fy.sock"},
      {"\\\\.\\pipe\\", nullptr},
      {"\\\\server\\pipe\\x", nullptr},
      {"C:\\pipe\\x", nullptr},
      {"\\\\.\\pipes\\x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = kel::PipeSocketPath(c.name);
    if (c.file == nullptr) {
      EXPECT_EQ(path, "");
    } else {
      EXPECT_EQ(path, dir + c.file);
    }
  }
  // One character over the limit: 200 may follow the prefix, 201 may not.
  EXPECT_EQ(kel::PipeSocketPath("\\\\.\\pipe\\" + std::string(201, 'a')), "");
}

TEST_F(PipeTest, AClientExchangesMessagesWithAnInstance) {
  Instance server(Create());
  ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(ConnectNamedPipe(server.pipe, &server.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  DWORD bytes = 0;
  // The last argument FALSE asks without waiting, so an unfinished connect shows as
  // ERROR_IO_INCOMPLETE.
  EXPECT_FALSE(GetOverlappedResult(server.pipe, &server.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  HANDLE client = Open();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(server.Signalled());
  ASSERT_TRUE(GetOverlappedResult(server.pipe, &server.ov, &bytes, FALSE));

  // The server's read is pending until the client writes.
  uint8_t request[128];
  // The overlapped structure can be used again because the connect has finished. Only one
  // operation at a time may use it.
  ASSERT_FALSE(ReadFile(server.pipe, request, sizeof request, &bytes, &server.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // TransactNamedPipe blocks until the reply arrives, so it needs a thread of its own while this
  // one plays the server.
  std::thread client_thread([&] {
    char reply[128] = {};
    DWORD read = 0;
    EXPECT_TRUE(TransactNamedPipe(client, const_cast<char*>("hello"), 5, reply, sizeof reply,
                                  &read, nullptr));
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(std::string(reply, read), "hey");
  });
  ASSERT_TRUE(server.Signalled());
  ASSERT_TRUE(GetOverlappedResult(server.pipe, &server.ov, &bytes, FALSE));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(request), bytes), "hello");
  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(server.pipe, &pid));
  // Client and server share this process, so the client's process id is the test's own.
  EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
  ASSERT_TRUE(ServerWrite(server, "hey", 3));
  client_thread.join();

  // The client goes: the next read ends with a broken pipe.
  CloseHandle(client);
  EXPECT_FALSE(ServerRead(server, request, sizeof request, &bytes));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

TEST_F(PipeTest, AClientThatCameFirstIsConnectedAlready) {
  Instance server(Create());
  HANDLE client = Open();  // a fresh instance listens before ConnectNamedPipe
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server.pipe, &server.ov));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  CloseHandle(client);
}

TEST_F(PipeTest, MessagesLongerThanTheBufferAreReadInParts) {
  Instance server(Create());
  HANDLE client = Open();
  ASSERT_TRUE(Accept(server));
  std::vector<uint8_t> big(129);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(client, big.data(), 129, &written, nullptr));
  uint8_t buffer[128];
  DWORD read = 0;
  // The message has 129 bytes and the buffer 128. The first read gives 128 with ERROR_MORE_DATA
  // and the second the one byte left, which is big[128] and so has the value 128.
  EXPECT_FALSE(ServerRead(server, buffer, sizeof buffer, &read));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(read, 128u);
  EXPECT_EQ(memcmp(buffer, big.data(), 128), 0);
  ASSERT_TRUE(ServerRead(server, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(buffer[0], 128);

  // A reply longer than the client's buffer.
  std::vector<uint8_t> reply(200, 7);
  // The server side runs on a thread because the transaction below blocks until it is answered.
  // The 200-byte reply then arrives as 128 bytes with ERROR_MORE_DATA, and a plain read fetches
  // the other 72.
  std::thread writer([&] {
    uint8_t request[16];
    DWORD n = 0;
    EXPECT_TRUE(ServerRead(server, request, sizeof request, &n));
    EXPECT_TRUE(ServerWrite(server, reply.data(), 200));
  });
  uint8_t out[128];
  EXPECT_FALSE(TransactNamedPipe(client, const_cast<char*>("q"), 1, out, sizeof out, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(read, 128u);
  EXPECT_TRUE(ReadFile(client, out, sizeof out, &read, nullptr));
  EXPECT_EQ(read, 72u);
  writer.join();
  CloseHandle(client);
}

TEST_F(PipeTest, TransactNeedsMessageReadMode) {
  Instance server(Create());
  // Opened directly and not through Open, which would switch the handle to message mode and hide
  // the error this test looks for.
  HANDLE client = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  char out[8];
  DWORD read = 0;
  EXPECT_FALSE(TransactNamedPipe(client, const_cast<char*>("x"), 1, out, sizeof out, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BAD_PIPE);
  DWORD nowait = PIPE_READMODE_MESSAGE | PIPE_NOWAIT;
  // Non-blocking mode is refused even when combined with a valid read mode.
  EXPECT_FALSE(SetNamedPipeHandleState(client, &nowait, nullptr, nullptr));
  CloseHandle(client);
}

TEST_F(PipeTest, BusyInstancesMakeClientsWait) {
  Instance server(Create(1));
  ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Create(1), INVALID_HANDLE_VALUE);  // the maximum is one instance
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  HANDLE first = Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Accept(server));
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // The pipe exists but its one instance is taken, so the wait runs out after 50 ms. Without any
  // server it fails with ERROR_FILE_NOT_FOUND instead, as the next test shows.
  EXPECT_FALSE(WaitNamedPipeA(kPipe, 50));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  std::atomic<bool> waited{false};
  // This wait can succeed only after the instance is free again. Closing the client is not enough:
  // the server must disconnect and start a new connect, which is what the following lines do.
  std::thread waiter([&] { waited = WaitNamedPipeA(kPipe, 5000) != 0; });
  CloseHandle(first);
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  ASSERT_FALSE(ConnectNamedPipe(server.pipe, &server.ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  waiter.join();
  EXPECT_TRUE(waited);
  // A successful wait does not connect anything. This open takes the instance and completes the
  // connect left pending above.
  HANDLE second = Open();
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(server.Signalled());
  CloseHandle(second);
}

TEST_F(PipeTest, APipeWithoutServerIsNotFound) {
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipeA(kPipe, 1000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  {
    // Leaving this scope destroys b and then a, so the checks after it run with no instance left.
    Instance a(Create());
    Instance b(Create());
    HANDLE client = Open();
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    CloseHandle(client);
  }
  // The last instance took the pipe with it.
  struct stat st;
  EXPECT_NE(stat(kel::PipeSocketPath(kPipe).c_str(), &st), 0);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeTest, DisconnectEndsTheClientsConnection) {
  Instance server(Create());
  HANDLE client = Open();
  ASSERT_TRUE(Accept(server));
  uint8_t buffer[16];
  DWORD read = 0;
  ASSERT_FALSE(ReadFile(server.pipe, buffer, sizeof buffer, &read, &server.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  // The two ends see different errors: the server's interrupted read reports
  // ERROR_PIPE_NOT_CONNECTED, while the client finds a broken pipe.
  EXPECT_TRUE(server.Signalled());  // the pending read ends
  EXPECT_FALSE(GetOverlappedResult(server.pipe, &server.ov, &read, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(client, "x", 1, &written, nullptr));
  CloseHandle(client);
}

TEST_F(PipeTest, OnlyOneProcessServesAName) {
  // The child runs under the same account, so the refusal comes from the name being served by
  // another process. Within one process a second instance is allowed, as
  // APipeWithoutServerIsNotFound relies on.
  Child child([] {
    HANDLE h = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 8, 128, 128, 0, nullptr);
    return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
  });
  Instance server(Create());
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
}

// No pipe is made where anybody else could put a socket of their own or move the directory.
TEST_F(PipeTest, AnUntrustworthyPipeDirectoryIsRefused) {
  const std::string runtime = kel::CurrentMachine()->RuntimeDir();
  const std::string dir = runtime + "/pipe";
  const std::string elsewhere = machine_.root() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"a link", false,
       [&] {
         // The directory may not exist yet, so the result is ignored; it only has to be out of the
         // way for the link.
         rmdir(dir.c_str());
         ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
       },
       [&] { unlink(dir.c_str()); }},
      {"open to all", false,
       [&] {
         mkdir(dir.c_str(), 0755);
         // mkdir is subject to the umask and leaves an existing directory as it is, so the mode is
         // set separately.
         chmod(dir.c_str(), 0777);
       },
       [&] { chmod(dir.c_str(), 0755); }},
      {"the runtime directory open to all", false, [&] { chmod(runtime.c_str(), 0777); },
       [&] { chmod(runtime.c_str(), 0755); }},
      {"another account's", true,
       [&] {
         mkdir(dir.c_str(), 0755);
         ASSERT_EQ(chown(dir.c_str(), kel::testing::UnusedId(0), 0), 0);
       },
       [&] { ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    c.spoil();
    EXPECT_EQ(Create(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    c.mend();
    // Creating the pipe after the repair shows that the spoiled directory alone caused the
    // refusal, and that a refusal leaves nothing behind that blocks later attempts.
    Instance server(Create());
    EXPECT_NE(server.pipe, INVALID_HANDLE_VALUE);
  }
}

TEST_F(PipeTest, TheServerKnowsItsClientThroughTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  const uint32_t uid = kel::testing::UnusedId(0);
  Child child([uid] {
    // The account changes before the pipe is opened, so the connection is made under the new uid.
    // The distinct exit codes 10, 11 and 12 tell which step failed.
    if (!kel::testing::BecomeAccount(uid)) return 10;
    HANDLE h = Open();
    if (h == INVALID_HANDLE_VALUE) return 11;
    char out[8];
    DWORD read = 0;
    // The process id the client might claim is of no weight: the server asks the kernel.
    if (!TransactNamedPipe(h, const_cast<char*>("1"), 1, out, sizeof out, &read, nullptr)) return 12;
    return 0;
  });
  Instance server(Create());
  child.Go();
  ASSERT_TRUE(Accept(server));
  uint8_t buffer[8];
  DWORD read = 0;
  ASSERT_TRUE(ServerRead(server, buffer, sizeof buffer, &read));
  kel::PipeClientIdentity identity;
  // The child is still blocked in its transaction, so the client is alive while its identity is
  // looked up. The reply that lets it exit is sent only afterwards.
  ASSERT_TRUE(kel::GetPipeClientIdentity(server.pipe, &identity));
  EXPECT_EQ(identity.pid, static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(identity.uid, uid);
  EXPECT_EQ(identity.gid, uid);
  EXPECT_NE(identity.start_time, 0u);
  ASSERT_TRUE(ServerWrite(server, "ok", 2));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(PipeTest, APipeWithoutAWorldGrantIsTheOwnersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  const uint32_t uid = kel::testing::UnusedId(0);
  Child child([uid] {
    if (!kel::testing::BecomeAccount(uid)) return 10;
    HANDLE h = Open();
    return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
  });
  // Attributes with a null descriptor grant nothing to others. The socket file gets mode 0600, and
  // the other account's open ends in ERROR_ACCESS_DENIED.
  SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
  Instance server(Create(8, &plain));
  struct stat st;
  ASSERT_EQ(stat(kel::PipeSocketPath(kPipe).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(PipeTest, AClientSendsNothingToAServerOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another account";
  // An impostor listens on the pipe's very socket as another account.
  const std::string path = kel::PipeSocketPath(kPipe);
  const std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.c_str(), 0755);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Anyone may connect to the socket file, so the refusal expected below cannot come from its
  // permissions.
  chmod(path.c_str(), 0666);
  const uint32_t uid = kel::testing::UnusedId(0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t impostor = fork();
  if (impostor == 0) {
    if (!kel::testing::BecomeAccount(uid)) _exit(10);
    // On Linux a connecting client sees the credentials recorded when listen was called. It
    // therefore has to follow the change of account, although the parent made and bound the
    // socket.
    if (listen(fd, 4) != 0) _exit(11);
    char ready = 1;
    if (write(report[1], &ready, 1) != 1) _exit(12);
    int conn = accept(fd, nullptr, nullptr);
    char byte;
    ssize_t n = recv(conn, &byte, 1, 0);  // 0: the client closed without a word
    _exit(n == 0 ? 0 : 13);
  }
  close(fd);
  char ready = 0;
  // Waits until the impostor is listening. An earlier open would fail merely because nobody
  // accepts connections yet.
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  int status = 0;
  waitpid(impostor, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(report[0]);
  close(report[1]);
}

TEST_F(PipeTest, ATokenTravelsWithTheReplyToTheNamedThreadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to impersonate another account";
  Instance server(Create());
  HANDLE client = Open();
  ASSERT_TRUE(Accept(server));
  kel::TokenIdentity identity;
  identity.uid = kel::testing::UnusedId(0);
  identity.gid = identity.uid;
  HANDLE token = kel::NewTokenHandle(identity, TokenImpersonation, TOKEN_IMPERSONATE);

  // Not a thread of the client: refused before anything travels.
  EXPECT_EQ(kel::OpenPipeClientThread(server.pipe, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The named thread is this test's main thread, since the client lives in the same process. The
  // client calls below depend on which thread makes them.
  HANDLE thread = kel::OpenPipeClientThread(server.pipe, GetCurrentThreadId());
  ASSERT_NE(thread, 0u);
  std::thread server_side([&] {
    uint8_t buffer[8];
    DWORD read = 0;
    EXPECT_TRUE(ServerRead(server, buffer, sizeof buffer, &read));
    // The token does not take effect here: it goes out with the next reply, and the client thread
    // takes it on when it reads that reply.
    EXPECT_TRUE(SetThreadToken(&thread, token));
    EXPECT_TRUE(ServerWrite(server, "done", 4));
    // A token for a thread that does not read it is refused by whoever reads.
    EXPECT_TRUE(ServerRead(server, buffer, sizeof buffer, &read));
    EXPECT_TRUE(SetThreadToken(&thread, token));
    EXPECT_TRUE(ServerWrite(server, "done", 4));
  });
  char out[8];
  DWORD read = 0;
  ASSERT_TRUE(TransactNamedPipe(client, const_cast<char*>("set"), 3, out, sizeof out, &read, nullptr));
  ASSERT_TRUE(kel::CurrentThreadImpersonation().has_value());
  EXPECT_EQ(kel::CurrentThreadKernelIdentity().uid, identity.uid);
  // Drops the impersonation from the first round, so the rest of the test runs under the original
  // account again.
  ASSERT_TRUE(RevertToSelf());

  // The starting values are the opposite of what is expected, so each check passes only if the
  // thread really stored its result.
  bool other_ok = true;
  DWORD other_error = 0;
  bool other_impersonates = true;
  // This thread reads a reply whose token names the main thread. The transaction fails with
  // ERROR_ACCESS_DENIED and the reader takes on no identity. Joining at once makes it fine to
  // share the buffer and the results.
  std::thread([&] {
    other_ok = TransactNamedPipe(client, const_cast<char*>("set"), 3, out, sizeof out, &read, nullptr);
    other_error = GetLastError();
    other_impersonates = kel::CurrentThreadImpersonation().has_value();
  }).join();
  EXPECT_FALSE(other_ok);
  EXPECT_EQ(other_error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(other_impersonates);
  server_side.join();
  CloseHandle(thread);
  // After the client has gone, the thread handle reaches nobody.
  CloseHandle(client);
  ASSERT_TRUE(DisconnectNamedPipe(server.pipe));
  EXPECT_EQ(kel::OpenPipeClientThread(server.pipe, GetCurrentThreadId()), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  CloseHandle(token);
}

TEST_F(PipeTest, InjectedFailuresReachTheCaller) {
  // The count of 1 uses up the fault on the next call, so the second Create succeeds and supplies
  // the instance for the remaining checks.
  kel::FailNextPipeCalls(kel::PipeCall::kCreateNamedPipe, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Create(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  Instance server(Create());
  kel::FailNextPipeCalls(kel::PipeCall::kConnectNamedPipe, 1, ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(ConnectNamedPipe(server.pipe, &server.ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  kel::FailNextPipeCalls(kel::PipeCall::kDisconnectNamedPipe, 1, ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(DisconnectNamedPipe(server.pipe));
}

TEST_F(PipeTest, ManyClientsAtOnceAreAllServed) {
  constexpr int kClients = 8;
  // Instances are held by pointer because copying one would close its handles twice when the
  // vector grows.
  std::vector<std::unique_ptr<Instance>> instances;
  // The number of clients equals the default maximum of instances in Create, so each client finds
  // a free one and none has to wait.
  for (int i = 0; i < kClients; ++i) instances.push_back(std::make_unique<Instance>(Create()));
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HANDLE h = Open();
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      uint8_t request = static_cast<uint8_t>(i), reply = 0;
      DWORD read = 0;
      // Clients may reach the instances in any order, so each sends its own number and expects it
      // back plus 100: client 3 must read 103. The largest reply, 107, still fits in a byte.
      if (TransactNamedPipe(h, &request, 1, &reply, 1, &read, nullptr) && reply == i + 100) ++served;
      CloseHandle(h);
    });
  }
  for (auto& instance : instances) {
    ASSERT_TRUE(Accept(*instance));
    uint8_t request = 0;
    DWORD read = 0;
    ASSERT_TRUE(ServerRead(*instance, &request, 1, &read));
    const uint8_t reply = static_cast<uint8_t>(request + 100);
    ASSERT_TRUE(ServerWrite(*instance, &reply, 1));
  }
  // The counter is final only after every client thread has ended.
  for (auto& t : clients) t.join();
  EXPECT_EQ(served, kClients);
}

}  // namespace
