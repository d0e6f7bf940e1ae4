/*
 * Turns one scanned file or directory into a backup record and hands it out as a byte stream in
 * pieces of the caller's size. OpenDataSetForBackup takes over the scan's current entry, opens and
 * claims the file and registers the state under a handle; ReadDataSet then walks a state machine
 * that builds one section at a time through WriteSection, while file contents go straight to the
 * caller. CloseDataSet applies what has to be changed on the file and ends the scan's use of the
 * entry. The size announced is the one the scan saw, so later growth is cut and shrinkage is
 * padded. Handles come from one counter shared with restores.
 */
#include "os2agent/data_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nttsa/sms/le_bytes.h"
#include "os2agent/agent_state.h"
#include "os2agent/agent_utilities.h"
#include "os2agent/name_operations.h"
#include "os2agent/restore.h"
#include "os2agent/scan.h"
#include "platform/core/file_xattrs.h"
#include "platform/core/machine.h"
#include "platform/core/share_table.h"
#include "platform/os2/os2_files.h"

namespace os2agent {
namespace {

constexpr FixedWidthRule kRule = FixedWidthRule::kLowThreeBits;
constexpr uint8_t kSignature[2] = {0xA5, 0x5A};

// Everything one open backup needs between calls: what is being saved, the open file with its
// share claim, and how far the record has been handed out.
struct AgentDataSet {
  uint64_t session = 0;
  uint32_t sequence = 0;
  uint32_t mode = 0;
  ScanCurrent current;
  std::string path;  // agent form
  int fd = -1;
  bool no_file = false;
  bool read_without_noatime = false;
  struct timespec atime {};
  std::unique_ptr<kel::ShareEntry> share;
  int lock_fd = -1;
  uint16_t hidden_system = 0;  // from the file status read at open
  bool archive_cleared = false;
  // 0 before the first read; 1 to 5 and 8 hand out buffered sections, 6 copies file data, 7 writes
  // padding and 9 drains the closing section.
  int state = 0;
  std::vector<uint8_t> buffer;
  // Bytes of `buffer` already given to the caller, and bytes built there; equal values mean the
  // buffer is drained.
  uint32_t handed = 0, filled = 0;
  // File bytes announced in the stream header and not yet delivered.
  uint32_t primary = 0;
  bool data_left_out = false;
  bool eas_left_out = false;
  bool read_problem = false;
  uint32_t failed = 0;  // a section could not be built: every later read answers this
  std::vector<kel::ExtendedAttribute> eas;
  size_t next_ea = 0;
};

// Guards the map, not the data sets in it: Find returns a pointer that is used after the lock is
// dropped, so a handle must not be closed while a read on it is running.
std::mutex g_mu;
std::map<uint32_t, std::unique_ptr<AgentDataSet>>& DataSets() {
  // Allocated once and not destroyed at exit, so the map stays usable while static objects are
  // torn down.
  static auto* sets = new std::map<uint32_t, std::unique_ptr<AgentDataSet>>;
  return *sets;
}
// Starts at 1 because a zero handle means no data set.
std::atomic<uint32_t> g_next_handle{1};

AgentDataSet* Find(uint64_t session, uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = DataSets().find(handle);
  // Another session's handle gets the same answer as one that does not exist.
  return it == DataSets().end() || it->second->session != session ? nullptr : it->second.get();
}

// A value in the fewest of 1, 2 or 4 bytes.
uint32_t Fewest(uint32_t v, uint8_t out[4]) {
  StoreLe32(out, v);
  // Three-byte values are widened: 0x12 takes 1 byte, 0x1234 takes 2 and 0x12345 takes 4.
  return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4;
}

// Makes one row of a section table. The row keeps the `data` pointer, so the bytes must live until
// WriteSection returns; `size_byte` counts just for rows without data, because WriteSection
// derives it from the length otherwise.
SectionEntry Entry(uint32_t fid, const uint8_t* data = nullptr, uint32_t length = 0,
                   uint8_t size_byte = 0) {
  SectionEntry e{};
  e.field.fid = fid;
  e.field.data = data;
  e.data_length = length;
  e.size_byte = size_byte;
  return e;
}

void EcmaField(uint16_t date, uint16_t time, uint8_t out[16]) {
  EcmaTimestamp t;
  DosToEcmaTime(static_cast<uint32_t>(date) << 16 | time, &t);
  // Bytes 9 to 15 stay zero. Date 0x1ECF with time 0x6DAF starts 01 18 CB 07: zone word 0x1801,
  // then year 1995, low byte first.
  std::memset(out, 0, 16);
  StoreLe16(out, t.type_and_zone);
  StoreLe16(out + 2, static_cast<uint16_t>(t.year));
  out[4] = t.month;
  out[5] = t.day;
  out[6] = t.hour;
  out[7] = t.minute;
  out[8] = t.second;
}

// Empties the buffer for a new section. It grows to the standard size when smaller and keeps a
// larger size left by a big attribute.
uint32_t Begin(AgentDataSet* d) {
  d->handed = d->filled = 0;
  if (d->buffer.size() < kStreamBufferSize) d->buffer.assign(kStreamBufferSize, 0);
  return 0;
}

// Appends at `filled`, so sections written without a Begin in between follow one another in the
// buffer.
uint32_t Write(AgentDataSet* d, std::vector<SectionEntry> table) {
  return WriteSection(d->buffer.data(), static_cast<uint32_t>(d->buffer.size()), &d->filled,
                      std::move(table));
}

uint32_t BuildHeader(AgentDataSet* d) {
  Begin(d);
  const uint32_t id = d->current.is_directory ? (d->current.root ? 0x81EFFC : 12) : 14;
  uint8_t bits = 0;
  // Bit 0 marks omitted file data and is not set for directories; bit 1 marks omitted attributes.
  // A file lacking both yields 0xC3, and with no bits set the row is left out.
  if (!d->current.is_directory && d->data_left_out) bits |= 1;
  if (d->eas_left_out) bits |= 2;
  return Write(d, {Entry(id), bits ? Entry(41, nullptr, 0, static_cast<uint8_t>(0xC0 | bits))
                                   : Entry(kLeftOut),
                   Entry(kTableEnd)});
}

uint32_t BuildNames(AgentDataSet* d) {
  Begin(d);
  std::string name = d->path;
  if (!d->current.is_directory && d->current.scan_flag1) name = d->current.entry_name;
  uint16_t count = 0;
  std::vector<uint16_t> positions, separators;
  ParseDataSetName(static_cast<uint32_t>(d->current.name_space), name.c_str(), &count, &positions,
                   &separators);
  // Both position lists go out as 16-bit little-endian values, two bytes for each entry.
  std::vector<uint8_t> p(2 * positions.size()), q(2 * separators.size());
  for (size_t i = 0; i < positions.size(); ++i) StoreLe16(&p[2 * i], positions[i]);
  for (size_t i = 0; i < separators.size(); ++i) StoreLe16(&q[2 * i], separators[i]);
  uint8_t ns[4];
  const uint32_t ns_length = Fewest(static_cast<uint32_t>(d->current.name_space), ns);
  // The terminating NUL is part of the field and of its length.
  const std::string with_nul = name + '\0';
  return Write(d, {Entry(16), Entry(1), Entry(17, ns, ns_length),
                   Entry(39, p.data(), static_cast<uint32_t>(p.size())),
                   Entry(40, q.data(), static_cast<uint32_t>(q.size())),
                   Entry(18, reinterpret_cast<const uint8_t*>(with_nul.data()),
                         static_cast<uint32_t>(with_nul.size())),
                   Entry(kTableEnd)});
}

uint32_t BuildCharacteristics(AgentDataSet* d) {
  Begin(d);
  const uint16_t a = d->current.attributes;
  uint8_t access[16], create[16], write[16];
  // The dates come as date and time pairs in the order create, access, write, whereas the record
  // wants access first.
  EcmaField(d->current.dates[2], d->current.dates[3], access);
  EcmaField(d->current.dates[0], d->current.dates[1], create);
  EcmaField(d->current.dates[4], d->current.dates[5], write);
  auto flag = [](bool set, uint32_t fid) { return set ? Entry(fid, nullptr, 0, 0xC1) : Entry(kLeftOut); };
  // Directory and read-only come from the scan's attributes, hidden and system from the status
  // read at open. A flag that is not set produces no field.
  return Write(d, {Entry(19), Entry(1), flag(a & FILE_DIRECTORY, 20), flag(a & FILE_READONLY, 23),
                   flag(d->hidden_system & FILE_HIDDEN, 21), flag(d->hidden_system & FILE_SYSTEM, 25),
                   Entry(68, access, 16), Entry(100, create, 16), Entry(116, write, 16),
                   Entry(kTableEnd)});
}

// Starts a stream of `length` bytes. Extended attributes use type 10 and carry a name; the file's
// own data uses type 0 and passes null, which drops the name field.
uint32_t BuildStreamHeader(AgentDataSet* d, uint8_t type, uint32_t length, const std::string* name) {
  uint8_t t[1] = {type}, zero[1] = {0}, size[4];
  const uint32_t size_length = Fewest(length, size);
  std::string with_nul = name ? *name + '\0' : std::string();
  return Write(d, {Entry(29), Entry(43, t, 1), Entry(44, zero, 1), Entry(32, size, size_length),
                   name ? Entry(27, reinterpret_cast<const uint8_t*>(with_nul.data()),
                                static_cast<uint32_t>(with_nul.size()))
                        : Entry(kLeftOut),
                   Entry(kTableEnd)});
}

uint32_t BuildTrailer(AgentDataSet* d) {
  return Write(d, {Entry(30), d->read_problem ? Entry(33) : Entry(kLeftOut), Entry(kTableEnd)});
}

uint32_t BuildEnd(AgentDataSet* d) {
  // These ids pair with the ones BuildHeader opens with: 14 and 15 for a file, 12 and 13 for a
  // directory, 0x81EFFC and 0x81EFFB for a root.
  const uint32_t id = d->current.is_directory ? (d->current.root ? 0x81EFFB : 13) : 15;
  return Write(d, {Entry(id), Entry(kTableEnd)});
}

// Stages the next extended attribute's whole stream (header, value, trailer); false when none
// is left.
uint32_t BuildNextEa(AgentDataSet* d, bool* built) {
  *built = false;
  d->handed = d->filled = 0;
  if (d->next_ea >= d->eas.size()) return 0;
  const kel::ExtendedAttribute& ea = d->eas[d->next_ea++];
  // Name and value plus 64 bytes for the framing around them, so a 9-byte name with a 70000-byte
  // value asks for 70073. The memcpy below has no check of its own and relies on this size.
  const size_t need = ea.name.size() + ea.value.size() + 64;
  if (d->buffer.size() < need) d->buffer.assign(need, 0);
  uint32_t rc = BuildStreamHeader(d, 10, static_cast<uint32_t>(ea.value.size()), &ea.name);
  if (rc != 0) return rc;
  std::memcpy(d->buffer.data() + d->filled, ea.value.data(), ea.value.size());
  d->filled += static_cast<uint32_t>(ea.value.size());
  rc = BuildTrailer(d);
  *built = rc == 0;
  return rc;
}

// Reads the data set's extended attributes (none when they are left out). A file system
// without them has none; ones that exist but cannot be read fail the record.
uint32_t LoadEas(AgentDataSet* d) {
  if (d->eas_left_out) return 0;
  int fd = d->fd;
  APIRET error = NO_ERROR;
  // Directories have no open file, so one is opened for the listing and closed again below; a
  // file's own descriptor stays open for the data.
  if (fd < 0) fd = kel::os2::OpenOs2Path(AgentFormToOs2Path(d->path), O_RDONLY | O_DIRECTORY, &error);
  if (fd < 0) return kEaUnreadable;
  const int rc = kel::ListExtendedAttributes(fd, &d->eas);
  if (fd != d->fd) close(fd);
  if (rc == 0 || rc == ENOTSUP) return 0;
  // Drops a partly filled list, so no incomplete set of attributes is kept.
  d->eas.clear();
  return kEaUnreadable;
}

// Reads file bytes straight into the destination, never more than announced.
uint32_t ReadFileData(AgentDataSet* d, uint8_t* destination, uint32_t count, uint32_t* bytes) {
  *bytes = 0;
  if (d->current.is_directory || d->data_left_out || d->fd < 0) return 0;
  while (count > 0 && d->primary > 0) {
    const uint32_t ask = std::min<uint32_t>(count, 65535);
    const ssize_t r = read(d->fd, destination + *bytes, ask);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kNoSuchDataSet;
    }
    // The file ended early: `primary` stays above zero, which tells ReadDataSet how much to pad.
    if (r == 0) return 0;
    const uint32_t got = static_cast<uint32_t>(r);
    count -= std::min(count, got);
    // With 100 bytes still owed and 4096 read, just 100 are counted. The surplus lies in the
    // destination past `*bytes`, still inside the room the caller gave, and later output
    // overwrites it.
    if (got <= d->primary) {
      d->primary -= got;
      *bytes += got;
    } else {
      *bytes += d->primary;
      d->primary = 0;
      d->read_problem = true;  // the file grew since the scan: it is cut
      return 0;
    }
  }
  return 0;
}

// Gives up the descriptors and the share claim. The descriptors are reset to -1, so a second call
// closes nothing twice.
void Free(AgentDataSet* d) {
  if (d->lock_fd >= 0) close(d->lock_fd);
  if (d->fd >= 0) close(d->fd);
  d->fd = d->lock_fd = -1;
  d->share.reset();
}

}  // namespace

// Encodes a table as one section appended at `*filled`. The first row that is not left out names
// the section and carries the signature, a row with fid 1 becomes the length field, and the
// section's fid without data closes it. On failure `*filled` may already have moved past some
// fields, so the buffer's contents must then be discarded.
uint32_t WriteSection(uint8_t* buffer, uint32_t capacity, uint32_t* filled,
                      std::vector<SectionEntry> table) {
  uint32_t section = 0;
  bool first = true;
  uint32_t length_at = 0;
  bool have_length = false;
  uint32_t length = 0;
  uint8_t length_bytes[4] = {};
  for (SectionEntry& e : table) {
    if (e.field.fid == kLeftOut) continue;
    if (e.field.fid == kTableEnd) break;
    if (first) {
      e.field.data = kSignature;
      e.data_length = 2;
      section = e.field.fid;
      first = false;
    }
    const bool is_length = e.field.fid == 1;
    // The length is unknown yet, so four zero bytes hold its place; the field is encoded again
    // once the sum is known.
    if (is_length) {
      e.field.data = length_bytes;
      e.data_length = 4;
    }
    uint8_t size_byte = e.size_byte;
    // Lengths from 1 to 127 are their own size byte, so 16 gives 0x10, while 128 and more pass
    // 0x80. Rows without data keep the size byte they came with, such as 0xC1 for a flag.
    if (e.data_length > 0x7F) size_byte = 0x80;
    else if (e.data_length > 0) size_byte = static_cast<uint8_t>(e.data_length);
    e.field.size = e.data_length;
    // Keeps the unsigned subtraction below from wrapping round.
    if (capacity < *filled) return kSidfErrBufferFull;
    const uint32_t rc = EncodeField(buffer + *filled, capacity - *filled, &e.field, size_byte,
                                    e.data_length, kRule);
    if (rc != 0) return rc;
    // A field that did not fit whole fails the section, since a section is not continued in
    // another buffer.
    if (e.field.remaining != 0) return kSidfErrBufferFull;
    // Added before `have_length` is set, so the sum starts after the length field itself. The
    // closing field is not counted either.
    if (have_length) length += e.field.consumed;
    if (is_length) {
      length_at = *filled;
      have_length = true;
    }
    *filled += e.field.consumed;
  }
  if (first) return 0;
  if (have_length) {
    StoreLe32(length_bytes, length);
    FieldInfo f{};
    f.fid = 1;
    f.data = length_bytes;
    f.size = 4;
    // Four data bytes and size byte 4, just as in the first pass, so the field takes the same
    // space and overwrites nothing after it.
    const uint32_t rc = EncodeField(buffer + length_at, capacity - length_at, &f, 4, 4, kRule);
    if (rc != 0) return rc;
  }
  FieldInfo end{};
  end.fid = section;
  const uint32_t rc = EncodeField(buffer + *filled, capacity - *filled, &end, 0, 0, kRule);
  if (rc != 0) return rc;
  *filled += end.consumed;
  return 0;
}

// Opens the scan's current entry for backup. On failure `*handle` is 0 and whatever was claimed on
// the way is given back; on success it stays claimed until CloseDataSet.
uint32_t OpenDataSetForBackup(uint64_t session, uint32_t sequence, uint32_t mode,
                              uint32_t* handle) {
  *handle = 0;
  auto d = std::make_unique<AgentDataSet>();
  const uint32_t rc = OpenScanCurrent(session, sequence, &d->current);
  if (rc != 0) return rc;
  d->session = session;
  d->sequence = sequence;
  d->mode = mode;
  d->path = d->current.name;
  for (char& c : d->path)
    if (c == '\\') c = '/';
  // Brings the path to the agent form: "C:\DIR\FILE" becomes "C:/DIR/FILE" and then "C:DIR/FILE".
  for (size_t at; (at = d->path.find(":/")) != std::string::npos;) d->path.erase(at + 1, 1);
  // Either the open mode or the scan type can leave the data out; the next line does the same for
  // extended attributes with other bits.
  d->data_left_out = (mode & 0x100) || (d->current.scan_type & 0x1000);
  d->eas_left_out = (mode & 0x200) || (d->current.scan_type & 0x800);
  // For use once OpenScanCurrent has succeeded: it must be matched by CloseScanCurrent on each
  // failing path.
  auto fail = [&](uint32_t code) {
    Free(d.get());
    CloseScanCurrent(session, sequence);
    return code;
  };
  const std::string os2 = AgentFormToOs2Path(d->current.name);
  if (d->current.is_directory) {
    d->no_file = true;
  } else {
    APIRET error = NO_ERROR;
    d->fd = kel::os2::OpenOs2Path(os2, O_RDONLY | O_NOATIME, &error);
    // Linux allows O_NOATIME just to the file's owner or a privileged process and answers EPERM
    // otherwise. The plain open that follows may move the access time, so the flag tells
    // CloseDataSet to put it back.
    if (d->fd < 0 && errno == EPERM) {
      d->fd = kel::os2::OpenOs2Path(os2, O_RDONLY, &error);
      d->read_without_noatime = true;
    }
    if (d->fd < 0) return fail(kCannotOpen);
    // Checks the descriptor and not the path, so the answers belong to the very file that will be
    // read.
    struct stat st;
    if (fstat(d->fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kCannotOpen);
    // No field of the record can give the size of a file of 4 GiB or more.
    if (static_cast<uint64_t>(st.st_size) >= (1ull << 32)) return fail(kFileTooLarge);
    // Saved before the first data read, because that read may already move it.
    d->atime = st.st_atim;
    const std::string run = kel::CurrentMachine()->RuntimeDir();
    // First asks to read while others may do no more than read. On the answer 32, modes 1 and 2
    // retry while allowing others everything; other modes give up.
    DWORD share = kel::ShareEntry::Acquire(run, st.st_dev, st.st_ino, kel::kShareRead,
                                           kel::kShareRead, &d->share);
    if (share == 32) {
      const uint32_t low = mode & 0xFF;
      if (low != 1 && low != 2) return fail(kDataSetInUse);
      share = kel::ShareEntry::Acquire(run, st.st_dev, st.st_ino, kel::kShareRead,
                                       kel::kShareAll, &d->share);
      if (share != 0) return fail(kDataSetInUse);
      // Zero start and length cover the whole file to its end, however it grows. Mode 1 insists on
      // this read lock, mode 2 goes on without it. An open file description lock needs l_pid to be
      // 0, which the braces provide, and it goes away when the descriptor is closed.
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      if (fcntl(d->fd, F_OFD_SETLK, &lock) != 0 && low == 1) return fail(kDataSetInUse);
    } else if (share != 0) {
      return fail(kCannotOpen);
    }
    // Uses the size from the scan, not the one fstat just gave.
    d->primary = d->data_left_out ? 0 : d->current.size;
  }
  FILESTATUS status{};
  // A failed query is no reason to refuse the backup; the two flags then simply stay off.
  if (DosQPathInfo(os2.c_str(), 1, &status, sizeof status) == NO_ERROR)
    d->hidden_system = status.attrFile & (FILE_HIDDEN | FILE_SYSTEM);
  std::lock_guard<std::mutex> lock(g_mu);
  const uint32_t id = g_next_handle.fetch_add(1);
  DataSets()[id] = std::move(d);
  *handle = id;
  return 0;
}

// Fills `destination` with the next part of the record, at most kMaxReadCount bytes, and passes
// through as many states as fit in one call. Short room ends the call in the middle of a section
// and the next call resumes there. A return of 0 with no bytes read, after a nonzero `count`,
// means the record is complete.
uint32_t ReadDataSet(uint64_t session, uint32_t handle, uint32_t count, uint32_t* bytes_read,
                     uint8_t* destination) {
  *bytes_read = 0;
  AgentDataSet* d = handle != 0 ? Find(session, handle) : nullptr;
  if (d == nullptr) return kBadDataSetHandle;
  if (d->failed != 0) return d->failed;
  uint32_t left = std::min(count, kMaxReadCount);
  // Copies what fits and answers true once the buffer is drained. A true answer is the condition
  // for building the next section, which reuses the same buffer.
  auto hand_out = [&] {
    const uint32_t n = std::min(d->filled - d->handed, left);
    std::memcpy(destination + *bytes_read, d->buffer.data() + d->handed, n);
    d->handed += n;
    *bytes_read += n;
    left -= n;
    return d->handed == d->filled;
  };
  // Keeps the error so that later reads repeat it; a section that failed to build cannot be
  // resumed.
  auto fail = [&](uint32_t rc) {
    d->failed = rc;
    return rc;
  };
  uint32_t rc = 0;
  if (d->state == 0) {
    d->state = 1;
    if ((rc = BuildHeader(d)) != 0) return fail(rc);
  }
  for (;;) {
    switch (d->state) {
      case 1:
        if (!hand_out()) return 0;
        d->state = 2;
        if ((rc = BuildNames(d)) != 0) return fail(rc);
        break;
      case 2:
        if (!hand_out()) return 0;
        d->state = 3;
        if ((rc = BuildCharacteristics(d)) != 0) return fail(rc);
        break;
      case 3: {
        if (!hand_out()) return 0;
        d->state = 4;
        if ((rc = LoadEas(d)) != 0) return fail(rc);
        // The result is not needed here: with no attribute the buffer is empty, so state 4 drains
        // it at once and moves on.
        bool built = false;
        if ((rc = BuildNextEa(d, &built)) != 0) return fail(rc);
        break;
      }
      case 4: {
        if (!hand_out()) return 0;
        bool built = false;
        if ((rc = BuildNextEa(d, &built)) != 0) return fail(rc);
        // Stays in state 4 until the attributes run out, one whole stream each time round.
        if (built) break;
        d->state = 5;
        Begin(d);
        // The trailer built after the file data must report trouble with that data alone.
        d->read_problem = false;
        if (!d->current.is_directory && !d->data_left_out &&
            (rc = BuildStreamHeader(d, 0, d->primary, nullptr)) != 0)
          return fail(rc);
        break;
      }
      case 5:
        if (!hand_out()) return 0;
        // With no file data there is no stream to finish, so the padding and trailer states are
        // skipped and the closing section is built right here.
        d->state = (!d->current.is_directory && !d->data_left_out) ? 6 : 8;
        if (d->state == 8) {
          Begin(d);
          if ((rc = BuildEnd(d)) != 0) return fail(rc);
          d->state = 9;
        }
        break;
      case 6: {
        if (left == 0) return 0;
        uint32_t got = 0;
        if ((rc = ReadFileData(d, destination + *bytes_read, left, &got)) != 0) return rc;
        *bytes_read += got;
        left -= got;
        // The caller's room is used up and data is still owed: stay in state 6 for the next call.
        if (left == 0 && d->primary > 0) return 0;
        d->state = 7;
        // Room was left but the file had no more to give. If the scan saw 1000 bytes and 900
        // remain, state 7 adds 100 zeros, which keeps the announced length true, and the trailer
        // carries field 33.
        if (d->primary > 0) {
          d->read_problem = true;
          PostStatusLine("Backup: " + d->path + " is shorter than it was; padded with zeros");
        }
        break;
      }
      case 7: {
        // Padding may take several calls; `primary` carries the rest over. It is 0 for a file read
        // in full, and then the trailer follows straight away.
        const uint32_t n = std::min(d->primary, left);
        std::memset(destination + *bytes_read, 0, n);
        *bytes_read += n;
        left -= n;
        d->primary -= n;
        if (d->primary > 0) return 0;
        d->state = 8;
        Begin(d);
        if ((rc = BuildTrailer(d)) != 0) return fail(rc);
        break;
      }
      case 8:
        if (!hand_out()) return 0;
        d->state = 9;
        Begin(d);
        if ((rc = BuildEnd(d)) != 0) return fail(rc);
        break;
      // State 9: drains the closing section, after which further reads return no bytes.
      default:
        if (d->handed == d->filled) return 0;
        hand_out();
        return 0;
    }
  }
}

// Only records the wish; the archive bit itself is changed by CloseDataSet. Directories are
// accepted without effect.
uint32_t SetArchiveStatus(uint64_t session, uint32_t handle, uint32_t set) {
  AgentDataSet* d = handle != 0 ? Find(session, handle) : nullptr;
  if (d == nullptr) return kBadDataSetHandle;
  if (!d->current.is_directory && (set & 1)) d->archive_cleared = true;
  return 0;
}

uint32_t CloseDataSet(uint64_t session, uint32_t* handle) {
  std::unique_ptr<AgentDataSet> d;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = *handle != 0 ? DataSets().find(*handle) : DataSets().end();
    if (it == DataSets().end() || it->second->session != session) {
      if (*handle == 0) return kBadDataSetHandle;
      d = nullptr;
    } else {
      // Taken out of the map under the lock, so later lookups miss it and the file work below can
      // run without holding g_mu.
      d = std::move(it->second);
      DataSets().erase(it);
    }
  }
  // Not a backup of this session, so the handle may belong to a restore.
  if (d == nullptr) return CloseRestoreDataSet(session, handle);
  if (d->fd >= 0) {
    // Only what the backup itself changed goes back: the archived bit SetArchiveStatus cleared
    // and an access time the read moved; never old times over a file changed meanwhile.
    if (d->archive_cleared) {
      uint32_t attributes = 0;
      if (kel::ReadDosAttributes(d->fd, &attributes) == 0)
        kel::WriteDosAttributes(d->fd, attributes & ~kel::kDosArchive);
    }
    if (d->read_without_noatime) {
      // Puts back the access time alone; UTIME_OMIT leaves the modification time as it is now.
      const struct timespec times[2] = {d->atime, {0, UTIME_OMIT}};
      futimens(d->fd, times);
    }
  }
  // Comes after the steps above because they still need the open descriptor.
  Free(d.get());
  CloseScanCurrent(session, d->sequence);
  *handle = 0;
  return 0;
}

// Draws from the same counter as backups, which keeps the two kinds of handle apart and lets
// CloseDataSet try one and then the other.
uint32_t NewDataSetHandle() { return g_next_handle.fetch_add(1); }

// Drops what an ending session left open. Archive bits marked for clearing stay set, because that
// step belongs to CloseDataSet. Restores are released before g_mu is taken.
void ReleaseSessionDataSets(uint64_t session) {
  ReleaseSessionRestores(session);
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = DataSets().begin(); it != DataSets().end();) {
    if (it->second->session == session) {
      Free(it->second.get());
      // erase returns the next element, since the erased iterator can no longer be advanced.
      it = DataSets().erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace os2agent
