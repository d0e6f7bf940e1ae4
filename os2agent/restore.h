// Data sets opened for restore, and the record stream WriteDataSet takes: the header, the
// names, the characteristics, extended attributes (a section 26, or streams of type 10), the
// primary data stream and the end section, in pieces that need not end on a field boundary.
//
// The name a record gives never leads outside the drive the data set was opened on: names
// over 2,047 bytes, a ':' after the drive, a ".." that climbs above the parent or the drive
// root, another drive or an unpublished one end the write with 0xFFFDFFDC. A file is written
// without a name and only takes its name once its whole record has arrived, so a cut or
// refused stream leaves neither a half-made file nor a changed original.
#ifndef OS2AGENT_RESTORE_H_
#define OS2AGENT_RESTORE_H_

#include <cstdint>
#include <string>

#include "os2agent/connections.h"

namespace os2agent {

inline constexpr uint32_t kNotHeader = 0xFFFDFFF0;
inline constexpr uint32_t kSectionMissing = 0xFFFBFFF9;
inline constexpr uint32_t kExcludedBySelection = 0xFFFDFFF7;
inline constexpr uint32_t kDataSetExists = 0xFFFDFFF8;
inline constexpr uint32_t kDirectoryExists = 0xFFFDFFB8;
inline constexpr uint32_t kStreamFormUnsupported = 0xFFFDFFB5;
inline constexpr uint32_t kDiskFull = 0xFFFDFFCA;
inline constexpr uint32_t kEaSetFailed = 0xFFFDFFB7;
inline constexpr uint32_t kPastRecordEnd = 0xFFFDFFE6;
inline constexpr uint32_t kBadRestoreName = 0xFFFDFFDC;
inline constexpr uint32_t kCannotMakeDirectory = 0xFFFDFFFA;
inline constexpr uint32_t kHoldBufferSize = 64000;

// `name` is the first name of the open's name list (its name-space type), or null.
uint32_t OpenDataSetForRestore(uint64_t session, uint32_t parent, const std::string* name,
                               int32_t name_space, uint32_t mode, uint32_t* handle);
uint32_t WriteDataSet(const SessionIdentity& session, uint32_t handle, uint32_t count,
                      const uint8_t* source);
// CloseDataSet for a restore handle: writes the collected times and attributes unless the
// data set was not restored. kBadDataSetHandle when the handle is none of the session's.
// A directory's are kept in the session until a target outside it is prepared or the
// session ends, so that restoring its children does not change them again.
uint32_t CloseRestoreDataSet(uint64_t session, uint32_t* handle);
// Ends the session's restores and applies the directory times it still keeps.
void ReleaseSessionRestores(uint64_t session);

// Creates the directory the OS/2 path names up to its last "\" and its missing parents.
// *existed says whether it was there.
uint32_t MakeDirectory(const std::string& os2_path, uint16_t* existed);

}  // namespace os2agent

#endif  // OS2AGENT_RESTORE_H_
