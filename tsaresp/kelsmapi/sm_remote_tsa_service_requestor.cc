/*
 * Carries out the protocol operations as a send followed by a receive on one RpcMessage, held in
 * message_. Where an operation needs a connection, connected_ is checked before anything is sent.
 * A successful connect reply sets connected_, a release request that went out clears it, and the
 * destructor reads it to decide whether a release is still due. Requests and replies share the one
 * message object and nothing here locks it, so calls on a requester must not overlap.
 */
#include "tsaresp/kelsmapi/sm_remote_tsa_service_requestor.h"

#include <cstdlib>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "nttsa/sms/sms_api.h"
#include "tsaresp/kelsmapi/password_record.h"
#include "tsaresp/kelsmapi/tsa_list_builder.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"
#include "tsaresp/protocol/tsa_connect.h"
#include "tsaresp/protocol/tsa_exchange.h"
#include "tsaresp/protocol/tsa_lists.h"
#include "tsaresp/protocol/tsa_procedures.h"
#include "tsaresp/protocol/tsa_raw_data.h"

namespace {

// Reads a separator text into a caller's buffer sized for at most `max` characters of it.
uint32_t ReadSeparator(RpcMessage* message, uint32_t max, StringBuffer** buffer) {
  uint32_t length = 0;
  // A null destination asks for the length alone; the text itself is taken by the second
  // ReadString below.
  if (message->ReadString(nullptr, &length) != 0) return message->status();
  // The length comes from the other side, so it is capped before it sizes the allocation. That
  // also keeps the cast and the + 1 from overflowing: with max 10, a reported length of
  // 4,000,000,000 gives a buffer of 11.
  if (length > max) length = max;
  if (AllocStringBuffer(buffer, static_cast<int32_t>(length) + 1) == nullptr) {
    return kCmErrOutOfMemory;
  }
  // The capped length goes in, not the reported one, which holds ReadString to the buffer just
  // allocated.
  return message->ReadString(StringBufferText(*buffer), &length);
}

}  // namespace

// Builds in two steps, since the message object can fail with a code that a constructor could not
// return.
SMRemoteTsaServiceRequestor* SMRemoteTsaServiceRequestor::New(SMTransport* transport,
                                                              uint32_t* error) {
  // The nothrow form gives null on failure, so the check below can answer with a code instead of
  // an exception.
  SMRemoteTsaServiceRequestor* requester = new (std::nothrow) SMRemoteTsaServiceRequestor();
  if (requester == nullptr) {
    *error = kCmErrOutOfMemory;
    return nullptr;
  }
  // Success is judged by *error and not by the pointer, so RpcMessage::New has to store 0 there
  // itself; nothing here clears it first.
  requester->message_ = RpcMessage::New(transport, kMessageBufferSize, error);
  if (*error != 0) {
    // connected_ is still 0, so the destructor sends nothing through a message that may be null.
    delete requester;
    return nullptr;
  }
  return requester;
}

SMRemoteTsaServiceRequestor::~SMRemoteTsaServiceRequestor() {
  // Members outlive the destructor body, so message_ is still usable here. The virtual call
  // resolves to this class's own version, and its code is dropped because a destructor has no way
  // to report it.
  if (connected_ != 0 && message_ != nullptr) ReleaseTargetService();
}

// Returns from the method that uses it. Outputs set before it are therefore set even without a
// connection, and steps after it are skipped, clean-up included.
#define KEL_REQUIRE_CONNECTION() \
  if (connected_ == 0) return kCmErrNotConnected

uint32_t SMRemoteTsaServiceRequestor::BuildResourceList() {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendEmptyRequest(message_.get(), kSmApiBuildResourceList);
  // A request that failed to go out has no reply to wait for, so its code is the answer. The other
  // exchanges follow the same pattern.
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiBuildResourceList);
}

// The parameters are unnamed because none is read. The caller's result pointer keeps its old
// value, so only the code tells that nothing was made.
uint32_t SMRemoteTsaServiceRequestor::CatDataSetName(int32_t, const char*, const char*, uint16_t,
                                                     StringBuffer**) {
  return kTsaRemoteNotInProtocol;
}

// The handle comes by pointer but is only read. It keeps its value after a successful close, so
// the caller must not take a nonzero handle for an open data set.
uint32_t SMRemoteTsaServiceRequestor::CloseDataSet(uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendCloseDataSetRequest(message_.get(), *data_set_handle);
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiCloseDataSet);
}

uint32_t SMRemoteTsaServiceRequestor::ConnectToTargetService(const char* service_name,
                                                             const char* user_name,
                                                             const void* authentication) {
  // One requester holds one connection. The check comes first, so a second connect neither copies
  // the password nor disturbs the open connection.
  if (connected_ != 0) return kCmErrAlreadyConnected;
  PasswordRecord password;
  uint32_t rc = password.Copy(authentication);
  if (rc != 0) return rc;
  // Sent as the text and a terminator of our own; the encoder wipes its scrambled copy and the
  // message buffer.
  rc = SendConnectRequest(message_.get(), service_name, user_name, password.wire_record());
  // Wiped before the send's code is looked at, so a failed send does not skip it, and before the
  // wait for the reply, so the copy does not stay in memory meanwhile.
  password.Wipe();
  if (rc != 0) return rc;
  rc = ReceiveEmptyReply(message_.get(), kSmApiConnectToTargetService);
  // Set only by a good reply, so a refused connect can be tried again on the same requester.
  if (rc == 0) connected_ = 1;
  return rc;
}

uint32_t SMRemoteTsaServiceRequestor::ConvertTSAError(uint32_t code, char* text) {
  // Emptied ahead of the exchange, so a caller that prints the text after a failure prints nothing
  // stale. The pointer must not be null.
  text[0] = '\0';
  const uint32_t rc = SendConvertTSAErrorRequest(message_.get(), code);
  return rc != 0 ? rc : ReceiveConvertTSAErrorReply(message_.get(), text);
}

uint32_t SMRemoteTsaServiceRequestor::DeleteDataSet(uint32_t data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendDeleteDataSetRequest(message_.get(), data_set_handle);
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiDeleteDataSet);
}

// The reply has no body, so the verdict on the list can reach the caller only as the returned
// code.
uint32_t SMRemoteTsaServiceRequestor::IsDataSetExcluded(uint16_t flag, DataSetNameList* list) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendIsDataSetExcludedRequest(message_.get(), flag, list);
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiIsDataSetExcluded);
}

uint32_t SMRemoteTsaServiceRequestor::ReceiveList(uint16_t procedure, StringList** list) {
  TsaListBuilder builder(list, procedure);
  // The receiver calls back into Sink with the builder as its context, so the builder need only
  // live until this call returns. The procedure number goes to both: the receiver holds the reply
  // to it, and the builder gets it with the list.
  return ReceiveListReply(message_.get(), procedure, &TsaListBuilder::Sink, &builder);
}

uint32_t SMRemoteTsaServiceRequestor::ListNameSpaces(const char* resource, StringList** list) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendListNameSpacesRequest(message_.get(), resource);
  // The number given here must be the one the send function put in the request; otherwise the
  // reply is refused as belonging to another procedure.
  return rc != 0 ? rc : ReceiveList(kTsaProcListNameSpaces, list);
}

uint32_t SMRemoteTsaServiceRequestor::ListResources(StringList** list) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendEmptyRequest(message_.get(), kTsaProcListResources);
  return rc != 0 ? rc : ReceiveList(kTsaProcListResources, list);
}

uint32_t SMRemoteTsaServiceRequestor::ListTargetServiceNames(const char* pattern,
                                                             StringList** list) {
  const uint32_t rc = SendListTargetServicesRequest(message_.get(), pattern);
  return rc != 0 ? rc : ReceiveList(kTsaProcListTargetServices, list);
}

// Decodes its reply in place, because each separator must be measured before its buffer can be
// allocated. The reads follow the order of the reply: the 16-bit value, then the two texts.
uint32_t SMRemoteTsaServiceRequestor::GetNameSpaceTypeInfo(int32_t name_space_type,
                                                           uint16_t* value,
                                                           StringBuffer** separator1,
                                                           StringBuffer** separator2) {
  KEL_REQUIRE_CONNECTION();
  RpcMessage* m = message_.get();
  uint32_t rc = SendGetNameSpaceTypeInfoRequest(m, name_space_type);
  if (rc == 0) rc = ReceiveTsaReply(m, kSmApiGetNameSpaceTypeInfo, true);
  // A reply that did not open is not finished. Past this point there is no early return, so
  // FinishTsaReply is reached on every path.
  if (rc != 0) return rc;
  uint16_t v = 0;
  m->ReadUInt16(&v);
  // The outcome of the read is taken from the message, which keeps the status of its last
  // operations.
  rc = m->status();
  if (rc == 0) rc = ReadSeparator(m, kSeparatorChars, separator1);
  if (rc == 0) rc = ReadSeparator(m, kSeparatorChars, separator2);
  // Called even after a failed read, to close the reply before the message is used again. The
  // earlier code wins: if a separator ran out of memory and the finish answers 0, the caller still
  // gets kCmErrOutOfMemory.
  const uint32_t finish = FinishTsaReply(m);
  if (rc == 0) rc = finish;
  // The value is stored only when everything succeeded. The separators differ: the first may
  // already have its buffer when the second fails, so the caller should start both at null and
  // free them whatever the code.
  if (rc == 0) *value = v;
  return rc;
}

// The data set is picked by its scan sequence, while OpenDataSetForRestore sends a parent handle
// and a name.
uint32_t SMRemoteTsaServiceRequestor::OpenDataSetForBackup(uint32_t scan_sequence,
                                                           uint32_t open_mode,
                                                           uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendOpenDataSetForBackupRequest(message_.get(), scan_sequence, open_mode);
  return rc != 0 ? rc : ReceiveOpenDataSetForBackupReply(message_.get(), data_set_handle);
}

uint32_t SMRemoteTsaServiceRequestor::OpenDataSetForRestore(uint32_t parent_handle,
                                                            DataSetNameList* name,
                                                            uint32_t open_mode,
                                                            uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc =
      SendOpenDataSetForRestoreRequest(message_.get(), parent_handle, name, open_mode);
  return rc != 0 ? rc : ReceiveOpenDataSetForRestoreReply(message_.get(), data_set_handle);
}

// The text is not emptied first, as ConvertTSAError does, so without a connection it keeps what it
// held.
uint32_t SMRemoteTsaServiceRequestor::GetOpenModeOptionString(uint8_t option_bit, char* text) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendGetOpenModeOptionStringRequest(message_.get(), option_bit);
  return rc != 0 ? rc : ReceiveGetOpenModeOptionStringReply(message_.get(), text);
}

// As with CatDataSetName, no output is touched: the count and both position pointers keep their
// old values.
uint32_t SMRemoteTsaServiceRequestor::ParseDataSetName(int32_t, const char*, uint16_t*,
                                                       uint16_t**, uint16_t**) {
  return kTsaRemoteNotInProtocol;
}

uint32_t SMRemoteTsaServiceRequestor::ReadDataSet(uint32_t data_set_handle, uint32_t wanted,
                                                  uint32_t* read, void* buffer) {
  *read = 0;
  // *read is already 0 here, so a caller that looks at it after a refusal sees no bytes instead of
  // an old count.
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendReadDataSetRequest(message_.get(), data_set_handle, wanted);
  // wanted serves twice: as the amount asked for and as the limit on what the reply may store. A
  // call with wanted 512 needs a buffer of 512 bytes, even if *read then says 100.
  return rc != 0 ? rc : ReceiveReadDataSetReply(message_.get(), buffer, wanted, read);
}

uint32_t SMRemoteTsaServiceRequestor::ReleaseTargetService() {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendEmptyRequest(message_.get(), kSmApiReleaseTargetService);
  // A release that did not go out leaves the connection open; the destructor tries once more.
  if (rc != 0) return rc;
  // Cleared before the reply is read. Once the request is out the agent may have let go of the
  // connection, so a bad reply must not make the destructor send a second release.
  connected_ = 0;
  return ReceiveEmptyReply(message_.get(), kSmApiReleaseTargetService);
}

uint32_t SMRemoteTsaServiceRequestor::RenameDataSet(uint32_t data_set_handle, uint32_t value,
                                                    const char* new_name) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendRenameDataSetRequest(message_.get(), data_set_handle, value, new_name);
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiRenameDataSet);
}

uint32_t SMRemoteTsaServiceRequestor::ReturnToParent(uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendReturnToParentRequest(message_.get(), *data_set_handle);
  // The word that carried the handle out also takes the one from the reply, so a caller that still
  // needs the old handle must copy it first.
  return rc != 0 ? rc : ReceiveReturnToParentReply(message_.get(), data_set_handle);
}

uint32_t SMRemoteTsaServiceRequestor::ScanDataSetBegin(DataSetNameList* resource,
                                                       ScanControl* control,
                                                       DataSetNameList* selection,
                                                       uint32_t* scan_sequence,
                                                       ScanInformation** information,
                                                       DataSetNameList** name) {
  KEL_REQUIRE_CONNECTION();
  // The flag asks for scan information only if the caller gave a place for it: 1 with a pointer, 0
  // with null. The receive below gets the same pointer, so request and reply agree.
  const uint32_t rc = SendScanDataSetBeginRequest(message_.get(), resource, control, selection,
                                                  information != nullptr ? 1 : 0);
  return rc != 0 ? rc
                 : ReceiveScanDataSetBeginReply(message_.get(), scan_sequence, information, name);
}

uint32_t SMRemoteTsaServiceRequestor::ScanDataSetEnd(uint32_t* scan_sequence,
                                                     ScanInformation** information,
                                                     DataSetNameList** name) {
  // This returns ahead of the clean-up, so a scan has to be ended before ReleaseTargetService if
  // its records are to be freed here.
  KEL_REQUIRE_CONNECTION();
  uint32_t rc = SendScanDataSetEndRequest(message_.get(), *scan_sequence);
  if (rc == 0) rc = ReceiveEmptyReply(message_.get(), kSmApiScanDataSetEnd);
  // The records were the requester's copies: they go whatever the exchange answered.
  if (information != nullptr) {
    // The records must come from malloc or its kin, since they go to free. A null record is
    // harmless, and the pointer is nulled afterwards so that a repeated end does not free it
    // twice.
    free(*information);
    *information = nullptr;
  }
  if (name != nullptr) {
    free(*name);
    *name = nullptr;
  }
  return rc;
}

// The sequence goes out and is updated from the reply, so the caller passes the same variable
// again for the next entry. Unlike the local requester, which answers kCmErrNotConnected here,
// this one sends without a connection.
uint32_t SMRemoteTsaServiceRequestor::ScanSupportedNameSpaces(uint32_t* sequence,
                                                              const char* resource,
                                                              int32_t* name_space_type,
                                                              char* name) {
  name[0] = '\0';
  const uint32_t rc = SendScanSupportedNameSpacesRequest(message_.get(), *sequence, resource);
  return rc != 0 ? rc
                 : ReceiveScanSupportedNameSpacesReply(message_.get(), sequence, name_space_type,
                                                       name);
}

uint32_t SMRemoteTsaServiceRequestor::ScanNextDataSet(uint32_t* scan_sequence,
                                                      ScanInformation** information,
                                                      DataSetNameList** name) {
  KEL_REQUIRE_CONNECTION();
  // The flag is worked out again from this call's pointer, so it does not depend on what
  // ScanDataSetBegin asked for.
  const uint32_t rc = SendScanNextDataSetRequest(message_.get(), *scan_sequence,
                                                 information != nullptr ? 1 : 0);
  return rc != 0 ? rc
                 : ReceiveScanNextDataSetReply(message_.get(), scan_sequence, information, name);
}

uint32_t SMRemoteTsaServiceRequestor::ScanTargetServiceName(uint32_t* sequence,
                                                            const char* pattern, char* name) {
  name[0] = '\0';
  const uint32_t rc = SendScanTargetServiceNameRequest(message_.get(), *sequence, pattern);
  return rc != 0 ? rc : ReceiveScanTargetServiceNameReply(message_.get(), sequence, name);
}

uint32_t SMRemoteTsaServiceRequestor::ScanTargetServiceResource(uint32_t* sequence, char* name) {
  // Emptied before the connection check, so the name is an empty string after a refusal too.
  name[0] = '\0';
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendScanTargetServiceResourceRequest(message_.get(), *sequence);
  return rc != 0 ? rc : ReceiveScanTargetServiceResourceReply(message_.get(), sequence, name);
}

uint32_t SMRemoteTsaServiceRequestor::SeparateDataSetName(int32_t, const char*, StringBuffer**,
                                                          StringBuffer**) {
  return kTsaRemoteNotInProtocol;
}

uint32_t SMRemoteTsaServiceRequestor::SetArchiveStatus(uint32_t data_set_handle,
                                                       uint32_t archive_flags,
                                                       uint32_t archive_time) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc =
      SendSetArchiveStatusRequest(message_.get(), data_set_handle, archive_flags, archive_time);
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiSetArchiveStatus);
}

uint32_t SMRemoteTsaServiceRequestor::SetRestoreOptions(uint16_t first_option,
                                                        uint16_t second_option,
                                                        DataSetNameList* selection) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc =
      SendSetRestoreOptionsRequest(message_.get(), first_option, second_option, selection);
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiSetRestoreOptions);
}

uint32_t SMRemoteTsaServiceRequestor::GetTargetServiceAddress(uint32_t, uint32_t, uint32_t) {
  return kTsaRemoteNotInProtocol;
}

uint32_t SMRemoteTsaServiceRequestor::GetTargetResourceInfo(
    const char* resource, uint16_t* block_size, uint32_t* total_blocks, uint32_t* free_blocks,
    uint16_t* removable, uint32_t* value1, uint32_t* value2, uint32_t* value3, uint32_t* value4,
    uint32_t* value5) {
  KEL_REQUIRE_CONNECTION();
  uint32_t rc = SendGetTargetResourceInfoRequest(message_.get(), resource);
  // The reply is decoded into a local record first. The nine outputs are then written together or,
  // on failure, not at all. None of the pointers may be null, as they are written unchecked.
  TsaResourceInfo info;
  if (rc == 0) rc = ReceiveGetTargetResourceInfoReply(message_.get(), &info);
  if (rc != 0) return rc;
  *block_size = info.block_size;
  *total_blocks = info.total_blocks;
  *free_blocks = info.free_blocks;
  *removable = info.removable;
  *value1 = info.values[0];
  *value2 = info.values[1];
  *value3 = info.values[2];
  *value4 = info.values[3];
  *value5 = info.values[4];
  return 0;
}

uint32_t SMRemoteTsaServiceRequestor::GetTargetTypeString(uint8_t scan_type_bit, char* text,
                                                          uint32_t* value1, uint32_t* value2) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendGetTargetTypeStringRequest(message_.get(), scan_type_bit);
  return rc != 0 ? rc : ReceiveGetTargetTypeStringReply(message_.get(), text, value1, value2);
}

// Both outputs have the same type, so swapping them would compile unnoticed: the exclude text
// comes before the include text, here and in the receive function.
uint32_t SMRemoteTsaServiceRequestor::GetTargetSelectionTypeStr(uint8_t selection_type,
                                                                char* exclude_text,
                                                                char* include_text) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendGetTargetSelectionTypeStrRequest(message_.get(), selection_type);
  return rc != 0 ? rc
                 : ReceiveGetTargetSelectionTypeStrReply(message_.get(), exclude_text,
                                                         include_text);
}

uint32_t SMRemoteTsaServiceRequestor::GetTargetServiceType(const char* service_name,
                                                           char* type_text, char* version_text) {
  // Both texts are emptied before the send, so a failure on either side of the exchange does not
  // leave one of them stale.
  type_text[0] = '\0';
  version_text[0] = '\0';
  const uint32_t rc = SendGetTargetServiceTypeRequest(message_.get(), service_name);
  return rc != 0 ? rc
                 : ReceiveGetTargetServiceTypeReply(message_.get(), type_text, version_text);
}

uint32_t SMRemoteTsaServiceRequestor::GetUnsupportedOptions(uint32_t* backup_options,
                                                            uint32_t* restore_options) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendEmptyRequest(message_.get(), kSmApiGetUnsupportedOptions);
  return rc != 0 ? rc
                 : ReceiveGetUnsupportedOptionsReply(message_.get(), backup_options,
                                                     restore_options);
}

// Works before ConnectToTargetService, as no connection is checked. The record is not cleared
// here, so its contents count only with code 0.
uint32_t SMRemoteTsaServiceRequestor::GetModuleVersion(ModuleVersionInfo* record) {
  const uint32_t rc = SendEmptyRequest(message_.get(), kTsaProcModuleVersion);
  return rc != 0 ? rc : ReceiveModuleVersionReply(message_.get(), record);
}

uint32_t SMRemoteTsaServiceRequestor::WriteDataSet(uint32_t data_set_handle, uint32_t count,
                                                   const void* buffer) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = SendWriteDataSetRequest(message_.get(), data_set_handle, count, buffer);
  // No count comes back, unlike in ReadDataSet, so a write that fell short can show only as a
  // nonzero code.
  return rc != 0 ? rc : ReceiveEmptyReply(message_.get(), kSmApiWriteDataSet);
}
