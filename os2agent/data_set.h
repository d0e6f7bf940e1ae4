// Data sets opened for backup, and the record stream ReadDataSet hands out: a header, the names,
// the characteristics, one stream of type 10 per extended attribute, the primary data stream
// (the file's bytes between a stream header and a trailer) and an end section.
//
// A data-set handle is an id in the table of the session that opened it, never reused: closed,
// stale or another session's handles answer 0xFFFDFFE5. After a section could not be built,
// every later read answers the same code, so no broken record ever goes out.
#ifndef OS2AGENT_DATA_SET_H_
#define OS2AGENT_DATA_SET_H_

#include <cstdint>
#include <vector>

#include "nttsa/record/field_codec.h"

namespace os2agent {

inline constexpr uint32_t kBadDataSetHandle = 0xFFFDFFE5;
inline constexpr uint32_t kDataSetInUse = 0xFFFDFFF5;
inline constexpr uint32_t kCannotOpen = 0xFFFDFFCC;
inline constexpr uint32_t kFileTooLarge = 0xFFFDFFC8;
inline constexpr uint32_t kNoMemory = 0xFFFDFFC9;
inline constexpr uint32_t kEaUnreadable = 0xFFFDFFC7;
inline constexpr uint32_t kStreamBufferSize = 64000;
inline constexpr uint32_t kMaxReadCount = 16384;

uint32_t OpenDataSetForBackup(uint64_t session, uint32_t sequence, uint32_t mode,
                              uint32_t* handle);
// Hands out up to `count` bytes of the record into `destination`.
uint32_t ReadDataSet(uint64_t session, uint32_t handle, uint32_t count, uint32_t* bytes_read,
                     uint8_t* destination);
// Marks the backed-up file as archived (bit 0 of `set`): written back at close.
uint32_t SetArchiveStatus(uint64_t session, uint32_t handle, uint32_t set);
uint32_t CloseDataSet(uint64_t session, uint32_t* handle);

// A section of the record: the entries' fields (the first begins the section and carries the
// signature; an entry with fid 1 becomes the section's length), then the end field.
struct SectionEntry {
  FieldInfo field;
  uint32_t data_length;
  uint8_t size_byte;
};
inline constexpr uint32_t kLeftOut = 0x30000000;
inline constexpr uint32_t kTableEnd = 0x20000000;
// Appends the section to `buffer` at *filled (room up to `capacity`).
uint32_t WriteSection(uint8_t* buffer, uint32_t capacity, uint32_t* filled,
                      std::vector<SectionEntry> table);

// A new data-set handle, unique among backup and restore data sets (never reused).
uint32_t NewDataSetHandle();

// A session that ends closes its data sets.
void ReleaseSessionDataSets(uint64_t session);

}  // namespace os2agent

#endif  // OS2AGENT_DATA_SET_H_
