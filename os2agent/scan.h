// Scans: a depth-first walk of a drive, a directory or a file pattern that returns one data set
// a step, filtered by the scan control and the selection list; and the selection decision that
// IsDataSetExcluded applies to single names.
//
// A sequence is an id in the table of the session that began the scan; ids are never reused
// within a run, so a released, stale or another session's sequence answers 0xFFFDFFD8 and never
// reaches a released scan.
#ifndef OS2AGENT_SCAN_H_
#define OS2AGENT_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "os2agent/connections.h"

namespace os2agent {

inline constexpr uint32_t kBadSequence = 0xFFFDFFD8;
inline constexpr uint32_t kNoSuchDataSet = 0xFFFDFFF2;
inline constexpr uint32_t kScanComplete = 0xFFFDFFD1;
inline constexpr uint32_t kDataSetStillOpen = 0xFFFDFFF3;
inline constexpr uint32_t kExcluded = 0xFFFDFFF7;
inline constexpr uint32_t kScanControlCopy = 64;

// What a step hands back: the data set's one-name list and its scan information, each in reply
// form (the record from its second word).
struct ScanResult {
  std::vector<uint8_t> names;
  std::vector<uint8_t> information;  // empty when not wanted
};

// `control`: the caller's scan-control bytes (null: none); `selection`: the caller's selection
// entries (null: none).
uint32_t ScanDataSetBegin(uint64_t session, int32_t name_space, const std::string& name,
                          const uint8_t* control, uint32_t control_size,
                          const std::vector<SelectionEntry>* selection, bool want_information,
                          uint32_t* sequence, ScanResult* result);
uint32_t ScanNextDataSet(uint64_t session, uint32_t sequence, bool want_information,
                         ScanResult* result);
uint32_t ScanDataSetEnd(uint64_t session, uint32_t* sequence);
// Applies the slot's restore selection to one name (is_parent: a directory).
uint32_t IsDataSetExcluded(const std::vector<SelectionEntry>& restore, uint16_t is_parent,
                           const std::string& name);

// Whether `name` matches a selection entry's pattern.
bool SelectionNameMatches(const std::string& pattern, const std::string& name);

// The data-set operations on the scan's current data set. Delete: 0, 0xFFFDFFF2 (it is gone),
// 0xFFFDFFF1 (it cannot be removed). Rename: the new terminal name must be a plain name (no
// '/', '\', ':', nor "." or ".."; 0xFFFDFFDC), the old one is never replaced (0xFFFDFFF2), and
// a renamed directory is walked on under its new name.
uint32_t DeleteDataSet(uint64_t session, uint32_t sequence);
uint32_t RenameDataSet(uint64_t session, uint32_t sequence, uint32_t name_space,
                       const char* new_name);

// What a data set opened for backup takes from its scan's current data set.
struct ScanCurrent {
  std::string name;  // the current name (level path + entry name)
  bool is_directory = false;
  bool root = false;
  int32_t name_space = 4;
  uint32_t scan_type = 0;
  uint8_t scan_flag1 = 0;
  std::string entry_name;
  uint32_t size = 0;
  uint16_t attributes = 0;
  uint16_t dates[6] = {};  // creation, last access, last write: date then time each
};
// Marks the scan's current data set open and describes it: 0, 0xFFFDFFD8, 0xFFFDFFF3 (one is
// open already) or 0xFFFDFFF2 (it was renamed since the last step).
uint32_t OpenScanCurrent(uint64_t session, uint32_t sequence, ScanCurrent* out);
// Clears the scan's open mark (nothing when the scan is gone).
void CloseScanCurrent(uint64_t session, uint32_t sequence);

// A session that ends releases its scans.
void ReleaseSessionScans(uint64_t session);
int LiveScanCount();

}  // namespace os2agent

#endif  // OS2AGENT_SCAN_H_
