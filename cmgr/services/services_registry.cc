#include "cmgr/services/services_registry.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cmgr/errors/cm_errors.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "platform/core/win_error.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/mutex.h"

namespace {

// Subkey and value names are read into buffers of this size; longer ones are never valid.
constexpr DWORD kNameBufferSize = 128;

constexpr REGSAM kServicesKeyAccess = KEY_ENUMERATE_SUB_KEYS | KEY_CREATE_SUB_KEY;

std::string SubkeyName(const NtServiceRecord& r) {
  return FieldText(r.serviceName) + "-" + FieldText(r.serviceType) + "-" + FieldText(r.version);
}

// Whether a record can have a subkey of its own that a walk lists and reads back: a name under
// 128 characters without a key separator (which would store it in a key inside another).
bool StorableName(const std::string& name) {
  return name.size() < kNameBufferSize && name.find('\\') == std::string::npos;
}

// Whether the subkey's "Data" already holds exactly these bytes.
bool StoredAlready(HKEY sub, const uint8_t (&data)[kNtRecordSize]) {
  uint8_t stored[kNtRecordSize];
  DWORD type = REG_NONE;
  DWORD size = sizeof stored;
  return RegQueryValueExA(sub, kServiceDataValue, nullptr, &type, stored, &size) ==
             ERROR_SUCCESS &&
         type == REG_BINARY && size == sizeof stored && memcmp(stored, data, size) == 0;
}

// Reads the record of one subkey: null when the entry cannot be read (it is then skipped);
// *out_of_memory when the record could not be allocated.
NtServiceRecord* ReadRecord(HKEY services, const char* name, bool* out_of_memory) {
  *out_of_memory = false;
  HKEY sub = 0;
  if (RegOpenKeyExA(services, name, 0, KEY_QUERY_VALUE, &sub) != ERROR_SUCCESS) return nullptr;
  char value_name[kNameBufferSize];
  DWORD value_name_size = sizeof value_name;
  DWORD type = REG_NONE;
  uint8_t data[kNtRecordSize];
  DWORD data_size = sizeof data;
  // The record is the subkey's first value, whatever its name; a larger value answers
  // ERROR_MORE_DATA and is skipped like any other that is not a record.
  const LSTATUS status = RegEnumValueA(sub, 0, value_name, &value_name_size, nullptr, &type, data,
                                       &data_size);
  RegCloseKey(sub);
  if (status != ERROR_SUCCESS || type != REG_BINARY) return nullptr;
  NtServiceRecord decoded;
  if (!DecodeNtRecord(data, data_size, &decoded)) return nullptr;
  auto* record = new (std::nothrow) NtServiceRecord(decoded);
  if (record == nullptr) *out_of_memory = true;
  return record;
}

}  // namespace

ServicesRegistry::ServicesRegistry() { InitializeCriticalSection(&section_); }

ServicesRegistry* ServicesRegistry::New(uint32_t* code) {
  auto* registry = new (std::nothrow) ServicesRegistry;
  if (registry == nullptr) {
    *code = kCmErrOutOfMemory;
    return nullptr;
  }
  *code = registry->Construct();
  if (*code != kCmSuccess) {
    delete registry;
    return nullptr;
  }
  return registry;
}

uint32_t ServicesRegistry::Construct() {
  // Made when missing; a failure shows later, when the key cannot be opened.
  char empty_class[] = "";
  HKEY key = 0;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, empty_class,
                      REG_OPTION_NON_VOLATILE, kServicesKeyAccess, nullptr, &key,
                      &disposition) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  // The mutex belongs to the machine's owner and only that account can open it; nobody else
  // can hold it.
  mutex_ = CreateMutexA(nullptr, FALSE, kServicesMutexName);
  return mutex_ == 0 ? kCmErrRegistryMutexCreate : kCmSuccess;
}

ServicesRegistry::~ServicesRegistry() {
  EnterCriticalSection(&section_);
  if (key_ != 0) RegCloseKey(key_);
  key_ = 0;
  opens_ = 0;
  LeaveCriticalSection(&section_);
  DeleteCriticalSection(&section_);
  if (mutex_ != 0) CloseHandle(mutex_);
}

uint32_t ServicesRegistry::Open() {
  EnterCriticalSection(&section_);
  uint32_t code = kCmSuccess;
  if (key_ != 0) {
    ++opens_;
  } else if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, kServicesKeyAccess, &key_) ==
             ERROR_SUCCESS) {
    opens_ = 1;
  } else {
    key_ = 0;
    code = kCmErrRegistryOpen;
  }
  LeaveCriticalSection(&section_);
  return code;
}

uint32_t ServicesRegistry::Close() {
  EnterCriticalSection(&section_);
  uint32_t code = kCmSuccess;
  if (key_ != 0 && --opens_ == 0) {
    if (RegCloseKey(key_) != ERROR_SUCCESS) code = kCmErrRegistryNotClosed;
    key_ = 0;
  }
  LeaveCriticalSection(&section_);
  return code;
}

uint32_t ServicesRegistry::OpenEnum(RegistryPosition** position, SMNtServiceSummary** summary) {
  *summary = nullptr;
  *position = new (std::nothrow) RegistryPosition{0, 0};
  if (*position == nullptr) return kCmErrOutOfMemory;
  const uint32_t code = Next(*position, summary);
  if (code != kCmSuccess) {
    CloseEnum(*position, *summary);
    *position = nullptr;
    *summary = nullptr;
  }
  return code;
}

uint32_t ServicesRegistry::CloseEnum(RegistryPosition* position, SMNtServiceSummary* summary) {
  delete position;
  delete summary;
  return kCmSuccess;
}

uint32_t ServicesRegistry::Next(RegistryPosition* position, SMNtServiceSummary** summary) {
  delete *summary;
  *summary = nullptr;
  for (;;) {
    position->current = position->next;
    char name[kNameBufferSize];
    DWORD name_size = sizeof name;
    const LSTATUS status = RegEnumKeyExA(key_, position->current, name, &name_size, nullptr,
                                         nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return kCmErrRegistryNoMoreRecords;
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return kCmErrRegistryRead;
    ++position->next;
    if (status == ERROR_MORE_DATA) continue;  // a name of 128 characters or more: not a record
    bool out_of_memory = false;
    NtServiceRecord* record = ReadRecord(key_, name, &out_of_memory);
    if (out_of_memory) return kCmErrOutOfMemory;
    if (record == nullptr) continue;  // an entry that cannot be read hides no other
    uint32_t code = kCmSuccess;
    *summary = SMNtServiceSummary::New(record, &code);
    if (*summary == nullptr) {
      delete record;
      return code;
    }
    return kCmSuccess;
  }
}

bool ServicesRegistry::Lock() {
  const DWORD result = WaitForSingleObject(mutex_, kServicesMutexWaitMs);
  // An owner that died could not leave the stored value half-written: every write is one value.
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

uint32_t ServicesRegistry::Add(SMNtServiceSummary* summary, int16_t persistent) {
  if (summary == nullptr) return kCmErrRegistryAdd;
  const NtServiceRecord& record = *summary->GetRecord(nullptr);
  const std::string name = SubkeyName(record);
  // A record a walk could not read back, or a name a walk could not enumerate, is never stored.
  if (!NtRecordIsSound(record) || !StorableName(name)) return kCmErrRegistryAdd;
  if (!Lock()) return kCmErrRegistryMutexGrant;
  uint32_t code = Open();
  if (code != kCmSuccess) {
    ReleaseMutex(mutex_);
    return code;
  }
  char empty_class[] = "";
  HKEY sub = 0;
  DWORD disposition = 0;
  const DWORD options = persistent == 1 ? REG_OPTION_NON_VOLATILE : REG_OPTION_VOLATILE;
  if (RegCreateKeyExA(key_, name.c_str(), 0, empty_class, options,
                      KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &sub,
                      &disposition) != ERROR_SUCCESS) {
    code = kCmErrRegistryAdd;
  } else {
    if (disposition == REG_OPENED_EXISTING_KEY) code = kCmErrRegistryEntryExists;
    uint8_t data[kNtRecordSize];
    EncodeNtRecord(record, data);
    if (RegSetValueExA(sub, kServiceDataValue, 0, REG_BINARY, data, sizeof data) !=
        ERROR_SUCCESS) {
      code = kCmErrRegistryAdd;
    }
    RegCloseKey(sub);
  }
  Close();
  ReleaseMutex(mutex_);
  return code;
}

uint32_t ServicesRegistry::FindForUpdate(const ServiceKey* key, RegistryPosition** position,
                                         SMNtServiceSummary** summary) {
  if (!Lock()) return kCmErrRegistryMutexGrant;
  uint32_t code = ServicesRegistryBase::FindForUpdate(key, position, summary);
  if (code != kCmSuccess && !ReleaseMutex(mutex_)) code = kCmErrRegistryMutexRelease;
  return code;
}

uint32_t ServicesRegistry::Update(RegistryPosition* position, SMNtServiceSummary* summary) {
  uint32_t code = kCmErrRegistryWrite;
  if (summary != nullptr) {
    const NtServiceRecord& record = *summary->GetRecord(nullptr);
    HKEY sub = 0;
    if (NtRecordIsSound(record) &&
        RegOpenKeyExA(key_, SubkeyName(record).c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                      &sub) == ERROR_SUCCESS) {
      uint8_t data[kNtRecordSize];
      EncodeNtRecord(record, data);
      // A write costs a full sync; an update that changed nothing (a refused connect) needs
      // none. Under the mutex nobody else writes the record meanwhile.
      if (StoredAlready(sub, data) ||
          RegSetValueExA(sub, kServiceDataValue, 0, REG_BINARY, data, sizeof data) ==
              ERROR_SUCCESS) {
        code = kCmSuccess;
      }
      RegCloseKey(sub);
    }
  }
  CloseEnum(position, nullptr);
  Close();
  ReleaseMutex(mutex_);
  return code;
}

uint32_t ServicesRegistry::Delete(const ServiceKey* key, SMNtServiceSummary** summary) {
  RegistryPosition* position = nullptr;
  SMNtServiceSummary* found = nullptr;
  uint32_t code = FindForUpdate(key, &position, &found);
  if (code != kCmSuccess) {
    if (summary) *summary = nullptr;
    return code;
  }
  const std::string name = SubkeyName(*found->GetRecord(nullptr));
  if (summary) {
    *summary = found;
  } else {
    delete found;
  }
  const LSTATUS status = RegDeleteKeyA(key_, name.c_str());
  CloseEnum(position, nullptr);
  Close();
  ReleaseMutex(mutex_);
  if (status != ERROR_SUCCESS) {
    code = kCmErrRegistryDelete;
    if (summary) {
      delete *summary;
      *summary = nullptr;
    }
  }
  return code;
}

uint32_t FindOwnRecordForUpdate(ServicesRegistry* registry, const NtServiceRecord& own,
                                RegistryPosition** position, SMNtServiceSummary** summary) {
  // Copies first: the find refreshes the record `own` may be.
  const std::string name = FieldText(own.serviceName);
  const std::string type = FieldText(own.serviceType);
  const std::string version = FieldText(own.version);
  ServiceKey key;
  const bool version_fits = version.size() < sizeof key.version;
  key.Assign(name.c_str(), type.c_str(), version_fits ? version.c_str() : "");
  *position = nullptr;
  const uint32_t found = registry->FindForUpdate(&key, position, summary);
  if (found != 0) return found;
  const NtServiceRecord* record = (*summary)->GetRecord(nullptr);
  if (strcasecmp(name.c_str(), FieldText(record->serviceName).c_str()) == 0 &&
      strcasecmp(type.c_str(), FieldText(record->serviceType).c_str()) == 0 &&
      strcasecmp(version.c_str(), FieldText(record->version).c_str()) == 0)
    return 0;
  registry->Update(*position, *summary);  // unchanged: nothing is written
  return kCmErrRegistryNoMoreRecords;
}

uint32_t ResetUseCounts(ServicesRegistry* registry) {
  std::vector<NtServiceRecord> raised;
  ServiceKey any;
  any.Assign("", "", "");
  uint32_t result = registry->Walk(
      [](SMNtServiceSummary* summary, void* user) -> uint32_t {
        const NtServiceRecord* record = summary->GetRecord(nullptr);
        if (record->useCount != 0) static_cast<std::vector<NtServiceRecord>*>(user)->push_back(*record);
        return 0;
      },
      &any, &raised);
  // A walk that ends on its last record is no failure.
  if (result == kCmErrRegistryNoMoreRecords) result = 0;
  for (const NtServiceRecord& own : raised) {
    RegistryPosition* position = nullptr;
    SMNtServiceSummary* summary = nullptr;
    uint32_t code = FindOwnRecordForUpdate(registry, own, &position, &summary);
    if (code == 0) {
      summary->GetRecord(nullptr)->useCount = 0;
      code = registry->Update(position, summary);
    }
    delete summary;
    if (result == 0) result = code;
  }
  return result;
}
