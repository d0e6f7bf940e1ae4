// Encoders and decoders of the single-shot TsaProtocol procedures, both sides (see
// tsa_exchange.h for the conventions). Procedure 4 is in tsa_connect.h, the list procedures 8, 9
// and 10 in tsa_lists.h, the raw-data procedures 16 and 35 in tsa_raw_data.h.
//
// Procedures without reply fields (1, 3, 4, 6, 7, 17, 18, 21, 27, 28, 35) are answered with
// SendEmptyReply and received with ReceiveEmptyReply; procedures without request fields (1, 9,
// 17, 34, 36) are sent with SendEmptyRequest and read with FinishTsaRequest.
//
// Strings: the responder keeps at most the characters its request structures and buffers below
// hold; the requester keeps at most one character less than the caller's buffer of the entry
// (nttsa/sms/sms_api.h) holds. Texts the responder sends from an entry's buffer are bounded by
// that buffer, terminated or not.
#ifndef TSARESP_PROTOCOL_TSA_PROCEDURES_H_
#define TSARESP_PROTOCOL_TSA_PROCEDURES_H_

#include <cstdint>
#include <cstdlib>

#include "nttsa/sms/name_list.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/string_buffer.h"
#include "tsaresp/protocol/tsa_exchange.h"

// Characters the responder keeps of request strings.
inline constexpr uint32_t kTsaServiceNameChars = 48;  // service names and name patterns
inline constexpr uint32_t kTsaUserNameChars = 256;
inline constexpr uint32_t kTsaResourceNameChars = 30;
inline constexpr uint32_t kTsaNewNameChars = 2048;  // a longer new name is refused

// Sizes of the text buffers the responder gives the entries.
inline constexpr uint32_t kTsaErrorTextBuffer = 256;     // 5
inline constexpr uint32_t kTsaOptionTextBuffer = 128;    // 14, 31, 32
inline constexpr uint32_t kTsaNameSpaceNameBuffer = 64;  // 22, 8
inline constexpr uint32_t kTsaServiceNameBuffer = 49;    // 24, 10
inline constexpr uint32_t kTsaResourceNameBuffer = 32;   // 25, 9
inline constexpr uint32_t kTsaTypeTextBuffer = 41;       // 33
inline constexpr uint32_t kTsaVersionTextBuffer = 11;    // 33

// Characters the requester keeps of reply strings.
inline constexpr uint32_t kTsaReplyErrorTextChars = 254;  // the caller's buffer is 255 bytes
inline constexpr uint32_t kTsaReplyOptionTextChars = 127;
inline constexpr uint32_t kTsaReplyNameSpaceNameChars = 63;  // 22
inline constexpr uint32_t kTsaReplyServiceNameChars = 48;
inline constexpr uint32_t kTsaReplyResourceNameChars = 30;
inline constexpr uint32_t kTsaReplyTypeTextChars = 40;
inline constexpr uint32_t kTsaReplyVersionTextChars = 10;

// ---- 3 CloseDataSet, 6 DeleteDataSet, 19 ReturnToParent, 21 ScanDataSetEnd: one handle ----
uint32_t SendCloseDataSetRequest(RpcMessage* message, uint32_t handle);
uint32_t ReadCloseDataSetRequest(RpcMessage* message, uint32_t* handle);
uint32_t SendDeleteDataSetRequest(RpcMessage* message, uint32_t handle);
uint32_t ReadDeleteDataSetRequest(RpcMessage* message, uint32_t* handle);
uint32_t SendReturnToParentRequest(RpcMessage* message, uint32_t handle);
uint32_t ReadReturnToParentRequest(RpcMessage* message, uint32_t* handle);
// Reply: the handle as the entry left it.
uint32_t SendReturnToParentReply(RpcMessage* message, uint32_t code, uint32_t handle);
uint32_t ReceiveReturnToParentReply(RpcMessage* message, uint32_t* handle);
uint32_t SendScanDataSetEndRequest(RpcMessage* message, uint32_t scan_sequence);
uint32_t ReadScanDataSetEndRequest(RpcMessage* message, uint32_t* scan_sequence);

// ---- 5 ConvertTSAError ----
uint32_t SendConvertTSAErrorRequest(RpcMessage* message, uint32_t code);
uint32_t ReadConvertTSAErrorRequest(RpcMessage* message, uint32_t* code);
// `text`: the entry's buffer of kTsaErrorTextBuffer bytes.
uint32_t SendConvertTSAErrorReply(RpcMessage* message, uint32_t code, const char* text);
// `text`: the caller's buffer of at least 255 bytes (kTsaReplyErrorTextChars and a terminator).
uint32_t ReceiveConvertTSAErrorReply(RpcMessage* message, char* text);

// ---- 7 IsDataSetExcluded ----
uint32_t SendIsDataSetExcludedRequest(RpcMessage* message, uint16_t flag,
                                      const DataSetNameList* list);
struct TsaIsDataSetExcludedRequest {
  TsaIsDataSetExcludedRequest() = default;
  TsaIsDataSetExcludedRequest(const TsaIsDataSetExcludedRequest&) = delete;
  TsaIsDataSetExcludedRequest& operator=(const TsaIsDataSetExcludedRequest&) = delete;
  ~TsaIsDataSetExcludedRequest() { free(list); }
  uint16_t flag = 0;
  DataSetNameList* list = nullptr;  // owned
};
uint32_t ReadIsDataSetExcludedRequest(RpcMessage* message, TsaIsDataSetExcludedRequest* request);

// ---- 11 GetNameSpaceTypeInfo ----
uint32_t SendGetNameSpaceTypeInfoRequest(RpcMessage* message, int32_t name_space_type);
uint32_t ReadGetNameSpaceTypeInfoRequest(RpcMessage* message, int32_t* name_space_type);
// The separators' texts are written (a null buffer as the empty text); the caller frees them.
uint32_t SendGetNameSpaceTypeInfoReply(RpcMessage* message, uint32_t code, uint16_t value,
                                       const StringBuffer* separator1,
                                       const StringBuffer* separator2);
// Grows the caller's two buffers (AllocStringBuffer) to each text's length + 1 and fills them;
// 0xFFFEFFFD when that fails.
uint32_t ReceiveGetNameSpaceTypeInfoReply(RpcMessage* message, uint16_t* value,
                                          StringBuffer** separator1, StringBuffer** separator2);

// ---- 12 OpenDataSetForBackup, 13 OpenDataSetForRestore ----
uint32_t SendOpenDataSetForBackupRequest(RpcMessage* message, uint32_t scan_sequence,
                                         uint32_t open_mode);
uint32_t ReadOpenDataSetForBackupRequest(RpcMessage* message, uint32_t* scan_sequence,
                                         uint32_t* open_mode);
uint32_t SendOpenDataSetForBackupReply(RpcMessage* message, uint32_t code, uint32_t handle);
uint32_t ReceiveOpenDataSetForBackupReply(RpcMessage* message, uint32_t* handle);
// `name` may be null (sent as absent).
uint32_t SendOpenDataSetForRestoreRequest(RpcMessage* message, uint32_t parent_handle,
                                          const DataSetNameList* name, uint32_t open_mode);
struct TsaOpenDataSetForRestoreRequest {
  TsaOpenDataSetForRestoreRequest() = default;
  TsaOpenDataSetForRestoreRequest(const TsaOpenDataSetForRestoreRequest&) = delete;
  TsaOpenDataSetForRestoreRequest& operator=(const TsaOpenDataSetForRestoreRequest&) = delete;
  ~TsaOpenDataSetForRestoreRequest() { free(name); }
  uint32_t parent_handle = 0;
  DataSetNameList* name = nullptr;  // owned; null when absent
  uint32_t open_mode = 0;
};
uint32_t ReadOpenDataSetForRestoreRequest(RpcMessage* message,
                                          TsaOpenDataSetForRestoreRequest* request);
uint32_t SendOpenDataSetForRestoreReply(RpcMessage* message, uint32_t code, uint32_t handle);
uint32_t ReceiveOpenDataSetForRestoreReply(RpcMessage* message, uint32_t* handle);

// ---- 14 GetOpenModeOptionString, 31 GetTargetTypeString, 32 GetTargetSelectionTypeStr ----
uint32_t SendGetOpenModeOptionStringRequest(RpcMessage* message, uint8_t option_bit);
uint32_t ReadGetOpenModeOptionStringRequest(RpcMessage* message, uint8_t* option_bit);
// `text`: the entry's buffer of kTsaOptionTextBuffer bytes.
uint32_t SendGetOpenModeOptionStringReply(RpcMessage* message, uint32_t code, const char* text);
// `text`: at least 128 bytes.
uint32_t ReceiveGetOpenModeOptionStringReply(RpcMessage* message, char* text);
uint32_t SendGetTargetTypeStringRequest(RpcMessage* message, uint8_t scan_type_bit);
uint32_t ReadGetTargetTypeStringRequest(RpcMessage* message, uint8_t* scan_type_bit);
uint32_t SendGetTargetTypeStringReply(RpcMessage* message, uint32_t code, const char* text,
                                      uint32_t value1, uint32_t value2);
uint32_t ReceiveGetTargetTypeStringReply(RpcMessage* message, char* text, uint32_t* value1,
                                         uint32_t* value2);
uint32_t SendGetTargetSelectionTypeStrRequest(RpcMessage* message, uint8_t selection_type);
uint32_t ReadGetTargetSelectionTypeStrRequest(RpcMessage* message, uint8_t* selection_type);
uint32_t SendGetTargetSelectionTypeStrReply(RpcMessage* message, uint32_t code,
                                            const char* exclude_text, const char* include_text);
uint32_t ReceiveGetTargetSelectionTypeStrReply(RpcMessage* message, char* exclude_text,
                                               char* include_text);

// ---- 18 RenameDataSet ----
uint32_t SendRenameDataSetRequest(RpcMessage* message, uint32_t handle, uint32_t value,
                                  const char* new_name);
struct TsaRenameDataSetRequest {
  uint32_t handle = 0;
  uint32_t value = 0;
  char new_name[kTsaNewNameChars + 1] = {};
  // Not 0 when the request must be answered with this code without calling the entry (a new
  // name longer than kTsaNewNameChars: 0xFFFDFFE4).
  uint32_t refusal = 0;
};
uint32_t ReadRenameDataSetRequest(RpcMessage* message, TsaRenameDataSetRequest* request);

// ---- 20 ScanDataSetBegin, 23 ScanNextDataSet ----
// `control` and `selection` may be null (sent as absent); want_information is 1 when the caller
// gives a place for the scan information.
uint32_t SendScanDataSetBeginRequest(RpcMessage* message, const DataSetNameList* resource,
                                     const ScanControl* control, const DataSetNameList* selection,
                                     uint16_t want_information);
struct TsaScanDataSetBeginRequest {
  TsaScanDataSetBeginRequest() = default;
  TsaScanDataSetBeginRequest(const TsaScanDataSetBeginRequest&) = delete;
  TsaScanDataSetBeginRequest& operator=(const TsaScanDataSetBeginRequest&) = delete;
  ~TsaScanDataSetBeginRequest() {
    free(resource);
    free(control);
    free(selection);
  }
  // Owned. The responder moves its kept resource list in before reading, so that its buffer is
  // reused, and takes the list (or null, when it could not be read) back out afterwards.
  DataSetNameList* resource = nullptr;
  ScanControl* control = nullptr;        // owned; null when absent
  DataSetNameList* selection = nullptr;  // owned; null when absent
  uint16_t want_information = 0;
};
uint32_t ReadScanDataSetBeginRequest(RpcMessage* message, TsaScanDataSetBeginRequest* request);
// Reply: the scan sequence, opt(information), the data set's name (a null name is written as an
// empty list). The records stay the caller's.
uint32_t SendScanDataSetBeginReply(RpcMessage* message, uint32_t code, uint32_t scan_sequence,
                                   const ScanInformation* information, const DataSetNameList* name);
// `information`: null when the caller wants none (information sent anyway is dropped), else the
// caller's record pointer (reused or replaced, as the record readers do). `name`: the caller's
// list pointer, reused or replaced. A record the readers refuse fails the operation with their
// code (0xFFFDFFE4, 0xFFFE0201, 0xFFFEFFFD); *scan_sequence is set only on success.
uint32_t ReceiveScanDataSetBeginReply(RpcMessage* message, uint32_t* scan_sequence,
                                      ScanInformation** information, DataSetNameList** name);
uint32_t SendScanNextDataSetRequest(RpcMessage* message, uint32_t scan_sequence,
                                    uint16_t want_information);
uint32_t ReadScanNextDataSetRequest(RpcMessage* message, uint32_t* scan_sequence,
                                    uint16_t* want_information);
uint32_t SendScanNextDataSetReply(RpcMessage* message, uint32_t code, uint32_t scan_sequence,
                                  const ScanInformation* information, const DataSetNameList* name);
uint32_t ReceiveScanNextDataSetReply(RpcMessage* message, uint32_t* scan_sequence,
                                     ScanInformation** information, DataSetNameList** name);

// ---- 22 ScanSupportedNameSpaces, 24 ScanTargetServiceName, 25 ScanTargetServiceResource ----
uint32_t SendScanSupportedNameSpacesRequest(RpcMessage* message, uint32_t sequence,
                                            const char* resource);
// `resource`: kTsaResourceNameChars + 1 bytes.
uint32_t ReadScanSupportedNameSpacesRequest(RpcMessage* message, uint32_t* sequence,
                                            char* resource);
// `name`: the entry's buffer of kTsaNameSpaceNameBuffer bytes.
uint32_t SendScanSupportedNameSpacesReply(RpcMessage* message, uint32_t code, uint32_t sequence,
                                          int32_t name_space_type, const char* name);
// `name`: at least 64 bytes.
uint32_t ReceiveScanSupportedNameSpacesReply(RpcMessage* message, uint32_t* sequence,
                                             int32_t* name_space_type, char* name);
uint32_t SendScanTargetServiceNameRequest(RpcMessage* message, uint32_t sequence,
                                          const char* pattern);
// `pattern`: kTsaServiceNameChars + 1 bytes.
uint32_t ReadScanTargetServiceNameRequest(RpcMessage* message, uint32_t* sequence, char* pattern);
// `name`: the entry's buffer of kTsaServiceNameBuffer bytes.
uint32_t SendScanTargetServiceNameReply(RpcMessage* message, uint32_t code, uint32_t sequence,
                                        const char* name);
// `name`: at least 49 bytes.
uint32_t ReceiveScanTargetServiceNameReply(RpcMessage* message, uint32_t* sequence, char* name);
uint32_t SendScanTargetServiceResourceRequest(RpcMessage* message, uint32_t sequence);
uint32_t ReadScanTargetServiceResourceRequest(RpcMessage* message, uint32_t* sequence);
// `name`: the entry's buffer of kTsaResourceNameBuffer bytes.
uint32_t SendScanTargetServiceResourceReply(RpcMessage* message, uint32_t code, uint32_t sequence,
                                            const char* name);
// `name`: at least 32 bytes.
uint32_t ReceiveScanTargetServiceResourceReply(RpcMessage* message, uint32_t* sequence, char* name);

// ---- 27 SetArchiveStatus ----
uint32_t SendSetArchiveStatusRequest(RpcMessage* message, uint32_t handle, uint32_t flags,
                                     uint32_t time);
uint32_t ReadSetArchiveStatusRequest(RpcMessage* message, uint32_t* handle, uint32_t* flags,
                                     uint32_t* time);

// ---- 28 SetRestoreOptions ----
// `selection` may be null (sent as absent).
uint32_t SendSetRestoreOptionsRequest(RpcMessage* message, uint16_t first_option,
                                      uint16_t second_option, const DataSetNameList* selection);
struct TsaSetRestoreOptionsRequest {
  TsaSetRestoreOptionsRequest() = default;
  TsaSetRestoreOptionsRequest(const TsaSetRestoreOptionsRequest&) = delete;
  TsaSetRestoreOptionsRequest& operator=(const TsaSetRestoreOptionsRequest&) = delete;
  ~TsaSetRestoreOptionsRequest() { free(selection); }
  uint16_t first_option = 0;
  uint16_t second_option = 0;
  DataSetNameList* selection = nullptr;  // owned; null when absent
};
uint32_t ReadSetRestoreOptionsRequest(RpcMessage* message, TsaSetRestoreOptionsRequest* request);

// ---- 30 GetTargetResourceInfo ----
struct TsaResourceInfo {
  uint16_t block_size = 0;
  uint32_t total_blocks = 0;
  uint32_t free_blocks = 0;
  uint16_t removable = 0;
  uint32_t values[5] = {};
};
uint32_t SendGetTargetResourceInfoRequest(RpcMessage* message, const char* resource);
// `resource`: kTsaResourceNameChars + 1 bytes.
uint32_t ReadGetTargetResourceInfoRequest(RpcMessage* message, char* resource);
uint32_t SendGetTargetResourceInfoReply(RpcMessage* message, uint32_t code,
                                        const TsaResourceInfo& info);
uint32_t ReceiveGetTargetResourceInfoReply(RpcMessage* message, TsaResourceInfo* info);

// ---- 33 GetTargetServiceType ----
uint32_t SendGetTargetServiceTypeRequest(RpcMessage* message, const char* service_name);
// `service_name`: kTsaServiceNameChars + 1 bytes.
uint32_t ReadGetTargetServiceTypeRequest(RpcMessage* message, char* service_name);
// The entry's buffers of kTsaTypeTextBuffer and kTsaVersionTextBuffer bytes.
uint32_t SendGetTargetServiceTypeReply(RpcMessage* message, uint32_t code, const char* type_text,
                                       const char* version_text);
// At least 41 and 11 bytes.
uint32_t ReceiveGetTargetServiceTypeReply(RpcMessage* message, char* type_text, char* version_text);

// ---- 34 GetUnsupportedOptions ----
uint32_t SendGetUnsupportedOptionsReply(RpcMessage* message, uint32_t code, uint32_t backup_options,
                                        uint32_t restore_options);
uint32_t ReceiveGetUnsupportedOptionsReply(RpcMessage* message, uint32_t* backup_options,
                                           uint32_t* restore_options);

// ---- 36 module version ----
// The module version reported for a 70-byte _SMVersion block (null: all zero): moduleName empty,
// versions from bytes 0 and 1, revision byte 2, OS name at most 63 characters from byte 6, OS
// versions bytes 3 and 4, OS revision byte 5.
void ModuleVersionFromBlock(const void* version_block, ModuleVersionInfo* record);
// Never an exception reply.
uint32_t SendModuleVersionReply(RpcMessage* message, const void* version_block);
uint32_t ReceiveModuleVersionReply(RpcMessage* message, ModuleVersionInfo* record);

#endif  // TSARESP_PROTOCOL_TSA_PROCEDURES_H_
