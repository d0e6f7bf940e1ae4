// Completion codes of the connection manager and the responder library.
//
// Every failure is a 32-bit completion code, 0 for success. The codes 0xFFFEggnn belong to the
// connection manager: gg names a group, nn a row in it. Their texts are given by LookupErrorText
// (error_text.h). Codes of other spaces (0xFFFDxxxx of the target service agents, 0xFFFAxxxx and
// 0xFFFBxxxx of the containers and utilities) pass through the same interfaces without texts here.
//
// Codes are always handled as uint32_t and printed as unsigned 32-bit hexadecimal.
#ifndef CMGR_ERRORS_CM_ERRORS_H_
#define CMGR_ERRORS_CM_ERRORS_H_

#include <cstdint>

inline constexpr uint32_t kCmSuccess = 0;

// Group 01: names and SAP.
inline constexpr uint32_t kCmErrNoNetworkAddress = 0xFFFE0101;
inline constexpr uint32_t kCmErrAddressApiNotLoaded = 0xFFFE0102;
inline constexpr uint32_t kCmErrSapAdvertise = 0xFFFE0103;
inline constexpr uint32_t kCmErrNoKnownServerSymbol = 0xFFFE0104;
inline constexpr uint32_t kCmErrBinderyLocked = 0xFFFE0105;

// Group 02: RPC message.
inline constexpr uint32_t kCmErrRpcTooLarge = 0xFFFE0201;
inline constexpr uint32_t kCmErrRpcEndOfMessage = 0xFFFE0202;
inline constexpr uint32_t kCmErrRpcException = 0xFFFE0203;
inline constexpr uint32_t kCmErrRpcUnexpected = 0xFFFE0204;

// Group 03: service API.
inline constexpr uint32_t kCmErrApiNotSupported = 0xFFFE0301;

// Group 04: services registry.
inline constexpr uint32_t kCmErrRegistryNoMoreRecords = 0xFFFE0401;
inline constexpr uint32_t kCmErrRegistryNotClosed = 0xFFFE0402;
inline constexpr uint32_t kCmErrRegistryOpen = 0xFFFE0403;
inline constexpr uint32_t kCmErrRegistryRead = 0xFFFE0404;
inline constexpr uint32_t kCmErrRegistryAdd = 0xFFFE0405;
inline constexpr uint32_t kCmErrRegistryWrite = 0xFFFE0406;
inline constexpr uint32_t kCmErrRegistryMutexRelease = 0xFFFE0407;
inline constexpr uint32_t kCmErrRegistryMutexGrant = 0xFFFE0408;
inline constexpr uint32_t kCmErrRegistryMutexCreate = 0xFFFE0409;
inline constexpr uint32_t kCmErrRegistryEntryExists = 0xFFFE040A;
inline constexpr uint32_t kCmErrRegistryDelete = 0xFFFE040B;

// Group 05: dynamic library.
inline constexpr uint32_t kCmErrLibraryLoad = 0xFFFE0501;
inline constexpr uint32_t kCmErrLibrarySymbol = 0xFFFE0502;

// Group 06: connection manager.
inline constexpr uint32_t kCmErrUnknownProtocol = 0xFFFE0601;
inline constexpr uint32_t kCmErrNoProtocols = 0xFFFE0602;
inline constexpr uint32_t kCmErrNoListener = 0xFFFE0603;
inline constexpr uint32_t kCmErrNoLocalHostName = 0xFFFE0604;
inline constexpr uint32_t kCmErrNoServiceName = 0xFFFE0605;
inline constexpr uint32_t kCmErrNoPortmap = 0xFFFE0606;
inline constexpr uint32_t kCmErrNoIpxProxy = 0xFFFE0607;
inline constexpr uint32_t kCmErrUnknownErrorCode = 0xFFFE0608;
inline constexpr uint32_t kCmErrWinsockStart = 0xFFFE0609;
inline constexpr uint32_t kCmErrVersionMismatch = 0xFFFE060A;
inline constexpr uint32_t kCmErrBaseKey = 0xFFFE060B;
inline constexpr uint32_t kCmErrNoInstallationPath = 0xFFFE060C;
inline constexpr uint32_t kCmErrErrorLogOpen = 0xFFFE060D;
inline constexpr uint32_t kCmErrHostAddressUnknown = 0xFFFE061E;
inline constexpr uint32_t kCmErrPortmapSave = 0xFFFE061F;
inline constexpr uint32_t kCmErrPortmapRemove = 0xFFFE0620;
inline constexpr uint32_t kCmErrPortmapNoEntry = 0xFFFE0621;
inline constexpr uint32_t kCmErrPortmapLocked = 0xFFFE0622;
inline constexpr uint32_t kCmErrProxyHostNotRegistered = 0xFFFE0632;
inline constexpr uint32_t kCmErrProxyNoServer = 0xFFFE0633;
inline constexpr uint32_t kCmErrProxyServerAddress = 0xFFFE0634;
inline constexpr uint32_t kCmErrProxyStart = 0xFFFE0635;
inline constexpr uint32_t kCmErrProxySapOnly = 0xFFFE0636;
inline constexpr uint32_t kCmErrProxyMutex = 0xFFFE0637;
inline constexpr uint32_t kCmErrProxyConfig = 0xFFFE0638;

// Group 07: transport.
inline constexpr uint32_t kCmErrAddressTooBig = 0xFFFE0701;
inline constexpr uint32_t kCmErrAccept = 0xFFFE0702;
inline constexpr uint32_t kCmErrConnect = 0xFFFE0703;
inline constexpr uint32_t kCmErrDisconnect = 0xFFFE0704;
inline constexpr uint32_t kCmErrForcedShutdown = 0xFFFE0705;
inline constexpr uint32_t kCmErrBind = 0xFFFE0706;
inline constexpr uint32_t kCmErrTransportOpen = 0xFFFE0707;
inline constexpr uint32_t kCmErrTransportRead = 0xFFFE0708;
inline constexpr uint32_t kCmErrTransportWrite = 0xFFFE0709;
inline constexpr uint32_t kCmErrListen = 0xFFFE070A;
inline constexpr uint32_t kCmErrTransportShutDown = 0xFFFE070B;
inline constexpr uint32_t kCmErrDatagramOpen = 0xFFFE0714;
inline constexpr uint32_t kCmErrDatagramBroadcast = 0xFFFE0715;
inline constexpr uint32_t kCmErrDatagramBind = 0xFFFE0716;
inline constexpr uint32_t kCmErrDatagramShutDown = 0xFFFE0717;
inline constexpr uint32_t kCmErrDatagramReceive = 0xFFFE0718;
inline constexpr uint32_t kCmErrDatagramWrite = 0xFFFE0719;
inline constexpr uint32_t kCmErrDatagramAddressTooBig = 0xFFFE071A;

// Group 08: target service access.
inline constexpr uint32_t kCmErrNoConnectApi = 0xFFFE0801;
inline constexpr uint32_t kCmErrNoReleaseApi = 0xFFFE0802;
inline constexpr uint32_t kCmErrAlreadyConnected = 0xFFFE0803;
inline constexpr uint32_t kCmErrNotConnected = 0xFFFE0804;

// Outside the groups (the fallback rows of the text table).
inline constexpr uint32_t kCmErrOutOfMemory = 0xFFFEFFFD;

#endif  // CMGR_ERRORS_CM_ERRORS_H_
