// The simulated NetWare file server: what an OS/2 agent needs of one.
//
// It runs on its own machine (its computer name is the server's name) and
//   - advertises itself in the network's SAP table as a file server (object type 4) at its
//     bindery socket, and withdraws the advertisement when it stops;
//   - answers bindery reads (bindery_protocol.h) on socket 0x0451: property NET_ADDRESS,
//     segment 1, of every file server of the SAP table, itself included;
//   - takes registrations on socket 0x908A: a 196-byte record in, a 32-bit 0 out, then waits
//     for the agent's orderly release; it keeps the current registrations in its table
//     (registration_table.h).
// Test options change how registrations are answered.
//
// Thread safety: Start and Stop from one thread; the server serves each connection on a
// thread of its own.
#ifndef PLATFORM_NETWARE_SERVER_FILE_SERVER_H_
#define PLATFORM_NETWARE_SERVER_FILE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel::netware {

struct FileServerOptions {
  uint32_t answer = 0;    // the 32-bit answer to a registration
  bool stall = false;     // never answer a registration (the connection stays open)
  bool drop = false;      // reset a registration's connection without an answer
  bool trailing = false;  // send data after the answer, before the release
};

class FileServer {
 public:
  explicit FileServer(FileServerOptions options) : options_(options) {}
  ~FileServer();

  // Advertises the server and starts listening. False (with a line on standard error) when a
  // socket cannot be bound or the advertisement cannot be made.
  bool Start();
  // Stops listening, withdraws the advertisement and waits for the connection threads.
  void Stop();
  const std::string& name() const { return name_; }

 private:
  void AcceptLoop(int listener, bool registrations);
  void ServeBindery(int sock);
  void ServeRegistration(int sock);
  void Record(const struct Registration& entry);

  const FileServerOptions options_;
  std::string name_;
  std::string owner_;
  std::string table_dir_;
  int bindery_listener_ = -1;
  int registration_listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread bindery_thread_, registration_thread_;
  std::mutex mu_;  // guards workers_ and the table
  std::vector<std::thread> workers_;
  bool advertised_ = false;
};

}  // namespace kel::netware

#endif  // PLATFORM_NETWARE_SERVER_FILE_SERVER_H_
