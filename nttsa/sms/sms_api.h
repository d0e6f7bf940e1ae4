// The Target Service Agent interface: the entry-point table (_SMServiceApi) and the signature of
// every entry.
//
// An agent library exports one function, SMTsaApiTable, returning its table. Users (the TSA
// responder, the local requester) take the table by the name the service record gives and never
// link against the agent. This header is the one place the API is fixed; every deliverable
// compiles against it.
//
// Conventions of every entry:
// - a free function returning a 32-bit SMS completion code: 0, or a code of sms_codes.h;
// - every argument is 32 bits wide: a value the API defines as 8 or 16 bits is passed widened
//   and the entry uses only its low bits;
// - the first argument is the connection handle that ConnectToTargetService stored, except
//   where said; "out" arguments are pointers through which the entry stores results;
// - no exception ever leaves an entry.
// Records: DataSetNameList (nttsa/sms/name_list.h); ScanControl, ScanInformation and
// StringBuffer (tsaresp/protocol/sms_records.h, tsaresp/protocol/string_buffer.h).
#ifndef NTTSA_SMS_SMS_API_H_
#define NTTSA_SMS_SMS_API_H_

#include <cstdint>

#include "nttsa/sms/le_bytes.h"

struct DataSetNameList;
struct ScanControl;
struct ScanInformation;
struct StringBuffer;

// API identifiers. 8, 9, 10 and 36 are procedure numbers of the protocol's own and never stand
// in a table.
enum SMApiId : uint32_t {
  kSmApiBuildResourceList = 1,
  kSmApiCatDataSetName = 2,
  kSmApiCloseDataSet = 3,
  kSmApiConnectToTargetService = 4,
  kSmApiConvertTSAError = 5,
  kSmApiDeleteDataSet = 6,
  kSmApiIsDataSetExcluded = 7,
  kSmApiGetNameSpaceTypeInfo = 11,
  kSmApiOpenDataSetForBackup = 12,
  kSmApiOpenDataSetForRestore = 13,
  kSmApiGetOpenModeOptionString = 14,
  kSmApiParseDataSetName = 15,
  kSmApiReadDataSet = 16,
  kSmApiReleaseTargetService = 17,
  kSmApiRenameDataSet = 18,
  kSmApiReturnToParent = 19,
  kSmApiScanDataSetBegin = 20,
  kSmApiScanDataSetEnd = 21,
  kSmApiScanSupportedNameSpaces = 22,
  kSmApiScanNextDataSet = 23,
  kSmApiScanTargetServiceName = 24,
  kSmApiScanTargetServiceResource = 25,
  kSmApiSeparateDataSetName = 26,
  kSmApiSetArchiveStatus = 27,
  kSmApiSetRestoreOptions = 28,
  kSmApiGetTargetServiceAddress = 29,
  kSmApiGetTargetResourceInfo = 30,
  kSmApiGetTargetTypeString = 31,
  kSmApiGetTargetSelectionTypeStr = 32,
  kSmApiGetTargetServiceType = 33,
  kSmApiGetUnsupportedOptions = 34,
  kSmApiWriteDataSet = 35,
};

// The generic form in which the table holds an entry (the type that converts to and from every
// function type); a user casts it to the entry's own type (below) by its identifier, with
// ToApiEntry and FromApiEntry.
using SMApiEntry = void (*)();

// One pair of the table. A table is an array of pairs ended by a pair whose entry is null;
// readers stop at the first null entry and skip identifiers they do not know.
struct _SMServiceApi {
  uint32_t id;
  SMApiEntry entry;
};

// The authentication record of ConnectToTargetService: a 16-bit little-endian count followed
// by that many bytes of password text, the count including the text's terminator.
inline uint16_t AuthRecordCount(const void* record) { return LoadLe16(record); }
inline const char* AuthRecordText(const void* record) {
  return static_cast<const char*>(record) + 2;
}

// Least sizes of the caller's text buffers.
inline constexpr uint32_t kSmServiceNameMax = 48;     // characters of a service name
inline constexpr uint32_t kSmUserNameMax = 256;       // characters of a user name
inline constexpr uint32_t kSmErrorTextSize = 255;     // ConvertTSAError
inline constexpr uint32_t kSmOptionTextSize = 128;    // open-mode, type, selection texts
inline constexpr uint32_t kSmNameSpaceNameSize = 64;  // ScanSupportedNameSpaces
inline constexpr uint32_t kSmServiceNameSize = 49;    // ScanTargetServiceName
inline constexpr uint32_t kSmResourceNameSize = 32;   // ScanTargetServiceResource
inline constexpr uint32_t kSmTypeTextSize = 41;       // GetTargetServiceType type text
inline constexpr uint32_t kSmVersionTextSize = 11;    // GetTargetServiceType version text

// The entries. `connection` is the connection handle; entries marked "connection unused" may be
// called with 0.
using SMBuildResourceListFn = uint32_t (*)(uint32_t connection);
using SMCatDataSetNameFn = uint32_t (*)(uint32_t connection, int32_t name_space_type,
                                        const char* parent, const char* child,
                                        uint32_t append_separator, StringBuffer** result);
using SMCloseDataSetFn = uint32_t (*)(uint32_t connection, uint32_t* data_set_handle);
// First argument: out connection handle. `authentication` points to the authentication record.
using SMConnectToTargetServiceFn = uint32_t (*)(uint32_t* connection, const char* service_name,
                                                const char* user_name, const void* authentication);
// Connection unused. `text`: at least kSmErrorTextSize bytes.
using SMConvertTSAErrorFn = uint32_t (*)(uint32_t connection, uint32_t code, char* text);
using SMDeleteDataSetFn = uint32_t (*)(uint32_t connection, uint32_t data_set_handle);
using SMIsDataSetExcludedFn = uint32_t (*)(uint32_t connection, uint32_t flag,
                                           DataSetNameList* list);
// The two StringBuffers are allocated by the entry and freed by the caller.
using SMGetNameSpaceTypeInfoFn = uint32_t (*)(uint32_t connection, int32_t name_space_type,
                                              uint16_t* value, StringBuffer** separator1,
                                              StringBuffer** separator2);
using SMOpenDataSetForBackupFn = uint32_t (*)(uint32_t connection, uint32_t scan_sequence,
                                              uint32_t open_mode, uint32_t* data_set_handle);
using SMOpenDataSetForRestoreFn = uint32_t (*)(uint32_t connection, uint32_t parent_handle,
                                               DataSetNameList* name, uint32_t open_mode,
                                               uint32_t* data_set_handle);
// `text`: at least kSmOptionTextSize bytes.
using SMGetOpenModeOptionStringFn = uint32_t (*)(uint32_t connection, uint32_t option_bit,
                                                 char* text);
// The two position arrays are allocated by the entry.
using SMParseDataSetNameFn = uint32_t (*)(uint32_t connection, int32_t name_space_type,
                                          const char* name, uint16_t* count,
                                          uint16_t** name_positions,
                                          uint16_t** separator_positions);
using SMReadDataSetFn = uint32_t (*)(uint32_t connection, uint32_t data_set_handle, uint32_t wanted,
                                     uint32_t* read, void* buffer);
// First argument: in/out connection handle, cleared by the entry.
using SMReleaseTargetServiceFn = uint32_t (*)(uint32_t* connection);
using SMRenameDataSetFn = uint32_t (*)(uint32_t connection, uint32_t data_set_handle,
                                       uint32_t value, const char* new_name);
using SMReturnToParentFn = uint32_t (*)(uint32_t connection, uint32_t* data_set_handle);
// `control` and `selection` may be null; `information` is null when no scan information is
// wanted. The records returned through `information` and `name` belong to the agent.
using SMScanDataSetBeginFn = uint32_t (*)(uint32_t connection, DataSetNameList* resource,
                                          ScanControl* control, DataSetNameList* selection,
                                          uint32_t* scan_sequence, ScanInformation** information,
                                          DataSetNameList** name);
using SMScanDataSetEndFn = uint32_t (*)(uint32_t connection, uint32_t* scan_sequence,
                                        ScanInformation** information, DataSetNameList** name);
// `name`: at least kSmNameSpaceNameSize bytes.
using SMScanSupportedNameSpacesFn = uint32_t (*)(uint32_t connection, uint32_t* sequence,
                                                 const char* resource, int32_t* name_space_type,
                                                 char* name);
using SMScanNextDataSetFn = uint32_t (*)(uint32_t connection, uint32_t* scan_sequence,
                                         ScanInformation** information, DataSetNameList** name);
// Connection unused. `name`: at least kSmServiceNameSize bytes.
using SMScanTargetServiceNameFn = uint32_t (*)(uint32_t connection, uint32_t* sequence,
                                               const char* pattern, char* name);
// `name`: at least kSmResourceNameSize bytes.
using SMScanTargetServiceResourceFn = uint32_t (*)(uint32_t connection, uint32_t* sequence,
                                                   char* name);
using SMSeparateDataSetNameFn = uint32_t (*)(uint32_t connection, int32_t name_space_type,
                                             const char* name, StringBuffer** parent,
                                             StringBuffer** child);
using SMSetArchiveStatusFn = uint32_t (*)(uint32_t connection, uint32_t data_set_handle,
                                          uint32_t archive_flags, uint32_t archive_time);
using SMSetRestoreOptionsFn = uint32_t (*)(uint32_t connection, uint32_t first_option,
                                           uint32_t second_option, DataSetNameList* selection);
// Connection unused.
using SMGetTargetServiceAddressFn = uint32_t (*)(uint32_t connection, uint32_t value1,
                                                 uint32_t value2, uint32_t value3);
using SMGetTargetResourceInfoFn = uint32_t (*)(uint32_t connection, const char* resource,
                                               uint16_t* block_size, uint32_t* total_blocks,
                                               uint32_t* free_blocks, uint16_t* removable,
                                               uint32_t* value1, uint32_t* value2, uint32_t* value3,
                                               uint32_t* value4, uint32_t* value5);
// `text`: at least kSmOptionTextSize bytes.
using SMGetTargetTypeStringFn = uint32_t (*)(uint32_t connection, uint32_t scan_type_bit, char* text,
                                             uint32_t* value1, uint32_t* value2);
// Both texts: at least kSmOptionTextSize bytes.
using SMGetTargetSelectionTypeStrFn = uint32_t (*)(uint32_t connection, uint32_t selection_type,
                                                   char* exclude_text, char* include_text);
// Connection unused. `type_text`: kSmTypeTextSize, `version_text`: kSmVersionTextSize bytes.
using SMGetTargetServiceTypeFn = uint32_t (*)(uint32_t connection, const char* service_name,
                                              char* type_text, char* version_text);
using SMGetUnsupportedOptionsFn = uint32_t (*)(uint32_t connection, uint32_t* backup_options,
                                               uint32_t* restore_options);
using SMWriteDataSetFn = uint32_t (*)(uint32_t connection, uint32_t data_set_handle, uint32_t count,
                                      const void* buffer);

// Casts a typed entry to the table's generic form and back.
template <typename Fn>
SMApiEntry ToApiEntry(Fn entry) {
  return reinterpret_cast<SMApiEntry>(entry);
}
template <typename Fn>
Fn FromApiEntry(SMApiEntry entry) {
  return reinterpret_cast<Fn>(entry);
}

// The 32 identifiers a table can serve (1-7, 11-35), each with one slot in an adopted table.
inline constexpr uint32_t kSmApiSlotCount = 32;
// Slot of an identifier, or -1 for identifiers that have none.
inline constexpr int SmApiSlot(uint32_t id) {
  if (id >= 1 && id <= 7) return static_cast<int>(id - 1);
  if (id >= 11 && id <= 35) return static_cast<int>(id - 4);
  return -1;
}

// Adopts an agent's table as the responder and the local requester do: every slot first gets
// `default_entry`; then the pairs are walked up to the first null entry, and each pair with a
// known identifier replaces its slot (a later pair replaces an earlier one). Answers 0, or
// 0xFFFE0801 when no pair had identifier 4, else 0xFFFE0802 when none had 17. A null table has
// no pairs.
uint32_t AdoptServiceApi(const _SMServiceApi* table, SMApiEntry default_entry,
                         SMApiEntry slots[kSmApiSlotCount]);

#endif  // NTTSA_SMS_SMS_API_H_
