/*
 * Checks how a machine is built from its ini file and what the process then reports about it. A
 * test fills MachineOptions first, constructs a TempMachine from them, and then asks
 * CurrentMachine() or calls such as GetVersion. The current machine is shared by the whole
 * process, so a test with two machines activates one and loads it before it turns to the other.
 */
#include "platform/core/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/core/system_info.h"
#include "platform/core/win_error.h"
#include "testing/temp_machine.h"

namespace kel {
namespace {

using kel::testing::MachineOptions;
using kel::testing::TempMachine;

TEST(MachineTest, DefaultsWhenMachineIniIsSilent) {
  MachineOptions options;
  options.address = "";
  TempMachine tm(options);
  // Drop the test's own machine.ini to see the defaults.
  unlink((tm.root() + "/machine.ini").c_str());
  // A loaded Machine is immutable, so the missing file shows only after a reload.
  ReloadMachineForTesting();
  auto m = CurrentMachine();
  // A truncated host name may come back unterminated; the zeroed array and the length of 255 keep
  // a final null.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(m->name(), ComputerNameFrom(host));
  EXPECT_LE(m->name().size(), 15u);
  EXPECT_EQ(m->address(), "");
  EXPECT_EQ(m->nt_major(), 4u);
  EXPECT_EQ(m->nt_minor(), 0u);
  EXPECT_TRUE(m->has_tcp());
  EXPECT_FALSE(m->has_spx());
  ASSERT_EQ(m->drives().size(), 1u);
  EXPECT_EQ(m->drives()[0].letter, 'C');
  EXPECT_EQ(m->drives()[0].path, "/");
  EXPECT_EQ(m->logon_backend(), "accounts");
}

TEST(MachineTest, ComputerNameIsUpperCaseAndAtMost15) {
  EXPECT_EQ(ComputerNameFrom("averyveryverylonghostname.example.org"), "AVERYVERYVERYLO");
  EXPECT_EQ(ComputerNameFrom("alpha"), "ALPHA");
}

TEST(MachineTest, GetComputerNameBufferRules) {
  MachineOptions options;
  options.name = "workstation-number-one";
  TempMachine tm(options);
  // Room for 15 characters and the null.
  char buf[16];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_STREQ(buf, "WORKSTATION-NUM");
  // Success reports the length without the null, 15; the failure below reports the size needed
  // with it, 16.
  EXPECT_EQ(size, 15u);
  size = 4;
  EXPECT_FALSE(GetComputerNameA(buf, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 16u);
}

TEST(MachineTest, VersionFromMachineIni) {
  MachineOptions options;
  options.extra["machine.nt_version"] = "3.51";
  TempMachine tm(options);
  DWORD v = GetVersion();
  // The major version sits in the lowest byte and the minor in the next, so "3.51" gives 3 and 51;
  // a clear top bit means NT.
  EXPECT_EQ(v & 0xFF, 3u);
  EXPECT_EQ((v >> 8) & 0xFF, 51u);
  EXPECT_EQ(v & 0x80000000u, 0u);
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&info));
  info.dwOSVersionInfoSize = kOsVersionInfoSize;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 3u);
  EXPECT_EQ(info.dwMinorVersion, 51u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
}

TEST(MachineTest, MachinesWithAddressesShareTheHostsTable) {
  TempMachine a;
  MachineOptions ob;
  // Taking a's network directory makes both machines use one hosts table.
  TempMachine b(ob, a.network_dir());
  a.Activate();
  CurrentMachine();  // loading enters the machine in the hosts table
  b.Activate();
  CurrentMachine();
  EXPECT_EQ(LookupHostAddress(a.name()).value_or(""), a.address());
  EXPECT_EQ(LookupHostAddress(ToLowerAscii(b.name())).value_or(""), b.address());
  EXPECT_FALSE(LookupHostAddress("NOSUCHHOST").has_value());
  EXPECT_EQ(ListHosts().size(), 2u);
}

TEST(MachineTest, SimulatedBootChangesTheBootId) {
  TempMachine tm;
  auto m = CurrentMachine();
  std::string before = m->BootId();
  EXPECT_EQ(m->BootId(), before);
  // The same Machine object is asked again without a reload, so BootId must pick up the new
  // generation itself.
  m->SimulateBoot();
  EXPECT_NE(m->BootId(), before);
}

TEST(MachineTest, DrivesAndLogonBackend) {
  MachineOptions options;
  options.extra["drives.D"] = "/srv/d";
  // The lower-case key still has to give drive letter E, just as "PAM" has to come back as "pam".
  options.extra["drives.e"] = "/srv/e";
  options.extra["logon.backend"] = "PAM";
  TempMachine tm(options);
  auto m = CurrentMachine();
  ASSERT_EQ(m->drives().size(), 2u);  // C is not implied once drives are listed
  EXPECT_EQ(m->drives()[0].letter, 'D');
  EXPECT_EQ(m->drives()[1].letter, 'E');
  EXPECT_EQ(m->logon_backend(), "pam");
}

// A thread may still ask for the machine while the process ends (a listener nobody stopped):
// the exit handlers must not destroy what it reads.
TEST(MachineTest, LoadingPreparesTheShareTable) {
  MachineOptions options;
  options.address = "";
  TempMachine tm(options);
  ASSERT_NE(CurrentMachine(), nullptr);
  struct stat st;
  // lstat does not follow links, so a link to a directory would fail here too.
  ASSERT_EQ(lstat((tm.root() + "/run/share").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Equality also proves the umask was overcome: under 022, mkdir alone would leave 01755.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(MachineTest, AThreadMayUseTheMachineWhileTheProcessEnds) {
  TempMachine tm;
  // The clash depends on timing, hence ten rounds, each in a child process.
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(
        {
          std::atomic<bool> running{false};
          std::thread([&running] {
            // The total exceeds zero only after a full CurrentMachine() call, so exit starts while
            // the reader is busy. exit does not unwind the stack, which keeps `running` alive for
            // the detached thread.
            size_t total = 0;
            for (;;) {
              total += CurrentMachine()->name().size();
              running = total > 0;
            }
          }).detach();
          while (!running) std::this_thread::yield();
          exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << round;
  }
}

}  // namespace
}  // namespace kel
