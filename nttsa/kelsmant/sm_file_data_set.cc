/*
 * Walks a directory tree one object at a time and turns each object into a backup record: a
 * header, names, characteristics, data streams and an end mark. Each directory owns at most one
 * current child and asks it for the next object first, so only the path from the top to the
 * current object is alive. Opening puts the leading sections into writer_; Read() then drains
 * writer_ and copies stream data in between, steered by state_. A file has no name engine of its
 * own: it appends its names to its parent's and takes them off when destroyed, so the parent must
 * outlive it and hold no second file meanwhile.
 */
#include "nttsa/kelsmant/sm_file_data_set.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "nttsa/kelsmant/sm_file_scan.h"
#include "nttsa/names/sm_name_converter.h"
#include "nttsa/record/ecma_time.h"
#include "nttsa/record/sidf_ids.h"
#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/core/win_error.h"
#include "tsaresp/protocol/sms_records.h"

namespace {

// Open-mode bit: the data set is read without its data streams.
constexpr uint32_t kOpenNoDataStreams = 0x100;
// Stream id, attributes, 64-bit size and name size as BackupRead delivers them: 4 + 4 + 8 + 4
// bytes, without the name that may follow.
constexpr uint32_t kNtStreamHeaderSize = 20;
// NT backup stream ids.
constexpr uint32_t kStreamAlternateData = 4;
// Stream names longer than this are not plausible (MAX_PATH UTF-16 characters and a colon
// prefix and suffix, as NT names streams).
constexpr uint32_t kMaxStreamNameBytes = 524;

// Ids without a case of their own are shifted by 32, for example 7 becomes 39. NextStream() lets
// through only ids 1 to 32, so the shifted values run from 38 to 64 and cannot meet the fixed
// ones.
uint32_t StreamType(uint32_t id) {
  switch (id) {
    case 1:
      return 0;
    case 2:
      return 10;
    case 3:
      return 12;
    case 4:
      return 11;
    case 5:
      return 13;
    default:
      return id + 32;
  }
}

// Tests the terminator too, so a name such as ".x" is not taken for a dot entry. Listing "." or
// ".." as children would send the walk round in circles.
bool IsDotEntry(const char16_t* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Two causes keep a code of their own; everything else, a missing file included, becomes the
// general open error.
uint32_t OpenError(DWORD error) {
  if (error == ERROR_ACCESS_DENIED) return kSmsErrAccessDenied;
  if (error == ERROR_SHARING_VIOLATION) return kSmsErrDataSetInUse;
  return kSmsErrOpenFile;
}

// The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1 and
// low 0 give 4 GiB.
uint64_t FileSize(const WIN32_FIND_DATAW& f) {
  return (static_cast<uint64_t>(f.nFileSizeHigh) << 32) | f.nFileSizeLow;
}

}  // namespace

// ---- file ------------------------------------------------------------------------------------

SMFileDataSet::SMFileDataSet(SMFileScan* scan, SMDirectoryDataSet* parent,
                             const WIN32_FIND_DATAW& find_data)
    : SMDataSet(scan, parent), find_data_(find_data) {
  name_space_type_ = 0;
}

SMFileDataSet::~SMFileDataSet() {
  // For a file this must precede the undo below: putting back the access time may still need the
  // full path from the parent's engine.
  CloseFile();
  // Zero for a directory, which resets the count after filling its own engine, so the parent's
  // names stay untouched then.
  if (appended_names_ != 0 && parent_ != nullptr) {
    SMNameSpacePath* names = static_cast<SMDirectoryDataSet*>(parent_)->names();
    for (int32_t ns : {kNameSpaceDos, kNameSpaceLong, kNameSpaceWide}) names->UndoAddComponent(ns);
    names->SetTrailingSeparator(parent_trailing_);
  }
}

SMFileScan* SMFileDataSet::file_scan() const { return static_cast<SMFileScan*>(scan_); }

// For a file the parent's engine already ends in the file's own names, so it yields the complete
// path.
SMNameSpacePath* SMFileDataSet::Names() {
  if (parent_ != nullptr) return static_cast<SMDirectoryDataSet*>(parent_)->names();
  return file_scan()->path();
}

// Adds the wide, long and DOS forms of the name in that order, counting each success. A failure
// part way leaves the earlier ones in place; the count tells the destructor that there is
// something to take back.
uint32_t SMFileDataSet::AppendOwnNames(SMNameSpacePath* names, bool parent_has_dos_names) {
  SMNameConverter* converter = file_scan()->converter();
  uint32_t code = names->AddComponent(find_data_.cFileName, SMNameSpacePath::kAtEnd);
  if (code != 0) return code;
  ++appended_names_;
  const char* narrow = converter->ToNarrow(find_data_.cFileName, &code);
  if (narrow == nullptr) return code;
  // Copied at once, so the text no longer depends on the converter, which is called again for the
  // alternate name.
  std::string long_name = narrow;
  code = names->AddComponent(long_name.c_str(), SMNameSpacePath::kAtEnd, kNameSpaceLong);
  if (code != 0) return code;
  ++appended_names_;
  // A DOS path needs a DOS name at each level, so one gap above ends DOS names for everything
  // below it.
  if (!parent_has_dos_names) return 0;
  std::string dos_name;
  // The listing's alternate name wins. Without one, the long name serves if the volume is not NTFS
  // or the name already has 8.3 form, as A.TXT does. Otherwise the object has no DOS name, which
  // is not an error.
  if (find_data_.cAlternateFileName[0] != 0) {
    const char* alternate = converter->ToNarrow(find_data_.cAlternateFileName, &code);
    if (alternate == nullptr) return code;
    dos_name = alternate;
    has_dos_name_ = 1;
  } else if (!file_scan()->is_ntfs() || SMNameConverter::Is83Component(long_name.c_str())) {
    dos_name = long_name;
    has_dos_name_ = 1;
  }
  if (has_dos_name_ == 0) return 0;
  code = names->AddComponent(dos_name.c_str(), SMNameSpacePath::kAtEnd, kNameSpaceDos);
  if (code == 0) ++appended_names_;
  return code;
}

uint32_t SMFileDataSet::Initialize() {
  if (parent_ == nullptr) {
    file_scan()->path()->SetTrailingSeparator(false);
    has_dos_name_ = file_scan()->short_names() ? 1 : 0;
    return 0;
  }
  auto* directory = static_cast<SMDirectoryDataSet*>(parent_);
  SMNameSpacePath* names = directory->names();
  // Saved before it is cleared, for the destructor to put back. With the flag off, the path ends
  // in the file name itself.
  parent_trailing_ = names->TrailingSeparator();
  names->SetTrailingSeparator(false);
  // The destructor takes back what was appended, failure or not.
  appended_names_ = 0;
  return AppendOwnNames(names, directory->has_dos_name());
}

uint32_t SMFileDataSet::GetWin32Path(const char16_t** path) {
  uint32_t code = 0;
  *path = Names()->GetWideName(&code);
  // A null path without a code becomes an invalid-path error, so a caller that sees 0 can use the
  // pointer.
  if (*path == nullptr) return code != 0 ? code : kSmsErrInvalidPath;
  return code;
}

// The long names come first, then the DOS names if both this object and the scan have them. The
// wide names go only into the backup record; callers of GetNameList() do not get them.
uint32_t SMFileDataSet::BuildNames(bool record, DataSetNameList** list) {
  int32_t spaces[3];
  uint32_t count = 0;
  spaces[count++] = kNameSpaceLong;
  if (has_dos_name_ && file_scan()->short_names()) spaces[count++] = kNameSpaceDos;
  if (record) spaces[count++] = kNameSpaceWide;
  return Names()->BuildNameList(spaces, count, list);
}

uint32_t SMFileDataSet::GetNameList(DataSetNameList** list) { return BuildNames(false, list); }

// After the first failure the remaining steps are skipped and the section stays unfinished; the
// opening methods then reset the writer, so none of it is delivered.
uint32_t SMFileDataSet::WriteNameSection() {
  DataSetNameList* list = nullptr;
  uint32_t code = BuildNames(true, &list);
  if (code != 0) return code;
  code = writer_->BeginSection(sidf::kNames, true);
  const uint8_t one = 1;
  if (code == 0) code = writer_->PutField(sidf::kNamesMarker, 1, &one);
  if (code == 0) code = writer_->PutNameList(list);
  if (code == 0) code = writer_->EndSection();
  return code;
}

uint32_t SMFileDataSet::WriteCharacteristics() {
  uint32_t code = writer_->BeginSection(sidf::kCharacteristics, true);
  const FILETIME* times[] = {&find_data_.ftCreationTime, &find_data_.ftLastAccessTime,
                             &find_data_.ftLastWriteTime};
  const uint32_t ids[] = {sidf::kCreationTime, sidf::kAccessTime, sidf::kModifyTime};
  for (int i = 0; i < 3 && code == 0; ++i) {
    SMEcmaTime time;
    time.SetFromFileTime(*times[i]);
    code = writer_->PutEcmaTime(ids[i], time);
  }
  const struct {
    DWORD attribute;
    uint32_t field;
  } flags[] = {{FILE_ATTRIBUTE_ARCHIVE, sidf::kArchiveFlag},
               {FILE_ATTRIBUTE_DIRECTORY, sidf::kDirectoryFlag},
               {FILE_ATTRIBUTE_HIDDEN, sidf::kHiddenFlag},
               {FILE_ATTRIBUTE_SYSTEM, sidf::kSystemFlag},
               {FILE_ATTRIBUTE_READONLY, sidf::kReadOnlyFlag}};
  // These fields have no content: their presence means the attribute is set, and a clear attribute
  // writes nothing.
  for (const auto& flag : flags) {
    if (code == 0 && (find_data_.dwFileAttributes & flag.attribute) != 0) {
      code = writer_->PutField(flag.field, 0, nullptr);
    }
  }
  // Link identity, so that a restore can join the links of one file again. Directories have no
  // links of their own.
  const BY_HANDLE_FILE_INFORMATION& info = open_info_;
  // Needs the open handle, so a data set opened without its data streams carries no link fields. A
  // file with a single name has nothing to join and gets none either.
  if (code == 0 && IsFile() && file_handle_ != INVALID_HANDLE_VALUE && have_open_info_ &&
      info.nNumberOfLinks > 1) {
    code = writer_->PutU32(sidf::kLinkCount, info.nNumberOfLinks);
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (code == 0) code = writer_->PutU64(sidf::kFileIndex, index);
    if (code == 0) code = writer_->PutU32(sidf::kVolumeSerial, info.dwVolumeSerialNumber);
  }
  if (code == 0) code = writer_->EndSection();
  return code;
}

// The low four bits of the mode choose how writers are treated. Mode 0 shuts them out or fails;
// modes 1 and 2 try that first and then fall back to sharing plus a range lock; mode 3 shares from
// the start. Mode 1 fails without the lock, while mode 2 reads on without it. Directories are
// opened shared in each mode.
uint32_t SMFileDataSet::OpenFile() {
  const uint32_t access = open_mode_ & 0xF;
  if (access > 3) return kSmsErrInvalidOpenMode;
  DWORD share = FILE_SHARE_READ;
  if (access == 3 || !IsFile()) share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const char16_t* path = nullptr;
  uint32_t code = GetWin32Path(&path);
  if (code != 0) return code;
  // Backup semantics are what allow CreateFileW to open a directory.
  const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE handle = CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, 0);
  DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // The check on the share mode keeps directories out: they were already tried with write sharing,
  // and a second try would be the same call.
  if (handle == INVALID_HANDLE_VALUE && (access == 1 || access == 2) &&
      share == FILE_SHARE_READ) {
    handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, flags, 0);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (handle != INVALID_HANDLE_VALUE) {
      OVERLAPPED overlapped{};
      const uint64_t size = FileSize(find_data_);
      // Without the exclusive flag this is a shared lock: other readers go on, writes into the
      // range are stopped. A busy range fails at once instead of waiting.
      if (LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(size),
                     static_cast<DWORD>(size >> 32), &overlapped)) {
        locked_ = 1;
      } else if (access == 1) {
        error = GetLastError();
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        // OpenError() knows only the sharing violation, so this makes a locked file come out as in
        // use.
        if (error == ERROR_LOCK_VIOLATION) error = ERROR_SHARING_VIOLATION;
      }
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    state_ = kDataSetEndPending;
    return OpenError(error);
  }
  file_handle_ = handle;
  // One look at the open object serves the write time kept for the close and the link fields.
  have_open_info_ = GetFileInformationByHandle(handle, &open_info_) != 0;
  state_ = kDataSetOpen;
  return 0;
}

// Can be called at any time, since it returns at once without a handle; the end of the streams, a
// new open, a delete and the destructor rely on that.
void SMFileDataSet::CloseFile() {
  if (file_handle_ == INVALID_HANDLE_VALUE) return;
  if (locked_) {
    OVERLAPPED overlapped{};
    // Unlocking must name exactly the range that was locked, so the size in find_data_ must not
    // change while the file is open.
    const uint64_t size = FileSize(find_data_);
    UnlockFileEx(file_handle_, 0, static_cast<DWORD>(size), static_cast<DWORD>(size >> 32),
                 &overlapped);
    locked_ = 0;
  }
  if (backup_context_ != nullptr) {
    DWORD ignored = 0;
    // The call with the abort flag set frees the context BackupRead keeps between calls; it needs
    // the handle, so it comes before the close.
    BackupRead(file_handle_, nullptr, 0, &ignored, TRUE, TRUE, &backup_context_);
    backup_context_ = nullptr;
  }
  // Put back only what the reading changed: the access time, and only while the write time is
  // the one the open saw. A file written meanwhile keeps the times of that write.
  FILETIME access_time, write;
  const bool restore = have_open_info_ &&
                       GetFileTime(file_handle_, nullptr, &access_time, &write) &&
                       SameTime(write, open_info_.ftLastWriteTime) &&
                       !SameTime(access_time, find_data_.ftLastAccessTime);
  CloseHandle(file_handle_);
  file_handle_ = INVALID_HANDLE_VALUE;
  // Keeps the link fields of this open from being taken for those of the next one.
  have_open_info_ = false;
  if (!restore) return;
  const char16_t* path = nullptr;
  if (GetWin32Path(&path) != 0) return;
  // The reading handle has no right to set times, hence a second one. From here on a failure only
  // leaves the access time as it is; the close itself reports nothing.
  HANDLE handle = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0);
  if (handle == INVALID_HANDLE_VALUE) return;
  // The null creation and write times tell Windows to leave those two unchanged.
  SetFileTime(handle, nullptr, &find_data_.ftLastAccessTime, nullptr);
  CloseHandle(handle);
}

uint32_t SMFileDataSet::Close() {
  CloseFile();
  read_failed_ = 0;
  state_ = kDataSetClosed;
  stream_remaining_ = 0;
  alternate_stream_count_ = 0;
  return SMDataSet::Close();
}

// Closes whatever is still open, so a second open starts a fresh record. On success the leading
// sections wait in the writer, and state_ tells Read() whether streams follow.
uint32_t SMFileDataSet::OpenForBackup(uint32_t mode) {
  CloseFile();
  read_failed_ = 0;
  stream_remaining_ = 0;
  alternate_stream_count_ = 0;
  uint32_t code = SMDataSet::OpenForBackup(mode);
  if (code != 0) return code;
  // The state for a record without streams; OpenFile() moves it on to kDataSetOpen when there are
  // streams to read.
  state_ = kDataSetEndPending;
  if ((mode & kOpenNoDataStreams) == 0) {
    code = OpenFile();
    if (code != 0) return code;
  }
  if (IsFile()) {
    code = writer_->BeginSection(sidf::kHeader, false);
    if (code == 0 && (mode & kOpenNoDataStreams) != 0) {
      const uint8_t bits = 1;
      code = writer_->PutField(sidf::kHeaderFlags, 0, &bits);
    }
    if (code == 0) code = writer_->EndSection();
  } else {
    code = writer_->EmptySection(sidf::kDirectoryBegin);
  }
  if (code == 0) code = WriteNameSection();
  if (code == 0) code = WriteCharacteristics();
  // No streams will come, so the end mark goes in now and the whole record is already in the
  // writer.
  if (code == 0 && state_ == kDataSetEndPending) {
    code = writer_->EmptySection(sidf::kRecordEnd);
    state_ = kDataSetAllWritten;
  }
  // Half a record must not be read out, and a failed open must not keep the file locked.
  if (code != 0) {
    CloseFile();
    writer_->Reset();
  }
  return code;
}

// Closes the stream before, so it writes nothing ahead of the first one. It goes by state_, so
// NextStream() must call it before changing the state.
uint32_t SMFileDataSet::WriteTrailer() {
  if (state_ != kDataSetTrailerDue) return 0;
  uint32_t code = writer_->BeginSection(sidf::kStreamTrailer, false);
  if (code != 0) return code;
  if (read_failed_) writer_->PutField(sidf::kReadFailed, 0, nullptr);
  return writer_->EndSection();
}

// Called once the writer is drained; fills it with the trailer of the last stream and the header
// of the next. There are three outcomes: a new stream, a clean end when BackupRead gives no bytes,
// or a failure that marks the trailer and ends the streams. After one failed read no further
// header is tried.
uint32_t SMFileDataSet::NextStream() {
  writer_->Reset();
  uint8_t header[kNtStreamHeaderSize];
  DWORD got = 0;
  bool header_read = !read_failed_ &&
                     BackupRead(file_handle_, header, kNtStreamHeaderSize, &got, FALSE, TRUE,
                                &backup_context_) &&
                     (got == 0 || got == kNtStreamHeaderSize);
  uint32_t id = 0, attributes = 0, name_size = 0;
  uint64_t size = 0;
  if (header_read && got == kNtStreamHeaderSize) {
    id = LoadLe32(header);
    attributes = LoadLe32(header + 4);
    size = static_cast<uint64_t>(LoadLe32(header + 8)) |
           (static_cast<uint64_t>(LoadLe32(header + 12)) << 32);
    name_size = LoadLe32(header + 16);
    // Tested before the name is allocated, so an implausible length never reaches the resize.
    if (id == 0 || id > 32 || name_size > kMaxStreamNameBytes) header_read = false;
  }
  // A stream whose name cannot be read would travel as an unnamed stream and be restored over
  // the file's data: it counts as a failed read instead.
  std::string name;
  if (header_read && got != 0 && name_size != 0) {
    try {
      name.resize(name_size);
    } catch (const std::bad_alloc&) {
      return kSmsErrOutOfMemory;
    }
    DWORD name_got = 0;
    header_read = BackupRead(file_handle_, reinterpret_cast<uint8_t*>(name.data()), name_size,
                             &name_got, FALSE, TRUE, &backup_context_) &&
                  name_got == name_size;
  }
  if (!header_read) {
    // Set first, so that the trailer written next carries the failure mark.
    read_failed_ = 1;
    const uint32_t code = WriteTrailer();
    CloseFile();
    state_ = kDataSetEndPending;
    return code;
  }
  uint32_t code = WriteTrailer();
  if (code != 0) return code;
  if (got == 0) {
    CloseFile();
    state_ = kDataSetEndPending;
    return 0;
  }
  stream_remaining_ = size;
  code = writer_->BeginSection(sidf::kStreamHeader, false);
  if (code == 0) code = writer_->PutU32(sidf::kStreamType, StreamType(id));
  if (code == 0) code = writer_->PutU32(sidf::kStreamForm, 0);
  if (code == 0 && id == kStreamAlternateData) {
    ++alternate_stream_count_;
    // Numbered from 1 within each open; opening and closing both reset the count.
    code = writer_->PutU16(sidf::kAlternateStreamNumber, alternate_stream_count_);
  }
  if (code == 0 && attributes != 0) code = writer_->PutU32(sidf::kStreamAttributes, attributes);
  if (code == 0 && !name.empty()) {
    code = writer_->PutBytes(sidf::kStreamName, name.data(), static_cast<uint32_t>(name.size()));
  }
  if (code == 0) {
    // The 64-bit form is used only when needed: a size of 4 GiB or more takes it, anything smaller
    // goes out in 32 bits.
    code = (size >> 32) != 0 ? writer_->PutU64(sidf::kDataSize, size)
                             : writer_->PutU32(sidf::kDataSize, static_cast<uint32_t>(size));
  }
  if (code == 0) code = writer_->EndSection();
  if (code != 0) return code;
  state_ = kDataSetStreamData;
  return 0;
}

// Fills the buffer as far as it can, passing through as many states as fit. With 100 bytes asked
// for, 60 in the writer and a stream of 10, it delivers 70, then lets NextStream() refill the
// writer and goes on. *read is right even when an error ends the loop.
uint32_t SMFileDataSet::Read(uint32_t count, uint32_t* read, void* buffer) {
  *read = 0;
  if (writer_ == nullptr) return kSmsErrInvalidData;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t delivered = 0;
  uint32_t code = 0;
  for (;;) {
    delivered += writer_->ReadOut(count - delivered, out + delivered);
    const uint32_t room = count - delivered;
    if (room == 0) break;
    if (state_ == kDataSetStreamData) {
      // Compared in 64 bits before narrowing: with 4 GiB and 5 bytes left and room for 100,
      // cutting first would give 5.
      const uint32_t want =
          stream_remaining_ < room ? static_cast<uint32_t>(stream_remaining_) : room;
      DWORD got = 0;
      // An empty stream needs no read and goes straight on to its trailer.
      const bool ok = want == 0 || BackupRead(file_handle_, out + delivered, want, &got, FALSE,
                                              TRUE, &backup_context_);
      if (!ok) got = 0;
      if (got > want) got = want;
      delivered += got;
      stream_remaining_ -= got;
      // The header has already announced the size, so the missing part is made up with zeros: if
      // 60 of 100 bytes came, 40 zeros follow and the record keeps its layout.
      if (!ok || got < want) {
        read_failed_ = 1;
        state_ = kDataSetZeroFill;
      } else if (stream_remaining_ == 0) {
        state_ = kDataSetTrailerDue;
      }
    } else if (state_ == kDataSetZeroFill) {
      const uint32_t n =
          stream_remaining_ < room ? static_cast<uint32_t>(stream_remaining_) : room;
      std::memset(out + delivered, 0, n);
      delivered += n;
      stream_remaining_ -= n;
      if (stream_remaining_ == 0) state_ = kDataSetTrailerDue;
    } else if (state_ == kDataSetOpen || state_ == kDataSetTrailerDue) {
      code = NextStream();
      if (code != 0) break;
    } else if (state_ == kDataSetEndPending) {
      state_ = kDataSetAllWritten;
      writer_->Reset();
      code = writer_->EmptySection(sidf::kRecordEnd);
      if (code != 0) break;
    } else {
      break;
    }
  }
  *read = delivered;
  // A failed read is reported only when the end mark has been handed out, so the caller gets the
  // complete record first. That call can return both bytes and the error.
  if (code == 0 && read_failed_ && state_ == kDataSetAllWritten && writer_->IsEmpty()) {
    return kSmsErrReadFile;
  }
  return code;
}

uint32_t SMFileDataSet::SetArchiveStatus(uint32_t flags, uint32_t) {
  const char16_t* path = nullptr;
  uint32_t code = GetWin32Path(&path);
  if (code != 0 || !IsFile() || (flags & 1) == 0) return code;
  // The attributes of now, not those of the scan: a change since then is kept.
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return OpenError(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_ARCHIVE) == 0) return 0;
  if (!SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_ARCHIVE)) {
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED ? kSmsErrAccessDenied : kSmsErrSetFileInfo;
  }
  // Keeps the scan's copy in step, so a later GetScanInformation() reports the file as not
  // modified.
  find_data_.dwFileAttributes = attributes & ~FILE_ATTRIBUTE_ARCHIVE;
  return 0;
}

uint32_t SMFileDataSet::Delete() {
  return DeleteObject(FILE_ATTRIBUTE_NORMAL, [](const char16_t* path) { return DeleteFileW(path); });
}

// Shared by files and directories, which differ in the removing call and in the attributes used to
// lift the read-only state, since Windows refuses to delete a read-only file.
uint32_t SMFileDataSet::DeleteObject(DWORD writable, BOOL (*remove)(const char16_t* path)) {
  const char16_t* found = nullptr;
  uint32_t code = GetWin32Path(&found);
  if (code != 0) return code;
  // A copy, because the path must survive CloseFile(), which may build it again.
  const std::u16string path = found;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  const bool read_only =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) SetFileAttributesW(path.c_str(), writable);
  // The handle was opened without delete sharing, so it would block the removal.
  CloseFile();
  if (remove(path.c_str())) return 0;
  // The object stays: so do its attributes.
  if (read_only) SetFileAttributesW(path.c_str(), attributes);
  return kSmsErrDeleteDataSet;
}

uint32_t SMFileDataSet::ParentForReturn(SMDataSet** data_set) {
  // An object directly below the top answers with itself, since the top cannot be returned to;
  // deeper ones answer with their parent.
  if (parent_ == nullptr) return kSmsErrScan;
  *data_set = parent_->parent() != nullptr ? parent_ : this;
  return 0;
}

// Returns a count, not an error code: 1 for a filled record, 0 without one.
uint32_t SMFileDataSet::GetScanInformation(ScanInformation* record) {
  if (record == nullptr) return 0;
  SMDataSet::GetScanInformation(record);
  record->attributes = find_data_.dwFileAttributes;
  const uint64_t size = FileSize(find_data_);
  // The field has 32 bits, so a file of 5 GiB shows the largest value.
  record->primarySize = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  const uint64_t block = SMFileScan::kBlockSize;
  // Rounds up to whole blocks: 0 stays 0, a single byte takes one block, and one byte more than a
  // block takes two.
  const uint64_t allocated = (static_cast<uint64_t>(record->primarySize) + block - 1) / block * block;
  // A size just below 4 GiB rounds past 32 bits: the count stays at its largest value.
  record->allocatedSize = allocated > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(allocated);
  record->modifiedFlag = (find_data_.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) != 0 ? 1 : 0;
  record->parentFlag = IsFile() ? 0 : 1;
  SMEcmaTime time;
  time.SetFromFileTime(find_data_.ftLastAccessTime);
  record->accessTime = time.AsDosDateTime();
  time.SetFromFileTime(find_data_.ftCreationTime);
  record->createTime = time.AsDosDateTime();
  time.SetFromFileTime(find_data_.ftLastWriteTime);
  record->modifyTime = time.AsDosDateTime();
  return 1;
}

// ---- directory -------------------------------------------------------------------------------

SMDirectoryDataSet::SMDirectoryDataSet(SMFileScan* scan, SMDirectoryDataSet* parent,
                                       const WIN32_FIND_DATAW& find_data, bool recurse)
    : SMFileDataSet(scan, parent, find_data), recurse_(recurse ? 1 : 0) {
  names_.SetTrailingSeparator(true);
}

SMDirectoryDataSet::~SMDirectoryDataSet() {
  // The children go first: a file's destructor takes its names off this directory's engine.
  SetChild(nullptr);
}

// The result points into scratch_path_ and holds only until the next call on the same directory.
uint32_t SMDirectoryDataSet::GetWin32Path(const char16_t** path) {
  // The Win32 path of a directory carries no trailing separator.
  const bool trailing = names_.TrailingSeparator();
  names_.SetTrailingSeparator(false);
  uint32_t code = 0;
  const char16_t* found = names_.GetWideName(&code);
  // Turning the flag back drops the engine's cache: the text is kept here first.
  if (found != nullptr) scratch_path_ = found;
  names_.SetTrailingSeparator(trailing);
  if (found == nullptr) return code != 0 ? code : kSmsErrInvalidPath;
  *path = scratch_path_.c_str();
  return code;
}

// Any failure leaves find_data_ as it was, so the caller must have put usable values there first.
void SMDirectoryDataSet::ReadOwnCharacteristics() {
  const char16_t* path = nullptr;
  if (GetWin32Path(&path) != 0) return;
  HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0);
  if (handle == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info)) {
    find_data_.dwFileAttributes = info.dwFileAttributes | FILE_ATTRIBUTE_DIRECTORY;
    find_data_.ftCreationTime = info.ftCreationTime;
    find_data_.ftLastAccessTime = info.ftLastAccessTime;
    find_data_.ftLastWriteTime = info.ftLastWriteTime;
    find_data_.nFileSizeHigh = 0;
    find_data_.nFileSizeLow = 0;
  }
  CloseHandle(handle);
}

// Reads the whole listing at once, so no find handle stays open during the walk. A directory that
// denies access counts as empty and not as an error, so the scan goes on past it.
uint32_t SMDirectoryDataSet::StartEnumeration(bool root) {
  const char16_t* path = nullptr;
  uint32_t code = GetWin32Path(&path);
  if (code != 0) return code;
  std::u16string pattern = path;
  if (pattern.empty() || pattern.back() != u'\\') pattern += u'\\';
  pattern += u'*';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      recurse_ = 0;
      return 0;
    }
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return 0;
    return root ? kSmsErrInvalidPath : kSmsErrNoDataSets;
  }
  try {
    do {
      // In a do loop, continue goes to the condition, so the next entry is still fetched.
      if (IsDotEntry(found.cFileName)) continue;
      entries_.push_back({found.dwFileAttributes, found.ftCreationTime, found.ftLastAccessTime,
                          found.ftLastWriteTime, found.nFileSizeHigh, found.nFileSizeLow,
                          found.cFileName, found.cAlternateFileName});
    } while (FindNextFileW(find, &found));
  } catch (const std::bad_alloc&) {
    FindClose(find);
    return kSmsErrOutOfMemory;
  }
  FindClose(find);
  // Orders without regard to case, a shorter name before a longer one that begins with it. Names
  // that differ only in case are settled by their exact characters, so A comes before a and the
  // order is always definite.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    const size_t n = a.long_name.size() < b.long_name.size() ? a.long_name.size() : b.long_name.size();
    for (size_t i = 0; i < n; ++i) {
      const char16_t x = kel::UpperCaseOf(a.long_name[i]), y = kel::UpperCaseOf(b.long_name[i]);
      if (x != y) return x < y;
    }
    if (a.long_name.size() != b.long_name.size()) return a.long_name.size() < b.long_name.size();
    return a.long_name < b.long_name;
  });
  return 0;
}

uint32_t SMDirectoryDataSet::Initialize() {
  uint32_t code = 0;
  if (parent_ != nullptr) {
    auto* directory = static_cast<SMDirectoryDataSet*>(parent_);
    // Works on a copy of the parent's path, so this directory's names never touch the parent's
    // engine.
    code = names_.CopyPath(*directory->names());
    if (code == 0) code = AppendOwnNames(&names_, directory->has_dos_name());
    // These names are this directory's own: nothing to take off the parent's.
    appended_names_ = 0;
    if (code == 0) code = names_.CompactJournal();
  } else {
    code = names_.CopyPath(*file_scan()->path());
    has_dos_name_ = file_scan()->short_names() ? 1 : 0;
  }
  if (code != 0) return code;
  names_.SetTrailingSeparator(true);
  // With a parent, AppendOwnNames() has used the alternate name by now; clearing it earlier would
  // lose the DOS name.
  if (find_data_.cAlternateFileName[0] != 0) find_data_.cAlternateFileName[0] = 0;
  // A subdirectory has its own attributes and times from its parent's listing; the top of a
  // scan from the scan's find.
  return 0;
}

bool SMDirectoryDataSet::NextEntry(WIN32_FIND_DATAW* entry) {
  if (next_entry_ >= entries_.size()) {
    // Everything taken: the memory goes before the subdirectories are walked.
    std::vector<Entry>().swap(entries_);
    next_entry_ = 0;
    return false;
  }
  // Each entry can be taken once: its strings are emptied below to free memory as the walk goes
  // on.
  Entry& e = entries_[next_entry_++];
  *entry = {};
  entry->dwFileAttributes = e.attributes;
  entry->ftCreationTime = e.creation;
  entry->ftLastAccessTime = e.access;
  entry->ftLastWriteTime = e.write;
  entry->nFileSizeHigh = e.size_high;
  entry->nFileSizeLow = e.size_low;
  // At most 259 characters here and 13 for the short name; the cleared structure supplies the
  // terminator that copy() does not write.
  e.long_name.copy(reinterpret_cast<char16_t*>(entry->cFileName), MAX_PATH - 1);
  e.short_name.copy(reinterpret_cast<char16_t*>(entry->cAlternateFileName), 13);
  std::u16string().swap(e.long_name);
  std::u16string().swap(e.short_name);
  return true;
}

// Delivers the files of a directory first, then each subdirectory followed by its contents. With
// a.txt, sub holding b.txt, and z.txt, the order is a.txt, z.txt, sub, b.txt.
uint32_t SMDirectoryDataSet::DirectoryNextChild(SMDataSet** out) {
  *out = nullptr;
  if (!started_) {
    started_ = 1;
    const uint32_t code = StartEnumeration(is_root_);
    if (code != 0) return code;
  }
  // Without recursion the current child is dropped before it can be asked for children, so a
  // subdirectory is delivered but not entered.
  if (recurse_ == 0) SetChild(nullptr);
  if (child_ != nullptr) {
    SMDataSet* next = nullptr;
    const uint32_t code = child_->NextChild(&next);
    if (code == 0 && next != nullptr) {
      *out = next;
      return 0;
    }
    if (code != 0 && code != kSmsErrNoMoreDataSets) return code;
  }
  // The old child must be gone before a new one is made, since a file's destructor takes its names
  // off the engine the next file adds to.
  SetChild(nullptr);
  WIN32_FIND_DATAW entry;
  while (NextEntry(&entry)) {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      try {
        pending_directories_.push_back({entry.cFileName, entry.cAlternateFileName,
                                        entry.dwFileAttributes, entry.ftCreationTime,
                                        entry.ftLastAccessTime, entry.ftLastWriteTime});
      } catch (const std::bad_alloc&) {
        return kSmsErrOutOfMemory;
      }
      continue;
    }
    auto* file = new (std::nothrow) SMFileDataSet(file_scan(), this, entry);
    if (file == nullptr) return kSmsErrOutOfMemory;
    // Owned before it is initialized, so dropping it after a failure also takes back names already
    // appended.
    SetChild(file);
    const uint32_t code = file->Initialize();
    if (code != 0) {
      SetChild(nullptr);
      return code;
    }
    *out = file;
    return 0;
  }
  if (pending_directories_.empty()) return kSmsErrNoMoreDataSets;
  WIN32_FIND_DATAW names_only{};
  const PendingDirectory& next = pending_directories_.front();
  // Lengths are cut to leave room for the terminator, which the cleared structure provides; the
  // copies count bytes, two for each character.
  const size_t long_length = next.long_name.size() < MAX_PATH - 1 ? next.long_name.size() : MAX_PATH - 1;
  std::memcpy(names_only.cFileName, next.long_name.data(), long_length * 2);
  const size_t short_length = next.short_name.size() < 13 ? next.short_name.size() : 13;
  std::memcpy(names_only.cAlternateFileName, next.short_name.data(), short_length * 2);
  names_only.dwFileAttributes = next.attributes | FILE_ATTRIBUTE_DIRECTORY;
  names_only.ftCreationTime = next.creation;
  names_only.ftLastAccessTime = next.access;
  names_only.ftLastWriteTime = next.write;
  // The reference next points into the queue and is dead after this, so all its fields are copied
  // above.
  pending_directories_.pop_front();
  auto* directory = new (std::nothrow) SMDirectoryDataSet(file_scan(), this, names_only, recurse_ != 0);
  if (directory == nullptr) return kSmsErrOutOfMemory;
  SetChild(directory);
  const uint32_t code = directory->Initialize();
  if (code != 0) {
    SetChild(nullptr);
    return code;
  }
  *out = directory;
  return 0;
}

uint32_t SMDirectoryDataSet::NextChild(SMDataSet** child) { return DirectoryNextChild(child); }

uint32_t SMDirectoryDataSet::Read(uint32_t count, uint32_t* read, void* buffer) {
  return SMFileDataSet::Read(count, read, buffer);
}

// RemoveDirectoryW removes only empty directories, so one with contents gives the delete error and
// gets its attributes back.
uint32_t SMDirectoryDataSet::Delete() {
  return DeleteObject(FILE_ATTRIBUTE_DIRECTORY,
                      [](const char16_t* path) { return RemoveDirectoryW(path); });
}

uint32_t SMDirectoryDataSet::ParentForReturn(SMDataSet** data_set) {
  *data_set = this;
  return 0;
}

// ---- root ------------------------------------------------------------------------------------

SMRootDataSet::SMRootDataSet(SMFileScan* scan, const WIN32_FIND_DATAW& find_data, bool recurse)
    : SMDirectoryDataSet(scan, nullptr, find_data, recurse) {
  // Makes a listing that cannot be started an invalid-path error instead of one about missing data
  // sets.
  is_root_ = true;
}

uint32_t SMRootDataSet::Initialize() {
  uint32_t code = names_.CopyPath(*file_scan()->path());
  if (code != 0) return code;
  names_.SetTrailingSeparator(true);
  has_dos_name_ = file_scan()->short_names() ? 1 : 0;
  // The scan's path already names the top completely, so no name is appended and both name fields
  // stay blank.
  std::memset(find_data_.cFileName, 0, sizeof find_data_.cFileName);
  std::memset(find_data_.cAlternateFileName, 0, sizeof find_data_.cAlternateFileName);
  // Defaults for the case that ReadOwnCharacteristics() cannot open the directory; the times then
  // stay those of the find data.
  find_data_.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  find_data_.nFileSizeHigh = 0;
  find_data_.nFileSizeLow = 0;
  ReadOwnCharacteristics();
  return 0;
}

uint32_t SMRootDataSet::NextChild(SMDataSet** child) { return DirectoryNextChild(child); }

// Goes past the file version, so no handle is opened and no streams are read. The whole record is
// in the writer on return, which is why Read() and Close() use the base versions too.
uint32_t SMRootDataSet::OpenForBackup(uint32_t mode) {
  uint32_t code = SMDataSet::OpenForBackup(mode);
  if (code != 0) return code;
  code = writer_->EmptySection(sidf::kScanTopBegin);
  if (code == 0) code = WriteNameSection();
  if (code == 0) code = WriteCharacteristics();
  if (code == 0) code = writer_->EmptySection(sidf::kScanTopEnd);
  state_ = kDataSetAllWritten;
  if (code != 0) writer_->Reset();
  return code;
}

uint32_t SMRootDataSet::Close() { return SMDataSet::Close(); }

uint32_t SMRootDataSet::Read(uint32_t count, uint32_t* read, void* buffer) {
  return SMDataSet::Read(count, read, buffer);
}

// The top of a scan is never removed; the call is refused without trying.
uint32_t SMRootDataSet::Delete() { return kSmsErrDeleteDataSet; }

uint32_t SMRootDataSet::ParentForReturn(SMDataSet** data_set) {
  *data_set = nullptr;
  return kSmsErrScan;
}
