/*
 * Implements the workstation side of the NetWare calls: finding the default server, reading a
 * bindery property from it, holding IPX socket numbers, and stepping through text. A connection
 * handle keeps no state; the calls that need the server look it up again in the SAP table through
 * DefaultServer. A property read encodes the request, sends it with Exchange over an SPX
 * connection made for that one read, and decodes the reply. Open IPX sockets are UDP sockets in
 * one map for the whole process, guarded by g_mu.
 */
#include "platform/netware/nwcalls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/core/ini_file.h"
#include "platform/core/machine.h"
#include "platform/ipx/sap_table.h"
#include "platform/netware/bindery_protocol.h"
#include "platform/netware/tli.h"
#include "platform/os2/os2_system.h"

namespace kel::netware {
namespace {

// Limits each wait for more bytes, not the whole exchange.
constexpr int32_t kAnswerLimitMs = 10000;

struct Connection {
  std::string server;
  uint8_t address[12];
};

std::mutex g_mu;
// Allocated once and never freed, so the map stays usable while static objects are destroyed at
// exit.
std::map<uint16_t, int>& IpxSockets() {  // socket number -> UDP socket
  static auto* sockets = new std::map<uint16_t, int>;
  return *sockets;
}

// The file server the default connection leads to, with its SAP address.
bool DefaultServer(Connection* out) {
  auto machine = CurrentMachine();
  ipx::SapTable table(machine->network_dir());
  const std::string preferred = machine->ini().Get("netware", "preferred_server", "");
  // The first file server in table order wins. When a preferred server is set, no other is taken
  // in its place: if it is not advertised, there is no default server.
  for (const ipx::SapEntry& entry : table.List()) {
    if (entry.type != kFileServerObjectType) continue;
    if (!preferred.empty() && !EqualsIgnoreCaseAscii(entry.name, preferred)) continue;
    out->server = entry.name;
    std::memcpy(out->address, entry.address, 12);
    return true;
  }
  return false;
}

// Sends `frame` and receives one reply frame body over a fresh SPX connection to `address`.
bool Exchange(const uint8_t* address, const std::vector<uint8_t>& frame,
              std::vector<uint8_t>* reply) {
  const int32_t fd = T_OPEN(kSpxDevice, kTliReadWrite, nullptr);
  if (fd < 0) return false;
  bool ok = false;
  char to[kSpxAddressSize];
  std::memcpy(to, address, kSpxAddressSize);
  t_call call{};
  call.addr = {kSpxAddressSize, kSpxAddressSize, to};
  // The steps stop at the first failure, and a send counts only when it took the whole frame.
  if (T_BIND(fd, nullptr, nullptr) == 0 && T_CONNECT(fd, &call, nullptr) == 0 &&
      T_SND(fd, reinterpret_cast<const char*>(frame.data()), static_cast<uint32_t>(frame.size()),
            0) == static_cast<int32_t>(frame.size())) {
    auto receive = [&](char* buf, uint32_t n) {
      uint32_t got = 0;
      // T_RCV may return part of what was asked for. An empty body passes here without a wait and
      // is refused later by DecodeBinderyReply.
      while (got < n) {
        NwPollFd p{fd, 1, 0};
        if (POLL(&p, 1, kAnswerLimitMs) <= 0) return false;
        const int32_t r = T_RCV(fd, buf + got, n - got, nullptr);
        if (r <= 0) return false;
        got += static_cast<uint32_t>(r);
      }
      return true;
    };
    uint8_t length[2];
    if (receive(reinterpret_cast<char*>(length), 2)) {
      const uint32_t n = length[0] | (length[1] << 8);
      // Checked before the buffer is sized, so the peer's length, which could say up to 65535,
      // never allocates more than 512 bytes.
      if (n <= kMaxBinderyFrame) {
        reply->resize(n);
        ok = receive(reinterpret_cast<char*>(reply->data()), n);
      }
    }
    T_SNDREL(fd);
  }
  T_CLOSE(fd);
  return ok;
}

}  // namespace

std::string DefaultServerName() {
  Connection connection;
  return DefaultServer(&connection) ? connection.server : std::string();
}

}  // namespace kel::netware

NWCCODE NWGetDefaultConnectionID(NWCONN_HANDLE* connection) {
  if (connection == nullptr) return kNwBadParameter;
  kel::netware::Connection server;
  // Only the SAP table is read. Success means that a server is advertised, not that it answers.
  if (!kel::netware::DefaultServer(&server)) return kNwNoDefaultConnection;
  *connection = 1;
  return kNwSuccess;
}

NWCCODE NWReadPropertyValue(NWCONN_HANDLE connection, const char* object_name,
                            uint16_t object_type, const char* property_name, uint8_t segment,
                            uint8_t* value, uint8_t* more_segments, uint8_t* property_flags) {
  // 1 is the one handle that NWGetDefaultConnectionID gives out.
  if (connection != 1 || object_name == nullptr || property_name == nullptr || value == nullptr)
    return kNwBadParameter;
  kel::netware::Connection server;
  if (!kel::netware::DefaultServer(&server)) return kNwNoDefaultConnection;
  kel::netware::BinderyRequest request;
  request.object_type = object_type;
  request.object_name = object_name;
  request.property_name = property_name;
  request.segment = segment;
  const std::vector<uint8_t> frame = kel::netware::EncodeBinderyRequest(request);
  if (frame.empty()) return kNwBadParameter;
  std::vector<uint8_t> body;
  if (!kel::netware::Exchange(server.address, frame, &body)) return kNwConnectionFailed;
  kel::netware::BinderyReply reply;
  if (!kel::netware::DecodeBinderyReply(body.data(), body.size(), &reply))
    return kNwConnectionFailed;
  // The completion code goes into the result, so a caller can tell a missing object (0xFC) from a
  // missing property (0xFB).
  if (reply.completion != kel::netware::kBinderyOk)
    return static_cast<NWCCODE>(kNwServerError | reply.completion);
  // Reached only on success; after an error the caller's outputs are as they were. `value` must
  // have room for 128 bytes whatever the property's length.
  std::memcpy(value, reply.value, kel::netware::kPropertyValueSize);
  if (more_segments != nullptr) *more_segments = reply.more;
  if (property_flags != nullptr) *property_flags = reply.flags;
  return kNwSuccess;
}

uint8_t IpxOpenSocket(uint16_t* socket_word) {
  if (socket_word == nullptr) return kIpxSocketTableFull;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(socket_word);
  // The word is in network order in memory: bytes 0x90 0x7C are socket 0x907C, UDP port 36988.
  const uint16_t number = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  // Held from the check to the insertion, so two threads cannot both open one number.
  std::lock_guard<std::mutex> lock(kel::netware::g_mu);
  if (kel::netware::IpxSockets().count(number)) return kIpxSocketAlreadyOpen;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return kIpxSocketTableFull;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(number);
  const std::string& address = kel::CurrentMachine()->address();
  // Binding to the machine's own address lets machines with different addresses on one host hold
  // the same number. Without a usable IPv4 address the socket takes all of them.
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1)
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port can be taken without being in this map, for example by another process.
  if (bind(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(sock);
    return kIpxSocketAlreadyOpen;
  }
  kel::netware::IpxSockets()[number] = sock;
  return 0;
}

void IpxCloseSocket(uint16_t socket_word) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&socket_word);
  const uint16_t number = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  std::lock_guard<std::mutex> lock(kel::netware::g_mu);
  auto it = kel::netware::IpxSockets().find(number);
  // A number that is not open is ignored, so closing twice does no harm.
  if (it == kel::netware::IpxSockets().end()) return;
  close(it->second);
  kel::netware::IpxSockets().erase(it);
}

// The answer is the same for any category and locale, and nothing is switched.
const char* NWLsetlocale(int32_t /*category*/, const char* /*locale*/) { return "C"; }

char* NWLstrupr(char* text) {
  if (text != nullptr) kel::os2::UpperCaseText(text);
  return text;
}

int32_t NWCharLen(const char* text) {
  if (text == nullptr || *text == 0) return 0;
  // A lead byte just before the end counts as one byte, so a step of two can never jump over the
  // terminator.
  if (kel::os2::IsDbcsLeadByte(static_cast<uint8_t>(*text)) && text[1] != 0) return 2;
  return 1;
}

// At the end of the text this returns the same pointer, so a loop has to test for the zero byte
// itself.
char* NWNextChar(const char* text) { return const_cast<char*>(text + NWCharLen(text)); }
