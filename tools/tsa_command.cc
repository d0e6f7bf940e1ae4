/*
 * Connects to a service on a host, logs on, and runs the commands of one command line over that
 * single session. RunTsaCommand sets up the client side and then calls Session::Run in a loop; the
 * two share the argument index, which each command moves past its own words, so several commands
 * can follow one another. Results go to standard output and failures to standard error, as a
 * completion code with its text. The exit status is 0 when all went well, 1 when connecting,
 * logging on or a command failed, and 2 for a wrong command line.
 */
#include "tools/tsa_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/client/cm_client.h"
#include "cmgr/errors/error_text.h"
#include "cmgr/net/tcp_protocol.h"
#include "cmgr/services/services_registry.h"
#include "cmgr/util/string_list.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/name_list.h"
#include "platform/core/system_info.h"
#include "tsaresp/kelsmapi/sm_new_tsa_service_requestor.h"
#include "tsaresp/protocol/sms_records.h"
#include "tools/backup_command.h"
#include "tools/restore_command.h"

namespace {

// Returns 2, the exit status of a wrong command line, so callers can return its result directly.
int Usage() {
  fprintf(stderr,
          "usage: kelcli [--host HOST] tsa SERVICE USER COMMAND [ARGUMENT...] ...\n"
          "  commands: type | services [PATTERN] | resources | namespaces RESOURCE |\n"
          "            info RESOURCE | options | error CODE | version | scan RESOURCE |\n"
          "            read SEQUENCE FILE | backup RESOURCE FILE [OPTION...] |\n"
          "            restore FILE [TARGET] [--mode overwrite|keep|parent|older] [--crc]\n"
          "  the password comes from KEL_PASSWORD or the first line of standard input\n");
  return 2;
}

}  // namespace

// A completion code with its text, from whichever table knows it.
std::string DescribeCode(uint32_t code) {
  char text[256] = {};
  // The connection manager's table is asked first; only a code it has no text for goes to the
  // agent's table.
  if (const char* cm = FindErrorText(code)) {
    snprintf(text, sizeof text, "%s", cm);
  } else {
    ConvertTsaErrorText(code, text, sizeof text);
  }
  // Room for the longest result: 10 characters of code, a space, up to 255 of text and the
  // terminator make 267.
  char line[300];
  snprintf(line, sizeof line, "0x%08X %s", code, text);
  return line;
}

namespace {

std::string Describe(uint32_t code) { return DescribeCode(code); }

// Turns a completion code into a success flag: 0 passes silently, while another value is printed
// with `what` naming the step that failed.
bool Check(const char* what, uint32_t code) {
  if (code == 0) return true;
  fprintf(stderr, "kelcli: %s: %s\n", what, Describe(code).c_str());
  return false;
}

// The password, wiped by the destructor.
class Password {
 public:
  Password() {
    const char* from_env = getenv("KEL_PASSWORD");
    // A variable that is set but empty still counts as a password, so standard input is read only
    // when it is unset.
    if (from_env != nullptr) {
      text_ = from_env;
    } else {
      char line[512] = {};
      if (fgets(line, sizeof line, stdin) != nullptr) {
        // Cuts at the first CR or LF, so a line ending from either kind of system does not become
        // part of the password.
        line[strcspn(line, "\r\n")] = '\0';
        text_ = line;
      }
      // explicit_bzero is used because a plain memset of a buffer that is not read again may be
      // optimized away.
      explicit_bzero(line, sizeof line);
    }
    // The authentication record: a 16-bit count (the text and its terminator), then the text.
    record_.assign(2 + text_.size() + 1, 0);
    // The count includes the terminator, which the zero fill above already supplied: "abc" gives
    // the 6 bytes 04 00 61 62 63 00.
    StoreLe16(record_.data(), static_cast<uint16_t>(text_.size() + 1));
    memcpy(record_.data() + 2, text_.data(), text_.size());
  }
  ~Password() {
    explicit_bzero(text_.data(), text_.size());
    explicit_bzero(record_.data(), record_.size());
  }
  // The pointer leads into record_, so it is good only while this object lives.
  const void* record() const { return record_.data(); }

 private:
  std::string text_;
  std::vector<uint8_t> record_;
};

void PrintList(const StringList* list, bool typed) {
  for (; list != nullptr; list = list->next) {
    // In a typed list, each text starts with a 32-bit little-endian number and the printable name
    // follows at offset 4.
    if (typed) {
      printf("  %d\t%s\n", static_cast<int32_t>(LoadLe32(list->text)), list->text + 4);
    } else {
      printf("  %s\n", list->text);
    }
  }
}

// The name of a data set: the first entry of its name list.
std::string DataSetName(DataSetNameList* name) {
  DataSetNameEntry entry;
  if (name == nullptr || NameListGetFirst(name, &entry) != 0) return "(no name)";
  return entry.name;
}

// Runs single commands on a requester that is already logged on. It borrows the requester:
// RunTsaCommand releases and disconnects it after the last command. set_target() has to come
// before Run(), because "type" asks about target_.
class Session {
 public:
  explicit Session(SMTsaServiceRequestor* r) : r_(r) {}

  // Runs the command at argv[*i] and its arguments; false when it failed. *i moves past them.
  bool Run(int argc, char** argv, int* i, bool* usage) {
    // Needs *i < argc, which the loop in RunTsaCommand ensures.
    const std::string command = argv[(*i)++];
    // Takes the next word as a required argument; when none is left it sets *usage, which also
    // ends the caller's loop.
    auto arg = [&](std::string* out) {
      if (*i >= argc) {
        *usage = true;
        return false;
      }
      *out = argv[(*i)++];
      return true;
    };
    std::string a, b;
    printf("%s", command.c_str());
    if (command == "type") {
      char type[41] = {}, version[11] = {};
      printf("\n");
      if (!Check("type", r_->GetTargetServiceType(target_.c_str(), type, version))) return false;
      printf("  %s %s\n", type, version);
    } else if (command == "services") {
      const char* pattern = "*";
      // The pattern is optional, so a command word here starts the next command: "services
      // resources" lists all services and then the resources, while "services A*" takes A* as its
      // pattern.
      if (*i < argc && !IsCommand(argv[*i])) pattern = argv[(*i)++];
      printf(" %s\n", pattern);
      StringList* list = nullptr;
      const uint32_t rc = r_->ListTargetServiceNames(pattern, &list);
      // Prints and frees before looking at rc, so a list that came with a failure is still shown
      // and released.
      PrintList(list, false);
      FreeStringList(list);
      return Check("services", rc);
    } else if (command == "resources") {
      printf("\n");
      StringList* list = nullptr;
      const uint32_t rc = r_->ListResources(&list);
      PrintList(list, false);
      FreeStringList(list);
      return Check("resources", rc);
    } else if (command == "namespaces") {
      if (!arg(&a)) return false;
      printf(" %s\n", a.c_str());
      StringList* list = nullptr;
      const uint32_t rc = r_->ListNameSpaces(a.c_str(), &list);
      PrintList(list, true);
      FreeStringList(list);
      return Check("namespaces", rc);
    } else if (command == "info") {
      if (!arg(&a)) return false;
      printf(" %s\n", a.c_str());
      uint16_t block = 0, removable = 0;
      uint32_t total = 0, free_blocks = 0, v[5] = {};
      if (!Check("info", r_->GetTargetResourceInfo(a.c_str(), &block, &total, &free_blocks,
                                                   &removable, &v[0], &v[1], &v[2], &v[3],
                                                   &v[4]))) {
        return false;
      }
      printf("  block size %u, %u blocks, %u free, removable %u\n", block, total, free_blocks,
             removable);
    } else if (command == "options") {
      printf("\n");
      uint32_t backup = 0, restore = 0;
      if (!Check("options", r_->GetUnsupportedOptions(&backup, &restore))) return false;
      printf("  unsupported backup options 0x%08X, restore options 0x%08X\n", backup, restore);
    } else if (command == "error") {
      if (!arg(&a)) return false;
      printf(" %s\n", a.c_str());
      char text[255] = {};
      // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0, so a code can be
      // pasted as DescribeCode prints it.
      const uint32_t code = static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 0));
      if (!Check("error", r_->ConvertTSAError(code, text))) return false;
      printf("  %s\n", text);
    } else if (command == "version") {
      printf("\n");
      ModuleVersionInfo v;
      if (!Check("version", r_->GetModuleVersion(&v))) return false;
      printf("  %u.%u.%u on %s %u.%u\n", v.majorVersion, v.minorVersion, v.revision, v.osName,
             v.osMajorVersion, v.osMinorVersion);
    } else if (command == "scan") {
      if (!arg(&a)) return false;
      printf(" %s\n", a.c_str());
      return Scan(a);
    } else if (command == "read") {
      if (!arg(&a) || !arg(&b)) return false;
      printf(" %s %s\n", a.c_str(), b.c_str());
      return Read(static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 0)), b);
    } else if (command == "backup") {
      return RunBackupCommand(r_, argc, argv, i, usage);
    } else if (command == "restore") {
      // The command word printed above still has no line end; RunRestoreCommand completes that
      // line with the file and the destination.
      return RunRestoreCommand(r_, argc, argv, i, usage);
    } else {
      printf("\n");
      *usage = true;
      return false;
    }
    return true;
  }

  // Has to list the same words as the branches of Run(). A new command left out here would be
  // taken as the pattern when it follows "services".
  static bool IsCommand(const char* word) {
    for (const char* c : {"type", "services", "resources", "namespaces", "info", "options",
                          "error", "version", "scan", "read", "backup", "restore"}) {
      if (strcmp(word, c) == 0) return true;
    }
    return false;
  }

  void set_target(const std::string& target) { target_ = target; }

 private:
  bool Scan(const std::string& resource_name) {
    DataSetNameList* resource = nullptr;
    if (NameListMakeSingle(&resource, 0, 0, "\\", nullptr, resource_name.c_str()) != 0) {
      return Check("scan", 0xFFFEFFFD);
    }
    uint32_t sequence = 0;
    ScanInformation* info = nullptr;
    DataSetNameList* name = nullptr;
    uint32_t rc = r_->ScanDataSetBegin(resource, nullptr, nullptr, &sequence, &info, &name);
    // The request list is needed only to begin the scan, so it is freed before the result is
    // checked and no path leaks it.
    free(resource);
    if (!Check("scan", rc)) return false;
    // ScanDataSetBegin already delivers the first data set, so each round prints first and then
    // asks for the next, which replaces info and name.
    while (rc == 0) {
      printf("  %s\t%u bytes%s\n", DataSetName(name).c_str(), info ? info->primarySize : 0,
             info && info->parentFlag ? "\tparent" : "");
      rc = r_->ScanNextDataSet(&sequence, &info, &name);
    }
    r_->ScanDataSetEnd(&sequence, &info, &name);
    return true;  // the scan ends with the agent's end-of-scan code
  }

  bool Read(uint32_t sequence, const std::string& path) {
    uint32_t handle = 0;
    if (!Check("read", r_->OpenDataSetForBackup(sequence, 0, &handle))) return false;
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
      fprintf(stderr, "kelcli: cannot write %s\n", path.c_str());
      // The data set was opened before the local file, so this exit has to close it as well.
      r_->CloseDataSet(&handle);
      return false;
    }
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    uint32_t rc = 0;
    while (true) {
      uint32_t read = 0;
      rc = r_->ReadDataSet(handle, static_cast<uint32_t>(buffer.size()), &read, buffer.data());
      // A short write is turned into a completion code, which stops the loop and makes the command
      // fail through Check below.
      if (read > 0 && fwrite(buffer.data(), 1, read, out) != read) rc = 0xFFFDFFB5;
      total += read;
      // A piece shorter than the buffer marks the end. A stream of 2.5 MiB takes three reads; one
      // of exactly 2 MiB also takes three, the last bringing 0 bytes.
      if (rc != 0 || read < buffer.size()) break;
    }
    fclose(out);
    r_->CloseDataSet(&handle);
    printf("  %llu bytes into %s\n", static_cast<unsigned long long>(total), path.c_str());
    return Check("read", rc);
  }

  SMTsaServiceRequestor* r_;
  std::string target_;
};

}  // namespace

// Expects the service in argv[0], the user in argv[1] and the first command in argv[2], hence at
// least three arguments.
int RunTsaCommand(const std::string& host_given, int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string service = argv[0];
  const std::string user = argv[1];

  // What the connection manager's client side reads of the manager: this computer's name, its
  // protocol (TCP/IP), its services registry and its version block (1.0 on "Windows NT").
  char name_buffer[16] = {};
  // In and out parameter: it passes the room in the buffer, 15 characters and a terminator, and
  // receives the length of the name.
  DWORD size = sizeof name_buffer;
  GetComputerNameA(name_buffer, &size);
  char* computer_name = name_buffer;
  const std::string host = host_given.empty() ? std::string(name_buffer) : host_given;
  uint32_t code = 0;
  std::unique_ptr<TcpProtocol> tcp(TcpProtocol::New(&code));
  // The other nine slots are null; the client gets the full array size of 10.
  NetProtocol* protocols[10] = {tcp.get()};
  ServicesRegistry* registry = ServicesRegistry::New(&code);
  // GetVersion holds the major version in its lowest byte and the minor version in the next: a low
  // word of 0x0105 gives 5 and 1.
  const DWORD os = GetVersion();
  _SMVersion own = {1, 0, 0, static_cast<uint8_t>(os), static_cast<uint8_t>(os >> 8), 0,
                    "Windows NT"};
  int status = 0;
  {
    CmClient client(&computer_name, protocols, 10, &registry, &own);
    SMTsaRequestorBase* base = nullptr;
    const std::string host_service = host + "." + service;
    code = client.Connect(host_service.c_str(), "", "", &SMNewTsaServiceRequestor, &base);
    if (!Check(("connect to " + host_service).c_str(), code)) {
      delete registry;
      return 1;
    }
    SMTsaServiceRequestor* requester = AsTsaServiceRequestor(base);
    printf("connected to %s\n", host_service.c_str());
    {
      // The inner block ends the password's life right after the logon, so it is wiped before the
      // first command runs.
      Password password;
      code = requester->ConnectToTargetService(host.c_str(), user.c_str(), password.record());
    }
    if (!Check(("log on as " + user).c_str(), code)) {
      // Without a logon there is no target service to release, so only the connection is closed
      // here.
      client.Disconnect(base);
      delete registry;
      return 1;
    }
    printf("logged on as %s\n", user.c_str());
    Session session(requester);
    session.set_target(host);
    bool usage = false;
    // A failed command sets the status to 1 but the following ones still run; only a usage error
    // stops the loop.
    for (int i = 2; i < argc && !usage;) {
      if (!session.Run(argc, argv, &i, &usage)) status = 1;
    }
    requester->ReleaseTargetService();
    client.Disconnect(base);
    // A usage error replaces an earlier status with 2, although the commands before the wrong one
    // have already run.
    if (usage) status = Usage();
  }
  delete registry;
  return status;
}
