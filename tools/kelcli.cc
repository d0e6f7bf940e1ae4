// kelcli: asks a connection manager over TCP port 1562.
//
//   kelcli [--host HOST] version
//   kelcli [--host HOST] services [NAME-PATTERN [TYPE-PATTERN [VERSION-PATTERN]]]
//   kelcli [--host HOST] tsa SERVICE USER COMMAND... (tools/tsa_command.h)
//
// HOST is a computer name of the network, a name the system resolves, or a dotted address;
// without it the connection manager of this machine is asked. Patterns are the connection
// manager's wildcards (* ? [set]); missing ones match everything. The exit code is 0 on
// success and 1 when the connection manager cannot be reached or answers with an error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/errors/error_text.h"
#include "cmgr/transport/sm_transport.h"
#include "platform/core/machine.h"
#include "tools/cm_protocol_client.h"
#include "tools/tsa_command.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: kelcli [--host HOST] version\n"
          "       kelcli [--host HOST] services [NAME-PATTERN [TYPE-PATTERN "
          "[VERSION-PATTERN]]]\n"
          "       kelcli [--host HOST] tsa SERVICE USER COMMAND...\n");
  return 2;
}

int Fail(const std::string& host, const char* what, uint32_t code) {
  const char* text = FindErrorText(code);
  fprintf(stderr, "kelcli: %s: %s: 0x%08X %s\n", host.c_str(), what, code,
          text != nullptr ? text : "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--host") == 0) {
    host = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  const std::string command = argv[i++];
  if (command == "tsa") return RunTsaCommand(host, argc - i, argv + i);
  if (command != "version" && command != "services") return Usage();
  if (host.empty()) {
    // This machine: its own address, or the loopback address when it binds all interfaces.
    auto machine = kel::CurrentMachine();
    host = machine->address().empty() ? "127.0.0.1" : machine->address();
  }

  SMTransport* raw = nullptr;
  uint32_t code = ConnectToConnectionManager(host.c_str(), &raw);
  if (code != 0) return Fail(host, "cannot connect", code);
  std::unique_ptr<SMTransport> transport(raw);
  std::unique_ptr<CmProtocolClient> client = CmProtocolClient::New(transport.get(), &code);
  if (!client) return Fail(host, "cannot connect", code);

  if (command == "version") {
    _SMVersion block;
    code = client->Version(&block);
    if (code != 0) return Fail(host, "version", code);
    printf("connection manager %u.%u on %s %u.%u\n", block.serviceMajor, block.serviceMinor,
           block.osName, block.osMajor, block.osMinor);
    return 0;
  }
  const char* patterns[3] = {"*", "*", "*"};
  for (int p = 0; p < 3 && i < argc; ++p, ++i) patterns[p] = argv[i];
  if (i < argc) return Usage();
  std::vector<std::string> names;
  code = client->ListServices(patterns[0], patterns[1], patterns[2], &names);
  if (code != 0) return Fail(host, "services", code);
  for (const std::string& name : names) printf("%s\n", name.c_str());
  return 0;
}
