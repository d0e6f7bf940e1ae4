// SMLocalTsaServiceRequestor: the requester that calls an agent's entry table in this process.
//
// Each operation calls the entry of the same identifier with the current connection handle
// first. Operations that need no connection (ConvertTSAError, ListTargetServiceNames,
// ScanTargetServiceName, GetTargetServiceType, GetTargetServiceAddress, GetModuleVersion) run
// with handle 0; CatDataSetName, ParseDataSetName and SeparateDataSetName answer 888 without a
// connection; every other operation answers 0xFFFE0804 without one.
//
// What it hands the agent and its caller is what the remote requester gives over the wire, so
// that a caller sees the same results either way: the connect's password record is rebuilt as
// {strnlen(text, count) + 1; the text; its terminator} (and wiped after the call), and the list
// operations stop at an empty name or after 4,096 names and cut names to 30 (name spaces,
// resources) or 48 (target services) characters, raw data move in the responder's pieces of at
// most 65,535 bytes (a read ends at the first short piece), separator texts are cut to 255
// characters, text buffers are emptied before the call, and the handle given to CloseDataSet and
// the sequence given to ScanDataSetEnd stay as the caller gave them (the protocol carries none
// back).
//
// Ownership: the entry table belongs to the agent and must outlive the requester.
#ifndef TSARESP_KELSMAPI_SM_LOCAL_TSA_SERVICE_REQUESTOR_H_
#define TSARESP_KELSMAPI_SM_LOCAL_TSA_SERVICE_REQUESTOR_H_

#include <cstdint>

#include "cmgr/services/sm_version.h"
#include "tsaresp/kelsmapi/sm_tsa_service_requestor.h"
#include "tsaresp/kelsmapi/tsa_entry_table.h"

class SMLocalTsaServiceRequestor : public SMTsaServiceRequestor {
 public:
  // Null with *error 0xFFFEFFFD, 0xFFFE0801 or 0xFFFE0802 (as the responder adopts tables).
  static SMLocalTsaServiceRequestor* New(const _SMServiceApi* api, const _SMVersion* version,
                                         uint32_t* error);
  ~SMLocalTsaServiceRequestor() override;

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

  bool connected() const { return connected_; }

 private:
  SMLocalTsaServiceRequestor() = default;

  TsaEntryTable entries_;
  bool connected_ = false;
  uint32_t connection_ = 0;        // the agent's handle while connected
  uint32_t released_handle_ = 0;   // the value the last release left, given to the next connect
  _SMVersion version_ = {};
};

#endif  // TSARESP_KELSMAPI_SM_LOCAL_TSA_SERVICE_REQUESTOR_H_
