// The file-system data sets: a file (SMFileDataSet), a directory (SMDirectoryDataSet) and the
// root of a drive at the top of a scan (SMRootDataSet).
//
// A directory walks its entries depth first, the files of a directory before its
// subdirectories, each in the order of their names without regard to case (as NTFS lists them,
// whatever order the directory holds them in): subdirectories wait by name (any number of them).
// "." and ".." are never data sets. A directory's and the root's own
// attributes and times are read from the directory itself.
//
// Names: a file's names are appended to its parent's name engine while the file lives and taken
// off again when it goes; a directory keeps its own engine (a compacted copy of its parent's with
// its own names appended), whose names end with a separator. A data set without a parent uses
// the scan's engine.
//
// Reading for backup: the open writes the header, name and characteristics sections; Read hands
// them out, then each NT backup stream of the object as a section 29, its raw bytes and a section
// 30, then section 15. A read that fails part-way completes its stream with zero bytes, marks its
// trailer with field 33, reads no further stream, and the call that hands out the end answers
// -131130.
//
// After reading, the object's last access time is put back to what the scan saw, and only when
// its last write time is still what the open saw (a file changed meanwhile keeps its times).
//
// Virtual operations follow the slot order of SMDataSet; the file-system classes add Initialize,
// GetWin32Path and WriteNameSection (slots 11-13).
//
// Thread safety: none; a data set is used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_FILE_DATA_SET_H_
#define NTTSA_KELSMANT_SM_FILE_DATA_SET_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_data_set.h"
#include "nttsa/names/sm_name_space_path.h"
#include "platform/win32/files/backup.h"
#include "platform/win32/files/files.h"

class SMFileScan;
class SMDirectoryDataSet;

// Reading states of a file-system data set (besides those of sm_data_set.h).
inline constexpr uint32_t kDataSetTrailerDue = 2;  // the current stream's data is complete
inline constexpr uint32_t kDataSetZeroFill = 3;    // a read failed; zeros complete the stream
inline constexpr uint32_t kDataSetStreamData = 4;  // the current stream's data is being read

class SMFileDataSet : public SMDataSet {
 public:
  SMFileDataSet(SMFileScan* scan, SMDirectoryDataSet* parent, const WIN32_FIND_DATAW& find_data);
  ~SMFileDataSet() override;

  uint32_t Close() override;
  uint32_t GetNameList(DataSetNameList** list) override;
  uint32_t IsFile() override { return 1; }
  uint32_t OpenForBackup(uint32_t mode) override;
  uint32_t Read(uint32_t count, uint32_t* read, void* buffer) override;
  uint32_t Delete() override;
  uint32_t ParentForReturn(SMDataSet** data_set) override;
  uint32_t SetArchiveStatus(uint32_t flags, uint32_t unused) override;
  uint32_t GetScanInformation(ScanInformation* record) override;
  // slot 11: appends the data set's names (see the file comment).
  virtual uint32_t Initialize();
  // slot 12: the object's Win32 path (name space 5), valid until the names next change.
  virtual uint32_t GetWin32Path(const char16_t** path);
  // slot 13: section 16, the data set's names in the record name spaces.
  virtual uint32_t WriteNameSection();

  const WIN32_FIND_DATAW& find_data() const { return find_data_; }
  bool has_dos_name() const { return has_dos_name_ != 0; }

 protected:
  // The engine that holds this data set's names.
  virtual SMNameSpacePath* Names();
  SMFileScan* file_scan() const;
  // The name spaces of the list handed to the scan, or of the record (with name space 5).
  uint32_t BuildNames(bool record, DataSetNameList** list);
  // Appends the names of `find_data_` to `names` in name spaces 5, 4 and (when the parent has
  // them) 0.
  uint32_t AppendOwnNames(SMNameSpacePath* names, bool parent_has_dos_names);
  uint32_t OpenFile();
  void CloseFile();
  uint32_t WriteCharacteristics();
  uint32_t NextStream();
  uint32_t WriteTrailer();
  // Removes the object with `remove`, making a read-only one `writable` first and read-only
  // again when it stays.
  uint32_t DeleteObject(DWORD writable, BOOL (*remove)(const char16_t* path));

  WIN32_FIND_DATAW find_data_;
  HANDLE file_handle_ = INVALID_HANDLE_VALUE;
  LPVOID backup_context_ = nullptr;
  uint64_t stream_remaining_ = 0;
  uint32_t read_failed_ = 0;
  uint32_t locked_ = 0;
  uint32_t has_dos_name_ = 0;
  uint16_t alternate_stream_count_ = 0;
  // Names this data set appended to its parent's engine, taken off again at destruction.
  uint32_t appended_names_ = 0;
  bool parent_trailing_ = false;
  // The object as the open found it: its access time is put back only while its last write
  // time is still this one; its link count and index go into the characteristics.
  BY_HANDLE_FILE_INFORMATION open_info_{};
  bool have_open_info_ = false;
};

class SMDirectoryDataSet : public SMFileDataSet {
 public:
  SMDirectoryDataSet(SMFileScan* scan, SMDirectoryDataSet* parent,
                     const WIN32_FIND_DATAW& find_data, bool recurse);
  ~SMDirectoryDataSet() override;

  uint32_t IsFile() override { return 0; }
  uint32_t NextChild(SMDataSet** child) override;
  uint32_t Read(uint32_t count, uint32_t* read, void* buffer) override;
  uint32_t Delete() override;
  uint32_t ParentForReturn(SMDataSet** data_set) override;
  uint32_t Initialize() override;
  uint32_t GetWin32Path(const char16_t** path) override;

  SMNameSpacePath* names() { return &names_; }
  bool recurse() const { return recurse_ != 0; }

 protected:
  SMNameSpacePath* Names() override { return &names_; }
  // Starts the enumeration of the directory's entries, at the first NextChild (a directory a
  // scan does not descend into is never listed). Access denied leaves the directory without
  // children; any other failure answers -131086 (a root -131108).
  uint32_t StartEnumeration(bool root);
  // Reads the directory's own attributes and times into find_data_, keeping its names.
  void ReadOwnCharacteristics();
  // The next entry in name order: true with it in *entry.
  bool NextEntry(WIN32_FIND_DATAW* entry);
  uint32_t DirectoryNextChild(SMDataSet** child);

  // A subdirectory not yet visited: its names, and the attributes and times its listing gave.
  struct PendingDirectory {
    std::u16string long_name;
    std::u16string short_name;
    DWORD attributes;
    FILETIME creation, access, write;
  };

  // An entry of the directory as the enumeration gave it, in a compact form.
  struct Entry {
    DWORD attributes;
    FILETIME creation, access, write;
    DWORD size_high, size_low;
    std::u16string long_name;
    std::u16string short_name;
  };

  // The entries not yet taken, in name order, taken from next_entry_ on.
  std::vector<Entry> entries_;
  size_t next_entry_ = 0;
  std::deque<PendingDirectory> pending_directories_;
  SMNameSpacePath names_;
  uint32_t recurse_;
  uint32_t started_ = 0;
  bool is_root_ = false;
  std::u16string scratch_path_;  // the last Win32 path handed out
};

class SMRootDataSet : public SMDirectoryDataSet {
 public:
  SMRootDataSet(SMFileScan* scan, const WIN32_FIND_DATAW& find_data, bool recurse);

  uint32_t Close() override;
  uint32_t NextChild(SMDataSet** child) override;
  uint32_t OpenForBackup(uint32_t mode) override;
  uint32_t Read(uint32_t count, uint32_t* read, void* buffer) override;
  uint32_t Delete() override;
  uint32_t ParentForReturn(SMDataSet** data_set) override;
  uint32_t Initialize() override;
};

#endif  // NTTSA_KELSMANT_SM_FILE_DATA_SET_H_
