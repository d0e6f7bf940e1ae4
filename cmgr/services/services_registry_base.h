// ServicesRegistryBase: the abstract services registry, and the walks it implements itself.
//
// The class crosses library boundaries (kelprep adds its record through it), so the order of its
// virtual operations is part of the contract and must not change. It is this, with the
// destructor in the sixth place:
//   Close, OpenEnum, CloseEnum, Next, Open, destructor, Add, Walk, Find, FindForUpdate, Delete,
//   Update.
// Walk, Find and FindForUpdate are implemented here in terms of the others; FindForUpdate here
// searches without the registry's mutex, and ServicesRegistry overrides it to take the mutex
// first.
//
// Every operation answers a 32-bit completion code, 0 for success. Every summary the registry
// hands out owns its own copy of the record.
#ifndef CMGR_SERVICES_SERVICES_REGISTRY_BASE_H_
#define CMGR_SERVICES_SERVICES_REGISTRY_BASE_H_

#include <cstdint>

#include "cmgr/services/registry_position.h"
#include "cmgr/services/service_key.h"
#include "cmgr/services/sm_nt_service_summary.h"
#include "platform/core/win_types.h"

class ServicesRegistryBase {
 public:
  // Called by Walk for each matching record. The summary belongs to the walk and is deleted
  // after the call; the function copies what it keeps. A non-zero answer ends the walk and
  // becomes its result.
  using WalkFunction = uint32_t (*)(SMNtServiceSummary* summary, void* user);

  ServicesRegistryBase(const ServicesRegistryBase&) = delete;
  ServicesRegistryBase& operator=(const ServicesRegistryBase&) = delete;

  // Gives up one use of the registry's key.
  virtual uint32_t Close() = 0;
  // Starts a walk: a new position and the first record's summary. On failure both outputs are
  // null and nothing is left to close (0xFFFE0401 when there is no record).
  virtual uint32_t OpenEnum(RegistryPosition** position, SMNtServiceSummary** summary) = 0;
  // Ends a walk: frees the position and deletes the summary, each when not null.
  virtual uint32_t CloseEnum(RegistryPosition* position, SMNtServiceSummary* summary) = 0;
  // Deletes the summary held in *summary and reads the next record into a new one: 0,
  // 0xFFFE0401 at the end of the walk, 0xFFFE0404 when the enumeration fails.
  virtual uint32_t Next(RegistryPosition* position, SMNtServiceSummary** summary) = 0;
  // Takes one use of the registry's key; every other operation is bracketed by Open and Close.
  virtual uint32_t Open() = 0;
  virtual ~ServicesRegistryBase() = default;
  // Stores the summary's record (the summary stays the caller's); persistent 1 keeps it across
  // restarts of the machine.
  virtual uint32_t Add(SMNtServiceSummary* summary, int16_t persistent) = 0;
  // Calls `function` for every record whose name, type and version match the key's wildcard
  // patterns (a null key or an empty field filters nothing). 0 when the walk ran to its end.
  virtual uint32_t Walk(WalkFunction function, const ServiceKey* key, void* user);
  // The first record matching `key` in a new summary in *summary (cleared first).
  virtual uint32_t Find(const ServiceKey* key, SMNtServiceSummary** summary);
  // Finds the first record matching `key` (fields equal without regard to case; empty fields
  // match anything). On success the key and the walk stay open: *position goes to the caller,
  // and the record either goes into the caller's summary (when *summary is not null) or comes
  // in a new one. The caller ends the update with Update (Delete does it itself). 0xFFFE0401
  // when no record matches.
  virtual uint32_t FindForUpdate(const ServiceKey* key, RegistryPosition** position,
                                 SMNtServiceSummary** summary);
  // Removes the first record matching `key`; its summary goes to *summary when that is not
  // null.
  virtual uint32_t Delete(const ServiceKey* key, SMNtServiceSummary** summary) = 0;
  // Writes the summary's record back and ends the update that FindForUpdate began.
  virtual uint32_t Update(RegistryPosition* position, SMNtServiceSummary* summary) = 0;

 protected:
  ServicesRegistryBase() = default;

  // The cross-process lock of the find-update pair, 0 when there is none. Find, which finds
  // through the virtual FindForUpdate, gives it back here.
  HANDLE mutex_ = 0;
};

#endif  // CMGR_SERVICES_SERVICES_REGISTRY_BASE_H_
