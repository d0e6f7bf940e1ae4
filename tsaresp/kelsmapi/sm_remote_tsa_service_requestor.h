// SMRemoteTsaServiceRequestor: the requester that speaks TsaProtocol to a responder over a
// connected transport (the backup engine's side of the protocol).
//
// Every operation is one exchange: the request, then the reply under the same procedure number;
// an exception reply answers the code it carries, a reply under another number 0xFFFE0204, a
// failed transport its code. CatDataSetName, ParseDataSetName, SeparateDataSetName and
// GetTargetServiceAddress are not part of the protocol and answer 0xFFFE0301 with nothing sent.
// ConvertTSAError, ListTargetServiceNames, ScanSupportedNameSpaces, ScanTargetServiceName,
// GetTargetServiceType and GetModuleVersion are sent without a connection; the others answer
// 0xFFFE0804 without one.
//
// What comes back is bounded before it is stored: every text is cut to the caller's buffer, the
// separator texts of GetNameSpaceTypeInfo to kSeparatorChars characters before their buffers are
// sized, lists to 4,096 names. The password leaves only scrambled, from a copy wiped at once.
//
// Ownership: the message object is the requester's; the transport stays the caller's and must
// outlive the requester.
#ifndef TSARESP_KELSMAPI_SM_REMOTE_TSA_SERVICE_REQUESTOR_H_
#define TSARESP_KELSMAPI_SM_REMOTE_TSA_SERVICE_REQUESTOR_H_

#include <cstdint>
#include <memory>

#include "cmgr/rpc/rpc_message.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"

class SMTransport;

class SMRemoteTsaServiceRequestor : public SMTsaServiceRequestor {
 public:
  static constexpr uint32_t kMessageBufferSize = 4096;
  // Characters kept of each separator text; the rest of a longer one is skipped.
  static constexpr uint32_t kSeparatorChars = kTsaSeparatorChars;

  // Null with *error 0xFFFEFFFD or the message object's code.
  static SMRemoteTsaServiceRequestor* New(SMTransport* transport, uint32_t* error);
  // Releases a connection still open (one more release exchange).
  ~SMRemoteTsaServiceRequestor() override;

  uint32_t BuildResourceList() override;
  uint32_t CatDataSetName(int32_t name_space_type, const char* parent, const char* child,
                          uint16_t append_separator, StringBuffer** result) override;
  uint32_t CloseDataSet(uint32_t* data_set_handle) override;
  uint32_t ConnectToTargetService(const char* service_name, const char* user_name,
                                  const void* authentication) override;
  uint32_t ConvertTSAError(uint32_t code, char* text) override;
  uint32_t DeleteDataSet(uint32_t data_set_handle) override;
  uint32_t IsDataSetExcluded(uint16_t flag, DataSetNameList* list) override;
  uint32_t ListNameSpaces(const char* resource, StringList** list) override;
  uint32_t ListResources(StringList** list) override;
  uint32_t ListTargetServiceNames(const char* pattern, StringList** list) override;
  uint32_t GetNameSpaceTypeInfo(int32_t name_space_type, uint16_t* value,
                                StringBuffer** separator1, StringBuffer** separator2) override;
  uint32_t OpenDataSetForBackup(uint32_t scan_sequence, uint32_t open_mode,
                                uint32_t* data_set_handle) override;
  uint32_t OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* name,
                                 uint32_t open_mode, uint32_t* data_set_handle) override;
  uint32_t GetOpenModeOptionString(uint8_t option_bit, char* text) override;
  uint32_t ParseDataSetName(int32_t name_space_type, const char* name, uint16_t* count,
                            uint16_t** name_positions, uint16_t** separator_positions) override;
  uint32_t ReadDataSet(uint32_t data_set_handle, uint32_t wanted, uint32_t* read,
                       void* buffer) override;
  uint32_t ReleaseTargetService() override;
  uint32_t RenameDataSet(uint32_t data_set_handle, uint32_t value, const char* new_name) override;
  uint32_t ReturnToParent(uint32_t* data_set_handle) override;
  uint32_t ScanDataSetBegin(DataSetNameList* resource, ScanControl* control,
                            DataSetNameList* selection, uint32_t* scan_sequence,
                            ScanInformation** information, DataSetNameList** name) override;
  uint32_t ScanDataSetEnd(uint32_t* scan_sequence, ScanInformation** information,
                          DataSetNameList** name) override;
  uint32_t ScanSupportedNameSpaces(uint32_t* sequence, const char* resource,
                                   int32_t* name_space_type, char* name) override;
  uint32_t ScanNextDataSet(uint32_t* scan_sequence, ScanInformation** information,
                           DataSetNameList** name) override;
  uint32_t ScanTargetServiceName(uint32_t* sequence, const char* pattern, char* name) override;
  uint32_t ScanTargetServiceResource(uint32_t* sequence, char* name) override;
  uint32_t SeparateDataSetName(int32_t name_space_type, const char* name, StringBuffer** parent,
                               StringBuffer** child) override;
  uint32_t SetArchiveStatus(uint32_t data_set_handle, uint32_t archive_flags,
                            uint32_t archive_time) override;
  uint32_t SetRestoreOptions(uint16_t first_option, uint16_t second_option,
                             DataSetNameList* selection) override;
  uint32_t GetTargetServiceAddress(uint32_t value1, uint32_t value2, uint32_t value3) override;
  uint32_t GetTargetResourceInfo(const char* resource, uint16_t* block_size,
                                 uint32_t* total_blocks, uint32_t* free_blocks,
                                 uint16_t* removable, uint32_t* value1, uint32_t* value2,
                                 uint32_t* value3, uint32_t* value4, uint32_t* value5) override;
  uint32_t GetTargetTypeString(uint8_t scan_type_bit, char* text, uint32_t* value1,
                               uint32_t* value2) override;
  uint32_t GetTargetSelectionTypeStr(uint8_t selection_type, char* exclude_text,
                                     char* include_text) override;
  uint32_t GetTargetServiceType(const char* service_name, char* type_text,
                                char* version_text) override;
  uint32_t GetUnsupportedOptions(uint32_t* backup_options, uint32_t* restore_options) override;
  uint32_t GetModuleVersion(ModuleVersionInfo* record) override;
  uint32_t WriteDataSet(uint32_t data_set_handle, uint32_t count, const void* buffer) override;

  bool connected() const { return connected_ != 0; }

 private:
  SMRemoteTsaServiceRequestor() = default;

  // Receives a list reply into *list behind what it holds.
  uint32_t ReceiveList(uint16_t procedure, StringList** list);

  std::unique_ptr<RpcMessage> message_;
  uint16_t connected_ = 0;
};

#endif  // TSARESP_KELSMAPI_SM_REMOTE_TSA_SERVICE_REQUESTOR_H_
