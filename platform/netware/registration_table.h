// The agents registered with a simulated file server: the 196-byte registration records the
// server has taken, and the table of current registrations it keeps under the network
// directory, in "netware/<SERVER>/registrations".
//
// A record (little-endian): request (4: 0 register, 1 withdraw), reserved (4), workstation name
// (64, NUL-terminated), target type (32), version (48), agent address (12: network, node,
// socket high byte first), reserved (8), the constants 12, 0, 1, 1 (4 each), reserved (8).
//
// The table holds one line per registered workstation, every field in lower-case hexadecimal
// (so no name can break a line): name, target type, version, address, the raw record. The
// server replaces the file whole (a new file renamed over the old), so readers never see half
// a table.
#ifndef PLATFORM_NETWARE_REGISTRATION_TABLE_H_
#define PLATFORM_NETWARE_REGISTRATION_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::netware {

inline constexpr uint16_t kRegistrationSocket = 0x908A;
inline constexpr size_t kRegistrationRecordSize = 196;

struct Registration {
  uint32_t request = 0;
  std::string workstation;
  std::string target_type;
  std::string version;
  uint8_t address[12] = {};
  std::vector<uint8_t> raw;
};

// Decodes a record of exactly kRegistrationRecordSize bytes. False when a name field has no
// terminator, a name is empty, or the request is neither 0 nor 1.
bool DecodeRegistrationRecord(const uint8_t* bytes, size_t size, Registration* out);

// The directory of a server's table: <network>/netware/<SERVER>.
std::string RegistrationDirectory(const std::string& network_dir, const std::string& server);
// The current registrations; a missing table has none, unreadable lines are skipped.
std::vector<Registration> ReadRegistrations(const std::string& directory);
// Replaces the table. False when it cannot be written.
bool WriteRegistrations(const std::string& directory, const std::vector<Registration>& entries);

}  // namespace kel::netware

#endif  // PLATFORM_NETWARE_REGISTRATION_TABLE_H_
