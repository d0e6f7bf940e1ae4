// SMTsaResponder: puts a target service agent on the network. It serves TsaProtocol over one
// connected transport: reads each request the backup engine sends, calls the matching entry of
// the agent's table and sends the reply under the same procedure number.
//
// The connection manager makes one when a connect-to-service request names a service whose
// record points to this library, runs it on the connection's own thread until the connection
// fails, then deletes it. It knows the responder only as SMTsaResponderBase (destructor, Run).
//
// Beyond the bare protocol the responder protects the agent:
//   - a second connect while a connection is open is refused with 0xFFFE0803, so the first
//     connection and its logon are never lost;
//   - failed connects are answered ever later and end the connection after a few
//     (connect_throttle.h);
//   - a request that ends before its plain fields is answered with the exception 0xFFFE0202
//     without calling the entry, except a close-data-set request without its handle, which is
//     served with handle 0 (tsa_request_reader.h);
//   - until a connect to the agent succeeds, the engine has 60 s for each request and 30 s to
//     finish one it began, or the transport is closed (DeadlineTransport); once connected it may
//     idle between requests as long as it likes.
//
// Ownership: the responder owns its message object, its data buffer and the kept resource list;
// the transport and the entry table belong to the caller and must outlive it. It never creates
// threads; only the platform's timer closes the transport, when a deadline passes.
#ifndef TSARESP_KELSMAPI_SM_TSA_RESPONDER_H_
#define TSARESP_KELSMAPI_SM_TSA_RESPONDER_H_

#include <cstdint>
#include <memory>

#include "cmgr/rpc/rpc_message.h"
#include "cmgr/services/sm_tsa_responder_base.h"
#include "cmgr/services/sm_version.h"
#include "cmgr/transport/deadline_transport.h"
#include "nttsa/sms/name_list.h"
#include "tsaresp/kelsmapi/connect_throttle.h"
#include "tsaresp/kelsmapi/tsa_entry_table.h"

class TsaRequestReader;

// The name under which kelsmapi exports SMTsaResponder::New, as service records spell it.
inline constexpr char kSmTsaResponderNewEntry[] =
    "?New@SMTsaResponder@@SAPAV1@PAVSMTransport@@PAU_SMServiceApi@@PAU_SMVersion@@PAK@Z";

class SMTsaResponder : public SMTsaResponderBase {
 public:
  static constexpr uint32_t kMessageBufferSize = 4096;
  static constexpr uint32_t kDataBufferSize = 65535;

  // Makes a responder serving `transport` from `api` with a copy of `version` (null: zeros).
  // Answers it with *error 0, or null with *error 0xFFFEFFFD (no memory), 0xFFFE0801 (no connect
  // entry), 0xFFFE0802 (no release entry) or the message object's code.
  static SMTsaResponder* New(SMTransport* transport, _SMServiceApi* api, _SMVersion* version,
                             uint32_t* error);

  // Releases an agent connection still open (entry 17), then frees what it owns.
  ~SMTsaResponder() override;

  // Serves requests until one cannot be received or read or a reply cannot be sent, or until
  // too many connects have failed; answers that code, never 0.
  uint32_t Run() override;

  SMTsaResponder(const SMTsaResponder&) = delete;
  SMTsaResponder& operator=(const SMTsaResponder&) = delete;

  uint32_t connection() const { return connection_; }

 private:
  SMTsaResponder() = default;

  // Serves one request whose header has been received; 0 when its reply went out.
  uint32_t Serve(uint16_t procedure);
  // The single-shot procedures, each reading its request and sending its reply.
  uint32_t ServeSingle(uint16_t procedure);
  uint32_t ServeConnect();
  uint32_t ServeScanBegin();
  uint32_t ServeScanEnd();
  uint32_t ServeScanNext();
  uint32_t ServeList(uint16_t procedure);
  uint32_t ServeRead();
  uint32_t ServeWrite();
  // Skips the rest of the request. True when it came whole: serve it. Otherwise *rc is what the
  // handler answers: the code that ends Run, or the send of the exception 0xFFFE0202 for a
  // request that ended before its plain fields.
  bool FinishRequest(TsaRequestReader* reader, uint16_t procedure, uint32_t* rc);
  void FreeKeptResources();

  TsaEntryTable entries_;
  uint8_t* data_buffer_ = nullptr;  // kDataBufferSize bytes, owned
  uint32_t data_buffer_size_ = kDataBufferSize;
  std::unique_ptr<DeadlineTransport> timed_;  // what message_ reads through
  std::unique_ptr<RpcMessage> message_;
  DataSetNameList* kept_resources_ = nullptr;  // owned; the last scan begin's resource list
  uint32_t connection_ = 0;                    // 0 while the engine holds no connection
  _SMVersion version_ = {};
  ConnectThrottle throttle_;
};

#endif  // TSARESP_KELSMAPI_SM_TSA_RESPONDER_H_
