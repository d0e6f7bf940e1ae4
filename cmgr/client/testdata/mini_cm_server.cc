/*
 * Plays another computer's connection manager inside the test process. A ScriptedProtocol either
 * answers its fixed code or takes one end of a socket pair from Accept, which starts a thread
 * running Serve on the other end. Serve logs each request, answers it from options_, and turns
 * into a TSA responder once a connect is accepted. mutex_ guards the log but not the options, so
 * tests change those only between requests.
 */
#include "cmgr/client/testdata/mini_cm_server.h"

#include <memory>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/net/protocol_queries.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/rpc/socket_pair_transport.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"

namespace {

// The limit of 256 leaves the last byte of the buffer for the terminator.
std::string ReadText(RpcMessage* m) {
  char text[257] = {};
  uint32_t length = 256;
  m->ReadString(text, &length);
  return text;
}

}  // namespace

MiniCmServer::~MiniCmServer() {
  {
    // The shutdown makes waiting threads fail their Receive and return. The lock ends before the
    // joins, because a thread still logging a request needs it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (SMTransport* t : far_ends_) t->Shutdown();
  }
  for (std::thread& t : threads_) t.join();
  // Only after the joins, since the threads use these transports to the end.
  for (SMTransport* t : far_ends_) delete t;
}

SMTransport* MiniCmServer::Accept() {
  std::unique_ptr<SocketPairTransport> near_end, far_end;
  if (!SocketPairTransport::MakePair(&near_end, &far_end)) return nullptr;
  SMTransport* serving = far_end.release();
  std::lock_guard<std::mutex> lock(mutex_);
  // The server keeps the far end; the near end goes to the caller.
  far_ends_.push_back(serving);
  threads_.emplace_back([this, serving] { Serve(serving); });
  return near_end.release();
}

std::vector<std::string> MiniCmServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void MiniCmServer::Serve(SMTransport* transport) {
  uint32_t error = 0;
  std::unique_ptr<RpcMessage> m = RpcMessage::New(transport, 4096, &error);
  while (true) {
    uint16_t procedure = RpcMessage::kAnyProcedure;
    if (m->Receive(&procedure, true) != 0) return;
    std::string request = std::to_string(procedure) + ":";
    std::string fields[3];
    if (procedure == cmgr::kCmProcListServices || procedure == cmgr::kCmProcConnect) {
      for (std::string& f : fields) f = ReadText(m.get());
      request += fields[0] + "," + fields[1] + "," + fields[2];
    }
    if (m->FinishRead() != 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Logged before the reply is sent, so a client whose call has returned finds its request in
      // the log.
      requests_.push_back(request);
    }
    m->BeginMessage(procedure);
    if (procedure == cmgr::kCmProcVersion) {
      cmgr::WriteVersionBlock(m.get(), options_.version);
    } else if (procedure == cmgr::kCmProcListServices) {
      if (options_.list_exception != 0) {
        m->WriteException(options_.list_exception);
      } else {
        for (const std::string& s : options_.services) {
          // Knows only "*" or the exact name; the type and version patterns are logged but do not
          // filter.
          if (fields[0] == "*" || fields[0] == s) m->WriteString(s.c_str());
        }
        m->WriteString("");
      }
    } else if (procedure == cmgr::kCmProcConnect) {
      bool known = false;
      for (const std::string& s : options_.services) known = known || s == fields[0];
      if (options_.connect_exception != 0) {
        // 0 in the option means no exception, so 0xFFFFFFFF stands for an exception that carries
        // code 0.
        m->WriteException(options_.connect_exception == 0xFFFFFFFF ? 0
                                                                   : options_.connect_exception);
      } else if (!known) {
        m->WriteException(kCmErrRegistryNoMoreRecords);
      } else {
        // The empty reply is the acceptance. It must be out before the responder takes over the
        // same transport.
        if (m->EndMessage() != 0) return;
        uint32_t code = 0;
        std::unique_ptr<SMTsaResponder> responder(
            SMTsaResponder::New(transport, options_.table, &options_.version, &code));
        if (responder != nullptr) responder->Run();
        // The connection does not return to this protocol, so the thread ends with the responder.
        return;
      }
    } else {
      m->BeginMessage(0xFFFF);
    }
    if (m->EndMessage() != 0) return;
  }
}

uint32_t ScriptedProtocol::Connect(const char* host, SMTransport** transport) {
  *transport = nullptr;
  // Noted before the code is answered, so tests also see the attempts that fail.
  asked.push_back(host);
  if (code_ != 0) return code_;
  *transport = server_->Accept();
  return *transport != nullptr ? 0 : kCmErrConnect;
}

uint32_t ScriptedProtocol::Listen(ListenerTransport** listener) {
  *listener = nullptr;
  return kCmErrListen;
}
