// kelsvc: the machine's service control manager on the command line.
//
//   kelsvc create NAME IMAGE-PATH [--start auto|demand|disabled] [--display TEXT]
//   kelsvc delete NAME
//   kelsvc list
//   kelsvc config NAME
//   kelsvc run NAME [ARGUMENT...]
//   kelsvc query NAME
//   kelsvc stop NAME
//
// `run` starts the service and supervises it in the foreground until its process ends. Every
// status the service reports is printed as one line
//   status state=RUNNING checkpoint=0 wait_hint=0 controls=0x5 win32_exit=0 specific_exit=0x0
// and the end as
//   ended state=STOPPED win32_exit=0 specific_exit=0x0 process=exit:0
// Lines on standard input send controls: stop, shutdown, interrogate, pause, continue, or a
// number; "kill" ends the process. SIGINT and SIGTERM send the stop control (a second one ends
// the process). The exit code is 0 when the service stopped with Win32 exit code 0, 1 when it
// stopped otherwise, 2 when it could not be started.
//
// While `run` supervises, the status is kept in the machine's runtime directory, where `query`
// reads it and `stop` finds the supervisor to ask.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "platform/win32/service/service.h"
#include "platform/win32/service/service_database.h"
#include "platform/win32/service/service_supervisor.h"

namespace {

// Status lines are printed from the supervisor's thread and control results from the main thread;
// the lock keeps their lines from mixing.
std::mutex g_print_mu;
// OnSignal writes to end 1 and the loop in Run polls end 0, which turns a signal into ordinary
// work outside the handler.
int g_signal_pipe[2] = {-1, -1};

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_print_mu);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  // Stdout is fully buffered when it is a pipe or file, so without the flush a program reading the
  // lines would see them late.
  fflush(stdout);
}

int Usage() {
  fprintf(stderr,
          "usage: kelsvc create NAME IMAGE-PATH [--start auto|demand|disabled] [--display TEXT]\n"
          "       kelsvc delete NAME | list | config NAME\n"
          "       kelsvc run NAME [ARGUMENT...] | query NAME | stop NAME\n");
  return 2;
}

// Builds the file name from a readable but lossy key plus a 32-bit FNV-1a hash of the whole
// lowercased name. "a b" and "a_b" both give the key a_b and are told apart by the hash, while
// "Foo" and "foo" share one file.
std::string StatusFilePath(const std::string& name) {
  std::string key;
  uint32_t hash = 2166136261u;
  for (char c : name) {
    char lower = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    hash = (hash ^ static_cast<uint8_t>(lower)) * 16777619u;
    key += isalnum(static_cast<unsigned char>(lower)) ? lower : '_';
  }
  // The hash already covers the full name, so cutting the key loses no distinction; the file name
  // stays within 40 + 9 + 7 = 56 characters.
  if (key.size() > 40) key.resize(40);
  char suffix[16];
  snprintf(suffix, sizeof suffix, "-%08x", hash);
  std::string dir = kel::CurrentMachine()->RuntimeDir() + "/services";
  mkdir(dir.c_str(), 0700);
  return dir + "/" + key + suffix + ".status";
}

// Run's output and the status file share this text. ReadStatusFile splits it at whitespace and
// main looks the keys up by name, so values must stay free of spaces and a renamed key must change
// there too.
std::string StatusText(const SERVICE_STATUS& s) {
  char line[256];
  snprintf(line, sizeof line,
           "state=%s checkpoint=%u wait_hint=%u controls=0x%x win32_exit=%u specific_exit=0x%x",
           kel::ServiceStateName(s.dwCurrentState), s.dwCheckPoint, s.dwWaitHint,
           s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode);
  return line;
}

void WriteStatusFile(const std::string& path, const SERVICE_STATUS& s, pid_t service_pid) {
  // The supervisor's thread and the main thread both write it, through one temporary file.
  static std::mutex file_mu;
  std::lock_guard<std::mutex> lock(file_mu);
  std::string temp = path + ".tmp";
  {
    // The stream lives in its own block so that it is flushed and closed before the rename. A
    // reader then finds either the previous file or the complete new one.
    std::ofstream out(temp, std::ios::trunc);
    out << "supervisor=" << getpid() << "\nprocess=" << service_pid << "\n" << StatusText(s)
        << "\n";
  }
  chmod(temp.c_str(), 0600);
  rename(temp.c_str(), path.c_str());
}

// Does only what is allowed in a signal handler: one write to a non-blocking pipe, with errno
// restored for the interrupted code. Run counts the bytes and ignores their value.
void OnSignal(int) {
  const int saved = errno;
  char c = 'S';
  ssize_t ignored = write(g_signal_pipe[1], &c, 1);
  (void)ignored;
  errno = saved;
}

// Returns 0 for a word that names no control; "kill" also returns 0 and is told apart by the flag,
// so callers must test that first.
DWORD ControlFromWord(const std::string& word, bool* kill_it) {
  *kill_it = false;
  if (word == "stop") return SERVICE_CONTROL_STOP;
  if (word == "shutdown") return SERVICE_CONTROL_SHUTDOWN;
  if (word == "interrogate") return SERVICE_CONTROL_INTERROGATE;
  if (word == "pause") return SERVICE_CONTROL_PAUSE;
  if (word == "continue") return SERVICE_CONTROL_CONTINUE;
  if (word == "kill") {
    *kill_it = true;
    return 0;
  }
  char* end = nullptr;
  // Base 0 accepts decimal, hex and octal: "0x80" gives 128 and "010" gives 8. "300" is out of
  // range and "12x" has trailing text, so both give 0.
  unsigned long value = strtoul(word.c_str(), &end, 0);
  if (!word.empty() && *end == 0 && value <= 255) return static_cast<DWORD>(value);
  return 0;
}

int Run(const std::string& name, const std::vector<std::string>& args) {
  // The pipe must exist before the handlers are installed, since they write to it. O_NONBLOCK also
  // lets the drain loop below end once the pipe is empty.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string status_path = StatusFilePath(name);
  kel::ServiceSupervisor supervisor(name);
  // Read by the status callback on another thread. It stays 0 until Start has returned, so a
  // status reported before then is filed with process=0.
  std::atomic<pid_t> service_pid{0};
  supervisor.SetStatusCallback([&](const SERVICE_STATUS& s) {
    Print("status %s\n", StatusText(s).c_str());
    WriteStatusFile(status_path, s, service_pid.load());
  });
  DWORD rc = supervisor.Start(args);
  if (rc != 0) {
    fprintf(stderr, "kelsvc: %s: the service could not be started: error %u\n", name.c_str(),
            rc);
    supervisor.WaitForEnd(INFINITE);
    return 2;
  }
  service_pid = supervisor.pid();
  // Writes the file again now that the process id is known, even if no further status arrives.
  WriteStatusFile(status_path, supervisor.Status(), supervisor.pid());

  bool stdin_open = true;
  // Counts over the whole run, not per pass: the first signal becomes "stop", and any later one
  // becomes "kill". Two that arrive before one drain go straight to "kill".
  int signals = 0;
  std::string pending;
  while (!supervisor.WaitForEnd(0)) {
    // poll ignores a negative descriptor, so a closed standard input does not wake the loop again
    // and again. The 100 ms limit lets the loop notice the service's end when there is no input.
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    int n = poll(fds, 2, 100);
    // SA_RESTART does not apply to poll, so a signal shows up here as EINTR; revents are still 0
    // and the next pass reads the byte.
    if (n < 0 && errno != EINTR) break;
    std::vector<std::string> commands;
    if (fds[0].revents & POLLIN) {
      char bytes[16];
      while (read(g_signal_pipe[0], bytes, sizeof bytes) > 0) ++signals;
      commands.push_back(signals > 1 ? "kill" : "stop");
    }
    // A pipe whose writer has closed may report POLLHUP without POLLIN; the read then returns 0
    // and ends command input, while the service keeps running.
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buffer[512];
      ssize_t got = read(0, buffer, sizeof buffer);
      if (got <= 0) {
        stdin_open = false;
      } else {
        // A read may end in the middle of a line, so "st" waits here until "op" and a newline
        // complete the word. One read may also bring several commands.
        pending.append(buffer, static_cast<size_t>(got));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
          std::string word = pending.substr(0, newline);
          pending.erase(0, newline + 1);
          while (!word.empty() && isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
          if (!word.empty()) commands.push_back(word);
        }
      }
    }
    for (const std::string& word : commands) {
      bool kill_it = false;
      DWORD control = ControlFromWord(word, &kill_it);
      if (kill_it) {
        supervisor.Signal(SIGKILL);
        Print("control kill\n");
        continue;
      }
      if (control == 0) {
        Print("control %s result=unknown\n", word.c_str());
        continue;
      }
      SERVICE_STATUS s{};
      DWORD result = supervisor.Control(control, &s);
      Print("control %s result=%u\n", word.c_str(), result);
    }
  }
  // Returns at once after a normal loop exit. After a poll failure the service may still be
  // running, and its final status and wait status are needed below.
  supervisor.WaitForEnd(INFINITE);
  SERVICE_STATUS final_status = supervisor.Status();
  const int ws = supervisor.wait_status();
  char process[64];
  if (WIFEXITED(ws)) snprintf(process, sizeof process, "exit:%d", WEXITSTATUS(ws));
  else if (WIFSIGNALED(ws)) snprintf(process, sizeof process, "signal:%d", WTERMSIG(ws));
  else snprintf(process, sizeof process, "unknown");
  Print("ended state=%s win32_exit=%u specific_exit=0x%x process=%s\n",
        kel::ServiceStateName(final_status.dwCurrentState), final_status.dwWin32ExitCode,
        final_status.dwServiceSpecificExitCode, process);
  // Process id 0 records that the service process is gone. The file itself stays, so "query" can
  // still show the last status after the run.
  WriteStatusFile(status_path, final_status, 0);
  // Only the reported Win32 code decides; how the process itself ended is printed above but does
  // not change the result.
  return final_status.dwWin32ExitCode == 0 ? 0 : 1;
}

// Whether `pid` is a kelsvc process (a stale status file may name a reused process id).
bool IsSupervisor(long pid) {
  // The name comes from the executable's file name, so a renamed binary would not be recognised by
  // "stop".
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return comm && std::getline(comm, name) && name == "kelsvc";
}

// Reads all lines as one stream of key=value words, so the layout of lines does not matter. Words
// without "=" are skipped, and false means only that the file could not be opened.
bool ReadStatusFile(const std::string& name, std::map<std::string, std::string>* fields) {
  std::ifstream in(StatusFilePath(name));
  if (!in) return false;
  std::string line, all;
  while (std::getline(in, line)) all += line + " ";
  std::istringstream words(all);
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) (*fields)[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  // Handled before the check for a NAME, because it takes none.
  if (command == "list") {
    for (const std::string& n : kel::ListServiceConfigs()) printf("%s\n", n.c_str());
    return 0;
  }
  if (argc < 3) return Usage();
  const std::string name = argv[2];
  if (command == "create") {
    if (argc < 4) return Usage();
    kel::ServiceConfig config;
    config.name = name;
    config.image_path = argv[3];
    // An option that comes last without its value falls through to the usage text. Nothing is
    // written until all options have been accepted.
    for (int i = 4; i < argc; ++i) {
      std::string option = argv[i];
      if (option == "--start" && i + 1 < argc) {
        std::string value = argv[++i];
        if (value == "auto") config.start = kel::kServiceStartAuto;
        else if (value == "demand") config.start = kel::kServiceStartDemand;
        else if (value == "disabled") config.start = kel::kServiceStartDisabled;
        else return Usage();
      } else if (option == "--display" && i + 1 < argc) {
        config.display_name = argv[++i];
      } else {
        return Usage();
      }
    }
    DWORD rc = kel::WriteServiceConfig(config);
    if (rc != 0) fprintf(stderr, "kelsvc: %s: cannot be written: error %u\n", name.c_str(), rc);
    return rc == 0 ? 0 : 1;
  }
  if (command == "delete") {
    DWORD rc = kel::DeleteServiceConfig(name);
    if (rc != 0) fprintf(stderr, "kelsvc: %s: cannot be deleted: error %u\n", name.c_str(), rc);
    return rc == 0 ? 0 : 1;
  }
  if (command == "config") {
    kel::ServiceConfig config;
    DWORD rc = kel::ReadServiceConfig(name, &config);
    if (rc != 0) {
      fprintf(stderr, "kelsvc: %s: error %u\n", name.c_str(), rc);
      return 1;
    }
    printf("name=%s\nimage_path=%s\ndisplay_name=%s\naccount=%s\ntype=0x%x\nstart=%u\n",
           config.name.c_str(), config.image_path.c_str(), config.display_name.c_str(),
           config.account.c_str(), config.type, config.start);
    return 0;
  }
  if (command == "run") {
    std::vector<std::string> args(argv + 3, argv + argc);
    return Run(name, args);
  }
  if (command == "query" || command == "stop") {
    std::map<std::string, std::string> fields;
    if (!ReadStatusFile(name, &fields)) {
      fprintf(stderr, "kelsvc: %s: not supervised on this machine\n", name.c_str());
      return 1;
    }
    if (command == "query") {
      printf("state=%s checkpoint=%s wait_hint=%s controls=%s win32_exit=%s specific_exit=%s\n",
             fields["state"].c_str(), fields["checkpoint"].c_str(), fields["wait_hint"].c_str(),
             fields["controls"].c_str(), fields["win32_exit"].c_str(),
             fields["specific_exit"].c_str());
      return 0;
    }
    // A missing field reads as an empty string and becomes 0. Values of 0 or below must be
    // refused, because kill would take them as process groups.
    long supervisor = strtol(fields["supervisor"].c_str(), nullptr, 10);
    // SIGTERM reaches OnSignal in the supervising process, which sends the stop control. Success
    // means the signal was sent, not that the service has stopped, and a second "stop" meanwhile
    // counts as the second signal and kills the service.
    if (fields["state"] == "STOPPED" || supervisor <= 0 || !IsSupervisor(supervisor) ||
        kill(static_cast<pid_t>(supervisor), SIGTERM) != 0) {
      fprintf(stderr, "kelsvc: %s: not running\n", name.c_str());
      return 1;
    }
    return 0;
  }
  return Usage();
}
