// LogonTokenTable: the tokens of the users the logon service logged on, and the operations of the
// pipe's requests 17, 18 and 19.
//
// A logon id names one table entry for one logon of one client process:
//
//   bits 0-7    the entry's index (0-254)
//   bits 8-31   the number of logons the entry has taken, through a permutation of 24-bit values
//               keyed afresh for each table from the kernel's random numbers: no two logons of
//               one entry get the same id (within 2^24 of them), and no id tells the next
//
// An id is never 0.
//
// An entry records the process that logged on (process id and start time, from the kernel), and
// only that process may put the token on a thread or release it: an id from another process, or
// one whose entry has since been released and taken by another logon, is refused with
// kLogonErrInvalidSequence and changes nothing.
//
// Thread safety: none; the pipe server's thread alone uses the table.
#ifndef CMGR_LOGON_LOGON_TOKEN_TABLE_H_
#define CMGR_LOGON_LOGON_TOKEN_TABLE_H_

#include <cstdint>

#include "cmgr/util/segmented_array.h"
#include "platform/core/win_types.h"

// The client a request came from, as the kernel knows it.
struct LogonClient {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  uint32_t uid = 0;
  HANDLE pipe = 0;  // the server instance it is connected to
};

// One entry; free when token is INVALID_HANDLE_VALUE and every other field 0.
struct LogonTokenEntry {
  HANDLE token;
  uint32_t id;
  uint32_t owner_pid;
  uint32_t reserved;  // 0
  uint64_t owner_start_time;
};

inline constexpr uint32_t kLogonTableCapacity = 255;
inline constexpr uint32_t kLogonTableBlockHint = 16;

class LogonTokenTable {
 public:
  // The logon of the platform (LogonUserA's signature); tests put in their own.
  using LogonFunction = BOOL (*)(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD type,
                                 DWORD provider, HANDLE* token);

  explicit LogonTokenTable(LogonFunction logon = nullptr);
  // Closes every token still held.
  ~LogonTokenTable();
  LogonTokenTable(const LogonTokenTable&) = delete;
  LogonTokenTable& operator=(const LogonTokenTable&) = delete;

  // Checks the password and keeps the user's token with the backup and restore privileges enabled
  // (those the user holds). Status 0 with *id, or kLogonErrAccessDenied, kLogonErrLoginDenied,
  // kLogonErrNoMemory, 0xFFFA0302 (every entry holds a live logon; the token is closed); *id is 0
  // unless the status is 0. A failed logon changes no entry.
  uint32_t Logon(const char* user, const char* domain, const char* password,
                 const LogonClient& client, uint32_t* id);
  // Puts the token on thread `thread_id` of the client's process (checked through the kernel).
  // 0; 0xFFFA0305 (index beyond the table); kLogonErrAccessDenied (free entry, not a thread of
  // the client, failed SetThreadToken); kLogonErrInvalidSequence.
  uint32_t SetToken(uint32_t id, uint32_t thread_id, const LogonClient& client);
  // Closes the token; the entry is free for the next logon. 0 (also for a free entry),
  // 0xFFFA0305, kLogonErrInvalidSequence.
  uint32_t Release(uint32_t id, const LogonClient& client);

  uint32_t GetCount() const { return entries_.GetCount(); }
  // For tests: entries that hold a token, and the token an id names (0 when none).
  uint32_t LiveCount() const;
  HANDLE TokenForTesting(uint32_t id) const;

 private:
  // Looks the id up for its owner: 0 with the entry, or the status to answer.
  uint32_t Lookup(uint32_t id, const LogonClient& client, LogonTokenEntry* entry,
                  bool* free) const;
  uint32_t Store(HANDLE token, const LogonClient& client, uint32_t* id);
  // Frees the entries of processes that have ended; answers how many.
  uint32_t ReclaimAbandoned();
  uint32_t LogonNt(const char* user, const char* domain, const char* password, HANDLE* token);
  uint32_t LogonNt350(const char* user, const char* domain, const char* password, HANDLE* token);

  // The next id of entry `index`.
  uint32_t NextId(uint32_t index);

  LogonFunction logon_;
  SegmentedArray entries_;
  uint32_t logons_[kLogonTableCapacity] = {};  // per entry, modulo 2^24
  uint64_t id_keys_[4] = {};                   // the permutation's round keys
};

#endif  // CMGR_LOGON_LOGON_TOKEN_TABLE_H_
