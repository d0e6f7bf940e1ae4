/*
 * Checks mutex ownership, waiting, abandonment and object lifetime through the Win32-style calls,
 * using threads for ownership, since that belongs to a thread, and forked processes for sharing
 * and sudden death. Tests in the fixture run against a temporary machine whose named objects must
 * all be gone at teardown, so handles are closed and children reaped before a test ends. A child
 * process and its test keep in step over pipes: the child reports one letter once it has reached a
 * known state, and the test acts only after reading it. Lifetime is judged from outside the API,
 * by looking for the backing entry under /dev/shm.
 */
#include "platform/win32/sync/mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/sync.h"
#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace {

using kel::testing::TempMachine;

constexpr char kName[] = "MUTEX/Test/Shared";

// The name must bring its own leading slash, because it is appended directly to the directory. A
// stat that fails for whatever reason counts as absent.
bool ShmExists(const std::string& shm_name) {
  struct stat st;
  return stat(("/dev/shm" + shm_name).c_str(), &st) == 0;
}

// A child process that runs `body` and ends without any cleanup of its own (as a crash would).
// It reports through `report` (one byte) when it has reached the point the parent waits for.
class Child {
 public:
  // Forks at once. The child gets the write end of the pipe and the parent keeps the read end, so
  // construction returns in the parent while the body may still be starting; call Await before
  // relying on what the body does.
  explicit Child(std::function<void(int report_fd)> body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      body(fds[1]);
      // _exit skips destructors and atexit handlers, so handles the body left open are not closed
      // by code in this process. A body that returns early ends here too.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies silently gives Await an
    // end of file instead of a read that never returns.
    close(fds[1]);
    read_fd_ = fds[0];
  }
  // Covers a test that leaves early through a failed ASSERT: a child still sitting in pause() is
  // killed and reaped. A joined child has pid_ at -1 and is left alone.
  ~Child() {
    if (pid_ > 0) Kill();
    close(read_fd_);
  }
  // Waits for the child's report byte.
  char Await() {
    // Stays 0 if the pipe ends without a byte, which matches none of the letters the tests expect.
    char c = 0;
    EXPECT_EQ(read(read_fd_, &c, 1), 1);
    return c;
  }
  // Returns only after the child is reaped, so the kernel has already closed its descriptors and
  // the next check sees the state after death.
  void Kill() {
    kill(pid_, SIGKILL);
    Join();
  }
  int Join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // A reaped pid can be reused by the kernel, so it must not be signalled again from the
    // destructor.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

// Returns void because ASSERT_EQ needs that, which also lets a child body write "return
// Report(...)" to report and stop in one statement.
void Report(int fd, char c) { ASSERT_EQ(write(fd, &c, 1), 1); }

class NamedMutexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every process of the test has closed its handles or ended: nothing of this machine's
    // named objects may be left behind.
    machine_.Activate();
    EXPECT_EQ(kel::RemoveNamedObjectsForTesting(), 0);
  }
  TempMachine machine_;
};

TEST_F(NamedMutexTest, OwnerRecursesOthersWaitAndCannotRelease) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  // The last error tells a new mutex (ERROR_SUCCESS) from an opened one (ERROR_ALREADY_EXISTS);
  // the handle is nonzero in both cases.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE again = CreateMutexA(nullptr, TRUE, kName);  // existing: initial ownership ignored
  ASSERT_NE(again, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // Two successful waits through two handles put the recursion count at 2. Had the TRUE passed for
  // the second handle been honoured, it would be 3 and the releases below would not come out even.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);  // recursion through another handle

  // The check needs a second thread: the owning thread would simply recurse instead of timing out.
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();

  // The count goes from 2 to 1, so another thread still times out. The release through the other
  // handle brings it to 0, and a third release fails as not owned.
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread still_held([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); });
  still_held.join();
  EXPECT_TRUE(ReleaseMutex(again));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  std::thread now_free([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  now_free.join();
  CloseHandle(again);
  CloseHandle(m);
}

TEST_F(NamedMutexTest, InitialOwnerOwnsANewMutex) {
  HANDLE m = CreateMutexA(nullptr, TRUE, kName);
  ASSERT_NE(m, 0u);
  std::thread other([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); });
  other.join();
  // Initial ownership counts as exactly one acquisition: the first release frees the mutex and the
  // second is refused.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(NamedMutexTest, ANewMutexIsItsCreatorsBeforeAnyoneCanOpenIt) {
  // Another thread opens each name the moment it exists and tries to take it at once.
  int stolen = 0;
  // Each round uses a fresh name, so each creation is a new object with its own window between
  // becoming visible and being owned. Many rounds give the grabber a chance to land in that
  // window.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "MUTEX/Test/Race" + std::to_string(i);
    std::atomic<bool> created{false};
    std::thread grabber([&] {
      HANDLE m = 0;
      while (m == 0 && !created) m = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
      // The loop may stop because the flag was set just after a failed open. The creator still
      // holds its handle at that point, so one more attempt has to succeed.
      if (m == 0) m = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
      ASSERT_NE(m, 0u);
      if (WaitForSingleObject(m, 0) != WAIT_TIMEOUT) {
        // A plain int is enough: one grabber runs at a time, and the main thread reads the count
        // after the joins.
        ++stolen;
        ReleaseMutex(m);
      }
      CloseHandle(m);
    });
    HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
    created = true;
    // The join comes before the release, so the creator owns the mutex for as long as the grabber
    // tries, and a timeout is the one correct answer.
    grabber.join();
    ASSERT_NE(m, 0u);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
  }
  EXPECT_EQ(stolen, 0);
}

TEST_F(NamedMutexTest, TimedWaitFollowsThePlatformClock) {
  HANDLE m = CreateMutexA(nullptr, TRUE, kName);
  ASSERT_NE(m, 0u);
  // 60,000 virtual ms at a scale of 1,000 take about 60 ms of real time.
  kel::SetTimeScale(1000);
  std::thread waiter([&] {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t virtual_start = kel::NowMs();
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_TIMEOUT);
    EXPECT_GE(kel::NowMs() - virtual_start, 60000u);
    // Three seconds is a loose upper bound for about 60 ms of real waiting. It fails if the
    // timeout were counted in real time, which would take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  });
  waiter.join();
  kel::SetTimeScale(1);

  // A stopped clock: the wait lasts until the test advances it.
  kel::SetManualClock(true);
  std::atomic<bool> done{false};
  std::atomic<bool> started{false};
  std::thread stepped([&] {
    started = true;
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_TIMEOUT);
    done = true;
  });
  // The wait's deadline is taken when it begins: advance only once the thread is there.
  while (!started) std::this_thread::yield();
  // The flag is set just before the wait begins, so this real-time pause lets the thread get from
  // the flag into the wait. The stopped clock does not move meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  kel::AdvanceClock(1000);
  stepped.join();
  EXPECT_TRUE(done);
  kel::SetManualClock(false);

  // A timed wait is satisfied as soon as the owner releases.
  std::atomic<bool> waiting{false};
  std::thread obtains([&] {
    waiting = true;
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The main thread has owned the mutex since its creation at the top of the test, so this single
  // release is what ends the other thread's wait.
  EXPECT_TRUE(ReleaseMutex(m));
  obtains.join();
  CloseHandle(m);
}

TEST_F(NamedMutexTest, ThreadThatEndsHoldingItAbandonsIt) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  // The thread takes the mutex and ends without releasing it.
  std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
  // Obtained for good: usable and releasable like any other.
  EXPECT_TRUE(ReleaseMutex(m));
  // Abandonment is reported once. After that wait and its release, the next wait gives a plain
  // WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(NamedMutexTest, ProcessKilledWhileHoldingItAbandonsIt) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  Child child([](int report) {
    HANDLE mine = OpenMutexA(SYNCHRONIZE, FALSE, kName);
    if (mine == 0 || WaitForSingleObject(mine, 0) != WAIT_OBJECT_0) return Report(report, 'x');
    Report(report, 'h');
    // Keeps the process alive and owning until it is killed. Returning would end it at once and
    // spoil the timeout check that follows.
    pause();
  });
  ASSERT_EQ(child.Await(), 'h');
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  child.Kill();
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(NamedMutexTest, ContendedBetweenProcesses) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  // The child holds the mutex until the test lets it go, however slowly either side runs.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  Child child([&gate](int report) {
    // The child drops its copy of the write end, so its read ends with 0 bytes if the parent goes
    // away, rather than blocking for ever.
    close(gate[1]);
    HANDLE mine = CreateMutexA(nullptr, FALSE, kName);
    if (mine == 0 || WaitForSingleObject(mine, INFINITE) != WAIT_OBJECT_0)
      return Report(report, 'x');
    Report(report, 'h');
    char go = 0;
    if (read(gate[0], &go, 1) != 1) return;
    ReleaseMutex(mine);
  });
  close(gate[0]);
  ASSERT_EQ(child.Await(), 'h');
  EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);  // the child holds it
  // The gate is opened from a second thread because the main thread is about to block in the wait.
  // The short sleep makes it likely that the wait has begun by then.
  std::thread release([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const char go = 'g';
    EXPECT_EQ(write(gate[1], &go, 1), 1);
  });
  EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_OBJECT_0);  // waits until the child releases
  release.join();
  close(gate[1]);
  EXPECT_TRUE(ReleaseMutex(m));
  child.Join();
  CloseHandle(m);
}

TEST_F(NamedMutexTest, TwoMachinesNeverShareAMutex) {
  HANDLE first = CreateMutexA(nullptr, TRUE, kName);
  ASSERT_NE(first, 0u);
  const std::string first_shm = kel::NamedMutexShmName(kName);
  {
    TempMachine other_machine;
    // The same mutex name maps to a different shared memory name while another machine is current.
    EXPECT_NE(kel::NamedMutexShmName(kName), first_shm);
    HANDLE second = CreateMutexA(nullptr, FALSE, kName);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Taken from another thread on purpose. The main thread owns the first mutex, so if the two
    // were one object it would succeed by recursion and hide the sharing.
    std::thread other([&] {
      EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(ReleaseMutex(second));
    });
    other.join();
    CloseHandle(second);
  }
  machine_.Activate();
  EXPECT_TRUE(ReleaseMutex(first));
  CloseHandle(first);
}

TEST_F(NamedMutexTest, SharedMemoryIsOwnerOnlyAndGoesWithTheLastHandle) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  const std::string shm = kel::NamedMutexShmName(kName);
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // test.
  ASSERT_EQ(shm.rfind(kel::NamedObjectPrefix(), 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + shm).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat root;
  ASSERT_EQ(stat(machine_.root().c_str(), &root), 0);
  EXPECT_EQ(st.st_uid, root.st_uid);

  HANDLE second = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kName);
  ASSERT_NE(second, 0u);
  // Closing the creating handle is not enough to remove the object; it goes when the second handle
  // closes, after which opening the name finds nothing.
  CloseHandle(m);
  EXPECT_TRUE(ShmExists(shm));
  CloseHandle(second);
  EXPECT_FALSE(ShmExists(shm));
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, kName), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedMutexTest, ForkedChildKeepsTheObjectUntilItClosesItToo) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  const std::string shm = kel::NamedMutexShmName(kName);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  Child child([&](int report) {
    char c;
    // The child holds its inherited handle until the parent has closed its own and looked at the
    // shared memory, so the order does not depend on scheduling.
    if (read(go[0], &c, 1) != 1) return Report(report, 'x');
    CloseHandle(m);  // the handle this process inherited
    Report(report, 'c');
  });
  CloseHandle(m);
  EXPECT_TRUE(ShmExists(shm));  // the child still has it
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(child.Await(), 'c');
  child.Join();
  EXPECT_FALSE(ShmExists(shm));
  close(go[0]);
  close(go[1]);
}

TEST_F(NamedMutexTest, NeitherAChildThatStartsAProgramNorADeadProcessKeepsTheObject) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  const std::string shm = kel::NamedMutexShmName(kName);
  // A child that starts another program (as a supervisor starts a service) and one that is
  // killed while it has the mutex open of its own.
  pid_t started = fork();
  ASSERT_GE(started, 0);
  if (started == 0) {
    // The new program replaces the child without a CloseHandle, so the inherited use of the object
    // has to end by itself.
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(started, &status, 0), started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Child killed([](int report) {
    HANDLE mine = OpenMutexA(SYNCHRONIZE, FALSE, kName);
    Report(report, mine != 0 ? 'o' : 'x');
    pause();
  });
  ASSERT_EQ(killed.Await(), 'o');
  killed.Kill();
  // The deaths of both children leave the parent's handle working, and the parent's close then
  // removes the object, so neither child is still counted.
  EXPECT_TRUE(ShmExists(shm));
  CloseHandle(m);
  EXPECT_FALSE(ShmExists(shm));
}

TEST_F(NamedMutexTest, HalfMadeObjectOfADeadCreatorIsRepaired) {
  const std::string shm = kel::NamedMutexShmName(kName);
  // The object is created and closed with a size of 0, as if its creator had died before giving it
  // any content. Creation must complete it instead of failing on it.
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  EXPECT_FALSE(ShmExists(shm));
}

TEST_F(NamedMutexTest, ObjectOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object of another account";
  const std::string shm = kel::NamedMutexShmName(kName);
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, kName), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // No handle was ever opened, so nothing else removes the object before teardown looks for
  // leftovers.
  shm_unlink(shm.c_str());
}

TEST_F(NamedMutexTest, AnotherAccountCannotOpenOrHoldIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  // As on a real machine, every account may read the machine's directories.
  ASSERT_EQ(chmod(machine_.root().substr(0, machine_.root().rfind('/')).c_str(), 0755), 0);
  HANDLE m = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(m, 0u);
  Child child([](int report) {
    // The group ids change first, because once the user id is no longer root the process may not
    // change its groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      return Report(report, 'x');
    // A fresh process of that account: nothing inherited from the parent's cache.
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "MUTEX/Test/Other");
    HANDLE created = CreateMutexA(nullptr, FALSE, "MUTEX/Test/Other");
    DWORD error = GetLastError();
    Report(report, opened == 0 && created == 0 && error == ERROR_ACCESS_DENIED ? 'd' : 'o');
  });
  EXPECT_EQ(child.Await(), 'd');
  child.Join();
  // And the shared memory itself refuses that account.
  Child raw([](int report) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      return Report(report, 'x');
    // The parent still has this mutex open, so the object exists and the expected error is EACCES
    // rather than ENOENT.
    int fd = shm_open(kel::NamedMutexShmName(kName).c_str(), O_RDWR, 0);
    Report(report, fd < 0 && errno == EACCES ? 'd' : 'o');
  });
  EXPECT_EQ(raw.Await(), 'd');
  raw.Join();
  CloseHandle(m);
}

// Stands outside the fixture because the machine has to be destroyed while the handle is still
// open.
TEST(NamedMutexMachineTest, ObjectOfAMachineThatIsGoneGoesWithItsLastHandle) {
  HANDLE m = 0;
  std::string shm;
  {
    TempMachine machine;
    m = CreateMutexA(nullptr, FALSE, kName);
    ASSERT_NE(m, 0u);
    // The name depends on the current machine, so it is taken before the machine goes.
    shm = kel::NamedMutexShmName(kName);
  }  // the machine's directories are removed while the handle is open
  EXPECT_TRUE(ShmExists(shm));
  EXPECT_TRUE(CloseHandle(m));
  EXPECT_FALSE(ShmExists(shm));
  if (ShmExists(shm)) shm_unlink(shm.c_str());
}

TEST_F(NamedMutexTest, UnnamedMutexAndWaitRules) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::thread other([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); });
  other.join();
  EXPECT_TRUE(ReleaseMutex(m));
  // Only WaitForSingleObject waits on a mutex.
  EXPECT_EQ(WaitForMultipleObjects(1, &m, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A valid handle of another kind: releasing it as a mutex fails with the same error as an
  // invalid handle.
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  CloseHandle(m);

  EXPECT_EQ(CreateMutexA(nullptr, FALSE, std::string(261, 'n').c_str()), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
