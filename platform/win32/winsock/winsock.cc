// The Winsock calls: the socket table that routes every call to the provider of its socket's
// family, the fault hooks, start-up counting, and the name and address helpers.
#include "platform/win32/winsock/winsock.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/ini_file.h"
#include "platform/core/machine.h"
#include "platform/win32/winsock/inet_provider.h"
#include "platform/win32/winsock/socket_faults.h"
#include "platform/win32/winsock/socket_provider.h"

namespace kel::winsock {
namespace {

constexpr int32_t kFamilies = 32;
// The platform's hostent holds at most this many addresses.
constexpr size_t kMaxHostAddresses = 35;

int32_t Fail(int32_t wsa_error) {
  WSASetLastError(wsa_error);
  return SOCKET_ERROR;
}
SOCKET FailSocket(int32_t wsa_error) {
  WSASetLastError(wsa_error);
  return INVALID_SOCKET;
}

// The AF_INET provider is put in place on construction, so those sockets work without any
// registration call. Slots are atomic because a provider may be swapped while other threads look
// one up.
struct ProviderRegistry {
  ProviderRegistry() { slots[kAfInet].store(InetProvider()); }
  std::atomic<SocketProvider*> slots[kFamilies];
};

// Created on first use, so a provider can register even from a static initialiser, and never
// freed, so calls made during process exit still find it.
ProviderRegistry& Providers() {
  static ProviderRegistry* registry = new ProviderRegistry;
  return *registry;
}

// Open sockets and the provider of each. Never destroyed: sockets may still be closed while
// the process exits.
struct SocketTable {
  std::shared_mutex mu;
  std::unordered_map<SOCKET, SocketProvider*> owners;
};

SocketTable& Table() {
  static SocketTable* table = new SocketTable;
  return *table;
}

// The shared lock ends on return, before the provider is called, so a blocking accept or recv does
// not hold up other threads that open or close sockets.
SocketProvider* OwnerOf(SOCKET s) {
  SocketTable& table = Table();
  std::shared_lock<std::shared_mutex> lock(table.mu);
  auto it = table.owners.find(s);
  return it == table.owners.end() ? nullptr : it->second;
}

void Adopt(SOCKET s, SocketProvider* provider) {
  SocketTable& table = Table();
  std::unique_lock<std::shared_mutex> lock(table.mu);
  table.owners[s] = provider;
}

// Lookup and removal happen under one exclusive lock. If two threads close the same socket, one
// gets the provider and the other gets null, which keeps Close to a single call.
SocketProvider* Forget(SOCKET s) {
  SocketTable& table = Table();
  std::unique_lock<std::shared_mutex> lock(table.mu);
  auto it = table.owners.find(s);
  if (it == table.owners.end()) return nullptr;
  SocketProvider* provider = it->second;
  table.owners.erase(it);
  return provider;
}

// The common path of the calls on an existing socket: the socket's provider, unless the socket
// is unknown (WSAENOTSOCK) or a test fault for `call` is armed; then `run` calls it.
template <typename Run>
int32_t OnSocket(SOCKET s, SocketCall call, Run run) {
  // The handle is checked before the fault is taken, so a call on an unknown socket does not use
  // up an armed failure.
  SocketProvider* p = OwnerOf(s);
  if (p == nullptr) return Fail(WSAENOTSOCK);
  if (int32_t e = TakeSocketFault(call)) return Fail(e);
  return run(p);
}

// With a limit of 100, a length of 4096 becomes 100 and one of 50 stays 50. A limit of 0 leaves
// the length unchanged, and a negative length also reaches the provider as it is.
int32_t ClampToLimit(int32_t len) {
  const int32_t limit = StreamTransferLimit();
  return (limit > 0 && len > limit) ? limit : len;
}

// Counts successful WSAStartup calls not yet matched by WSACleanup. The socket calls here do not
// consult it.
std::atomic<int32_t> g_startups{0};

// Parses the dotted forms that inet_addr accepts into a host-order value.
bool ParseDotted(const char* text, uint32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  uint32_t parts[4];
  int count = 0;
  const char* p = text;
  for (;;) {
    // Each part must start with a digit, which refuses "1..2", a trailing dot as in "1.2." and
    // leading spaces; the count test refuses a fifth part.
    if (count == 4 || !isdigit(static_cast<unsigned char>(*p))) return false;
    uint32_t base = 10;
    if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
      if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    } else if (*p == '0') {
      // The leading zero is not skipped, so a plain "0" still has a digit to read and gives 0.
      // "010" gives 8, and "08" is refused below because 8 is not an octal digit.
      base = 8;
    }
    uint64_t v = 0;
    for (;; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      uint32_t digit;
      if (isdigit(c)) digit = c - '0';
      else if (base == 16 && isxdigit(c)) digit = static_cast<uint32_t>(tolower(c) - 'a' + 10);
      else break;
      if (digit >= base) return false;
      v = v * base + digit;
      // Testing after every digit keeps the 64-bit accumulator far from overflow, however long the
      // text is.
      if (v > 0xFFFFFFFFu) return false;
    }
    parts[count++] = static_cast<uint32_t>(v);
    if (*p == '.') {
      ++p;
      continue;
    }
    if (*p != '\0') return false;
    break;
  }
  // The last part fills the bytes the earlier ones leave.
  uint32_t result = 0;
  // Earlier parts fill one byte each from the top. "10.1.2" gives 10 << 24 and 1 << 16, and the
  // last part may then take up to 0xFFFF, so the result is 0x0A010002, that is 10.1.0.2.
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return false;
    result |= parts[i] << (24 - 8 * i);
  }
  const uint32_t last = parts[count - 1];
  const uint32_t last_max = count == 1 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> (8 * (count - 1)));
  if (last > last_max) return false;
  *value = result | last;
  return true;
}

// Owns everything the returned hostent points to. There is one per thread, so an answer stays
// valid until the same thread's next successful lookup overwrites it.
struct HostStorage {
  std::string name;
  std::vector<std::array<char, 4>> addresses;
  std::vector<char*> address_list;
  char* aliases[1] = {nullptr};
  hostent entry{};
};

thread_local HostStorage t_host;
thread_local char t_ntoa[16];

hostent* FillHost(const std::string& name, const std::vector<uint32_t>& addresses) {
  HostStorage& h = t_host;
  h.name = name;
  h.addresses.clear();
  for (uint32_t a : addresses) {
    std::array<char, 4> bytes;
    std::memcpy(bytes.data(), &a, 4);  // already in network byte order
    h.addresses.push_back(bytes);
  }
  h.address_list.clear();
  // Pointers are taken only after the last address has been added, because a growing vector moves
  // its elements and would leave earlier pointers dangling.
  for (auto& bytes : h.addresses) h.address_list.push_back(bytes.data());
  h.address_list.push_back(nullptr);
  h.aliases[0] = nullptr;
  h.entry.h_name = h.name.data();
  h.entry.h_aliases = h.aliases;
  h.entry.h_addrtype = static_cast<int16_t>(kAfInet);
  h.entry.h_length = 4;
  h.entry.h_addr_list = h.address_list.data();
  return &h.entry;
}

hostent* HostNotFound(int32_t error) {
  WSASetLastError(error);
  return nullptr;
}

}  // namespace

SocketProvider* RegisterSocketProvider(int32_t af, SocketProvider* provider) {
  if (af < 0 || af >= kFamilies) return nullptr;
  // The exchange installs the new provider and fetches the old one in one atomic step, so
  // concurrent registrations cannot both be told they replaced the same one.
  return Providers().slots[af].exchange(provider);
}

SocketProvider* ProviderForFamily(int32_t af) {
  if (af < 0 || af >= kFamilies) return nullptr;
  return Providers().slots[af].load();
}

int32_t WSAStartup(WORD version_requested, WSADATA* data) {
  const BYTE major = static_cast<BYTE>(version_requested & 0xFF);
  const BYTE minor = static_cast<BYTE>(version_requested >> 8);
  if (major == 0) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  // The low byte is the major version. A request for 1.0 gets 1.0; any other with a nonzero major
  // gets 1.1, so asking for 2.0 succeeds and the caller has to read wVersion.
  data->wVersion = (major == 1 && minor == 0) ? 0x0001 : 0x0101;
  data->wHighVersion = 0x0101;
  std::snprintf(data->szDescription, sizeof data->szDescription, "Winsock 1.1 over BSD sockets");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  data->iMaxSockets = 32767;
  data->iMaxUdpDg = 65467;
  g_startups.fetch_add(1);
  return 0;
}

int32_t WSACleanup() {
  int32_t n = g_startups.load();
  // A failed exchange reloads n and the loop tests it again, so concurrent cleanups cannot take
  // the count below zero.
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

SOCKET socket(int32_t af, int32_t type, int32_t protocol) {
  // An IPX protocol number overrides the family for choosing the provider only; the provider still
  // receives the caller's own af.
  const int32_t family = IsIpxProtocol(protocol) ? kAfIpx : af;
  SocketProvider* provider = ProviderForFamily(family);
  if (provider == nullptr) return FailSocket(WSAEAFNOSUPPORT);
  if (int32_t e = TakeSocketFault(SocketCall::kSocket)) return FailSocket(e);
  const SOCKET s = provider->Socket(af, type, protocol);
  if (s != INVALID_SOCKET) Adopt(s, provider);
  return s;
}

int32_t bind(SOCKET s, const sockaddr* name, int32_t namelen) {
  return OnSocket(s, SocketCall::kBind,
                  [&](SocketProvider* p) { return p->Bind(s, name, namelen); });
}

int32_t listen(SOCKET s, int32_t backlog) {
  return OnSocket(s, SocketCall::kListen, [&](SocketProvider* p) { return p->Listen(s, backlog); });
}

SOCKET accept(SOCKET s, sockaddr* addr, int32_t* addrlen) {
  // Repeats the steps of OnSocket because failure here must be INVALID_SOCKET as a SOCKET, not
  // SOCKET_ERROR.
  SocketProvider* p = OwnerOf(s);
  if (p == nullptr) return FailSocket(WSAENOTSOCK);
  if (int32_t e = TakeSocketFault(SocketCall::kAccept)) return FailSocket(e);
  const SOCKET accepted = p->Accept(s, addr, addrlen);
  if (accepted != INVALID_SOCKET) Adopt(accepted, p);
  return accepted;
}

int32_t connect(SOCKET s, const sockaddr* name, int32_t namelen) {
  return OnSocket(s, SocketCall::kConnect,
                  [&](SocketProvider* p) { return p->Connect(s, name, namelen); });
}

int32_t send(SOCKET s, const char* buf, int32_t len, int32_t flags) {
  return OnSocket(s, SocketCall::kSend,
                  [&](SocketProvider* p) { return p->Send(s, buf, ClampToLimit(len), flags); });
}

int32_t recv(SOCKET s, char* buf, int32_t len, int32_t flags) {
  return OnSocket(s, SocketCall::kRecv,
                  [&](SocketProvider* p) { return p->Recv(s, buf, ClampToLimit(len), flags); });
}

int32_t sendto(SOCKET s, const char* buf, int32_t len, int32_t flags, const sockaddr* to,
               int32_t tolen) {
  // The stream limit is not applied here or in recvfrom, so a test that limits transfers does not
  // shorten these messages.
  return OnSocket(s, SocketCall::kSendTo,
                  [&](SocketProvider* p) { return p->SendTo(s, buf, len, flags, to, tolen); });
}

int32_t recvfrom(SOCKET s, char* buf, int32_t len, int32_t flags, sockaddr* from,
                 int32_t* fromlen) {
  return OnSocket(s, SocketCall::kRecvFrom, [&](SocketProvider* p) {
    return p->RecvFrom(s, buf, len, flags, from, fromlen);
  });
}

int32_t closesocket(SOCKET s) {
  // The entry has to go before Close: once the provider releases the number, another thread may be
  // given it for a new socket, and a later removal would erase that socket's entry. The socket is
  // therefore forgotten even when Close reports an error.
  SocketProvider* p = Forget(s);
  if (p == nullptr) return Fail(WSAENOTSOCK);
  return p->Close(s);
}

int32_t shutdown(SOCKET s, int32_t how) {
  return OnSocket(s, SocketCall::kShutdown, [&](SocketProvider* p) { return p->Shutdown(s, how); });
}

int32_t setsockopt(SOCKET s, int32_t level, int32_t optname, const char* optval, int32_t optlen) {
  return OnSocket(s, SocketCall::kSetSockOpt, [&](SocketProvider* p) {
    return p->SetSockOpt(s, level, optname, optval, optlen);
  });
}

int32_t getsockopt(SOCKET s, int32_t level, int32_t optname, char* optval, int32_t* optlen) {
  return OnSocket(s, SocketCall::kGetSockOpt, [&](SocketProvider* p) {
    return p->GetSockOpt(s, level, optname, optval, optlen);
  });
}

int32_t getsockname(SOCKET s, sockaddr* name, int32_t* namelen) {
  return OnSocket(s, SocketCall::kGetSockName,
                  [&](SocketProvider* p) { return p->GetSockName(s, name, namelen); });
}

int32_t getpeername(SOCKET s, sockaddr* name, int32_t* namelen) {
  return OnSocket(s, SocketCall::kGetPeerName,
                  [&](SocketProvider* p) { return p->GetPeerName(s, name, namelen); });
}

int32_t ioctlsocket(SOCKET s, int32_t cmd, ULONG* argp) {
  return OnSocket(s, SocketCall::kIoctlSocket,
                  [&](SocketProvider* p) { return p->IoctlSocket(s, cmd, argp); });
}

hostent* gethostbyname(const char* name) {
  if (int32_t e = TakeSocketFault(SocketCall::kGetHostByName)) return HostNotFound(e);
  std::shared_ptr<const Machine> machine = CurrentMachine();
  // A null or empty name asks for this machine itself.
  const std::string wanted = (name != nullptr && *name != '\0') ? name : machine->name();
  if (wanted.size() > 255) return HostNotFound(WSAHOST_NOT_FOUND);

  uint32_t numeric;
  // Numeric text is answered without a resolver and before any name is compared; the entry's name
  // is the text as the caller wrote it.
  if (ParseDotted(wanted.c_str(), &numeric)) return FillHost(wanted, {htonl(numeric)});

  const bool own_name = EqualsIgnoreCaseAscii(wanted, machine->name());
  if (own_name) {
    if (const uint32_t own = MachineAddress(); own != 0) return FillHost(machine->name(), {own});
  }
  // A listed address that does not parse is ignored and the search goes on. The machine's own name
  // also gets here when it has no fixed address.
  if (std::optional<std::string> listed = LookupHostAddress(wanted)) {
    if (ParseDotted(listed->c_str(), &numeric)) return FillHost(wanted, {htonl(numeric)});
  }

  std::vector<uint32_t> addresses;
  std::string canonical;
  if (own_name) {
    // The own computer name always resolves. A machine that binds all interfaces is reached
    // through its host's name (the computer name is only derived from it), else through the
    // loopback address.
    char host[256] = {};
    // The leading :: selects the system call instead of this namespace's gethostname, which would
    // return the computer name. Passing one byte less than the array keeps its last byte zero, so
    // a truncated name is still terminated.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' &&
        ResolveWithSystem(host, kMaxHostAddresses, &addresses, &canonical) == 0)
      return FillHost(machine->name(), addresses);
    return FillHost(machine->name(), {htonl(kInaddrLoopback)});
  }
  const int32_t error = ResolveWithSystem(wanted, kMaxHostAddresses, &addresses, &canonical);
  if (error != 0) return HostNotFound(error);
  return FillHost(canonical.empty() ? wanted : canonical, addresses);
}

int32_t gethostname(char* name, int32_t namelen) {
  std::shared_ptr<const Machine> machine = CurrentMachine();
  const std::string& own = machine->name();
  // The terminator must fit too: a name of 4 characters needs a namelen of at least 5. On failure
  // nothing is written to the buffer.
  if (name == nullptr || namelen < 0 || static_cast<size_t>(namelen) < own.size() + 1)
    return Fail(WSAEFAULT);
  std::memcpy(name, own.c_str(), own.size() + 1);
  return 0;
}

ULONG inet_addr(const char* cp) {
  uint32_t value;
  if (!ParseDotted(cp, &value)) return INADDR_NONE;
  return htonl(value);
}

char* inet_ntoa(in_addr in) {
  uint8_t b[4];
  std::memcpy(b, &in.s_addr, 4);
  std::snprintf(t_ntoa, sizeof t_ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return t_ntoa;
}

}  // namespace kel::winsock
