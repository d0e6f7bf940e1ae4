// libkeltestecho.so: a responder library for the connection manager's tests. Its responder
// really serves the connection it is given: every request comes back as a reply of the same
// procedure with the same payload, except
//   procedure 97: a long operation of the agent that lasts until a file exists: answers an
//                 empty reply at once (the operation has begun), waits until the path its
//                 payload holds (a string) names an existing file, then answers a second empty
//                 reply;
//   procedure 98: waits the milliseconds its payload's first 32-bit word gives, then answers
//                 an empty reply (a long operation of the agent);
//   procedure 99: answers the version block the responder was made with (70 bytes).
// Like a real responder it needs a table with the connect and release entries.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/services/sm_tsa_responder_base.h"
#include "cmgr/services/sm_version.h"
#include "cmgr/services/testdata/test_names.h"
#include "nttsa/sms/sms_api.h"
#include "platform/win32/module/module.h"

namespace {

class EchoResponder : public SMTsaResponderBase {
 public:
  EchoResponder(SMTransport* transport, const _SMVersion* version) : transport_(transport) {
    std::memset(&version_, 0, sizeof version_);
    if (version != nullptr) std::memcpy(&version_, version, sizeof version_);
  }
  uint32_t Run() override {
    uint32_t code = 0;
    std::unique_ptr<RpcMessage> message = RpcMessage::New(transport_, 4096, &code);
    if (!message) return code;
    for (;;) {
      uint16_t procedure = RpcMessage::kAnyProcedure;
      code = message->Receive(&procedure, true);
      if (code != 0) return code;
      std::vector<uint8_t> payload(65536);
      uint32_t count = 0;
      message->ReadRaw(payload.data(), static_cast<uint32_t>(payload.size()), &count);
      payload.resize(count);
      code = message->FinishRead();
      if (code != 0) return code;
      message->BeginMessage(procedure);
      if (procedure == 97 && count >= 4) {
        code = message->EndMessage();
        if (code != 0) return code;
        const uint32_t length = payload[0] | payload[1] << 8 | payload[2] << 16 |
                                static_cast<uint32_t>(payload[3]) << 24;
        const std::string path(reinterpret_cast<const char*>(payload.data()) + 4,
                               length <= count - 4 ? length : count - 4);
        while (access(path.c_str(), F_OK) != 0) usleep(2000);
        message->BeginMessage(procedure);
      } else if (procedure == 98 && count >= 4) {
        uint32_t ms = payload[0] | payload[1] << 8 | payload[2] << 16 |
                      static_cast<uint32_t>(payload[3]) << 24;
        usleep(ms * 1000);
      } else if (procedure == 99) {
        message->WriteBytes(&version_, sizeof version_);
      } else {
        message->WriteBytes(payload.data(), count);
      }
      code = message->EndMessage();
      if (code != 0) return code;
    }
  }

 private:
  SMTransport* transport_;
  _SMVersion version_;
};

SMTsaResponderBase* New(SMTransport* transport, _SMServiceApi* api, _SMVersion* version,
                        uint32_t* error) {
  bool connect = false, release = false;
  for (const _SMServiceApi* p = api; p != nullptr && p->entry != nullptr; ++p) {
    if (p->id == kSmApiConnectToTargetService) connect = true;
    if (p->id == kSmApiReleaseTargetService) release = true;
  }
  if (!connect || !release) {
    *error = connect ? kCmErrNoReleaseApi : kCmErrNoConnectApi;
    return nullptr;
  }
  *error = 0;
  return new EchoResponder(transport, version);
}

const KelModuleExport kExports[] = {
    {kResponderEntryName, reinterpret_cast<const void*>(&New)},
    {nullptr, nullptr},
};

}  // namespace

KEL_MODULE_EXPORTS(kExports)
