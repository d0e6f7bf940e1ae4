// Adopting an agent's entry-point table.
#include "nttsa/sms/sms_api.h"

#include "cmgr/errors/cm_errors.h"

uint32_t AdoptServiceApi(const _SMServiceApi* table, SMApiEntry default_entry,
                         SMApiEntry slots[kSmApiSlotCount]) {
  for (uint32_t i = 0; i < kSmApiSlotCount; ++i) slots[i] = default_entry;
  bool connect = false;
  bool release = false;
  for (const _SMServiceApi* pair = table; pair != nullptr && pair->entry != nullptr; ++pair) {
    const int slot = SmApiSlot(pair->id);
    if (slot < 0) continue;
    slots[slot] = pair->entry;
    // Flags are needed because the slots cannot tell: an agent's entry may equal default_entry.
    connect = connect || pair->id == kSmApiConnectToTargetService;
    release = release || pair->id == kSmApiReleaseTargetService;
  }
  // The slots are already filled when a code is answered. If both entries are absent, the connect
  // code is the one reported.
  if (!connect) return kCmErrNoConnectApi;
  if (!release) return kCmErrNoReleaseApi;
  return 0;
}
