// Reads the backup file of kelcli's backup command (docs/backup-file.md): the header, then one
// data set at a time (its name list and the length of its stream, whose bytes are then read in
// pieces), then the end record.
//
// Everything in the file is checked before use: the magic and version, a name list's length
// (1 to 65,535) against its own bufferSize and dataSize, a stream's length against what the
// file still holds, and the end record's mark. A file cut short or malformed gives false with
// the reason in error(); nothing past a bad record is read.
#ifndef TOOLS_BACKUP_FILE_READER_H_
#define TOOLS_BACKUP_FILE_READER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class BackupFileReader {
 public:
  // Takes `file` (opened for reading); the reader closes it.
  explicit BackupFileReader(FILE* file);
  ~BackupFileReader();
  BackupFileReader(const BackupFileReader&) = delete;
  BackupFileReader& operator=(const BackupFileReader&) = delete;

  // Reads and checks the header.
  bool Open();
  // Moves to the next data set: true with its name list and stream length; false at the end
  // record (at_end() then holds) or on a malformed file.
  bool Next();
  // The current data set's name list bytes (a DataSetNameList) and its stream's length.
  const std::vector<uint8_t>& names() const { return names_; }
  uint64_t stream_length() const { return stream_length_; }
  // Up to `size` more bytes of the current stream; 0 when it is all read (or on error).
  size_t ReadStream(uint8_t* buffer, size_t size);
  // After the stream: the code its backup's last read answered.
  uint32_t completion_code() const { return completion_code_; }

  bool at_end() const { return at_end_; }
  uint32_t end_data_sets() const { return end_data_sets_; }
  uint32_t end_failures() const { return end_failures_; }
  const std::string& error() const { return error_; }

 private:
  bool Read(void* bytes, size_t size);
  bool ReadU32(uint32_t* value);
  bool Fail(const std::string& why);
  bool FinishStream();

  FILE* file_;
  uint64_t file_size_ = 0;
  std::vector<uint8_t> names_;
  uint64_t stream_length_ = 0;
  uint64_t stream_left_ = 0;
  bool in_stream_ = false;
  uint32_t completion_code_ = 0;
  bool at_end_ = false;
  uint32_t end_data_sets_ = 0;
  uint32_t end_failures_ = 0;
  std::string error_;
};

#endif  // TOOLS_BACKUP_FILE_READER_H_
