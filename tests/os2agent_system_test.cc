// The OS/2 agent and its file server as separate processes on machines of their own.
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nttsa/sms/le_bytes.h"
#include "platform/core/file_xattrs.h"
#include "platform/core/machine.h"
#include "platform/netware/registration_table.h"
#include "platform/netware/tli.h"
#include "testing/temp_machine.h"
#include "tests/child_process.h"
#include "tools/os2_agent_client.h"

namespace kel::testing {
namespace {

using Child = std::unique_ptr<ChildProcess>;

// Waits up to a minute until `child` has written `text` `count` times.
bool WaitForOutput(ChildProcess* child, const std::string& text, int count = 1) {
  // The steady clock keeps the limit at a minute even if the wall clock is set while the test
  // runs.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    // The whole output so far is searched in each round, so lines from earlier steps count too. A
    // caller waiting for a second appearance of a line must pass 2, as the test that registers
    // twice does.
    const std::string out = child->Output();
    int seen = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Three machines share one network: FS runs the file server, WS the agent, and ENGINE is where
// this process acts as a client. StartServer and StartAgent activate the machine they start a
// child on and leave it active, so a test must activate engine_ itself before it connects to the
// agent.
class Os2AgentSystemTest : public ::testing::Test {
 protected:
  Os2AgentSystemTest() {
    // FS is built first because WS and ENGINE join the network directory it provides.
    MachineOptions fs;
    fs.name = "FS";
    fs_ = std::make_unique<TempMachine>(fs);
    MachineOptions ws;
    ws.name = "WS";
    ws.extra = {{"drives.C", drive_.path()}};
    ws_ = std::make_unique<TempMachine>(ws, fs_->network_dir());
    MachineOptions engine;
    engine.name = "ENGINE";
    engine_ = std::make_unique<TempMachine>(engine, fs_->network_dir());
  }

  // Puts the program's path in front of `options` and returns once the ready line is out, so an
  // agent started next finds the server running. A failure is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value; the caller then goes on with what it got.
  Child StartServer(std::vector<std::string> options = {}) {
    fs_->Activate();
    options.insert(options.begin(), std::string(KEL_BIN_DIR) + "/kelnwsrv");
    Child server = ChildProcess::Start(options);
    EXPECT_TRUE(server && WaitForOutput(server.get(), "kelnwsrv FS ready"));
    return server;
  }

  // An agent on WS whose configuration file holds `config`, in a directory of its own.
  Child StartAgent(const std::string& config, const char* time_scale = nullptr) {
    // dirs_ keeps the directory until the fixture ends, so it outlives the agent working in it.
    // Two agents in one test thus have separate files of the same name.
    dirs_.push_back(std::make_unique<TempDir>());
    const std::string path = dirs_.back()->path() + "/OS2AGENT.CFG";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // agent starts.
    std::ofstream(path) << config;
    // Some tests put a user name and password into this file, so access is limited to its owner.
    chmod(path.c_str(), 0600);
    ws_->Activate();
    // The child inherits the variable from this process. It is removed right after the start, so
    // servers and tools started later run at normal speed.
    if (time_scale) setenv("KEL_TIME_SCALE", time_scale, 1);
    ChildOptions options;
    // The command line does not name the configuration file; the agent finds it through its
    // working directory.
    options.working_directory = dirs_.back()->path();
    options.input = true;
    Child agent =
        ChildProcess::Start({std::string(KEL_BIN_DIR) + "/os2agent", "console"}, options);
    unsetenv("KEL_TIME_SCALE");
    EXPECT_TRUE(agent != nullptr);
    return agent;
  }

  // Reads the table straight from the network directory, without asking the server, so the tests
  // see what was really stored.
  std::vector<netware::Registration> Registrations() {
    return netware::ReadRegistrations(
        netware::RegistrationDirectory(fs_->network_dir(), "FS"));
  }

  // Waits up to a minute until the server's table holds `count` registrations.
  bool WaitForRegistrations(size_t count) {
    // The size must match exactly, so the same wait serves for a record that appears (1) and for
    // one that is withdrawn (0).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      if (Registrations().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The address the agent on WS listens at.
  std::vector<uint8_t> AgentAddress() {
    // Twelve bytes: four of network, six of node, two of socket. The IPv4 octets replace the first
    // four node bytes and the last two stay zero. For octets 10, 1, 2, 3 the result is 00 00 00
    // 01, 0A 01 02 03 00 00, 7C 90.
    std::vector<uint8_t> a = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x7C, 0x90};
    unsigned b[4];
    sscanf(ws_->address().c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    for (int i = 0; i < 4; ++i) a[6 + i] = static_cast<uint8_t>(b[i]);
    return a;
  }

  // Members are destroyed in reverse order, so the drive's directory is still there while the
  // machines that use it are taken down.
  TempDir drive_;  // WS's drive C:
  std::unique_ptr<TempMachine> fs_, ws_, engine_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
};

TEST_F(Os2AgentSystemTest, RegistersServesDeregistersAndWithdrawsOnSigterm) {
  Child server = StartServer();
  Child agent = StartAgent("WSNAME ws1\nSERVERNAME fs\nAUTOREGISTER ON\n");
  ASSERT_TRUE(WaitForOutput(agent.get(), "Registered with file server: FS")) << agent->Output();
  ASSERT_TRUE(WaitForOutput(agent.get(), "Workstation name: WS1"));
  // The record itself is read by index further down, so the table must hold it before the test
  // goes on.
  ASSERT_TRUE(WaitForRegistrations(1));

  // The record as the file server received it, field by field.
  std::vector<uint8_t> golden(196, 0);
  // The configuration says "ws1" in small letters; the agent registers the name in capitals.
  const char name[] = "WS1", type[] = "OS2", version[] = "v2.0";
  // The copied lengths leave out the terminators. The vector starts as zeros, so the rest of each
  // field is zero, and the comparison of the whole record also fails on a stray byte between
  // fields.
  std::memcpy(&golden[8], name, 3);
  std::memcpy(&golden[72], type, 3);
  std::memcpy(&golden[104], version, 4);
  const std::vector<uint8_t> address = AgentAddress();
  std::memcpy(&golden[152], address.data(), 12);
  golden[172] = 12;
  golden[180] = 1;
  golden[184] = 1;
  EXPECT_EQ(Registrations()[0].raw, golden);

  // An engine reaches the agent at the registered address.
  engine_->Activate();
  const int32_t fd = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  ASSERT_EQ(T_BIND(fd, nullptr, nullptr), 0);
  char to[12];
  std::memcpy(to, address.data(), 12);
  t_call call{};
  // The three values are the buffer's size, the length used and the pointer. The address was
  // copied to `to` because the structure takes a pointer to writable characters.
  call.addr = {12, 12, to};
  ASSERT_EQ(T_CONNECT(fd, &call, nullptr), 0);
  const uint8_t negotiate[6] = {6, 0, 0, 0, 0x08, 0xF0};
  ASSERT_EQ(T_SND(fd, reinterpret_cast<const char*>(negotiate), 6, 0), 6);
  uint8_t reply[8];
  uint32_t got = 0;
  // A receive may return part of the reply, so the pieces are gathered until all 8 bytes are
  // there. The poll puts a limit of one minute on each wait, so a silent agent fails the test
  // instead of hanging it.
  while (got < 8) {
    NwPollFd p{fd, 1, 0};
    ASSERT_GT(POLL(&p, 1, 60000), 0);
    const int32_t n = T_RCV(fd, reinterpret_cast<char*>(reply + got), 8 - got, nullptr);
    // Checked before the addition: a negative result turned into an unsigned number would push
    // `got` far beyond the buffer.
    ASSERT_GT(n, 0);
    got += static_cast<uint32_t>(n);
  }
  EXPECT_EQ(LoadLe32(reply), 0u);
  EXPECT_EQ(LoadLe32(reply + 4), 16384u);
  T_CLOSE(fd);

  ASSERT_TRUE(agent->WriteInput("deregister\n"));
  ASSERT_TRUE(WaitForOutput(agent.get(), "Stopped listening for sessions"));
  EXPECT_TRUE(WaitForRegistrations(0));
  ASSERT_TRUE(agent->WriteInput("register\n"));
  // The line from the first registration is still in the output, so only a second one shows that
  // the command worked.
  ASSERT_TRUE(WaitForOutput(agent.get(), "Registered with file server: FS", 2));
  ASSERT_TRUE(WaitForRegistrations(1));

  // The agent is registered again at this point and the server still runs, so an empty table
  // afterwards shows that the agent withdrew its record while shutting down.
  agent->Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(agent->Wait(60000, &code));
  EXPECT_EQ(code, 0) << agent->Output();
  EXPECT_TRUE(WaitForRegistrations(0));
}

TEST_F(Os2AgentSystemTest, AnUnknownServerLeavesTheAgentUnregisteredAndSilent) {
  Child server = StartServer();
  Child agent = StartAgent("WSNAME ws1\nSERVERNAME nosuch\nAUTOREGISTER ON\n");
  ASSERT_TRUE(WaitForOutput(agent.get(), "Automatic registration: The agent could not register"))
      << agent->Output();
  // These two checks hold for the output up to the line awaited above, and must come before the
  // register command, which adds a "Registered with" line.
  EXPECT_EQ(agent->Output().find("Registration failed"), std::string::npos);
  EXPECT_EQ(agent->Output().find("Registered with"), std::string::npos);
  // A name given on the console takes the place of the configured one, and the failed automatic
  // attempt does not prevent a later registration.
  ASSERT_TRUE(agent->WriteInput("register FS\n"));
  ASSERT_TRUE(WaitForOutput(agent.get(), "Registered with file server: FS"));
  ASSERT_TRUE(agent->WriteInput("quit\n"));
  int code = -1;
  ASSERT_TRUE(agent->Wait(60000, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(Os2AgentSystemTest, ServerAnswersDecideTheRegistration) {
  struct Case {
    std::vector<std::string> options;
    bool registered;
  } cases[] = {
      {{"--answer", "DEADBEEF"}, true},  // the answer's bytes are not examined
      {{"--trailing"}, true},            // data after the answer is drained at the release
      {{"--drop"}, false},
      {{"--stall"}, false},              // the answer's wait is bounded
  };
  // Both processes are stopped at the end of each round, since a second agent on WS would be
  // refused. The checks in the loop are EXPECTs, so a failed case still reaches its shutdown and
  // the remaining cases still run.
  for (const Case& c : cases) {
    Child server = StartServer(c.options);
    // Time runs faster for the agent, so that its bounded waits end soon.
    Child agent = StartAgent("WSNAME ws1\nSERVERNAME fs\nAUTOREGISTER ON\n", "20");
    const std::string line =
        c.registered ? "Registered with file server: FS" : "Registration failed: FS";
    EXPECT_TRUE(WaitForOutput(agent.get(), line)) << c.options[0] << agent->Output();
    agent->Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(agent->Wait(60000, &code));
    // A refused registration is not an error of the process: the status is 0 in the failing cases
    // too.
    EXPECT_EQ(code, 0) << c.options[0];
    server->Signal(SIGTERM);
    EXPECT_TRUE(server->Wait(60000, &code));
  }
}

TEST_F(Os2AgentSystemTest, ASecondAgentOnTheWorkstationEndsWithStatus8) {
  Child server = StartServer();
  Child first = StartAgent("WSNAME ws1\nSERVERNAME fs\nAUTOREGISTER ON\n");
  ASSERT_TRUE(WaitForOutput(first.get(), "Registered with file server: FS"));
  // This agent has its own directory, configuration file and workstation name, so what it clashes
  // over is the machine WS itself.
  Child second = StartAgent("WSNAME ws2\nSERVERNAME fs\nAUTOREGISTER ON\n");
  ASSERT_TRUE(WaitForOutput(second.get(), "The agent could not register")) << second->Output();
  second->Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(second->Wait(60000, &code));
  EXPECT_EQ(code, 8);
  EXPECT_NE(second->Output().find("another agent may run on this workstation"),
            std::string::npos);
  // The first agent still holds its registration.
  EXPECT_EQ(Registrations().size(), 1u);
}

// ConnectToTargetService over SPX: three counted strings.
std::vector<uint8_t> ConnectBody(const std::string& user, const std::string& password) {
  std::vector<uint8_t> body;
  for (const std::string& text : {std::string("WS1"), user, password}) {
    // The count is two bytes, low byte first, and includes the terminating zero: "WS1" becomes 04
    // 00 'W' 'S' '1' 00. The high byte is fixed at zero, so a text may have at most 254
    // characters.
    body.push_back(static_cast<uint8_t>(text.size() + 1));
    body.push_back(0);
    body.insert(body.end(), text.begin(), text.end());
    body.push_back(0);
  }
  return body;
}

TEST_F(Os2AgentSystemTest, EngineSessionsConnectAndGiveTheirSlotsBack) {
  Child server = StartServer();
  Child agent = StartAgent("WSNAME ws1\nSERVERNAME fs\nAUTOREGISTER ON\nUSERNAME fred secret\n");
  ASSERT_TRUE(WaitForOutput(agent.get(), "Registered with file server: FS")) << agent->Output();
  engine_->Activate();
  uint8_t address[12];
  ASSERT_TRUE(tools::Os2AgentClient::ResolveAgent("WS1", address));

  // Ten sessions fill the table; one that dies gives its slot back to the next.
  std::vector<std::unique_ptr<tools::Os2AgentClient>> sessions;
  for (int i = 0; i < 10; ++i) {
    sessions.push_back(std::make_unique<tools::Os2AgentClient>());
    ASSERT_TRUE(sessions.back()->Connect(address));
    // Preset to a failure, so that a call which leaves the code untouched does not pass for a
    // success.
    uint32_t code = 1;
    ASSERT_TRUE(sessions.back()->Call(0, ConnectBody("FRED", "SECRET"), &code));
    EXPECT_EQ(code, 0u) << i;
  }
  tools::Os2AgentClient extra;
  // An eleventh connection is still accepted; the refusal comes as the answer to the logon call.
  ASSERT_TRUE(extra.Connect(address));
  uint32_t code = 0;
  ASSERT_TRUE(extra.Call(0, ConnectBody("FRED", "SECRET"), &code));
  EXPECT_EQ(code, 0xFFFDFFD7u);
  // The refused session cannot use the slot its handle names.
  ASSERT_TRUE(extra.Call(21, {}, &code));
  EXPECT_EQ(code, 0xFFFDFFE7u);
  sessions.front().reset();  // the connection drops without a release
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The agent notices the lost connection in its own time, so the logon is repeated on the same
  // open connection until it succeeds or a minute has passed. The check after the loop tells the
  // two apart.
  do {
    ASSERT_TRUE(extra.Call(0, ConnectBody("FRED", "SECRET"), &code));
  } while (code != 0 && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(code, 0u);

  // A 5,000-star pattern is answered at once, before and after a logon.
  std::vector<uint8_t> pattern = {0, 0, 0, 0};
  pattern.insert(pattern.end(), 5000, '*');
  pattern.push_back(0);
  ASSERT_TRUE(extra.Call(12, pattern, &code));
  EXPECT_EQ(code, 0xFFFDFFD2u);

  // The engine's tool, in a process of its own, takes the slot a release gives back.
  ASSERT_TRUE(sessions[1]->Call(1, {}, &code));
  EXPECT_EQ(code, 0u);
  // The password reaches the tool through its environment and not its arguments, and is removed
  // here once the child has its copy.
  setenv("KEL_PASSWORD", "secret", 1);
  Child cli = ChildProcess::Start({std::string(KEL_BIN_DIR) + "/kelos2cli", "--agent", "WS1",
                                   "connect", "fred", "resources", "release"});
  unsetenv("KEL_PASSWORD");
  int exit_code = -1;
  ASSERT_TRUE(cli->Wait(60000, &exit_code));
  EXPECT_EQ(exit_code, 0) << cli->Output();
  EXPECT_NE(cli->Output().find("WORKSTATION"), std::string::npos) << cli->Output();
  sessions.clear();
}

TEST_F(Os2AgentSystemTest, AnEngineBacksUpADirectoryOverSpx) {
  mkdir((drive_.path() + "/Dir").c_str(), 0755);
  // Far more than the 16384 bytes used as the largest piece in the restore test, so the file has
  // to cross in several parts.
  std::ofstream(drive_.path() + "/Dir/Big.dat") << std::string(100000, 'b');
  std::ofstream(drive_.path() + "/Dir/empty");
  ASSERT_EQ(setxattr((drive_.path() + "/Dir/Big.dat").c_str(), "user.Note", "kept", 4, 0), 0);
  Child server = StartServer();
  Child agent = StartAgent("WSNAME ws1\nSERVERNAME fs\nAUTOREGISTER ON\nUSERNAME fred secret\n");
  ASSERT_TRUE(WaitForOutput(agent.get(), "Registered with file server: FS")) << agent->Output();
  engine_->Activate();
  TempDir out;
  const std::string file = out.path() + "/records";
  setenv("KEL_PASSWORD", "secret", 1);
  Child cli = ChildProcess::Start({std::string(KEL_BIN_DIR) + "/kelos2cli", "--agent", "WS1",
                                   "connect", "fred", "backup", "C:Dir", file, "release"});
  unsetenv("KEL_PASSWORD");
  int code = -1;
  ASSERT_TRUE(cli->Wait(60000, &code));
  ASSERT_EQ(code, 0) << cli->Output();
  std::ifstream in(file, std::ios::binary);
  const std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Three data sets: the directory and its two files, in the tool's own form.
  std::vector<std::string> names;
  // Each record is a four-byte length, the name, another four-byte length and the contents. For
  // "C:Dir/" n is 6, so the second length is at offset 10, the contents start at 14, and the next
  // record follows r bytes later.
  for (size_t at = 0; at + 8 <= records.size();) {
    const uint32_t n = LoadLe32(records.data() + at);
    names.push_back(records.substr(at + 4, n));
    const uint32_t r = LoadLe32(records.data() + at + 4 + n);
    at += 8 + n + r;
  }
  ASSERT_EQ(names.size(), 3u) << cli->Output();
  EXPECT_EQ(names[0], "C:Dir/");
  // Finding the run unbroken shows that the parts were joined with nothing between them.
  EXPECT_NE(records.find(std::string(100000, 'b')), std::string::npos);
  // The strings are built with explicit lengths because a plain literal would end at its first
  // zero byte.
  EXPECT_NE(records.find(std::string("Note\0", 5) + "\x1D" + std::string(1, '\0') + "kept"),
            std::string::npos);
}

// WS with a second, empty drive E: to restore into.
class Os2RestoreSystemTest : public Os2AgentSystemTest {
 protected:
  Os2RestoreSystemTest() {
    // The base class has already built a WS with drive C: alone. It is taken down first, so that
    // two machines of that name never exist side by side on the network.
    ws_.reset();
    MachineOptions ws;
    ws.name = "WS";
    ws.extra = {{"drives.C", drive_.path()}, {"drives.E", target_.path()}};
    ws_ = std::make_unique<TempMachine>(ws, fs_->network_dir());
  }

  // Runs kelos2cli against WS1 on the engine's machine with `commands` after the connect.
  int Cli(std::vector<std::string> commands, std::string* output = nullptr) {
    engine_->Activate();
    setenv("KEL_PASSWORD", "secret", 1);
    // The fixed words go in front and "release" at the end, so {"delete", "C:Ops/Gone"} runs as:
    // kelos2cli --agent WS1 connect fred delete C:Ops/Gone release.
    commands.insert(commands.begin(), {std::string(KEL_BIN_DIR) + "/kelos2cli", "--agent", "WS1",
                                       "connect", "fred"});
    commands.push_back("release");
    Child cli = ChildProcess::Start(commands);
    unsetenv("KEL_PASSWORD");
    // Stays -1 if the tool does not end in time, so callers that expect 0 fail as well.
    int code = -1;
    EXPECT_TRUE(cli->Wait(120000, &code));
    if (output) *output = cli->Output();
    return code;
  }

  TempDir target_;  // WS's drive E:
};

// A snapshot of one file or directory, read straight from the file system, so that a tree can be
// compared before a backup and after a restore. `data` stays empty for directories.
struct Entry {
  std::string data;
  uint32_t attributes = 0;
  time_t mtime = 0;
  std::vector<ExtendedAttribute> eas;
  bool directory = false;
};

// Every entry below `root` by its relative path.
void Describe(const std::string& root, const std::string& rel, std::map<std::string, Entry>* out) {
  DIR* dir = opendir((root + rel).c_str());
  // A failed ASSERT leaves only this call; an outer level of the recursion goes on with its next
  // entry.
  ASSERT_NE(dir, nullptr) << root + rel;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Without this skip the recursion would go round in the same directory or climb out of the
    // tree.
    if (name == "." || name == "..") continue;
    const std::string path = root + rel + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    Entry entry;
    entry.directory = S_ISDIR(st.st_mode);
    entry.mtime = st.st_mtime;
    // With O_NOFOLLOW a symbolic link fails to open, so attributes of a file outside the tree are
    // not read by mistake.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0) << path;
    ReadDosAttributes(fd, &entry.attributes);
    ListExtendedAttributes(fd, &entry.eas);
    close(fd);
    // Directory keys end in a slash, as in "/Sub/", and file keys do not, so a file restored as a
    // directory shows up as a missing name. The root itself gets no entry.
    if (entry.directory) {
      (*out)[rel + "/" + name + "/"] = entry;
      Describe(root, rel + "/" + name, out);
    } else {
      std::ifstream in(path, std::ios::binary);
      entry.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      (*out)[rel + "/" + name] = entry;
    }
  }
  closedir(dir);
}

void SetDosAttributes(const std::string& path, uint32_t attributes) {
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WriteDosAttributes(fd, attributes), 0);
  close(fd);
}

TEST_F(Os2RestoreSystemTest, ABackupRestoresWholeIntoAnotherDriveInAnyPieceSize) {
  const std::string c = drive_.path();
  mkdir((c + "/Tree").c_str(), 0755);
  mkdir((c + "/Tree/Sub").c_str(), 0755);
  mkdir((c + "/Tree/Sub/Deeper").c_str(), 0755);
  std::string big(20000, '\0');
  // The first term repeats every 256 bytes and the second shifts the pattern slowly: byte 0 is 0,
  // byte 256 is 1. A piece that is lost, doubled or out of place therefore changes the contents.
  // At 20000 bytes the file exceeds even the largest piece size.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(c + "/Tree/Big.dat", std::ios::binary) << big;
  std::ofstream(c + "/Tree/empty");
  std::ofstream(c + "/Tree/MixedCase.Txt") << "Mixed";
  std::ofstream(c + "/Tree/Sub/Hidden.sys") << "hidden system";
  std::ofstream(c + "/Tree/Sub/ReadOnly.txt") << "read only";
  std::ofstream(c + "/Tree/Sub/Deeper/Leaf.txt") << "leaf";
  ASSERT_EQ(setxattr((c + "/Tree/Big.dat").c_str(), "user..LONGNAME", "A long name!", 12, 0), 0);
  ASSERT_EQ(setxattr((c + "/Tree/Sub").c_str(), "user.Dir Note", "on a directory", 14, 0), 0);
  // Longer than the 534-byte piece, so at that size the attribute's value has to be put together
  // from several pieces.
  const std::string value(3000, 'v');
  ASSERT_EQ(setxattr((c + "/Tree/MixedCase.Txt").c_str(), "user.Large", value.data(), value.size(), 0), 0);
  SetDosAttributes(c + "/Tree/Sub/Hidden.sys", kDosHidden | kDosSystem | kDosArchive);
  SetDosAttributes(c + "/Tree/Sub/ReadOnly.txt", kDosReadOnly);
  const time_t when = 1700000000;  // 2023-11-14
  for (const char* f : {"/Tree/Big.dat", "/Tree/empty", "/Tree/MixedCase.Txt", "/Tree/Sub/Hidden.sys",
                        "/Tree/Sub/ReadOnly.txt", "/Tree/Sub/Deeper/Leaf.txt"}) {
    const struct utimbuf t = {when, when};
    ASSERT_EQ(utime((c + f).c_str(), &t), 0);
  }
  // Directories last, so that making their entries does not move them again.
  for (const char* d : {"/Tree/Sub/Deeper", "/Tree/Sub"}) {
    // An hour before the files' time, so a directory that merely took over its files' time or the
    // time of the restore is noticed.
    const struct utimbuf t = {when - 3600, when - 3600};
    ASSERT_EQ(utime((c + d).c_str(), &t), 0);
  }
  std::map<std::string, Entry> before;
  Describe(c + "/Tree", "", &before);

  Child server = StartServer();
  Child agent = StartAgent("WSNAME ws1\nSERVERNAME fs\nAUTOREGISTER ON\nUSERNAME fred secret\n");
  ASSERT_TRUE(WaitForOutput(agent.get(), "Registered with file server: FS")) << agent->Output();
  TempDir out;
  const std::string records = out.path() + "/records";
  std::string output;
  ASSERT_EQ(Cli({"backup", "C:Tree", records}, &output), 0) << output;

  // One backup feeds all four restores, each into a directory of its own such as E:R534, so no run
  // finds files left by another. With pieces of one byte, every field longer than that is split.
  for (const char* piece : {"1", "3", "534", "16384"}) {
    SCOPED_TRACE(piece);
    const std::string into = std::string("E:R") + piece;
    ASSERT_EQ(Cli({"restore", records, into, piece}, &output), 0) << output << agent->Output();
    // The agent writes the directories' times when it sees the session end, which may be
    // just after the client has gone.
    std::map<std::string, Entry> after;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Repeats the snapshot until all directory times are within two seconds of the originals. An
    // entry that is missing does not prolong the wait; the comparison below reports it. After 30
    // seconds the last snapshot is compared as it is.
    for (bool settled = false; !settled && std::chrono::steady_clock::now() < give_up;) {
      after.clear();
      Describe(target_.path() + "/R" + piece + "/Tree", "", &after);
      settled = true;
      for (const auto& [name, was] : before)
        if (was.directory && after.count(name) && std::labs(after.at(name).mtime - was.mtime) > 2)
          settled = false;
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Equal sizes, together with every old name being found, mean that the restore added nothing
    // of its own.
    ASSERT_EQ(after.size(), before.size()) << output;
    for (const auto& [name, was] : before) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(after.count(name));
      const Entry& now = after.at(name);
      EXPECT_EQ(now.directory, was.directory);
      EXPECT_EQ(now.data, was.data);
      // Read-only, hidden and system come back; a restore marks what it wrote as archived.
      EXPECT_EQ(now.attributes & ~kDosArchive, was.attributes & ~kDosArchive);
      if (!was.directory) {
        EXPECT_TRUE(now.attributes & kDosArchive);
      }
      EXPECT_LE(std::labs(now.mtime - was.mtime), 2);
      // The order of the attributes may differ, so their number is compared first and then each
      // original is searched for by name and value.
      ASSERT_EQ(now.eas.size(), was.eas.size());
      for (size_t i = 0; i < was.eas.size(); ++i) {
        bool found = false;
        for (const ExtendedAttribute& ea : now.eas)
          found |= ea.name == was.eas[i].name && ea.value == was.eas[i].value;
        EXPECT_TRUE(found) << was.eas[i].name;
      }
    }
  }
}

TEST_F(Os2RestoreSystemTest, DataSetsAreDeletedRenamedAndArchivedOverSpx) {
  const std::string c = drive_.path();
  mkdir((c + "/Ops").c_str(), 0755);
  for (const char* f : {"/Ops/Gone", "/Ops/Old", "/Ops/Saved"}) std::ofstream(c + f) << f;
  Child server = StartServer();
  Child agent = StartAgent("WSNAME ws1\nSERVERNAME fs\nAUTOREGISTER ON\nUSERNAME fred secret\n");
  ASSERT_TRUE(WaitForOutput(agent.get(), "Registered with file server: FS")) << agent->Output();
  std::string output;
  // The three operations run one after another in a single session.
  ASSERT_EQ(Cli({"delete", "C:Ops/Gone", "rename", "C:Ops/Old", "New", "archive", "C:Ops/Saved"},
                &output), 0) << output;
  struct stat st;
  EXPECT_NE(stat((c + "/Ops/Gone").c_str(), &st), 0);
  EXPECT_NE(stat((c + "/Ops/Old").c_str(), &st), 0);
  EXPECT_EQ(stat((c + "/Ops/New").c_str(), &st), 0);
  const int fd = open((c + "/Ops/Saved").c_str(), O_RDONLY);
  // Preset with the bit that should be gone, so the final check depends on what was really read
  // from the file.
  uint32_t attributes = kDosArchive;
  ASSERT_EQ(ReadDosAttributes(fd, &attributes), 0);
  close(fd);
  EXPECT_EQ(attributes & kDosArchive, 0u) << output;
  // A rename may not lead elsewhere.
  EXPECT_NE(Cli({"rename", "C:Ops/New", "..\\x"}, &output), 0);
  EXPECT_EQ(stat((c + "/Ops/New").c_str(), &st), 0);
}

}  // namespace
}  // namespace kel::testing
