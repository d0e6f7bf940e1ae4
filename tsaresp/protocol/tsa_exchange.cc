// What every TsaProtocol procedure shares.
#include "tsaresp/protocol/tsa_exchange.h"

#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"

bool IsTsaServedProcedure(uint16_t procedure) {
  // Rejects 0 and everything past the highest protocol number before the gaps are checked: 37
  // fails here, 29 passes here and fails on the next line, 28 passes both.
  if (procedure == 0 || procedure > kTsaProcModuleVersion) return false;
  return procedure != 2 && procedure != 15 && procedure != 26 && procedure != 29;
}

uint32_t ReceiveTsaReply(RpcMessage* message, uint16_t procedure, bool prefetch) {
  // Receive gets the expected number through this variable, so a reply under another one,
  // kTsaProcUnserved included, comes back as a failure and not as fields to read.
  uint16_t received = procedure;
  const uint32_t rc = message->Receive(&received, prefetch);
  if (rc == 0) return 0;
  if (rc == kCmErrRpcException) {
    const uint32_t code = message->ReadException();
    message->FinishRead();
    return code;
  }
  message->FinishRead();
  return rc;
}

uint32_t FinishTsaReply(RpcMessage* message) {
  // The status is taken before FinishRead so that a field that failed to read is reported ahead of
  // whatever skipping the rest returns.
  const uint32_t rc = message->status();
  if (rc == kCmErrRpcException) {
    const uint32_t code = message->ReadException();
    message->FinishRead();
    return code;
  }
  const uint32_t finish = message->FinishRead();
  return rc != 0 ? rc : finish;
}

uint32_t SendEmptyRequest(RpcMessage* message, uint16_t procedure) {
  message->BeginMessage(procedure);
  return message->EndMessage();
}

uint32_t ReceiveEmptyReply(RpcMessage* message, uint16_t procedure) {
  const uint32_t rc = ReceiveTsaReply(message, procedure, true);
  return rc != 0 ? rc : FinishTsaReply(message);
}

uint32_t FinishTsaRequest(RpcMessage* message) { return message->FinishRead(); }

uint32_t SendEmptyReply(RpcMessage* message, uint16_t procedure, uint32_t code) {
  message->BeginMessage(procedure);
  if (code != 0) message->WriteException(code);
  return message->EndMessage();
}

uint32_t SendUnservedReply(RpcMessage* message) {
  // The request is drained before the answer is begun; if that fails, nothing is sent.
  const uint32_t rc = message->FinishRead();
  if (rc != 0) return rc;
  message->BeginMessage(kTsaProcUnserved);
  return message->EndMessage();
}

void WipeMessageBuffer(RpcMessage* message) { message->WipeBuffer(); }
