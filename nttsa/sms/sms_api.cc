// Adopting an agent's entry-point table.
#include "nttsa/sms/sms_api.h"

namespace {
// Codes of the responder library (the connection manager's group 08).
constexpr uint32_t kNoConnectApi = 0xFFFE0801;
constexpr uint32_t kNoReleaseApi = 0xFFFE0802;
}  // namespace

uint32_t AdoptServiceApi(const _SMServiceApi* table, SMApiEntry default_entry,
                         SMApiEntry slots[kSmApiSlotCount]) {
  for (uint32_t i = 0; i < kSmApiSlotCount; ++i) slots[i] = default_entry;
  bool connect = false;
  bool release = false;
  for (const _SMServiceApi* pair = table; pair != nullptr && pair->entry != nullptr; ++pair) {
    const int slot = SmApiSlot(pair->id);
    if (slot < 0) continue;
    slots[slot] = pair->entry;
    connect = connect || pair->id == kSmApiConnectToTargetService;
    release = release || pair->id == kSmApiReleaseTargetService;
  }
  if (!connect) return kNoConnectApi;
  if (!release) return kNoReleaseApi;
  return 0;
}
