// The connection table: ten slots, each held by the one session whose ConnectToTargetService
// the agent accepted, with the restore selection list that SetRestoreOptions installs.
//
// A connection handle names a slot and the generation the slot had when it was taken (low word
// the index, high word the generation), and a slot remembers the session that holds it, so a
// handle is good only for its own session and only until the slot is given back: a refused
// session can never use a slot another session was accepted into.
//
// Thread safety: every call from any session thread; the table is guarded by one lock.
#ifndef OS2AGENT_CONNECTIONS_H_
#define OS2AGENT_CONNECTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace os2agent {

inline constexpr int kConnectionSlots = 10;
inline constexpr uint32_t kInvalidConnection = 0xFFFDFFE7;
inline constexpr uint32_t kConnectRefused = 0xFFFDFFD7;
inline constexpr uint32_t kBadArgument = 0xFFFDFFDD;

// One entry of a restore selection list, normalised as the agent compares names.
struct SelectionEntry {
  int32_t name_space_type;
  int32_t selection_type;
  std::string name;
};

// The caller's session, as the access rule knows it.
struct SessionIdentity {
  uint64_t session_id;
  uint32_t* connection_handle;  // the session's handle field
};

// Checks the target and the user and takes the lowest free slot. 0, 0xFFFDFFDD (no target or
// user), or 0xFFFDFFD7 (no free slot, another target, no matching user, an empty password). An
// accepted connect gives back the session's older slot.
uint32_t ConnectToTargetService(const SessionIdentity& session, const char* target,
                                const char* user, const char* password);
// Gives the session's slot back: 0, or 0xFFFDFFE7 when it holds none.
uint32_t ReleaseTargetService(const SessionIdentity& session);
// 0 when the session holds an accepted connection, else 0xFFFDFFE7.
uint32_t CheckAccess(const SessionIdentity& session);

// Installs the restore options. `entries` is the engine's list (null: none); a list that cannot
// be built whole answers its code and installs nothing.
uint32_t SetRestoreOptions(const SessionIdentity& session, uint16_t do_not_check_selection,
                           const std::vector<SelectionEntry>* entries);
// The slot's restore selection (a copy) and check flag; false without access.
bool RestoreSelection(const SessionIdentity& session, std::vector<SelectionEntry>* entries,
                      bool* check);

// Normalises a selection name as SetRestoreOptions stores it.
std::string NormaliseSelectionName(int32_t name_space_type, int32_t selection_type,
                                   std::string name);

// A session that ends gives back whatever slot it holds.
void ReleaseSessionSlot(uint64_t session_id);

// Test hooks: the table as at start-up; the number of slots in use.
void ResetConnectionsForTesting();
int SlotsInUse();

}  // namespace os2agent

#endif  // OS2AGENT_CONNECTIONS_H_
