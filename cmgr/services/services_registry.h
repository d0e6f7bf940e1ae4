// ServicesRegistry: the store of the services the connection manager offers.
//
// Each service is one record (NtServiceRecord) in the registry, one subkey per service under
// HKLM "Software\Kelmarsden\Connection Manager\1.0\Services", named "name-type-version", holding
// the 940-byte stored form as the REG_BINARY value "Data". A subkey of a record added as
// persistent survives restarts of the machine; otherwise it is volatile.
//
// Several processes use the store at once. Add, the find-for-update/update pair and Delete are
// serialised across processes and threads by the named mutex
// "MUTEX/Kelmarsden/Connection Manager/1.0/Services" (waits of at most 60,000 ms; a mutex whose
// owner died is obtained all the same, since what it guards is one value written at once). It
// belongs to the machine's owner, so no other account can hold it and stall every connect.
// Walks take no mutex: a walk may see a record between its find and its update.
//
// A walk skips a subkey it cannot read (name of 128 characters or more, first value not
// REG_BINARY or not exactly 940 bytes, size field not 940, a text without its terminator inside
// its field), so one bad entry never hides the others.
//
// The registry key handle is shared by the threads of a process and counted (Open/Close). The
// mutex is held by the thread that called FindForUpdate; that thread calls Update.
#ifndef CMGR_SERVICES_SERVICES_REGISTRY_H_
#define CMGR_SERVICES_SERVICES_REGISTRY_H_

#include <cstdint>

#include "cmgr/services/services_registry_base.h"
#include "platform/core/sync.h"
#include "platform/core/win_types.h"

inline constexpr char kServicesKeyPath[] =
    "Software\\Kelmarsden\\Connection Manager\\1.0\\Services";
inline constexpr char kServicesMutexName[] = "MUTEX/Kelmarsden/Connection Manager/1.0/Services";
inline constexpr char kServiceDataValue[] = "Data";
inline constexpr DWORD kServicesMutexWaitMs = 60000;

class ServicesRegistry : public ServicesRegistryBase {
 public:
  // A new registry: creates the Services key when it is missing and creates (or opens) the
  // mutex. Null with *code 0xFFFE0409 when the mutex cannot be made (also in a process of an
  // account other than the machine's owner), 0xFFFEFFFD when memory runs out.
  static ServicesRegistry* New(uint32_t* code);

  // 0, or 0xFFFE0402 when the key cannot be closed. Closing a registry that is not open is 0.
  uint32_t Close() override;
  // 0xFFFEFFFD when the position cannot be allocated, else as Next.
  uint32_t OpenEnum(RegistryPosition** position, SMNtServiceSummary** summary) override;
  uint32_t CloseEnum(RegistryPosition* position, SMNtServiceSummary* summary) override;
  uint32_t Next(RegistryPosition* position, SMNtServiceSummary** summary) override;
  // 0, or 0xFFFE0403 when the Services key cannot be opened.
  uint32_t Open() override;
  // Closes the key and the mutex.
  ~ServicesRegistry() override;
  // 0 for a new record; 0xFFFE040A when a record of that name, type and version existed (it is
  // replaced all the same); 0xFFFE0405 when the record is not sound, its subkey name would have
  // 128 characters or more or hold a '\' (a key inside another, which no walk lists), or the
  // subkey cannot be created or written; 0xFFFE0408 when the mutex is not granted.
  uint32_t Add(SMNtServiceSummary* summary, int16_t persistent) override;
  // As the base, after waiting for the mutex (0xFFFE0408 when not granted). On success the
  // calling thread holds the mutex until Update or Delete; on failure it is released (0xFFFE0407
  // when that fails).
  uint32_t FindForUpdate(const ServiceKey* key, RegistryPosition** position,
                         SMNtServiceSummary** summary) override;
  // Finds as FindForUpdate and deletes the record's subkey; 0xFFFE040B when it cannot be
  // deleted (*summary is then null). Walk, key and mutex are released in every case.
  uint32_t Delete(const ServiceKey* key, SMNtServiceSummary** summary) override;
  // Ends an update: 0xFFFE0406 when the record cannot be written. A record stored already as it
  // is (the update changed nothing) is not written again. Walk, key and mutex are released in
  // every case; the summary stays the caller's.
  uint32_t Update(RegistryPosition* position, SMNtServiceSummary* summary) override;

 private:
  ServicesRegistry();
  // Construction's steps after the members: 0 or the construction error.
  uint32_t Construct();
  // Obtains the mutex: true when granted (also when its owner had died).
  bool Lock();

  HKEY key_ = 0;        // the open Services key, 0 when not open
  uint32_t opens_ = 0;  // uses of the key
  CRITICAL_SECTION section_;  // guards key_ and opens_
};

// Finds the registry's current copy of the very record `own` (by its own name, type and version,
// compared case-insensitively) into *summary, holding the mutex as FindForUpdate does; the
// caller ends with Update. A key holds a version of at most 32 characters and reads an empty
// field as "any", so a key alone may find another record: a record found that is not this very
// one is given back unwritten and the answer is 0xFFFE0401, so no other record's use count is
// ever changed. `own` may be the record of *summary itself.
uint32_t FindOwnRecordForUpdate(ServicesRegistry* registry, const NtServiceRecord& own,
                                RegistryPosition** position, SMNtServiceSummary** summary);

// Sets the use count of every record whose count is not 0 back to 0, one find-for-update each.
// For the connection manager's start: no responder can be alive then, so a count left raised
// (by a manager killed with live sessions) counts nothing. 0, or the first failure (the other
// records are still reset).
uint32_t ResetUseCounts(ServicesRegistry* registry);

#endif  // CMGR_SERVICES_SERVICES_REGISTRY_H_
