// A peer of the OS/2 agent over SPX, as the backup engine is one: it frames requests (a 6-byte
// header and a body) and reads replies by the sizes their fields announce.
//
// Thread safety: one thread per client.
#ifndef TOOLS_OS2_AGENT_CLIENT_H_
#define TOOLS_OS2_AGENT_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kel::tools {

class Os2AgentClient {
 public:
  Os2AgentClient() = default;
  ~Os2AgentClient();
  Os2AgentClient(const Os2AgentClient&) = delete;
  Os2AgentClient& operator=(const Os2AgentClient&) = delete;

  // Resolves `target`: 24 hexadecimal digits (a whole SPX address), a dotted IPv4 address, a
  // workstation registered with a file server of the network, or a computer name of the hosts
  // table (the last three at the agent's socket 0x7C90). False when nothing matches.
  static bool ResolveAgent(const std::string& target, uint8_t address[12]);

  bool Connect(const uint8_t address[12]);
  // Sends one request. False on a transport failure.
  bool Send(uint16_t function, const std::vector<uint8_t>& body);
  // Receives exactly `count` bytes, each piece within a minute. False when they do not come.
  bool Receive(size_t count, std::vector<uint8_t>* out);
  // Sends a request and receives the 32-bit completion code of its reply.
  bool Call(uint16_t function, const std::vector<uint8_t>& body, uint32_t* code);

 private:
  int32_t fd_ = -1;
};

}  // namespace kel::tools

#endif  // TOOLS_OS2_AGENT_CLIENT_H_
