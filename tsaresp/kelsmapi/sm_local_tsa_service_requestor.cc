/*
 * Carries out requester operations as direct calls into the agent's entry table, which New adopts
 * and entries_ finds by identifier. ConnectToTargetService fills connection_ and sets connected_,
 * most other operations check that flag and pass the handle on, and ReleaseTargetService clears
 * both but keeps the handle's last value for the next connect. The work beyond forwarding is
 * shaping: lists are gathered from repeated scan calls, raw data is split into pieces, and output
 * texts are emptied first. An entry's error code normally goes back unchanged, but in the list
 * operations a failing scan just ends the list.
 */
#include "tsaresp/kelsmapi/sm_local_tsa_service_requestor.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "cmgr/errors/cm_errors.h"
#include "nttsa/sms/sms_api.h"
#include "tsaresp/kelsmapi/password_record.h"
#include "tsaresp/kelsmapi/tsa_list_builder.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"
#include "tsaresp/protocol/tsa_exchange.h"
#include "tsaresp/protocol/tsa_lists.h"
#include "tsaresp/protocol/tsa_procedures.h"
#include "tsaresp/protocol/tsa_raw_data.h"

// Sets *error on every path, to 0 on success, so error must not be null. The caller owns the
// requester and deletes it, which also releases a connection that is still open.
SMLocalTsaServiceRequestor* SMLocalTsaServiceRequestor::New(const _SMServiceApi* api,
                                                            const _SMVersion* version,
                                                            uint32_t* error) {
  SMLocalTsaServiceRequestor* requester = new (std::nothrow) SMLocalTsaServiceRequestor();
  if (requester == nullptr) {
    *error = kCmErrOutOfMemory;
    return nullptr;
  }
  *error = requester->entries_.Adopt(api);
  if (*error != 0) {
    // The destructor runs here with connected_ false, so it makes no call through the table that
    // was refused.
    delete requester;
    return nullptr;
  }
  // The version is copied, so the caller's block need not outlive this call. Without one, version_
  // stays all zeros and GetModuleVersion works from that.
  if (version != nullptr) requester->version_ = *version;
  return requester;
}

// Gives back a connection the caller left open. After ReleaseTargetService connected_ is false, so
// the agent is not asked to release twice. The entry's answer is dropped, as a destructor has no
// way to return it.
SMLocalTsaServiceRequestor::~SMLocalTsaServiceRequestor() {
  if (connected_) {
    entries_.Call<SMReleaseTargetServiceFn>(kSmApiReleaseTargetService, &connection_);
  }
}

// Operations that need a connection.
#define KEL_REQUIRE_CONNECTION() \
  if (!connected_) return kCmErrNotConnected

// KEL_REQUIRE_CONNECTION contains a return: without a connection the method ends there with
// kCmErrNotConnected and the agent is not called. The same holds wherever the macro stands below,
// so anything that must happen for an unconnected caller has to come before it.
uint32_t SMLocalTsaServiceRequestor::BuildResourceList() {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMBuildResourceListFn>(kSmApiBuildResourceList, connection_);
}

// The three name operations (this one, ParseDataSetName and SeparateDataSetName) have their own
// code for a missing connection, which is why they test connected_ themselves and do not use the
// macro.
uint32_t SMLocalTsaServiceRequestor::CatDataSetName(int32_t name_space_type, const char* parent,
                                                    const char* child, uint16_t append_separator,
                                                    StringBuffer** result) {
  if (!connected_) return kTsaLocalNameOperationUnconnected;
  return entries_.Call<SMCatDataSetNameFn>(kSmApiCatDataSetName, connection_, name_space_type,
                                           parent, child, append_separator, result);
}

uint32_t SMLocalTsaServiceRequestor::CloseDataSet(uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  // The protocol carries no handle back: the caller's stays as it was, as over the wire.
  uint32_t handle = *data_set_handle;
  // The entry gets the address of the local copy, so whatever it writes there is lost on return.
  return entries_.Call<SMCloseDataSetFn>(kSmApiCloseDataSet, connection_, &handle);
}

// Refuses a second connect before touching the password or the handle, so a running connection is
// not disturbed. connected_ turns true only when the entry answers 0; after a failure the caller
// can simply try again.
uint32_t SMLocalTsaServiceRequestor::ConnectToTargetService(const char* service_name,
                                                            const char* user_name,
                                                            const void* authentication) {
  if (connected_) return kCmErrAlreadyConnected;
  PasswordRecord password;
  uint32_t rc = password.Copy(authentication);
  if (rc != 0) return rc;
  // The entry reads and writes the handle through a pointer, and it starts from what the last
  // release left there, or 0 before the first release. If a release left 5, this connect passes 5
  // in. Seeding it again on each try also discards what a failed connect may have written.
  connection_ = released_handle_;
  rc = entries_.Call<SMConnectToTargetServiceFn>(kSmApiConnectToTargetService, &connection_,
                                                 service_name, user_name,
                                                 password.agent_record());
  // Clears the password as soon as the entry is back, without waiting for the destructor. The
  // pointer from agent_record() is invalid from here on.
  password.Wipe();
  if (rc == 0) connected_ = true;
  return rc;
}

// Needs no connection and passes handle 0. The text is emptied first, so the caller finds an empty
// string and not old content if the entry writes nothing.
uint32_t SMLocalTsaServiceRequestor::ConvertTSAError(uint32_t code, char* text) {
  text[0] = '\0';
  return entries_.Call<SMConvertTSAErrorFn>(kSmApiConvertTSAError, 0u, code, text);
}

uint32_t SMLocalTsaServiceRequestor::DeleteDataSet(uint32_t data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMDeleteDataSetFn>(kSmApiDeleteDataSet, connection_, data_set_handle);
}

uint32_t SMLocalTsaServiceRequestor::IsDataSetExcluded(uint16_t flag, DataSetNameList* list) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMIsDataSetExcludedFn>(kSmApiIsDataSetExcluded, connection_, flag, list);
}

// Collects the names by calling the scan entry until it fails, gives an empty name or the limit is
// reached. A failed scan is not told apart from the end of the list: even if the first call fails,
// the answer is 0. Only an error from the builder reaches the caller.
uint32_t SMLocalTsaServiceRequestor::ListNameSpaces(const char* resource, StringList** list) {
  KEL_REQUIRE_CONNECTION();
  TsaListBuilder builder(list, kTsaProcListNameSpaces);
  // Starts at 0 and is kept by the entry from call to call, so it must stay outside the loop;
  // resetting it would ask for the first name again and again.
  uint32_t sequence = 0;
  // The bound also ends the loop for an agent whose scan never reports an end.
  for (uint32_t i = 0; i < kTsaListMaxEntries; ++i) {
    // Type and name are cleared in each round, so an entry that answers 0 without writing a name
    // ends the list and does not repeat the previous one.
    int32_t type = 0;
    char name[kTsaNameSpaceNameBuffer] = {};
    if (entries_.Call<SMScanSupportedNameSpacesFn>(kSmApiScanSupportedNameSpaces, connection_,
                                                   &sequence, resource, &type,
                                                   static_cast<char*>(name)) != 0 ||
        name[0] == '\0') {
      break;
    }
    const uint32_t rc = builder.Add(type, name);
    if (rc != 0) return rc;
  }
  return 0;
}

// Works like ListNameSpaces, except that the scan entry gives no type with a resource, so each
// name is added with type 0.
uint32_t SMLocalTsaServiceRequestor::ListResources(StringList** list) {
  KEL_REQUIRE_CONNECTION();
  TsaListBuilder builder(list, kTsaProcListResources);
  uint32_t sequence = 0;
  for (uint32_t i = 0; i < kTsaListMaxEntries; ++i) {
    char name[kTsaResourceNameBuffer] = {};
    if (entries_.Call<SMScanTargetServiceResourceFn>(kSmApiScanTargetServiceResource,
                                                     connection_, &sequence,
                                                     static_cast<char*>(name)) != 0 ||
        name[0] == '\0') {
      break;
    }
    const uint32_t rc = builder.Add(0, name);
    if (rc != 0) return rc;
  }
  return 0;
}

// Can run before any connect, because the scan entry gets handle 0 in place of connection_. The
// pattern goes to the entry unchanged in every round; no matching is done here.
uint32_t SMLocalTsaServiceRequestor::ListTargetServiceNames(const char* pattern,
                                                            StringList** list) {
  TsaListBuilder builder(list, kTsaProcListTargetServices);
  uint32_t sequence = 0;
  for (uint32_t i = 0; i < kTsaListMaxEntries; ++i) {
    char name[kTsaServiceNameBuffer] = {};
    if (entries_.Call<SMScanTargetServiceNameFn>(kSmApiScanTargetServiceName, 0u, &sequence,
                                                 pattern, static_cast<char*>(name)) != 0 ||
        name[0] == '\0') {
      break;
    }
    const uint32_t rc = builder.Add(0, name);
    if (rc != 0) return rc;
  }
  return 0;
}

// The separators are looked at even when the entry fails, so on entry *separator1 and *separator2
// must each hold null or a valid buffer, not an uninitialized pointer.
uint32_t SMLocalTsaServiceRequestor::GetNameSpaceTypeInfo(int32_t name_space_type,
                                                          uint16_t* value,
                                                          StringBuffer** separator1,
                                                          StringBuffer** separator2) {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc = entries_.Call<SMGetNameSpaceTypeInfoFn>(
      kSmApiGetNameSpaceTypeInfo, connection_, name_space_type, value, separator1, separator2);
  // Cut as the remote requester cuts them.
  for (StringBuffer* buffer : {*separator1, *separator2}) {
    // Looking one character past the limit is enough to tell that a text is too long: with a limit
    // of 255, a text of 300 gives 256 and is cut in place by a terminator at index 255. A text of
    // exactly 255 stays as it is.
    if (buffer != nullptr &&
        strnlen(StringBufferText(buffer), kTsaSeparatorChars + 1) > kTsaSeparatorChars) {
      StringBufferText(buffer)[kTsaSeparatorChars] = '\0';
    }
  }
  return rc;
}

uint32_t SMLocalTsaServiceRequestor::OpenDataSetForBackup(uint32_t scan_sequence,
                                                          uint32_t open_mode,
                                                          uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMOpenDataSetForBackupFn>(kSmApiOpenDataSetForBackup, connection_,
                                                 scan_sequence, open_mode, data_set_handle);
}

uint32_t SMLocalTsaServiceRequestor::OpenDataSetForRestore(uint32_t parent_handle,
                                                           DataSetNameList* name,
                                                           uint32_t open_mode,
                                                           uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMOpenDataSetForRestoreFn>(kSmApiOpenDataSetForRestore, connection_,
                                                  parent_handle, name, open_mode,
                                                  data_set_handle);
}

// The text is emptied only after the connection check, so an unconnected caller's buffer keeps its
// old content.
uint32_t SMLocalTsaServiceRequestor::GetOpenModeOptionString(uint8_t option_bit, char* text) {
  KEL_REQUIRE_CONNECTION();
  text[0] = '\0';
  return entries_.Call<SMGetOpenModeOptionStringFn>(kSmApiGetOpenModeOptionString, connection_,
                                                    option_bit, text);
}

uint32_t SMLocalTsaServiceRequestor::ParseDataSetName(int32_t name_space_type, const char* name,
                                                      uint16_t* count, uint16_t** name_positions,
                                                      uint16_t** separator_positions) {
  if (!connected_) return kTsaLocalNameOperationUnconnected;
  return entries_.Call<SMParseDataSetNameFn>(kSmApiParseDataSetName, connection_,
                                             name_space_type, name, count, name_positions,
                                             separator_positions);
}

// Sets *read to 0 before the connection check, so the count is valid on every return. If a later
// piece fails, the error is returned while *read still tells how many bytes the earlier pieces put
// into the buffer.
uint32_t SMLocalTsaServiceRequestor::ReadDataSet(uint32_t data_set_handle, uint32_t wanted,
                                                 uint32_t* read, void* buffer) {
  *read = 0;
  KEL_REQUIRE_CONNECTION();
  // The entry is looked up once for the whole loop, and a missing one is answered here before it
  // could be called through a null pointer.
  auto entry = entries_.Get<SMReadDataSetFn>(kSmApiReadDataSet);
  if (entry == nullptr) return kCmErrApiNotSupported;
  // The same pieces as the responder asks for: at most a data buffer at a time, until a short
  // delivery.
  uint8_t* into = static_cast<uint8_t*>(buffer);
  // With pieces of 65,535 bytes, a read of 100,000 asks for 65,535 and then 34,465. If the second
  // call delivers only 10,000, the loop stops with *read at 75,535. When wanted is 0, the agent is
  // not called at all.
  while (*read < wanted) {
    const uint32_t left = wanted - *read;
    const uint32_t ask = left < kTsaDataBufferSize ? left : kTsaDataBufferSize;
    uint32_t got = 0;
    const uint32_t rc = entry(connection_, data_set_handle, ask, &got, into + *read);
    if (rc != 0) return rc;
    // Keeps *read from passing wanted when an entry reports more than it was asked for; otherwise
    // the unsigned subtraction above would wrap.
    if (got > ask) got = ask;
    *read += got;
    // A delivery of 0 bytes counts as short too, so the loop cannot spin on an entry that has
    // nothing left.
    if (got < ask) break;
  }
  return 0;
}

// Ends the connection on this side whatever the entry answers; its code is only passed on. A
// caller that gets an error here must connect again before further work.
uint32_t SMLocalTsaServiceRequestor::ReleaseTargetService() {
  KEL_REQUIRE_CONNECTION();
  const uint32_t rc =
      entries_.Call<SMReleaseTargetServiceFn>(kSmApiReleaseTargetService, &connection_);
  // The handle must be saved before it is set to 0, because the entry may have changed it through
  // the pointer and the next connect starts from that value.
  released_handle_ = connection_;
  connection_ = 0;
  connected_ = false;
  return rc;
}

uint32_t SMLocalTsaServiceRequestor::RenameDataSet(uint32_t data_set_handle, uint32_t value,
                                                   const char* new_name) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMRenameDataSetFn>(kSmApiRenameDataSet, connection_, data_set_handle,
                                          value, new_name);
}

// Unlike CloseDataSet, this hands the caller's own pointer to the entry, so a handle the agent
// writes does reach the caller.
uint32_t SMLocalTsaServiceRequestor::ReturnToParent(uint32_t* data_set_handle) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMReturnToParentFn>(kSmApiReturnToParent, connection_, data_set_handle);
}

// Opens a scan. The sequence and the two records it yields are the ones to give to ScanNextDataSet
// for each further data set and finally to ScanDataSetEnd.
uint32_t SMLocalTsaServiceRequestor::ScanDataSetBegin(DataSetNameList* resource,
                                                      ScanControl* control,
                                                      DataSetNameList* selection,
                                                      uint32_t* scan_sequence,
                                                      ScanInformation** information,
                                                      DataSetNameList** name) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMScanDataSetBeginFn>(kSmApiScanDataSetBegin, connection_, resource,
                                             control, selection, scan_sequence, information,
                                             name);
}

uint32_t SMLocalTsaServiceRequestor::ScanDataSetEnd(uint32_t* scan_sequence,
                                                    ScanInformation** information,
                                                    DataSetNameList** name) {
  KEL_REQUIRE_CONNECTION();
  // As over the wire: the sequence stays the caller's, and the records handed out (the
  // agent's own) are given up whatever the entry answers.
  uint32_t sequence = *scan_sequence;
  const uint32_t rc = entries_.Call<SMScanDataSetEndFn>(kSmApiScanDataSetEnd, connection_,
                                                        &sequence, information, name);
  // Clearing the caller's pointers keeps them from being used after the scan has ended. Either
  // argument may be null as far as this method is concerned, but scan_sequence may not, since it
  // is read above.
  if (information != nullptr) *information = nullptr;
  if (name != nullptr) *name = nullptr;
  return rc;
}

uint32_t SMLocalTsaServiceRequestor::ScanSupportedNameSpaces(uint32_t* sequence,
                                                             const char* resource,
                                                             int32_t* name_space_type,
                                                             char* name) {
  // Stands before the connection check on purpose of order: an unconnected caller gets an empty
  // name along with the error.
  name[0] = '\0';
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMScanSupportedNameSpacesFn>(kSmApiScanSupportedNameSpaces, connection_,
                                                    sequence, resource, name_space_type, name);
}

// The caller's sequence goes to the entry directly, so the agent can move it on; ScanDataSetEnd,
// by contrast, passes a copy.
uint32_t SMLocalTsaServiceRequestor::ScanNextDataSet(uint32_t* scan_sequence,
                                                     ScanInformation** information,
                                                     DataSetNameList** name) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMScanNextDataSetFn>(kSmApiScanNextDataSet, connection_, scan_sequence,
                                            information, name);
}

// Gives one name per call and needs no connection. The caller keeps the sequence between calls;
// ListTargetServiceNames runs the same entry in a loop, starting from 0.
uint32_t SMLocalTsaServiceRequestor::ScanTargetServiceName(uint32_t* sequence,
                                                           const char* pattern, char* name) {
  name[0] = '\0';
  return entries_.Call<SMScanTargetServiceNameFn>(kSmApiScanTargetServiceName, 0u, sequence,
                                                  pattern, name);
}

// The single-step form of ListResources. Here the entry's own code is returned, so the caller can
// see why a scan stopped.
uint32_t SMLocalTsaServiceRequestor::ScanTargetServiceResource(uint32_t* sequence, char* name) {
  name[0] = '\0';
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMScanTargetServiceResourceFn>(kSmApiScanTargetServiceResource,
                                                      connection_, sequence, name);
}

uint32_t SMLocalTsaServiceRequestor::SeparateDataSetName(int32_t name_space_type,
                                                         const char* name, StringBuffer** parent,
                                                         StringBuffer** child) {
  if (!connected_) return kTsaLocalNameOperationUnconnected;
  return entries_.Call<SMSeparateDataSetNameFn>(kSmApiSeparateDataSetName, connection_,
                                                name_space_type, name, parent, child);
}

uint32_t SMLocalTsaServiceRequestor::SetArchiveStatus(uint32_t data_set_handle,
                                                      uint32_t archive_flags,
                                                      uint32_t archive_time) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMSetArchiveStatusFn>(kSmApiSetArchiveStatus, connection_,
                                             data_set_handle, archive_flags, archive_time);
}

uint32_t SMLocalTsaServiceRequestor::SetRestoreOptions(uint16_t first_option,
                                                       uint16_t second_option,
                                                       DataSetNameList* selection) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMSetRestoreOptionsFn>(kSmApiSetRestoreOptions, connection_,
                                              first_option, second_option, selection);
}

// Has no connection check and passes connection_ as it stands, which is 0 before the first connect
// and after a release.
uint32_t SMLocalTsaServiceRequestor::GetTargetServiceAddress(uint32_t value1, uint32_t value2,
                                                             uint32_t value3) {
  return entries_.Call<SMGetTargetServiceAddressFn>(kSmApiGetTargetServiceAddress, connection_,
                                                    value1, value2, value3);
}

uint32_t SMLocalTsaServiceRequestor::GetTargetResourceInfo(
    const char* resource, uint16_t* block_size, uint32_t* total_blocks, uint32_t* free_blocks,
    uint16_t* removable, uint32_t* value1, uint32_t* value2, uint32_t* value3, uint32_t* value4,
    uint32_t* value5) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMGetTargetResourceInfoFn>(kSmApiGetTargetResourceInfo, connection_,
                                                  resource, block_size, total_blocks,
                                                  free_blocks, removable, value1, value2, value3,
                                                  value4, value5);
}

uint32_t SMLocalTsaServiceRequestor::GetTargetTypeString(uint8_t scan_type_bit, char* text,
                                                         uint32_t* value1, uint32_t* value2) {
  KEL_REQUIRE_CONNECTION();
  text[0] = '\0';
  return entries_.Call<SMGetTargetTypeStringFn>(kSmApiGetTargetTypeString, connection_,
                                                scan_type_bit, text, value1, value2);
}

// Both texts are emptied before the call, so if the entry fills just one of them, the other reads
// as an empty string.
uint32_t SMLocalTsaServiceRequestor::GetTargetSelectionTypeStr(uint8_t selection_type,
                                                               char* exclude_text,
                                                               char* include_text) {
  KEL_REQUIRE_CONNECTION();
  exclude_text[0] = '\0';
  include_text[0] = '\0';
  return entries_.Call<SMGetTargetSelectionTypeStrFn>(kSmApiGetTargetSelectionTypeStr,
                                                      connection_, selection_type, exclude_text,
                                                      include_text);
}

// Asks about a service by its name, so it works with handle 0 before any connect, for example on
// names from ListTargetServiceNames.
uint32_t SMLocalTsaServiceRequestor::GetTargetServiceType(const char* service_name,
                                                          char* type_text, char* version_text) {
  type_text[0] = '\0';
  version_text[0] = '\0';
  return entries_.Call<SMGetTargetServiceTypeFn>(kSmApiGetTargetServiceType, 0u, service_name,
                                                 type_text, version_text);
}

uint32_t SMLocalTsaServiceRequestor::GetUnsupportedOptions(uint32_t* backup_options,
                                                           uint32_t* restore_options) {
  KEL_REQUIRE_CONNECTION();
  return entries_.Call<SMGetUnsupportedOptionsFn>(kSmApiGetUnsupportedOptions, connection_,
                                                  backup_options, restore_options);
}

// Answered from the copy taken in New without calling the agent, so it needs no connection and
// returns 0 each time.
uint32_t SMLocalTsaServiceRequestor::GetModuleVersion(ModuleVersionInfo* record) {
  ModuleVersionFromBlock(&version_, record);
  return 0;
}

// Stops at the first piece that fails and returns its code. Pieces already written stay with the
// agent, and the caller is not told how many there were.
uint32_t SMLocalTsaServiceRequestor::WriteDataSet(uint32_t data_set_handle, uint32_t count,
                                                  const void* buffer) {
  KEL_REQUIRE_CONNECTION();
  // The same pieces as the responder hands on: full data buffers, then the rest; nothing for
  // an empty rest.
  const uint8_t* from = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  // With pieces of 65,535 bytes, 100,000 bytes go out as 65,535 and 34,465. For exactly 65,535 the
  // first round is full, and a second round with nothing left returns without a call. A count of 0
  // returns at once in the same way.
  while (true) {
    const uint32_t left = count - done;
    const uint32_t piece = left < kTsaDataBufferSize ? left : kTsaDataBufferSize;
    if (piece > 0) {
      const uint32_t rc = entries_.Call<SMWriteDataSetFn>(kSmApiWriteDataSet, connection_,
                                                          data_set_handle, piece, from + done);
      if (rc != 0) return rc;
    }
    done += piece;
    if (piece < kTsaDataBufferSize) return 0;
  }
}
