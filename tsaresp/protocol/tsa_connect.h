// Procedure 4, ConnectToTargetService: the service and user names in the clear, then the
// password scrambled (cmgr/util/pipe_scrambler.h) behind a 16-bit count of its bytes.
//
// Request: str service name; str user name; 16-bit n; n scrambled bytes. Reply: none
// (SendEmptyReply / ReceiveEmptyReply).
//
// The password is clear text to anyone who knows the scrambler: every buffer it passes through
// here (copies, the message buffer) is wiped once it has been used, and nothing logs it.
#ifndef TSARESP_PROTOCOL_TSA_CONNECT_H_
#define TSARESP_PROTOCOL_TSA_CONNECT_H_

#include <cstdint>

#include "tsaresp/protocol/tsa_procedures.h"

// Requester: sends the caller's authentication record {16-bit count; text} as count + 1 bytes:
// the record's count bytes followed by one zero byte, so that the text always arrives
// terminated and nothing beyond the record is read. A count of 65,535 cannot be sent and answers
// 0xFFFDFFDD with nothing sent; a null record is sent as an empty password (n = 1).
uint32_t SendConnectRequest(RpcMessage* message, const char* service_name, const char* user_name,
                            const void* authentication);

// Responder: the request as the entry takes it. The destructor wipes and frees the password.
class TsaConnectRequest {
 public:
  TsaConnectRequest() = default;
  TsaConnectRequest(const TsaConnectRequest&) = delete;
  TsaConnectRequest& operator=(const TsaConnectRequest&) = delete;
  ~TsaConnectRequest() { Wipe(); }

  // Wipes and frees the authentication record now.
  void Wipe();

  char service_name[kTsaServiceNameChars + 1] = {};
  char user_name[kTsaUserNameChars + 1] = {};
  // The authentication record for the entry: {16-bit n; the n unscrambled bytes; one more zero
  // byte}, so that the text is always terminated. Null until read.
  uint8_t* authentication = nullptr;
  uint32_t authentication_size = 0;
};

// Reads the request, unscrambles the password in place and wipes the message buffer. A request
// that ends before its password count or inside the password is not answered: the result is the
// message's code. No memory: 0xFFFEFFFD.
uint32_t ReadConnectRequest(RpcMessage* message, TsaConnectRequest* request);

#endif  // TSARESP_PROTOCOL_TSA_CONNECT_H_
