/*
 * Turns a file into one sequence of backup streams (data, extended attributes, security) and
 * applies such a sequence to a file, in pieces of whatever size the caller passes. BackupRead and
 * BackupWrite both start in BeginCall, which checks the caller's context; the first call creates
 * and registers one, later calls resume from it, and a call with abort set frees it. Reading lists
 * the streams once and then copies them out, while writing feeds a decoder that calls OnStream,
 * OnData and OnStreamEnd in that order. The mutex guards only the set of live contexts, so calls
 * on one context must not overlap.
 */
#include "platform/win32/files/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include "platform/core/file_xattrs.h"
#include "platform/core/win_error.h"
#include "platform/win32/files/drive_path.h"
#include "platform/win32/files/ea_list.h"
#include "platform/win32/files/file_object.h"

namespace kel {
namespace {

// Five 32-bit fields: id, attributes, low and high half of the data size, and name size.
constexpr size_t kHeaderSize = 20;
// The size comes from the input, so this bounds what the decoder gathers for a name.
constexpr uint32_t kMaxNameSize = 1024;              // bytes of a stream name
// These streams are gathered in memory and applied when complete, so their declared size is
// checked against this before any byte is kept.
constexpr uint64_t kMaxHeldStream = 1024 * 1024;     // EA, security and link streams
constexpr size_t kBlock = 4096;

// Data bytes to let through before a simulated failure; a negative value means none. The setting
// is process-wide, but each context counts its own bytes against it.
std::atomic<int64_t> g_read_fault{-1};
std::atomic<int64_t> g_write_fault{-1};

// Appends the low byte first whatever the machine's byte order: 0x1234 becomes 34 12 00 00.
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Builds a header with no attributes and no name. The size is split into low and high halves:
// 0x100000005 is stored as 5, then 1.
std::string StreamHeader(DWORD id, uint64_t size) {
  std::string h;
  Put32(&h, id);
  Put32(&h, 0);
  Put32(&h, static_cast<uint32_t>(size));
  Put32(&h, static_cast<uint32_t>(size >> 32));
  Put32(&h, 0);
  return h;
}

// Contexts handed out, so that a value the caller passes back is checked before use.
class ContextBase {
 public:
  ContextBase(HANDLE handle, bool reading) : handle_(handle), reading_(reading) {}
  // Virtual because Forget deletes through the base pointer; it also makes the class polymorphic,
  // which BeginCall's dynamic_cast needs.
  virtual ~ContextBase() = default;
  HANDLE handle() const { return handle_; }
  bool reading() const { return reading_; }

 private:
  HANDLE handle_;
  bool reading_;
};

// The mutex and the set are allocated once and never freed, so a call made while the process's
// static objects are being destroyed still finds them.
std::mutex& ContextsMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::set<ContextBase*>& Contexts() {
  static std::set<ContextBase*>* contexts = new std::set<ContextBase*>;
  return *contexts;
}

void Register(ContextBase* context) {
  std::lock_guard<std::mutex> lock(ContextsMutex());
  Contexts().insert(context);
}

// The live context `value` names for this call and handle, or null.
ContextBase* Known(void* value, HANDLE handle, bool reading) {
  std::lock_guard<std::mutex> lock(ContextsMutex());
  // The value is only compared as an address until it is found, so a stale pointer is not
  // dereferenced. The cast from void* is valid because both callers store the context as a
  // ContextBase*; storing the derived pointer instead would break this.
  auto it = Contexts().find(static_cast<ContextBase*>(value));
  // A live context is still refused with another handle, or when a reading context is passed to
  // BackupWrite or the reverse.
  if (it == Contexts().end() || (*it)->handle() != handle || (*it)->reading() != reading) {
    return nullptr;
  }
  return *it;
}

// The context leaves the set before it is deleted, so Known cannot return freed memory. The delete
// runs outside the lock, since it may also release the last reference to a file object.
void Forget(ContextBase* context) {
  {
    std::lock_guard<std::mutex> lock(ContextsMutex());
    Contexts().erase(context);
  }
  delete context;
}

// ---- reading ----

struct ReadStream {
  std::string header;  // header and name
  // Length of the data alone, without the header.
  uint64_t size = 0;
  bool file_data = false;  // the bytes come from the file, else from `bytes`
  std::string bytes;
};

class ReadContext : public ContextBase {
 public:
  using ContextBase::ContextBase;
  // Filled by BuildStreams on the first call and not changed after it.
  std::vector<ReadStream> streams;
  size_t index = 0;
  uint64_t at = 0;  // within the current stream's header and data
  // File data bytes returned so far, compared with the read fault setting.
  uint64_t data_given = 0;
  uint64_t data_until = 0;  // end of the file's data run last found
};

// Lists the streams in the order they are returned: data (not for a directory), attributes,
// security. Attributes and security are copied into memory here, while file data is only sized and
// read later. An error leaves the list partly filled, and the caller discards the context.
DWORD BuildStreams(const Win32File& file, bool security, ReadContext* context) {
  struct stat st;
  if (fstat(file.fd(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (!file.directory()) {
    ReadStream data;
    // This size goes into the header and is a promise from then on: bytes added to the file later
    // are not returned, and a file that shrinks ends in ERROR_HANDLE_EOF.
    data.size = static_cast<uint64_t>(st.st_size);
    data.header = StreamHeader(BACKUP_DATA, data.size);
    data.file_data = true;
    context->streams.push_back(std::move(data));
  }
  // One listing of the file's xattrs serves its EAs and tells which security xattrs to read.
  std::string names;
  if (int err = ListXattrNames(file.fd(), &names)) return Win32ErrorFromErrno(err);
  std::vector<ExtendedAttribute> eas;
  if (int err = ReadExtendedAttributes(file.fd(), names, &eas)) return Win32ErrorFromErrno(err);
  // A file without attributes gets no such stream, rather than an empty one.
  if (!eas.empty()) {
    ReadStream ea;
    ea.bytes = EncodeEaList(eas);
    ea.size = ea.bytes.size();
    ea.header = StreamHeader(BACKUP_EA_DATA, ea.size);
    context->streams.push_back(std::move(ea));
  }
  if (security) {
    ReadStream sd;
    if (DWORD err = ReadFileSecurity(file.fd(), &sd.bytes, &names)) return err;
    sd.size = sd.bytes.size();
    sd.header = StreamHeader(BACKUP_SECURITY_DATA, sd.size);
    context->streams.push_back(std::move(sd));
  }
  return ERROR_SUCCESS;
}

// Reads file data at `offset`; a hole is given as zeros without reading it. `data_until` caches
// the end of the data run last found, so a file without holes costs one search in all. 0 or a
// Win32 code; *got less than `size` only at the end of the file.
DWORD ReadData(int fd, uint64_t offset, BYTE* out, size_t size, uint64_t* data_until,
               size_t* got) {
  *got = 0;
  // Each pass handles a piece of one hole or one data run. With data at 0-4095, a hole at
  // 4096-12287 and data at 12288-16383, reading 16384 bytes from 0 takes three passes: 4096 read,
  // 8192 zeroed, 4096 read.
  while (*got < size) {
    const off_t at = static_cast<off_t>(offset + *got);
    if (static_cast<uint64_t>(at) >= *data_until) {
      off_t data = lseek(fd, at, SEEK_DATA);
      // ENXIO means no data at or after this offset, so the rest of the file is a hole; other
      // errors are real failures.
      if (data < 0 && errno != ENXIO) return ERROR_READ_FAULT;
      if (data < 0 || data > at) {
        // A hole up to `data` (or to the end of the file).
        struct stat st;
        if (fstat(fd, &st) != 0) return ERROR_READ_FAULT;
        off_t hole_end = data < 0 ? st.st_size : data;
        // Nothing is left before the end of the file, so the caller gets a short count.
        if (hole_end <= at) break;
        size_t zeros = static_cast<size_t>(std::min<uint64_t>(size - *got, hole_end - at));
        memset(out + *got, 0, zeros);
        *got += zeros;
        continue;
      }
      // SEEK_HOLE answers the file's size when no hole follows. If it gives nothing usable, the
      // rest counts as data and pread finds the end.
      off_t hole = lseek(fd, at, SEEK_HOLE);
      *data_until = hole > at ? static_cast<uint64_t>(hole) : UINT64_MAX;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - *got, *data_until - at));
    ssize_t n = pread(fd, out + *got, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_READ_FAULT;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Returns FALSE so that callers can set the error and leave in one expression.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// After this many data bytes BackupRead fails with ERROR_READ_FAULT; a negative count turns the
// fault off.
void SetBackupReadFaultForTesting(int64_t fail_after_data_bytes) {
  g_read_fault.store(fail_after_data_bytes);
}
// After this many data bytes BackupWrite fails with ERROR_DISK_FULL; a negative count turns the
// fault off.
void SetBackupWriteFaultForTesting(int64_t fail_after_data_bytes) {
  g_write_fault.store(fail_after_data_bytes);
}

// ---- the stream decoder ----

DWORD BackupStreamDecoder::Feed(const BYTE* bytes, size_t size, size_t* consumed) {
  *consumed = 0;
  // A failure is final: the place in the sequence is lost, so later calls get the same code and
  // consume nothing.
  if (failed_ != 0) return failed_;
  auto fail = [&](DWORD code) {
    failed_ = code;
    return code;
  };
  while (*consumed < size || (phase_ == Phase::kData && remaining_ == 0)) {
    // The phases fall through into one another within a pass. A header that completes on the last
    // input byte therefore still opens its stream and, when name and data are empty, closes it in
    // the same call.
    if (phase_ == Phase::kHeader) {
      // have_ carries a partial header between calls: after 12 bytes in one call, the next takes
      // at most 8.
      size_t take = std::min(size - *consumed, kHeaderSize - have_);
      memcpy(header_bytes_ + have_, bytes + *consumed, take);
      have_ += take;
      *consumed += take;
      if (have_ < kHeaderSize) return ERROR_SUCCESS;
      auto get32 = [&](size_t at) {
        return static_cast<uint32_t>(header_bytes_[at]) | (header_bytes_[at + 1] << 8) |
               (header_bytes_[at + 2] << 16) | (static_cast<uint32_t>(header_bytes_[at + 3]) << 24);
      };
      // Starting from a fresh header also empties the name, whose length the next phase uses as
      // its progress count.
      header_ = Header();
      header_.id = get32(0);
      header_.attributes = get32(4);
      header_.size = get32(8) | (static_cast<uint64_t>(get32(12)) << 32);
      name_size_ = get32(16);
      have_ = 0;
      // Checked before any of the name is gathered. The size must be even because names are made
      // of two-byte units.
      if (header_.id == 0 || name_size_ > kMaxNameSize || name_size_ % 2 != 0) {
        return fail(ERROR_INVALID_DATA);
      }
      phase_ = Phase::kName;
    }
    if (phase_ == Phase::kName) {
      size_t take = std::min<size_t>(size - *consumed, name_size_ - header_.name.size());
      header_.name.append(reinterpret_cast<const char*>(bytes + *consumed), take);
      *consumed += take;
      if (header_.name.size() < name_size_) return ERROR_SUCCESS;
      if (DWORD err = OnStream(header_)) return fail(err);
      remaining_ = header_.size;
      phase_ = Phase::kData;
    }
    if (phase_ == Phase::kData) {
      // Takes no more than this stream still has; what follows in the buffer is the next header.
      size_t take = static_cast<size_t>(std::min<uint64_t>(size - *consumed, remaining_));
      if (take > 0) {
        // *consumed moves only after OnData succeeds, so the bytes of a failing piece are not
        // reported as taken, even if some of them reached the file.
        if (DWORD err = OnData(bytes + *consumed, take)) return fail(err);
        *consumed += take;
        remaining_ -= take;
      }
      if (remaining_ > 0) return ERROR_SUCCESS;
      if (DWORD err = OnStreamEnd()) return fail(err);
      phase_ = Phase::kHeader;
    }
  }
  return ERROR_SUCCESS;
}

namespace {

// ---- writing ----

class WriteContext : public ContextBase, public BackupStreamDecoder {
 public:
  // Shares ownership of the file object, which therefore lives at least as long as the context.
  WriteContext(HANDLE handle, std::shared_ptr<Win32File> file, bool security)
      : ContextBase(handle, false), file_(std::move(file)), security_(security) {}

 protected:
  // Runs once the header and name are complete and before any data, so a stream can be refused
  // while the file is still untouched by it.
  DWORD OnStream(const Header& header) override {
    id_ = header.id;
    held_.clear();
    if ((id_ == BACKUP_EA_DATA || id_ == BACKUP_SECURITY_DATA || id_ == BACKUP_LINK) &&
        header.size > kMaxHeldStream) {
      return ERROR_INVALID_DATA;
    }
    if (id_ == BACKUP_DATA) {
      if (file_->directory()) return ERROR_INVALID_DATA;
      // The stream is the whole data: what an older file held past it must not show through
      // the holes kept.
      if (ftruncate(file_->fd(), 0) != 0 || lseek(file_->fd(), 0, SEEK_SET) != 0) {
        // ftruncate answers EBADF or EINVAL for a descriptor not open for writing, which the
        // caller sees as denied access.
        return errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : WriteErrorOf(errno);
      }
      data_end_ = 0;
      pending_.clear();
    }
    return ERROR_SUCCESS;
  }

  DWORD OnData(const BYTE* bytes, size_t size) override {
    if (id_ == BACKUP_EA_DATA || id_ == BACKUP_SECURITY_DATA || id_ == BACKUP_LINK) {
      held_.append(reinterpret_cast<const char*>(bytes), size);
      return ERROR_SUCCESS;
    }
    if (id_ != BACKUP_DATA) return ERROR_SUCCESS;  // alternate data and others: read past
    return WriteData(bytes, size);
  }

  // Attributes, security and links take effect only here, when the whole stream has arrived; a
  // sequence cut short inside one of them applies nothing of it.
  DWORD OnStreamEnd() override {
    const int fd = file_->fd();
    switch (id_) {
      case BACKUP_DATA: {
        // The last block is usually shorter than 4096 bytes and is still waiting in pending_.
        if (DWORD err = FlushBlock()) return err;
        struct stat st;
        // Skipping zeros moves the position but not the file's size. For one block of data and one
        // of zeros, the file is 4096 bytes long while data_end_ is 8192, and ftruncate extends it.
        if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < data_end_ &&
            ftruncate(fd, static_cast<off_t>(data_end_)) != 0) {
          return WriteErrorOf(errno);  // a hole at the end still counts in the size
        }
        return ERROR_SUCCESS;
      }
      case BACKUP_EA_DATA: return ApplyEas();
      // Without process_security the stream is read and checked for size, but not applied.
      case BACKUP_SECURITY_DATA: return security_ ? ApplyFileSecurity(fd, held_) : ERROR_SUCCESS;
      case BACKUP_LINK: return MakeLink();
      default: return ERROR_SUCCESS;
    }
  }

 private:
  // Data goes out a 4 KiB block at a time, gathered across calls, so that a block of zeros
  // becomes a hole wherever the caller's buffers happen to split the stream.
  DWORD WriteData(const BYTE* bytes, size_t size) {
    const int64_t fault = g_write_fault.load();
    size_t allowed = size;
    bool fail_after = false;
    if (fault >= 0) {
      // With the fault at 5000 and 4096 bytes already taken, a call with 4096 more gets room for
      // 904 and then fails.
      const uint64_t room = static_cast<uint64_t>(fault) > written_ ? fault - written_ : 0;
      if (room < size) {
        allowed = static_cast<size_t>(room);
        fail_after = true;
      }
    }
    size_t done = 0;
    while (done < allowed) {
      // pending_ is flushed as soon as it is full, so there is always room here. Two calls of 3000
      // bytes fill one block with 3000 + 1096 and leave 1904 waiting.
      size_t piece = std::min(allowed - done, kBlock - pending_.size());
      pending_.append(reinterpret_cast<const char*>(bytes + done), piece);
      done += piece;
      written_ += piece;
      if (pending_.size() == kBlock) {
        if (DWORD err = FlushBlock()) return err;
      }
    }
    if (fail_after) {
      // The bytes let through are written first, so the file ends exactly where the simulated full
      // disk struck.
      if (DWORD err = FlushBlock()) return err;
      return ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
  }

  // Writes the gathered bytes, or skips them as a hole when they are a whole block of zeros.
  DWORD FlushBlock() {
    static const char kZeros[kBlock] = {};
    const int fd = file_->fd();
    // Only a whole block is skipped; a shorter last one is written even when it is all zeros.
    // Blocks start at multiples of 4096 because the data stream starts at offset 0.
    if (pending_.size() == kBlock && memcmp(pending_.data(), kZeros, kBlock) == 0) {
      // The file was cut to zero length when the stream began, so the range passed over reads back
      // as zeros.
      if (lseek(fd, static_cast<off_t>(kBlock), SEEK_CUR) < 0) return WriteErrorOf(errno);
    } else {
      size_t at = 0;
      while (at < pending_.size()) {
        ssize_t n = write(fd, pending_.data() + at, pending_.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          return n == 0 ? ERROR_DISK_FULL
                        : (errno == EBADF ? ERROR_ACCESS_DENIED : WriteErrorOf(errno));
        }
        at += static_cast<size_t>(n);
      }
    }
    data_end_ += pending_.size();
    pending_.clear();
    return ERROR_SUCCESS;
  }

  // Makes the file's attributes match the list: those not in it are removed, then each listed one
  // is written. The list is decoded first, so a malformed one changes nothing. Names are compared
  // without case, so an attribute that differs only in case counts as kept.
  DWORD ApplyEas() {
    std::vector<ExtendedAttribute> eas;
    if (DecodeEaList(held_, &eas) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    const int fd = file_->fd();
    std::vector<ExtendedAttribute> old;
    ListExtendedAttributes(fd, &old);
    for (const ExtendedAttribute& o : old) {
      bool kept = std::any_of(eas.begin(), eas.end(), [&](const ExtendedAttribute& e) {
        return EqualsIgnoreCase(WideFromLinuxName(e.name), WideFromLinuxName(o.name));
      });
      if (!kept) RemoveExtendedAttribute(fd, o.name);
    }
    for (const ExtendedAttribute& ea : eas) {
      if (int err = WriteExtendedAttribute(fd, ea.name, ea.value)) {
        return err == EPERM || err == EACCES ? ERROR_ACCESS_DENIED : WriteErrorOf(err);
      }
    }
    return ERROR_SUCCESS;
  }

  // Gives the open file a further name, taken from the stream as a path in two-byte units, low
  // byte first. An existing name is never replaced.
  DWORD MakeLink() {
    if (held_.size() % 2 != 0 || held_.empty()) return ERROR_INVALID_DATA;
    std::u16string path;
    for (size_t i = 0; i < held_.size(); i += 2) {
      // The uint8_t casts keep bytes of 0x80 and above from being sign-extended into the other
      // half of the unit.
      path.push_back(static_cast<char16_t>(static_cast<uint8_t>(held_[i]) |
                                           (static_cast<uint8_t>(held_[i + 1]) << 8)));
    }
    while (!path.empty() && path.back() == 0) path.pop_back();
    // Taken literally: "." and ".." are refused, never resolved.
    DrivePath target;
    DWORD err = ParseDrivePath(u"\\\\?\\" + path, false, &target);
    if (err != ERROR_SUCCESS) return err;
    // A hard link cannot span file systems, so another drive is refused before its directory is
    // even looked up.
    if (target.drive.letter != file_->drive().letter) return ERROR_NOT_SAME_DEVICE;
    LeafHolder leaf;
    err = ResolveLeaf(target, true, &leaf);
    if (err != ERROR_SUCCESS) return err;
    if (leaf->parent_fd < 0) return ERROR_ACCESS_DENIED;
    if (leaf->exists) return ERROR_ALREADY_EXISTS;
    // Links the file the descriptor has open rather than looking it up again by name. The path is
    // itself a symbolic link, and without AT_SYMLINK_FOLLOW linkat would act on that link instead.
    if (linkat(AT_FDCWD, ProcFdPath(file_->fd()).c_str(), leaf->parent_fd, leaf->leaf.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
      return errno == EXDEV ? ERROR_NOT_SAME_DEVICE : WriteErrorOf(errno);
    }
    NoteCreated(*leaf);
    return ERROR_SUCCESS;
  }

  std::shared_ptr<Win32File> file_;
  bool security_;
  DWORD id_ = 0;
  // Bytes of the attribute, security or link stream being gathered, at most kMaxHeldStream.
  std::string held_;
  uint64_t data_end_ = 0;  // the file offset after the last block flushed
  uint64_t written_ = 0;   // data bytes taken, for the fault hook
  std::string pending_;    // data of the block being gathered
};

// kAborted makes the caller return TRUE without moving any data; kFailed makes it return FALSE.
enum class Begin { kFailed, kAborted, kGo };

// What BackupRead and BackupWrite check first: the context (null, or one of this call's for this
// handle), an abort (which frees it), the handle and the buffer. *state stays null for a first
// call.
template <class Context>
Begin BeginCall(HANDLE file, const BYTE* buffer, DWORD size, LPDWORD count, BOOL abort,
                LPVOID* context, Context** state, std::shared_ptr<Win32File>* f) {
  constexpr bool kReading = std::is_same_v<Context, ReadContext>;
  // Zeroed before the checks, so a refused call never leaves an old count behind.
  if (count != nullptr) *count = 0;
  if (context == nullptr) return Fail(ERROR_INVALID_PARAMETER), Begin::kFailed;
  if (*context != nullptr) {
    *state = dynamic_cast<Context*>(Known(*context, file, kReading));
    if (*state == nullptr) return Fail(ERROR_INVALID_PARAMETER), Begin::kFailed;
  }
  // Handled before the handle is looked up, so a context can be freed after its file was closed.
  // Aborting with no context yet also succeeds.
  if (abort) {
    if (*state != nullptr) Forget(*state);
    *context = nullptr;
    return Begin::kAborted;
  }
  *f = FileOf(file);
  if (!*f) return Begin::kFailed;
  // A null buffer is fine for a call that moves no bytes.
  if (buffer == nullptr && size > 0) return Fail(ERROR_INVALID_PARAMETER), Begin::kFailed;
  return Begin::kGo;
}

}  // namespace
}  // namespace kel

// Fills the buffer from the current position, crossing stream borders as needed; TRUE with 0 bytes
// means the end. For a 10-byte file with only a data stream and a 16-byte buffer, the calls return
// 16 header bytes, then 4 + 10, then 0. The context stays until a call with abort frees it.
BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD bytes_to_read, LPDWORD bytes_read, BOOL abort,
                BOOL process_security, LPVOID* context) {
  using namespace kel;
  ReadContext* state = nullptr;
  std::shared_ptr<Win32File> f;
  Begin begin = BeginCall(file, buffer, bytes_to_read, bytes_read, abort, context, &state, &f);
  if (begin != Begin::kGo) return begin == Begin::kAborted ? TRUE : FALSE;
  if (state == nullptr) {
    // Held by the unique_ptr until the streams are built, so a failure frees it and leaves the
    // caller's context null.
    auto fresh = std::make_unique<ReadContext>(file, true);
    if (DWORD err = BuildStreams(*f, process_security != FALSE, fresh.get())) return Fail(err);
    state = fresh.release();
    Register(state);
    *context = static_cast<ContextBase*>(state);
  }
  DWORD given = 0;
  while (given < bytes_to_read && state->index < state->streams.size()) {
    ReadStream& s = state->streams[state->index];
    const uint64_t total = s.header.size() + s.size;
    if (state->at < s.header.size()) {
      size_t take = std::min<size_t>(bytes_to_read - given, s.header.size() - state->at);
      memcpy(buffer + given, s.header.data() + state->at, take);
      given += static_cast<DWORD>(take);
      state->at += take;
    } else if (state->at < total) {
      const uint64_t offset = state->at - s.header.size();
      size_t take = static_cast<size_t>(std::min<uint64_t>(bytes_to_read - given, s.size - offset));
      if (s.file_data) {
        const int64_t fault = g_read_fault.load();
        if (fault >= 0) {
          // Bytes already copied in this call are returned with TRUE; the position has not passed
          // the fault, so the next call reports it with nothing copied.
          if (state->data_given >= static_cast<uint64_t>(fault)) {
            if (bytes_read != nullptr) *bytes_read = given;
            return given > 0 ? TRUE : Fail(ERROR_READ_FAULT);
          }
          // Shortens the read so that the fault falls on the exact byte asked for.
          take = static_cast<size_t>(std::min<uint64_t>(take, fault - state->data_given));
        }
        size_t got = 0;
        DWORD err = ReadData(f->fd(), offset, buffer + given, take, &state->data_until, &got);
        if (err == ERROR_SUCCESS && got == 0 && take > 0) err = ERROR_HANDLE_EOF;  // shrank
        if (err != ERROR_SUCCESS) {
          if (bytes_read != nullptr) *bytes_read = given;
          return given > 0 ? TRUE : Fail(err);
        }
        take = got;
        state->data_given += got;
      } else {
        memcpy(buffer + given, s.bytes.data() + offset, take);
      }
      given += static_cast<DWORD>(take);
      state->at += take;
    }
    // An empty file's stream ends here straight after its header, since total is then the header
    // alone.
    if (state->at >= total) {
      ++state->index;
      state->at = 0;
    }
  }
  if (bytes_read != nullptr) *bytes_read = given;
  return TRUE;
}

// Decodes the caller's bytes onto the file. The buffers may split headers, names and data
// anywhere, as the decoder in the context remembers its place.
BOOL BackupWrite(HANDLE file, BYTE* buffer, DWORD bytes_to_write, LPDWORD bytes_written,
                 BOOL abort, BOOL process_security, LPVOID* context) {
  using namespace kel;
  WriteContext* state = nullptr;
  std::shared_ptr<Win32File> f;
  Begin begin = BeginCall(file, buffer, bytes_to_write, bytes_written, abort, context, &state, &f);
  if (begin != Begin::kGo) return begin == Begin::kAborted ? TRUE : FALSE;
  if (state == nullptr) {
    // The context is handed out before any byte is decoded, so a caller whose first call fails
    // still has one to free with abort.
    state = new WriteContext(file, f, process_security != FALSE);
    Register(state);
    *context = static_cast<ContextBase*>(state);
  }
  size_t consumed = 0;
  DWORD err = state->Feed(buffer, bytes_to_write, &consumed);
  // Set on failure too, telling the caller how many bytes were accepted before the error.
  if (bytes_written != nullptr) *bytes_written = static_cast<DWORD>(consumed);
  return err == ERROR_SUCCESS ? TRUE : Fail(err);
}
