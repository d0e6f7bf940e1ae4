// Procedure 4: the connect request and its scrambled password.
#include "tsaresp/protocol/tsa_connect.h"

#include <cstdlib>
#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/util/pipe_scrambler.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"

uint32_t SendConnectRequest(RpcMessage* message, const char* service_name, const char* user_name,
                            const void* authentication) {
  const uint32_t count = authentication == nullptr ? 0 : AuthRecordCount(authentication);
  // n is sent as 16 bits, so 65,535 + 1 would become 0. The check stands before BeginMessage, when
  // nothing has been sent yet.
  if (count >= 0xFFFF) return kSmsErrInvalidParameter;
  const uint32_t n = count + 1;
  uint8_t* scrambled = static_cast<uint8_t*>(calloc(1, n));
  if (scrambled == nullptr) return kCmErrOutOfMemory;
  // calloc leaves the byte after the text zero, and that terminator is scrambled with the rest.
  if (count > 0) memcpy(scrambled, AuthRecordText(authentication), count);
  ScrambleBuffer(scrambled, n);

  message->BeginMessage(kSmApiConnectToTargetService);
  message->WriteString(service_name);
  message->WriteString(user_name);
  message->WriteUInt16(static_cast<uint16_t>(n));
  message->WriteBytes(scrambled, n);
  // explicit_bzero is not optimized away, as a memset just before free could be.
  explicit_bzero(scrambled, n);
  free(scrambled);
  const uint32_t rc = message->EndMessage();
  // Wiped only after EndMessage, which still needs the contents to send them.
  WipeMessageBuffer(message);
  return rc;
}

void TsaConnectRequest::Wipe() {
  if (authentication == nullptr) return;
  explicit_bzero(authentication, authentication_size);
  free(authentication);
  authentication = nullptr;
  authentication_size = 0;
}

uint32_t ReadConnectRequest(RpcMessage* message, TsaConnectRequest* request) {
  // Lets a request be read into again without leaking the earlier password's block.
  request->Wipe();
  uint32_t length = kTsaServiceNameChars;
  request->service_name[0] = '\0';
  message->ReadString(request->service_name, &length);
  length = kTsaUserNameChars;
  request->user_name[0] = '\0';
  message->ReadString(request->user_name, &length);
  uint16_t n = 0;
  uint32_t rc = message->ReadUInt16(&n);
  if (rc == 0) {
    // Two count bytes, n bytes and a zero byte: 7 for n = 4, and at most 65,538, which needs more
    // than 16 bits.
    request->authentication_size = 2u + n + 1u;
    request->authentication = static_cast<uint8_t*>(calloc(1, request->authentication_size));
    if (request->authentication == nullptr) {
      request->authentication_size = 0;
      rc = kCmErrOutOfMemory;
    } else {
      StoreLe16(request->authentication, n);
      rc = message->ReadBytes(request->authentication + 2, n);
      if (rc == 0) UnscrambleBuffer(request->authentication + 2, n);
    }
  }
  if (rc != 0) {
    // A password that did not come whole is not used.
    request->Wipe();
    // The message is finished and wiped on this path too, since it may hold part of the password.
    message->FinishRead();
    WipeMessageBuffer(message);
    return rc;
  }
  rc = FinishTsaRequest(message);
  WipeMessageBuffer(message);
  return rc;
}
