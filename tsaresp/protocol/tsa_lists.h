// The list procedures 8, 9 and 10: one request, one reply holding a whole list, built by the
// responder by calling an entry until it answers a code other than 0. No exception is ever sent
// for them; an entry's failure ends the list and is not reported.
//
//   8  request: str resource name;  loops over ScanSupportedNameSpaces;
//      reply: per name space 32-bit type, str name; then 32-bit 0, str "".
//   9  request: none (SendEmptyRequest); loops over ScanTargetServiceResource;
//      reply: per resource str name; then str "".
//   10 request: str name pattern;   loops over ScanTargetServiceName;
//      reply: per target service str name; then str "".
//
// A list holds at most kTsaListMaxEntries elements: the responder stops asking there (an entry
// that never ends its list cannot grow a reply without bound), and a reader refuses a longer
// reply with 0xFFFE0201.
#ifndef TSARESP_PROTOCOL_TSA_LISTS_H_
#define TSARESP_PROTOCOL_TSA_LISTS_H_

#include <cstdint>

#include "nttsa/sms/sms_api.h"
#include "tsaresp/protocol/tsa_procedures.h"

inline constexpr uint32_t kTsaListMaxEntries = 4096;

// Characters a reader keeps of each listed name.
inline constexpr uint32_t kTsaListNameSpaceChars = 30;
inline constexpr uint32_t kTsaListResourceChars = 30;
inline constexpr uint32_t kTsaListServiceChars = 48;

// ---- Requester ----
uint32_t SendListNameSpacesRequest(RpcMessage* message, const char* resource);
uint32_t SendListTargetServicesRequest(RpcMessage* message, const char* pattern);

// Receives one element of a list reply; `name_space_type` is 0 for procedures 9 and 10. A
// result other than 0 stops the reading and becomes the operation's result.
using TsaListSink = uint32_t (*)(void* context, int32_t name_space_type, const char* name);
// Receives the reply to `procedure` (8, 9 or 10) and hands each element to `sink` until the empty
// name that ends the list. Answers 0, the sink's failure, 0xFFFE0201 for a list longer than
// kTsaListMaxEntries, or the failures of ReceiveTsaReply and FinishTsaReply (0xFFFE0202 for a
// reply without its end marker).
uint32_t ReceiveListReply(RpcMessage* message, uint16_t procedure, TsaListSink sink, void* context);

// ---- Responder ----
// `resource`: kTsaResourceNameChars + 1 bytes; `pattern`: kTsaServiceNameChars + 1 bytes.
uint32_t ReadListNameSpacesRequest(RpcMessage* message, char* resource);
uint32_t ReadListTargetServicesRequest(RpcMessage* message, char* pattern);

// Builds and sends the whole reply, calling the entry with a list sequence starting at 0 and
// buffers of the entries' sizes. Answers the send's result.
uint32_t ServeListNameSpaces(RpcMessage* message, SMScanSupportedNameSpacesFn entry,
                             uint32_t connection, const char* resource);
uint32_t ServeListResources(RpcMessage* message, SMScanTargetServiceResourceFn entry,
                            uint32_t connection);
uint32_t ServeListTargetServices(RpcMessage* message, SMScanTargetServiceNameFn entry,
                                 uint32_t connection, const char* pattern);

#endif  // TSARESP_PROTOCOL_TSA_LISTS_H_
