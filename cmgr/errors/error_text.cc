/*
 * Maps completion codes to fixed English texts. Bits 8 to 15 of a code pick a group, whose rows
 * are then searched for the full code; a code not found there is tried against a short fallback
 * list. FindErrorText answers a pointer into these tables or null, and LookupErrorText copies that
 * text into the caller's buffer. The tables are constant and nothing is written to them, so
 * lookups share no changing state.
 */
#include "cmgr/errors/error_text.h"

#include <algorithm>
#include <cstring>

#include "cmgr/errors/cm_errors.h"

namespace {

// A row: a code and its text; a list of rows ends with a zero code.
struct ErrorRow {
  // The full 32-bit code, not only its low byte, so codes of other spaces with the same group and
  // row numbers do not match.
  uint32_t code;
  // Null in the closing row only: FindInRows answers this pointer as it is, and a null answer
  // means that the code was not found.
  const char* text;
};

// A group: its number (bits 8 to 15 of its codes) and its rows; the list ends with group 0.
struct ErrorGroup {
  uint32_t group;
  // Must point to a list closed by a zero code, since no length is stored. The closing group holds
  // null here, which is never followed because the search tests the group number first.
  const ErrorRow* rows;
};

// A row is found only if the group byte of its code matches the number this list has in kGroups. A
// code of group 02 placed here would never be reached.
const ErrorRow kNamesRows[] = {
    {kCmErrNoNetworkAddress, "No network address defined for this host name."},
    {kCmErrAddressApiNotLoaded, "Address translation API not loaded."},
    {kCmErrSapAdvertise, "Can NOT advertise via Service Advertising Protocol (SAP)."},
    {kCmErrNoKnownServerSymbol,
     "The known server symbol is NOT present. This is NOT a NetWare 4.x NOS."},
    {kCmErrBinderyLocked, "The NetWare Bindery could NOT be accessed because it is locked."},
    {0, nullptr},
};

// Order within a list has no effect on the result as long as the codes are distinct; with a
// duplicate, the first row would win.
const ErrorRow kRpcRows[] = {
    {kCmErrRpcTooLarge, "The size of the RPC message inline request is too large."},
    {kCmErrRpcEndOfMessage, "The end of this RPC message has been reached."},
    {kCmErrRpcException, "A remote RPC message exception has been received."},
    {kCmErrRpcUnexpected, "The expected RPC message was NOT received."},
    {0, nullptr},
};

// Even a list of a single row needs the closing row: a lookup of 0xFFFE0302 passes the one entry
// and stops there.
const ErrorRow kServiceApiRows[] = {
    {kCmErrApiNotSupported, "The API is NOT supported by this service."},
    {0, nullptr},
};

// The row numbers run on in hexadecimal, so 0xFFFE0409 is followed by 0xFFFE040A.
const ErrorRow kRegistryRows[] = {
    {kCmErrRegistryNoMoreRecords, "No more service records left to enumerate."},
    {kCmErrRegistryNotClosed, "The services registry was NOT properly closed."},
    {kCmErrRegistryOpen, "The services registry could NOT be openned."},
    {kCmErrRegistryRead, "The services registry could NOT properly be read."},
    {kCmErrRegistryAdd, "Could NOT add a new entry to the services registry."},
    {kCmErrRegistryWrite, "An error occurred while writing the services registry."},
    {kCmErrRegistryMutexRelease,
     "Mutual exclusion rights to the services registry were NOT properly released."},
    {kCmErrRegistryMutexGrant,
     "Mutual exclusion rights to the services registry could NOT be granted."},
    {kCmErrRegistryMutexCreate, "Mutual exclusion control could NOT be created."},
    {kCmErrRegistryEntryExists, "A service entry already exists in the services registry."},
    {kCmErrRegistryDelete, "The service entry could NOT be deleted from the services registry."},
    {0, nullptr},
};

const ErrorRow kLibraryRows[] = {
    {kCmErrLibraryLoad, "Could NOT properly load the dynamic library."},
    {kCmErrLibrarySymbol, "Could NOT resolve the symbol from the loaded dynamic library."},
    {0, nullptr},
};

// Numbers may have gaps, because rows are compared and not indexed: 0xFFFE060E lies between two
// entries and simply has no text. The error log tests compare some of these texts character for
// character, so a change of wording has to be made there too.
const ErrorRow kManagerRows[] = {
    {kCmErrUnknownProtocol, "The protocol name is unknown."},
    {kCmErrNoProtocols, "No transport protocols have been initialized."},
    {kCmErrNoListener, "No transport could be configured to accept incoming calls."},
    {kCmErrNoLocalHostName, "The name of this local host could NOT be derived."},
    {kCmErrNoServiceName,
     "No service name was defined. The format required is \"host.service\"."},
    {kCmErrNoPortmap, "The portmap daemon does NOT exist, which means TCP/IP is NOT available."},
    {kCmErrNoIpxProxy,
     "The IPX proxy daemon does NOT exist, which means IPX/SPX is NOT available."},
    {kCmErrUnknownErrorCode, "The error code is unknown."},
    {kCmErrWinsockStart, "Winsock could NOT be started."},
    {kCmErrVersionMismatch, "The local and remote Connect Managers are of incompatible versions."},
    {kCmErrBaseKey, "Could NOT create the Connection Manager's base NT Registry key."},
    {kCmErrNoInstallationPath, "The Connection Manager's installation path is NOT defined."},
    {kCmErrErrorLogOpen,
     "The Connection Manager's error log file could NOT be created or openned."},
    {kCmErrHostAddressUnknown, "The host's network address is NOT known."},
    {kCmErrPortmapSave, "A service's portmap entry could NOT be saved."},
    {kCmErrPortmapRemove, "A service's portmap entry could NOT be removed."},
    {kCmErrPortmapNoEntry, "No portmap entry exists for the service name."},
    {kCmErrPortmapLocked,
     "The portmap mutual exclusion was locked for an extended period of time."},
    {kCmErrProxyHostNotRegistered, "The host name is NOT registered with this IPX proxy daemon."},
    {kCmErrProxyNoServer, "A remote IPX proxy server host has NOT been defined."},
    {kCmErrProxyServerAddress, "The remote IPX proxy server host network address is unknown."},
    {kCmErrProxyStart, "The IPX proxy daemon could NOT be started."},
    {kCmErrProxySapOnly,
     "Only IPX Service Advertising Protocol (SAP) is available. NO IPX proxy advertising."},
    {kCmErrProxyMutex,
     "IPX proxy mutual exclusion was NOT granted within a reasonable period of time."},
    {kCmErrProxyConfig,
     "A problem occurred while storing IPX proxy configuration information."},
    {0, nullptr},
};

// Long texts are split into adjacent literals that the compiler joins, so the space at the end of
// a piece is part of the message.
const ErrorRow kTransportRows[] = {
    {kCmErrAddressTooBig, "The address is too big for this transport type."},
    {kCmErrAccept, "The incoming call could NOT be accepted."},
    {kCmErrConnect, "The transport connection could NOT be established."},
    {kCmErrDisconnect, "A transport disconnect was received."},
    {kCmErrForcedShutdown,
     "The connection was NOT gracefully disconnected, therefore, a forced shutdown has "
     "occurred."},
    {kCmErrBind, "This network endpoint could NOT bind an address to this transport."},
    {kCmErrTransportOpen, "The transport could NOT be openned."},
    {kCmErrTransportRead, "Could NOT properly read data from this transport."},
    {kCmErrTransportWrite, "Could NOT properly write data to this transport."},
    {kCmErrListen, "The transport could NOT be configured to listen for incomming calls."},
    {kCmErrTransportShutDown, "The transport has been shut-down."},
    {kCmErrDatagramOpen, "The datagram transport could not be openned."},
    {kCmErrDatagramBroadcast, "Failure broadcasting a datagram."},
    {kCmErrDatagramBind,
     "This network endpoint could NOT bind an address to this datagram transport."},
    {kCmErrDatagramShutDown, "The datagram transport has been shut-down."},
    {kCmErrDatagramReceive, "No or incomplete datagram has been received."},
    {kCmErrDatagramWrite, "Datagram was NOT properly written to the transport."},
    {kCmErrDatagramAddressTooBig, "The address is too big for this datagram transport type."},
    {0, nullptr},
};

// The longest texts are here and in the transport rows. They still fit the 256-byte description
// buffer of AppendErrorLog, which would otherwise cut them.
const ErrorRow kTargetAccessRows[] = {
    {kCmErrNoConnectApi,
     "The Storage Management Agent (SMA) has NOT defined a connect-to-target API. Service "
     "access is NOT granted."},
    {kCmErrNoReleaseApi,
     "The Storage Management Agent (SMA) has NOT defined a release-target-connection API. "
     "Service access is NOT granted."},
    {kCmErrAlreadyConnected,
     "A connection to this target service already exists. This connection request is denied."},
    {kCmErrNotConnected,
     "This API requires a target connection to exist. One does NOT, therefore, this request is "
     "denied."},
    {0, nullptr},
};

// A new list of rows has no effect until it is entered here. Each group number should appear once,
// because the search stops at the first match. Like the rows, this table is built from constants
// alone, so it is ready before any constructor of a static object runs.
const ErrorGroup kGroups[] = {
    {0x01, kNamesRows},     {0x02, kRpcRows},       {0x03, kServiceApiRows},
    {0x04, kRegistryRows},  {0x05, kLibraryRows},   {0x06, kManagerRows},
    {0x07, kTransportRows}, {0x08, kTargetAccessRows}, {0, nullptr},
};

// Holds a code whose group byte, 0xFF, has no entry in kGroups. These rows are searched for every
// code that its group did not resolve.
const ErrorRow kFallbackRows[] = {
    {kCmErrOutOfMemory, "Out of memory."},
    {0, nullptr},
};

// Linear search that ends at the zero code. Code 0 can therefore never be found, which means
// success has no text.
const char* FindInRows(const ErrorRow* rows, uint32_t code) {
  for (; rows->code != 0; ++rows) {
    if (rows->code == code) return rows->text;
  }
  return nullptr;
}

}  // namespace

// For 0xFFFE0602 the group byte is 0x06, so kManagerRows is searched and its second row matches.
// For 0xFFFEFFFD the byte is 0xFF, no group matches, and the fallback rows give the text. For
// 0xFFFD0101 the byte is 0x01, but no row in either list equals the code, so the answer is null.
// The pointer refers to a string literal: it stays valid for the whole run and must not be freed.
const char* FindErrorText(uint32_t code) {
  const uint32_t group = (code >> 8) & 0xFF;
  const char* text = nullptr;
  for (const ErrorGroup* g = kGroups; g->group != 0; ++g) {
    if (g->group == group) {
      text = FindInRows(g->rows, code);
      break;
    }
  }
  if (text == nullptr) text = FindInRows(kFallbackRows, code);
  return text;
}

// Answers 0 whether or not a text was found. A caller recognizes an unknown code by the empty
// text, as AppendErrorLog does before it puts in its own description.
uint32_t LookupErrorText(uint32_t code, char* text, uint32_t size) {
  // Besides having no room for a terminator, a size of 0 would make size - 1 below wrap to the
  // largest 32-bit value.
  if (text == nullptr || size == 0) return 0;
  text[0] = '\0';
  const char* found = FindErrorText(code);
  if (found != nullptr) {
    // Cuts the text to fit with its terminator: with a size of 5, "Out of memory." becomes "Out "
    // with the space kept. The caller is not told about the cut.
    const size_t n = std::min<size_t>(std::strlen(found), size - 1);
    std::memcpy(text, found, n);
    text[n] = '\0';
  }
  return 0;
}
