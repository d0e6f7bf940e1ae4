// SMFileRestore: writes one file or directory data set back to its drive.
//
// The target is named by the list given at the open (or, without one, by the stream's section
// 16): a whole Win32 name ("C:\DIR\FILE") without a parent, the last component only below a
// parent restore data set. Every name is checked before anything is made: no empty, "." or ".."
// component, none holding '\', '/', ':' or NUL, none longer than the drive allows (-131108).
// Names are never shortened.
//
// Where a target is written (RestoreTarget below): each component is resolved one at a time
// from the drive's directory without following a symbolic link (a link on the way is refused;
// one standing in the target's own place is replaced, never written through), so no stream
// reaches outside its drive.
//
// A file's streams go to a temporary file in the target's directory that takes the target's
// name only when the record ends cleanly: a failure, a CRC mismatch, a stream the backup could
// not read, or a data set closed early leaves the old file as it was and no half-written file
// under a real name. In "keep existing" mode the new file is linked in without replacing, so a
// name made meanwhile still answers -131080. Without data streams (mode bit 0x100) the streams
// are applied to the existing file in place and its data stays. Directories are made in place;
// their times and read-only attribute are applied once nothing more is restored into them (the
// session keeps them, sm_restore_session.h). Hard links of one file (same volume serial, file
// index and write time) are made as links of the first one restored.
//
// Thread safety: none; used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_FILE_RESTORE_H_
#define NTTSA_KELSMANT_SM_FILE_RESTORE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_restore_data_set.h"
#include "platform/core/machine.h"
#include "platform/core/win_types.h"

class SMFileRestore : public SMRestoreDataSet {
 public:
  explicit SMFileRestore(SMRestoreSession* session);
  ~SMFileRestore() override;

  uint32_t ValidateAsParent() override;
  uint32_t Open(SMRestoreDataSet* parent, DataSetNameList* names, uint32_t mode,
                uint32_t check_crc) override;
  uint32_t OnCharacteristicsField(const FieldInfo& field, bool* stop) override;
  uint32_t OnSection(const FieldInfo& field, uint32_t phase, bool* stop) override;
  uint32_t OnSparseData(const uint8_t* bytes, uint32_t length, bool* stop) override;
  uint32_t OnStreamData(const uint8_t* bytes, uint32_t length, bool* stop) override;
  uint32_t OnStreamHeaderField(const FieldInfo& field, bool* stop) override;
  uint32_t OnStreamTrailerField(const FieldInfo& field, bool* stop) override;
  uint32_t SetTargetName(DataSetNameList* names) override;

  // The parser's one field callback lands here and goes on by the open section.
  uint32_t OnField(const FieldInfo& field, bool* stop);

  // The target's Win32 path ("\\?\C:\DIR\FILE"); empty before the name is known.
  const std::u16string& win32_path() const { return path_; }

 private:
  // Fields of section 16 as the stream gives them.
  uint32_t OnNameField(const FieldInfo& field);
  uint32_t DirectoryBegin();
  uint32_t Finish();
  uint32_t PrepareTarget();
  uint32_t StreamBegin();
  uint32_t StreamEnd();
  uint32_t OpenTarget();
  uint32_t MakeHardLink();
  // The record's end: streams applied, the file put in place under its name, times set.
  uint32_t EndRecord();
  void DiscardTemporary();
  uint32_t WriteBackup(const uint8_t* bytes, uint32_t length);

  // Name.
  std::u16string volume_;                  // "C:"
  std::vector<std::u16string> components_;  // below the volume
  std::u16string path_;
  bool parent_given_ = false;
  bool name_set_ = false;
  bool directory_record_ = false;

  // Section 16 being assembled.
  std::vector<uint8_t> name_buffer_;
  int name_state_ = 0;      // 0 expects field 17, 1 after it, 2 after 39, 3 after 40
  size_t entry_start_ = 0;  // the entry being assembled

  // Section 19.
  uint32_t attributes_ = 0x80;
  FILETIME creation_time_{};
  FILETIME access_time_{};
  FILETIME write_time_{};
  uint32_t link_count_ = 0;
  uint32_t volume_serial_ = 0;
  uint64_t file_index_ = 0;

  // Target.
  uint32_t target_state_ = 0;  // 0 untested, 1 exists (or made), 2 absent
  uint32_t target_state_before_ = 0;  // as PrepareTarget found it
  bool target_is_directory_ = false;
  bool existing_is_file_ = false;
  kel::DriveEntry drive_;
  bool completed_ = false;
  bool finished_ = false;
  bool make_link_ = false;
  std::u16string first_link_path_;
  int parent_fd_ = -1;      // the target's directory (O_PATH)
  std::string leaf_;        // the target's Linux name in it
  int file_fd_ = -1;        // what the streams are written to
  bool in_place_ = false;   // file_fd_ is the target itself (a directory, or mode bit 0x100)
  bool temporary_named_ = false;  // the temporary file has a name in the directory
  std::string temporary_name_;
  HANDLE file_handle_ = INVALID_HANDLE_VALUE;
  void* backup_context_ = nullptr;

  // Current stream.
  uint32_t stream_id_ = 0;
  uint32_t stream_attributes_ = 0;
  uint64_t stream_size_ = 0;
  std::string stream_name_;
  uint32_t crc_ = 0;
};

// A restored directory whose times and attributes wait until nothing more is restored into it.
struct PendingDirectory {
  std::u16string path;  // Win32 path
  uint64_t creation;    // FILETIME values, 0 for none
  uint64_t access;
  uint64_t write;
  uint32_t attributes;
};
// Applies them, finding the directory again beneath its drive without following links.
void SettleDirectory(const PendingDirectory& directory);

// The directory the session's last target was resolved in (beneath its drive, without links),
// kept open for the next target in the same directory: a restore goes a directory at a time.
struct DirectoryCache {
  std::u16string key;  // the volume and the components of the directory
  int fd = -1;         // O_PATH, owned
  kel::DriveEntry drive;
  DirectoryCache() = default;
  DirectoryCache(const DirectoryCache&) = delete;
  DirectoryCache& operator=(const DirectoryCache&) = delete;
  ~DirectoryCache();
};

// The factory of file restores, for the agent's restore data-set factory.
SMRestoreDataSet* NewFileRestore(SMRestoreSession* session, uint32_t* code);

#endif  // NTTSA_KELSMANT_SM_FILE_RESTORE_H_
