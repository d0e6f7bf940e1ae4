// The raw-data procedures 16 (ReadDataSet) and 35 (WriteDataSet). Their data travel as fragment
// payload, not length-prefixed, and move through the responder's data buffer of
// kTsaDataBufferSize bytes, which bounds each entry call.
//
//   16 request: 32-bit data-set handle; 32-bit byte count wanted.
//      reply: zero or more full fragments of kTsaDataBufferSize data bytes, then a last fragment
//      that is shorter data, empty, or an exception (also after data already sent).
//   35 request: 32-bit data-set handle, then the data as the rest of the payload.
//      reply: none (SendEmptyReply), or an exception with the entry's code.
#ifndef TSARESP_PROTOCOL_TSA_RAW_DATA_H_
#define TSARESP_PROTOCOL_TSA_RAW_DATA_H_

#include <cstdint>

#include "nttsa/sms/sms_api.h"
#include "tsaresp/protocol/tsa_exchange.h"

inline constexpr uint32_t kTsaDataBufferSize = 65535;

// ---- 16 ----
uint32_t SendReadDataSetRequest(RpcMessage* message, uint32_t handle, uint32_t wanted);
// Receives the reply straight into `buffer` (not buffered first): at most `wanted` bytes, the
// count that came in *read (0 before anything else). Answers 0, the code of an exception reply
// (the data before it stay counted), or the message's failure.
// REQUIRES: `buffer` holds `wanted` bytes.
uint32_t ReceiveReadDataSetReply(RpcMessage* message, void* buffer, uint32_t wanted,
                                 uint32_t* read);

uint32_t ReadReadDataSetRequest(RpcMessage* message, uint32_t* handle, uint32_t* wanted);
// Builds and sends the reply: asks the entry for min(buffer_size, bytes still wanted) bytes at a
// time and sends what it delivers, ending at a short delivery, at 0 bytes, at the count wanted, or
// with an exception when the entry fails. A count the entry reports beyond what was asked is taken
// as what was asked. Answers the send's result.
// REQUIRES: `buffer` holds `buffer_size` bytes, buffer_size > 0.
uint32_t ServeReadDataSet(RpcMessage* message, SMReadDataSetFn entry, uint32_t connection,
                          uint32_t handle, uint32_t wanted, uint8_t* buffer, uint32_t buffer_size);

// ---- 35 ----
// Sends the handle and `count` bytes as the payload of one fragment.
uint32_t SendWriteDataSetRequest(RpcMessage* message, uint32_t handle, uint32_t count,
                                 const void* data);
// Reads the request and hands its data to the entry in pieces of up to `buffer_size` bytes,
// stopping at a shorter piece or when the entry fails (*entry_code, 0 when it never failed).
// Answers 0 when the reply is to be sent (SendEmptyReply with *entry_code), or the code with which
// the responder ends unanswered: a request that ends before its handle or cannot be read
// (0xFFFE0203 for a request flagged as an exception).
// REQUIRES: `buffer` holds `buffer_size` bytes, buffer_size > 0.
uint32_t ServeWriteDataSet(RpcMessage* message, SMWriteDataSetFn entry, uint32_t connection,
                           uint8_t* buffer, uint32_t buffer_size, uint32_t* entry_code);

#endif  // TSARESP_PROTOCOL_TSA_RAW_DATA_H_
