/*
 * Pulls data sets one at a time out of a stdio stream. After Open() has moved past the header,
 * Next() loads a name list and a stream length, ReadStream() hands out the bytes, and
 * FinishStream() loads the completion code stored behind them, skipping bytes the caller left
 * unread. These steps share the file position, so their order matters. Fail() records the reason
 * for a failure, and from then on Next() answers false.
 */
#include "tools/backup_file_reader.h"

#include <sys/stat.h>

#include <cstring>

#include "nttsa/sms/le_bytes.h"
#include "nttsa/sms/name_list.h"

namespace {

constexpr uint8_t kMagic[8] = {'K', 'E', 'L', 'B', 'A', 'C', 'K', 0x1A};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kEndMark = 0xFFFFFFFF;

}  // namespace

BackupFileReader::BackupFileReader(FILE* file) : file_(file) {
  struct stat st;
  if (file_ != nullptr && fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode)) {
    file_size_ = static_cast<uint64_t>(st.st_size);
  } else {
    file_size_ = UINT64_MAX;  // not a plain file: its reads tell where it ends
  }
}

BackupFileReader::~BackupFileReader() {
  if (file_ != nullptr) fclose(file_);
}

// Keeps the first reason, the one closest to the cause: without a file, "no file" stays although
// Open() goes on to report a short header.
bool BackupFileReader::Fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  return false;
}

bool BackupFileReader::Read(void* bytes, size_t size) {
  if (file_ == nullptr) return Fail("no file");
  return size == 0 || fread(bytes, 1, size, file_) == size;
}

bool BackupFileReader::ReadU32(uint32_t* value) {
  uint8_t b[4];
  if (!Read(b, 4)) return false;
  *value = LoadLe32(b);
  return true;
}

bool BackupFileReader::Open() {
  uint8_t magic[8];
  uint32_t version = 0, flags = 0;
  if (!Read(magic, 8) || !ReadU32(&version) || !ReadU32(&flags)) {
    return Fail("the file is too short for its header");
  }
  if (memcmp(magic, kMagic, 8) != 0) return Fail("not a backup file");
  if (version != kVersion) return Fail("backup file version " + std::to_string(version));
  return true;
}

bool BackupFileReader::FinishStream() {
  uint8_t skip[4096];
  while (stream_left_ > 0) {
    // With 10,000 bytes left the passes take 4096, 4096 and 1808.
    const size_t n = stream_left_ < sizeof skip ? static_cast<size_t>(stream_left_) : sizeof skip;
    if (!Read(skip, n)) return Fail("a data set's stream is cut short");
    stream_left_ -= n;
  }
  in_stream_ = false;
  if (!ReadU32(&completion_code_)) return Fail("a data set's completion code is missing");
  return true;
}

bool BackupFileReader::Next() {
  if (at_end_ || !error_.empty()) return false;
  if (in_stream_ && !FinishStream()) return false;
  uint32_t length = 0;
  if (!ReadU32(&length)) return Fail("the file ends before its end record");
  if (length == kEndMark) {
    if (!ReadU32(&end_data_sets_) || !ReadU32(&end_failures_)) {
      return Fail("the end record is cut short");
    }
    at_end_ = true;
    return false;
  }
  if (length < kNameListHeadSize || length > kNameListMaxSize) {
    return Fail("a name list of " + std::to_string(length) + " bytes");
  }
  names_.assign(length, 0);
  if (!Read(names_.data(), length)) return Fail("a name list is cut short");
  // The list must describe exactly the bytes that carry it.
  if (LoadLe16(names_.data()) != length || uint32_t{LoadLe16(names_.data() + 2)} + 2 > length) {
    return Fail("a name list whose sizes do not match its length");
  }
  uint8_t b[8];
  if (!Read(b, 8)) return Fail("a data set's stream length is missing");
  stream_length_ = LoadLe32(b) | (uint64_t{LoadLe32(b + 4)} << 32);
  if (file_size_ != UINT64_MAX) {
    // The position is now just behind the length field, so the difference is what the file still
    // holds; a caller may size a buffer from stream_length().
    const long at = ftell(file_);
    if (at < 0 || stream_length_ > file_size_ - static_cast<uint64_t>(at)) {
      return Fail("a data set's stream is longer than the file");
    }
  }
  stream_left_ = stream_length_;
  in_stream_ = true;
  // An empty stream gives ReadStream() nothing to finish, so the completion code is taken here.
  if (stream_length_ == 0) return FinishStream();
  return true;
}

size_t BackupFileReader::ReadStream(uint8_t* buffer, size_t size) {
  if (!in_stream_ || stream_left_ == 0) return 0;
  const size_t n = stream_left_ < size ? static_cast<size_t>(stream_left_) : size;
  const size_t got = fread(buffer, 1, n, file_);
  if (got != n) {
    Fail("a data set's stream is cut short");
    stream_left_ = 0;
    return got;
  }
  stream_left_ -= n;
  // The code is read along with the last piece, so completion_code() is valid once that piece is
  // returned; a failure here shows in error() while n is still answered.
  if (stream_left_ == 0) FinishStream();
  return n;
}
