// The network's table of SAP advertisements: which IPX address each service name is advertised
// at, per SAP object type.
//
// The table is the file "sap" of a network directory, one advertisement per line; every
// machine of the network reads and changes it. A change holds an exclusive lock on "sap.lock"
// beside it (flock), reads the file, and replaces it whole (a new file renamed over the old),
// so a reader never sees a half-written table and a crashed writer leaves the old one. Readers
// hold the lock shared. Lines that do not parse are dropped by the next change. A table that
// cannot be read (not a plain file, larger than kMaxTableBytes, a read error) advertises
// nothing and is never replaced: changes answer the error.
//
// Line format (all fields lower-case hexadecimal, so no name can break a line):
//   <type: 4 digits> <address: 24 digits, network node socket> <owner> <name>
// where owner and name are the bytes of the texts, two digits each. The owner is the machine
// root of the machine that advertised, so a machine withdraws only its own advertisements.
//
// Thread safety: any thread of any process.
#ifndef PLATFORM_IPX_SAP_TABLE_H_
#define PLATFORM_IPX_SAP_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace kel::ipx {

inline constexpr size_t kMaxSapNameLength = 47;

struct SapEntry {
  uint16_t type = 0;
  std::string name;
  uint8_t address[12] = {};  // network (4), node (6), socket (2, high byte first)
  std::string owner;
};

// A name the table accepts: 1 to kMaxSapNameLength bytes, none of them a control character.
bool IsValidSapName(const std::string& name);

class SapTable {
 public:
  // The largest table read: far more than a network's advertisements take.
  static constexpr uint64_t kMaxTableBytes = 4u << 20;

  explicit SapTable(std::string network_dir);

  // Adds the advertisement: 0, ERROR_ALREADY_REGISTERED when its name (without regard to case)
  // is advertised under its type already, ERROR_INVALID_PARAMETER for an invalid name,
  // ERROR_INVALID_DATA when the table is not a plain file or too large, or the file system's
  // error.
  DWORD Add(const SapEntry& entry);
  // Withdraws `owner`'s advertisement of the name and type: 0, ERROR_SERVICE_NOT_FOUND when
  // there is none (also when another owner holds the name), or Add's table errors.
  DWORD Remove(uint16_t type, const std::string& name, const std::string& owner);
  // The advertisement of the name and type (at most one: the first). A missing or unreadable
  // table is an empty one.
  std::vector<SapEntry> Find(uint16_t type, const std::string& name) const;
  // Every advertisement, in table order.
  std::vector<SapEntry> List() const;

  // Encoding of one line (without its newline), and its parse; false for a malformed line.
  static std::string FormatLine(const SapEntry& entry);
  static bool ParseLine(const std::string& line, SapEntry* entry);

 private:
  std::string table_path() const { return dir_ + "/sap"; }
  std::string lock_path() const { return dir_ + "/sap.lock"; }

  std::string dir_;
};

}  // namespace kel::ipx

#endif  // PLATFORM_IPX_SAP_TABLE_H_
