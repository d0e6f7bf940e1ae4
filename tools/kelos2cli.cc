// kelos2cli: speaks to the OS/2 agents of the network and their file servers.
//
//   kelos2cli --server NAME agents
//   kelos2cli --agent NAME|ADDRESS negotiate
//   kelos2cli --agent NAME|ADDRESS call FUNCTION [HEX-BODY]
//
// An agent is named by the workstation name it registered, a computer name, a dotted address
// or a whole 24-digit SPX address. `negotiate` prints the completion code and the agent's data
// buffer size, `call` the completion code of the reply. The exit code is 0 on success, 1 when
// the agent or server cannot be reached or answers with an error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nttsa/sms/le_bytes.h"
#include "platform/core/machine.h"
#include "platform/netware/registration_table.h"
#include "platform/netware/tli.h"
#include "tools/os2_agent_client.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kelos2cli --server NAME agents\n"
               "       kelos2cli --agent NAME|ADDRESS negotiate\n"
               "       kelos2cli --agent NAME|ADDRESS call FUNCTION [HEX-BODY]\n");
  return 2;
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end != 0) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int ListAgents(const std::string& server) {
  const auto entries = kel::netware::ReadRegistrations(
      kel::netware::RegistrationDirectory(kel::CurrentMachine()->network_dir(), server));
  for (const auto& e : entries)
    std::printf("%-20s %-6s %-6s %s\n", e.workstation.c_str(), e.target_type.c_str(),
                e.version.c_str(), Hex(e.address, 12).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1], target = argv[2], command = argv[3];
  if (mode == "--server") return command == "agents" && argc == 4 ? ListAgents(target) : Usage();
  if (mode != "--agent") return Usage();

  uint8_t address[12];
  if (!kel::tools::Os2AgentClient::ResolveAgent(target, address)) {
    std::fprintf(stderr, "kelos2cli: no agent named %s\n", target.c_str());
    return 1;
  }
  kel::tools::Os2AgentClient client;
  if (!client.Connect(address)) {
    std::fprintf(stderr, "kelos2cli: %s (%s) cannot be reached\n", target.c_str(),
                 Hex(address, 12).c_str());
    return 1;
  }
  if (command == "negotiate" && argc == 4) {
    uint32_t code = 0;
    std::vector<uint8_t> size;
    if (!client.Call(0xF008, {}, &code) || !client.Receive(4, &size)) {
      std::fprintf(stderr, "kelos2cli: no answer\n");
      return 1;
    }
    std::printf("0x%08X %u\n", code, LoadLe32(size.data()));
    return code == 0 ? 0 : 1;
  }
  if (command == "call" && (argc == 5 || argc == 6)) {
    const unsigned long function = std::strtoul(argv[4], nullptr, 0);
    std::vector<uint8_t> body;
    if (function > 0xFFFF || (argc == 6 && !ParseHex(argv[5], &body))) return Usage();
    uint32_t code = 0;
    if (!client.Call(static_cast<uint16_t>(function), body, &code)) {
      std::fprintf(stderr, "kelos2cli: no answer\n");
      return 1;
    }
    std::printf("0x%08X\n", code);
    return code == 0 ? 0 : 1;
  }
  return Usage();
}
