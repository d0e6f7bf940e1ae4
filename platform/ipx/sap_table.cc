/*
 * Keeps the network's advertisements in a text file, one line per entry, that processes share.
 * Each operation reads the whole file; Add and Remove then write a complete new one and rename it
 * over the old. They hold an exclusive lock from the read to the rename, while List, and Find
 * through it, takes a shared one. The lock sits on a file of its own, because the rename replaces
 * the table file and a lock on the old one would no longer guard the new. Errors travel as Win32
 * codes with 0 for success, except that List turns a failed read into an empty list.
 */
#include "platform/ipx/sap_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/core/ini_file.h"
#include "platform/core/win_error.h"

namespace kel::ipx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Two lower-case digits a byte, high half first: 0x1F gives 1f. In this form a blank or line break
// in a name or path cannot split a field or a line.
std::string HexOf(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// Takes only the lower-case digits that HexOf writes; an upper-case A gives -1 and makes the line
// invalid.
int DigitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns 3f into (3 << 4) | 15 = 0x3F. An empty text decodes to no bytes and counts as valid; on
// false, `out` may hold the bytes decoded so far.
bool BytesOf(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = DigitOf(hex[i]);
    const int low = DigitOf(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>((high << 4) | low));
  }
  return true;
}

// Holds a flock on the table's lock file while it lives.
class TableLock {
 public:
  TableLock(const std::string& path, int operation) {
    // The file is created on first use. O_CLOEXEC matters for the lock itself: a program started
    // meanwhile would otherwise inherit the descriptor and keep the flock held after this object
    // is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      error_ = Win32ErrorFromErrno(errno);
      return;
    }
    while (::flock(fd_, operation) != 0) {
      // A signal that interrupts the wait is no failure, so the wait starts again.
      if (errno == EINTR) continue;
      error_ = Win32ErrorFromErrno(errno);
      break;
    }
  }
  ~TableLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  // A copy would close the same descriptor a second time and could release the lock too early.
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  // Nonzero means that the lock is not held. Add and Remove check it before they read the table.
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = 0;
};

// Reads the table into `entries`. A missing table is an empty one. Another machine of the
// network may have left anything at the path: what is not a plain file, or is larger than any
// table, answers ERROR_INVALID_DATA without being read (opened without blocking, so a FIFO
// cannot hold the caller), and a failed read answers its error, so that a change never
// replaces advertisements it could not read.
DWORD ReadTable(const std::string& path, std::vector<SapEntry>* entries) {
  entries->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : Win32ErrorFromErrno(errno);
  struct stat st;
  // Asks about the open descriptor and not the path, so the file that is checked is the one that
  // is read.
  if (::fstat(fd, &st) != 0) {
    const DWORD error = Win32ErrorFromErrno(errno);
    ::close(fd);
    return error;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > SapTable::kMaxTableBytes) {
    ::close(fd);
    return ERROR_INVALID_DATA;
  }
  std::string text;
  char buffer[4096];
  DWORD error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = Win32ErrorFromErrno(errno);
    // Ends the loop both at the end of the file and on a failure; `error` tells the two apart.
    if (n <= 0) break;
    // A table that grows while it is read is still bounded.
    if (text.size() + static_cast<size_t>(n) > SapTable::kMaxTableBytes) {
      error = ERROR_INVALID_DATA;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error != 0) return error;
  std::istringstream in(text);
  std::string line;
  SapEntry entry;
  // A line that ParseLine refuses is skipped without failing the read.
  while (std::getline(in, line))
    if (SapTable::ParseLine(line, &entry)) entries->push_back(entry);
  return 0;
}

// The caller must hold the exclusive lock, because the temporary file has a fixed name that two
// writers would share. Since the rename swaps the file in one step, a reader sees either the old
// table or the new one, never half of one.
DWORD WriteTable(const std::string& path, const std::vector<SapEntry>& entries) {
  std::string text;
  for (const SapEntry& e : entries) text += SapTable::FormatLine(e) + "\n";
  const std::string temporary = path + ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from the offset reached.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const DWORD error = Win32ErrorFromErrno(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<size_t>(n);
  }
  // The order counts: close can still report a failed write, and then the rename is not tried and
  // the old table stays in place.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const DWORD error = Win32ErrorFromErrno(errno);
    ::unlink(temporary.c_str());
    return error;
  }
  return 0;
}

// Type and name identify an advertisement. The owner is left out, so that Add also finds another
// machine's entry.
bool SameAdvertisement(const SapEntry& e, uint16_t type, const std::string& name) {
  return e.type == type && EqualsIgnoreCaseAscii(e.name, name);
}

}  // namespace

bool IsValidSapName(const std::string& name) {
  if (name.empty() || name.size() > kMaxSapNameLength) return false;
  for (char c : name) {
    // Where char is signed, a byte such as 0xE9 would be negative and pass for a control
    // character. As unsigned, bytes from 0x80 up are allowed.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

SapTable::SapTable(std::string network_dir) : dir_(std::move(network_dir)) {}

std::string SapTable::FormatLine(const SapEntry& entry) {
  // High byte first, so type 0x0640 is written as 0640 on any host.
  const uint8_t type[2] = {static_cast<uint8_t>(entry.type >> 8),
                           static_cast<uint8_t>(entry.type)};
  return HexOf(type, 2) + " " + HexOf(entry.address, sizeof entry.address) + " " +
         HexOf(entry.owner.data(), entry.owner.size()) + " " +
         HexOf(entry.name.data(), entry.name.size());
}

bool SapTable::ParseLine(const std::string& line, SapEntry* entry) {
  std::istringstream fields(line);
  std::string type, address, owner, name, extra;
  // Exactly four fields: a missing one or a fifth makes the line invalid.
  if (!(fields >> type >> address >> owner >> name) || (fields >> extra)) return false;
  std::string bytes;
  // Four digits guarantee the two bytes read next, as the 24 digits below guarantee the 12 bytes
  // copied into the address.
  if (type.size() != 4 || !BytesOf(type, &bytes)) return false;
  // Filled on the side, so that *entry stays unchanged when a later field is refused.
  SapEntry parsed;
  parsed.type = static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) |
                                      static_cast<uint8_t>(bytes[1]));
  if (address.size() != 24 || !BytesOf(address, &bytes)) return false;
  std::memcpy(parsed.address, bytes.data(), sizeof parsed.address);
  if (!BytesOf(owner, &parsed.owner) || !BytesOf(name, &parsed.name)) return false;
  if (!IsValidSapName(parsed.name)) return false;
  *entry = parsed;
  return true;
}

DWORD SapTable::Add(const SapEntry& entry) {
  if (!IsValidSapName(entry.name)) return ERROR_INVALID_PARAMETER;
  // Held until the function returns. Without it two processes could both find the name free, and
  // the later write would lose the earlier entry.
  TableLock lock(lock_path(), LOCK_EX);
  if (lock.error() != 0) return lock.error();
  std::vector<SapEntry> entries;
  if (const DWORD error = ReadTable(table_path(), &entries)) return error;
  for (const SapEntry& e : entries)
    if (SameAdvertisement(e, entry.type, entry.name)) return ERROR_ALREADY_REGISTERED;
  entries.push_back(entry);
  return WriteTable(table_path(), entries);
}

DWORD SapTable::Remove(uint16_t type, const std::string& name, const std::string& owner) {
  TableLock lock(lock_path(), LOCK_EX);
  if (lock.error() != 0) return lock.error();
  std::vector<SapEntry> entries;
  if (const DWORD error = ReadTable(table_path(), &entries)) return error;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (SameAdvertisement(entries[i], type, name) && entries[i].owner == owner) {
      // Returns at once after the erase, so the loop never continues with shifted positions, and
      // one call withdraws one entry.
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      return WriteTable(table_path(), entries);
    }
  }
  // Also the answer when the name is advertised, but by another owner.
  return ERROR_SERVICE_NOT_FOUND;
}

std::vector<SapEntry> SapTable::Find(uint16_t type, const std::string& name) const {
  std::vector<SapEntry> found;
  for (SapEntry& e : List()) {
    // The first one: a damaged table may repeat a name that Add never would.
    if (SameAdvertisement(e, type, name)) {
      // Moving is fine here, because the list is a temporary that lives just as long as the loop.
      found.push_back(std::move(e));
      break;
    }
  }
  return found;
}

std::vector<SapEntry> SapTable::List() const {
  // Readers share the lock with one another but wait while Add or Remove holds it.
  TableLock lock(lock_path(), LOCK_SH);
  std::vector<SapEntry> entries;
  // A table that cannot be read advertises nothing.
  if (ReadTable(table_path(), &entries) != 0) entries.clear();
  return entries;
}

}  // namespace kel::ipx
