// The scripted user for another program: the dialog of every control runs as a program of its
// own with KEL_UI_CONTROL=1, and `kelui` drives it as a person would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/ui/control_socket.h"
#include "testing/temp_machine.h"
#include "tests/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBin = KEL_BIN_DIR;

// The code starts at -1, so a `kelui` that could not be started matches neither the 0 nor the 1
// that the tests expect.
struct Answer {
  int code = -1;
  std::string output;
};

// Runs one `kelui` command to its end. The output stays empty unless the child ended within the
// wait.
Answer Kelui(std::vector<std::string> args) {
  args.insert(args.begin(), kBin + "/kelui");
  auto child = kel::testing::ChildProcess::Start(args);
  Answer a;
  if (!child || !child->Wait(120000, &a.code)) return a;
  a.output = child->Output();
  return a;
}

// Polls because the child is meant to keep running. Each pass searches the whole output, so text
// printed before the call counts too.
bool WaitForOutput(kel::testing::ChildProcess* child, const std::string& text) {
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    if (child->Output().find(text) != std::string::npos) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(UiControlTest, KeluiDrivesTheDialogOfEveryControlInAnotherProgram) {
  kel::testing::TempMachine machine;
  setenv("KEL_UI_BACKEND", "offscreen", 1);
  setenv("KEL_UI_CONTROL", "1", 1);
  auto program = kel::testing::ChildProcess::Start({kBin + "/ui_every_control"});
  // The program already has its copy of the environment; the `kelui` runs that follow must not
  // inherit the setting.
  unsetenv("KEL_UI_CONTROL");
  ASSERT_NE(program, nullptr);
  const std::string pid = std::to_string(program->pid());
  const std::string dlg = "Every Control";
  auto ok = [&](std::vector<std::string> args) {
    const Answer a = Kelui(args);
    EXPECT_EQ(a.code, 0) << args[0] << ": " << a.output;
    return a.output;
  };
  ok({"wait", pid, dlg});
  ok({"type", pid, "alice"});          // the focus starts in the first edit
  ok({"key", pid, "tab"});
  ok({"type", pid, "pw"});
  ok({"key", pid, "alt+c"});           // the check box's mnemonic
  ok({"key", pid, "alt+b"});           // Radio B
  // The click also moves the focus to the list, which is where the End key of the next step has to
  // go.
  ok({"click", pid, dlg, "#807"});
  ok({"key", pid, "end"});             // the sorted list's last item
  ok({"pick", pid, dlg, "#808", "Beta"});
  EXPECT_EQ(ok({"text", pid, dlg, "#808"}), "Beta\n");
  const std::string list = ok({"list", pid});
  EXPECT_NE(list.find("\tBUTTON\t804\tvec\t"), std::string::npos) << list;  // checked
  // A control that does not exist must give exactly 1, so this goes past `ok`, which expects 0.
  EXPECT_EQ(Kelui({"click", pid, dlg, "#999"}).code, 1);
  // A message box, answered.
  ok({"click", pid, dlg, "Ask"});
  // The box is a window of its own title, so it has to be there before its button can be named.
  ok({"wait", pid, "Ask"});
  ok({"click", pid, "Ask", "No"});
  std::filesystem::create_directories(kBin + "/../ui-shots");
  ok({"shot", pid, dlg, kBin + "/../ui-shots/every-control.png"});
  // Enter ends the dialog and the program with it, perhaps before it answers.
  Kelui({"key", pid, "enter"});
  int code = -1;
  ASSERT_TRUE(program->Wait(60000, &code)) << program->Output();
  // Each line is the trace of a step above: Alt+C left check 1, End chose Pear, and No gave 7
  // (IDNO). Result 1 is IDOK, from Enter.
  EXPECT_EQ(program->Output(),
            "result 1\nname alice\npassword pw\ncheck 1\nradio_b 1\nlist Pear\ncombo Beta\nanswer 7\n");
}

TEST(UiControlTest, TheSocketIsOnlyThereWhenEnabledAndOnlyForItsAccount) {
  kel::testing::TempMachine machine;
  unsetenv("KEL_UI_CONTROL");
  auto quiet = kel::testing::ChildProcess::Start({kBin + "/ui_remote_peer"});
  ASSERT_NE(quiet, nullptr);
  // Without this wait the socket could be missing merely because the program had not got that far.
  ASSERT_TRUE(WaitForOutput(quiet.get(), "window"));  // its first window exists
  EXPECT_FALSE(std::filesystem::exists(kel::ui::ControlSocketPath(quiet->pid())));

  setenv("KEL_UI_CONTROL", "1", 1);
  auto open = kel::testing::ChildProcess::Start({kBin + "/ui_remote_peer"});
  unsetenv("KEL_UI_CONTROL");
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(WaitForOutput(open.get(), "window"));
  const std::string path = kel::ui::ControlSocketPath(open->pid());
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  // Only root can become another account, so for other users the test ends with the checks made so
  // far.
  if (geteuid() != 0) return;
  // Another account cannot even connect.
  const pid_t other = fork();
  if (other == 0) {
    // The group goes first, since after setuid the process has no right to change it. Exit code 2
    // keeps a failed switch apart from 1, a connection that succeeded.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
