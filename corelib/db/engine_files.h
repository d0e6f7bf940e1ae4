// The narrow interface through which the indexed file engine reaches its files.
//
// Descriptors are small integers of the implementation. Open takes the engine's open mode (share
// bits 0x0001 deny none, 0x0100 deny write, neither deny read/write; 0x0010 read-only) and, for a
// creation, refuses a name that exists (EEXIST): the engine never truncates a file another
// program made in between. Failures answer -1 with errno (EACCES for a share conflict).
//
// Three forms: the platform's files (the C run time on Windows paths, share modes in the
// machine's table), an in-memory file system for tests and fuzzing, and a fault-injecting wrapper
// that fails, or kills the process, at the Nth write.
#ifndef CORELIB_DB_ENGINE_FILES_H_
#define CORELIB_DB_ENGINE_FILES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corelib {

class EngineFiles {
 public:
  virtual ~EngineFiles() = default;
  virtual int Open(const char* name, uint16_t mode, bool create) = 0;
  virtual int Close(int fd) = 0;
  virtual bool Seek(int fd, uint32_t offset) = 0;
  // Bytes transferred, or -1.
  virtual int32_t Read(int fd, void* buffer, uint32_t count) = 0;
  virtual int32_t Write(int fd, const void* buffer, uint32_t count) = 0;
  virtual int Remove(const char* name) = 0;
  // A seek and a read or write in one call (false: the seek failed); the platform's files do
  // each in one system call.
  virtual bool ReadAt(int fd, uint32_t offset, void* buffer, uint32_t count, int32_t* done) {
    if (!Seek(fd, offset)) return false;
    *done = Read(fd, buffer, count);
    return true;
  }
  virtual bool WriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count, int32_t* done) {
    if (!Seek(fd, offset)) return false;
    *done = Write(fd, buffer, count);
    return true;
  }
};

// The process's platform files; never null.
EngineFiles* PlatformEngineFiles();

// Files in memory; names compare without case. Share modes are not kept.
class MemoryEngineFiles : public EngineFiles {
 public:
  int Open(const char* name, uint16_t mode, bool create) override;
  int Close(int fd) override;
  bool Seek(int fd, uint32_t offset) override;
  int32_t Read(int fd, void* buffer, uint32_t count) override;
  int32_t Write(int fd, const void* buffer, uint32_t count) override;
  int Remove(const char* name) override;

  // The bytes of a file (test access); null when there is none.
  std::vector<uint8_t>* Contents(const std::string& name);
  void SetContents(const std::string& name, std::vector<uint8_t> bytes);

 private:
  struct Open_ {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    uint32_t position;
    bool writable;
  };
  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> files_;
  std::map<int, Open_> open_;
  int next_fd_ = 3;
};

// Passes every call to `inner` and counts writes; the write numbered `fail_at` (1-based) and
// every later one fail, and at the write numbered `kill_at` the process ends with SIGKILL before
// writing. 0 disables either.
class FaultEngineFiles : public EngineFiles {
 public:
  explicit FaultEngineFiles(EngineFiles* inner) : inner_(inner) {}
  void FailAtWrite(uint32_t n) { fail_at_ = n; }
  void KillAtWrite(uint32_t n) { kill_at_ = n; }
  uint32_t writes() const { return writes_; }

  int Open(const char* name, uint16_t mode, bool create) override;
  int Close(int fd) override { return inner_->Close(fd); }
  bool Seek(int fd, uint32_t offset) override { return inner_->Seek(fd, offset); }
  int32_t Read(int fd, void* buffer, uint32_t count) override {
    return inner_->Read(fd, buffer, count);
  }
  int32_t Write(int fd, const void* buffer, uint32_t count) override;
  int Remove(const char* name) override { return inner_->Remove(name); }
  bool ReadAt(int fd, uint32_t offset, void* buffer, uint32_t count, int32_t* done) override {
    return inner_->ReadAt(fd, offset, buffer, count, done);
  }
  bool WriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count, int32_t* done) override;

 private:
  EngineFiles* inner_;
  uint32_t fail_at_ = 0;
  uint32_t kill_at_ = 0;
  uint32_t writes_ = 0;
};

}  // namespace corelib

#endif  // CORELIB_DB_ENGINE_FILES_H_
