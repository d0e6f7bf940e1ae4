// TsaEntryTable: an agent's entry-point table adopted for calling, as the responder and the local
// requester hold it: one slot for each identifier a table can serve (1-7, 11-35).
//
// A slot the agent's table does not fill answers 0xFFFE0301 ("The API is NOT supported by this
// service.") without looking at its arguments; no function of another type is ever called in
// its place.
//
// Ownership: the agent's table stays the agent's; only the entry addresses are copied.
// Thread safety: immutable after Adopt.
#ifndef TSARESP_KELSMAPI_TSA_ENTRY_TABLE_H_
#define TSARESP_KELSMAPI_TSA_ENTRY_TABLE_H_

#include <cstdint>

#include "cmgr/errors/cm_errors.h"
#include "nttsa/sms/sms_api.h"

class TsaEntryTable {
 public:
  TsaEntryTable() {
    for (SMApiEntry& slot : slots_) slot = nullptr;
  }

  // Walks the table's pairs up to the first null entry (a later pair for an identifier replaces
  // an earlier one; unknown identifiers are skipped). 0, or 0xFFFE0801 when no pair had
  // identifier 4, else 0xFFFE0802 when none had 17. A null table has no pairs.
  uint32_t Adopt(const _SMServiceApi* table) { return AdoptServiceApi(table, nullptr, slots_); }

  bool Has(uint32_t id) const {
    const int slot = SmApiSlot(id);
    return slot >= 0 && slots_[slot] != nullptr;
  }

  // Calls the entry for `id` as an `Fn` with `args`; 0xFFFE0301 when the table has none.
  // REQUIRES: Fn is the entry type of `id` (nttsa/sms/sms_api.h).
  template <typename Fn, typename... Args>
  uint32_t Call(uint32_t id, Args... args) const {
    const int slot = SmApiSlot(id);
    if (slot < 0 || slots_[slot] == nullptr) return kCmErrApiNotSupported;
    return FromApiEntry<Fn>(slots_[slot])(args...);
  }

  // The entry for `id` as an `Fn`, or null.
  template <typename Fn>
  Fn Get(uint32_t id) const {
    const int slot = SmApiSlot(id);
    return slot < 0 ? nullptr : FromApiEntry<Fn>(slots_[slot]);
  }

 private:
  SMApiEntry slots_[kSmApiSlotCount];
};

#endif  // TSARESP_KELSMAPI_TSA_ENTRY_TABLE_H_
