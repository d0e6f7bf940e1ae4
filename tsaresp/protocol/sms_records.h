// The SMS records that travel between the backup engine and an agent besides plain numbers and
// strings: the data-set name list (wire form; the in-memory form is nttsa/sms/name_list.h), the
// scan control, the scan information and the module version. Each has its in-memory form, which
// the TSA entries take and return, and a reader and a writer of its wire form inside an
// RpcMessage.
//
// All multi-byte values are little-endian in memory and on the wire. An optional record is a
// 16-bit marker, 0 absent or 1 followed by the record; a reader takes any marker but 1 as absent.
//
// Ownership: a reader allocates the record (malloc) when the caller's pointer is null, or for the
// scan records when the caller's record is too small, and hands it to the caller, who frees it
// with free. On failure the name-list and scan-record readers free what they allocated or were
// given and null the caller's pointer; the module-version reader never frees. Writers only read.
//
// Everything read is checked before it is stored: counts that the in-memory fields cannot hold,
// a list that would pass 65,535 bytes, positions outside their name, and records larger than the
// message buffer are refused with a code; no read writes outside the record it fills.
#ifndef TSARESP_PROTOCOL_SMS_RECORDS_H_
#define TSARESP_PROTOCOL_SMS_RECORDS_H_

#include <cstdint>

#include "nttsa/sms/name_list.h"

class RpcMessage;

// Date-times in both scan records: date in the high 16 bits (year - 1980 in bits 9-15, month in
// 5-8, day in 0-4), time in the low 16 bits (hour in 11-15, minute in 5-10, seconds / 2 in 0-4).

// The scan control in memory: this 64-byte fixed part, then otherInfoSize bytes of otherInfo.
struct ScanControl {
  uint16_t bufferSize;   // bytes allocated for the record
  uint16_t controlSize;  // bytes in use after bufferSize
  uint32_t scanType;     // scan-option bits; bit 0: do not descend into subdirectories
  uint32_t firstAccessTime;
  uint32_t lastAccessTime;
  uint32_t firstCreateTime;
  uint32_t lastCreateTime;
  uint32_t firstModifyTime;
  uint32_t lastModifyTime;
  uint32_t firstSpareTime;
  uint32_t lastSpareTime;
  uint8_t scanFlag1;
  uint8_t parentsOnly;
  uint8_t childrenOnly;
  uint8_t scanFlag4;
  uint8_t scanFlag5;
  uint8_t scanFlag6;
  uint8_t reserved[6];
  uint32_t scanValue1;
  uint32_t scanValue2;
  uint8_t scanFlag7;
  uint8_t alignment;
  uint16_t otherInfoSize;
};
static_assert(sizeof(ScanControl) == 64, "the fixed part of a scan control is 64 bytes");

// A scan control read from the wire has room for at least this many bytes: the agent copies the
// first 68 bytes of a scan control it is given.
inline constexpr uint32_t kScanControlSpare = 4;
// Wire bytes besides otherInfo, the 16-bit size included.
inline constexpr uint32_t kScanControlWireFixed = 59;

inline uint8_t* ScanControlOtherInfo(ScanControl* record) {
  return reinterpret_cast<uint8_t*>(record) + sizeof(ScanControl);
}
inline const uint8_t* ScanControlOtherInfo(const ScanControl* record) {
  return reinterpret_cast<const uint8_t*>(record) + sizeof(ScanControl);
}

// The scan information in memory: this 50-byte fixed part, then otherInfo. Packed to 2 bytes
// so that otherInfo follows the fixed part directly.
#pragma pack(push, 2)
struct ScanInformation {
  uint16_t bufferSize;
  uint16_t infoSize;    // bytes in use after bufferSize
  uint32_t attributes;  // the data set's attribute bits
  uint32_t spareValue;
  uint32_t nameSpaceType;  // signed in meaning: 0 files and directories, -2 registry hives
  uint32_t primarySize;    // 0xFFFFFFFF when 4 GiB or more
  uint32_t allocatedSize;
  uint8_t modifiedFlag;
  uint8_t spareFlag;
  uint8_t parentFlag;
  uint8_t reserved[5];
  uint32_t accessTime;
  uint32_t createTime;
  uint32_t modifyTime;
  uint32_t spareTime;
  uint16_t otherInfoSize;
};
#pragma pack(pop)
static_assert(sizeof(ScanInformation) == 50, "the fixed part of a scan information is 50 bytes");

inline constexpr uint32_t kScanInformationSpare = 2;
inline constexpr uint32_t kScanInformationWireFixed = 46;

inline uint8_t* ScanInformationOtherInfo(ScanInformation* record) {
  return reinterpret_cast<uint8_t*>(record) + sizeof(ScanInformation);
}
inline const uint8_t* ScanInformationOtherInfo(const ScanInformation* record) {
  return reinterpret_cast<const uint8_t*>(record) + sizeof(ScanInformation);
}

// The module version, 328 bytes.
struct ModuleVersionInfo {
  char moduleName[256];  // terminated
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint16_t revision;
  char osName[64];  // terminated
  uint8_t osMajorVersion;
  uint8_t osMinorVersion;
  uint16_t osRevision;
};
static_assert(sizeof(ModuleVersionInfo) == 328, "a module version is 328 bytes");

// A name list read from the wire starts in a buffer of this size and grows in whole steps of it.
inline constexpr uint32_t kWireNameListInitialSize = 2048;

// Reads a name list into *list (null: a new list; else the caller's list, whose buffer is reused
// and may be replaced by a larger one). Answers 0, or on failure frees the list, nulls *list and
// answers: 0xFFFEFFFD (no memory), the message's code (0xFFFE0202 for a list cut short), or
// 0xFFFDFFE4 (a count above 255, a name position outside its name, or a list that would need
// more than 65,535 bytes in memory).
uint32_t ReadDataSetNameList(RpcMessage* message, DataSetNameList** list);
// Writes `list` (null: as an empty list). The entries written are those the list holds readably,
// and nameCount says how many. Answers the message's status.
uint32_t WriteDataSetNameList(RpcMessage* message, const DataSetNameList* list);

// Reads a scan control into *record, replacing a record smaller than otherInfoSize + 68 bytes.
// Answers 0, or on failure frees the record, nulls *record and answers 0xFFFEFFFD, the message's
// code, or 0xFFFE0201 for a record larger than the message buffer.
uint32_t ReadScanControl(RpcMessage* message, ScanControl** record);
// Writes `record` within one fragment. Answers the status (0xFFFE0201 for a record larger than
// the message buffer).
uint32_t WriteScanControl(RpcMessage* message, const ScanControl* record);

// As the scan control, with records of otherInfoSize + 52 bytes.
uint32_t ReadScanInformation(RpcMessage* message, ScanInformation** record);
uint32_t WriteScanInformation(RpcMessage* message, const ScanInformation* record);

// Reads a module version into *record (null: a new record, 0xFFFEFFFD when none can be made),
// keeping at most 255 characters of the module name and 63 of the OS name. Never frees.
uint32_t ReadModuleVersionInfo(RpcMessage* message, ModuleVersionInfo** record);
uint32_t WriteModuleVersionInfo(RpcMessage* message, const ModuleVersionInfo* record);

// Item readers and writers for RpcMessage::ReadOptional and WriteOptional. A reader's item is the
// address of the caller's record pointer (DataSetNameList**, ScanControl**, ScanInformation**);
// a writer's item is the record.
uint32_t ReadDataSetNameListItem(RpcMessage* message, void* item);
uint32_t WriteDataSetNameListItem(RpcMessage* message, const void* item);
uint32_t ReadScanControlItem(RpcMessage* message, void* item);
uint32_t WriteScanControlItem(RpcMessage* message, const void* item);
uint32_t ReadScanInformationItem(RpcMessage* message, void* item);
uint32_t WriteScanInformationItem(RpcMessage* message, const void* item);

#endif  // TSARESP_PROTOCOL_SMS_RECORDS_H_
