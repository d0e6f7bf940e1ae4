/*
 * Carries the engine's file calls to the C run time, to byte vectors in memory, or through a
 * wrapper that makes chosen writes fail. On the platform's files the positioned calls use pread
 * and pwrite, which leave the position set by Seek alone. Files in memory are found by folded
 * name, and each open descriptor shares ownership of the bytes. The wrapper sends positioned
 * writes through its own Write, so they are counted like the rest.
 */
#include "corelib/db/engine_files.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/win32/crt/crt.h"

namespace corelib {
namespace {

class PlatformFiles : public EngineFiles {
 public:
  int Open(const char* name, uint16_t mode, bool create) override {
    // Creation overrides the read-only bit, since a new file has to be written. Among the share
    // bits 0x0001 is tested first and wins over 0x0100: 0x0013 opens read-only and denies nothing,
    // 0x0102 opens read-write and denies other writers.
    int flags = (mode & 0x0010) ? _O_RDONLY : _O_RDWR;
    if (create) flags = _O_RDWR | _O_CREAT | _O_EXCL;
    flags |= _O_BINARY;
    int share = (mode & 0x0001) ? _SH_DENYNO : (mode & 0x0100) ? _SH_DENYWR : _SH_DENYRW;
    return _sopen(name, flags, share, _S_IREAD | _S_IWRITE);
  }
  int Close(int fd) override { return _close(fd); }
  bool Seek(int fd, uint32_t offset) override {
    // The limit is checked before the cast, which would turn a larger offset negative.
    return offset <= INT32_MAX && _lseek(fd, static_cast<int32_t>(offset), SEEK_SET) >= 0;
  }
  int32_t Read(int fd, void* buffer, uint32_t count) override { return _read(fd, buffer, count); }
  int32_t Write(int fd, const void* buffer, uint32_t count) override {
    return _write(fd, buffer, count);
  }
  int Remove(const char* name) override { return kel::crt::remove(name); }
  // False means only that the offset is out of range. A failed read still returns true, with -1 in
  // done.
  bool ReadAt(int fd, uint32_t offset, void* buffer, uint32_t count, int32_t* done) override {
    if (offset > INT32_MAX) return false;
    ssize_t n;
    do {
      n = ::pread(fd, buffer, count, offset);
    } while (n < 0 && errno == EINTR);
    *done = static_cast<int32_t>(n);
    return true;
  }
  bool WriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count, int32_t* done) override {
    if (offset > INT32_MAX) return false;
    const char* bytes = static_cast<const char*>(buffer);
    uint32_t written = 0;
    // A short write is continued where it stopped. If 1024 of 4096 bytes go out before an error,
    // done is 1024; it is -1 only when nothing was written of a nonzero count.
    while (written < count) {
      ssize_t n = ::pwrite(fd, bytes + written, count - written, offset + written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<uint32_t>(n);
    }
    *done = written == count || written > 0 ? static_cast<int32_t>(written) : -1;
    return true;
  }
};

std::string Folded(const char* name) {
  std::string folded(name);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

EngineFiles* PlatformEngineFiles() {
  // Never deleted, so the pointer stays valid for code that runs while the process exits.
  static auto* files = new PlatformFiles;
  return files;
}

int MemoryEngineFiles::Open(const char* name, uint16_t mode, bool create) {
  const std::string key = Folded(name);
  auto it = files_.find(key);
  if (create) {
    if (it != files_.end()) {
      errno = EEXIST;
      return -1;
    }
    it = files_.emplace(key, std::make_shared<std::vector<uint8_t>>()).first;
  } else if (it == files_.end()) {
    errno = ENOENT;
    return -1;
  }
  // Numbers only go up, so a closed descriptor is not handed out again and its late use fails.
  int fd = next_fd_++;
  open_[fd] = Open_{it->second, 0, create || !(mode & 0x0010)};
  return fd;
}

int MemoryEngineFiles::Close(int fd) {
  if (open_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

bool MemoryEngineFiles::Seek(int fd, uint32_t offset) {
  auto it = open_.find(fd);
  if (it == open_.end()) return false;
  it->second.position = offset;
  return true;
}

int32_t MemoryEngineFiles::Read(int fd, void* buffer, uint32_t count) {
  auto it = open_.find(fd);
  if (it == open_.end()) return -1;
  const std::vector<uint8_t>& bytes = *it->second.bytes;
  uint32_t at = it->second.position;
  // At or past the end this gives 0, not an error; with 10 bytes, position 8 and a count of 4 it
  // gives 2.
  uint32_t n = at >= bytes.size() ? 0 : std::min<uint32_t>(count, static_cast<uint32_t>(bytes.size() - at));
  if (n > 0) std::memcpy(buffer, bytes.data() + at, n);
  it->second.position += n;
  return static_cast<int32_t>(n);
}

int32_t MemoryEngineFiles::Write(int fd, const void* buffer, uint32_t count) {
  auto it = open_.find(fd);
  if (it == open_.end() || !it->second.writable) {
    errno = EBADF;
    return -1;
  }
  std::vector<uint8_t>& bytes = *it->second.bytes;
  // Added in 64 bits so that position plus count cannot wrap before the limit of 2^31 bytes is
  // tested.
  uint64_t end = uint64_t{it->second.position} + count;
  if (end > (uint64_t{1} << 31)) {
    errno = EFBIG;
    return -1;
  }
  // After a seek past the end, the gap is filled with zeros.
  if (bytes.size() < end) bytes.resize(end);
  if (count > 0) std::memcpy(bytes.data() + it->second.position, buffer, count);
  it->second.position += count;
  return static_cast<int32_t>(count);
}

int MemoryEngineFiles::Remove(const char* name) {
  // Only the name goes; descriptors already open keep the bytes alive and usable.
  if (files_.erase(Folded(name)) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

std::vector<uint8_t>* MemoryEngineFiles::Contents(const std::string& name) {
  auto it = files_.find(Folded(name.c_str()));
  return it == files_.end() ? nullptr : it->second.get();
}

void MemoryEngineFiles::SetContents(const std::string& name, std::vector<uint8_t> bytes) {
  // Installs a new vector, so descriptors opened earlier go on seeing the old bytes.
  files_[Folded(name.c_str())] = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

int FaultEngineFiles::Open(const char* name, uint16_t mode, bool create) {
  return inner_->Open(name, mode, create);
}

bool FaultEngineFiles::WriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count,
                               int32_t* done) {
  if (!Seek(fd, offset)) return false;
  *done = Write(fd, buffer, count);
  return true;
}

int32_t FaultEngineFiles::Write(int fd, const void* buffer, uint32_t count) {
  // Counted before either test, so writes() includes the writes that were made to fail.
  ++writes_;
  if (kill_at_ != 0 && writes_ == kill_at_) {
    ::kill(::getpid(), SIGKILL);
    ::pause();
  }
  if (fail_at_ != 0 && writes_ >= fail_at_) {
    errno = ENOSPC;
    return -1;
  }
  return inner_->Write(fd, buffer, count);
}

}  // namespace corelib
