// The list procedures 8, 9 and 10.
#include "tsaresp/protocol/tsa_lists.h"

#include <cstring>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/rpc/rpc_message.h"

namespace {

// Stops one byte before the end of the buffer, so a name that fills it without a terminator is
// sent cut by one: 49 filled bytes go out as 48 characters.
void WriteBufferText(RpcMessage* message, const char* text, uint32_t buffer_size) {
  message->WriteString(text, static_cast<uint32_t>(strnlen(text, buffer_size - 1)));
}

// Keeps at most `max` characters, so `text` needs max + 1 bytes. The read itself is not checked;
// `text` is emptied first and the result is that of finishing the request.
uint32_t ReadOneString(RpcMessage* message, char* text, uint32_t max) {
  text[0] = '\0';
  uint32_t length = max;
  message->ReadString(text, &length);
  return FinishTsaRequest(message);
}

uint32_t SendOneString(RpcMessage* message, uint16_t procedure, const char* text) {
  message->BeginMessage(procedure);
  message->WriteString(text);
  return message->EndMessage();
}

}  // namespace

uint32_t SendListNameSpacesRequest(RpcMessage* message, const char* resource) {
  return SendOneString(message, kTsaProcListNameSpaces, resource);
}

uint32_t SendListTargetServicesRequest(RpcMessage* message, const char* pattern) {
  return SendOneString(message, kTsaProcListTargetServices, pattern);
}

uint32_t ReceiveListReply(RpcMessage* message, uint16_t procedure, TsaListSink sink,
                          void* context) {
  uint32_t rc = ReceiveTsaReply(message, procedure, true);
  if (rc != 0) return rc;
  const bool typed = procedure == kTsaProcListNameSpaces;
  // Whichever limit is chosen must fit `name` below, which is sized for the larger one.
  const uint32_t max =
      procedure == kTsaProcListTargetServices ? kTsaListServiceChars : kTsaListNameSpaceChars;
  char name[kTsaListServiceChars + 1];
  for (uint32_t count = 0;; ++count) {
    uint32_t type = 0;
    // Not checked here: a failed read stays in the message's status and comes out through
    // FinishTsaReply.
    if (typed) message->ReadUInt32(&type);
    name[0] = '\0';
    uint32_t length = max;
    if (message->ReadString(name, &length) != 0) break;  // FinishTsaReply reports it
    if (name[0] == '\0') break;
    // Tested after the end marker, so exactly kTsaListMaxEntries names followed by the marker are
    // accepted, while one name more is refused before the sink sees it.
    if (count == kTsaListMaxEntries) {
      rc = kCmErrRpcTooLarge;
      break;
    }
    rc = sink(context, static_cast<int32_t>(type), name);
    if (rc != 0) break;
  }
  // Reached from every way out of the loop, so the rest of the reply is skipped even when the sink
  // stopped early. The loop's own failure takes precedence over the result of finishing.
  const uint32_t finish = FinishTsaReply(message);
  return rc != 0 ? rc : finish;
}

uint32_t ReadListNameSpacesRequest(RpcMessage* message, char* resource) {
  return ReadOneString(message, resource, kTsaResourceNameChars);
}

uint32_t ReadListTargetServicesRequest(RpcMessage* message, char* pattern) {
  return ReadOneString(message, pattern, kTsaServiceNameChars);
}

uint32_t ServeListNameSpaces(RpcMessage* message, SMScanSupportedNameSpacesFn entry,
                             uint32_t connection, const char* resource) {
  message->BeginMessage(kTsaProcListNameSpaces);
  uint32_t sequence = 0;
  for (uint32_t i = 0; i < kTsaListMaxEntries && message->status() == 0; ++i) {
    int32_t type = 0;
    // Cleared for each element, so nothing of a longer earlier name can follow a shorter one.
    char name[kTsaNameSpaceNameBuffer] = {};
    if (entry(connection, &sequence, resource, &type, name) != 0) break;
    message->WriteUInt32(static_cast<uint32_t>(type));
    WriteBufferText(message, name, sizeof(name));
  }
  // The end marker needs a type as well, because the reader takes a type before each name of this
  // procedure.
  message->WriteUInt32(0);
  message->WriteString("");
  return message->EndMessage();
}

uint32_t ServeListResources(RpcMessage* message, SMScanTargetServiceResourceFn entry,
                            uint32_t connection) {
  message->BeginMessage(kTsaProcListResources);
  uint32_t sequence = 0;
  // The entry moves `sequence` on; `i` only bounds the calls. A failed write ends the loop too,
  // and EndMessage gives the result.
  for (uint32_t i = 0; i < kTsaListMaxEntries && message->status() == 0; ++i) {
    char name[kTsaResourceNameBuffer] = {};
    if (entry(connection, &sequence, name) != 0) break;
    WriteBufferText(message, name, sizeof(name));
  }
  message->WriteString("");
  return message->EndMessage();
}

uint32_t ServeListTargetServices(RpcMessage* message, SMScanTargetServiceNameFn entry,
                                 uint32_t connection, const char* pattern) {
  message->BeginMessage(kTsaProcListTargetServices);
  uint32_t sequence = 0;
  for (uint32_t i = 0; i < kTsaListMaxEntries && message->status() == 0; ++i) {
    char name[kTsaServiceNameBuffer] = {};
    // A code on the first call leaves just the end marker, which the requester reads as an empty
    // list.
    if (entry(connection, &sequence, pattern, name) != 0) break;
    WriteBufferText(message, name, sizeof(name));
  }
  message->WriteString("");
  return message->EndMessage();
}
