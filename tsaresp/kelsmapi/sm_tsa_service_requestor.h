// SMTsaServiceRequestor: the calling side of the TSA API as one object. Every TSA operation is a
// virtual method; each takes the arguments of the entry with the same identifier
// (nttsa/sms/sms_api.h) without the leading connection handle, which the requester supplies, and
// answers a completion code.
//
// Two implementations come from SMNewTsaServiceRequestor (sm_new_tsa_service_requestor.h): the
// local requester calls an agent's table in this process, the remote one speaks TsaProtocol to a
// responder over a connected transport.
//
// The class crosses library boundaries: the order of its virtual operations is part of the
// contract and is this header's declaration order: 0 the destructor, 1 Close, 2-35 one operation
// per procedure 1 to 34 (slot = procedure + 1; ListNameSpaces, ListResources and
// ListTargetServiceNames at slots 9, 10 and 11 for procedures 8, 9 and 10), 36 GetModuleVersion
// (procedure 36), 37 WriteDataSet (procedure 35).
//
// Connections: ConnectToTargetService opens one and ReleaseTargetService closes it; a second
// connect while one is open answers 0xFFFE0803, operations that need one answer 0xFFFE0804
// without it. The destructor releases a connection still open.
//
// Lists come as StringList chains (cmgr/util/string_list.h) appended behind what the caller's
// list already holds; the caller owns and frees them. In ListNameSpaces each text is the 4-byte
// little-endian name-space type followed by the name and its terminator.
//
// Thread safety: one thread at a time uses a requester; it takes no locks.
#ifndef TSARESP_KELSMAPI_SM_TSA_SERVICE_REQUESTOR_H_
#define TSARESP_KELSMAPI_SM_TSA_SERVICE_REQUESTOR_H_

#include <cstdint>

#include "cmgr/services/sm_tsa_requestor_base.h"

struct DataSetNameList;
struct ModuleVersionInfo;
struct ScanControl;
struct ScanInformation;
struct StringBuffer;
struct StringList;

// Characters either requester keeps of each separator text of GetNameSpaceTypeInfo.
inline constexpr uint32_t kTsaSeparatorChars = 255;

class SMTsaServiceRequestor : public SMTsaRequestorBase {
 public:
  // Slot 0 is the base's deleting destructor.

  // Answers 0 and changes nothing.
  virtual uint32_t Close() { return 0; }

  virtual uint32_t BuildResourceList() = 0;                                  // 1
  virtual uint32_t CatDataSetName(int32_t name_space_type, const char* parent, const char* child,
                                  uint16_t append_separator, StringBuffer** result) = 0;  // 2
  virtual uint32_t CloseDataSet(uint32_t* data_set_handle) = 0;              // 3
  // `authentication`: {16-bit count; text}. The text up to its terminator (never beyond count
  // bytes) is what the agent receives, terminated.
  virtual uint32_t ConnectToTargetService(const char* service_name, const char* user_name,
                                          const void* authentication) = 0;   // 4
  // `text`: at least 255 bytes.
  virtual uint32_t ConvertTSAError(uint32_t code, char* text) = 0;           // 5
  virtual uint32_t DeleteDataSet(uint32_t data_set_handle) = 0;              // 6
  virtual uint32_t IsDataSetExcluded(uint16_t flag, DataSetNameList* list) = 0;  // 7
  virtual uint32_t ListNameSpaces(const char* resource, StringList** list) = 0;  // 8
  virtual uint32_t ListResources(StringList** list) = 0;                     // 9
  virtual uint32_t ListTargetServiceNames(const char* pattern, StringList** list) = 0;  // 10
  // The two buffers are grown (AllocStringBuffer) or allocated; the caller frees them.
  virtual uint32_t GetNameSpaceTypeInfo(int32_t name_space_type, uint16_t* value,
                                        StringBuffer** separator1,
                                        StringBuffer** separator2) = 0;      // 11
  virtual uint32_t OpenDataSetForBackup(uint32_t scan_sequence, uint32_t open_mode,
                                        uint32_t* data_set_handle) = 0;      // 12
  virtual uint32_t OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* name,
                                         uint32_t open_mode, uint32_t* data_set_handle) = 0;  // 13
  // `text`: at least 128 bytes.
  virtual uint32_t GetOpenModeOptionString(uint8_t option_bit, char* text) = 0;  // 14
  virtual uint32_t ParseDataSetName(int32_t name_space_type, const char* name, uint16_t* count,
                                    uint16_t** name_positions,
                                    uint16_t** separator_positions) = 0;     // 15
  // Stores 0 in *read first. REQUIRES: `buffer` holds `wanted` bytes.
  virtual uint32_t ReadDataSet(uint32_t data_set_handle, uint32_t wanted, uint32_t* read,
                               void* buffer) = 0;                            // 16
  virtual uint32_t ReleaseTargetService() = 0;                               // 17
  virtual uint32_t RenameDataSet(uint32_t data_set_handle, uint32_t value,
                                 const char* new_name) = 0;                  // 18
  virtual uint32_t ReturnToParent(uint32_t* data_set_handle) = 0;            // 19
  // `information`: null when no scan information is wanted. Records that come back: the local
  // requester hands over the agent's own (they stay the agent's until ScanDataSetEnd); the
  // remote requester reuses or allocates the caller's (malloc), which ScanDataSetEnd frees.
  virtual uint32_t ScanDataSetBegin(DataSetNameList* resource, ScanControl* control,
                                    DataSetNameList* selection, uint32_t* scan_sequence,
                                    ScanInformation** information,
                                    DataSetNameList** name) = 0;             // 20
  virtual uint32_t ScanDataSetEnd(uint32_t* scan_sequence, ScanInformation** information,
                                  DataSetNameList** name) = 0;               // 21
  // `name`: at least 64 bytes.
  virtual uint32_t ScanSupportedNameSpaces(uint32_t* sequence, const char* resource,
                                           int32_t* name_space_type, char* name) = 0;  // 22
  virtual uint32_t ScanNextDataSet(uint32_t* scan_sequence, ScanInformation** information,
                                   DataSetNameList** name) = 0;              // 23
  // `name`: at least 49 bytes.
  virtual uint32_t ScanTargetServiceName(uint32_t* sequence, const char* pattern,
                                         char* name) = 0;                    // 24
  // `name`: at least 32 bytes.
  virtual uint32_t ScanTargetServiceResource(uint32_t* sequence, char* name) = 0;  // 25
  virtual uint32_t SeparateDataSetName(int32_t name_space_type, const char* name,
                                       StringBuffer** parent, StringBuffer** child) = 0;  // 26
  virtual uint32_t SetArchiveStatus(uint32_t data_set_handle, uint32_t archive_flags,
                                    uint32_t archive_time) = 0;              // 27
  virtual uint32_t SetRestoreOptions(uint16_t first_option, uint16_t second_option,
                                     DataSetNameList* selection) = 0;        // 28
  virtual uint32_t GetTargetServiceAddress(uint32_t value1, uint32_t value2,
                                           uint32_t value3) = 0;             // 29
  virtual uint32_t GetTargetResourceInfo(const char* resource, uint16_t* block_size,
                                         uint32_t* total_blocks, uint32_t* free_blocks,
                                         uint16_t* removable, uint32_t* value1, uint32_t* value2,
                                         uint32_t* value3, uint32_t* value4,
                                         uint32_t* value5) = 0;              // 30
  // `text`: at least 128 bytes.
  virtual uint32_t GetTargetTypeString(uint8_t scan_type_bit, char* text, uint32_t* value1,
                                       uint32_t* value2) = 0;                // 31
  // Both texts: at least 128 bytes.
  virtual uint32_t GetTargetSelectionTypeStr(uint8_t selection_type, char* exclude_text,
                                             char* include_text) = 0;        // 32
  // `type_text`: at least 41 bytes, `version_text`: at least 11.
  virtual uint32_t GetTargetServiceType(const char* service_name, char* type_text,
                                        char* version_text) = 0;             // 33
  virtual uint32_t GetUnsupportedOptions(uint32_t* backup_options,
                                         uint32_t* restore_options) = 0;     // 34
  virtual uint32_t GetModuleVersion(ModuleVersionInfo* record) = 0;          // 36
  virtual uint32_t WriteDataSet(uint32_t data_set_handle, uint32_t count,
                                const void* buffer) = 0;                     // 35

  // The id under which the connection manager's client side keeps the host this requester was
  // made through; 0 otherwise. It is an id the client side checks in its own table, never an
  // address: the requester never uses it.
  uint32_t host() const { return host_; }
  void set_host(uint32_t host) { host_ = host; }

 protected:
  SMTsaServiceRequestor() = default;

 private:
  uint32_t host_ = 0;
};

// The requester inside a pointer that a create function of the factory's form answered.
inline SMTsaServiceRequestor* AsTsaServiceRequestor(SMTsaRequestorBase* requester) {
  return static_cast<SMTsaServiceRequestor*>(requester);
}

#endif  // TSARESP_KELSMAPI_SM_TSA_SERVICE_REQUESTOR_H_
