/*
 * Manages a table of data and index files that the caller addresses by number, with their headers
 * in memory and on disk. CT_Init sizes the table and must come before files are created or opened;
 * closing makes an entry free again. An index and its members take consecutive entries and share
 * the first one's descriptor. Descriptors are limited, so the least recently used file may be
 * closed without the caller knowing, and Reach opens it again when it is next needed. Failures are
 * left in CT_State.
 */
#include "corelib/db/ct_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/db/ct_internal.h"
#include "corelib/db/engine_files.h"

namespace corelib {

// The number of the last failure, or 0. Calls that return a position or a pointer signal failure
// by 0 or null and leave the reason here.
int16_t CT_State = 0;

namespace ct_internal {

// Built on first use and never deleted, so it is there before CT_Init and still there while static
// objects are destroyed.
Engine& E() {
  static auto* engine = new Engine;
  return *engine;
}

// Falls back to the platform's files when no layer is set, so CT_SetFiles with null restores the
// default.
EngineFiles* Io() { return E().io != nullptr ? E().io : PlatformEngineFiles(); }

int16_t Fail(int16_t state) {
  CT_State = state;
  return state;
}

uint16_t NodeSize() { return static_cast<uint16_t>(128 * E().node_sectors); }

bool InTable(int32_t file) {
  return file >= 0 && file < static_cast<int32_t>(E().files.size());
}

bool Permanent(const IsamFile& f) { return (static_cast<uint16_t>(f.header.open_mode) & kCtPermanent) != 0; }

// Marks a file as the latest used; VirtualClose picks the lowest stamp. Permanent files keep 0,
// which keeps them out of that choice.
void Stamp(IsamFile* f) {
  if (Permanent(*f)) {
    f->stamp = 0;
    return;
  }
  Engine& e = E();
  // The 16-bit counter has wrapped to 0, a value reserved for files without a stamp. Stamps 40, 50
  // and 65535 become 1, 11 and 65496, and counting goes on at 65497.
  if (++e.file_counter == 0) {
    // Lower every stamp so that the smallest becomes 1, keeping their order.
    uint16_t lowest = UINT16_MAX;
    for (const IsamFile& g : e.files) {
      if (g.stamp != 0 && g.stamp < lowest) lowest = g.stamp;
    }
    uint16_t highest = 0;
    for (IsamFile& g : e.files) {
      if (g.stamp != 0) {
        g.stamp = static_cast<uint16_t>(g.stamp - lowest + 1);
        if (g.stamp > highest) highest = g.stamp;
      }
    }
    e.file_counter = static_cast<uint16_t>(highest + 1);
  }
  f->stamp = e.file_counter;
}

// 35 says that the call itself failed, 37 that fewer bytes were written than asked; ReadAt answers
// 36 for a short read.
int16_t WriteAt(int fd, uint32_t offset, const void* bytes, uint32_t count) {
  int32_t done = 0;
  if (!Io()->WriteAt(fd, offset, bytes, count, &done)) return 35;
  return done == static_cast<int32_t>(count) ? 0 : 37;
}

int16_t ReadAt(int fd, uint32_t offset, void* bytes, uint32_t count) {
  int32_t done = 0;
  if (!Io()->ReadAt(fd, offset, bytes, count, &done)) return 35;
  return done == static_cast<int32_t>(count) ? 0 : 36;
}

// The headers of a file and its members as one block, so that they reach the disk in one write.
std::vector<uint8_t> EncodedHeaders(int32_t file) {
  const IsamFile& owner = E().files[file];
  // Only an index counts members. With two of them the block holds three headers, member k
  // starting at k * kCtHeaderSize; a data file gives just its own.
  const int16_t members = owner.header.kind == kCtIndex ? owner.header.members : 0;
  std::vector<uint8_t> block((members + 1u) * kCtHeaderSize, 0);
  for (int16_t k = 0; k <= members; ++k) {
    const IsamFile& f = E().files[file + k];
    if (f.status == 'm') continue;  // a member not yet defined has no header yet
    EncodeCtHeader(f.header, block.data() + k * kCtHeaderSize);
  }
  return block;
}

int16_t WriteHeaders(int32_t file) {
  std::vector<uint8_t> block = EncodedHeaders(file);
  return WriteAt(E().files[file].fd, 0, block.data(), static_cast<uint32_t>(block.size()));
}

int16_t ReadHeaders(int32_t file) {
  IsamFile& owner = E().files[file];
  const int16_t members = owner.header.kind == kCtIndex ? owner.header.members : 0;
  std::vector<uint8_t> block((members + 1u) * kCtHeaderSize);
  // The whole block is read before an entry is touched, so a failed read leaves the headers in
  // memory as they were.
  if (int16_t state = ReadAt(owner.fd, 0, block.data(), static_cast<uint32_t>(block.size()))) {
    return state;
  }
  for (int16_t k = 0; k <= members; ++k) {
    CtHeader read = DecodeCtHeader(block.data() + k * kCtHeaderSize);
    IsamFile& f = E().files[file + k];
    // Only the counters another process may have moved are taken over.
    f.header.record_count = read.record_count;
    f.header.free_head = read.free_head;
    f.header.logical_end = read.logical_end;
    f.header.physical_end = read.physical_end;
    f.header.root = read.root;
  }
  return 0;
}

// Does nothing when no descriptor is open. Permanent files are not part of open_descriptors, so
// closing one must not lower the count.
void CloseDescriptor(IsamFile* f) {
  if (f->fd < 0) return;
  Io()->Close(f->fd);
  f->fd = -1;
  if (!Permanent(*f)) --E().open_descriptors;
}

// With 'n' the entries become free; with 'v' they keep name and header so that Reach can open the
// file again. Members follow their owner, as its descriptor was theirs too. The entries change
// even when the close fails, which is reported as 24.
int16_t CloseEntries(int32_t file, char status) {
  IsamFile& owner = E().files[file];
  const int16_t members = owner.header.kind == kCtIndex ? owner.header.members : 0;
  int result = 0;
  if (owner.fd >= 0) {
    result = Io()->Close(owner.fd);
    owner.fd = -1;
    if (!Permanent(owner)) --E().open_descriptors;
  }
  for (int16_t k = 0; k <= members && InTable(file + k); ++k) {
    E().files[file + k].status = status;
    E().files[file + k].stamp = 0;
    E().files[file + k].cursor_node = 0;
    E().files[file + k].cursor_index = 0;
  }
  return result < 0 ? 24 : 0;
}

// Closes the descriptor of the least recently used non-permanent file; false when none qualifies.
bool VirtualClose() {
  Engine& e = E();
  int32_t chosen = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(e.files.size()); ++i) {
    const IsamFile& f = e.files[i];
    // Members are passed over because the descriptor belongs to their owner, and a file already in
    // state 'v' has none to give.
    if (f.status != 'y' || f.header.member_number != 0 || Permanent(f) || f.stamp == 0 || f.fd < 0) {
      continue;
    }
    if (chosen < 0 || f.stamp <= e.files[chosen].stamp) chosen = i;
  }
  if (chosen < 0) return false;
  CloseEntries(chosen, 'v');
  return true;
}

// Opens the entry's descriptor with its stored mode; -1 with errno.
int OpenDescriptor(IsamFile* f, uint16_t mode, bool create) {
  const bool permanent = (mode & kCtPermanent) != 0;
  if (!permanent && E().open_descriptors >= kCtMaxOpenDescriptors) VirtualClose();
  int fd = Io()->Open(f->name, mode, create);
  // A failure may come from a shortage of descriptors, so one file is closed and the open tried
  // once more. EEXIST cannot be cured that way, and CreateExclusive still needs to see it in
  // errno.
  if (fd < 0 && errno != EEXIST && VirtualClose()) fd = Io()->Open(f->name, mode, create);
  if (fd < 0) return -1;
  f->fd = fd;
  if (!permanent) ++E().open_descriptors;
  return fd;
}

// The owning file of a file number, reopened when it was virtually closed; null with the state.
IsamFile* Reach(int32_t file) {
  if (!InTable(file)) {
    Fail(22);
    return nullptr;
  }
  IsamFile& f = E().files[file];
  if (f.status == 'n') {
    Fail(26);
    return nullptr;
  }
  // Only open and virtually closed entries can be worked on. A member still waiting for
  // CT_DefineMember, state 'm', ends the process here.
  if (f.status != 'y' && f.status != 'v') CT_Fatal(222);
  // Members follow their owner directly, so member 2 in entry 7 leads to entry 5. An owner has
  // member number 0 and leads to itself.
  const int32_t owner_number = file - (f.header.member_number > 0 ? f.header.member_number : 0);
  IsamFile& owner = E().files[owner_number];
  if (owner.status == 'v') {
    if (OpenDescriptor(&owner, static_cast<uint16_t>(owner.header.open_mode), false) < 0) {
      Fail(38);
      return nullptr;
    }
    const int16_t members = owner.header.kind == kCtIndex ? owner.header.members : 0;
    for (int16_t k = 0; k <= members; ++k) E().files[owner_number + k].status = 'y';
  }
  // Stamping on each access is what makes the stamps reflect use, not just the order of opening.
  Stamp(&owner);
  return &owner;
}

// Whether a header's node limits are the ones its node size and key give: the node code relies
// on them to stay within a node.
bool LimitsFit(const CtHeader& h, uint16_t node_size) {
  if (node_size == 0 || node_size % 128 != 0 || h.node_size != node_size || h.key_length <= 0) {
    return false;
  }
  // The limits are computed anew from node size and key length and compared with the stored ones.
  // For variable-length data the key length must be 6, the value CT_CreateDataFile stores.
  CtHeader expected;
  const bool ok = h.kind == kCtVariableData
                      ? h.key_length == 6 && SetCtFreeSpaceLimits(&expected, node_size)
                      : SetCtLimits(&expected, node_size, h.key_length, h.duplicates != 0);
  return ok && expected.leaf_limit == h.leaf_limit && expected.internal_limit == h.internal_limit &&
         expected.leaf_max == h.leaf_max && expected.internal_max == h.internal_max;
}

// The names are copied with a bound of kCtMaxName, so a longer one would be cut without notice and
// name another file.
bool NameFits(const char* name) { return name != nullptr && std::strlen(name) <= kCtMaxName; }

// Creates the entry's file exclusively; 0, or `exists` / `cannot`.
int16_t CreateExclusive(IsamFile* f, uint16_t mode, int16_t exists, int16_t cannot) {
  if (OpenDescriptor(f, mode, true) >= 0) return 0;
  return errno == EEXIST ? exists : cannot;
}

// Fills the whole area with zeroes behind the headers, so the file really reaches the logical end
// of area - 1 that its header claims.
int16_t WriteHeaderArea(int32_t file, uint32_t area) {
  std::vector<uint8_t> block(area, 0);
  std::vector<uint8_t> headers = EncodedHeaders(file);
  std::memcpy(block.data(), headers.data(), std::min(block.size(), headers.size()));
  return WriteAt(E().files[file].fd, 0, block.data(), area);
}

// The rest of a fixed-length file's growth: pre-allocated slots are marked and the last byte
// claimed; a failure keeps the space logical only.
void ClaimSpace(IsamFile* f, uint32_t position) {
  const uint8_t mark = 0xFF;
  bool ok = true;
  if (f->header.kind == kCtFixedData && f->header.record_length > 0) {
    // One byte marks the start of each slot. With position 500, record length 100 and physical end
    // 999, the offsets 500, 600, 700, 800 and 900 are marked, and the write to 999 then gives the
    // file its full length.
    for (uint64_t at = position; ok && at <= f->header.physical_end; at += f->header.record_length) {
      ok = WriteAt(f->fd, static_cast<uint32_t>(at), &mark, 1) == 0;
    }
  }
  if (ok) ok = WriteAt(f->fd, f->header.physical_end, &mark, 1) == 0;
  if (!ok) {
    // Failing to claim space is no error for the caller. The physical end falls back to the
    // logical one, so the next growth tries again.
    CT_State = 0;
    f->header.physical_end = f->header.logical_end;
  }
}

// Both ends are offsets of a last byte, so new space starts one past the logical end. With both at
// 511, n 100 and extension 1000, the position is 512, the logical end 611 and the physical end
// 999. Once the logical end would pass 999, the physical end moves to 1999.
uint32_t Grow(IsamFile* f, uint16_t n) {
  CtHeader& h = f->header;
  const uint64_t position = uint64_t{h.logical_end} + 1;
  const uint64_t logical = uint64_t{h.logical_end} + n;
  // The sum is formed in 64 bits so that it cannot wrap before it is compared; nothing in the
  // header has changed when 39 is returned.
  if (logical > static_cast<uint64_t>(INT32_MAX)) {
    Fail(39);
    return 0;
  }
  h.logical_end = static_cast<uint32_t>(logical);
  if (h.logical_end <= h.physical_end) return static_cast<uint32_t>(position);
  // An extension no larger than the request, 0 included, gives nothing to claim in advance.
  if (h.extension <= n) {
    h.physical_end = h.logical_end;
    return static_cast<uint32_t>(position);
  }
  const uint64_t grown = uint64_t{h.extension} - 1 > h.physical_end
                             ? uint64_t{h.extension} - 1
                             : uint64_t{h.physical_end} + h.extension;
  // When the full extension would pass the limit or still not cover the request, the file grows by
  // exactly what was asked.
  if (grown > static_cast<uint64_t>(INT32_MAX) || h.logical_end > grown) {
    h.physical_end = h.logical_end;
    return static_cast<uint32_t>(position);
  }
  h.physical_end = static_cast<uint32_t>(grown);
  ClaimSpace(f, static_cast<uint32_t>(position));
  return static_cast<uint32_t>(position);
}

}  // namespace ct_internal

using namespace ct_internal;

int16_t CT_Init(int16_t buffers, int16_t files, int16_t node_sectors) {
  CT_State = 0;
  if (buffers < 3 || node_sectors < 1 || files < 0) return Fail(11);
  Engine& e = E();
  // A second start without CT_Free is refused before the table is touched, so open files are not
  // lost.
  if (e.ready) return Fail(125);
  e.node_sectors = node_sectors;
  e.files.assign(static_cast<size_t>(files), IsamFile());
  e.buffers.assign(static_cast<size_t>(buffers), NodeBuffer());
  for (NodeBuffer& b : e.buffers) b.image.assign(NodeSize(), 0);
  e.file_counter = 0;
  e.open_descriptors = 0;
  e.ready = true;
  return 0;
}

// The file layer and the fatal handler stay as they were set and also serve the next CT_Init.
void CT_Free() {
  Engine& e = E();
  e.files.clear();
  e.buffers.clear();
  e.ready = false;
  e.open_descriptors = 0;
}

void CT_SetFatalHandler(CtFatalHandler handler) { E().handler = handler; }
bool CT_InFatalExit() { return E().in_fatal; }
void CT_SetFiles(EngineFiles* files) { E().io = files; }

// Ends the process even when the handler returns. The flag keeps a fatal error raised inside the
// handler from calling it again, and _Exit runs no exit handlers or static destructors.
void CT_Fatal(int16_t error) {
  Engine& e = E();
  if (e.handler != nullptr && !e.in_fatal) {
    e.in_fatal = true;
    e.handler(error);
  }
  std::_Exit(EXIT_FAILURE);
}

int16_t CT_CreateDataFile(int16_t file, const char* name, uint16_t record_length,
                          uint16_t extension, uint16_t mode) {
  CT_State = 0;
  if (!InTable(file)) return Fail(22);
  IsamFile& f = E().files[file];
  if (f.status != 'n') return Fail(46);
  CtHeader h;
  uint32_t area;
  if (mode & kCtVariable) {
    if (!SetCtFreeSpaceLimits(&h, NodeSize())) return Fail(20);
    h.kind = kCtVariableData;
    h.key_length = 6;
    area = NodeSize();
  } else {
    if (record_length < 5) return Fail(21);
    h.kind = kCtFixedData;
    area = CtFixedHeaderArea(record_length);
  }
  if (!NameFits(name)) return Fail(17);
  h.record_length = record_length;
  h.extension = extension;
  h.open_mode = static_cast<int16_t>(mode);
  h.duplicates = 1;
  // The last byte of the header area counts as used, so the first record begins at area. No record
  // can therefore lie at 0, which leaves 0 free to mean failure.
  h.logical_end = h.physical_end = area - 1;
  // The header must be in place before the file is opened, since closing reads its mode to decide
  // whether the descriptor was counted.
  f.header = h;
  std::strncpy(f.name, name, kCtMaxName);
  f.own = file;
  f.stamp = 0;
  if (int16_t state = CreateExclusive(&f, mode, 19, 17)) return Fail(state);
  f.status = 'y';
  Stamp(&f);
  if (int16_t state = WriteHeaderArea(file, area)) return Fail(state);
  return 0;
}

int16_t CT_CreateIndexFile(int16_t file, const char* name, int16_t key_length, int16_t key_type,
                           int16_t duplicates, int16_t members, uint16_t extension, uint16_t mode) {
  CT_State = 0;
  if (members < 0 || members > kCtMaxMembers) return Fail(23);
  if (!InTable(file) || !InTable(int32_t{file} + members)) return Fail(22);
  // Owner and members need an unbroken run of free entries: file 4 with two members takes 4, 5 and
  // 6.
  for (int32_t k = 0; k <= members; ++k) {
    if (E().files[file + k].status != 'n') return Fail(46);
  }
  CtHeader h;
  // Duplicates lengthen the stored key by 4 bytes, so 10 becomes 14 in the header. The maximum is
  // checked against the caller's length, which is why CT_OpenFile allows 4 bytes more for such an
  // index.
  const int16_t stored_length = static_cast<int16_t>(key_length + (duplicates ? 4 : 0));
  if (key_length <= 0 || !SetCtLimits(&h, NodeSize(), stored_length, duplicates != 0)) return Fail(20);
  if (key_length > kCtMaxKeyLength) return Fail(45);
  if (key_type != 0 && key_type != 1) return Fail(52);
  if (!NameFits(name)) return Fail(16);
  IsamFile& f = E().files[file];
  h.kind = kCtIndex;
  h.key_length = stored_length;
  h.key_type = static_cast<uint8_t>(key_type);
  h.duplicates = duplicates ? 1 : 0;
  h.members = members;
  h.extension = extension;
  h.open_mode = static_cast<int16_t>(mode);
  const uint32_t area = CtIndexHeaderArea(members, NodeSize());
  h.logical_end = h.physical_end = area - 1;
  f.header = h;
  std::strncpy(f.name, name, kCtMaxName);
  f.own = file;
  if (int16_t state = CreateExclusive(&f, mode, 18, 16)) return Fail(state);
  f.status = 'y';
  Stamp(&f);
  // The members' entries are reserved at once but stay unusable in state 'm' until
  // CT_DefineMember. Until then their headers on disk are zeroes.
  for (int32_t k = 1; k <= members; ++k) {
    IsamFile& m = E().files[file + k];
    m = IsamFile();
    m.status = 'm';
    m.own = static_cast<int16_t>(file + k);
    m.header.member_number = static_cast<int16_t>(k);
  }
  if (int16_t state = WriteHeaderArea(file, area)) return Fail(state);
  return 0;
}

int16_t CT_DefineMember(int16_t file, int16_t key_length, int16_t key_type, int16_t duplicates,
                        int16_t member) {
  CT_State = 0;
  if (!InTable(file)) return Fail(22);
  IsamFile& f = E().files[file];
  if (f.status != 'y' || f.header.kind != kCtIndex || f.header.member_number != 0) return Fail(48);
  if (member < 1 || member > f.header.members) return Fail(23);
  IsamFile& m = E().files[file + member];
  if (m.status != 'm') return Fail(46);
  CtHeader h;
  const int16_t stored_length = static_cast<int16_t>(key_length + (duplicates ? 4 : 0));
  if (key_length <= 0 || !SetCtLimits(&h, NodeSize(), stored_length, duplicates != 0)) return Fail(20);
  if (key_length > kCtMaxKeyLength) return Fail(45);
  if (key_type != 0 && key_type != 1) return Fail(52);
  h.kind = kCtIndex;
  h.key_length = stored_length;
  h.key_type = static_cast<uint8_t>(key_type);
  h.duplicates = duplicates ? 1 : 0;
  // A member has no space or mode of its own: growth goes through Reach to the owner. These fields
  // are therefore filled with all ones.
  h.members = -1;
  h.member_number = member;
  h.open_mode = -1;
  h.extension = 0xFFFF;
  h.logical_end = h.physical_end = 0xFFFFFFFFu;
  m.header = h;
  m.fd = -1;
  // The state has to change before the headers are written, because EncodedHeaders leaves out
  // members still in state 'm'.
  m.status = 'y';
  if (int16_t state = WriteHeaders(file)) return Fail(state);
  return 0;
}

int16_t CT_OpenFile(int16_t file, const char* name, uint16_t mode) {
  CT_State = 0;
  if (!InTable(file)) return Fail(22);
  IsamFile& f = E().files[file];
  if (f.status != 'n') return Fail(46);
  if (!NameFits(name)) return Fail(12);
  std::memset(f.name, 0, sizeof(f.name));
  std::strncpy(f.name, name, kCtMaxName);
  // Set before the open because CloseDescriptor reads the mode from here when a check below
  // refuses the file.
  f.header.open_mode = static_cast<int16_t>(mode);
  if (OpenDescriptor(&f, mode, false) < 0) return Fail(12);
  // The entry turns 'y' only at the very end, so a refusal just closes the descriptor and the
  // number remains free.
  auto refuse = [&](int16_t state) {
    CloseDescriptor(&f);
    return Fail(state);
  };
  uint8_t bytes[kCtHeaderSize];
  if (int16_t state = ReadAt(f.fd, 0, bytes, kCtHeaderSize)) return refuse(state);
  CtHeader h = DecodeCtHeader(bytes);
  if (h.kind < 0 || h.kind > 2) return refuse(13);
  if (h.node_size > NodeSize()) return refuse(40);
  if (h.format != kCtFormat) return refuse(43);
  if (h.key_length > kCtMaxKeyLength + (h.duplicates ? 4 : 0)) return refuse(45);
  // Tested ahead of the general check for a mark further down, which would otherwise answer 14 for
  // this value too.
  if (h.update_mark == 'c') return refuse(15);
  if (h.members > kCtMaxMembers || h.member_number > 0) return refuse(23);
  if (h.update_mark != 0) return refuse(14);
  if (h.key_type > 1) return refuse(52);
  if (h.kind == kCtFixedData && h.record_length < 5) return refuse(21);
  if (h.kind != kCtFixedData && !LimitsFit(h, h.node_size)) return refuse(40);
  const int16_t members = h.kind == kCtIndex ? std::max<int16_t>(h.members, 0) : 0;
  // Member headers are collected here and reach the table only after all checks, so a bad one
  // leaves no half-filled group.
  std::vector<CtHeader> member_headers;
  if (members > 0) {
    std::vector<uint8_t> block(members * kCtHeaderSize);
    if (int16_t state = ReadAt(f.fd, kCtHeaderSize, block.data(), static_cast<uint32_t>(block.size()))) {
      return refuse(state);
    }
    for (int16_t k = 1; k <= members; ++k) {
      CtHeader m = DecodeCtHeader(block.data() + (k - 1) * kCtHeaderSize);
      if (m.key_type > 1) return refuse(52);
      if (m.key_length > kCtMaxKeyLength + (m.duplicates ? 4 : 0)) return refuse(45);
      // Reach subtracts this number to find the owner; a wrong one would lead to some other entry.
      if (m.member_number != k) return refuse(23);
      if (!LimitsFit(m, h.node_size)) return refuse(40);
      member_headers.push_back(m);
    }
  }
  // The kind on disk decides, so the caller may leave the bit out. It is added before the
  // comparison, so that its absence alone does not cause the headers to be rewritten.
  if (h.kind == kCtVariableData) mode |= kCtVariable;
  const bool mode_changed = static_cast<uint16_t>(h.open_mode) != mode;
  h.open_mode = static_cast<int16_t>(mode);
  h.members = h.kind == kCtIndex ? h.members : 0;
  if (!InTable(int32_t{file} + members)) return refuse(22);
  for (int32_t k = 1; k <= members; ++k) {
    if (E().files[file + k].status != 'n') return refuse(46);
  }
  f.header = h;
  f.own = file;
  for (int32_t k = 1; k <= members; ++k) {
    IsamFile& m = E().files[file + k];
    m = IsamFile();
    m.header = member_headers[k - 1];
    m.own = static_cast<int16_t>(file + k);
  }
  // The headers are encoded from the table, so the owner's and the members' entries had to be
  // filled first. A read-only open leaves the stored mode alone.
  if (mode_changed && !(mode & kCtReadOnly)) {
    if (int16_t state = WriteHeaders(file)) return refuse(state);
  }
  for (int32_t k = 0; k <= members; ++k) {
    IsamFile& m = E().files[file + k];
    m.status = 'y';
    m.cursor_node = 0;
    m.cursor_index = 0;
  }
  Stamp(&f);
  return 0;
}

int16_t CT_CloseFile(int16_t file) {
  CT_State = 0;
  if (!InTable(file)) return Fail(22);
  IsamFile& f = E().files[file];
  if (f.status == 'n') return Fail(26);
  if (f.header.member_number > 0) return Fail(23);
  // No descriptor is open in this state, so only the entries have to be freed.
  if (f.status == 'v') return CloseEntries(file, 'n');
  // Buffers of the file and its members are detached, so that nodes of the old file are not taken
  // for those of a later one under the same number. A buffer in state 'y' at this point is fatal.
  for (NodeBuffer& b : E().buffers) {
    const int32_t members = f.header.kind == kCtIndex ? f.header.members : 0;
    if (b.owner >= file && b.owner <= file + members) {
      if (b.state == 'y') CT_Fatal(206);
      b.owner = -1;
      b.position = -1;
    }
  }
  if (int16_t state = CloseEntries(file, 'n')) return Fail(state);
  return 0;
}

int16_t CT_LockRecord(int16_t file, int16_t, uint32_t) {
  CT_State = 0;
  IsamFile* owner = Reach(file);
  if (owner == nullptr) return CT_State;
  if (owner->header.kind == kCtIndex) return Fail(48);
  return 0;
}

// Returns a copy and touches neither CT_State nor the stamp, so looking at a file does not open it
// again or alter which one is closed next. A number outside the table reads as a free entry.
CtFileView CT_ViewFile(int16_t file) {
  if (!InTable(file)) return CtFileView{'n', CtHeader(), 0, false};
  const IsamFile& f = E().files[file];
  return CtFileView{f.status, f.header, f.stamp, f.fd >= 0};
}

uint32_t CT_GrowFile(int16_t file, uint16_t n) {
  CT_State = 0;
  IsamFile* owner = Reach(file);
  if (owner == nullptr) return 0;
  // For a member, Reach has returned the owner, so the number is taken from the owner's place in
  // the table and not from the argument.
  const int32_t number = owner - E().files.data();
  // Another process may have moved the ends, so they are read again before growing, and written
  // back afterwards for the next reader. Growing from old values could hand out the same space
  // twice.
  if (int16_t state = ReadHeaders(number)) {
    Fail(state);
    return 0;
  }
  uint32_t position = Grow(owner, n);
  if (position == 0) return 0;
  if (int16_t state = WriteHeaders(number)) {
    Fail(state);
    return 0;
  }
  return position;
}

}  // namespace corelib
