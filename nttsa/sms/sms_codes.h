// SMS completion codes and the identifiers of the agent's fixed words.
//
// Every TSA operation reports its outcome as a 32-bit completion code, 0 for success. Families:
//   0xFFFDxxxx  target-service codes every agent of the system uses (the OS/2 agent sends the same
//               values, and the connection manager's logon pipe answers two of them);
//   0xFFFAxxxx  the NT agent's own codes (rights, connection manager, registry, pipe) and those of
//               the containers it shares with the connection manager;
//   0xFFFBxxxx  the shared utility routines (record codec, name lists, string lists), no texts;
//   0xFFFExxxx  the connection manager's and the responder's (cmgr/errors/cm_errors.h).
// The texts of the 0xFFFD and 0xFFFA codes are in the message table (message_table.h).
//
// Codes are handled as uint32_t and printed as unsigned 32-bit hexadecimal; written as negative
// decimals, 0xFFFDFFFF is -131073.
#ifndef NTTSA_SMS_SMS_CODES_H_
#define NTTSA_SMS_SMS_CODES_H_

#include <cstdint>

inline constexpr uint32_t kSmsSuccess = 0;

// Identifiers of fixed words (not completion codes).
inline constexpr uint32_t kSmsWordBaseType = 0x00010001;         // "Windows 95"
inline constexpr uint32_t kSmsWordBaseVersion = 0x00010002;      // "1.0a"
inline constexpr uint32_t kSmsWordNtType = 0x00010003;           // "Windows NT"
inline constexpr uint32_t kSmsWordNtVersion = 0x00010004;        // "1.0a"
inline constexpr uint32_t kSmsWordRoot = 0x00020001;             // "root"
inline constexpr uint32_t kSmsWordAll = 0x00020002;              // "ALL"
inline constexpr uint32_t kSmsWordOpenModeFirst = 0x00020005;    // "Overwrite Data Set"
inline constexpr uint32_t kSmsWordScanOptionFirst = 0x00020007;  // "Exclude Subdirectories"
inline constexpr uint32_t kSmsWordSelectionFirst = 0x0002000E;   // "Exclude Directories"
inline constexpr uint32_t kSmsWordRegistry = 0x00020014;         // "Registry"
inline constexpr uint32_t kSmsWordDosNameSpace = 0x00020015;     // "DOS Name Space"
inline constexpr uint32_t kSmsWordOs2NameSpace = 0x00020016;     // "OS/2 Name Space"
inline constexpr uint32_t kSmsWordNtfsNameSpace = 0x00020017;    // "NTFS Name Space"
inline constexpr uint32_t kSmsWordTsaNameSpace = 0x00020018;     // "TSA Defined Name Space"

// 0xFFFAxxxx: the NT agent's own codes.
inline constexpr uint32_t kSmsErrNoBackupRights = 0xFFFA0219;
inline constexpr uint32_t kSmsErrNoRestoreRights = 0xFFFA021A;
inline constexpr uint32_t kSmsErrVolumeNotFound = 0xFFFA0503;
inline constexpr uint32_t kSmsErrInvalidSparseMap = 0xFFFA050B;
inline constexpr uint32_t kSmsErrRegistryRestartNeeded = 0xFFFA050C;
inline constexpr uint32_t kSmsErrRegistryHiveRestore = 0xFFFA050D;
inline constexpr uint32_t kSmsErrRegistryPendingUpdate = 0xFFFA050E;
inline constexpr uint32_t kSmsErrRegistryNoTempLocation = 0xFFFA050F;
inline constexpr uint32_t kSmsErrRegistryOsRelease = 0xFFFA0510;
inline constexpr uint32_t kSmsErrSparseRestoreUnsupported = 0xFFFA0511;
inline constexpr uint32_t kSmsErrRegistryRestoreDiskFull = 0xFFFA0512;
inline constexpr uint32_t kSmsErrRegistryBackupDiskFull = 0xFFFA0801;
inline constexpr uint32_t kSmsErrCmNotRunning = 0xFFFA0601;
inline constexpr uint32_t kSmsErrNoAuthConnections = 0xFFFA0602;
inline constexpr uint32_t kSmsErrInvalidPipeState = 0xFFFA0701;

// 0xFFFDxxxx: target-service codes.
inline constexpr uint32_t kSmsErrAccessDenied = 0xFFFDFFFF;
inline constexpr uint32_t kSmsErrGetDirectoryName = 0xFFFDFFFE;
inline constexpr uint32_t kSmsErrBufferUnderflow = 0xFFFDFFFD;
inline constexpr uint32_t kSmsErrAllocDirectoryHandle = 0xFFFDFFFC;
inline constexpr uint32_t kSmsErrCloseBindery = 0xFFFDFFFB;
inline constexpr uint32_t kSmsErrCreateDirectory = 0xFFFDFFFA;
inline constexpr uint32_t kSmsErrCreateFile = 0xFFFDFFF9;
inline constexpr uint32_t kSmsErrNameInUse = 0xFFFDFFF8;
inline constexpr uint32_t kSmsErrExcluded = 0xFFFDFFF7;
inline constexpr uint32_t kSmsErrExecuteOnly = 0xFFFDFFF6;
inline constexpr uint32_t kSmsErrDataSetInUse = 0xFFFDFFF5;
inline constexpr uint32_t kSmsErrTargetNewer = 0xFFFDFFF4;
inline constexpr uint32_t kSmsErrDataSetAlreadyOpen = 0xFFFDFFF3;
inline constexpr uint32_t kSmsErrNoDataSets = 0xFFFDFFF2;
inline constexpr uint32_t kSmsErrDeleteDataSet = 0xFFFDFFF1;
inline constexpr uint32_t kSmsErrNoHeader = 0xFFFDFFF0;
inline constexpr uint32_t kSmsErrNoTrailer = 0xFFFDFFEF;
inline constexpr uint32_t kSmsErrGetDirectoryObjectName = 0xFFFDFFEE;
inline constexpr uint32_t kSmsErrGetStreamName = 0xFFFDFFED;
inline constexpr uint32_t kSmsErrGetEntryIndex = 0xFFFDFFEC;
inline constexpr uint32_t kSmsErrGetNameSpaceEntryName = 0xFFFDFFEB;
inline constexpr uint32_t kSmsErrGetNameSpaceSize = 0xFFFDFFEA;
inline constexpr uint32_t kSmsErrGetServerInfo = 0xFFFDFFE9;
inline constexpr uint32_t kSmsErrGetVolumeNameSpaces = 0xFFFDFFE8;
inline constexpr uint32_t kSmsErrInvalidConnection = 0xFFFDFFE7;
inline constexpr uint32_t kSmsErrInvalidData = 0xFFFDFFE6;
inline constexpr uint32_t kSmsErrInvalidDataSetHandle = 0xFFFDFFE5;
inline constexpr uint32_t kSmsErrInvalidName = 0xFFFDFFE4;
inline constexpr uint32_t kSmsErrInvalidDataSetType = 0xFFFDFFE3;
inline constexpr uint32_t kSmsErrInvalidHandleTag = 0xFFFDFFE2;
inline constexpr uint32_t kSmsErrInvalidMessageNumber = 0xFFFDFFE1;
inline constexpr uint32_t kSmsErrInvalidNameSpace = 0xFFFDFFE0;
inline constexpr uint32_t kSmsErrObjectMismatch = 0xFFFDFFDF;
inline constexpr uint32_t kSmsErrInvalidOpenMode = 0xFFFDFFDE;
inline constexpr uint32_t kSmsErrInvalidParameter = 0xFFFDFFDD;
inline constexpr uint32_t kSmsErrInvalidPath = 0xFFFDFFDC;
inline constexpr uint32_t kSmsErrInvalidScanType = 0xFFFDFFDB;
inline constexpr uint32_t kSmsErrInvalidSelectionEntry = 0xFFFDFFDA;
inline constexpr uint32_t kSmsErrInvalidSelectionType = 0xFFFDFFD9;
inline constexpr uint32_t kSmsErrInvalidSequence = 0xFFFDFFD8;
inline constexpr uint32_t kSmsErrLoginDenied = 0xFFFDFFD7;
inline constexpr uint32_t kSmsErrLogout = 0xFFFDFFD6;
inline constexpr uint32_t kSmsErrPathNotUpdated = 0xFFFDFFD5;
inline constexpr uint32_t kSmsErrServerBusy = 0xFFFDFFD4;
inline constexpr uint32_t kSmsErrNoConnection = 0xFFFDFFD3;
inline constexpr uint32_t kSmsErrNoMoreData = 0xFFFDFFD2;
inline constexpr uint32_t kSmsErrNoMoreDataSets = 0xFFFDFFD1;
inline constexpr uint32_t kSmsErrNoMoreNames = 0xFFFDFFD0;
inline constexpr uint32_t kSmsErrNoSearchRight = 0xFFFDFFCF;
inline constexpr uint32_t kSmsErrNoSuchProperty = 0xFFFDFFCE;
inline constexpr uint32_t kSmsErrOpenStream = 0xFFFDFFCD;
inline constexpr uint32_t kSmsErrOpenFile = 0xFFFDFFCC;
inline constexpr uint32_t kSmsErrOpenOptionUnused = 0xFFFDFFCB;
inline constexpr uint32_t kSmsErrOutOfDiskSpace = 0xFFFDFFCA;
inline constexpr uint32_t kSmsErrOutOfMemory = 0xFFFDFFC9;
inline constexpr uint32_t kSmsErrUint64Overflow = 0xFFFDFFC8;
inline constexpr uint32_t kSmsErrReadExtendedAttributes = 0xFFFDFFC7;
inline constexpr uint32_t kSmsErrReadFile = 0xFFFDFFC6;
inline constexpr uint32_t kSmsErrNoMoreResources = 0xFFFDFFC5;
inline constexpr uint32_t kSmsErrScan = 0xFFFDFFC4;
inline constexpr uint32_t kSmsErrScanFileEntry = 0xFFFDFFC3;
inline constexpr uint32_t kSmsErrResourceListLocked = 0xFFFDFFC2;
inline constexpr uint32_t kSmsErrScanNameSpaceInfo = 0xFFFDFFC1;
inline constexpr uint32_t kSmsErrScanTrustees = 0xFFFDFFC0;
inline constexpr uint32_t kSmsErrScanTypeUnused = 0xFFFDFFBF;
inline constexpr uint32_t kSmsErrSelectionTypeUnused = 0xFFFDFFBE;
inline constexpr uint32_t kSmsErrSetFileInfo = 0xFFFDFFBD;
inline constexpr uint32_t kSmsErrTransportFailed = 0xFFFDFFBC;
inline constexpr uint32_t kSmsErrRequestTooLarge = 0xFFFDFFBB;
inline constexpr uint32_t kSmsErrInvalidTsa = 0xFFFDFFBA;
inline constexpr uint32_t kSmsErrNotSupported = 0xFFFDFFB9;
inline constexpr uint32_t kSmsErrValidParentHandle = 0xFFFDFFB8;
inline constexpr uint32_t kSmsErrWriteExtendedAttribute = 0xFFFDFFB7;
inline constexpr uint32_t kSmsErrWriteIncomplete = 0xFFFDFFB6;
inline constexpr uint32_t kSmsErrWriteFile = 0xFFFDFFB5;
inline constexpr uint32_t kSmsErrAllConnectionsInUse = 0xFFFDFFB3;
inline constexpr uint32_t kSmsErrCompressedOnUncompressed = 0xFFFDFFB2;

// 0xFFFBxxxx: shared utility routines (no texts). The name-list codes:
inline constexpr uint32_t kSmsErrBadIterator = 0xFFFBFFFF;    // wrong tag or null cursor
inline constexpr uint32_t kSmsErrNullPointer = 0xFFFBFFFD;    // a required pointer is null
inline constexpr uint32_t kSmsErrNoMoreEntries = 0xFFFBFFFC;  // end of list
inline constexpr uint32_t kSmsErrListNoMemory = 0xFFFBFFFB;   // out of memory

// True for the two families whose codes have texts in the message table.
inline constexpr bool IsSmsTextCode(uint32_t code) {
  return (code >> 16) == 0xFFFA || (code >> 16) == 0xFFFD;
}

#endif  // NTTSA_SMS_SMS_CODES_H_
