// Feeds arbitrary bytes, as the request stream of one connection, to a TSA responder serving
// the fake agent. Whatever arrives, the responder must answer or end with a code, stay within
// its buffers and leave nothing behind; deleting it releases an agent connection still open.
// An odd first byte puts a valid connect request in front, so that the procedures that need a
// connection are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/rpc_message.h"
#include "nttsa/sms/sms_api.h"
#include "platform/core/clock.h"
#include "tsaresp/kelsmapi/sm_tsa_responder.h"
#include "tsaresp/kelsmapi/testdata/fake_tsa.h"
#include "tsaresp/protocol/tsa_connect.h"

extern "C" const void* KelModuleLookup(const char* name);

namespace {

// Takes what the responder sends without keeping it, and fails once a reply stream grows past
// what any test input could ask for in earnest (a read of an endless data set).
class SinkTransport : public MemoryTransport {
 public:
  SinkTransport(const uint8_t* data, size_t size) : MemoryTransport(data, size) {}
  uint32_t Send(const void*, uint32_t length, uint32_t* sent) override {
    if (sent != nullptr) *sent = 0;
    total_ += length;
    if (total_ > (4u << 20)) return 0xFFFE0709;
    if (sent != nullptr) *sent = length;
    return 0;
  }

 private:
  uint64_t total_ = 0;
};

_SMServiceApi* g_table = nullptr;
std::vector<uint8_t> g_connect;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed connects wait; here the clock runs so fast that they do not.
  kel::SetTimeScale(1u << 24);
  using TableFunction = _SMServiceApi* (*)();
  auto table = reinterpret_cast<TableFunction>(
      const_cast<void*>(KelModuleLookup(kFakeTsaApiTableEntry)));
  g_table = table();
  MemoryTransport out;
  uint32_t error = 0;
  auto message = RpcMessage::New(&out, 4096, &error);
  const uint8_t password[] = {6, 0, 's', 'e', 'c', 'r', 'e', 't'};
  SendConnectRequest(message.get(), "FAKE", kFakeTsaUser, password);
  g_connect = out.sent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> input;
  if (data[0] & 1) input = g_connect;
  input.insert(input.end(), data + 1, data + size);
  SinkTransport transport(input.data(), input.size());
  uint32_t error = 0;
  std::unique_ptr<SMTsaResponder> responder(
      SMTsaResponder::New(&transport, g_table, nullptr, &error));
  if (responder == nullptr) abort();
  if (responder->Run() == 0) abort();  // Run never answers success
  return 0;
}
