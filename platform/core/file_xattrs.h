// What a Linux file carries of the DOS/NT file metadata, in extended attributes.
//
// One scheme serves every platform family that exposes files (the Win32 file layer, the OS/2
// calls), so a file written by one is read alike by the other:
//
//   user.kel:attributes  the DOS attribute bits and the archive stamp (layout below)
//   user.kel:created     the creation time as a FILETIME (100 ns units since 1601), 8 bytes LE
//   user.kel:security    what a restored security descriptor held that Linux cannot (the Win32
//                        file layer's)
//   user.<NAME>          the extended attribute NAME, its value the raw bytes
//
// ':' can never stand in an extended attribute's name, so the system's own attributes never
// collide with one and are never listed as one. Extended attribute names compare without case;
// a name keeps the case it was first written with.
//
// The attribute value is 28 bytes, little-endian, field by field:
//   uint32 attributes (READONLY 0x01, HIDDEN 0x02, SYSTEM 0x04, ARCHIVE 0x20; others dropped)
//   uint32 flags      (bit 0: the stamp below is valid)
//   int64  mtime seconds, uint32 mtime nanoseconds, uint64 size: the data as it stood when the
//          archive bit was last cleared
// Archive reads as set when the stored bit is set, or when the file's modification time or size
// no longer equal the stamp (the data changed since the bit was cleared). A call that sets a
// file's modification time without changing its data (SetFileTime, the OS/2 time setters) writes
// the attributes again afterwards when archive was clear, so the new time is the stamp. A file without the
// attribute reads as ARCHIVE for a non-directory and as READONLY when no one may write it.
//
// Every function works on an open descriptor, O_PATH ones included (through /proc/self/fd), and
// reports failure as an errno value; none follows a symbolic link of its own accord.
// Thread safety: all functions may be called from any thread.
#ifndef PLATFORM_CORE_FILE_XATTRS_H_
#define PLATFORM_CORE_FILE_XATTRS_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

inline constexpr uint32_t kDosReadOnly = 0x01;
inline constexpr uint32_t kDosHidden = 0x02;
inline constexpr uint32_t kDosSystem = 0x04;
inline constexpr uint32_t kDosArchive = 0x20;
inline constexpr uint32_t kDosStoredBits = kDosReadOnly | kDosHidden | kDosSystem | kDosArchive;

inline constexpr char kAttributesXattr[] = "user.kel:attributes";
inline constexpr char kCreatedXattr[] = "user.kel:created";
inline constexpr size_t kAttributesXattrSize = 28;
inline constexpr size_t kMaxExtendedAttributeName = 250;

// The DOS attributes of the file (only kDosStoredBits). 0 on success, else errno.
int ReadDosAttributes(int fd, uint32_t* attributes);
// Stores the kDosStoredBits of `attributes`. Clearing ARCHIVE stamps the file's current data.
int WriteDosAttributes(int fd, uint32_t attributes);

// The creation time as a FILETIME value: the stored one, else the file system's birth time,
// else its modification time. 0 on success, else errno.
int ReadCreationTime(int fd, uint64_t* filetime);
int WriteCreationTime(int fd, uint64_t filetime);

// A directory entry's metadata read by its name beneath `dir_fd`, never following a symbolic
// link and without opening the entry (a scan lists many): its statx (type, mode, size, link
// count, inode, access, write and birth times), its DOS attributes and its creation time as the
// two calls above give them (0 where the stored value cannot be read). An entry that is neither
// a directory nor a regular file gets its statx only. ENOSYS where the kernel cannot read
// xattrs beneath a descriptor: the caller opens the entry and uses the calls above.
struct EntryMetadata {
  struct statx stat;
  uint32_t attributes;
  uint64_t created;
};
int ReadEntryMetadata(int dir_fd, const char* name, EntryMetadata* out);
// The same for an open descriptor (O_PATH ones included).
int ReadFileMetadata(int fd, EntryMetadata* out);

// FILETIME (100 ns since 1601-01-01) to and from Unix seconds and nanoseconds.
uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
void UnixFromFileTime(uint64_t filetime, int64_t* seconds, uint32_t* nanoseconds);

// Extended attributes. An EA name is stored as "user." + the name; names with ':' or NUL, empty
// names and names over 250 bytes (what "user." leaves of a Linux xattr name) are refused with
// EINVAL.
struct ExtendedAttribute {
  std::string name;   // as stored (its case kept)
  std::string value;  // raw bytes
};
// Every EA of the file, in the order the file system lists them; the system's own xattrs and
// other name spaces are left out.
int ListExtendedAttributes(int fd, std::vector<ExtendedAttribute>* out);
// The file's xattr names of every name space, NUL-separated as the kernel lists them (empty
// where the file system has none), and the EAs of such a list: one listing serves the EAs and
// whatever else a caller looks for in it.
int ListXattrNames(int fd, std::string* names);
int ReadExtendedAttributes(int fd, std::string_view names, std::vector<ExtendedAttribute>* out);
// The stored name of the EA `name` (compared without case), or nullopt when it has none.
std::optional<std::string> FindExtendedAttribute(int fd, std::string_view name);
// Sets the EA, replacing one of the same name in any case (the stored case is kept); an empty
// value removes it, as in an EA list.
int WriteExtendedAttribute(int fd, std::string_view name, std::string_view value);
int RemoveExtendedAttribute(int fd, std::string_view name);
// Whether a user xattr name (without "user.") may be an EA name.
bool IsExtendedAttributeName(std::string_view name);

}  // namespace kel

#endif  // PLATFORM_CORE_FILE_XATTRS_H_
