// Identifiers of the data-set record format: sections, fields, stream types.
//
// A data set travels as a byte stream of fields grouped into sections; both agents write it and
// the backup engine stores it as it comes. These values are therefore a stored format: never
// change one. Field identifiers are written big-endian with their significant bytes only
// (field_codec.h).
#ifndef NTTSA_RECORD_SIDF_IDS_H_
#define NTTSA_RECORD_SIDF_IDS_H_

#include <cstdint>

namespace sidf {

// ---- Sections ----------------------------------------------------------------------------
// A section is a begin field (the section's identifier, size byte 2, data A5 5A), in a sized
// section field 1 with the byte count up to the end field, the section's fields, and an end
// field (the identifier again with size byte 0x00). "Empty" sections only mark a place.

inline constexpr uint32_t kDirectoryBegin = 0x0C;       // empty: begins a directory record
inline constexpr uint32_t kDirectoryEnd = 0x0D;         // empty: ends a directory (read only)
inline constexpr uint32_t kHeader = 0x0E;               // file record / hive header, not sized
inline constexpr uint32_t kRecordEnd = 0x0F;            // empty: ends a file, directory or hive
inline constexpr uint32_t kNames = 0x10;                // sized: names of the data set
inline constexpr uint32_t kCharacteristics = 0x13;      // sized: times, attributes, links
inline constexpr uint32_t kExtendedAttributes = 0x1A;   // as written: OS/2 extended attributes
inline constexpr uint32_t kStreamHeader = 0x1D;         // not sized: header of one data stream
inline constexpr uint32_t kStreamTrailer = 0x1E;        // not sized: trailer of one data stream
inline constexpr uint32_t kScanTopBegin = 0x81EFFC;     // empty: begins a scan's top directory
inline constexpr uint32_t kScanTopEnd = 0x81EFFB;       // empty: ends a scan's top directory
inline constexpr uint32_t kRegistryHeader = 0x81EFF3;   // sized: header of a registry record
inline constexpr uint32_t kRegistryEnd = 0x81EFF2;      // empty: ends a registry record

// The two data bytes of every begin field, A5 5A, as the 16-bit little-endian value.
inline constexpr uint16_t kSectionSignature = 0x5AA5;
inline constexpr uint8_t kSignatureByte0 = 0xA5;
inline constexpr uint8_t kSignatureByte1 = 0x5A;

enum class SectionFraming : uint8_t { kEmpty, kUnsized, kSized, kAsWritten };

struct SectionInfo {
  uint32_t id;
  SectionFraming framing;
};

// Every section of the format, in identifier table order.
inline constexpr SectionInfo kSectionTable[] = {
    {kDirectoryBegin, SectionFraming::kEmpty},
    {kDirectoryEnd, SectionFraming::kEmpty},
    {kHeader, SectionFraming::kUnsized},
    {kRecordEnd, SectionFraming::kEmpty},
    {kNames, SectionFraming::kSized},
    {kCharacteristics, SectionFraming::kSized},
    {kExtendedAttributes, SectionFraming::kAsWritten},
    {kStreamHeader, SectionFraming::kUnsized},
    {kStreamTrailer, SectionFraming::kUnsized},
    {kScanTopBegin, SectionFraming::kEmpty},
    {kScanTopEnd, SectionFraming::kEmpty},
    {kRegistryHeader, SectionFraming::kSized},
    {kRegistryEnd, SectionFraming::kEmpty},
};

// True when `id` names one of the sections above.
constexpr bool IsSectionId(uint32_t id) {
  for (const SectionInfo& s : kSectionTable) {
    if (s.id == id) return true;
  }
  return false;
}

// ---- Fields ------------------------------------------------------------------------------
// Widths: a fixed width is implied by the identifier (no size part); otherwise the width that
// writers use. "flag": an inline value 0xC1 whose presence is the information. "text": bytes
// without a terminator.

// Any sized section.
inline constexpr uint32_t kSectionLength = 0x01;            // 4: bytes after it up to the end field

// Section 16, names: per name 17, 39 and 40 (when it has separators), 18.
inline constexpr uint32_t kNameSpaceType = 0x11;            // 4
inline constexpr uint32_t kNamePositions = 0x27;            // 2 x n
inline constexpr uint32_t kSeparatorPositions = 0x28;       // 2 x n
inline constexpr uint32_t kName = 0x12;                     // text (UTF-16 for name space 5)
inline constexpr uint32_t kNamesMarker = 0x50;              // 1, fixed: always 1

// Section 19, characteristics.
inline constexpr uint32_t kCreationTime = 0x64;             // 16, fixed: ECMA timestamp + 4 zeros
inline constexpr uint32_t kAccessTime = 0x44;               // 16, fixed
inline constexpr uint32_t kModifyTime = 0x74;               // 16, fixed
inline constexpr uint32_t kCreationDosDateTime = 0x62;      // 4, fixed: DOS date high, time low
inline constexpr uint32_t kAccessDosTime = 0x51;            // 2, fixed: DOS time (OS/2 agent)
inline constexpr uint32_t kAccessDosDate = 0x41;            // 2, fixed: DOS date
inline constexpr uint32_t kModifyDosDateTime = 0x72;        // 4, fixed
inline constexpr uint32_t kDirectoryFlag = 0x14;            // flag
inline constexpr uint32_t kHiddenFlag = 0x15;               // flag
inline constexpr uint32_t kArchiveFlag = 0x16;              // flag
inline constexpr uint32_t kReadOnlyFlag = 0x17;             // flag
inline constexpr uint32_t kSystemFlag = 0x19;               // flag
inline constexpr uint32_t kLinkCount = 0x80F20D;            // 4, fixed: hard links of the file
inline constexpr uint32_t kFileIndex = 0x808046;            // 8: 64-bit file index, low half first
inline constexpr uint32_t kVolumeSerial = 0x80F20F;         // 4, fixed
inline constexpr uint32_t kFileIndex32 = 0x80F210;          // 4, fixed: file index, high half 0
inline constexpr uint32_t kClassName = 0x8134;              // text: a hive key's class name
inline constexpr uint32_t kOs2Field52 = 0x52;               // 4, fixed: passed over by restores
inline constexpr uint32_t kOs2Field54 = 0x54;               // 16, fixed: passed over by restores

// Section 14, header.
inline constexpr uint32_t kHeaderFlags = 0x29;              // inline bits (kHeaderFlag*)
inline constexpr uint8_t kHeaderFlagNoDataStreams = 0x01;   // read without its data streams
inline constexpr uint8_t kHeaderFlagNoExtendedAttributes = 0x02;  // OS/2 agent

// Section 29, stream header.
inline constexpr uint32_t kStreamType = 0x2B;               // 4 (kStreamType* below)
inline constexpr uint32_t kStreamForm = 0x2C;               // 4 (kStreamForm* below)
inline constexpr uint32_t kAlternateStreamNumber = 0x61;    // 2, fixed: from 1 within the file
inline constexpr uint32_t kStreamAttributes = 0x808045;     // 4: written only when not 0
inline constexpr uint32_t kStreamName = 0x1F;               // text (UTF-16 bytes)
inline constexpr uint32_t kEaName = 0x1B;                   // text with NUL: sections 29, 26
inline constexpr uint32_t kEaValue = 0x1C;                  // bytes: section 26
inline constexpr uint32_t kDataSize = 0x20;                 // 4 or 8: raw bytes after section 29
inline constexpr uint32_t kStreamSize = 0x8006;             // up to 8: alternative to 32
inline constexpr uint32_t kUnrestorableStream = 0x8005;     // any: the NT agent cannot restore it
inline constexpr uint32_t kSparseRunSize = 0x24;            // 4: sparse map, 32-bit value
inline constexpr uint32_t kSparseBitMap = 0x25;             // bytes: sparse map, 8 bits a byte

// Section 30, stream trailer.
inline constexpr uint32_t kReadFailed = 0x21;               // flag: zeros stand in for unread data
inline constexpr uint32_t kStreamCrc = 0x22;                // 4: CRC-32 of the stream's data

// Section 0x81EFF3, registry header.
inline constexpr uint32_t kOsRelease = 0x81EFEE;            // text: "NT Registry - 4 - 0"
inline constexpr uint32_t kComputerName = 0x81EFEF;         // text

// ---- Values ------------------------------------------------------------------------------

// Field 43.
inline constexpr uint32_t kStreamTypeData = 0;                  // NT backup stream 1
inline constexpr uint32_t kStreamTypeExtendedAttributes = 10;   // NT stream 2
inline constexpr uint32_t kStreamTypeAlternateData = 11;        // NT stream 4, with field 97
inline constexpr uint32_t kStreamTypeSecurity = 12;             // NT stream 3
inline constexpr uint32_t kStreamTypeLink = 13;                 // NT stream 5
inline constexpr uint32_t kStreamTypeOtherBase = 32;            // 32 + n: any other NT stream n

// Field 44.
inline constexpr uint32_t kStreamFormPlain = 0;
inline constexpr uint32_t kStreamFormSparse = 1;   // 2 and above: not restorable

// Inline values (size bytes 0xC0-0xFF): present flag, and the base of a small bit set.
inline constexpr uint8_t kFlagPresent = 0xC1;
inline constexpr uint8_t kInlineBits = 0xC0;

}  // namespace sidf

#endif  // NTTSA_RECORD_SIDF_IDS_H_
