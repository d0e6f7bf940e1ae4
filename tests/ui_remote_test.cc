// Windows across processes of one machine: a handle that one process hands another names the
// window there; posts reach it; a killed process's windows are gone and handles never return.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core/machine.h"
#include "platform/core/win_error.h"
#include "platform/ui/remote_windows.h"
#include "platform/ui/user.h"
#include "testing/temp_machine.h"
#include "tests/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits (at most a minute) until the child's output holds `text`.
bool WaitForOutput(kel::testing::ChildProcess* child, const std::string& text) {
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    if (child->Output().find(text) != std::string::npos) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(RemoteWindowTest, PostsReachAnotherProcessWhoseWindowsEndWithIt) {
  kel::testing::TempMachine machine;
  auto peer = kel::testing::ChildProcess::Start({std::string(KEL_BIN_DIR) + "/ui_remote_peer"});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForOutput(peer.get(), "\n")) << peer->Output();
  // The handle, as another process would find it in shared memory.
  const HWND theirs = static_cast<HWND>(std::stoul(peer->Output().substr(7, 8), nullptr, 16));
  EXPECT_TRUE(IsWindow(theirs));
  ASSERT_TRUE(PostMessageA(theirs, WM_USER + 10, 7, -1));
  ASSERT_TRUE(PostMessageA(theirs, WM_USER + 10, 0xFFFFFFFFu, 0x7FFFFFFF));
  EXPECT_TRUE(WaitForOutput(peer.get(), "got 7 -1\ngot 4294967295 2147483647\n")) << peer->Output();
  // A pointer-sized value does not cross.
  EXPECT_FALSE(PostMessageA(theirs, WM_USER + 10, static_cast<WPARAM>(1) << 40, 0));

  peer->Signal(SIGKILL);
  int code;
  ASSERT_TRUE(peer->Wait(60000, &code));
  EXPECT_FALSE(IsWindow(theirs));
  EXPECT_FALSE(PostMessageA(theirs, WM_USER + 10, 1, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Handles are the machine's: none of this process's new windows gets the dead one's.
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "RemoteTestLocal";
  RegisterClassA(&wc);
  for (int i = 0; i < 3; ++i) {
    const HWND mine = CreateWindowExA(0, "RemoteTestLocal", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_NE(mine, 0u);
    EXPECT_NE(mine, theirs);
    DestroyWindow(mine);
  }
}

TEST(RemoteWindowTest, OnlyTheOwnersAccountMayPost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another account";
  kel::testing::TempMachine machine;
  auto peer = kel::testing::ChildProcess::Start({std::string(KEL_BIN_DIR) + "/ui_remote_peer"});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForOutput(peer.get(), "\n"));
  const HWND theirs = static_cast<HWND>(std::stoul(peer->Output().substr(7, 8), nullptr, 16));
  // Another account's post goes first; the owner's own post after it is the only one shown.
  const pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    PostMessageA(theirs, WM_USER + 10, 666, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  // Root may name another account in the credentials it sends; the receiver believes only the
  // kernel's word, and that word is not the owner's account here.
  {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = kel::CurrentMachine()->RuntimeDir() + "/ui/" + std::to_string(peer->pid()) + ".sock";
    std::strcpy(addr.sun_path, path.c_str());
    uint8_t data[16];
    kel::ui::internal::EncodeRemotePost({theirs, WM_USER + 10, 777, 0}, data);
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr m{};
    m.msg_name = &addr;
    m.msg_namelen = sizeof addr;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred claimed{getpid(), 65534, 65534};
    std::memcpy(CMSG_DATA(c), &claimed, sizeof claimed);
    EXPECT_EQ(sendmsg(fd, &m, 0), 16) << strerror(errno);
    close(fd);
  }
  ASSERT_TRUE(PostMessageA(theirs, WM_USER + 10, 2, 2));
  ASSERT_TRUE(WaitForOutput(peer.get(), "got 2 2\n")) << peer->Output();
  EXPECT_EQ(peer->Output().find("666"), std::string::npos) << peer->Output();
  EXPECT_EQ(peer->Output().find("777"), std::string::npos) << peer->Output();
  ASSERT_TRUE(PostMessageA(theirs, WM_USER + 11, 0, 0));
  int code = -1;
  ASSERT_TRUE(peer->Wait(60000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(IsWindow(theirs));  // withdrawn when the window was destroyed
  // Another account's program takes its handles from the same counter (the machine's root is
  // open to every account, as an installed machine's is).
  const std::string top = machine.root().substr(0, machine.root().rfind('/'));
  for (const std::string& dir : {top, machine.root(), kel::CurrentMachine()->RuntimeDir()})
    chmod(dir.c_str(), 0755);
  const pid_t user = fork();
  if (user == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "RemoteTestOther";
    RegisterClassA(&wc);
    const HWND h = CreateWindowExA(0, "RemoteTestOther", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    _exit(h != 0 && h != theirs ? 0 : 1);
  }
  ASSERT_EQ(waitpid(user, &status, 0), user);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RemoteWindowTest, ThePostDatagramIsSixteenLittleEndianBytes) {
  // hwnd 0x00010203, message 0x040A, wParam 5, lParam 0xFFFFFFFF.
  const uint8_t golden[16] = {0x03, 0x02, 0x01, 0x00, 0x0A, 0x04, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t out[16];
  kel::ui::internal::EncodeRemotePost({0x00010203, 0x040A, 5, 0xFFFFFFFF}, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(golden, golden + 16));
  auto back = kel::ui::internal::DecodeRemotePost(golden, 16);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->msg, 0x040Au);
  EXPECT_FALSE(kel::ui::internal::DecodeRemotePost(golden, 15));
  EXPECT_FALSE(kel::ui::internal::DecodeRemotePost(golden, 17));
  const uint8_t zero_handle[16] = {};
  EXPECT_FALSE(kel::ui::internal::DecodeRemotePost(zero_handle, 16));
}

}  // namespace
