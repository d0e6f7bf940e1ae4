/*
 * Turns plain function calls, in which a connection is only a number, into method calls on the
 * global target or on a connection object, and publishes the functions as a table of identifier
 * and address pairs. A call passes through nested wrappers: Guarded stops exceptions, OnTarget
 * fetches the target, and OnConnection resolves the handle. For connection calls the operation
 * runs only after all three, so an unknown handle is reported before any bad argument. The
 * functions keep no state of their own; the target and the connection are looked up afresh on each
 * call.
 */
#include "nttsa/kelsmant/sm_entries.h"

#include "nttsa/kelsmant/sm_nt_connection.h"
#include "nttsa/kelsmant/sm_target.h"
#include "nttsa/sms/message_table.h"
#include "nttsa/sms/sms_codes.h"

namespace {

// Runs the operation inside a catch-all, because callers reach these functions through bare
// addresses and cannot be expected to handle C++ exceptions. Whatever was thrown, not only a
// failed allocation, becomes kSmsErrOutOfMemory (0xFFFDFFC9, or -131127 when read as signed), so
// that code alone does not prove memory ran out.
template <class Operation>
uint32_t Guarded(Operation operation) {
  try {
    return operation();
  } catch (...) {
    return kSmsErrOutOfMemory;
  }
}

// For operations that need the target but no connection. The target is fetched inside Guarded, so
// an exception from GlobalTarget is caught as well. The explicit return type lets the error
// constant and the operation's result come back as one type, however each is declared.
template <class Operation>
uint32_t OnTarget(Operation operation) {
  return Guarded([&]() -> uint32_t {
    SMTargetBase* target = GlobalTarget();
    if (target == nullptr) return kSmsErrOutOfMemory;
    return operation(target);
  });
}

// Built on OnTarget, so the handle lookup is also covered by the catch-all. The connection pointer
// is borrowed for the length of one call and must not be kept by the operation. When the lookup
// fails the operation is not run, so the caller's output variables keep their old values.
template <class Operation>
uint32_t OnConnection(uint32_t handle, Operation operation) {
  return OnTarget([&](SMTargetBase* target) -> uint32_t {
    SMNtConnection* connection = target->Find(handle);
    if (connection == nullptr) return kSmsErrOutOfMemory;
    return operation(connection);
  });
}

// The shape most functions below share. Capturing the arguments by reference is sound because the
// wrapper runs the lambda before it returns and stores it nowhere.
uint32_t BuildResourceList(uint32_t c) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->BuildResourceList(); });
}

uint32_t CatDataSetName(uint32_t c, int32_t type, const char* parent, const char* child,
                        uint32_t append_separator, StringBuffer** result) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->CatDataSetName(type, parent, child, append_separator, result);
  });
}

// Passes the address of the data set handle, not its value, so the operation can change the
// caller's variable. DeleteDataSet passes the value and cannot.
uint32_t CloseDataSet(uint32_t c, uint32_t* handle) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->CloseDataSet(handle); });
}

// Goes to the target because no connection exists yet: `c` is where the new handle is to be put,
// so there is nothing to look up.
uint32_t ConnectToTargetService(uint32_t* c, const char* service, const char* user,
                                const void* authentication) {
  return OnTarget([&](SMTargetBase* t) { return t->Connect(c, service, user, authentication); });
}

// Needs neither target nor connection, so an error can be turned into text even after a connect
// has failed; the first argument is ignored. The text is emptied before the conversion, which
// leaves a terminated string if that step throws. The caller's buffer must hold
// kConvertTextBufferSize bytes, since that size is passed on without being checked.
uint32_t ConvertTSAError(uint32_t, uint32_t code, char* text) {
  return Guarded([&]() -> uint32_t {
    if (text == nullptr) return kSmsErrInvalidParameter;
    text[0] = '\0';
    return ConvertTsaErrorText(code, text, kConvertTextBufferSize);
  });
}

uint32_t DeleteDataSet(uint32_t c, uint32_t handle) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->DeleteDataSet(handle); });
}

// Answers "not supported" without looking at its arguments, so even handle 0 gets this code and
// not the one for an unknown connection.
uint32_t IsDataSetExcluded(uint32_t, uint32_t, DataSetNameList*) { return kSmsErrNotSupported; }

uint32_t GetNameSpaceTypeInfo(uint32_t c, int32_t type, uint16_t* value, StringBuffer** first,
                              StringBuffer** second) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->GetNameSpaceTypeInfo(type, value, first, second); });
}

uint32_t OpenDataSetForBackup(uint32_t c, uint32_t sequence, uint32_t mode, uint32_t* handle) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->OpenDataSetForBackup(sequence, mode, handle); });
}

uint32_t OpenDataSetForRestore(uint32_t c, uint32_t parent, DataSetNameList* names, uint32_t mode,
                               uint32_t* handle) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->OpenDataSetForRestore(parent, names, mode, handle);
  });
}

uint32_t GetOpenModeOptionString(uint32_t c, uint32_t option, char* text) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->GetOpenModeOptionString(option, text); });
}

uint32_t ParseDataSetName(uint32_t c, int32_t type, const char* name, uint16_t* count,
                          uint16_t** names, uint16_t** separators) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->ParseDataSetName(type, name, count, names, separators);
  });
}

// `wanted` is the number of bytes asked for and `read` receives the number delivered; both go on
// unchanged, and no buffer check is made at this level.
uint32_t ReadDataSet(uint32_t c, uint32_t handle, uint32_t wanted, uint32_t* read, void* buffer) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->ReadDataSetInCall(handle, wanted, read, buffer); });
}

// Unlike the other calls on an existing connection, this one skips OnConnection: the target does
// the releasing and gets the handle's address, so no connection pointer is held here while the
// object goes away. What an unknown handle answers is up to Release.
uint32_t ReleaseTargetService(uint32_t* c) {
  return OnTarget([&](SMTargetBase* t) { return t->Release(c); });
}

uint32_t RenameDataSet(uint32_t c, uint32_t handle, uint32_t value, const char* name) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->RenameDataSet(handle, value, name); });
}

// The handle is read inside the lambda, so only after the connection has been found. The operation
// gets a copy, which means the caller's variable is not updated here.
uint32_t ReturnToParent(uint32_t c, uint32_t* handle) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->ReturnToParentInCall(*handle); });
}

// Starts a scan. The `sequence`, `information` and `names` addresses have the same types in
// ScanNextDataSet and ScanDataSetEnd, so a caller can carry one set of variables through the whole
// scan. The order of these calls is not checked at this level.
uint32_t ScanDataSetBegin(uint32_t c, DataSetNameList* resource, ScanControl* control,
                          DataSetNameList* selection, uint32_t* sequence,
                          ScanInformation** information, DataSetNameList** names) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->ScanDataSetBegin(resource, control, selection, sequence, information, names);
  });
}

uint32_t ScanDataSetEnd(uint32_t c, uint32_t* sequence, ScanInformation** information,
                        DataSetNameList** names) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->ScanDataSetEndInCall(sequence, information, names);
  });
}

uint32_t ScanSupportedNameSpaces(uint32_t c, uint32_t* sequence, const char* resource,
                                 int32_t* type, char* name) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->ScanSupportedNameSpaces(sequence, resource, type, name);
  });
}

uint32_t ScanNextDataSet(uint32_t c, uint32_t* sequence, ScanInformation** information,
                         DataSetNameList** names) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->ScanNextDataSet(sequence, information, names); });
}

// Works before any connection is made, since the handle is ignored and only the target is needed.
// ScanTargetServiceResource, by contrast, requires a live connection.
uint32_t ScanTargetServiceName(uint32_t, uint32_t* sequence, const char* pattern, char* name) {
  return OnTarget(
      [&](SMTargetBase* t) { return t->ScanTargetServiceName(sequence, pattern, name); });
}

uint32_t ScanTargetServiceResource(uint32_t c, uint32_t* sequence, char* name) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->ScanTargetServiceResource(sequence, name); });
}

uint32_t SeparateDataSetName(uint32_t c, int32_t type, const char* name, StringBuffer** parent,
                             StringBuffer** child) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->SeparateDataSetName(type, name, parent, child); });
}

uint32_t SetArchiveStatus(uint32_t c, uint32_t handle, uint32_t flags, uint32_t time) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->SetArchiveStatus(handle, flags, time); });
}

// Only the low 16 bits of both values are kept, although they arrive as 32-bit arguments:
// 0x00010002 is passed on as 0x0002.
uint32_t SetRestoreOptions(uint32_t c, uint32_t first, uint32_t second, DataSetNameList* list) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->SetRestoreOptions(first & 0xFFFF, second & 0xFFFF, list);
  });
}

// The ignored first argument keeps the signature the table demands; the target answers, so an
// unknown handle makes no difference.
uint32_t GetTargetServiceAddress(uint32_t, uint32_t v1, uint32_t v2, uint32_t v3) {
  return OnTarget([&](SMTargetBase* t) { return t->GetTargetServiceAddress(v1, v2, v3); });
}

uint32_t GetTargetResourceInfo(uint32_t c, const char* resource, uint16_t* block_size,
                               uint32_t* total, uint32_t* free_blocks, uint16_t* removable,
                               uint32_t* v1, uint32_t* v2, uint32_t* v3, uint32_t* v4,
                               uint32_t* v5) {
  return OnConnection(c, [&](SMNtConnection* n) {
    return n->GetTargetResourceInfo(resource, block_size, total, free_blocks, removable, v1, v2,
                                    v3, v4, v5);
  });
}

uint32_t GetTargetTypeString(uint32_t c, uint32_t bit, char* text, uint32_t* v1, uint32_t* v2) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->GetTargetTypeString(bit, text, v1, v2); });
}

uint32_t GetTargetSelectionTypeStr(uint32_t c, uint32_t type, char* exclude, char* include) {
  return OnConnection(
      c, [&](SMNtConnection* n) { return n->GetTargetSelectionTypeStr(type, exclude, include); });
}

// Asks the target about a service by name, so it too can be used without a connection.
uint32_t GetTargetServiceType(uint32_t, const char* service, char* type, char* version) {
  return OnTarget([&](SMTargetBase* t) { return t->GetTargetServiceType(service, type, version); });
}

uint32_t GetUnsupportedOptions(uint32_t c, uint32_t* backup, uint32_t* restore) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->GetUnsupportedOptions(backup, restore); });
}

uint32_t WriteDataSet(uint32_t c, uint32_t handle, uint32_t count, const void* buffer) {
  return OnConnection(c, [&](SMNtConnection* n) { return n->WriteDataSet(handle, count, buffer); });
}

// ToApiEntry<Fn> takes only an entry of exactly its identifier's signature.
_SMServiceApi g_table[] = {
    {kSmApiConnectToTargetService, ToApiEntry<SMConnectToTargetServiceFn>(&ConnectToTargetService)},
    {kSmApiReleaseTargetService, ToApiEntry<SMReleaseTargetServiceFn>(&ReleaseTargetService)},
    {kSmApiReturnToParent, ToApiEntry<SMReturnToParentFn>(&ReturnToParent)},
    {kSmApiScanTargetServiceName, ToApiEntry<SMScanTargetServiceNameFn>(&ScanTargetServiceName)},
    {kSmApiGetTargetServiceType, ToApiEntry<SMGetTargetServiceTypeFn>(&GetTargetServiceType)},
    {kSmApiGetTargetServiceAddress,
     ToApiEntry<SMGetTargetServiceAddressFn>(&GetTargetServiceAddress)},
    {kSmApiGetTargetResourceInfo, ToApiEntry<SMGetTargetResourceInfoFn>(&GetTargetResourceInfo)},
    {kSmApiGetUnsupportedOptions, ToApiEntry<SMGetUnsupportedOptionsFn>(&GetUnsupportedOptions)},
    {kSmApiScanTargetServiceResource,
     ToApiEntry<SMScanTargetServiceResourceFn>(&ScanTargetServiceResource)},
    {kSmApiScanDataSetBegin, ToApiEntry<SMScanDataSetBeginFn>(&ScanDataSetBegin)},
    {kSmApiScanNextDataSet, ToApiEntry<SMScanNextDataSetFn>(&ScanNextDataSet)},
    {kSmApiScanDataSetEnd, ToApiEntry<SMScanDataSetEndFn>(&ScanDataSetEnd)},
    {kSmApiRenameDataSet, ToApiEntry<SMRenameDataSetFn>(&RenameDataSet)},
    {kSmApiDeleteDataSet, ToApiEntry<SMDeleteDataSetFn>(&DeleteDataSet)},
    {kSmApiSetArchiveStatus, ToApiEntry<SMSetArchiveStatusFn>(&SetArchiveStatus)},
    {kSmApiOpenDataSetForRestore, ToApiEntry<SMOpenDataSetForRestoreFn>(&OpenDataSetForRestore)},
    {kSmApiOpenDataSetForBackup, ToApiEntry<SMOpenDataSetForBackupFn>(&OpenDataSetForBackup)},
    {kSmApiCloseDataSet, ToApiEntry<SMCloseDataSetFn>(&CloseDataSet)},
    {kSmApiReadDataSet, ToApiEntry<SMReadDataSetFn>(&ReadDataSet)},
    {kSmApiWriteDataSet, ToApiEntry<SMWriteDataSetFn>(&WriteDataSet)},
    {kSmApiIsDataSetExcluded, ToApiEntry<SMIsDataSetExcludedFn>(&IsDataSetExcluded)},
    {kSmApiBuildResourceList, ToApiEntry<SMBuildResourceListFn>(&BuildResourceList)},
    {kSmApiSetRestoreOptions, ToApiEntry<SMSetRestoreOptionsFn>(&SetRestoreOptions)},
    {kSmApiParseDataSetName, ToApiEntry<SMParseDataSetNameFn>(&ParseDataSetName)},
    {kSmApiCatDataSetName, ToApiEntry<SMCatDataSetNameFn>(&CatDataSetName)},
    {kSmApiSeparateDataSetName, ToApiEntry<SMSeparateDataSetNameFn>(&SeparateDataSetName)},
    {kSmApiGetNameSpaceTypeInfo, ToApiEntry<SMGetNameSpaceTypeInfoFn>(&GetNameSpaceTypeInfo)},
    {kSmApiScanSupportedNameSpaces,
     ToApiEntry<SMScanSupportedNameSpacesFn>(&ScanSupportedNameSpaces)},
    {kSmApiGetTargetSelectionTypeStr,
     ToApiEntry<SMGetTargetSelectionTypeStrFn>(&GetTargetSelectionTypeStr)},
    {kSmApiGetTargetTypeString, ToApiEntry<SMGetTargetTypeStringFn>(&GetTargetTypeString)},
    {kSmApiGetOpenModeOptionString,
     ToApiEntry<SMGetOpenModeOptionStringFn>(&GetOpenModeOptionString)},
    {kSmApiConvertTSAError, ToApiEntry<SMConvertTSAErrorFn>(&ConvertTSAError)},
    {0, nullptr},
};

}  // namespace

// Hands out the address of the static array itself, not a copy, so all callers share it and none
// may free it. A reader can walk the pairs until the one with identifier 0. A new entry must go
// before that pair, and kSmTsaApiTablePairs must grow with it.
_SMServiceApi* SMTsaApiTable() { return g_table; }
