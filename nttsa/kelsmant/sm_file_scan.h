// SMFileScan: the scan of a drive or directory of the file system.
//
// From the engine's start name it derives the name in every name space the agent keeps (long,
// 8.3 and wide), finds the first data set and makes the data-set object that stands for it (a
// file, a directory, or the root of the drive); from then on it returns what that object
// produces (sm_file_data_set.h). Selection, the scan-control filter and the result buffers are
// the base's (sm_scan.h).
//
// A start name and a selection list from the engine are checked before use: positions inside
// their names, entries inside the list, and no "." or ".." component in a start name (-131108).
//
// Thread safety: none; a scan is used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_FILE_SCAN_H_
#define NTTSA_KELSMANT_SM_FILE_SCAN_H_

#include <cstdint>
#include <vector>

#include "nttsa/kelsmant/sm_scan.h"
#include "nttsa/names/sm_name_converter.h"
#include "nttsa/names/sm_name_space_path.h"

// Long and short names as the volume gives them (FindFirstFileA, GetShortPathNameA).
class Win32FileNameLookup : public FileNameLookup {
 public:
  bool FindLongName(const char* path, std::string* name) override;
  bool ShortPathName(const char* path, std::string* short_path) override;
};

class SMFileScan : public SMScan {
 public:
  // The unit to which allocated sizes are rounded.
  static constexpr uint32_t kBlockSize = 512;

  SMFileScan();
  ~SMFileScan() override;

  uint32_t ScanBegin(DataSetNameList* first, ScanControl* control, DataSetNameList* selection,
                     ScanInformation** information, DataSetNameList** names) override;

  // Reads the file system of the drive `letter`: 8.3 names unless it is HPFS, NTFS, and its
  // serial number.
  void ReadVolumeKind(char letter);
  // Lists name space 0 among the names returned (on) or not (off); answers the name spaces in
  // which names go back to the engine.
  const std::vector<int32_t>& ListShortNames(bool on);

  SMNameSpacePath* path() { return &path_; }
  SMNameConverter* converter() { return &converter_; }
  bool short_names() const { return short_names_ != 0; }
  bool is_ntfs() const { return is_ntfs_ != 0; }
  uint32_t volume_serial() const { return volume_serial_; }
  const std::vector<int32_t>& output_name_spaces() const { return output_name_spaces_; }
  const std::vector<int32_t>& inner_name_spaces() const { return inner_name_spaces_; }

 private:
  SMNameSpacePath path_;
  std::vector<int32_t> output_name_spaces_;
  std::vector<int32_t> inner_name_spaces_;
  Win32FileNameLookup lookup_;
  SMNameConverter converter_;
  uint32_t short_names_ = 0;
  uint32_t is_ntfs_ = 0;
  uint32_t short_names_listed_ = 0;
  uint32_t volume_serial_ = 0;
};

// The factory of the connection: a file-system scan for every resource but the registry.
SMScan* NewFileScan(uint32_t* code);

#endif  // NTTSA_KELSMANT_SM_FILE_SCAN_H_
