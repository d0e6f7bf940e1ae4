// The machine's table of share modes: which opens of a file may stand beside which.
//
// Every open of a file through a platform family takes an entry here for as long as the open
// lives, naming what it does with the file (read, write, delete) and what it lets others do (the
// share bits). A new open conflicts, and is refused with ERROR_SHARING_VIOLATION (32), when it
// asks for an access that a standing open does not share, or when it denies an access that a
// standing open holds. Opens that ask for none of read, write and delete (attributes only)
// neither conflict nor deny anything.
//
// The table is kept by the kernel: the files of a device are spread over 64 lock files under
// <machine root>/run/share, each file having a range of its own in one of them, and an entry is a
// set of shared OFD byte-range locks in that range (one byte per held access and per denied
// access) on an open of the lock file of its own, taken under an exclusive flock of that open so
// that checking and taking are one step across processes. A process that ends, even killed,
// holds nothing afterwards. Lock files are made once and kept (no file is made or removed per
// open); the directory is world-writable and sticky, so impersonating threads of any account can
// take entries.
//
// Thread safety: entries may be taken and dropped from any thread; one entry belongs to one
// owner at a time.
#ifndef PLATFORM_CORE_SHARE_TABLE_H_
#define PLATFORM_CORE_SHARE_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/win_types.h"

namespace kel {

// Access and share bits: the same values as the share flags of the file calls.
inline constexpr uint32_t kShareRead = 0x1;
inline constexpr uint32_t kShareWrite = 0x2;
inline constexpr uint32_t kShareDelete = 0x4;
inline constexpr uint32_t kShareAll = kShareRead | kShareWrite | kShareDelete;

// Makes the table's directory under `runtime_dir` (mode 1777) if it is missing. The machine does
// so when it loads; an impersonating thread could not.
void PrepareShareTable(const std::string& runtime_dir);

class ShareEntry {
 public:
  // Takes an entry for the file (dev, ino) in the table under `runtime_dir` (a machine's
  // RuntimeDir()). `access` and `share` are kShare* bits. On success returns 0 and sets *out;
  // on a conflict returns ERROR_SHARING_VIOLATION; on another failure a Win32 code.
  static DWORD Acquire(const std::string& runtime_dir, dev_t dev, ino_t ino, uint32_t access,
                       uint32_t share, std::unique_ptr<ShareEntry>* out);
  // Whether an open with `access` and `share` could be taken now (delete and rename ask this
  // with kShareDelete), without keeping one: 0, ERROR_SHARING_VIOLATION or a Win32 code.
  static DWORD Check(const std::string& runtime_dir, dev_t dev, ino_t ino, uint32_t access,
                     uint32_t share);

  ~ShareEntry();
  ShareEntry(const ShareEntry&) = delete;
  ShareEntry& operator=(const ShareEntry&) = delete;

  uint32_t access() const { return access_; }
  uint32_t share() const { return share_; }

 private:
  ShareEntry(int fd, uint32_t access, uint32_t share) : fd_(fd), access_(access), share_(share) {}
  int fd_;
  uint32_t access_;
  uint32_t share_;
};

}  // namespace kel

#endif  // PLATFORM_CORE_SHARE_TABLE_H_
