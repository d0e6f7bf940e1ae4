// TsaProtocol: the request and reply exchange between a TSA requester (the backup engine, or the
// remote requester) and a responder over one RpcMessage conversation.
//
// Each request is one message whose procedure number is the identifier of the TSA entry it asks
// for (nttsa/sms/sms_api.h), or one of the protocol's own numbers below; the reply is one message
// under the same number. When the entry answers a code other than 0 the reply is an exception
// reply carrying that code and no reply fields. A procedure the responder does not serve (2, 15,
// 26, 29, 0, 37 and above) is answered under kTsaProcUnserved with an empty payload.
//
// This file holds what every procedure shares; tsa_procedures.h, tsa_connect.h, tsa_lists.h and
// tsa_raw_data.h give each procedure's encoders and decoders, for both sides:
//   requester: Send<Procedure>Request, then Receive<Procedure>Reply (or ReceiveEmptyReply);
//   responder: after RpcMessage::Receive, Read<Procedure>Request, then Send<Procedure>Reply (or
//              SendEmptyReply), or one of the Serve functions that call the entry themselves.
// Read<Procedure>Request reads the fields and finishes the request (RpcMessage::FinishRead). Its
// result is 0, or the code with which the responder ends: the request is then not answered.
// A request that ends early in plain fields (numbers, strings) is not such a failure: the missing
// fields are zero or empty. Every string is kept to the length of the field it fills.
//
// Thread safety: none; one thread uses a conversation at a time.
#ifndef TSARESP_PROTOCOL_TSA_EXCHANGE_H_
#define TSARESP_PROTOCOL_TSA_EXCHANGE_H_

#include <cstdint>

class RpcMessage;

// The protocol's own procedures; the others are the entries' identifiers.
inline constexpr uint16_t kTsaProcListNameSpaces = 8;       // loop over ScanSupportedNameSpaces
inline constexpr uint16_t kTsaProcListResources = 9;        // loop over ScanTargetServiceResource
inline constexpr uint16_t kTsaProcListTargetServices = 10;  // loop over ScanTargetServiceName
inline constexpr uint16_t kTsaProcModuleVersion = 36;
inline constexpr uint16_t kTsaProcUnserved = 0xFFFF;

// What a requester answers for the procedures that are not part of the protocol (2
// CatDataSetName, 15 ParseDataSetName, 26 SeparateDataSetName): the remote requester answers
// 0xFFFE0301 and sends nothing; the local requester without a connection answers 888, a value
// of no code family that its callers rely on.
inline constexpr uint32_t kTsaRemoteNotInProtocol = 0xFFFE0301;
inline constexpr uint32_t kTsaLocalNameOperationUnconnected = 888;

// Whether a responder serves `procedure` (1, 3-14, 16-25, 27, 28, 30-36).
bool IsTsaServedProcedure(uint16_t procedure);

// ---- Requester side ----

// Receives the reply to `procedure` (with `prefetch`, its first fragment is buffered at once).
// 0: read the reply fields, then call FinishTsaReply. Otherwise the reply has been skipped and the
// result is the operation's answer: the code an exception reply carries, 0xFFFE0204 for a reply
// under another procedure, or the transport's code.
uint32_t ReceiveTsaReply(RpcMessage* message, uint16_t procedure, bool prefetch);
// Skips the rest of the reply. Answers the first failure of reading its fields (0xFFFE0202 for a
// reply cut short; the carried code when an exception fragment came after data), else 0 or the
// transport's code.
uint32_t FinishTsaReply(RpcMessage* message);
// Sends a request without fields.
uint32_t SendEmptyRequest(RpcMessage* message, uint16_t procedure);
// Receives a reply without fields: 0 or the operation's failure as ReceiveTsaReply says.
uint32_t ReceiveEmptyReply(RpcMessage* message, uint16_t procedure);

// ---- Responder side ----

// Finishes reading a request without fields (or one whose fields are not used).
uint32_t FinishTsaRequest(RpcMessage* message);
// Sends the reply without fields to `procedure`: an exception reply when `code` is not 0.
uint32_t SendEmptyReply(RpcMessage* message, uint16_t procedure, uint32_t code);
// Skips the request and answers it under kTsaProcUnserved with an empty payload.
uint32_t SendUnservedReply(RpcMessage* message);

// Clears the message's whole buffer, so that nothing a secret passed through stays in it.
// REQUIRES: no message is being read or written (after FinishRead or EndMessage); the message
// is left ready for BeginMessage or Receive.
void WipeMessageBuffer(RpcMessage* message);

#endif  // TSARESP_PROTOCOL_TSA_EXCHANGE_H_
