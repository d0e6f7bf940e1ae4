/*
 * Serves one client's requests by calling a table of agent entries and sending back what they
 * return. New builds the object, and Run then loops: it receives a request into message_ and
 * passes its procedure number to Serve, which picks a handler. A handler takes the fields from the
 * message, calls the entry, mostly with connection_, and replies through the same message. A
 * handler's return value concerns the link and not the agent: 0 keeps the loop going and anything
 * else ends Run, while an agent's error code normally travels in the reply. Besides connection_,
 * the resource list of a scan and one data buffer live on between requests.
 */
#include "tsaresp/kelsmapi/sm_tsa_responder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "nttsa/sms/sms_api.h"
#include "nttsa/sms/sms_codes.h"
#include "tsaresp/kelsmapi/tsa_request_reader.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"
#include "tsaresp/protocol/tsa_connect.h"
#include "tsaresp/protocol/tsa_exchange.h"
#include "tsaresp/protocol/tsa_lists.h"
#include "tsaresp/protocol/tsa_procedures.h"
#include "tsaresp/protocol/tsa_raw_data.h"

namespace {

// The list loops of a table without the entry they walk: the list is empty.
uint32_t NoNameSpaces(uint32_t, uint32_t*, const char*, int32_t*, char*) {
  // The outputs stay untouched. The signature must match the entry type, because ServeList chooses
  // between this function and the table's entry in one expression.
  return kCmErrApiNotSupported;
}
uint32_t NoResources(uint32_t, uint32_t*, char*) { return kCmErrApiNotSupported; }
uint32_t NoServiceNames(uint32_t, uint32_t*, const char*, char*) { return kCmErrApiNotSupported; }

}  // namespace

// Returns a complete object with *error 0, or null with the reason in *error. Each step runs only
// if those before it left *error at 0, so the first failure is the one reported.
SMTsaResponder* SMTsaResponder::New(SMTransport* transport, _SMServiceApi* api,
                                    _SMVersion* version, uint32_t* error) {
  SMTsaResponder* responder = new (std::nothrow) SMTsaResponder();
  if (responder == nullptr) {
    *error = kCmErrOutOfMemory;
    return nullptr;
  }
  *error = 0;
  // The version is copied, so the caller's record need not outlive this call.
  if (version != nullptr) responder->version_ = *version;
  *error = responder->entries_.Adopt(api);
  if (*error == 0) {
    responder->timed_.reset(new (std::nothrow) DeadlineTransport(transport));
    if (responder->timed_ == nullptr) *error = kCmErrOutOfMemory;
  }
  // The message reads and writes through timed_, not through the bare transport, so the deadline
  // applies to it. timed_ must therefore exist first.
  if (*error == 0) {
    responder->message_ = RpcMessage::New(responder->timed_.get(), kMessageBufferSize, error);
  }
  if (*error == 0) {
    responder->data_buffer_ = static_cast<uint8_t*>(malloc(kDataBufferSize));
    if (responder->data_buffer_ == nullptr) *error = kCmErrOutOfMemory;
  }
  if (*error != 0) {
    // The destructor runs here on a half-built object, so it has to cope with members that are
    // still null; free accepts a null pointer.
    delete responder;
    return nullptr;
  }
  return responder;
}

// A client may go away without releasing, so a connection that is still open is released here. The
// destructor's body runs before the members are destroyed, so entries_ can still be called.
SMTsaResponder::~SMTsaResponder() {
  if (connection_ != 0) {
    entries_.Call<SMReleaseTargetServiceFn>(kSmApiReleaseTargetService, &connection_);
  }
  FreeKeptResources();
  free(data_buffer_);
}

// Nulling the pointer lets this run again with nothing kept, as when a failed scan step is
// followed by a scan end, and keeps the next scan begin from reusing freed memory.
void SMTsaResponder::FreeKeptResources() {
  free(kept_resources_);
  kept_resources_ = nullptr;
}

// There is no way out with 0: the loop ends only on a non-zero code from Receive or Serve, or on
// an exception.
uint32_t SMTsaResponder::Run() {
  try {
    while (true) {
      uint16_t procedure = RpcMessage::kAnyProcedure;
      // This has to come before each Receive, as it tells the deadline transport that the wait for
      // a new request starts now.
      timed_->AwaitRequest();
      uint32_t rc = message_->Receive(&procedure, true);
      // Serve runs only on a message that was received; a receive error goes straight to the
      // return below.
      if (rc == 0) rc = Serve(procedure);
      if (rc != 0) return rc;
    }
  } catch (...) {
    // Nothing of ours throws; an allocation inside the standard library might. The connection
    // ends as on a failed read.
    return kCmErrOutOfMemory;
  }
}

uint32_t SMTsaResponder::Serve(uint16_t procedure) {
  // Numbers outside the served set are turned away first, so the default case below gets only
  // served procedures that have no handler of their own.
  if (!IsTsaServedProcedure(procedure)) return SendUnservedReply(message_.get());
  switch (procedure) {
    case kSmApiConnectToTargetService:
      return ServeConnect();
    case kTsaProcListNameSpaces:
    case kTsaProcListResources:
    case kTsaProcListTargetServices:
      return ServeList(procedure);
    case kSmApiReadDataSet:
      return ServeRead();
    case kSmApiWriteDataSet:
      return ServeWrite();
    case kSmApiScanDataSetBegin:
      return ServeScanBegin();
    case kSmApiScanDataSetEnd:
      return ServeScanEnd();
    case kSmApiScanNextDataSet:
      return ServeScanNext();
    case kTsaProcModuleVersion: {
      // The request is finished before the reply although no field of it is used. No connection is
      // needed for this procedure.
      const uint32_t rc = FinishTsaRequest(message_.get());
      if (rc != 0) return rc;
      return SendModuleVersionReply(message_.get(), &version_);
    }
    default:
      return ServeSingle(procedure);
  }
}

// Ends the reading of a request. On true the fields are complete and the handler may go on. On
// false the handler must free what it holds and return *rc as it is: after a failed read that is
// the error which ends the connection, and after a request that was too short it is the result of
// sending the refusal, so 0 lets the client go on.
bool SMTsaResponder::FinishRequest(TsaRequestReader* reader, uint16_t procedure, uint32_t* rc) {
  switch (reader->Finish(rc)) {
    case TsaRequestReader::Outcome::kFailed:
      return false;
    case TsaRequestReader::Outcome::kShort:
      *rc = SendEmptyReply(message_.get(), procedure, kCmErrRpcEndOfMessage);
      return false;
    case TsaRequestReader::Outcome::kWhole:
      break;
  }
  return true;
}

uint32_t SMTsaResponder::ServeConnect() {
  RpcMessage* m = message_.get();
  TsaConnectRequest request;
  uint32_t rc = ReadConnectRequest(m, &request);
  if (rc != 0) return rc;
  // This check comes after the request has been read, so the refusal answers a consumed message
  // and the client can carry on with its open connection.
  if (connection_ != 0) {
    // Replacing the handle would lose the open connection and the logon behind it.
    request.Wipe();
    return SendEmptyReply(m, kSmApiConnectToTargetService, kCmErrAlreadyConnected);
  }
  // The entry gets the address of connection_ and stores the new handle there; later requests pass
  // that value.
  const uint32_t code = entries_.Call<SMConnectToTargetServiceFn>(
      kSmApiConnectToTargetService, &connection_, static_cast<const char*>(request.service_name),
      static_cast<const char*>(request.user_name),
      static_cast<const void*>(request.authentication));
  // The logon data are wiped right after their only use and before the branches, so that no way
  // out leaves them in memory.
  request.Wipe();
  if (code == 0) {
    throttle_.OnSuccess();
    // Connected: from now on the engine waits for its operator as long as it must.
    timed_->Disarm();
    return SendEmptyReply(m, kSmApiConnectToTargetService, 0);
  }
  // Each failed logon counts. While this is false the client gets the code and may try again on
  // the same link; once it is true, the reply still goes out first and the code is then returned,
  // which ends Run.
  const bool close = throttle_.OnFailure();
  rc = SendEmptyReply(m, kSmApiConnectToTargetService, code);
  if (rc != 0) return rc;
  return close ? code : 0;
}

// Answers a whole list with one request by handing a scan entry to a list loop. Only two of the
// three procedures carry a text; the resource list has no fields, so nothing is read for it.
uint32_t SMTsaResponder::ServeList(uint16_t procedure) {
  RpcMessage* m = message_.get();
  TsaRequestReader reader(m);
  char text[kTsaServiceNameChars + 1] = {};
  if (procedure == kTsaProcListNameSpaces) reader.Text(text, kTsaResourceNameChars);
  if (procedure == kTsaProcListTargetServices) reader.Text(text, kTsaServiceNameChars);
  uint32_t rc = 0;
  if (!FinishRequest(&reader, procedure, &rc)) return rc;
  if (procedure == kTsaProcListNameSpaces) {
    // A missing entry is replaced and not refused here, so the client still gets a reply in the
    // form of a list.
    auto entry = entries_.Get<SMScanSupportedNameSpacesFn>(kSmApiScanSupportedNameSpaces);
    return ServeListNameSpaces(m, entry != nullptr ? entry : &NoNameSpaces, connection_, text);
  }
  if (procedure == kTsaProcListResources) {
    auto entry = entries_.Get<SMScanTargetServiceResourceFn>(kSmApiScanTargetServiceResource);
    return ServeListResources(m, entry != nullptr ? entry : &NoResources, connection_);
  }
  auto entry = entries_.Get<SMScanTargetServiceNameFn>(kSmApiScanTargetServiceName);
  return ServeListTargetServices(m, entry != nullptr ? entry : &NoServiceNames, connection_, text);
}

uint32_t SMTsaResponder::ServeRead() {
  RpcMessage* m = message_.get();
  TsaRequestReader reader(m);
  // One statement for each field keeps the wire order. The reader reports trouble only when it is
  // finished, so neither value may be used before FinishRequest returns true.
  const uint32_t handle = reader.U32();
  const uint32_t wanted = reader.U32();
  uint32_t rc = 0;
  if (!FinishRequest(&reader, kSmApiReadDataSet, &rc)) return rc;
  auto entry = entries_.Get<SMReadDataSetFn>(kSmApiReadDataSet);
  if (entry == nullptr) return SendEmptyReply(m, kSmApiReadDataSet, kCmErrApiNotSupported);
  // The one data buffer serves both reads and writes, which works because Run handles one request
  // at a time.
  return ServeReadDataSet(m, entry, connection_, handle, wanted, data_buffer_, data_buffer_size_);
}

uint32_t SMTsaResponder::ServeWrite() {
  RpcMessage* m = message_.get();
  // The entry is looked up before anything is read, since without it there is no use in taking in
  // the data.
  auto entry = entries_.Get<SMWriteDataSetFn>(kSmApiWriteDataSet);
  if (entry == nullptr) {
    // The data are skipped unread; a request that cannot even be skipped ends the connection.
    const uint32_t rc = m->FinishRead();
    if (rc != 0) return rc;
    return SendEmptyReply(m, kSmApiWriteDataSet, kCmErrApiNotSupported);
  }
  // Two results are kept apart: rc says whether the link still works and ends the connection if
  // not, while entry_code is the agent's answer and goes into the reply.
  uint32_t entry_code = 0;
  const uint32_t rc =
      ServeWriteDataSet(m, entry, connection_, data_buffer_, data_buffer_size_, &entry_code);
  if (rc != 0) return rc;
  return SendEmptyReply(m, kSmApiWriteDataSet, entry_code);
}

// Starts a scan. The fields must be read in this order: resource list, optional control record,
// optional selection, and the wish for information. The resource list stays in kept_resources_
// after the reply, until a scan end or a failed scan step; the control record and the selection
// last only for this call.
uint32_t SMTsaResponder::ServeScanBegin() {
  RpcMessage* m = message_.get();
  TsaRequestReader reader(m);
  // The kept list's buffer is reused; a list that cannot be read is freed and nulled.
  reader.NameList(&kept_resources_);
  // Both start as null because they are freed on every path, also when reading stopped before
  // them.
  ScanControl* control = nullptr;
  DataSetNameList* selection = nullptr;
  reader.Optional(&control, &ReadScanControlItem);
  reader.Optional(&selection, &ReadDataSetNameListItem);
  const uint16_t want_information = reader.U16();
  uint32_t rc = 0;
  if (!FinishRequest(&reader, kSmApiScanDataSetBegin, &rc)) {
    free(control);
    free(selection);
    return rc;
  }
  uint32_t sequence = 0;
  ScanInformation* information = nullptr;
  DataSetNameList* name = nullptr;
  // Only the value 1 asks for information. For 0, 2 or anything else the entry gets a null address
  // and so has nowhere to put a record.
  const uint32_t code = entries_.Call<SMScanDataSetBeginFn>(
      kSmApiScanDataSetBegin, connection_, kept_resources_, control, selection, &sequence,
      want_information == 1 ? &information : static_cast<ScanInformation**>(nullptr), &name);
  rc = SendScanDataSetBeginReply(m, code, sequence, information, name);
  free(control);
  free(selection);
  return rc;
}

uint32_t SMTsaResponder::ServeScanEnd() {
  RpcMessage* m = message_.get();
  TsaRequestReader reader(m);
  uint32_t sequence = reader.U32();
  uint32_t rc = 0;
  if (!FinishRequest(&reader, kSmApiScanDataSetEnd, &rc)) return rc;
  // The entry is given the address of a null list, not a null address; this side holds no name
  // list for it to free.
  DataSetNameList* no_name = nullptr;
  const uint32_t code = entries_.Call<SMScanDataSetEndFn>(
      kSmApiScanDataSetEnd, connection_, &sequence, static_cast<ScanInformation**>(nullptr),
      &no_name);
  rc = SendEmptyReply(m, kSmApiScanDataSetEnd, code);
  // The list goes whatever the entry answered and even if the reply could not be sent, as the scan
  // is over either way.
  FreeKeptResources();
  return rc;
}

uint32_t SMTsaResponder::ServeScanNext() {
  RpcMessage* m = message_.get();
  TsaRequestReader reader(m);
  uint32_t sequence = reader.U32();
  const uint16_t want_information = reader.U16();
  uint32_t rc = 0;
  if (!FinishRequest(&reader, kSmApiScanNextDataSet, &rc)) return rc;
  ScanInformation* information = nullptr;
  DataSetNameList* name = nullptr;
  const uint32_t code = entries_.Call<SMScanNextDataSetFn>(
      kSmApiScanNextDataSet, connection_, &sequence,
      want_information == 1 ? &information : static_cast<ScanInformation**>(nullptr), &name);
  // Any code but 0 is taken as the end of the scan, so the kept list goes now. A scan end that
  // follows finds nothing to free, which does no harm.
  if (code != 0) FreeKeptResources();
  return SendScanNextDataSetReply(m, code, sequence, information, name);
}

// Serves the procedures that need one call and one reply, in two switches over the same number:
// the first reads the fields, the second calls the entry and replies. A new procedure needs a case
// in both. Between them the request is finished once for all cases, so no entry is called with
// half-read fields.
uint32_t SMTsaResponder::ServeSingle(uint16_t procedure) {
  RpcMessage* m = message_.get();
  TsaRequestReader reader(m);

  // Request fields, read in wire order for the procedure at hand.
  uint32_t v1 = 0, v2 = 0, v3 = 0;
  uint16_t w1 = 0, w2 = 0;
  uint8_t byte = 0;
  char text[kTsaUserNameChars + 1] = {};
  char new_name[kTsaNewNameChars + 1] = {};
  uint32_t refusal = 0;
  // Filled by three of the procedures and null for the others. It belongs to this function, so
  // both ways out have to free it.
  DataSetNameList* list = nullptr;
  switch (procedure) {
    case kSmApiBuildResourceList:
    case kSmApiReleaseTargetService:
    case kSmApiGetUnsupportedOptions:
      break;
    case kSmApiCloseDataSet:
    case kSmApiConvertTSAError:
    case kSmApiDeleteDataSet:
    case kSmApiGetNameSpaceTypeInfo:
    case kSmApiReturnToParent:
    case kSmApiScanTargetServiceResource:
      v1 = reader.U32();
      break;
    case kSmApiIsDataSetExcluded:
      w1 = reader.U16();
      // The name list has a reader call of its own here, while the restore cases below read theirs
      // as an optional item.
      reader.NameList(&list);
      break;
    case kSmApiOpenDataSetForBackup:
      v1 = reader.U32();
      v2 = reader.U32();
      break;
    case kSmApiOpenDataSetForRestore:
      v1 = reader.U32();
      // The list lies between the two numbers on the wire, so v2 cannot be read together with v1.
      reader.Optional(&list, &ReadDataSetNameListItem);
      v2 = reader.U32();
      break;
    case kSmApiGetOpenModeOptionString:
    case kSmApiGetTargetTypeString:
    case kSmApiGetTargetSelectionTypeStr:
      byte = reader.U8();
      break;
    case kSmApiRenameDataSet:
      v1 = reader.U32();
      v2 = reader.U32();
      // A cut name would rename the data set to something nobody asked for.
      if (reader.PeekTextLength() > kTsaNewNameChars) {
        refusal = kSmsErrInvalidName;
      } else {
        reader.Text(new_name, kTsaNewNameChars);
      }
      break;
    case kSmApiScanSupportedNameSpaces:
      v1 = reader.U32();
      reader.Text(text, kTsaResourceNameChars);
      break;
    case kSmApiScanTargetServiceName:
      v1 = reader.U32();
      reader.Text(text, kTsaServiceNameChars);
      break;
    case kSmApiSetArchiveStatus:
      v1 = reader.U32();
      v2 = reader.U32();
      v3 = reader.U32();
      break;
    case kSmApiSetRestoreOptions:
      w1 = reader.U16();
      w2 = reader.U16();
      reader.Optional(&list, &ReadDataSetNameListItem);
      break;
    case kSmApiGetTargetResourceInfo:
      reader.Text(text, kTsaResourceNameChars);
      break;
    case kSmApiGetTargetServiceType:
      reader.Text(text, kTsaServiceNameChars);
      break;
    default:
      break;
  }
  uint32_t rc = 0;
  TsaRequestReader::Outcome outcome = reader.Finish(&rc);
  // A close without its handle is served with handle 0; the agent refuses it or not.
  if (outcome == TsaRequestReader::Outcome::kShort && procedure == kSmApiCloseDataSet) {
    outcome = TsaRequestReader::Outcome::kWhole;
  }
  if (outcome != TsaRequestReader::Outcome::kWhole) {
    free(list);
    if (outcome == TsaRequestReader::Outcome::kFailed) return rc;
    return SendEmptyReply(m, procedure, kCmErrRpcEndOfMessage);
  }

  // A copy of the handle for the calls that only use it. The release below must not use the copy,
  // as it has to change the member.
  const uint32_t c = connection_;
  const TsaEntryTable& e = entries_;
  switch (procedure) {
    case kSmApiBuildResourceList:
      rc = SendEmptyReply(m, procedure, e.Call<SMBuildResourceListFn>(procedure, c));
      break;
    case kSmApiCloseDataSet:
      rc = SendEmptyReply(m, procedure, e.Call<SMCloseDataSetFn>(procedure, c, &v1));
      break;
    case kSmApiConvertTSAError: {
      // The text buffers in these cases start zeroed, so the reply carries an empty text if the
      // entry writes none.
      char error_text[kTsaErrorTextBuffer] = {};
      // The connection argument is 0, not c: this call does not depend on a connection, and the
      // same goes for the service name scan and the service type below.
      const uint32_t code = e.Call<SMConvertTSAErrorFn>(procedure, 0u, v1,
                                                        static_cast<char*>(error_text));
      rc = SendConvertTSAErrorReply(m, code, error_text);
      break;
    }
    case kSmApiDeleteDataSet:
      rc = SendEmptyReply(m, procedure, e.Call<SMDeleteDataSetFn>(procedure, c, v1));
      break;
    case kSmApiIsDataSetExcluded:
      rc = SendEmptyReply(m, procedure, e.Call<SMIsDataSetExcludedFn>(procedure, c, w1, list));
      break;
    case kSmApiGetNameSpaceTypeInfo: {
      uint16_t value = 0;
      StringBuffer* separator1 = nullptr;
      StringBuffer* separator2 = nullptr;
      // The type travels as an unsigned 32-bit value and is turned back into a signed one here, so
      // 0xFFFFFFFF becomes -1.
      const uint32_t code = e.Call<SMGetNameSpaceTypeInfoFn>(
          procedure, c, static_cast<int32_t>(v1), &value, &separator1, &separator2);
      rc = SendGetNameSpaceTypeInfoReply(m, code, value, separator1, separator2);
      // The separators are read while the reply is built, so they can be freed only after it.
      FreeStringBuffer(&separator1);
      FreeStringBuffer(&separator2);
      break;
    }
    case kSmApiOpenDataSetForBackup: {
      uint32_t handle = 0;
      const uint32_t code = e.Call<SMOpenDataSetForBackupFn>(procedure, c, v1, v2, &handle);
      rc = SendOpenDataSetForBackupReply(m, code, handle);
      break;
    }
    case kSmApiOpenDataSetForRestore: {
      uint32_t handle = 0;
      const uint32_t code =
          e.Call<SMOpenDataSetForRestoreFn>(procedure, c, v1, list, v2, &handle);
      rc = SendOpenDataSetForRestoreReply(m, code, handle);
      break;
    }
    case kSmApiGetOpenModeOptionString: {
      char option_text[kTsaOptionTextBuffer] = {};
      const uint32_t code = e.Call<SMGetOpenModeOptionStringFn>(procedure, c, byte,
                                                                static_cast<char*>(option_text));
      rc = SendGetOpenModeOptionStringReply(m, code, option_text);
      break;
    }
    case kSmApiReleaseTargetService:
      // The entry gets the address of connection_ itself so that it can clear the handle. While
      // the handle is not 0, a new connect is refused and the destructor releases once more.
      rc = SendEmptyReply(m, procedure,
                          e.Call<SMReleaseTargetServiceFn>(procedure, &connection_));
      break;
    case kSmApiRenameDataSet: {
      // A refused name never reaches the entry; the client gets the refusal in the same reply form
      // as an agent's error.
      const uint32_t code =
          refusal != 0 ? refusal
                       : e.Call<SMRenameDataSetFn>(procedure, c, v1, v2,
                                                   static_cast<const char*>(new_name));
      rc = SendEmptyReply(m, procedure, code);
      break;
    }
    case kSmApiReturnToParent: {
      // v1 is both input and output: the entry may change it, and the reply carries the value it
      // has after the call.
      const uint32_t code = e.Call<SMReturnToParentFn>(procedure, c, &v1);
      rc = SendReturnToParentReply(m, code, v1);
      break;
    }
    case kSmApiScanSupportedNameSpaces: {
      int32_t type = 0;
      char name[kTsaNameSpaceNameBuffer] = {};
      // The client's sequence goes in through v1 and comes back changed in the reply. Nothing is
      // kept here between steps, so the client has to send it again with the next one.
      const uint32_t code = e.Call<SMScanSupportedNameSpacesFn>(
          procedure, c, &v1, static_cast<const char*>(text), &type, static_cast<char*>(name));
      rc = SendScanSupportedNameSpacesReply(m, code, v1, type, name);
      break;
    }
    case kSmApiScanTargetServiceName: {
      char name[kTsaServiceNameBuffer] = {};
      const uint32_t code = e.Call<SMScanTargetServiceNameFn>(
          procedure, 0u, &v1, static_cast<const char*>(text), static_cast<char*>(name));
      rc = SendScanTargetServiceNameReply(m, code, v1, name);
      break;
    }
    case kSmApiScanTargetServiceResource: {
      char name[kTsaResourceNameBuffer] = {};
      const uint32_t code = e.Call<SMScanTargetServiceResourceFn>(procedure, c, &v1,
                                                                  static_cast<char*>(name));
      rc = SendScanTargetServiceResourceReply(m, code, v1, name);
      break;
    }
    case kSmApiSetArchiveStatus:
      rc = SendEmptyReply(m, procedure, e.Call<SMSetArchiveStatusFn>(procedure, c, v1, v2, v3));
      break;
    case kSmApiSetRestoreOptions:
      rc = SendEmptyReply(m, procedure,
                          e.Call<SMSetRestoreOptionsFn>(procedure, c, w1, w2, list));
      break;
    case kSmApiGetTargetResourceInfo: {
      TsaResourceInfo info;
      // The entry fills the record field by field through nine addresses, so their order must
      // match the entry's parameters and not the layout of the record.
      const uint32_t code = e.Call<SMGetTargetResourceInfoFn>(
          procedure, c, static_cast<const char*>(text), &info.block_size, &info.total_blocks,
          &info.free_blocks, &info.removable, &info.values[0], &info.values[1], &info.values[2],
          &info.values[3], &info.values[4]);
      rc = SendGetTargetResourceInfoReply(m, code, info);
      break;
    }
    case kSmApiGetTargetTypeString: {
      char type_text[kTsaOptionTextBuffer] = {};
      uint32_t value1 = 0, value2 = 0;
      const uint32_t code = e.Call<SMGetTargetTypeStringFn>(
          procedure, c, byte, static_cast<char*>(type_text), &value1, &value2);
      rc = SendGetTargetTypeStringReply(m, code, type_text, value1, value2);
      break;
    }
    case kSmApiGetTargetSelectionTypeStr: {
      char exclude_text[kTsaOptionTextBuffer] = {};
      char include_text[kTsaOptionTextBuffer] = {};
      const uint32_t code = e.Call<SMGetTargetSelectionTypeStrFn>(
          procedure, c, byte, static_cast<char*>(exclude_text), static_cast<char*>(include_text));
      rc = SendGetTargetSelectionTypeStrReply(m, code, exclude_text, include_text);
      break;
    }
    case kSmApiGetTargetServiceType: {
      char type_text[kTsaTypeTextBuffer] = {};
      char version_text[kTsaVersionTextBuffer] = {};
      const uint32_t code = e.Call<SMGetTargetServiceTypeFn>(
          procedure, 0u, static_cast<const char*>(text), static_cast<char*>(type_text),
          static_cast<char*>(version_text));
      rc = SendGetTargetServiceTypeReply(m, code, type_text, version_text);
      break;
    }
    case kSmApiGetUnsupportedOptions: {
      uint32_t backup = 0, restore = 0;
      const uint32_t code = e.Call<SMGetUnsupportedOptionsFn>(procedure, c, &backup, &restore);
      rc = SendGetUnsupportedOptionsReply(m, code, backup, restore);
      break;
    }
    // Reached by a number that passed the check in Serve but has no case here. Its request has
    // already been finished above.
    default:
      rc = SendUnservedReply(m);
      break;
  }
  // The list is freed only now because the entries above work on it directly.
  free(list);
  return rc;
}
