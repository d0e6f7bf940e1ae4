// The raw-data procedures 16 and 35.
#include "tsaresp/protocol/tsa_raw_data.h"

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"

uint32_t SendReadDataSetRequest(RpcMessage* message, uint32_t handle, uint32_t wanted) {
  message->BeginMessage(kSmApiReadDataSet);
  message->WriteUInt32(handle);
  message->WriteUInt32(wanted);
  return message->EndMessage();
}

uint32_t ReceiveReadDataSetReply(RpcMessage* message, void* buffer, uint32_t wanted,
                                 uint32_t* read) {
  *read = 0;
  // On failure here *read is still 0 and nothing has been put in the buffer by this function.
  const uint32_t rc = ReceiveTsaReply(message, kSmApiReadDataSet, false);
  if (rc != 0) return rc;
  uint32_t count = 0;
  // The count is taken before the finish, whose result is the one answered, so data ahead of an
  // exception stays counted.
  message->ReadRaw(buffer, wanted, &count);
  *read = count;
  return FinishTsaReply(message);
}

uint32_t ReadReadDataSetRequest(RpcMessage* message, uint32_t* handle, uint32_t* wanted) {
  *handle = 0;
  *wanted = 0;
  message->ReadUInt32(handle);
  message->ReadUInt32(wanted);
  return FinishTsaRequest(message);
}

uint32_t ServeReadDataSet(RpcMessage* message, SMReadDataSetFn entry, uint32_t connection,
                          uint32_t handle, uint32_t wanted, uint8_t* buffer, uint32_t buffer_size) {
  message->BeginMessage(kSmApiReadDataSet);
  while (wanted > 0) {
    // With 250000 wanted and a 65535-byte buffer the asks run 65535 three times, then 53395.
    const uint32_t ask = wanted < buffer_size ? wanted : buffer_size;
    uint32_t got = 0;
    const uint32_t code = entry(connection, handle, ask, &got, buffer);
    if (code != 0) {
      message->WriteException(code);
      break;
    }
    // The entry cannot make the reply carry more than the buffer holds.
    if (got > ask) got = ask;
    if (got == ask) {
      // A full piece goes out as a continued fragment, so a closing one must follow even when
      // nothing more is wanted. Full is measured against the ask: 500 of 500 is sent this way too.
      if (message->SendFragment(buffer, got) != 0) return message->status();
      // Cannot wrap, since got equals ask, which is at most wanted.
      wanted -= got;
    } else {
      if (got > 0) return message->EndMessage(buffer, got);
      break;
    }
  }
  return message->EndMessage();
}

uint32_t SendWriteDataSetRequest(RpcMessage* message, uint32_t handle, uint32_t count,
                                 const void* data) {
  message->BeginMessage(kSmApiWriteDataSet);
  message->WriteUInt32(handle);
  return message->EndMessage(data, count);
}

uint32_t ServeWriteDataSet(RpcMessage* message, SMWriteDataSetFn entry, uint32_t connection,
                           uint8_t* buffer, uint32_t buffer_size, uint32_t* entry_code) {
  *entry_code = 0;
  uint32_t handle = 0;
  uint32_t failure = message->ReadUInt32(&handle);
  while (failure == 0) {
    uint32_t count = 0;
    // One read may span fragments: 70000 bytes sent as 1000 and 69000 arrive as pieces of 65535
    // and 4465.
    failure = message->ReadRaw(buffer, buffer_size, &count);
    if (failure != 0) break;
    if (count > 0) {
      *entry_code = entry(connection, handle, count, buffer);
      if (*entry_code != 0) break;
    }
    // After an exact multiple, only a further read of 0 bytes shows the end.
    if (count < buffer_size) break;
  }
  // FinishRead clears an exception or end-of-message state: the failure is kept from before.
  const uint32_t finish = message->FinishRead();
  // An entry's failure does not show here; it leaves through *entry_code, with the result still
  // telling whether the request could be read.
  return failure != 0 ? failure : finish;
}
