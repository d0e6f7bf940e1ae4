/*
 * Runs a small file server on two TCP listeners, one for bindery reads and one for agent
 * registrations. Start opens both, empties the registration table, advertises the server and then
 * launches one AcceptLoop thread per listener; each accepted connection gets a worker thread that
 * serves one exchange and closes its socket. Workers share the registration table, which Record
 * changes under mu_. Stop wakes the accept loops through a pipe and joins them before the workers,
 * then closes the descriptors and removes the advertisement.
 */
#include "platform/netware/server/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/ini_file.h"
#include "platform/core/machine.h"
#include "platform/ipx/ipx_address.h"
#include "platform/ipx/sap_table.h"
#include "platform/netware/bindery_protocol.h"
#include "platform/netware/registration_table.h"

namespace kel::netware {
namespace {

// How long a peer may take to send what it owes before the server gives up on it.
constexpr int kPeerLimitMs = 10000;

int Listen(uint32_t ipv4, uint16_t port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  const int one = 1;
  // Lets a restarted server bind its fixed ports while connections of the earlier run are still in
  // TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ipv4;
  sin.sin_port = htons(port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(sock, 16) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// Reads exactly `n` bytes, each piece within kPeerLimitMs. False on end, error or time-out.
bool ReadExact(int sock, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, kPeerLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = recv(sock, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int sock, const uint8_t* buf, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // send may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return; without it SIGPIPE would end the process.
    const ssize_t r = send(sock, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

// Reads and drops whatever the peer still sends until it releases (or kPeerLimitMs pass
// without a byte).
void DrainUntilRelease(int sock) {
  uint8_t buf[512];
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, kPeerLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t r = recv(sock, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

// A linger time of zero makes close discard unsent data and send a TCP reset, so the peer sees an
// abort instead of an orderly end.
void Reset(int sock) {
  const linger l{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(sock);
}

}  // namespace

FileServer::~FileServer() { Stop(); }

// The listeners are open before the advertisement is made, so a client that finds the entry can
// connect at once; the kernel queues it until the accept threads run. The failure paths call Stop,
// which copes with a half-started server.
bool FileServer::Start() {
  auto machine = CurrentMachine();
  name_ = machine->name();
  owner_ = machine->root();
  table_dir_ = RegistrationDirectory(machine->network_dir(), name_);
  in_addr a{};
  uint32_t ipv4 = htonl(INADDR_ANY);
  if (!machine->address().empty() && inet_pton(AF_INET, machine->address().c_str(), &a) == 1)
    ipv4 = a.s_addr;
  bindery_listener_ = Listen(ipv4, kBinderySocket);
  registration_listener_ = Listen(ipv4, kRegistrationSocket);
  if (bindery_listener_ < 0 || registration_listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kelnwsrv: cannot listen on the server's sockets: %s\n",
                 std::strerror(errno));
    Stop();
    return false;
  }
  // A table left by an earlier run of this server names agents that registered with that run.
  WriteRegistrations(table_dir_, {});

  ipx::SapEntry entry;
  entry.type = kFileServerObjectType;
  entry.name = name_;
  entry.owner = owner_;
  const SOCKADDR_IPX address = ipx::MakeIpxAddress(ipv4, htons(kBinderySocket));
  // The 12 bytes are network (4), node (6) and socket (2), the same layout ServeBindery later
  // copies into its reply.
  std::memcpy(entry.address, address.sa_netnum, 4);
  std::memcpy(entry.address + 4, address.sa_nodenum, 6);
  std::memcpy(entry.address + 10, &address.sa_socket, 2);
  ipx::SapTable table(machine->network_dir());
  // Clears an entry with the same type, name and owner, such as one left by a run that ended
  // without Stop, before the new one is added.
  table.Remove(entry.type, entry.name, entry.owner);
  const DWORD rc = table.Add(entry);
  if (rc != 0) {
    std::fprintf(stderr, "kelnwsrv: cannot advertise %s (error %u)\n", name_.c_str(), rc);
    Stop();
    return false;
  }
  advertised_ = true;
  bindery_thread_ = std::thread([this] { AcceptLoop(bindery_listener_, false); });
  registration_thread_ = std::thread([this] { AcceptLoop(registration_listener_, true); });
  return true;
}

// May be called repeatedly, as the destructor does after an explicit Stop: joined threads are no
// longer joinable, closed descriptors are -1 and advertised_ is false. stopping_ stays set, so an
// object serves for one Start.
void FileServer::Stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    // Nobody reads this byte, so the pipe stays readable and wakes both accept loops.
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  // The accept loops end first, so no worker can be added once the list has been swapped out
  // below.
  if (bindery_thread_.joinable()) bindery_thread_.join();
  if (registration_thread_.joinable()) registration_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  // Joined without holding mu_, because a worker in Record needs that lock to finish. Workers do
  // not watch the pipe, so this can last until their peers release or fall silent for
  // kPeerLimitMs.
  for (std::thread& t : workers) t.join();
  for (int* fd : {&bindery_listener_, &registration_listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (advertised_) {
    ipx::SapTable(CurrentMachine()->network_dir()).Remove(kFileServerObjectType, name_, owner_);
    advertised_ = false;
  }
}

// Waits without a time limit on the listener and the wake pipe together; the pipe is looked at
// first, so a stop wins over a waiting connection.
void FileServer::AcceptLoop(int listener, bool registrations) {
  while (!stopping_) {
    pollfd p[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) continue;
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, sock, registrations] {
      if (registrations) ServeRegistration(sock);
      else ServeBindery(sock);
    });
  }
}

// Serves one request per connection: a two-byte length, then the body. A frame over
// kMaxBinderyFrame or cut short is closed without an answer, while a complete one that does not
// decode is answered with kBadRequest.
void FileServer::ServeBindery(int sock) {
  uint8_t length[2];
  std::vector<uint8_t> body;
  BinderyReply reply;
  if (ReadExact(sock, length, 2)) {
    // Low byte first: the bytes 0x2C 0x01 mean 300.
    const size_t n = length[0] | (length[1] << 8);
    body.resize(n);
    BinderyRequest request;
    if (n <= kMaxBinderyFrame && ReadExact(sock, body.data(), n)) {
      if (!DecodeBinderyRequest(body.data(), n, &request)) {
        reply.completion = kBadRequest;
      } else if (!EqualsIgnoreCaseAscii(request.property_name, "NET_ADDRESS")) {
        reply.completion = kNoSuchProperty;
      } else if (request.segment != 1) {
        reply.completion = kNoSuchSegment;
      } else {
        // Stands unless the lookup succeeds, so a type other than file server and an unknown name
        // get the same answer.
        reply.completion = kNoSuchObject;
        if (request.object_type == kFileServerObjectType) {
          const auto found = ipx::SapTable(CurrentMachine()->network_dir())
                                 .Find(kFileServerObjectType, request.object_name);
          if (!found.empty()) {
            reply.completion = kBinderyOk;
            std::memcpy(reply.value, found.front().address, 12);
          }
        }
      }
      const std::vector<uint8_t> frame = EncodeBinderyReply(reply);
      WriteAll(sock, frame.data(), frame.size());
      DrainUntilRelease(sock);
    }
  }
  close(sock);
}

// Reads the whole record before looking at the test options. With drop or stall set, the record is
// neither stored nor answered.
void FileServer::ServeRegistration(int sock) {
  uint8_t record[kRegistrationRecordSize];
  if (!ReadExact(sock, record, sizeof record)) {
    close(sock);
    return;
  }
  if (options_.drop) {
    Reset(sock);
    return;
  }
  if (options_.stall) {
    DrainUntilRelease(sock);
    close(sock);
    return;
  }
  Registration entry;
  // The table is updated before the answer goes out, so an agent that has read the answer finds
  // its change already made.
  if (DecodeRegistrationRecord(record, sizeof record, &entry)) Record(entry);
  // The answer travels low byte first: 0x12345678 is sent as 78 56 34 12. The text after it goes
  // out only with the trailing option, making 12 bytes instead of 4.
  uint8_t answer[12] = {static_cast<uint8_t>(options_.answer),
                        static_cast<uint8_t>(options_.answer >> 8),
                        static_cast<uint8_t>(options_.answer >> 16),
                        static_cast<uint8_t>(options_.answer >> 24),
                        'T', 'R', 'A', 'I', 'L', 'I', 'N', 'G'};
  if (WriteAll(sock, answer, options_.trailing ? sizeof answer : 4)) {
    DrainUntilRelease(sock);
    shutdown(sock, SHUT_WR);
  }
  close(sock);
}

// mu_ covers the read, the change and the write together; otherwise two workers could start from
// the same table and one change would be lost. Names match without regard to case, so "AGENT1"
// replaces or withdraws "agent1".
void FileServer::Record(const Registration& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Registration> entries = ReadRegistrations(table_dir_);
  std::vector<Registration> kept;
  for (Registration& e : entries)
    if (!EqualsIgnoreCaseAscii(e.workstation, entry.workstation)) kept.push_back(std::move(e));
  if (entry.request == 0) kept.push_back(entry);
  WriteRegistrations(table_dir_, kept);
  std::printf("%s %s\n", entry.request == 0 ? "registered" : "withdrawn",
              entry.workstation.c_str());
  std::fflush(stdout);
}

}  // namespace kel::netware
