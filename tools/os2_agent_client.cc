/*
 * Finds an agent's 12-byte SPX address and exchanges length-prefixed requests and little-endian
 * replies with it over a TLI endpoint. ResolveAgent fills the address that Connect takes. Connect
 * opens the endpoint in fd_, which Send, Receive and Call then share, so it must succeed before
 * they are used. The destructor closes the endpoint.
 */
#include "tools/os2_agent_client.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <cstring>

#include "nttsa/sms/le_bytes.h"
#include "platform/core/ini_file.h"
#include "platform/core/machine.h"
#include "platform/netware/registration_table.h"
#include "platform/netware/tli.h"

namespace kel::tools {
namespace {

constexpr int32_t kReplyLimitMs = 60000;

void AddressOfIpv4(uint32_t ipv4, uint8_t address[12]) {
  netware::MakeSpxAddress(ipv4, htons(0x7C90), reinterpret_cast<char*>(address));
}

}  // namespace

Os2AgentClient::~Os2AgentClient() {
  if (fd_ >= 0) T_CLOSE(fd_);
}

bool Os2AgentClient::ResolveAgent(const std::string& target, uint8_t address[12]) {
  // Two hex digits make one byte, so "0A" gives 10. Being tried first, 24 hex digits are taken as
  // an address even if a workstation bears that name.
  if (target.size() == 24 && target.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    for (int i = 0; i < 12; ++i)
      address[i] = static_cast<uint8_t>(std::stoul(target.substr(2 * i, 2), nullptr, 16));
    return true;
  }
  in_addr a{};
  if (inet_pton(AF_INET, target.c_str(), &a) == 1) {
    AddressOfIpv4(a.s_addr, address);
    return true;
  }
  const std::string netware = CurrentMachine()->network_dir() + "/netware";
  if (DIR* dir = opendir(netware.c_str())) {
    bool found = false;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      for (const netware::Registration& r : netware::ReadRegistrations(netware + "/" + e->d_name)) {
        // The first match wins; later registrations of the same name are read but ignored.
        if (!found && EqualsIgnoreCaseAscii(r.workstation, target)) {
          std::memcpy(address, r.address, 12);
          found = true;
        }
      }
    }
    closedir(dir);
    if (found) return true;
  }
  if (auto host = LookupHostAddress(target)) {
    if (inet_pton(AF_INET, host->c_str(), &a) == 1) {
      AddressOfIpv4(a.s_addr, address);
      return true;
    }
  }
  return false;
}

bool Os2AgentClient::Connect(const uint8_t address[12]) {
  fd_ = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  // After a failed bind or connect fd_ stays set, and the destructor closes it.
  if (fd_ < 0 || T_BIND(fd_, nullptr, nullptr) != 0) return false;
  char to[12];
  std::memcpy(to, address, 12);
  t_call call{};
  call.addr = {12, 12, to};
  return T_CONNECT(fd_, &call, nullptr) == 0;
}

bool Os2AgentClient::Send(uint16_t function, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes(6);
  // The length counts its own four bytes and the function's two: a 10-byte body gives 16.
  StoreLe32(bytes.data(), static_cast<uint32_t>(6 + body.size()));
  StoreLe16(bytes.data() + 4, function);
  bytes.insert(bytes.end(), body.begin(), body.end());
  t_info info{};
  T_GETINFO(fd_, &info);
  // A transport that reports no positive tsdu gets the request in one piece.
  const size_t unit = info.tsdu > 0 ? static_cast<size_t>(info.tsdu) : bytes.size();
  for (size_t at = 0; at < bytes.size();) {
    const uint32_t piece = static_cast<uint32_t>(std::min(unit, bytes.size() - at));
    if (T_SND(fd_, reinterpret_cast<const char*>(bytes.data() + at), piece, 0) !=
        static_cast<int32_t>(piece))
      return false;
    at += piece;
  }
  return true;
}

bool Os2AgentClient::Receive(size_t count, std::vector<uint8_t>* out) {
  out->resize(count);
  size_t got = 0;
  while (got < count) {
    NwPollFd p{fd_, 1, 0};
    // The limit applies to each wait, not to the whole reply, and starts again after every piece.
    if (POLL(&p, 1, kReplyLimitMs) <= 0) return false;
    const int32_t n = T_RCV(fd_, reinterpret_cast<char*>(out->data() + got),
                            static_cast<uint32_t>(count - got), nullptr);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool Os2AgentClient::Call(uint16_t function, const std::vector<uint8_t>& body, uint32_t* code) {
  std::vector<uint8_t> reply;
  // Takes only the reply's leading code; any further bytes are left for Receive.
  if (!Send(function, body) || !Receive(4, &reply)) return false;
  *code = LoadLe32(reply.data());
  return true;
}

}  // namespace kel::tools
