/*
 * Keeps track of which session holds which connection slot and what restore selection goes with
 * it. A connect looks for a free slot, checks the user against the agent's configuration and then
 * records the session as owner; later calls reach the slot through OwnSlotLocked, which compares
 * handle, owner and generation. Slots are given back through FreeLocked, by handle or by session
 * id. Everything shared lives in g_slots under g_mu, and a connect takes the configuration lock
 * while holding g_mu, so code holding the configuration lock must not call in here.
 */
#include "os2agent/connections.h"

#include <cstring>
#include <mutex>

#include "os2agent/agent_state.h"
#include "os2agent/agent_texts.h"
#include "platform/netware/nwcalls.h"

namespace os2agent {
namespace {

struct ConnectionSlot {
  int16_t in_use = 0;
  int16_t accepted = 0;
  int16_t check_selection = 0;
  // Survives the freeing of the slot, unlike the other fields, and forms the high word of the
  // handle.
  uint16_t generation = 0;
  uint64_t owner = 0;
  std::vector<SelectionEntry> selection;
};

std::mutex g_mu;
ConnectionSlot g_slots[kConnectionSlots];  // guarded by g_mu

// A-Z compare without case; every other byte exactly.
bool EqualsIgnoringLetterCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    // Letters are folded by hand, so the result does not depend on the locale.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The slot the session's handle names when the session holds it. REQUIRES: g_mu held.
ConnectionSlot* OwnSlotLocked(const SessionIdentity& session) {
  // Generation 3 of slot 2 gives handle 0x00030002: the low word picks the slot, the high word
  // must equal the slot's current generation.
  const uint32_t handle = *session.connection_handle;
  const uint32_t index = handle & 0xFFFF;
  if (index >= kConnectionSlots) return nullptr;
  ConnectionSlot& slot = g_slots[index];
  if (!slot.in_use || !slot.accepted || slot.owner != session.session_id ||
      slot.generation != (handle >> 16))
    return nullptr;
  return &slot;
}

// Clears the slot but moves its generation on, so handles given out earlier stop matching once the
// slot is taken again. The count is 16 bits wide and wraps from 0xFFFF to 0. REQUIRES: g_mu held.
void FreeLocked(ConnectionSlot& slot) {
  const uint16_t generation = slot.generation;
  slot = ConnectionSlot{};
  slot.generation = static_cast<uint16_t>(generation + 1);
}

}  // namespace

uint32_t ConnectToTargetService(const SessionIdentity& session, const char* target,
                                const char* user, const char* password) {
  if (target == nullptr || user == nullptr) return kBadArgument;
  std::lock_guard<std::mutex> lock(g_mu);
  int free_index = -1;
  for (int i = 0; i < kConnectionSlots && free_index < 0; ++i)
    if (!g_slots[i].in_use) free_index = i;
  // The search runs before the session's older slot is given back, so a reconnect too needs a slot
  // that is free at this moment.
  if (free_index < 0) return kConnectRefused;
  ConnectionSlot& slot = g_slots[free_index];
  // The handle names the slot even when the connect is refused; its generation and owner keep
  // it useless then.
  *session.connection_handle = static_cast<uint32_t>(slot.generation) << 16 |
                               static_cast<uint32_t>(free_index);
  bool accepted = false;
  {
    std::lock_guard<std::mutex> config(ConfigLock());
    const AgentTables& t = Tables();
    if (EqualsIgnoringLetterCase(target, t.config.workstation_name) && password != nullptr &&
        *password != 0) {
      for (const UserEntry& row : t.users) {
        if (row.in_use && EqualsIgnoringLetterCase(user, row.user_name) &&
            EqualsIgnoringLetterCase(password, row.password)) {
          accepted = true;
          break;
        }
      }
    }
  }
  // Up to here the slot itself is untouched, so a refusal has nothing to undo in the table.
  if (!accepted) return kConnectRefused;
  // A session holds one connection: a newer accepted connect gives the older slot back.
  for (ConnectionSlot& other : g_slots)
    if (&other != &slot && other.in_use && other.owner == session.session_id) FreeLocked(other);
  slot.in_use = 1;
  slot.accepted = 1;
  slot.owner = session.session_id;
  PostStatusLine(LoadText(kTextConnected) + ": " + user);
  return 0;
}

uint32_t ReleaseTargetService(const SessionIdentity& session) {
  std::lock_guard<std::mutex> lock(g_mu);
  ConnectionSlot* slot = OwnSlotLocked(session);
  if (slot == nullptr) return kInvalidConnection;
  FreeLocked(*slot);
  return 0;
}

uint32_t CheckAccess(const SessionIdentity& session) {
  std::lock_guard<std::mutex> lock(g_mu);
  return OwnSlotLocked(session) != nullptr ? 0 : kInvalidConnection;
}

std::string NormaliseSelectionName(int32_t name_space_type, int32_t selection_type,
                                   std::string name) {
  // For name space 4 just the part before the colon is upper-cased and the rest keeps its case; a
  // name without a colon is upper-cased whole. Other name spaces are upper-cased throughout. With
  // both types 4, "c:\Dir\Sub" ends as "C:Dir/Sub/".
  if (name_space_type == 4) {
    const size_t colon = name.find(':');
    std::string drive = name.substr(0, colon);
    NWLstrupr(drive.data());
    name.replace(0, drive.size(), drive);
  } else {
    NWLstrupr(name.data());
  }
  for (char& c : name)
    if (c == '\\') c = '/';
  for (size_t at; (at = name.find(":/")) != std::string::npos;) name.erase(at + 1, 1);
  if ((selection_type == 4 || selection_type == 5) && (name.empty() || name.back() != '/'))
    name.push_back('/');
  return name;
}

uint32_t SetRestoreOptions(const SessionIdentity& session, uint16_t do_not_check_selection,
                           const std::vector<SelectionEntry>* entries) {
  // The list is built before the lock is taken, which keeps string work out of the locked part. A
  // null `entries` leaves it empty, and that empty list replaces an earlier selection.
  std::vector<SelectionEntry> built;
  if (entries != nullptr) {
    built.reserve(entries->size());
    for (const SelectionEntry& e : *entries)
      built.push_back({e.name_space_type, e.selection_type,
                       NormaliseSelectionName(e.name_space_type, e.selection_type, e.name)});
  }
  std::lock_guard<std::mutex> lock(g_mu);
  ConnectionSlot* slot = OwnSlotLocked(session);
  if (slot == nullptr) return kInvalidConnection;
  // The caller's flag says "do not check", the slot stores "check", hence the inversion.
  slot->check_selection = do_not_check_selection == 0 ? 1 : 0;
  slot->selection = std::move(built);
  return 0;
}

bool RestoreSelection(const SessionIdentity& session, std::vector<SelectionEntry>* entries,
                      bool* check) {
  std::lock_guard<std::mutex> lock(g_mu);
  ConnectionSlot* slot = OwnSlotLocked(session);
  if (slot == nullptr) return false;
  *entries = slot->selection;
  *check = slot->check_selection != 0;
  return true;
}

// Finds the slot by owner and not by handle, so it works whatever the session's handle field now
// holds.
void ReleaseSessionSlot(uint64_t session_id) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (ConnectionSlot& slot : g_slots)
    if (slot.in_use && slot.owner == session_id) FreeLocked(slot);
}

void ResetConnectionsForTesting() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Generations are moved on and not set to zero, so a handle kept from an earlier test does not
  // match a slot taken later.
  for (ConnectionSlot& slot : g_slots) FreeLocked(slot);
}

int SlotsInUse() {
  std::lock_guard<std::mutex> lock(g_mu);
  int n = 0;
  for (const ConnectionSlot& slot : g_slots) n += slot.in_use ? 1 : 0;
  return n;
}

}  // namespace os2agent
