// MiniCmServer: a connection manager of the client tests' own, and the protocol object that
// reaches it.
//
// Each connection is a socket pair whose far end a thread serves: procedure 1 answers the
// configured version block, 2 the configured service names (those matching the name pattern
// exactly or all for "*"), 3 an empty reply for the configured service and then the real
// responder over the fake agent's table until the connection ends, an exception otherwise.
// It records every request it read, so a test sees what the client sent.
#ifndef CMGR_CLIENT_TESTDATA_MINI_CM_SERVER_H_
#define CMGR_CLIENT_TESTDATA_MINI_CM_SERVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmgr/net/net_protocol.h"
#include "cmgr/services/sm_version.h"
#include "nttsa/sms/sms_api.h"

class SMTransport;

class MiniCmServer {
 public:
  struct Options {
    _SMVersion version = {1, 0, 0, 4, 0, 0, "Windows NT"};
    std::vector<std::string> services = {"Fake File System"};
    // Procedure 2 answers with this exception code when not 0.
    uint32_t list_exception = 0;
    // Procedure 3 answers with this exception code for every service when not 0 (0xFFFFFFFF:
    // an exception carrying 0).
    uint32_t connect_exception = 0;
    _SMServiceApi* table = nullptr;  // the agent behind the responder
  };

  explicit MiniCmServer(Options options) : options_(std::move(options)) {}
  // Closes every connection and waits for its thread.
  ~MiniCmServer();

  // A new connection: the near end for the client (owned by the caller).
  SMTransport* Accept();
  // "procedure:field,field" for each request read, in order.
  std::vector<std::string> requests();
  Options& options() { return options_; }

 private:
  void Serve(SMTransport* transport);

  Options options_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<SMTransport*> far_ends_;
  std::vector<std::thread> threads_;
};

// A protocol whose Connect answers `code` (0: a new connection to `server`), and counts the
// hosts it was asked for.
class ScriptedProtocol : public NetProtocol {
 public:
  ScriptedProtocol(const char* name, uint32_t code, MiniCmServer* server)
      : name_(name), code_(code), server_(server) {}
  const char* GetName() override { return name_; }
  uint32_t Connect(const char* host, SMTransport** transport) override;
  uint32_t Listen(ListenerTransport** listener) override;

  std::vector<std::string> asked;

 private:
  const char* name_;
  uint32_t code_;
  MiniCmServer* server_;
};

#endif  // CMGR_CLIENT_TESTDATA_MINI_CM_SERVER_H_
